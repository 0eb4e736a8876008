// draw_internal.h: what the draw_*.cpp files share: integer rasterisers over a raw pixel buffer,
// the float helpers of the memory path, and the GPU submission helpers.
#pragma once

#include "core/draw.h"
#include "core/renderer.h"

#include <cstdint>
#include <vector>

namespace tv::detail {

// Rounded coordinates are kept within this range so that every product of two coordinate
// differences fits in 64 bits; a bitmap is never near that size.
constexpr int64_t coord_limit = int64_t(1) << 30;

// Half away from zero (as lroundf), clamped to +-coord_limit; the caller rejects NaN.
int64_t round_coord(float v);
// Half away from zero, kept inside int; NaN gives 0.
int round_to_int(float v);
bool any_nan(std::initializer_list<float> values);

// A bitmap's pixels as 32-bit words (r in the low byte). `touched` records whether anything was
// written, so a shape that misses the bitmap leaves its flags alone.
struct PixelView {
    uint32_t* px = nullptr;
    int w = 0, h = 0;
    bool touched = false;

    bool contains(int64_t x, int64_t y) const { return x >= 0 && y >= 0 && x < w && y < h; }
    uint32_t* row(int64_t y) const { return px + y * w; }
    void put(int64_t x, int64_t y, uint32_t c) {
        if (!contains(x, y)) return;
        row(y)[x] = c;
        touched = true;
    }
    // Fills x0 <= x <= x1 of row y, clipped.
    void span(int64_t x0, int64_t x1, int64_t y, uint32_t c);
};

uint32_t pixel_word(Colour c);

// Bresenham's line, the one every memory outline and do_line share: both end points included.
// disc_radius < 0 writes the line's pixels; otherwise a filled disc of that radius is drawn at
// every pixel of the line (thick memory lines).
void raster_line(PixelView& v, int64_t x1, int64_t y1, int64_t x2, int64_t y2, uint32_t c,
                 int64_t disc_radius);
// The pixels x1 <= x < x2, y1 <= y < y2 (no reordering), clipped.
void raster_rectfill(PixelView& v, int64_t x1, int64_t y1, int64_t x2, int64_t y2, uint32_t c);
// Pixels whose three edge functions share a sign (edges included); degenerate fills nothing.
void raster_trianglefill(PixelView& v, int64_t x1, int64_t y1, int64_t x2, int64_t y2, int64_t x3,
                         int64_t y3, uint32_t c);
// Rows dy = -r..r, each half-width the integer part of sqrt(r*r - dy*dy).
void raster_disc(PixelView& v, int64_t cx, int64_t cy, int64_t r, uint32_t c);
void raster_ellipsefill(PixelView& v, int64_t cx, int64_t cy, float rx, int64_t ry, uint32_t c);
// 360 points (or 360 discs for thickness > 1) of the ellipse around the rounded centre.
void raster_ellipse_outline(PixelView& v, int64_t cx, int64_t cy, float rx, float ry,
                            float thickness, uint32_t c);
// The disc radius a memory line of this thickness draws at each of its pixels (-1: thin).
int64_t line_disc_radius(float thickness);

// Copies src's (sx, sy, w, h) to (dx, dy) of dst where both pixels lie inside; src and dst may
// be the same buffer (then it copies as if through a temporary). masked skips alpha 0.
void raster_blit(const PixelView& src, PixelView& dst, int64_t sx, int64_t sy, int64_t dx,
                 int64_t dy, int64_t w, int64_t h, bool masked);
// Nearest neighbour; src and dst must be different buffers.
void raster_stretch_blit(const PixelView& src, PixelView& dst, int64_t sx, int64_t sy, int64_t sw,
                         int64_t sh, int64_t dx, int64_t dy, int64_t dw, int64_t dh);
// 4-connected fill of the seed's exact colour; false when nothing changed. Throws bad_alloc.
bool raster_flood_fill(PixelView& v, int x, int y, uint32_t c);

// Arc angles: the start in radians and the span (>= 0) after normalisation, and the segment
// count; false for a non-finite input or a negative radius.
struct ArcSteps {
    float start = 0, span = 0;
    int segments = 0;
};
bool arc_steps(float start_deg, float end_deg, float r, ArcSteps& out);
// The point of a cubic Bezier curve at t (Bernstein form, float).
void bezier_point(const float p[8], float t, float& x, float& y);
constexpr int spline_segments = 32;
constexpr int max_arc_segments = 4096;

// The memory path of the public primitives (dst is neither the screen nor the bound target).
// Each makes dst's pixels current, rasterises, and uploads a render target at once.
void memory_line(Bitmap* dst, float x1, float y1, float x2, float y2, Colour c, float thickness);
void memory_rect(Bitmap* dst, float x1, float y1, float x2, float y2, Colour c, float thickness);
void memory_rectfill(Bitmap* dst, float x1, float y1, float x2, float y2, Colour c);
void memory_triangle(Bitmap* dst, float x1, float y1, float x2, float y2, float x3, float y3,
                     Colour c, float thickness);
void memory_trianglefill(Bitmap* dst, float x1, float y1, float x2, float y2, float x3, float y3,
                         Colour c);
void memory_ellipse(Bitmap* dst, float cx, float cy, float rx, float ry, Colour c, float thickness);
void memory_circlefill(Bitmap* dst, float cx, float cy, float r, Colour c);
void memory_ellipsefill(Bitmap* dst, float cx, float cy, float rx, float ry, Colour c);
void memory_arc(Bitmap* dst, float cx, float cy, const ArcSteps& a, float r, Colour c,
                float thickness);
void memory_spline(Bitmap* dst, const float points[8], Colour c, float thickness);
// Blits only mark dst's pixels newer; the upload waits for its next GPU use.
void memory_blit(Bitmap* src, Bitmap* dst, int sx, int sy, float dx, float dy, int w, int h,
                 bool masked);
void memory_stretch_blit(Bitmap* src, Bitmap* dst, int sx, int sy, int sw, int sh, float dx,
                         float dy, int dw, int dh);

// GPU side.
// Texture coordinates of b's source rectangle, in the orientation its texture is stored in:
// every textured path asks here, so a render target comes out upright on every backend.
struct UvRect {
    float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
    // The point (s, t) of the unit square, mapped into the rectangle.
    float u(float s) const { return u0 + (u1 - u0) * s; }
    float v(float t) const { return v0 + (v1 - v0) * t; }
};
UvRect bitmap_uv(const Bitmap* b, float sx, float sy, float sw, float sh);
UvRect bitmap_uv(const Bitmap* b);

struct VertexColour {
    float r = 1, g = 1, b = 1, a = 1;
};
inline VertexColour vertex_colour(Colour c) {
    return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f};
}
// The colour a sprite carries in a normal pass: its rotation and mirroring.
VertexColour normal_pass_colour(float angle_deg, bool mirror_x, bool mirror_y);

// The screen, or the bound render target: drawn by the GPU.
bool is_destination(const Bitmap* b);
// The bitmap a textured draw samples (its normal map in a normal pass when normal_substitution
// is set), uploaded; null when there is nothing to draw. Also sets the renderer's premultiplied
// flag for it.
Bitmap* prepare_texture(Bitmap* b, bool normal_substitution);
// An untextured draw: straight alpha.
void set_untextured();
// Starts the 2D batch with the current destination's size.
void begin_destination();

// Vertices in pixels with one colour.
inline Vertex2D vertex(float x, float y, float u, float v, const VertexColour& c) {
    Vertex2D out;
    out.x = x;
    out.y = y;
    out.u = u;
    out.v = v;
    out.r = c.r;
    out.g = c.g;
    out.b = c.b;
    out.a = c.a;
    return out;
}

// draw_textured_quad: the source rectangle of b at (x, y); dw or dh < 0 take the source size.
void draw_textured_quad(Bitmap* b, int sx, int sy, int sw, int sh, float x, float y, int dw, int dh,
                        bool hflip, bool vflip);

}  // namespace tv::detail
