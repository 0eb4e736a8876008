// scissor_test.cpp: the scissor of a 2D clip in its destination's pixels.
#include "core/scissor.h"

#include <gtest/gtest.h>

#include <cmath>

// Passes clips in projection units through clip_scissor_2d and compares the whole-pixel rectangle
// that comes back. The offset is added first, the result is scaled by destination size over
// projection size, and the edges are then rounded outwards and clamped to the destination. In the
// offset row, x is (10 + 2) * 320 / 160 = 24; scaling first would give 22.
TEST(ClipScissor2D, ScaledFromTheProjectionToTheDestination) {
    struct Case {
        const char* name;
        tv::detail::ClipRect2D clip;
        float ox, oy;
        int width, height, dest_width, dest_height;
        tv::detail::Scissor2D expected;
    };
    // Edges are rounded, not sizes: 20.7 goes down to 20 and 20.7 + 5.5 = 26.2 up to 27, so the
    // height is 7, though 5.5 alone would round to 6.
    const Case cases[] = {
        {"fractions round outwards",
         {true, 10.2f, 20.7f, 5.5f, 5.5f},
         0,
         0,
         64,
         48,
         64,
         48,
         {10, 20, 6, 7}},
        {"right of the destination", {true, 100, 10, 20, 5}, 0, 0, 64, 48, 64, 48, {64, 10, 0, 5}},
        {"clamped to the destination",
         {true, -5, -5, 200, 200},
         0,
         0,
         64,
         48,
         64,
         48,
         {0, 0, 64, 48}},
        {"a logical half the window's size doubles",
         {true, 10, 5, 20, 30},
         0,
         0,
         160,
         120,
         320,
         240,
         {20, 10, 40, 60}},
        {"a logical twice the window's size halves",
         {true, 10, 6, 20, 30},
         0,
         0,
         640,
         480,
         320,
         240,
         {5, 3, 10, 15}},
        {"the offset moves it before the scale",
         {true, 10, 5, 20, 30},
         2,
         1,
         160,
         120,
         320,
         240,
         {24, 12, 40, 60}},
        {"wholly left is empty", {true, -30, 0, 10, 10}, 0, 0, 64, 48, 64, 48, {0, 0, 0, 10}},
        {"not a number gives nothing",
         {true, NAN, 0, NAN, 10},
         0,
         0,
         64,
         48,
         64,
         48,
         {0, 0, 0, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty axis gives size 0, never a negative one: edges -30 and -20 both clamp to 0,
        // while the other axis keeps its 10.
        const auto s = tv::detail::clip_scissor_2d(c.clip, c.ox, c.oy, c.width, c.height,
                                                   c.dest_width, c.dest_height);
        EXPECT_EQ(s.x, c.expected.x);
        EXPECT_EQ(s.y, c.expected.y);
        EXPECT_EQ(s.width, c.expected.width);
        EXPECT_EQ(s.height, c.expected.height);
    }
}
