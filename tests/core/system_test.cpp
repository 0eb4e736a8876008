// system_test.cpp: frame pacing, published statistics and the library's shut-down.
#include "core/system.h"

#include "core/font.h"
#include "core/gl2d.h"
#include "display_fixture.h"

#include <SDL_ttf.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void work(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Frame timing runs with no display open (pacing does not need one) unless a test opens one.
class FramePacing : public tv::test::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        tv::set_fps(0);
        tv::end_frame();  // the clock is running from here on
    }
    void TearDown() override {
        tv::set_fps(0);
        DisplayFixture::TearDown();
    }
};

TEST_F(FramePacing, NegativeRateMeansUnpaced) {
    tv::set_fps(-5);
    EXPECT_EQ(tv::get_fps(), 0);
    const auto t = Clock::now();
    for (int i = 0; i < 20; ++i) tv::end_frame();
    EXPECT_LT(ms_since(t), 100.0);
}

constexpr double period_60 = 1000.0 / 60.0;

// A frame that took more than one and a half periods was stalled by a busy machine: that is
// lost time no pacing gets back, so such frames do not count against the low side.
bool stalled(double frame_ms) { return frame_ms > 1.5 * period_60; }

TEST_F(FramePacing, FrameWithWorkIsHeldToThePeriod) {
    tv::set_fps(60);
    // A frame after a late wake-up is that much shorter (the period is kept on average), so the
    // mean over a second of frames is what is bounded, from a run in which nothing stalled.
    constexpr int frames = 60;
    double mean = 0.0;
    bool stall = true;
    for (int attempt = 0; attempt < 4 && stall; ++attempt) {
        tv::end_frame();
        stall = stalled(tv::get_frame_time());
        double sum = 0.0;
        for (int i = 0; i < frames; ++i) {
            work(3);
            tv::end_frame();
            EXPECT_EQ(tv::get_frame_stats().frame_ms, tv::get_frame_time());
            sum += tv::get_frame_time();
            stall = stall || stalled(tv::get_frame_time());
        }
        mean = sum / frames;
    }
    if (stall) GTEST_SKIP() << "too busy: every run had a stalled frame";
    EXPECT_GE(mean, 16.0);
    EXPECT_LT(mean, 18.0);
}

TEST_F(FramePacing, SixtyMeansSixtyNotSixtyTwoAndAHalf) {
    tv::set_fps(60);
    // Load only ever slows frames down: a rate above 60.5 is a fault whatever the machine does.
    double fps = 0.0;
    int stalls = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        tv::end_frame();
        stalls = 0;
        const auto t = Clock::now();
        for (int i = 0; i < 300; ++i) {
            tv::end_frame();
            if (stalled(tv::get_frame_time())) ++stalls;
        }
        fps = 300 * 1000.0 / ms_since(t);
        ASSERT_LE(fps, 60.5);
        if (stalls == 0) break;
    }
    if (stalls > 0)
        GTEST_SKIP() << "too busy to judge the low side: " << stalls << " frames stalled, " << fps
                     << " fps";
    EXPECT_NEAR(fps, 60.0, 0.5);
    // The published rate is over windows of whole frames, so it is a little coarser.
    EXPECT_NEAR(tv::get_frame_stats().fps, 60.0, 1.5);
}

TEST_F(FramePacing, LongFrameIsNotMadeUpByShortOnes) {
    tv::set_fps(60);
    tv::end_frame();
    work(40);
    tv::end_frame();
    EXPECT_GE(tv::get_frame_time(), 40.0);
    tv::end_frame();
    EXPECT_GE(tv::get_frame_time(), 16.0);
}

TEST_F(FramePacing, VerticalSyncReportedActiveIsNotSlept) {
    struct Case {
        const char* name;
        bool vsync_active;
        bool paced;
    };
    const Case cases[] = {
        {"sync active: the swap paces", true, false},
        {"sync off: end_frame paces", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(64, 64);
        script.vsync_active = c.vsync_active;
        tv::set_fps(60);
        tv::end_frame();
        const auto t = Clock::now();
        for (int i = 0; i < 12; ++i) tv::end_frame();
        // Paced, twelve frames take 200 ms; unpaced, next to nothing.
        if (c.paced)
            EXPECT_GE(ms_since(t), 190.0);
        else
            EXPECT_LT(ms_since(t), 100.0);
    }
}

TEST_F(FramePacing, PublishesCountersOnceAndZeroesThem) {
    tv::FrameCounters* live = tv::detail::frame_counters();
    *live = tv::FrameCounters{};
    tv::end_frame();
    live->meshes = 5;
    live->instanced_draws = 2;
    live->instances = 300;
    live->blended_draws = 1;
    const uint64_t count = tv::get_frame_stats().frame_count;
    tv::end_frame();
    tv::FrameStats st = tv::get_frame_stats();
    EXPECT_EQ(st.frame_count, count + 1);
    EXPECT_EQ(st.counters.meshes, 5u);
    EXPECT_EQ(st.counters.instanced_draws, 2u);
    EXPECT_EQ(st.counters.instances, 300u);
    EXPECT_EQ(st.counters.blended_draws, 1u);
    EXPECT_EQ(live->meshes, 0u);
    EXPECT_EQ(live->instances, 0u);
    tv::end_frame();
    EXPECT_EQ(tv::get_frame_stats().counters.meshes, 0u);
}

TEST_F(FramePacing, RendererStatisticsArePublished) {
    open(64, 64);
    script.pipelines = 7;
    tv::end_frame();
    tv::FrameStats st = tv::get_frame_stats();
    EXPECT_EQ(st.pipelines_created, 7u);
    EXPECT_EQ(st.threads, 1u);
    EXPECT_EQ(st.parallel_draws, 0u);
    // Without a renderer the last reading stays.
    tv::display_shutdown();
    tv::end_frame();
    EXPECT_EQ(tv::get_frame_stats().pipelines_created, 7u);
}

TEST(FrameStatsText, NothingWithoutAFont) {
    tv::display_shutdown();
    tv::draw_frame_stats(nullptr, 4, 4);  // no display, no default font: must not draw or crash
    tv::test::RecordingRendererScope scope;
    ASSERT_TRUE(tv::set_gfx_mode(1, 320, 240, 0, 0)) << tv::last_error();
    TTF_Font* font = tv::tv_default_monospace_font;
    tv::tv_default_monospace_font = nullptr;
    tv::draw_frame_stats(nullptr, 4, 4);
    EXPECT_TRUE(tv::test::RecordingRendererScope::last->submissions.empty());
    tv::tv_default_monospace_font = font;
    tv::display_shutdown();
}

TEST(FrameStatsText, ThreeWhiteLinesInTheDefaultFont) {
    tv::test::RecordingRendererScope scope;
    ASSERT_TRUE(tv::set_gfx_mode(1, 640, 480, 0, 0)) << tv::last_error();
    tv::test::RecordingRenderer* r = tv::test::RecordingRendererScope::last;
    tv::draw_frame_stats(nullptr, 4, 10);
    tv::detail::gl2d_flush();
    ASSERT_FALSE(r->submissions.empty());
    // Each line's glyph quads: the top of each, by line, from the vertex positions.
    std::vector<float> tops;
    for (const tv::test::Submission& sub : r->submissions) {
        for (const tv::detail::Vertex2D& v : sub.vertices) {
            EXPECT_EQ(v.r, 1.0f);
            EXPECT_EQ(v.g, 1.0f);
            EXPECT_EQ(v.b, 1.0f);
            EXPECT_EQ(v.a, 1.0f);
            tops.push_back(v.y);
        }
    }
    std::sort(tops.begin(), tops.end());
    const float step = static_cast<float>(tv::text_height(tv::tv_default_monospace_font) + 2);
    // The three lines start one text height and two pixels apart, below y = 10.
    const float first = tops.front();
    EXPECT_GE(first, 10.0f);
    EXPECT_LT(first, 10.0f + step);
    int lines = 0;
    for (float band = first; band < tops.back() + 1; band += step) {
        const bool any = std::any_of(tops.begin(), tops.end(),
                                     [&](float t) { return t >= band - 1.5f && t <= band + 1.5f; });
        if (any) ++lines;
    }
    EXPECT_EQ(lines, 3);
    EXPECT_LT(tops.back(), first + 3 * step);
    tv::display_shutdown();
}

TEST(LibraryShutdown, ClosesTheDisplayAndSdlTtf) {
    tv::test::RecordingRendererScope scope;
    ASSERT_TRUE(tv::set_gfx_mode(1, 64, 64, 0, 0)) << tv::last_error();
    tv::detail::ttf_font_opened();  // a font the game never closed
    tv::shutdown();
    EXPECT_EQ(tv::get_window(), nullptr);
    EXPECT_EQ(tv::detail::active_renderer(), nullptr);
    EXPECT_EQ(TTF_WasInit(), 0);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_EVERYTHING), 0u);
    tv::detail::ttf_font_closed();
}

}  // namespace
