// draw.h: 2D drawing on the screen, render targets and memory bitmaps.
//
// A call whose destination is tv::screen or the bound render target is drawn by the GPU; any
// other bitmap is drawn on the CPU in its own pixels (no blending, no clip rectangle, float
// coordinates rounded half away from zero). The primitives filled with a bitmap texture draw only
// on the GPU. Coordinates are pixels, x to the right and y down; angles are degrees, clockwise
// on screen, 0 pointing right.
#pragma once

#include "core/resource.h"
#include "core/types.h"

#include <functional>
#include <vector>

namespace tv {

// The 2D clip rectangle, in pixels of the current destination; GPU drawing only.
void set_clip_rect(int x, int y, int w, int h);
void clear_clip_rect();
// Writes the stored rectangle into the non-null pointers; true while it is active.
bool get_clip_rect(int* x, int* y, int* w, int* h);

// The callback primitives: they compute the pixels of a shape and hand each to proc with the
// bitmap and d, touching nothing themselves.
using PixelCallback = std::function<void(Bitmap*, int, int, int)>;
void do_line(Bitmap* bmp, int x1, int y1, int x2, int y2, int d, const PixelCallback& proc);
void do_circle(Bitmap* bmp, int x, int y, int radius, int d, const PixelCallback& proc);
// Radii above 46340 emit nothing: the algorithm's products leave 64 bits.
void do_ellipse(Bitmap* bmp, int x, int y, int rx, int ry, int d, const PixelCallback& proc);
void do_arc(Bitmap* bmp, int x, int y, float start_deg, float end_deg, float radius, int d,
            const PixelCallback& proc);
void do_spline(Bitmap* bmp, const int points[8], int d, const PixelCallback& proc);

// Samples the Bezier curve of points at count evenly spaced t; returns count, or 0 when given
// nothing to do.
int calc_spline(const int points[8], int count, int* xs, int* ys);
int calc_spline(const float points[8], int count, float* xs, float* ys);

namespace detail {
// The software mouse cursor: drawn by show_video_bitmap when the mouse is visible.
void draw_mouse_cursor();
// The software cursor bitmap, or null when the hardware cursor is used.
Bitmap* mouse_bitmap();
}  // namespace detail

}  // namespace tv
