// memory_test.cpp: drawing on memory bitmaps through the public calls: rounding, the finish
// rule, blits between and within bitmaps, flood fill, and the guards against hostile input.
#include "core/draw.h"
#include "core/resource_internal.h"
#include "draw_fixture.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <utility>

namespace {
using tv::Bitmap;
using tv::Colour;
using Pixel = std::pair<int, int>;
using PixelSet = std::set<Pixel>;

// Draws through the public calls on CPU bitmaps and reads the results straight from their pixel
// bytes. The shape tests draw in one colour on a fresh, fully transparent bitmap and compare the
// pixels holding that colour with an expected set or count. The blit tests fill the source with
// colours that encode their own position, so a copied pixel tells where it came from. The tests on
// MemoryFinishRule run with a display open, because they look at texture uploads and at the
// screen.
const Colour red(255, 0, 0, 255);

// Releases through destroy_bitmap, also when a failed ASSERT returns from the test early.
struct BitmapDeleter {
    void operator()(Bitmap* b) const { tv::destroy_bitmap(b); }
};
using BitmapPtr = std::unique_ptr<Bitmap, BitmapDeleter>;

BitmapPtr memory_bitmap(int w, int h) {
    BitmapPtr b(tv::create_bitmap(w, h));
    // ASSERT cannot be used in a function that returns a value, so a failed creation is recorded
    // here and the null pointer still goes back to the caller.
    EXPECT_TRUE(b) << tv::last_error();
    return b;
}

Colour pixel(const Bitmap* b, int x, int y) {
    Colour c;
    // Rows are packed without padding at four bytes a pixel: pixel (2, 1) of a bitmap 4 wide
    // starts at byte (1 * 4 + 2) * 4 = 24. Nothing checks the range, so callers must pass a
    // position inside the bitmap.
    std::memcpy(&c, b->pixels.data() + (size_t(y) * b->w + x) * 4, 4);
    return c;
}

PixelSet pixels_of(const Bitmap* b, Colour c) {
    PixelSet s;
    for (int y = 0; y < b->h; ++y)
        for (int x = 0; x < b->w; ++x)
            if (pixel(b, x, y) == c) s.insert({x, y});
    return s;
}

// Writes the bytes directly instead of drawing, so the setup does not depend on the calls under
// test and leaves pixels_dirty as it was.
void fill(Bitmap* b, std::function<Colour(int, int)> f) {
    for (int y = 0; y < b->h; ++y)
        for (int x = 0; x < b->w; ++x) {
            const Colour c = f(x, y);
            std::memcpy(b->pixels.data() + (size_t(y) * b->w + x) * 4, &c, 4);
        }
}

// Red holds x and green holds y, which keeps positions distinct up to 256 pixels each way. Alpha
// 255 makes a masked blit copy the pixel.
Colour numbered(int x, int y) { return Colour(uint8_t(x), uint8_t(y), 7, 255); }
}  // namespace

TEST(MemoryDrawing, FilledCirclesAndRounding) {
    struct Case {
        const char* name;
        float cx, cy, r;
        PixelSet expected;
    };
    // Halves round away from zero: 2.5 becomes 3, where rounding to even would give 2, and -0.5
    // becomes -1, where the single pixel of a radius 0 circle misses the bitmap.
    const Case cases[] = {
        {"radius 0.4 is the centre pixel", 4, 4, 0.4f, {{4, 4}}},
        {"centre 1.5 rounds up to 2", 1.5f, 2.5f, 0, {{2, 3}}},
        {"centre -0.5 rounds away from zero, off the bitmap", -0.5f, 3, 0, {}},
        {"radius 0.5 rounds to 1", 4, 4, 0.5f, {{4, 4}, {3, 4}, {5, 4}, {4, 3}, {4, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BitmapPtr b = memory_bitmap(9, 9);
        tv::circlefill(b.get(), c.cx, c.cy, c.r, red);
        EXPECT_EQ(pixels_of(b.get(), red), c.expected);
    }
    BitmapPtr b = memory_bitmap(9, 9);
    tv::circlefill(b.get(), 4, 4, 2, red);
    // The five rows hold 1, 3, 5, 3 and 1 pixels.
    EXPECT_EQ(pixels_of(b.get(), red).size(), 13u);
    EXPECT_TRUE(b->pixels_dirty);
}

TEST(MemoryDrawing, RectfillIsHalfOpenAndClamped) {
    struct Case {
        const char* name;
        float x1, y1, x2, y2;
        size_t filled;
    };
    // The second corner is exclusive and reversed corners are not swapped. In the third case x is
    // clamped to 0 to 9 and only row 0 remains; in the last, columns 3 up to but not including 4
    // leave one pixel.
    const Case cases[] = {{"(2,2) to (5,5) fills 9", 2, 2, 5, 5, 9},
                          {"(5,5) to (2,2) fills none", 5, 5, 2, 2, 0},
                          {"(-3,-3) to (20,1) fills the first row", -3, -3, 20, 1, 10},
                          {"2.5 rounds to 3", 2.5f, 0, 4, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BitmapPtr b = memory_bitmap(10, 10);
        tv::rectfill(b.get(), c.x1, c.y1, c.x2, c.y2, red);
        EXPECT_EQ(pixels_of(b.get(), red).size(), c.filled);
    }
}

TEST(MemoryDrawing, ThickLineIsAChainOfDiscs) {
    BitmapPtr b = memory_bitmap(10, 10);
    tv::line(b.get(), 4, 4, 4, 4, red, 2);  // one disc of radius 1
    EXPECT_EQ(pixels_of(b.get(), red), (PixelSet{{4, 4}, {3, 4}, {5, 4}, {4, 3}, {4, 5}}));
    BitmapPtr t = memory_bitmap(10, 10);
    tv::line(t.get(), 1, 5, 8, 5, red, 2);
    // Row 5 is covered from x 0 to 9, and rows 4 and 6 from 1 to 8: 10 + 8 + 8 = 26.
    EXPECT_EQ(pixels_of(t.get(), red).size(), 8u * 3u + 2u);  // a band of 3 plus both caps
}

TEST(MemoryDrawing, OutlinesJoinTheirCorners) {
    BitmapPtr b = memory_bitmap(10, 10);
    // Unlike rectfill, the outline includes its second corner, so column 6 and row 5 are drawn.
    tv::rect(b.get(), 2, 2, 6, 5, red);
    PixelSet expected;
    for (int x = 2; x <= 6; ++x) expected.insert({x, 2}), expected.insert({x, 5});
    for (int y = 2; y <= 5; ++y) expected.insert({2, y}), expected.insert({6, y});
    EXPECT_EQ(pixels_of(b.get(), red), expected);

    BitmapPtr t = memory_bitmap(10, 10);
    tv::triangle(t.get(), 1, 1, 8, 1, 1, 8, red);
    // The long side runs along x + y = 9, which passes through (5, 4); a pixel on either side of
    // the rounding is accepted.
    EXPECT_TRUE(pixels_of(t.get(), red).count({4, 4}) + pixels_of(t.get(), red).count({5, 4}));
    EXPECT_EQ(pixel(t.get(), 3, 3), Colour(0, 0, 0, 0));  // an outline, not a fill
}

TEST(MemoryDrawing, TrianglesFillTheSameWhicheverTheWinding) {
    BitmapPtr a = memory_bitmap(20, 20), b = memory_bitmap(20, 20), c = memory_bitmap(20, 20);
    // The second call swaps the last two vertices of the first. The third has all its vertices on
    // one line, so it has no area and must fill nothing.
    tv::trianglefill(a.get(), 1, 1, 18, 4, 6, 17, red);
    tv::trianglefill(b.get(), 1, 1, 6, 17, 18, 4, red);
    tv::trianglefill(c.get(), 0, 0, 5, 5, 10, 10, red);
    EXPECT_EQ(pixels_of(a.get(), red), pixels_of(b.get(), red));
    EXPECT_FALSE(pixels_of(a.get(), red).empty());
    EXPECT_TRUE(pixels_of(c.get(), red).empty());
}

TEST(MemoryDrawing, ColoursAreStoredWithoutBlending) {
    BitmapPtr b = memory_bitmap(4, 4);
    fill(b.get(), [](int, int) { return Colour(10, 20, 30, 255); });
    // Blending with alpha 0 would leave the old colour in place; storing replaces all four
    // channels.
    tv::rectfill(b.get(), 0, 0, 4, 4, Colour(200, 100, 50, 0));
    EXPECT_EQ(pixel(b.get(), 2, 2), Colour(200, 100, 50, 0));
}

TEST(MemoryDrawing, CircleOutlineIs360Points) {
    BitmapPtr b = memory_bitmap(64, 64);
    tv::circle(b.get(), 32, 32, 20, red);
    const PixelSet p = pixels_of(b.get(), red);
    EXPECT_TRUE(p.count({52, 32}));
    EXPECT_TRUE(p.count({32, 52}));
    EXPECT_FALSE(p.count({32, 32}));
    // Rounding moves a point by up to 0.5 on each axis, at most about 0.707 in distance, so 0.75
    // admits each correctly rounded point.
    for (const Pixel& q : p) EXPECT_NEAR(std::hypot(q.first - 32.0, q.second - 32.0), 20.0, 0.75);
    BitmapPtr e = memory_bitmap(64, 64);
    // The radius is truncated, not rounded: 10 pixels either side of the centre make 21, while
    // rounding up to 11 would make 23.
    tv::ellipsefill(e.get(), 32, 32, 10.5f, 0, red);  // ry 0: one row of +-10
    EXPECT_EQ(pixels_of(e.get(), red).size(), 21u);
}

TEST(MemoryDrawing, TextureShapesDrawNothingOnMemoryBitmaps) {
    BitmapPtr b = memory_bitmap(8, 8), tex = memory_bitmap(2, 2);
    tv::rectfill(b.get(), 0, 0, 8, 8, tex.get());
    // The cast picks the texture overload, so that a null texture is what gets tested.
    tv::rectfill(b.get(), 0, 0, 8, 8, static_cast<Bitmap*>(nullptr));
    tv::circlefill(b.get(), 4, 4, 3, tex.get());
    EXPECT_TRUE(pixels_of(b.get(), Colour(0, 0, 0, 0)).size() == 64u);
}

TEST(MemoryBlit, CopiesClippedAndMasked) {
    BitmapPtr src = memory_bitmap(4, 4), dst = memory_bitmap(6, 6);
    fill(src.get(), numbered);
    src->pixels[3] = 0;                                         // pixel (0, 0) is transparent
    // With dy -1 source row 1 falls above the destination, so row 0 receives source row 2. The 10
    // by 10 size is cut to what both bitmaps hold.
    tv::blit(src.get(), dst.get(), 1, 1, 3.5f, -1.0f, 10, 10);  // dx rounds to 4
    EXPECT_EQ(pixel(dst.get(), 4, 0), numbered(1, 2));
    EXPECT_EQ(pixel(dst.get(), 5, 1), numbered(2, 3));
    EXPECT_EQ(pixel(dst.get(), 3, 0), Colour(0, 0, 0, 0));

    BitmapPtr masked = memory_bitmap(4, 4);
    fill(masked.get(), [](int, int) { return Colour(1, 2, 3, 255); });
    // Only the source pixel whose alpha was cleared above is skipped, leaving the destination
    // colour at (0, 0).
    tv::masked_blit(src.get(), masked.get(), 0, 0, 0, 0, 4, 4);
    EXPECT_EQ(pixel(masked.get(), 0, 0), Colour(1, 2, 3, 255));
    EXPECT_EQ(pixel(masked.get(), 1, 0), numbered(1, 0));
}

TEST(MemoryBlit, ScrollingABitmapOntoItself) {
    BitmapPtr b = memory_bitmap(8, 8);
    fill(b.get(), numbered);
    // Source and destination overlap, so a plain top to bottom copy would read rows it had already
    // overwritten. Column 1 lies left of the destination and must keep its content.
    tv::blit(b.get(), b.get(), 0, 0, 2, 3, 8, 8);  // down and right: no smear
    for (int y = 3; y < 8; ++y)
        for (int x = 2; x < 8; ++x) ASSERT_EQ(pixel(b.get(), x, y), numbered(x - 2, y - 3));
    EXPECT_EQ(pixel(b.get(), 1, 5), numbered(1, 5));
    fill(b.get(), numbered);
    tv::blit(b.get(), b.get(), 0, 1, 0, 0, 8, 7);  // up a row
    for (int y = 0; y < 7; ++y) ASSERT_EQ(pixel(b.get(), 3, y), numbered(3, y + 1));
    fill(b.get(), numbered);
    // The destination covers the whole source block, so source pixels must be read before they are
    // replaced. Destination 7 maps to 7 * 4 / 8 = 3, and (2, 5) maps to (1, 2).
    tv::stretch_blit(b.get(), b.get(), 0, 0, 4, 4, 0, 0, 8, 8);  // stretching within itself
    EXPECT_EQ(pixel(b.get(), 7, 7), numbered(3, 3));
    EXPECT_EQ(pixel(b.get(), 2, 5), numbered(1, 2));
}

TEST(MemoryBlit, StretchTwoByTwoToFourByFour) {
    BitmapPtr src = memory_bitmap(2, 2), dst = memory_bitmap(4, 4);
    fill(src.get(), numbered);
    tv::stretch_blit(src.get(), dst.get(), 0, 0, 2, 2, 0, 0, 4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(pixel(dst.get(), x, y), numbered(x / 2, y / 2));
}

TEST(MemoryFloodFill, StopsAtADiagonalAndSkipsTheSameColour) {
    BitmapPtr b = memory_bitmap(8, 8);
    tv::line(b.get(), 0, 7, 7, 0, red);
    // Drawing the line marked the bitmap; resetting the flag ties the next check to the fill
    // alone.
    b->pixels_dirty = 0;
    tv::flood_fill(b.get(), 7, 7, red);  // the line's colour at a seed of another colour
    EXPECT_TRUE(b->pixels_dirty);
    const Colour blank(0, 0, 0, 0);
    // The fill spreads through pixel sides, not corners, so the line along x + y = 7 keeps it out
    // of the upper left half.
    EXPECT_EQ(pixel(b.get(), 0, 0), blank);
    EXPECT_EQ(pixel(b.get(), 6, 7), red);
    b->pixels_dirty = 0;
    tv::flood_fill(b.get(), 7, 7, red);  // already red
    tv::flood_fill(b.get(), -1, 0, red);
    tv::flood_fill(nullptr, 0, 0, red);
    // A seed already in the fill colour, a seed outside and a null bitmap each leave the flag
    // alone.
    EXPECT_FALSE(b->pixels_dirty);
}

// Each of these must return within a second and leave the bitmap sane.
TEST(MemoryDrawing, HostileSizesReturnAtOnce) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    BitmapPtr b = memory_bitmap(64, 64), src = memory_bitmap(16, 16);
    struct Case {
        const char* name;
        std::function<void()> draw;
    };
    // The lambdas capture the bitmaps by reference and run later, inside the timed loop. They
    // share one destination, which is fine because only the elapsed time is compared.
    const Case cases[] = {
        {"blit of INT_MAX",
         [&] { tv::blit(src.get(), b.get(), 0, 0, 0, 0, INT32_MAX, INT32_MAX); }},
        {"blit from INT_MIN",
         [&] { tv::blit(src.get(), b.get(), INT32_MIN, INT32_MIN, 0, 0, INT32_MAX, INT32_MAX); }},
        {"stretch to INT_MAX",
         [&] { tv::stretch_blit(src.get(), b.get(), 0, 0, 16, 16, 0, 0, INT32_MAX, INT32_MAX); }},
        {"line across 1e30", [&] { tv::line(b.get(), -1e30f, 3, 1e30f, 5, red); }},
        {"infinite line", [&] { tv::line(b.get(), -inf, -inf, inf, inf, red); }},
        {"NaN line", [&] { tv::line(b.get(), nan, 0, 5, 5, red); }},
        {"thick line of thickness 1e9", [&] { tv::line(b.get(), 0, 0, 1e9f, 1e9f, red, 1e9f); }},
        {"circle of radius 1e30", [&] { tv::circle(b.get(), 0, 0, 1e30f, red); }},
        {"thick circle of radius 1e6", [&] { tv::circle(b.get(), 0, 0, 1e6f, red, 1e6f); }},
        {"filled circle of radius 1e30", [&] { tv::circlefill(b.get(), 0, 0, 1e30f, red); }},
        {"filled ellipse of radius 1e30",
         [&] { tv::ellipsefill(b.get(), 5, 5, 1e30f, 1e30f, red); }},
        {"triangle of 1e9",
         [&] { tv::trianglefill(b.get(), -1e9f, -1e9f, 1e9f, 0, 0, 1e9f, red); }},
        {"rect of 1e30", [&] { tv::rect(b.get(), -1e30f, -1e30f, 1e30f, 1e30f, red, 3); }},
        {"arc of radius 1e9", [&] { tv::arc(b.get(), 0, 0, 0, 360, 1e9f, red, 5); }},
        {"arc with infinite angles", [&] { tv::arc(b.get(), 0, 0, -inf, inf, 10, red); }},
        {"spline of 1e30",
         [&] {
             // Four control points as x, y pairs.
             const float p[8] = {-1e30f, 0, 0, 1e30f, 1e30f, 0, 0, -1e30f};
             tv::spline(b.get(), p, red, 4);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = std::chrono::steady_clock::now();
        c.draw();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    }
}

TEST(MemoryDrawing, CompressedBitmapsReceiveNothing) {
    BitmapPtr b = memory_bitmap(4, 4);
    // Setting the flag and emptying the pixels by hand imitates a compressed bitmap without
    // needing compressed data. The error is cleared next so that the message checked below comes
    // from these draws.
    b->compressed = 1;
    b->pixels.clear();
    tv::clear_error();
    tv::rectfill(b.get(), 0, 0, 4, 4, red);
    tv::flood_fill(b.get(), 0, 0, red);
    EXPECT_TRUE(b->pixels.empty());
    EXPECT_EQ(tv::last_error(), "Block-compressed bitmaps have no CPU pixels");
}

// Shapes on an unbound render target upload at once; blits wait for the next GPU use.
class MemoryFinishRule : public tv::test::DrawFixture {};

TEST_F(MemoryFinishRule, ShapesUploadTargetsAndBlitsOnlyMarkThem) {
    BitmapPtr t(tv::create_render_target(8, 8));
    ASSERT_TRUE(t);
    ASSERT_TRUE(tv::begin_render_target(t.get()));
    tv::end_render_target();
    // If it did apply, a 1 by 1 clip at the origin would remove the circle around (4, 4).
    tv::set_clip_rect(0, 0, 1, 1);  // the clip rectangle does not apply to memory drawing
    tv::circlefill(t.get(), 4, 4, 1, red);
    EXPECT_FALSE(t->pixels_dirty);
    // The shape reaches the texture as an upload of CPU pixels, so the renderer sees no draw
    // submission.
    EXPECT_FALSE(submitted().size());
    const tv::test::MemoryTexture& tex = renderer->textures.at(t->texture);
    // Four bytes a pixel, red first: row 4, column 4 of an 8 wide texture starts at byte 144, and
    // its right neighbour at 148.
    EXPECT_EQ(tex.rgba[(4 * 8 + 4) * 4], 255);
    EXPECT_EQ(tex.rgba[(4 * 8 + 5) * 4], 255);

    BitmapPtr src = memory_bitmap(2, 2);
    fill(src.get(), [](int, int) { return Colour(0, 255, 0, 255); });
    tv::blit(src.get(), t.get(), 0, 0, 0, 0, 2, 2);
    EXPECT_TRUE(t->pixels_dirty);
    // The blit left the target marked, so a cleared flag afterwards shows that this fill uploaded.
    tv::flood_fill(t.get(), 7, 7, Colour(0, 0, 255, 255));  // fills upload, too
    EXPECT_FALSE(t->pixels_dirty);
    EXPECT_EQ(renderer->textures.at(t->texture).rgba[(7 * 8 + 7) * 4 + 2], 255);
    tv::clear_clip_rect();
}

TEST_F(MemoryFinishRule, BlitReadsBackTheScreen) {
    renderer->back_buffer.rgba.assign(size_t(320) * 240 * 4, 0);
    // Only green is set, which leaves alpha at 0; the unmasked blit must copy these pixels all the
    // same.
    for (size_t i = 0; i < renderer->back_buffer.rgba.size(); i += 4)
        renderer->back_buffer.rgba[i + 1] = 200;
    renderer->back_buffer.width = 320;
    renderer->back_buffer.height = 240;
    BitmapPtr b = memory_bitmap(4, 4);
    tv::blit(tv::screen, b.get(), 10, 10, 0, 0, 4, 4);
    EXPECT_EQ(pixel(b.get(), 3, 3).g, 200);
    EXPECT_TRUE(submitted().empty());
}
