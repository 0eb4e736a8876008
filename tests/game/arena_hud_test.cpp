// arena_hud_test.cpp: the HUD's lines, colours and places, on the recording renderer.
#include "arena.h"
#include "arena_hud.h"

#include "core/gl2d.h"
#include <torvak.h>
#include "support/recording_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace fusegrid {
namespace {

// Checks the HUD by the geometry it sends and not by finished pixels. Each test sets up a Game,
// passes it to draw, and reads the vertices of the submissions that come back, one for each line
// of text in drawing order. The fixture puts the recording renderer in place before it opens a 960
// by 720 display, and takes the two down in the reverse order.
class ArenaHud : public ::testing::Test {
protected:
    void SetUp() override {
        scope = std::make_unique<tv::test::RecordingRendererScope>();
        ASSERT_TRUE(tv::set_gfx_mode(1, 960, 720, 0, 0)) << tv::last_error();
        renderer = tv::test::RecordingRendererScope::last;
        ASSERT_NE(renderer, nullptr);
    }
    void TearDown() override {
        tv::display_shutdown();
        scope.reset();
    }

    std::vector<tv::test::Submission> draw(const Game& g) {
        // Throws away whatever was recorded earlier, so the result holds the HUD alone. The flush
        // after draw_hud sends on text still waiting in the 2D batch, which would otherwise be
        // missing.
        renderer->take_submissions();
        draw_hud(g);
        tv::detail::gl2d_flush();
        return renderer->take_submissions();
    }

    std::unique_ptr<tv::test::RecordingRendererScope> scope;
    tv::test::RecordingRenderer* renderer = nullptr;
};

tv::Colour colour_of(const tv::detail::Vertex2D& v) {
    // Adding a half before the cast rounds to the nearest byte: 235 stored as 235/255 may come
    // back as 234.99998 and still gives 235. The input has to lie between 0 and 1.
    auto byte = [](float f) { return static_cast<uint8_t>(f * 255.0f + 0.5f); };
    return tv::Colour(byte(v.r), byte(v.g), byte(v.b), byte(v.a));
}

// The HUD's lines by state: the colour of each text submission, in order.
TEST_F(ArenaHud, LinesFollowTheState) {
    const tv::Colour white{235, 240, 255, 255}, cyan{70, 235, 255, 255}, pink{255, 80, 220, 255},
        green{150, 255, 75, 255};
    // These eight lines come first in every state, so lines that depend on the state start at
    // index 8; the title screen has 11 in all.
    const std::vector<tv::Colour> always = {pink, white, pink, white, pink, white, cyan, cyan};
    const struct Case {
        int state;
        std::vector<tv::Colour> extra;
    } cases[] = {
        {StateTitle, {cyan, white, white}},
        {StatePlaying, {}},
        {StateCleared, {green}},
        {StateGameOver, {pink, white}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        Game g;
        g.state = c.state;
        std::vector<tv::test::Submission> subs = draw(g);
        std::vector<tv::Colour> expected = always;
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        // Stops the test on a mismatch, because the loop uses one index for both lists.
        ASSERT_EQ(subs.size(), expected.size());
        for (size_t i = 0; i < subs.size(); ++i) {
            ASSERT_FALSE(subs[i].vertices.empty());
            EXPECT_EQ(colour_of(subs[i].vertices[0]), expected[i]) << "line " << i;
        }
    }
}

TEST_F(ArenaHud, LinesStandAtTheirPlaces) {
    Game g;
    g.state = StateTitle;
    std::vector<tv::test::Submission> subs = draw(g);
    ASSERT_EQ(subs.size(), 11u);
    auto left = [](const tv::test::Submission& s) {
        // Starts beyond any screen position, so the first vertex replaces it; an empty submission
        // would keep 1e9 and fail the range checks.
        float x = 1e9f;
        for (const auto& v : s.vertices) x = std::min(x, v.x);
        return x;
    };
    auto top = [](const tv::test::Submission& s) {
        float y = 1e9f;
        for (const auto& v : s.vertices) y = std::min(y, v.y);
        return y;
    };
    auto right = [](const tv::test::Submission& s) {
        float x = -1e9f;
        for (const auto& v : s.vertices) x = std::max(x, v.x);
        return x;
    };
    // Left-aligned lines start at their x (a glyph may start a pixel or two in).
    const struct Placed {
        size_t line;
        float x, y;
    } placed[] = {{0, 24, 10}, {1, 24, 30}, {4, 785, 10}, {5, 785, 30}, {6, 785, 55}, {7, 24, 686}};
    for (const Placed& p : placed) {
        SCOPED_TRACE(p.line);
        EXPECT_GE(left(subs[p.line]), p.x);
        // For the line placed at 785 the left edge may lie from 785 up to, but not including, 789.
        EXPECT_LT(left(subs[p.line]), p.x + 4);
        EXPECT_GE(top(subs[p.line]), p.y);
        EXPECT_LT(top(subs[p.line]), p.y + 12);
    }
    // Centred lines: the middle of the text is the middle of the 960-pixel screen.
    for (size_t line : {2u, 3u, 8u, 9u, 10u}) {
        SCOPED_TRACE(line);
        // The middle is taken from the drawn glyphs, whose blank margins can differ at the two
        // ends, hence the 6 pixels of slack.
        EXPECT_NEAR((left(subs[line]) + right(subs[line])) / 2.0f, 480.0f, 6.0f);
    }
    EXPECT_GE(top(subs[8]), 205.0f);
    EXPECT_LT(top(subs[8]), 217.0f);
}

}  // namespace
}  // namespace fusegrid
