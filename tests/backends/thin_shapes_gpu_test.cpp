// thin_shapes_gpu_test.cpp: thin lines, outlines and curves cover the same pixels on the screen
// as on a memory bitmap.
#include "core/display.h"
#include "core/draw.h"
#include "core/resource.h"
#include "support/gpu_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using tv::Colour;
using tv::test::Image;

constexpr int area = 64;
const Colour white(255, 255, 255);
const Colour black(0, 0, 0);

class ThinShapes : public tv::test::GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        if (HasFatalFailure()) return;
        tv::clear_clip_rect();
        tv::set_blend_mode(tv::BlendMode::Alpha);
    }
};

Image crop(const Image& full, int w, int h) {
    Image out(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out.set(x, y, full.at(x, y));
    return out;
}

int differing(const Image& a, const Image& b) {
    int n = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.at(x, y) != b.at(x, y)) ++n;
    return n;
}

TEST_F(ThinShapes, ScreenAndMemoryBitmapCoverTheSamePixels) {
    // `tolerance` is the number of pixels allowed to differ. Axis-aligned shapes and 45-degree
    // lines must match exactly. A line between pixel centres whose minor offset lands exactly
    // halfway between two rows may be rounded either way by the GPU (the memory path rounds up
    // along its walk), so other slopes may differ at those ties, a few per edge; curves differ
    // more, because the GPU joins 16 or more straight segments where memory plots 360 rounded
    // points of the true curve (for a small circle that is about half its rim, yet the same
    // extent: the size test below checks that).
    struct Case {
        const char* name;
        std::function<void(tv::Bitmap*)> draw;
        int tolerance;
    } cases[] = {
        {"rect", [](tv::Bitmap* b) { tv::rect(b, 10, 10, 20, 20, white, 1); }, 0},
        {"rect, corners reversed", [](tv::Bitmap* b) { tv::rect(b, 40, 50, 25, 30, white, 1); }, 0},
        {"one-pixel-high rect", [](tv::Bitmap* b) { tv::rect(b, 5, 40, 15, 41, white, 1); }, 0},
        {"horizontal line", [](tv::Bitmap* b) { tv::line(b, 2, 5, 8, 5, white, 1); }, 0},
        {"horizontal line, right to left",
         [](tv::Bitmap* b) { tv::line(b, 50, 30, 35, 30, white, 1); }, 0},
        {"vertical line", [](tv::Bitmap* b) { tv::line(b, 40, 2, 40, 20, white, 1); }, 0},
        {"vertical line, upwards", [](tv::Bitmap* b) { tv::line(b, 3, 60, 3, 45, white, 1); }, 0},
        {"zero-length line", [](tv::Bitmap* b) { tv::line(b, 30, 30, 30, 30, white, 1); }, 0},
        {"diagonal line", [](tv::Bitmap* b) { tv::line(b, 5, 30, 25, 50, white, 1); }, 0},
        {"anti-diagonal line", [](tv::Bitmap* b) { tv::line(b, 60, 5, 45, 20, white, 1); }, 0},
        {"shallow line", [](tv::Bitmap* b) { tv::line(b, 5, 55, 45, 62, white, 1); }, 4},
        {"steep line", [](tv::Bitmap* b) { tv::line(b, 50, 25, 57, 60, white, 1); }, 4},
        {"triangle outline",
         [](tv::Bitmap* b) { tv::triangle(b, 30, 35, 60, 45, 40, 60, white, 1); }, 12},
        {"circle of radius 3", [](tv::Bitmap* b) { tv::circle(b, 45, 15, 3, white, 1); }, 10},
        {"circle of radius 12", [](tv::Bitmap* b) { tv::circle(b, 20, 20, 12, white, 1); }, 24},
        {"ellipse", [](tv::Bitmap* b) { tv::ellipse(b, 32, 48, 20, 8, white, 1); }, 24},
    };

    tv::Bitmap* memory = tv::create_bitmap(area, area);
    ASSERT_NE(memory, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::clear_to_colour(tv::screen, black);
        c.draw(tv::screen);
        const Image gpu = crop(read_screen(), area, area);

        tv::clear_to_colour(memory, black);
        c.draw(memory);
        Image cpu(area, area);
        for (int y = 0; y < area; ++y)
            for (int x = 0; x < area; ++x) cpu.set(x, y, tv::getpixel(memory, x, y));

        const int n = differing(gpu, cpu);
        if (c.tolerance == 0)
            EXPECT_TRUE(tv::test::images_match(gpu, cpu, c.name));
        else
            EXPECT_LE(n, c.tolerance) << n << " pixels differ";
    }
    tv::destroy_bitmap(memory);
}

TEST_F(ThinShapes, OutlinesHaveTheSizeTheyAreGiven) {
    tv::clear_to_colour(tv::screen, black);
    tv::rect(tv::screen, 10, 10, 20, 20, white, 1);
    tv::line(tv::screen, 2, 40, 8, 40, white, 1);
    tv::circle(tv::screen, 40, 40, 3, white, 1);
    const Image shot = read_screen();
    // A closed square from 10 to 20 on both axes, corners included.
    for (int i = 10; i <= 20; ++i) {
        EXPECT_EQ(shot.at(i, 10), white) << "top " << i;
        EXPECT_EQ(shot.at(i, 20), white) << "bottom " << i;
        EXPECT_EQ(shot.at(10, i), white) << "left " << i;
        EXPECT_EQ(shot.at(20, i), white) << "right " << i;
    }
    EXPECT_EQ(shot.at(9, 15), black);
    EXPECT_EQ(shot.at(21, 15), black);
    EXPECT_EQ(shot.at(15, 9), black);
    EXPECT_EQ(shot.at(15, 21), black);
    // Both end points of a line are drawn: 7 pixels.
    int line_pixels = 0;
    for (int x = 0; x < 16; ++x) line_pixels += shot.at(x, 40) == white;
    EXPECT_EQ(line_pixels, 7);
    EXPECT_EQ(shot.at(2, 40), white);
    EXPECT_EQ(shot.at(8, 40), white);
    // A circle of radius 3 spans 7 pixels across its centre row.
    int left = -1, right = -1;
    for (int x = 30; x < 50; ++x)
        if (shot.at(x, 40) == white) {
            if (left < 0) left = x;
            right = x;
        }
    EXPECT_EQ(left, 37);
    EXPECT_EQ(right, 43);
}

}  // namespace
