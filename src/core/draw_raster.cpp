// draw_raster.cpp: the integer rasterisers of the memory path, over a raw pixel buffer. Every
// loop is clipped to the buffer before it starts, so a shape far outside costs nothing.
#include "core/draw_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tv::detail {
namespace {
// Thick memory lines are kept below this disc radius: the line's pixels are walked within the
// bitmap widened by the radius, so the radius bounds the work.
constexpr int64_t max_line_disc_radius = int64_t(1) << 15;

int64_t floor_sqrt(int64_t n) { return n <= 0 ? 0 : static_cast<int64_t>(std::sqrt(double(n))); }

// Truncation towards zero, clamped like round_coord.
int64_t trunc_coord(double v) {
    if (!(v == v)) return 0;
    if (v >= double(coord_limit)) return coord_limit;
    if (v <= -double(coord_limit)) return -coord_limit;
    return static_cast<int64_t>(v);
}

// Per-row extents of a thick line, reused between calls.
struct RowExtents {
    std::vector<int64_t> lo, hi, half;
};
thread_local RowExtents row_extents;
}  // namespace

int64_t round_coord(float v) {
    if (!(v == v)) return 0;
    if (v >= float(coord_limit)) return coord_limit;
    if (v <= -float(coord_limit)) return -coord_limit;
    return static_cast<int64_t>(std::llround(v));
}

int round_to_int(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int>(std::llround(v));
}

bool any_nan(std::initializer_list<float> values) {
    for (float v : values)
        if (v != v) return true;
    return false;
}

uint32_t pixel_word(Colour c) {
    uint32_t w;
    std::memcpy(&w, &c, sizeof w);
    return w;
}

void PixelView::span(int64_t x0, int64_t x1, int64_t y, uint32_t c) {
    if (y < 0 || y >= h) return;
    x0 = std::max<int64_t>(x0, 0);
    x1 = std::min<int64_t>(x1, w - 1);
    if (x0 > x1) return;
    std::fill_n(row(y) + x0, x1 - x0 + 1, c);
    touched = true;
}

int64_t line_disc_radius(float thickness) {
    if (!(thickness > 1.0f)) return -1;
    return std::min(round_coord((thickness - 1.0f) / 2.0f), max_line_disc_radius);
}

// The pixels of the line are those of Bresenham's loop (err = dx - dy, e2 = 2 err, step x when
// e2 >= -dy, y when e2 <= dx). Along the major axis every step moves by one, and the minor offset
// at step k is floor((2 minor k + major) / (2 major)), so the walk can start where the clipped
// range starts instead of at the first end point.
void raster_line(PixelView& v, int64_t x1, int64_t y1, int64_t x2, int64_t y2, uint32_t c,
                 int64_t disc_radius) {
    if (v.w <= 0 || v.h <= 0) return;
    const int64_t sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
    const int64_t dx = x2 > x1 ? x2 - x1 : x1 - x2;
    const int64_t dy = y2 > y1 ? y2 - y1 : y1 - y2;
    const bool x_major = dx >= dy;
    const int64_t major = x_major ? dx : dy, minor = x_major ? dy : dx;
    const int64_t a0 = x_major ? x1 : y1, b0 = x_major ? y1 : x1;
    const int64_t sa = x_major ? sx : sy, sb = x_major ? sy : sx;
    const int64_t extent = x_major ? v.w : v.h;
    const int64_t margin = disc_radius < 0 ? 0 : disc_radius;

    // Steps whose major coordinate a0 + sa k lies in [-margin, extent - 1 + margin].
    int64_t k_lo, k_hi;
    if (sa > 0) {
        k_lo = -margin - a0;
        k_hi = extent - 1 + margin - a0;
    } else {
        k_lo = a0 - (extent - 1 + margin);
        k_hi = a0 + margin;
    }
    k_lo = std::max<int64_t>(k_lo, 0);
    k_hi = std::min(k_hi, major);
    if (k_lo > k_hi) return;

    // Minor offset by its numerator 2 minor k + major over 2 major, stepped exactly.
    const uint64_t den = 2 * static_cast<uint64_t>(major);
    const uint64_t num = 2 * static_cast<uint64_t>(minor) * static_cast<uint64_t>(k_lo) +
                         static_cast<uint64_t>(major);
    int64_t j = den ? static_cast<int64_t>(num / den) : 0;
    uint64_t rem = den ? num % den : 0;
    const uint64_t step = 2 * static_cast<uint64_t>(minor);

    RowExtents& rows = row_extents;
    const bool thick = disc_radius >= 0;
    if (thick) {
        rows.lo.assign(static_cast<size_t>(v.h), INT64_MAX);
        rows.hi.assign(static_cast<size_t>(v.h), INT64_MIN);
        rows.half.resize(static_cast<size_t>(disc_radius) + 1);
        for (int64_t d = 0; d <= disc_radius; ++d)
            rows.half[static_cast<size_t>(d)] = floor_sqrt(disc_radius * disc_radius - d * d);
    }

    for (int64_t k = k_lo; k <= k_hi; ++k) {
        const int64_t a = a0 + sa * k, b = b0 + sb * j;
        const int64_t x = x_major ? a : b, y = x_major ? b : a;
        if (!thick) {
            v.put(x, y, c);
        } else {
            // The disc at (x, y): its rows meet the others' in one run per row, because
            // neighbouring pixels of the line are at most one apart.
            const int64_t r0 = std::max<int64_t>(y - disc_radius, 0);
            const int64_t r1 = std::min<int64_t>(y + disc_radius, v.h - 1);
            for (int64_t r = r0; r <= r1; ++r) {
                const int64_t half = rows.half[static_cast<size_t>(r > y ? r - y : y - r)];
                const size_t i = static_cast<size_t>(r);
                rows.lo[i] = std::min(rows.lo[i], x - half);
                rows.hi[i] = std::max(rows.hi[i], x + half);
            }
        }
        rem += step;
        if (den && rem >= den) {
            rem -= den;
            ++j;
        }
    }
    if (thick)
        for (int64_t r = 0; r < v.h; ++r)
            if (rows.lo[static_cast<size_t>(r)] <= rows.hi[static_cast<size_t>(r)])
                v.span(rows.lo[static_cast<size_t>(r)], rows.hi[static_cast<size_t>(r)], r, c);
}

void raster_rectfill(PixelView& v, int64_t x1, int64_t y1, int64_t x2, int64_t y2, uint32_t c) {
    x1 = std::clamp<int64_t>(x1, 0, v.w);
    x2 = std::clamp<int64_t>(x2, 0, v.w);
    y1 = std::clamp<int64_t>(y1, 0, v.h);
    y2 = std::clamp<int64_t>(y2, 0, v.h);
    if (x1 >= x2 || y1 >= y2) return;
    // One row filled, then copied: the library's memcpy moves the rest at memset speed.
    const uint32_t* first = v.row(y1) + x1;
    std::fill_n(v.row(y1) + x1, x2 - x1, c);
    for (int64_t y = y1 + 1; y < y2; ++y)
        std::memcpy(v.row(y) + x1, first, static_cast<size_t>(x2 - x1) * 4);
    v.touched = true;
}

void raster_trianglefill(PixelView& v, int64_t x1, int64_t y1, int64_t x2, int64_t y2, int64_t x3,
                         int64_t y3, uint32_t c) {
    if ((x2 - x1) * (y3 - y1) == (x3 - x1) * (y2 - y1)) return;
    const int64_t minx = std::max<int64_t>(std::min({x1, x2, x3}), 0);
    const int64_t maxx = std::min<int64_t>(std::max({x1, x2, x3}), v.w - 1);
    const int64_t miny = std::max<int64_t>(std::min({y1, y2, y3}), 0);
    const int64_t maxy = std::min<int64_t>(std::max({y1, y2, y3}), v.h - 1);
    if (minx > maxx || miny > maxy) return;
    for (int64_t y = miny; y <= maxy; ++y) {
        // The edge functions at (minx, y), then stepped along the row.
        int64_t e12 = (x2 - x1) * (y - y1) - (minx - x1) * (y2 - y1);
        int64_t e23 = (x3 - x2) * (y - y2) - (minx - x2) * (y3 - y2);
        int64_t e31 = (x1 - x3) * (y - y3) - (minx - x3) * (y1 - y3);
        uint32_t* row = v.row(y);
        for (int64_t x = minx; x <= maxx; ++x) {
            if ((e12 >= 0 && e23 >= 0 && e31 >= 0) || (e12 <= 0 && e23 <= 0 && e31 <= 0)) {
                row[x] = c;
                v.touched = true;
            }
            e12 -= y2 - y1;
            e23 -= y3 - y2;
            e31 -= y1 - y3;
        }
    }
}

void raster_disc(PixelView& v, int64_t cx, int64_t cy, int64_t r, uint32_t c) {
    if (r < 0) return;
    const int64_t dy0 = std::max(-r, -cy), dy1 = std::min<int64_t>(r, v.h - 1 - cy);
    for (int64_t dy = dy0; dy <= dy1; ++dy) {
        const int64_t half = floor_sqrt(r * r - dy * dy);
        v.span(cx - half, cx + half, cy + dy, c);
    }
}

void raster_ellipsefill(PixelView& v, int64_t cx, int64_t cy, float rx, int64_t ry, uint32_t c) {
    if (ry < 0) return;
    const int64_t dy0 = std::max(-ry, -cy), dy1 = std::min<int64_t>(ry, v.h - 1 - cy);
    for (int64_t dy = dy0; dy <= dy1; ++dy) {
        int64_t half = 0;
        if (ry == 0) {
            half = trunc_coord(rx);
        } else {
            const float q = static_cast<float>(dy) / static_cast<float>(ry);
            const float s = 1.0f - q * q;
            if (s > 0.0f) half = trunc_coord(double(std::sqrt(s) * rx));
        }
        v.span(cx - half, cx + half, cy + dy, c);
    }
}

void raster_ellipse_outline(PixelView& v, int64_t cx, int64_t cy, float rx, float ry,
                            float thickness, uint32_t c) {
    const float pi = 3.14159265358979f;
    const bool thick = thickness > 1.0f;
    const int64_t disc = thick ? round_coord((thickness - 1.0f) / 2.0f) : 0;
    for (int k = 0; k < 360; ++k) {
        const float theta = static_cast<float>(k) * pi / 180.0f;
        const float co = k == 0 ? 1.0f : std::cos(theta);
        const float si = k == 0 ? 0.0f : std::sin(theta);
        const float px = static_cast<float>(cx) + rx * co;
        const float py = static_cast<float>(cy) + ry * si;
        if (thick)
            raster_disc(v, round_coord(px), round_coord(py), disc, c);
        else
            v.put(round_coord(px), round_coord(py), c);
    }
}

void raster_blit(const PixelView& src, PixelView& dst, int64_t sx, int64_t sy, int64_t dx,
                 int64_t dy, int64_t w, int64_t h, bool masked) {
    // Columns e with 0 <= e < w, sx + e inside src and dx + e inside dst; rows likewise.
    const int64_t e0 = std::max({int64_t(0), -sx, -dx});
    const int64_t e1 = std::min({w, src.w - sx, dst.w - dx});
    const int64_t k0 = std::max({int64_t(0), -sy, -dy});
    const int64_t k1 = std::min({h, src.h - sy, dst.h - dy});
    if (e0 >= e1 || k0 >= k1) return;
    const bool same = src.px == dst.px;
    // Within one buffer, walk rows (and for masked copies within a row, columns) away from the
    // side being written, so every pixel is read before it is overwritten.
    const bool rows_up = same && dy > sy;
    const bool cols_back = same && dy == sy && dx > sx;
    const int64_t n = e1 - e0;
    for (int64_t i = 0; i < k1 - k0; ++i) {
        const int64_t k = rows_up ? k1 - 1 - i : k0 + i;
        const uint32_t* s = src.row(sy + k) + sx + e0;
        uint32_t* d = dst.row(dy + k) + dx + e0;
        if (!masked) {
            std::memmove(d, s, static_cast<size_t>(n) * 4);
            dst.touched = true;
            continue;
        }
        for (int64_t j = 0; j < n; ++j) {
            const int64_t e = cols_back ? n - 1 - j : j;
            const uint32_t p = s[e];
            if ((p >> 24) == 0) continue;
            d[e] = p;
            dst.touched = true;
        }
    }
}

void raster_stretch_blit(const PixelView& src, PixelView& dst, int64_t sx, int64_t sy, int64_t sw,
                         int64_t sh, int64_t dx, int64_t dy, int64_t dw, int64_t dh) {
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    const int64_t j0 = std::max<int64_t>(0, -dx), j1 = std::min<int64_t>(dw, dst.w - dx);
    const int64_t i0 = std::max<int64_t>(0, -dy), i1 = std::min<int64_t>(dh, dst.h - dy);
    for (int64_t i = i0; i < i1; ++i) {
        const int64_t py = sy + (i * sh) / dh;
        if (py < 0 || py >= src.h) continue;
        const uint32_t* s = src.row(py);
        uint32_t* d = dst.row(dy + i);
        for (int64_t j = j0; j < j1; ++j) {
            const int64_t px = sx + (j * sw) / dw;
            if (px < 0 || px >= src.w) continue;
            d[dx + j] = s[px];
            dst.touched = true;
        }
    }
}

// Each pixel is recoloured when it is queued, so it is queued once and the queue never holds
// more than the bitmap's area.
bool raster_flood_fill(PixelView& v, int x, int y, uint32_t c) {
    if (!v.contains(x, y)) return false;
    const size_t w = static_cast<size_t>(v.w), h = static_cast<size_t>(v.h);
    const size_t seed = static_cast<size_t>(y) * w + static_cast<size_t>(x);
    const uint32_t target = v.px[seed];
    if (target == c) return false;
    std::vector<size_t> queue;
    size_t head = 0;
    v.px[seed] = c;
    queue.push_back(seed);
    const auto visit = [&](size_t i) {
        if (v.px[i] != target) return;
        v.px[i] = c;
        queue.push_back(i);
    };
    while (head < queue.size()) {
        const size_t i = queue[head++];
        const size_t px = i % w, py = i / w;
        if (px + 1 < w) visit(i + 1);
        if (px > 0) visit(i - 1);
        if (py + 1 < h) visit(i + w);
        if (py > 0) visit(i - w);
        // Drop the consumed front now and then, so the queue stays near the frontier's size.
        if (head > 4096 && head * 2 > queue.size()) {
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
    }
    v.touched = true;
    return true;
}

bool arc_steps(float start_deg, float end_deg, float r, ArcSteps& out) {
    constexpr float to_radians = 0.017453292f;
    constexpr float two_pi = 6.2831855f;
    if (!std::isfinite(start_deg) || !std::isfinite(end_deg) || !std::isfinite(r) || r < 0)
        return false;
    const float start = start_deg * to_radians;
    float span = end_deg * to_radians - start;
    if (!std::isfinite(span)) return false;
    // A start past the end runs on to the end's next turn.
    if (span < 0.0f) {
        span = std::fmod(span, two_pi);
        if (span < 0.0f) span += two_pi;
    }
    // About one segment per 4 pixels of arc, counted in float so no size can overflow.
    const float n = std::ceil(r * span * 0.25f);
    out.start = start;
    out.span = span;
    out.segments = n >= float(max_arc_segments) ? max_arc_segments : n <= 8.0f ? 8 : int(n);
    return true;
}

void bezier_point(const float p[8], float t, float& x, float& y) {
    const float u = 1.0f - t;
    const float b0 = u * u * u, b1 = 3.0f * u * u * t, b2 = 3.0f * u * t * t, b3 = t * t * t;
    x = b0 * p[0] + b1 * p[2] + b2 * p[4] + b3 * p[6];
    y = b0 * p[1] + b1 * p[3] + b2 * p[5] + b3 * p[7];
}

}  // namespace tv::detail
