// draw_sprites.cpp: textured quads: blits, the sprite family and the sprite batch. Every one
// takes its texture coordinates from bitmap_uv, so render targets come out upright everywhere.
#include "core/draw_internal.h"

#include "core/display_internal.h"
#include "core/gl2d.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>
#include <vector>

namespace tv {
namespace {
using detail::PrimitiveType;
using detail::UvRect;
using detail::Vertex2D;
using detail::VertexColour;

constexpr float to_radians = 0.017453292f;
// One submission of the batch: 8192 sprites of 6 vertices.
constexpr size_t batch_vertices = 49152;

// Grows to the largest batch seen, up to batch_vertices, and is not shrunk.
thread_local std::vector<Vertex2D> batch_scratch;
// Must keep exactly one element: draw_sprite_ex overwrites it and passes the vector on as a batch
// of one.
thread_local std::vector<SpriteInstance> single_sprite(1);

// The guards of every sprite operation: a bitmap that is neither the destination itself nor
// drawn into a destination of no size.
bool sprite_drawable(const Bitmap* b) {
    if (!detail::require_display("Unable to draw the sprite")) return false;
    return b && !detail::is_destination(b) && screen_width() > 0 && screen_height() > 0;
}

// (dx, dy) rotated by (c, s) about (cx, cy).
void place(Vertex2D& v, float cx, float cy, float dx, float dy, float c, float s) {
    v.x = cx + dx * c - dy * s;
    v.y = cy + dx * s + dy * c;
}

// The quad from (x0, y0) to (x1, y1), offsets from the pivot (px, py), turned by angle degrees
// about the pivot; the normal pass colour turns with it.
void submit_rotated_quad(const Bitmap* t, const UvRect& uv, float px, float py, float x0, float y0,
                         float x1, float y1, float angle) {
    const float theta = angle * to_radians, c = std::cos(theta), s = std::sin(theta);
    // Outside the normal pass the default colour is used, as these sprites take no tint.
    const VertexColour colour = detail::normal_pass_active()
                                    ? detail::normal_pass_colour(angle, false, false)
                                    : VertexColour{};
    Vertex2D v[4] = {
        detail::vertex(0, 0, uv.u0, uv.v0, colour), detail::vertex(0, 0, uv.u1, uv.v0, colour),
        detail::vertex(0, 0, uv.u1, uv.v1, colour), detail::vertex(0, 0, uv.u0, uv.v1, colour)};
    place(v[0], px, py, x0, y0, c, s);
    place(v[1], px, py, x1, y0, c, s);
    place(v[2], px, py, x1, y1, c, s);
    place(v[3], px, py, x0, y1, c, s);
    detail::gl2d_submit(PrimitiveType::TriangleFan, v, 4, t->texture);
}

void draw_textured_quad_rotated(Bitmap* b, float cx, float cy, float angle, int dw, int dh) {
    detail::begin_destination();
    Bitmap* t = detail::prepare_texture(b, true);
    if (!t) return;
    // A negative size stands for the bitmap's own. A 32 by 20 bitmap gives corners from (-16, -10)
    // to (16, 10) around the centre.
    const float hw = static_cast<float>(dw < 0 ? b->w : dw) / 2.0f;
    const float hh = static_cast<float>(dh < 0 ? b->h : dh) / 2.0f;
    submit_rotated_quad(t, detail::bitmap_uv(t), cx, cy, -hw, -hh, hw, hh, angle);
}

// The source rectangle clipped to the bitmap, in 64 bits so no size overflows.
struct ClippedSource {
    int x0, y0, x1, y1;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};
ClippedSource clip_source(const Bitmap* b, int sx, int sy, int w, int h) {
    return {std::max(sx, 0), std::max(sy, 0),
            static_cast<int>(std::min<int64_t>(int64_t(sx) + w, b->w)),
            static_cast<int>(std::min<int64_t>(int64_t(sy) + h, b->h))};
}

void gpu_blit(Bitmap* src, int sx, int sy, float dx, float dy, int w, int h) {
    if (!src || detail::is_destination(src)) return;
    const ClippedSource r = clip_source(src, sx, sy, w, h);
    if (r.empty()) return;
    // What is clipped off the left or top moves the target by the same amount, so the remaining
    // pixels stay in place. With sx = -10 and w = 50 the source is columns 0 to 39 of a large
    // enough bitmap, drawn at dx + 10.
    detail::draw_textured_quad(src, r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0,
                               dx + static_cast<float>(int64_t(r.x0) - sx),
                               dy + static_cast<float>(int64_t(r.y0) - sy), -1, -1, false, false);
}
}  // namespace

void blit(Bitmap* src, Bitmap* dst, int sx, int sy, float dx, float dy, int w, int h) {
    if (detail::is_destination(dst))
        gpu_blit(src, sx, sy, dx, dy, w, h);
    else
        detail::memory_blit(src, dst, sx, sy, dx, dy, w, h, false);
}

void masked_blit(Bitmap* src, Bitmap* dst, int sx, int sy, float dx, float dy, int w, int h) {
    // Sizes are tested here for both paths; the last argument of memory_blit is what separates the
    // masked copy from the plain one.
    if (!src || !dst || w <= 0 || h <= 0) return;
    // On the GPU, blending does the masking.
    if (detail::is_destination(dst))
        gpu_blit(src, sx, sy, dx, dy, w, h);
    else
        detail::memory_blit(src, dst, sx, sy, dx, dy, w, h, true);
}

void stretch_blit(Bitmap* src, Bitmap* dst, int sx, int sy, int sw, int sh, float dx, float dy,
                  int dw, int dh) {
    if (!src || !dst || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    // Refused before the paths divide, so a bound target is not read as a source on either of
    // them.
    if (detail::is_destination(src)) return;
    if (!detail::is_destination(dst)) {
        detail::memory_stretch_blit(src, dst, sx, sy, sw, sh, dx, dy, dw, dh);
        return;
    }
    const ClippedSource r = clip_source(src, sx, sy, sw, sh);
    if (r.empty()) return;
    // The scale comes from the unclipped sizes, so clipping does not change it. With sx = -10, sw
    // = 40 and dw = 80, kx is 2; the 30 columns left become 60 wide and start at dx + 20.
    const float kx = float(dw) / float(sw), ky = float(dh) / float(sh);
    // At least one pixel: a single column left at a scale of 0.25 would otherwise round to no
    // width.
    const int w = std::max(1, detail::round_to_int(kx * float(r.x1 - r.x0)));
    const int h = std::max(1, detail::round_to_int(ky * float(r.y1 - r.y0)));
    detail::draw_textured_quad(
        src, r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0, dx + kx * static_cast<float>(int64_t(r.x0) - sx),
        dy + ky * static_cast<float>(int64_t(r.y0) - sy), w, h, false, false);
}

void draw_sprite(Bitmap* b, float x, float y) {
    if (!sprite_drawable(b)) return;
    detail::draw_textured_quad(b, 0, 0, b->w, b->h, x, y, -1, -1, false, false);
}

void draw_sprite_stretched(Bitmap* b, float x, float y, int w, int h) {
    if (!sprite_drawable(b)) return;
    detail::draw_textured_quad(b, 0, 0, b->w, b->h, x, y, w, h, false, false);
}

void draw_sprite_h_flip(Bitmap* b, float x, float y) {
    if (!sprite_drawable(b)) return;
    detail::draw_textured_quad(b, 0, 0, b->w, b->h, x, y, -1, -1, true, false);
}

void draw_sprite_v_flip(Bitmap* b, float x, float y) {
    if (!sprite_drawable(b)) return;
    detail::draw_textured_quad(b, 0, 0, b->w, b->h, x, y, -1, -1, false, true);
}

void draw_sprite_rotated(Bitmap* b, float cx, float cy, float angle) {
    if (!sprite_drawable(b)) return;
    draw_textured_quad_rotated(b, cx, cy, angle, -1, -1);
}

void draw_sprite_rotated_stretched(Bitmap* b, float cx, float cy, float angle, int w, int h) {
    // Sizes must be positive here, because draw_textured_quad_rotated would read a negative one as
    // the bitmap's own size.
    if (!sprite_drawable(b) || w <= 0 || h <= 0) return;
    draw_textured_quad_rotated(b, cx, cy, angle, w, h);
}

// (x, y) is the top left corner before turning, and the pivot is measured from it in destination
// units. The negated tests also turn away NaN sizes.
void draw_sprite_region_rotated(Bitmap* b, int sx, int sy, int sw, int sh, float x, float y,
                                float w, float h, float pivot_x, float pivot_y, float angle) {
    if (!sprite_drawable(b) || sw <= 0 || sh <= 0 || !(w > 0.0f) || !(h > 0.0f)) return;
    detail::begin_destination();
    Bitmap* t = detail::prepare_texture(b, true);
    if (!t) return;
    const UvRect uv = detail::bitmap_uv(t, float(sx), float(sy), float(sw), float(sh));
    // The corners become offsets from the pivot. With x = 100, w = 32 and pivot_x = 8 the pivot is
    // at 108 and the offsets run from -8 to 24, so angle 0 gives back 100 to 132.
    const float px = x + pivot_x, py = y + pivot_y;
    submit_rotated_quad(t, uv, px, py, x - px, y - py, x + w - px, y + h - py, angle);
}

// Flips by changing which texture corner each vertex takes; the vertices themselves stay put, so
// the sprite covers the same rectangle for all flags.
void draw_sprite_region_flipped(Bitmap* b, int sx, int sy, int sw, int sh, float x, float y,
                                float w, float h, bool hflip, bool vflip, bool dflip, Colour tint) {
    if (!sprite_drawable(b) || sw <= 0 || sh <= 0 || !(w > 0.0f) || !(h > 0.0f)) return;
    detail::begin_destination();
    Bitmap* t = detail::prepare_texture(b, true);
    if (!t) return;
    const UvRect uv = detail::bitmap_uv(t, float(sx), float(sy), float(sw), float(sh));
    // The normal-pass colour of each flag combination, indexed by h, v, d as bits 2, 1, 0.
    static const float pass_colours[8][3] = {{1, 0.5f, 1}, {0.5f, 1, 0}, {1, 0.5f, 0},
                                             {0.5f, 0, 1}, {0, 0.5f, 0}, {0.5f, 1, 1},
                                             {0, 0.5f, 1}, {0.5f, 0, 0}};
    VertexColour colour = detail::vertex_colour(tint);
    // The normal pass replaces the tint altogether. Horizontal and diagonal flips together give
    // index 4 + 1 = 5.
    if (detail::normal_pass_active()) {
        const float* p = pass_colours[(hflip ? 4 : 0) | (vflip ? 2 : 0) | (dflip ? 1 : 0)];
        colour = {p[0], p[1], p[2], -1.0f};
    }
    const float corner_x[4] = {0, 1, 1, 0}, corner_y[4] = {0, 0, 1, 1};
    Vertex2D v[4];
    for (int i = 0; i < 4; ++i) {
        const float fx = hflip ? 1 - corner_x[i] : corner_x[i];
        const float fy = vflip ? 1 - corner_y[i] : corner_y[i];
        // dflip swaps the axes after the other two flips have been applied. With dflip alone the
        // top right corner, (1, 0), takes the texture's bottom left, (0, 1), which mirrors the
        // picture about its diagonal.
        const float tu = dflip ? fy : fx, tv = dflip ? fx : fy;
        v[i] = detail::vertex(x + corner_x[i] * w, y + corner_y[i] * h, tu != 0 ? uv.u1 : uv.u0,
                              tv != 0 ? uv.v1 : uv.v0, colour);
    }
    detail::gl2d_submit(PrimitiveType::TriangleFan, v, 4, t->texture);
}

// Draws many sprites of one bitmap, with the destination and texture set up once. Positions are
// sprite centres. A source width or height of zero or less selects the whole bitmap.
void draw_sprite_batch(Bitmap* b, const std::vector<SpriteInstance>& instances) {
    if (!sprite_drawable(b) || instances.empty()) return;
    detail::begin_destination();
    Bitmap* t = detail::prepare_texture(b, true);
    if (!t) return;
    std::vector<Vertex2D>& v = batch_scratch;
    // Room for the whole batch or for one full submission, whichever is smaller: 100 sprites need
    // 600 vertices, 10000 need 49152.
    const size_t want = std::min(instances.size(), batch_vertices / 6) * 6;
    try {
        // Kept between calls: steady drawing allocates nothing.
        if (v.size() < want) v.resize(want);
    } catch (const std::bad_alloc&) {
        return;
    }
    const bool normal = detail::normal_pass_active();
    // Sprites of a batch mostly share a source rectangle; its coordinates are worked out once.
    int last_x = -1, last_y = -1, last_w = -1, last_h = -1;
    UvRect uv;
    size_t n = 0;
    for (const SpriteInstance& s : instances) {
        const bool whole = s.src_w <= 0 || s.src_h <= 0;
        const int sx = whole ? 0 : s.src_x, sy = whole ? 0 : s.src_y;
        const int sw = whole ? b->w : s.src_w, sh = whole ? b->h : s.src_h;
        if (sx != last_x || sy != last_y || sw != last_w || sh != last_h) {
            uv = detail::bitmap_uv(t, float(sx), float(sy), float(sw), float(sh));
            last_x = sx;
            last_y = sy;
            last_w = sw;
            last_h = sh;
        }
        // A negative scale makes the half size negative, which swaps opposite corners and so
        // mirrors the sprite.
        const float hw = float(sw) * s.scale_x / 2.0f;
        const float hh = float(sh) * s.scale_y / 2.0f;
        float c = 1.0f, sn = 0.0f;
        // Unturned sprites skip the sine and cosine.
        if (s.angle != 0.0f) {
            const float theta = s.angle * to_radians;
            c = std::cos(theta);
            sn = std::sin(theta);
        }
        const VertexColour colour =
            normal ? detail::normal_pass_colour(s.angle, s.scale_x < 0, s.scale_y < 0)
                   : detail::vertex_colour(s.colour);
        // Two triangles, 0 1 2 and 3 4 5. The four distinct corners go to 0, 1, 2 and 5; 3 and 4
        // are copied once 0 and 2 have been placed.
        Vertex2D* q = v.data() + n;
        q[0] = detail::vertex(0, 0, uv.u0, uv.v0, colour);
        q[1] = detail::vertex(0, 0, uv.u1, uv.v0, colour);
        q[2] = detail::vertex(0, 0, uv.u1, uv.v1, colour);
        q[5] = detail::vertex(0, 0, uv.u0, uv.v1, colour);
        place(q[0], s.x, s.y, -hw, -hh, c, sn);
        place(q[1], s.x, s.y, hw, -hh, c, sn);
        place(q[2], s.x, s.y, hw, hh, c, sn);
        place(q[5], s.x, s.y, -hw, hh, c, sn);
        q[3] = q[0];
        q[4] = q[2];
        n += 6;
        // The buffer is refilled from the front after this, so gl2d_submit must be done with the
        // vertices when it returns. 10000 sprites go out as 8192 here and 1808 after the loop.
        if (n >= batch_vertices) {
            detail::gl2d_submit(PrimitiveType::Triangles, v.data(), static_cast<int>(n),
                                t->texture);
            n = 0;
        }
    }
    if (n > 0)
        detail::gl2d_submit(PrimitiveType::Triangles, v.data(), static_cast<int>(n), t->texture);
}

// Turns a pivot-based description into the centre-based instance that draw_sprite_batch takes, and
// leaves the remaining guards to it. The null test comes first because the size of b is read here.
void draw_sprite_ex(Bitmap* b, const SpriteParams& p) {
    if (!b) return;
    const bool whole = p.src_w < 1 || p.src_h < 1;
    const float w = static_cast<float>(whole ? b->w : p.src_w);
    const float h = static_cast<float>(whole ? b->h : p.src_h);
    // The centre's offset from the pivot in the sprite's own frame, turned with the sprite.
    const float ox = (0.5f - p.pivot_x) * w * p.scale_x, oy = (0.5f - p.pivot_y) * h * p.scale_y;
    const float theta = p.angle * to_radians, c = std::cos(theta), s = std::sin(theta);
    SpriteInstance& i = single_sprite[0];
    i.x = p.x + ox * c - oy * s;
    i.y = p.y + ox * s + oy * c;
    // The flip is put into the sign of the scale only after the offset was worked out from the
    // unflipped one, so flipping mirrors the sprite in place instead of throwing it across the
    // pivot.
    i.scale_x = p.flip_h ? -p.scale_x : p.scale_x;
    i.scale_y = p.flip_v ? -p.scale_y : p.scale_y;
    i.angle = p.angle;
    i.src_x = p.src_x;
    i.src_y = p.src_y;
    i.src_w = p.src_w;
    i.src_h = p.src_h;
    i.colour = p.colour;
    draw_sprite_batch(b, single_sprite);
}

}  // namespace tv
