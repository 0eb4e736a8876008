// draw_callbacks.cpp: the callback primitives, which hand every pixel of a shape to the caller's
// function, and calc_spline. Arithmetic is 64-bit where 32 bits overflow on large shapes.
#include "core/draw_internal.h"

#include <algorithm>
#include <cmath>

namespace tv {
namespace {
// Emits (x, y) when it is representable as int; a shape reaching past int has no pixel there.
struct Emitter {
    Bitmap* bmp;
    int d;
    // Held by reference, so an Emitter must not outlive the call whose proc it wraps.
    const PixelCallback& proc;
    void operator()(int64_t x, int64_t y) const {
        // Tested before the casts, since narrowing a coordinate outside int could hand proc an
        // unrelated pixel.
        if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) return;
        proc(bmp, static_cast<int>(x), static_cast<int>(y), d);
    }
};

// For do_arc, whose segment ends must be ints for do_line: a far point is pinned to the limit
// where Emitter would drop it.
int clamp_to_int(int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Above this a radius squared times another leaves 64 bits.
constexpr int max_ellipse_radius = 46340;
}  // namespace

void do_line(Bitmap* bmp, int x1, int y1, int x2, int y2, int d, const PixelCallback& proc) {
    // Calling an empty std::function throws, so it counts as nothing to draw.
    if (!proc) return;
    const int64_t sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
    const int64_t dx = std::abs(int64_t(x2) - x1), dy = std::abs(int64_t(y2) - y1);
    // err weighs the x distance against the y distance. From (0,0) to (3,1) it starts at 2 and the
    // pixels are (0,0), (1,0), (2,1), (3,1). Both ends are included, and equal ends give one
    // pixel.
    int64_t err = dx - dy, x = x1, y = y1;
    for (;;) {
        proc(bmp, static_cast<int>(x), static_cast<int>(y), d);
        if (x == x2 && y == y2) return;
        // Both tests below need the error from before either step; reading err again after the x
        // step would spoil the diagonal moves.
        const int64_t e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

void do_circle(Bitmap* bmp, int x_, int y_, int radius, int d, const PixelCallback& proc) {
    if (!proc || radius < 0) return;
    const Emitter emit{bmp, d, proc};
    const int64_t x = x_, y = y_;
    int64_t r = radius;
    emit(x, y + r);
    if (r == 0) return;
    emit(x, y - r);
    emit(x + r, y);
    emit(x - r, y);
    // Midpoint walk over one octant: i grows by one each pass, r shrinks when e is not negative,
    // and symmetry supplies the other octants.
    int64_t i = 1, e = 1 - r;
    for (;;) {
        if (e < 0) {
            e += 2 * i + 1;
        } else {
            e += 2 * (i - r) + 3;
            --r;
        }
        emit(x + i, y + r);
        emit(x - i, y + r);
        // Radius 1 brings r down to 0 on the first pass; the mirrored rows then coincide, so they
        // are emitted once.
        if (r != 0) {
            emit(x + i, y - r);
            emit(x - i, y - r);
            // On the diagonal, swapping the offsets would only repeat the four pixels just
            // emitted.
            if (i == r) return;
        }
        emit(x + r, y + i);
        emit(x + r, y - i);
        if (r == 0) return;
        emit(x - r, y + i);
        emit(x - r, y - i);
        if (i >= r) return;
        ++i;
    }
}

void do_ellipse(Bitmap* bmp, int x_, int y_, int rx, int ry, int d, const PixelCallback& proc) {
    if (!proc || rx < 0 || ry < 0) return;
    if (rx > max_ellipse_radius || ry > max_ellipse_radius) return;
    const Emitter emit{bmp, d, proc};
    const int64_t x = x_, y = y_;
    const int64_t a2 = int64_t(rx) * rx, b2 = int64_t(ry) * ry;
    // px and py track 2 * b2 * i and 2 * a2 * j, so comparing them tells where the outline turns
    // from flat to steep.
    int64_t px = 0, py = 2 * a2 * ry, i = 0, j = ry;
    int64_t p = std::llround(double(b2 - a2 * ry) + double(a2) * 0.25);
    emit(x, y + ry);
    if (ry == 0) return;
    emit(x, y - ry);
    if (py != 0) {
        // The flat part steps i each pass and lowers j when p is not negative. Radii 3 and 2 start
        // with p = -12 and visit offsets (1,2), (2,1), (3,0).
        while (px < py) {
            px += 2 * b2;
            if (p < 0) {
                p += px + b2;
            } else {
                py -= 2 * a2;
                p += px + b2 - py;
                --j;
            }
            ++i;
            emit(x + i, y + j);
            emit(x - i, y + j);
            if (j != 0) {
                emit(x + i, y - j);
                emit(x - i, y - j);
            }
        }
    }
    const double hi = double(i) + 0.5, vj = double(j) - 1.0;
    // The steep part steps j instead, so p is computed afresh at the midpoint half a column out
    // and one row down.
    p = std::llround(double(b2) * hi * hi + double(a2) * vj * vj - double(a2) * double(b2));
    // A flat ellipse can reach the centre row in the first loop, as radii 3 and 2 do.
    if (j < 1) return;
    int64_t q = a2 - py + 2 * a2;
    for (;;) {
        --j;
        if (p > 0) {
            p += q;
        } else {
            px += 2 * b2;
            ++i;
            p += px + q;
        }
        emit(x + i, y + j);
        // i is 0 here only when rx is 0, and the left pixel would then repeat the right one.
        if (i != 0) emit(x - i, y + j);
        if (j == 0) return;
        emit(x + i, y - j);
        if (i != 0) emit(x - i, y - j);
        q += 2 * a2;
    }
}

void do_arc(Bitmap* bmp, int x, int y, float start_deg, float end_deg, float radius, int d,
            const PixelCallback& proc) {
    if (!proc) return;
    detail::ArcSteps a;
    if (!detail::arc_steps(start_deg, end_deg, radius, a)) return;
    const auto point_x = [&](float t) {
        // The offset is rounded before the centre is added in 64 bits, because a float sum would
        // lose pixels at large coordinates.
        return clamp_to_int(int64_t(x) + detail::round_to_int(radius * std::cos(t)));
    };
    const auto point_y = [&](float t) {
        return clamp_to_int(int64_t(y) + detail::round_to_int(radius * std::sin(t)));
    };
    const float n = static_cast<float>(a.segments);
    for (int i = 1; i <= a.segments; ++i) {
        // Angles come from the index, not a running sum, so neighbouring segments meet exactly.
        // Their shared pixel reaches proc twice.
        const float t0 = a.start + static_cast<float>(i - 1) * a.span / n;
        const float t1 = a.start + static_cast<float>(i) * a.span / n;
        do_line(bmp, point_x(t0), point_y(t0), point_x(t1), point_y(t1), d, proc);
    }
}

void do_spline(Bitmap* bmp, const int points[8], int d, const PixelCallback& proc) {
    if (!proc || !points) return;
    float p[8];
    for (int k = 0; k < 8; ++k) p[k] = static_cast<float>(points[k]);
    int px[detail::spline_segments + 1], py[detail::spline_segments + 1];
    for (int i = 0; i <= detail::spline_segments; ++i) {
        float fx, fy;
        // The step is 1/32, so the curve ends on its last control point only while spline_segments
        // is 32; change them together.
        detail::bezier_point(p, static_cast<float>(i) * 0.03125f, fx, fy);
        px[i] = detail::round_to_int(fx);
        py[i] = detail::round_to_int(fy);
    }
    for (int i = 1; i <= detail::spline_segments; ++i)
        do_line(bmp, px[i - 1], py[i - 1], px[i], py[i], d, proc);
}

namespace {
template <class T, class Store> int sample_spline(const T points[8], int count, Store store) {
    float p[8];
    for (int k = 0; k < 8; ++k) p[k] = static_cast<float>(points[k]);
    // A single sample is the curve's start; the general formula would divide 0 by 0.
    if (count == 1) {
        store(0, p[0], p[1]);
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        float x, y;
        // Dividing by count - 1 includes both ends: 5 samples fall at t = 0, 0.25, 0.5, 0.75 and
        // 1.
        detail::bezier_point(p, static_cast<float>(i) / static_cast<float>(count - 1), x, y);
        store(i, x, y);
    }
    return count;
}
}  // namespace

int calc_spline(const int points[8], int count, int* xs, int* ys) {
    if (!points || !xs || !ys || count <= 0) return 0;
    // xs and ys must each have room for count values.
    return sample_spline(points, count, [&](int i, float x, float y) {
        xs[i] = detail::round_to_int(x);
        ys[i] = detail::round_to_int(y);
    });
}

int calc_spline(const float points[8], int count, float* xs, float* ys) {
    if (!points || !xs || !ys || count <= 0) return 0;
    return sample_spline(points, count, [&](int i, float x, float y) {
        xs[i] = x;
        ys[i] = y;
    });
}

}  // namespace tv
