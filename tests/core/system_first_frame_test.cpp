// system_first_frame_test.cpp: what the frame clock publishes from its very first frame on; a
// program of its own, since the clock starts once per process.
#include "core/system.h"

#include <gtest/gtest.h>

namespace {

TEST(FrameClock, FirstFramesPublishFromTheSecondOn) {
    tv::FrameCounters* live = tv::detail::frame_counters();
    live->meshes = 9;  // drawn before the clock started
    tv::end_frame();
    EXPECT_EQ(tv::get_frame_stats().frame_count, 0u);
    EXPECT_EQ(tv::get_frame_stats().threads, 1u);
    EXPECT_EQ(live->meshes, 0u);

    live->meshes = 1;
    tv::end_frame();
    tv::FrameStats st = tv::get_frame_stats();
    EXPECT_EQ(st.frame_count, 1u);
    EXPECT_EQ(st.counters.meshes, 1u);

    // fps stays 0 until the frame times first add up to 500 ms.
    double summed = st.frame_ms;
    int frames = 1;
    while (summed < 500.0) {
        EXPECT_EQ(tv::get_frame_stats().fps, 0.0) << "after " << summed << " ms";
        tv::rest(60);
        tv::end_frame();
        summed += tv::get_frame_time();
        ++frames;
    }
    EXPECT_NEAR(tv::get_frame_stats().fps, frames * 1000.0 / summed, 1e-9);
}

}  // namespace
