// clip_test.cpp: the 2D clip rectangle as stored and as sent to the renderer.
#include "core/draw.h"
#include "draw_fixture.h"

#include <memory>

namespace {
using ClipRect = tv::test::DrawFixture;

// Each test changes the clip rectangle through one public call, then compares what get_clip_rect
// reports with what reached the recording renderer. The fields start at -1 and false, so a value
// the getter leaves unwritten cannot pass for a stored 0.
struct Stored {
    int x = -1, y = -1, w = -1, h = -1;
    bool active = false;
};
Stored stored() {
    Stored s;
    s.active = tv::get_clip_rect(&s.x, &s.y, &s.w, &s.h);
    return s;
}
}  // namespace

TEST_F(ClipRect, NegativeSizeIsStoredAsZeroAndSent) {
    tv::set_clip_rect(10, 10, -5, 20);
    const Stored s = stored();
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.x, 10);
    EXPECT_EQ(s.y, 10);
    EXPECT_EQ(s.w, 0);
    EXPECT_EQ(s.h, 20);
    EXPECT_TRUE(renderer->clip.enabled);
    EXPECT_EQ(renderer->clip.x, 10.0f);
    EXPECT_EQ(renderer->clip.width, 0.0f);
    EXPECT_EQ(renderer->clip.height, 20.0f);
    tv::get_clip_rect(nullptr, nullptr, nullptr, nullptr);  // null pointers are skipped
}

TEST_F(ClipRect, ClearSendsTheStoredRectangleDisabledOnlyOnce) {
    tv::set_clip_rect(1, 2, 3, 4);
    tv::clear_clip_rect();
    EXPECT_FALSE(renderer->clip.enabled);
    EXPECT_EQ(renderer->clip.width, 3.0f);
    tv::clear_clip_rect();
    // One call comes from setting the rectangle and one from the first clear; the second clear
    // finds the clip already inactive and sends nothing.
    EXPECT_EQ(renderer->count_calls("set_clip_rect_2d"), 2);
    // Still readable while inactive.
    const Stored s = stored();
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.h, 4);
}

TEST_F(ClipRect, BindingATargetTurnsItOff) {
    std::unique_ptr<tv::Bitmap> t(tv::create_render_target(16, 16));
    ASSERT_TRUE(t);
    tv::set_clip_rect(0, 0, 8, 8);
    // Beginning the target is what drops the clip, as no clear_clip_rect call comes in between.
    ASSERT_TRUE(tv::begin_render_target(t.get()));
    EXPECT_FALSE(stored().active);
    EXPECT_FALSE(renderer->clip.enabled);
    tv::end_render_target();
}
