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
void raster_trianglefill(PixelView& v, int64_t x1, int64_t y1, int64_t x2, int64_t y2,
                         int64_t x3, int64_t y3, uint32_t c);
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
void raster_stretch_blit(const PixelView& src, PixelView& dst, int64_t sx, int64_t sy,
                         int64_t sw, int64_t sh, int64_t dx, int64_t dy, int64_t dw, int64_t dh);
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

}  // namespace tv::detail
