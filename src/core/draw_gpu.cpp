// draw_gpu.cpp: what every GPU drawing call shares: which bitmaps are drawn by the GPU, the
// texture a draw samples and its coordinates, vertex colours, and the textured quad.
#include "core/draw_internal.h"

#include "core/display_internal.h"
#include "core/gl2d.h"
#include "core/resource_internal.h"

#include <cmath>
#include <utility>

namespace tv::detail {

bool is_destination(const Bitmap* b) { return b && (b == screen || is_active_render_target(b)); }

// The OpenGL backend renders into a target's texture bottom row first; every textured path
// reads its coordinates here, so that is undone in this one place.
UvRect bitmap_uv(const Bitmap* b, float sx, float sy, float sw, float sh) {
    const float w = static_cast<float>(b->w), h = static_cast<float>(b->h);
    UvRect r{sx / w, sy / h, (sx + sw) / w, (sy + sh) / h};
    if (b->framebuffer != 0 && graphics_backend() == GraphicsBackend::OpenGL) {
        r.v0 = (h - sy) / h;
        r.v1 = (h - sy - sh) / h;
    }
    return r;
}

UvRect bitmap_uv(const Bitmap* b) {
    return bitmap_uv(b, 0.0f, 0.0f, static_cast<float>(b->w), static_cast<float>(b->h));
}

// The 2D shader reads a vertex alpha of -1 as "normal pass": red and green carry the sprite's
// rotation (mirrored with it), blue says whether its handedness is kept.
VertexColour normal_pass_colour(float angle_deg, bool mirror_x, bool mirror_y) {
    const float theta = angle_deg * 0.017453292f;
    const float sx = mirror_x ? -1.0f : 1.0f;
    VertexColour c;
    c.r = 0.5f * sx * std::cos(theta) + 0.5f;
    c.g = 0.5f * sx * std::sin(theta) + 0.5f;
    c.b = mirror_x == mirror_y ? 1.0f : 0.0f;
    c.a = -1.0f;
    return c;
}

Bitmap* prepare_texture(Bitmap* b, bool normal_substitution) {
    if (!b) return nullptr;
    Bitmap* t = normal_substitution && normal_pass_active() ? b->normal_map : b;
    if (!t || is_destination(t) || t->w <= 0 || t->h <= 0) return nullptr;
    // Drawn every frame, a sprite's texture is usually this display's and up to date already.
    const bool current =
        t->texture && !t->pixels_dirty && t->gpu_generation == display_generation();
    if (!current && !upload_bitmap(t)) return nullptr;
    // A target's texture holds what blending produced, which is already premultiplied.
    if (Renderer* r = active_renderer()) r->set_premultiplied_alpha(t->framebuffer != 0);
    return t;
}

void set_untextured() {
    if (Renderer* r = active_renderer()) r->set_premultiplied_alpha(false);
}

void begin_destination() { gl2d_begin(screen_width(), screen_height()); }

void draw_textured_quad(Bitmap* b, int sx, int sy, int sw, int sh, float x, float y, int dw, int dh,
                        bool hflip, bool vflip) {
    begin_destination();
    Bitmap* t = prepare_texture(b, true);
    if (!t) return;
    UvRect uv = bitmap_uv(t, float(sx), float(sy), float(sw), float(sh));
    if (hflip) std::swap(uv.u0, uv.u1);
    if (vflip) std::swap(uv.v0, uv.v1);
    const float w = static_cast<float>(dw < 0 ? sw : dw);
    const float h = static_cast<float>(dh < 0 ? sh : dh);
    const VertexColour c =
        normal_pass_active() ? normal_pass_colour(0.0f, hflip, vflip) : VertexColour{};
    const Vertex2D v[4] = {vertex(x, y, uv.u0, uv.v0, c), vertex(x + w, y, uv.u1, uv.v0, c),
                           vertex(x + w, y + h, uv.u1, uv.v1, c),
                           vertex(x, y + h, uv.u0, uv.v1, c)};
    gl2d_submit(PrimitiveType::TriangleFan, v, 4, t->texture);
}

}  // namespace tv::detail
