// draw_memory.cpp: the memory path of every primitive and blit, for bitmaps that are neither the
// screen nor the bound render target: pixels written as they are, no blending, no clip.
#include "core/draw_internal.h"

#include "core/display.h"
#include "core/resource_internal.h"

#include <cmath>
#include <new>

namespace tv::detail {
namespace {
// A bitmap's memory copy made current for one operation. On the way out it marks the pixels
// newer when anything was written, and a shape uploads a render target at once, so an unbound
// target shows the shape on its next use.
class Canvas {
public:
    // Leaves ok false for a null bitmap or when ensure_ram_pixels fails; the view then stays
    // empty, so each caller has to test the canvas before rasterising.
    Canvas(Bitmap* b, bool shape) : bitmap(b), shape(shape) {
        if (!b || !ensure_ram_pixels(b)) return;
        // The view borrows the bitmap's own buffer, so nothing may resize b->pixels while the
        // canvas lives.
        view.px = reinterpret_cast<uint32_t*>(b->pixels.data());
        view.w = b->w;
        view.h = b->h;
        ok = true;
    }
    ~Canvas() {
        if (!ok) return;
        if (view.touched) bitmap->pixels_dirty = 1;
        // Tests pixels_dirty rather than view.touched, so a shape that misses a render target
        // still uploads pixels left waiting by an earlier blit.
        if (shape && bitmap->framebuffer != 0 && bitmap->pixels_dirty) upload_bitmap(bitmap);
    }
    // A copy would run the destructor's marking and upload a second time for the same operation.
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    explicit operator bool() const { return ok; }
    PixelView view;

private:
    Bitmap* bitmap;
    bool shape;
    bool ok = false;
};
}  // namespace

void memory_line(Bitmap* dst, float x1, float y1, float x2, float y2, Colour c, float thickness) {
    // NaN is turned away before rounding, because round_coord maps it to 0 and the line would run
    // to the bitmap's edge. A NaN thickness needs no test: line_disc_radius treats it as thin.
    if (any_nan({x1, y1, x2, y2})) return;
    Canvas canvas(dst, true);
    if (!canvas) return;
    // Thickness 4 gives (4 - 1) / 2 = 1.5, rounded to a disc radius of 2; thickness 1 or less
    // gives -1, a one-pixel line.
    raster_line(canvas.view, round_coord(x1), round_coord(y1), round_coord(x2), round_coord(y2),
                pixel_word(c), line_disc_radius(thickness));
}

void memory_rect(Bitmap* dst, float x1, float y1, float x2, float y2, Colour c, float thickness) {
    if (any_nan({x1, y1, x2, y2})) return;
    Canvas canvas(dst, true);
    if (!canvas) return;
    // Each corner is rounded once, so adjoining edges meet on the same pixel. The corners may come
    // in either order, and row y2 and column x2 are drawn, unlike in memory_rectfill.
    const int64_t ax = round_coord(x1), ay = round_coord(y1);
    const int64_t bx = round_coord(x2), by = round_coord(y2);
    const uint32_t w = pixel_word(c);
    const int64_t disc = line_disc_radius(thickness);
    raster_line(canvas.view, ax, ay, bx, ay, w, disc);
    raster_line(canvas.view, bx, ay, bx, by, w, disc);
    raster_line(canvas.view, bx, by, ax, by, w, disc);
    raster_line(canvas.view, ax, by, ax, ay, w, disc);
}

void memory_rectfill(Bitmap* dst, float x1, float y1, float x2, float y2, Colour c) {
    if (any_nan({x1, y1, x2, y2})) return;
    Canvas canvas(dst, true);
    if (!canvas) return;
    // The far edges are excluded: x from 1.5 to 4.4 rounds to 2 and 4 and fills columns 2 and 3.
    // Swapped corners fill nothing.
    raster_rectfill(canvas.view, round_coord(x1), round_coord(y1), round_coord(x2), round_coord(y2),
                    pixel_word(c));
}

void memory_triangle(Bitmap* dst, float x1, float y1, float x2, float y2, float x3, float y3,
                     Colour c, float thickness) {
    if (any_nan({x1, y1, x2, y2, x3, y3})) return;
    Canvas canvas(dst, true);
    if (!canvas) return;
    const int64_t ax = round_coord(x1), ay = round_coord(y1), bx = round_coord(x2);
    const int64_t by = round_coord(y2), cx = round_coord(x3), cy = round_coord(y3);
    const uint32_t w = pixel_word(c);
    const int64_t disc = line_disc_radius(thickness);
    raster_line(canvas.view, ax, ay, bx, by, w, disc);
    raster_line(canvas.view, bx, by, cx, cy, w, disc);
    raster_line(canvas.view, cx, cy, ax, ay, w, disc);
}

void memory_trianglefill(Bitmap* dst, float x1, float y1, float x2, float y2, float x3, float y3,
                         Colour c) {
    if (any_nan({x1, y1, x2, y2, x3, y3})) return;
    Canvas canvas(dst, true);
    if (!canvas) return;
    // The degenerate test runs on the rounded corners, so a thin sliver whose corners round onto
    // one line fills nothing. Either winding works.
    raster_trianglefill(canvas.view, round_coord(x1), round_coord(y1), round_coord(x2),
                        round_coord(y2), round_coord(x3), round_coord(y3), pixel_word(c));
}

void memory_ellipse(Bitmap* dst, float cx, float cy, float rx, float ry, Colour c,
                    float thickness) {
    if (any_nan({cx, cy, rx, ry})) return;
    Canvas canvas(dst, true);
    if (!canvas) return;
    // Only the centre is rounded here; the radii stay float, and each of the outline's points is
    // rounded after it is computed.
    raster_ellipse_outline(canvas.view, round_coord(cx), round_coord(cy), rx, ry, thickness,
                           pixel_word(c));
}

void memory_circlefill(Bitmap* dst, float cx, float cy, float r, Colour c) {
    if (any_nan({cx, cy, r})) return;
    Canvas canvas(dst, true);
    if (!canvas) return;
    // The radius is rounded too: 2.5 becomes 3, and 0.4 becomes 0, which still draws the centre
    // pixel.
    raster_disc(canvas.view, round_coord(cx), round_coord(cy), round_coord(r), pixel_word(c));
}

void memory_ellipsefill(Bitmap* dst, float cx, float cy, float rx, float ry, Colour c) {
    if (any_nan({cx, cy, rx, ry})) return;
    Canvas canvas(dst, true);
    if (!canvas) return;
    // ry is rounded because it counts rows, while rx stays float and is truncated per row. With rx
    // 4.6 and ry 2, the half-widths are 4 on the centre row, 3 one row away (0.866 * 4.6 = 3.98)
    // and 0 two rows away.
    raster_ellipsefill(canvas.view, round_coord(cx), round_coord(cy), rx, round_coord(ry),
                       pixel_word(c));
}

// One upload at the end of the whole curve rather than after every segment: the bitmap ends up
// the same, without a transfer per segment.
void memory_arc(Bitmap* dst, float cx, float cy, const ArcSteps& a, float r, Colour c,
                float thickness) {
    if (any_nan({cx, cy})) return;
    Canvas canvas(dst, true);
    if (!canvas) return;
    const uint32_t w = pixel_word(c);
    const int64_t disc = line_disc_radius(thickness);
    const float n = static_cast<float>(a.segments);
    float t = a.start;
    int64_t px = round_coord(cx + r * std::cos(t)), py = round_coord(cy + r * std::sin(t));
    for (int i = 1; i <= a.segments; ++i) {
        // The angle is computed from the index, not by adding a step each time, so rounding errors
        // don't build up along the arc.
        t = a.start + static_cast<float>(i) * a.span / n;
        const int64_t qx = round_coord(cx + r * std::cos(t));
        const int64_t qy = round_coord(cy + r * std::sin(t));
        raster_line(canvas.view, px, py, qx, qy, w, disc);
        // The next segment starts on this rounded end point, which keeps the curve free of gaps.
        // The shared pixel is written twice, harmless without blending.
        px = qx;
        py = qy;
    }
}

void memory_spline(Bitmap* dst, const float points[8], Colour c, float thickness) {
    // any_nan takes a braced list, so the array is tested here; only NaN differs from itself.
    for (int k = 0; k < 8; ++k)
        if (points[k] != points[k]) return;
    Canvas canvas(dst, true);
    if (!canvas) return;
    const uint32_t w = pixel_word(c);
    const int64_t disc = line_disc_radius(thickness);
    int64_t px = round_coord(points[0]), py = round_coord(points[1]);
    for (int i = 1; i <= spline_segments; ++i) {
        float x, y;
        // The last step has t = 32 / 32 = 1, where the other weights vanish and the curve ends
        // exactly on points[6], points[7].
        bezier_point(points, static_cast<float>(i) / float(spline_segments), x, y);
        const int64_t qx = round_coord(x), qy = round_coord(y);
        raster_line(canvas.view, px, py, qx, qy, w, disc);
        px = qx;
        py = qy;
    }
}

void memory_blit(Bitmap* src, Bitmap* dst, int sx, int sy, float dx, float dy, int w, int h,
                 bool masked) {
    if (!src || !dst || w <= 0 || h <= 0 || any_nan({dx, dy})) return;
    // The source first: the screen is read back and a bound target downloaded here.
    if (!ensure_ram_pixels(src)) return;
    // For a blit within one bitmap both views need the same pointer: raster_blit compares them to
    // choose a walking order that reads each pixel before overwriting it.
    const PixelView from{reinterpret_cast<uint32_t*>(src->pixels.data()), src->w, src->h};
    Canvas canvas(dst, false);
    if (!canvas) return;
    // Offsets may be negative, since raster_blit clips both sides together: sx = -2 with w = 5
    // skips two columns and starts writing at dx + 2.
    raster_blit(from, canvas.view, sx, sy, round_coord(dx), round_coord(dy), w, h, masked);
}

void memory_stretch_blit(Bitmap* src, Bitmap* dst, int sx, int sy, int sw, int sh, float dx,
                         float dy, int dw, int dh) {
    if (any_nan({dx, dy}) || !ensure_ram_pixels(src)) return;
    Canvas canvas(dst, false);
    if (!canvas) return;
    PixelView from{reinterpret_cast<uint32_t*>(src->pixels.data()), src->w, src->h};
    // Stretching within one bitmap reads from a copy, so no pixel is read after it was written.
    std::vector<uint8_t> copy;
    if (src == dst) {
        try {
            copy = src->pixels;
        } catch (const std::bad_alloc&) {
            // Nothing has been written yet, so the canvas leaves the bitmap's flags alone.
            return;
        }
        // Only the pointer changes, as the copy has the same size. The vector is declared outside
        // this block because it must outlive the stretch below.
        from.px = reinterpret_cast<uint32_t*>(copy.data());
    }
    raster_stretch_blit(from, canvas.view, sx, sy, sw, sh, round_coord(dx), round_coord(dy), dw,
                        dh);
}

}  // namespace tv::detail

namespace tv {

void flood_fill(Bitmap* b, int x, int y, Colour c) {
    // Works without a Canvas, since running out of memory midway needs its own handling; marking
    // and uploading are therefore repeated at the end.
    if (!b || !detail::ensure_ram_pixels(b)) return;
    detail::PixelView view{reinterpret_cast<uint32_t*>(b->pixels.data()), b->w, b->h};
    bool changed = false;
    try {
        changed = detail::raster_flood_fill(view, x, y, detail::pixel_word(c));
    } catch (const std::bad_alloc&) {
        // raster_flood_fill recolours pixels as it queues them, so a throw leaves a partial fill
        // that must still be marked and uploaded.
        changed = view.touched = true;  // what was filled before memory ran out stays
    }
    // Reached with nothing changed when the seed lies outside the bitmap or already has the fill
    // colour.
    if (!changed) return;
    b->pixels_dirty = 1;
    // Other bitmaps wait: prepare_texture sees pixels_dirty and uploads them at their next
    // textured draw.
    if (b->framebuffer != 0) upload_bitmap(b);
}

}  // namespace tv
