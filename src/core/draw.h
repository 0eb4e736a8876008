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

// One sprite of draw_sprite_batch.
struct SpriteInstance {
    float x = 0, y = 0;                              // centre
    float scale_x = 1, scale_y = 1;                  // a negative factor mirrors on that axis
    float angle = 0;                                 // about the centre
    int src_x = 0, src_y = 0, src_w = 0, src_h = 0;  // src_w or src_h <= 0: the whole bitmap
    Colour colour{255, 255, 255, 255};               // tint
};

struct SpriteParams {
    float x = 0, y = 0;                    // where the pivot lands
    float pivot_x = 0.5f, pivot_y = 0.5f;  // fractions of the source size
    float scale_x = 1, scale_y = 1;
    float angle = 0;  // about the pivot
    bool flip_h = false, flip_v = false;
    int src_x = 0, src_y = 0, src_w = 0, src_h = 0;  // src_w or src_h <= 0: the whole bitmap
    Colour colour{255, 255, 255, 255};
};

struct PointVertex {
    float x = 0, y = 0;
    Colour colour;
};

// Colour primitives.
void line(Bitmap* dst, float x1, float y1, float x2, float y2, Colour c, float thickness = 1.0f);
void rect(Bitmap* dst, float x1, float y1, float x2, float y2, Colour c, float thickness = 1.0f);
void rectfill(Bitmap* dst, float x1, float y1, float x2, float y2, Colour c);
void triangle(Bitmap* dst, float x1, float y1, float x2, float y2, float x3, float y3, Colour c,
              float thickness = 1.0f);
void trianglefill(Bitmap* dst, float x1, float y1, float x2, float y2, float x3, float y3,
                  Colour c);
void circle(Bitmap* dst, float cx, float cy, float r, Colour c, float thickness = 1.0f);
void circlefill(Bitmap* dst, float cx, float cy, float r, Colour c);
void ellipse(Bitmap* dst, float cx, float cy, float rx, float ry, Colour c, float thickness = 1.0f);
void ellipsefill(Bitmap* dst, float cx, float cy, float rx, float ry, Colour c);
void arc(Bitmap* dst, float cx, float cy, float start_deg, float end_deg, float r, Colour c,
         float thickness = 1.0f);
// points: x0, y0 ... x3, y3, the control points of a cubic Bezier curve.
void spline(Bitmap* dst, const float points[8], Colour c, float thickness = 1.0f);
void spline(Bitmap* dst, const int points[8], Colour c, float thickness = 1.0f);

// Shapes filled or outlined with a texture: drawn only on the screen or the bound target; a null
// texture draws opaque black.
void rectfill(Bitmap* dst, float x1, float y1, float x2, float y2, Bitmap* texture);
void rect(Bitmap* dst, float x1, float y1, float x2, float y2, Bitmap* texture,
          float thickness = 1.0f);
void trianglefill(Bitmap* dst, float x1, float y1, float x2, float y2, float x3, float y3,
                  Bitmap* texture);
void triangle(Bitmap* dst, float x1, float y1, float x2, float y2, float x3, float y3,
              Bitmap* texture, float thickness = 1.0f);
void circlefill(Bitmap* dst, float cx, float cy, float r, Bitmap* texture);
void circle(Bitmap* dst, float cx, float cy, float r, Bitmap* texture, float thickness = 1.0f);
void ellipsefill(Bitmap* dst, float cx, float cy, float rx, float ry, Bitmap* texture);
void ellipse(Bitmap* dst, float cx, float cy, float rx, float ry, Bitmap* texture,
             float thickness = 1.0f);

// Blits. A blit of a bitmap onto itself copies as if through a temporary.
void blit(Bitmap* src, Bitmap* dst, int sx, int sy, float dx, float dy, int w, int h);
// As blit; on a memory bitmap source pixels with alpha 0 are skipped.
void masked_blit(Bitmap* src, Bitmap* dst, int sx, int sy, float dx, float dy, int w, int h);
// Nearest neighbour on a memory bitmap.
void stretch_blit(Bitmap* src, Bitmap* dst, int sx, int sy, int sw, int sh, float dx, float dy,
                  int dw, int dh);

// Sprites, drawn into the current GPU destination.
void draw_sprite(Bitmap* b, float x, float y);
// A negative size means the natural size.
void draw_sprite_stretched(Bitmap* b, float x, float y, int w, int h);
void draw_sprite_h_flip(Bitmap* b, float x, float y);
void draw_sprite_v_flip(Bitmap* b, float x, float y);
void draw_sprite_rotated(Bitmap* b, float cx, float cy, float angle);
void draw_sprite_rotated_stretched(Bitmap* b, float cx, float cy, float angle, int w, int h);
// The rectangle (x, y, w, h) rotated about (x + pivot_x, y + pivot_y), pivot in pixels.
void draw_sprite_region_rotated(Bitmap* b, int sx, int sy, int sw, int sh, float x, float y,
                                float w, float h, float pivot_x, float pivot_y, float angle);
// Tile-map flips: horizontal, vertical and diagonal (transpose).
void draw_sprite_region_flipped(Bitmap* b, int sx, int sy, int sw, int sh, float x, float y,
                                float w, float h, bool hflip, bool vflip, bool dflip,
                                Colour tint = Colour(255, 255, 255, 255));
void draw_sprite_batch(Bitmap* b, const std::vector<SpriteInstance>& instances);
void draw_sprite_ex(Bitmap* b, const SpriteParams& p);

// One batch of points on the screen or the bound target.
void draw_points(Bitmap* dst, const PointVertex* points, int count);

// The 2D clip rectangle, in pixels of the current destination; GPU drawing only.
void set_clip_rect(int x, int y, int w, int h);
void clear_clip_rect();
// Writes the stored rectangle into the non-null pointers; true while it is active.
bool get_clip_rect(int* x, int* y, int* w, int* h);

// The software mouse cursor, drawn with its hot spot at the mouse position; null for none.
// The bitmap is not owned.
void set_mouse_bitmap(Bitmap* b, int hot_x, int hot_y);

// Flood fill of the 4-connected region of exactly the seed's colour.
void flood_fill(Bitmap* b, int x, int y, Colour c);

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
