// draw_shapes.cpp: the shape primitives. On the screen or the bound target each shape becomes
// Vertex2D streams for the 2D batch; on any other bitmap it goes to the memory path.
#include "core/draw_internal.h"

#include "core/display_internal.h"
#include "core/gl2d.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace tv {
namespace {
using detail::PrimitiveType;
using detail::UvRect;
using detail::Vertex2D;
using detail::VertexColour;

constexpr float two_pi = 6.28318530718f;
// The colour the textured overloads pass down. begin_shape ignores it while there is a texture, so
// it shows only when the texture argument is null, and the shape then comes out plain black.
const Colour opaque_black(0, 0, 0, 255);

// What a shape's vertices carry: the texture handle (0 for none), the colour and the texture
// coordinates the unit square maps to.
struct ShapeStyle {
    uint32_t texture = 0;
    // Left at its default for a textured shape; begin_shape sets it only when there is no texture.
    VertexColour colour;
    UvRect uv;
};

// The common step of every shape: the batch begun for the current destination, then either the
// texture uploaded (nothing is drawn when that fails) or the plain colour.
bool begin_shape(Bitmap* texture, Colour colour, ShapeStyle& s) {
    detail::begin_destination();
    if (texture) {
        // The handle and the coordinates are read from the bitmap that prepare_texture returns,
        // not from the argument, so s is filled after this call.
        Bitmap* t = detail::prepare_texture(texture, false);
        if (!t) return false;
        s.texture = t->texture;
        s.uv = detail::bitmap_uv(t);
    } else {
        detail::set_untextured();
        s.colour = detail::vertex_colour(colour);
    }
    return true;
}

// u and v are positions in the unit square; s.uv turns them into coordinates of the texture, so
// the shapes are written the same way with and without one.
Vertex2D shape_vertex(const ShapeStyle& s, float x, float y, float u, float v) {
    return detail::vertex(x, y, s.uv.u(u), s.uv.v(v), s.colour);
}

// Thin lines and outlines go through pixel centres, as points do: the GPU then lights the same
// pixels as the memory path, which draws from pixel to pixel.
Vertex2D centred_vertex(const ShapeStyle& s, float x, float y, float u, float v) {
    return shape_vertex(s, x + 0.5f, y + 0.5f, u, v);
}

// A line leaves out a pixel it starts or ends on exactly (the diamond-exit rule, and software
// rasterisers differ over a start at the very centre) where the memory path draws both ends.
// A short level stub from a pixel's centre to inside the next pixel lights exactly that pixel.
void pixel_stub(const Vertex2D& centre, Vertex2D out[2]) {
    out[0] = centre;
    out[1] = centre;
    // From x = 10.5 the stub runs to 11.25: it leaves pixel 10, which lights it, and stops short
    // of the centre of pixel 11 at 11.5, which stays dark.
    out[1].x += 0.75f;
}

void submit(const ShapeStyle& s, PrimitiveType type, const Vertex2D* v, int count) {
    detail::gl2d_submit(type, v, count, s.texture);
}

// Kept per thread so that steady drawing reuses their storage.
struct EllipseScratch {
    std::vector<Vertex2D> fan, loop, ring, stubs;
};
// The vectors are cleared before they are filled, which keeps their capacity, so a later ellipse
// with no more segments allocates nothing.
thread_local EllipseScratch ellipse_scratch;

// (int)(2 max(rx, ry)) within 16..256, bounded before the conversion so no radius overflows.
int ellipse_segments(float rx, float ry) {
    const float m = 2.0f * std::max(rx, ry);
    // Written as a negation so that NaN lands here too and never reaches the cast. Radii 20 and 5
    // give m = 40 and so 40 segments; radii below 8 get 16.
    if (!(m >= 16.0f)) return 16;
    if (m >= 256.0f) return 256;
    return static_cast<int>(m);
}

// Takes the corners in any order. A thick outline is built from filled rectangles by calling
// itself with filled set, so the recursion goes one level deep. The band lies inside the given
// edges, unlike that of a thick ellipse, which straddles the rim.
void draw_screen_rect(float x1, float y1, float x2, float y2, bool filled, Bitmap* texture,
                      Colour colour, float thickness) {
    const float minx = std::min(x1, x2), maxx = std::max(x1, x2);
    const float miny = std::min(y1, y2), maxy = std::max(y1, y2);
    if (!filled && thickness > 1.0f) {
        const float t = thickness;
        // Bars this wide would meet or overlap, so one filled rectangle replaces the four. A 10 by
        // 10 square with thickness 5 is filled; with thickness 4 a 2 by 2 hole remains.
        if (t >= (maxx - minx) / 2.0f || t >= (maxy - miny) / 2.0f) {
            draw_screen_rect(minx, miny, maxx, maxy, true, texture, colour, 1.0f);
            return;
        }
        draw_screen_rect(minx, miny, maxx, miny + t, true, texture, colour, 1.0f);
        draw_screen_rect(minx, maxy - t, maxx, maxy, true, texture, colour, 1.0f);
        // The side bars fit between the top and bottom bars. Running them the full height would
        // draw the corners twice, which shows when the colour is translucent.
        draw_screen_rect(minx, miny + t, minx + t, maxy - t, true, texture, colour, 1.0f);
        draw_screen_rect(maxx - t, miny + t, maxx, maxy - t, true, texture, colour, 1.0f);
        return;
    }
    ShapeStyle s;
    if (!begin_shape(texture, colour, s)) return;
    // Filled shapes keep their exact edges, while outlines move to pixel centres. Both functions
    // have the same signature, so a function pointer can hold the choice.
    const auto corner = filled ? shape_vertex : centred_vertex;
    const Vertex2D v[4] = {corner(s, minx, miny, 0, 0), corner(s, maxx, miny, 1, 0),
                           corner(s, maxx, maxy, 1, 1), corner(s, minx, maxy, 0, 1)};
    submit(s, filled ? PrimitiveType::TriangleFan : PrimitiveType::LineLoop, v, 4);
    if (filled) return;
    // Two vertices for each of the four corners, sent as separate lines after the loop to light
    // the corner pixels it may miss.
    Vertex2D stubs[8];
    for (int i = 0; i < 4; ++i) pixel_stub(v[i], stubs + 2 * i);
    submit(s, PrimitiveType::Lines, stubs, 8);
}

// Draws a triangle fan when filled, a line loop with stubs when thin and a ring of triangles when
// thick. Callers have already turned away negative and NaN radii. In the thick form rx and ry mark
// the middle of the band, which reaches half the thickness to either side.
void draw_screen_ellipse(float cx, float cy, float rx, float ry, bool filled, Bitmap* texture,
                         Colour colour, float thickness) {
    const bool thick = !filled && thickness > 1.0f;
    const float half = thickness / 2.0f;
    // A hole needs both inner radii above zero. With rx = 10, ry = 4 and thickness 8, half is 4
    // and ry - half is 0, so a filled ellipse with radii 14 and 8 is drawn instead.
    if (thick && !(rx - half > 0.0f && ry - half > 0.0f)) {
        // Too thick for a hole: the outer ellipse, filled.
        draw_screen_ellipse(cx, cy, rx + half, ry + half, true, texture, colour, 1.0f);
        return;
    }
    ShapeStyle s;
    if (!begin_shape(texture, colour, s)) return;
    const int n = ellipse_segments(rx, ry);
    // Point i of n around the centre, for radii ex and ey. The texture coordinates depend on the
    // angle alone: angle 0 gives (1, 0.5) and a quarter turn (0.5, 1), so the rim follows the
    // ellipse inscribed in the texture.
    const auto rim = [&](int i, float ex, float ey) {
        const float theta = static_cast<float>(i) * two_pi / static_cast<float>(n);
        const float c = std::cos(theta), sn = std::sin(theta);
        return shape_vertex(s, cx + ex * c, cy + ey * sn, 0.5f * c + 0.5f, 0.5f * sn + 0.5f);
    };
    EllipseScratch& scratch = ellipse_scratch;
    if (filled) {
        std::vector<Vertex2D>& v = scratch.fan;
        v.clear();
        v.reserve(static_cast<size_t>(n) + 2);
        v.push_back(shape_vertex(s, cx, cy, 0.5f, 0.5f));
        // Runs to n inclusive because a fan does not close itself: the last point repeats the
        // first. With the centre that makes n + 2 vertices.
        for (int i = 0; i <= n; ++i) v.push_back(rim(i, rx, ry));
        submit(s, PrimitiveType::TriangleFan, v.data(), static_cast<int>(v.size()));
    } else if (!thick) {
        std::vector<Vertex2D>& v = scratch.loop;
        v.clear();
        v.reserve(static_cast<size_t>(n));
        std::vector<Vertex2D>& stubs = scratch.stubs;
        stubs.clear();
        stubs.reserve(static_cast<size_t>(n) * 2);
        Vertex2D stub[2];
        // Stops before n, since a line loop joins its last point to its first.
        for (int i = 0; i < n; ++i) {
            v.push_back(rim(i, rx, ry));
            // The same half-pixel shift as centred_vertex, made before pixel_stub so that the stub
            // starts from the pixel's centre.
            v.back().x += 0.5f;
            v.back().y += 0.5f;
            pixel_stub(v.back(), stub);
            stubs.insert(stubs.end(), stub, stub + 2);
        }
        submit(s, PrimitiveType::LineLoop, v.data(), static_cast<int>(v.size()));
        submit(s, PrimitiveType::Lines, stubs.data(), static_cast<int>(stubs.size()));
    } else {
        std::vector<Vertex2D>& v = scratch.ring;
        v.clear();
        v.reserve(static_cast<size_t>(n) * 6);
        // Each step covers one slice of the band with two triangles that share the diagonal from
        // o0 to i1. Both rims use the same n, so their points pair up, and the slice for i = n - 1
        // ends at a full turn and closes the ring.
        for (int i = 0; i < n; ++i) {
            const Vertex2D o0 = rim(i, rx + half, ry + half), i0 = rim(i, rx - half, ry - half);
            const Vertex2D o1 = rim(i + 1, rx + half, ry + half);
            const Vertex2D i1 = rim(i + 1, rx - half, ry - half);
            v.insert(v.end(), {o0, i0, i1, o0, i1, o1});
        }
        submit(s, PrimitiveType::Triangles, v.data(), static_cast<int>(v.size()));
    }
}

// Draws one segment, and is also the building block of thick triangles, arcs and splines. It
// begins the shape itself, so callers need no setup.
void draw_screen_thick_line(float x1, float y1, float x2, float y2, float thickness,
                            Bitmap* texture, Colour colour) {
    // Zero, negative and NaN thickness all count as a thin line.
    if (!(thickness > 1.0f)) {
        ShapeStyle s;
        if (!begin_shape(texture, colour, s)) return;
        // The first two vertices are the line itself; the other four are filled below with a stub
        // for each end, so one submission carries all three segments.
        Vertex2D v[6] = {centred_vertex(s, x1, y1, 0, 0), centred_vertex(s, x2, y2, 1, 1)};
        pixel_stub(v[0], v + 2);
        pixel_stub(v[1], v + 4);
        submit(s, PrimitiveType::Lines, v, 6);
        return;
    }
    const float half = thickness / 2.0f;
    const float dx = x2 - x1, dy = y2 - y1;
    const float len = std::sqrt(dx * dx + dy * dy);
    // A segment without length has no direction, and dividing by len below would fail. It becomes
    // a disc as wide as the line is thick.
    if (len < 0.000001f) {
        draw_screen_ellipse(x1, y1, half, half, true, texture, colour, 1.0f);
        return;
    }
    ShapeStyle s;
    if (!begin_shape(texture, colour, s)) return;
    // (nx, ny) is perpendicular to the line and half the thickness long. From (0, 0) to (10, 0)
    // with thickness 4 it is (0, 2), and the corners are (0, -2), (0, 2), (10, 2) and (10, -2).
    const float nx = -dy * half / len, ny = dx * half / len;
    const Vertex2D v[4] = {
        shape_vertex(s, x1 - nx, y1 - ny, 0, 0), shape_vertex(s, x1 + nx, y1 + ny, 1, 0),
        shape_vertex(s, x2 + nx, y2 + ny, 1, 1), shape_vertex(s, x2 - nx, y2 - ny, 0, 1)};
    submit(s, PrimitiveType::TriangleFan, v, 4);
}

void draw_screen_triangle(float x1, float y1, float x2, float y2, float x3, float y3, bool filled,
                          Bitmap* texture, Colour colour, float thickness) {
    // The thick edges are separate quads centred on the sides, so the band reaches half the
    // thickness beyond the triangle; a texture is mapped afresh onto each edge.
    if (!filled && thickness > 1.0f) {
        draw_screen_thick_line(x1, y1, x2, y2, thickness, texture, colour);
        draw_screen_thick_line(x2, y2, x3, y3, thickness, texture, colour);
        draw_screen_thick_line(x3, y3, x1, y1, thickness, texture, colour);
        return;
    }
    ShapeStyle s;
    if (!begin_shape(texture, colour, s)) return;
    const auto corner = filled ? shape_vertex : centred_vertex;
    // The third corner takes the middle of the texture's v = 1 edge, so a triangle shows a
    // triangular cut of the picture.
    const Vertex2D v[3] = {corner(s, x1, y1, 0, 0), corner(s, x2, y2, 1, 0),
                           corner(s, x3, y3, 0.5f, 1)};
    submit(s, filled ? PrimitiveType::Triangles : PrimitiveType::LineLoop, v, 3);
    if (filled) return;
    Vertex2D stubs[6];
    for (int i = 0; i < 3; ++i) pixel_stub(v[i], stubs + 2 * i);
    submit(s, PrimitiveType::Lines, stubs, 6);
}

// Negated so that NaN is refused along with negative radii; zero passes.
bool bad_radius(float r) { return !(r >= 0.0f); }
}  // namespace

void line(Bitmap* dst, float x1, float y1, float x2, float y2, Colour c, float thickness) {
    if (detail::is_destination(dst))
        draw_screen_thick_line(x1, y1, x2, y2, thickness, nullptr, c);
    else
        detail::memory_line(dst, x1, y1, x2, y2, c, thickness);
}

void rect(Bitmap* dst, float x1, float y1, float x2, float y2, Colour c, float thickness) {
    if (detail::is_destination(dst))
        draw_screen_rect(x1, y1, x2, y2, false, nullptr, c, thickness);
    else
        detail::memory_rect(dst, x1, y1, x2, y2, c, thickness);
}

void rectfill(Bitmap* dst, float x1, float y1, float x2, float y2, Colour c) {
    // The screen is null while no display is open.
    if (!dst && !detail::require_display("Unable to draw onto the screen")) return;
    if (!detail::is_destination(dst)) {
        detail::memory_rectfill(dst, x1, y1, x2, y2, c);
        return;
    }
    // Clamping keeps huge coordinates out of the vertices without changing the visible part, as
    // the colour is uniform. With a width of 640, x from -50 to 700 becomes 0 to 640, and a
    // rectangle wholly to one side collapses to no area.
    const float w = static_cast<float>(screen_width()), h = static_cast<float>(screen_height());
    draw_screen_rect(std::clamp(x1, 0.0f, w), std::clamp(y1, 0.0f, h), std::clamp(x2, 0.0f, w),
                     std::clamp(y2, 0.0f, h), true, nullptr, c, 1.0f);
}

void triangle(Bitmap* dst, float x1, float y1, float x2, float y2, float x3, float y3, Colour c,
              float thickness) {
    if (detail::is_destination(dst))
        draw_screen_triangle(x1, y1, x2, y2, x3, y3, false, nullptr, c, thickness);
    else
        detail::memory_triangle(dst, x1, y1, x2, y2, x3, y3, c, thickness);
}

void trianglefill(Bitmap* dst, float x1, float y1, float x2, float y2, float x3, float y3,
                  Colour c) {
    if (detail::is_destination(dst))
        draw_screen_triangle(x1, y1, x2, y2, x3, y3, true, nullptr, c, 1.0f);
    else
        detail::memory_trianglefill(dst, x1, y1, x2, y2, x3, y3, c);
}

void circle(Bitmap* dst, float cx, float cy, float r, Colour c, float thickness) {
    ellipse(dst, cx, cy, r, r, c, thickness);
}

void circlefill(Bitmap* dst, float cx, float cy, float r, Colour c) {
    if (!dst || bad_radius(r)) return;
    if (detail::is_destination(dst))
        draw_screen_ellipse(cx, cy, r, r, true, nullptr, c, 1.0f);
    else
        detail::memory_circlefill(dst, cx, cy, r, c);
}

void ellipse(Bitmap* dst, float cx, float cy, float rx, float ry, Colour c, float thickness) {
    if (!dst || bad_radius(rx) || bad_radius(ry)) return;
    if (detail::is_destination(dst))
        draw_screen_ellipse(cx, cy, rx, ry, false, nullptr, c, thickness);
    else
        detail::memory_ellipse(dst, cx, cy, rx, ry, c, thickness);
}

void ellipsefill(Bitmap* dst, float cx, float cy, float rx, float ry, Colour c) {
    if (!dst || bad_radius(rx) || bad_radius(ry)) return;
    if (detail::is_destination(dst))
        draw_screen_ellipse(cx, cy, rx, ry, true, nullptr, c, 1.0f);
    else
        detail::memory_ellipsefill(dst, cx, cy, rx, ry, c);
}

// Approximates the arc by straight chords. arc_steps settles the start, span and segment count for
// both paths, and nothing is drawn when it returns false.
void arc(Bitmap* dst, float cx, float cy, float start_deg, float end_deg, float r, Colour c,
         float thickness) {
    if (!dst) return;
    detail::ArcSteps a;
    if (!detail::arc_steps(start_deg, end_deg, r, a)) return;
    if (!detail::is_destination(dst)) {
        detail::memory_arc(dst, cx, cy, a, r, c, thickness);
        return;
    }
    const float n = static_cast<float>(a.segments);
    float px = cx + r * std::cos(a.start), py = cy + r * std::sin(a.start);
    for (int i = 1; i <= a.segments; ++i) {
        // Worked out from i rather than by adding a step each time, so rounding errors do not
        // build up. The last i gives start + span.
        const float t = a.start + static_cast<float>(i) * a.span / n;
        const float qx = cx + r * std::cos(t), qy = cy + r * std::sin(t);
        draw_screen_thick_line(px, py, qx, qy, thickness, nullptr, c);
        px = qx;
        py = qy;
    }
}

void spline(Bitmap* dst, const float points[8], Colour c, float thickness) {
    if (!dst || !points) return;
    if (!detail::is_destination(dst)) {
        detail::memory_spline(dst, points, c, thickness);
        return;
    }
    // points holds x, y pairs, and the curve starts at the first. Each segment begins where the
    // previous one ended, and the last i gives a parameter of 1.
    float px = points[0], py = points[1];
    for (int i = 1; i <= detail::spline_segments; ++i) {
        float qx, qy;
        detail::bezier_point(points, static_cast<float>(i) / float(detail::spline_segments), qx,
                             qy);
        draw_screen_thick_line(px, py, qx, qy, thickness, nullptr, c);
        px = qx;
        py = qy;
    }
}

void spline(Bitmap* dst, const int points[8], Colour c, float thickness) {
    // Tested here as well, because the array is read before the float overload can check it.
    if (!points) return;
    float p[8];
    for (int k = 0; k < 8; ++k) p[k] = static_cast<float>(points[k]);
    spline(dst, p, c, thickness);
}

// The textured overloads have no memory path: on a bitmap that is not the destination they draw
// nothing. The corners are not clamped as in the coloured version, since moving a corner would
// squeeze the whole texture into what is left.
void rectfill(Bitmap* dst, float x1, float y1, float x2, float y2, Bitmap* texture) {
    if (!detail::is_destination(dst)) return;
    draw_screen_rect(x1, y1, x2, y2, true, texture, opaque_black, 1.0f);
}

void rect(Bitmap* dst, float x1, float y1, float x2, float y2, Bitmap* texture, float thickness) {
    if (!detail::is_destination(dst)) return;
    draw_screen_rect(x1, y1, x2, y2, false, texture, opaque_black, thickness);
}

void trianglefill(Bitmap* dst, float x1, float y1, float x2, float y2, float x3, float y3,
                  Bitmap* texture) {
    if (!detail::is_destination(dst)) return;
    draw_screen_triangle(x1, y1, x2, y2, x3, y3, true, texture, opaque_black, 1.0f);
}

void triangle(Bitmap* dst, float x1, float y1, float x2, float y2, float x3, float y3,
              Bitmap* texture, float thickness) {
    if (!detail::is_destination(dst)) return;
    draw_screen_triangle(x1, y1, x2, y2, x3, y3, false, texture, opaque_black, thickness);
}

void circlefill(Bitmap* dst, float cx, float cy, float r, Bitmap* texture) {
    ellipsefill(dst, cx, cy, r, r, texture);
}

void circle(Bitmap* dst, float cx, float cy, float r, Bitmap* texture, float thickness) {
    ellipse(dst, cx, cy, r, r, texture, thickness);
}

void ellipsefill(Bitmap* dst, float cx, float cy, float rx, float ry, Bitmap* texture) {
    if (!detail::is_destination(dst) || bad_radius(rx) || bad_radius(ry)) return;
    draw_screen_ellipse(cx, cy, rx, ry, true, texture, opaque_black, 1.0f);
}

void ellipse(Bitmap* dst, float cx, float cy, float rx, float ry, Bitmap* texture,
             float thickness) {
    if (!detail::is_destination(dst) || bad_radius(rx) || bad_radius(ry)) return;
    draw_screen_ellipse(cx, cy, rx, ry, false, texture, opaque_black, thickness);
}

// Sends all the points as one untextured submission. When the buffer cannot grow, none of them is
// drawn.
void draw_points(Bitmap* dst, const PointVertex* points, int count) {
    if (!detail::is_destination(dst) || !points || count <= 0) return;
    // Kept between calls; resizing to a smaller count keeps the storage.
    static std::vector<Vertex2D> vertices;
    detail::begin_destination();
    try {
        vertices.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        const PointVertex& p = points[i];
        vertices[static_cast<size_t>(i)] =
            detail::vertex(p.x, p.y, 0.0f, 0.0f, detail::vertex_colour(p.colour));
    }
    detail::gl2d_submit(PrimitiveType::Points, vertices.data(), count, 0);
}

}  // namespace tv
