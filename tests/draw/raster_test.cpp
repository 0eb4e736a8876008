// raster_test.cpp: the integer rasterisers of the memory path on raw pixel buffers: golden pixel
// lists, clipping of shapes far outside, and 64-bit arithmetic where 32 bits overflow.
#include "core/draw_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

namespace {
using tv::detail::PixelView;
using Pixel = std::pair<int, int>;
using PixelSet = std::set<Pixel>;

// Runs the tv::detail rasterisers directly on arrays of 32-bit pixels, with no bitmap or display.
// A test makes a Buffer, takes a PixelView of it, draws through the view and then reads the Buffer
// back. Results are compared with literal pixels, counts, or a slower reference built from
// do_line. Calls with extreme coordinates go through expect_quick, which shows that the work
// depends on the visible part and not on the size asked for.
constexpr uint32_t ink = 0xff0000ffu;

struct Buffer {
    int w, h;
    std::vector<uint32_t> px;
    Buffer(int w_, int h_, uint32_t fill = 0) : w(w_), h(h_), px(size_t(w_) * h_, fill) {}
    // The view points into px and owns nothing, so px must not be resized or replaced while a view
    // is in use. Later writes to existing elements of px are visible through it.
    PixelView view() { return PixelView{px.data(), w, h}; }
    uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
    PixelSet with(uint32_t c) const {
        PixelSet s;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (at(x, y) == c) s.insert({x, y});
        return s;
    }
};

// The pixels of do_line, limited to the buffer.
PixelSet line_pixels(int x1, int y1, int x2, int y2, int w, int h) {
    PixelSet s;
    // do_line hands out unclipped points, so the callback drops those outside. The bitmap is only
    // passed along to the callback, which ignores it, so null will do.
    tv::do_line(nullptr, x1, y1, x2, y2, 0, [&](tv::Bitmap*, int x, int y, int) {
        if (x >= 0 && y >= 0 && x < w && y < h) s.insert({x, y});
    });
    return s;
}

// One second is ample for clipped drawing, but far too short to visit INT32_MAX by INT32_MAX
// pixels one at a time.
template <class F> void expect_quick(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}
}  // namespace

TEST(RasterLine, SamePixelsAsTheCallbackLineWhetherClippedOrNot) {
    struct Case {
        const char* name;
        int x1, y1, x2, y2;
    };
    // The lines that start outside check that clipping keeps the steps of the full line.
    // Restarting the stepping from a rounded entry point could shift pixels further along.
    const Case cases[] = {
        {"shallow", 0, 0, 3, 1},
        {"steep backwards", 20, 30, 17, 2},
        {"diagonal", 2, 29, 29, 2},
        {"single point", 4, 4, 4, 4},
        {"from far left", -300, -100, 50, 40},
        {"through and out", -40, 50, 70, -9},
        {"steep from above", 3, -500, 12, 90},
        {"entirely outside", -50, -5, -1, -30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b(32, 32);
        PixelView v = b.view();
        // A radius of -1 asks for the thin line, one pixel per step.
        tv::detail::raster_line(v, c.x1, c.y1, c.x2, c.y2, ink, -1);
        const PixelSet expected = line_pixels(c.x1, c.y1, c.x2, c.y2, 32, 32);
        EXPECT_EQ(b.with(ink), expected);
        // The flag must be set exactly when a pixel landed in the buffer, so the line entirely
        // outside leaves it false.
        EXPECT_EQ(v.touched, !expected.empty());
    }
}

TEST(RasterLine, HugeLinesReturnAtOnce) {
    const int64_t far = tv::detail::coord_limit;
    Buffer b(64, 64);
    PixelView v = b.view();
    expect_quick([&] {
        tv::detail::raster_line(v, -far, 5, far, 5, ink, -1);
        tv::detail::raster_line(v, -far / 2, -far / 2, far / 2, far / 2, ink, -1);
        tv::detail::raster_line(v, -far, -far, far, far, ink, 3);  // thick, too
    });
    // Speed alone is not enough: the visible pixels must be right too, row 5 from the first call
    // and the diagonal from the others.
    for (int x = 0; x < 64; ++x) EXPECT_EQ(b.at(x, 5), ink) << x;
    for (int i = 0; i < 64; ++i) EXPECT_EQ(b.at(i, i), ink) << i;
}

TEST(RasterLine, ThickLineIsTheUnionOfDiscsAlongIt) {
    struct Case {
        const char* name;
        int x1, y1, x2, y2, radius;
    };
    const Case cases[] = {
        {"radius 1 across", 2, 3, 27, 11, 1},
        {"radius 4 steep", 10, -6, 14, 40, 4},
        {"radius 6 from outside", -20, 30, 25, 5, 6},
        {"radius 3 single point", 8, 8, 8, 8, 3},
        {"discs centred outside reach in", -5, -5, 40, -3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer got(32, 32), want(32, 32);
        PixelView gv = got.view(), wv = want.view();
        tv::detail::raster_line(gv, c.x1, c.y1, c.x2, c.y2, ink, c.radius);
        // The reference stamps a disc at each point of the line, including points outside the
        // buffer. In the last case the centres stay at y -5 to -3, yet a radius of 4 reaches down
        // to row 1.
        tv::do_line(nullptr, c.x1, c.y1, c.x2, c.y2, 0, [&](tv::Bitmap*, int x, int y, int) {
            tv::detail::raster_disc(wv, x, y, c.radius, ink);
        });
        EXPECT_EQ(got.with(ink), want.with(ink));
    }
}

TEST(RasterRectfill, HalfOpenClampedAndNotReordered) {
    struct Case {
        const char* name;
        int x1, y1, x2, y2;
        size_t filled;
    };
    const Case cases[] = {
        {"(2,2) to (5,5) fills nine", 2, 2, 5, 5, 9},
        {"reversed fills none", 5, 5, 2, 2, 0},
        {"clamped to the first row", -3, -3, 20, 1, 10},
        {"wholly outside", 11, 0, 30, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b(10, 10);
        PixelView v = b.view();
        tv::detail::raster_rectfill(v, c.x1, c.y1, c.x2, c.y2, ink);
        EXPECT_EQ(b.with(ink).size(), c.filled);
    }
    Buffer b(16, 16);
    PixelView v = b.view();
    expect_quick([&] {
        // A quarter of the range keeps the difference of two coordinates, about 2^62, within 64
        // bits.
        tv::detail::raster_rectfill(v, INT64_MIN / 4, INT64_MIN / 4, INT64_MAX / 4, INT64_MAX / 4,
                                    ink);
    });
    EXPECT_EQ(b.with(ink).size(), 256u);
}

TEST(RasterTriangle, BothWindingsFillTheSamePixelsEdgesIncluded) {
    Buffer cw(24, 24), ccw(24, 24);
    PixelView a = cw.view(), b = ccw.view();
    tv::detail::raster_trianglefill(a, 2, 2, 20, 5, 8, 19, ink);
    // The same triangle with its last two vertices swapped, which reverses the winding.
    tv::detail::raster_trianglefill(b, 2, 2, 8, 19, 20, 5, ink);
    EXPECT_EQ(cw.with(ink), ccw.with(ink));
    EXPECT_TRUE(cw.with(ink).count({2, 2}));  // a vertex is on two edges
    EXPECT_TRUE(cw.with(ink).count({20, 5}));

    Buffer line(24, 24);
    PixelView l = line.view();
    // The three points lie on one line, so the area is zero and nothing may be written, not even
    // along the edge.
    tv::detail::raster_trianglefill(l, 1, 1, 5, 5, 9, 9, ink);
    EXPECT_TRUE(line.with(ink).empty());
    EXPECT_FALSE(l.touched);
}

TEST(RasterTriangle, CoordinatesPast46340UseExactProducts) {
    // Products of these differences overflow 32 bits; the half-plane x <= y must still come out.
    Buffer b(16, 16);
    PixelView v = b.view();
    // 100000 * 100000 is 10^10, well past the 32-bit limit of about 2.1 * 10^9. Near the origin
    // only the edge x = y cuts the buffer, which leaves 1 + 2 + ... + 16 = 136 pixels.
    tv::detail::raster_trianglefill(v, 0, 0, 100000, 100000, 0, 100000, ink);
    PixelSet expected;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x <= y; ++x) expected.insert({x, y});
    EXPECT_EQ(b.with(ink), expected);

    Buffer all(16, 16);
    PixelView w = all.view();
    const int64_t far = tv::detail::coord_limit;
    // The vertices surround the buffer, so all 256 pixels lie inside.
    expect_quick([&] { tv::detail::raster_trianglefill(w, -far, -far, far, -far, 0, far, ink); });
    EXPECT_EQ(all.with(ink).size(), 256u);
}

TEST(RasterDisc, PixelCountsAndHugeRadius) {
    struct Case {
        const char* name;
        int64_t r;
        size_t filled;
    };
    // Radius 0 still draws its centre, while a negative radius draws nothing.
    const Case cases[] = {{"radius 0 is the centre", 0, 1},
                          {"radius 1 is a plus", 1, 5},
                          {"radius 2 fills 13", 2, 13},
                          {"negative radius", -1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b(9, 9);
        PixelView v = b.view();
        tv::detail::raster_disc(v, 4, 4, c.r, ink);
        EXPECT_EQ(b.with(ink).size(), c.filled);
    }
    Buffer b(32, 32);
    PixelView v = b.view();
    expect_quick([&] { tv::detail::raster_disc(v, 16, 16, tv::detail::coord_limit, ink); });
    EXPECT_EQ(b.with(ink).size(), 32u * 32u);
}

TEST(RasterEllipse, FlatEllipseAndOutlinePoints) {
    Buffer flat(20, 5);
    PixelView f = flat.view();
    // 3.9 is cut to 3, giving columns 7 to 13; rounding to 4 would add columns 6 and 14.
    tv::detail::raster_ellipsefill(f, 10, 2, 3.9f, 0, ink);  // ry 0: one row of +-trunc(rx)
    PixelSet row;
    for (int x = 7; x <= 13; ++x) row.insert({x, 2});
    EXPECT_EQ(flat.with(ink), row);

    Buffer ring(64, 64);
    PixelView r = ring.view();
    tv::detail::raster_ellipse_outline(r, 32, 32, 20.0f, 10.0f, 1.0f, ink);
    const PixelSet pts = ring.with(ink);
    EXPECT_TRUE(pts.count({52, 32}));  // k = 0: exactly (x + rx, y)
    // The axis points are 32 + 10 down and 32 - 20 across, and the centre stays empty because this
    // is an outline.
    EXPECT_TRUE(pts.count({32, 42}));
    EXPECT_TRUE(pts.count({12, 32}));
    EXPECT_FALSE(pts.count({32, 32}));
}

TEST(RasterBlit, SelfBlitScrollsAsThroughATemporary) {
    struct Case {
        const char* name;
        int sx, sy, dx, dy;
        bool masked;
    };
    // The shifts point in opposite directions because no single copying order suits them all:
    // moving down needs the last row first, moving up the first, and a shift right within a row
    // must not read pixels it has just written.
    const Case cases[] = {
        {"down and right", 0, 0, 2, 3, false},
        {"up and left", 2, 3, 0, 0, false},
        {"right in the same rows", 0, 0, 3, 0, false},
        {"down in the same columns", 0, 0, 0, 1, false},
        {"masked right in the same rows", 0, 0, 3, 0, true},
        {"masked up and left", 1, 2, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b(8, 8);
        // The values 1 to 64 make each pixel unique. The opaque alpha means the masked cases copy
        // everything, so one expectation serves both kinds.
        for (int i = 0; i < 64; ++i) b.px[size_t(i)] = 0xff000000u | uint32_t(i + 1);
        const Buffer before = b;
        PixelView v = b.view();
        tv::detail::raster_blit(v, v, c.sx, c.sy, c.dx, c.dy, 8, 8, c.masked);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                // Traces a destination pixel back to its source: in the first case (5, 4) comes
                // from (3, 1). Where the source falls outside the buffer, the old pixel must
                // remain.
                const int fx = x - c.dx + c.sx, fy = y - c.dy + c.sy;
                const bool copied =
                    x >= c.dx && y >= c.dy && fx < 8 && fy < 8 && fx >= 0 && fy >= 0;
                const uint32_t want = copied ? before.at(fx, fy) : before.at(x, y);
                ASSERT_EQ(b.at(x, y), want) << x << "," << y;
            }
    }
}

TEST(RasterBlit, MaskSkipsTransparentAndHugeSizesReturnAtOnce) {
    Buffer src(4, 4, 0xff00ff00u), dst(4, 4, 0xff0000ffu);
    // The colour bits are not zero, so the mask must look at alpha alone and not at the whole
    // value.
    src.px[0] = 0x0012345u;  // alpha 0: the destination keeps its pixel
    PixelView s = src.view(), d = dst.view();
    tv::detail::raster_blit(s, d, 0, 0, 0, 0, 4, 4, true);
    EXPECT_EQ(dst.at(0, 0), 0xff0000ffu);
    EXPECT_EQ(dst.at(1, 0), 0xff00ff00u);

    Buffer big(16, 16);
    PixelView bv = big.view();
    expect_quick([&] {
        tv::detail::raster_blit(s, bv, 0, 0, 0, 0, INT32_MAX, INT32_MAX, false);
        // Start plus size gives -1 here, so the source range ends before pixel 0 and there is
        // nothing to copy.
        tv::detail::raster_blit(s, bv, INT32_MIN, INT32_MIN, 0, 0, INT32_MAX, INT32_MAX, false);
        tv::detail::raster_stretch_blit(s, bv, 0, 0, INT32_MAX, INT32_MAX, 0, 0, INT32_MAX,
                                        INT32_MAX);
    });
}

TEST(RasterStretchBlit, TwoByTwoToFourByFourRepeatsBlocks) {
    Buffer src(2, 2);
    src.px = {1, 2, 3, 4};
    Buffer dst(4, 4);
    PixelView s = src.view(), d = dst.view();
    tv::detail::raster_stretch_blit(s, d, 0, 0, 2, 2, 0, 0, 4, 4);
    // Each source pixel becomes a 2 by 2 block: destination (3, 1) reads source (1, 0), which is
    // 2.
    const std::vector<uint32_t> expected = {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4};
    EXPECT_EQ(dst.px, expected);
}

TEST(RasterFloodFill, DiagonalLineStopsTheFill) {
    Buffer b(8, 8);
    PixelView v = b.view();
    for (int i = 0; i < 8; ++i) b.px[size_t(i) * 8 + size_t(7 - i)] = ink;  // anti-diagonal
    const uint32_t fill = 0xffffffffu;
    EXPECT_TRUE(tv::detail::raster_flood_fill(v, 0, 0, fill));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            // The 28 pixels above the diagonal are filled, the line keeps its ink and the far side
            // stays 0, so nothing leaked between diagonal neighbours.
            const uint32_t want = x + y < 7 ? fill : x + y == 7 ? ink : 0u;
            ASSERT_EQ(b.at(x, y), want) << x << "," << y;
        }
    // When the fill colour equals the old one, a filled pixel looks the same as an unvisited one,
    // so the call has to stop before it starts.
    EXPECT_FALSE(tv::detail::raster_flood_fill(v, 0, 0, fill));  // already that colour
    EXPECT_FALSE(tv::detail::raster_flood_fill(v, 8, 0, fill));  // outside
}

TEST(RasterFloodFill, FillsALargeAreaQuickly) {
    Buffer b(512, 512);
    PixelView v = b.view();
    // All 262144 pixels connect to the seed; recursion with a call per pixel could go that deep.
    expect_quick([&] { EXPECT_TRUE(tv::detail::raster_flood_fill(v, 100, 300, ink)); });
    EXPECT_EQ(b.with(ink).size(), 512u * 512u);
}
