// audio_voice_id_test.cpp: voice ids of a fresh process, in a program of their own.
#include "audio/audio_fx.h"

#include "audio_test_util.h"
#include "core/error.h"

#include <gtest/gtest.h>

TEST(VoiceIds, CountFromOneAndRefusedPlaysTakeNone) {
    tv::Sample* sample = audio_test::make_constant(0.01f, 1000);
    ASSERT_NE(sample, nullptr) << tv::last_error();
    EXPECT_EQ(tv::play_sample(sample, 255, 128, 1000, 0), 1u);
    EXPECT_EQ(tv::play_sample(sample, 255, 128, 1000, 0), 2u);
    EXPECT_EQ(tv::play_sample(nullptr, 255, 128, 1000, 0), 0u);
    EXPECT_EQ(tv::play_sample(sample, 255, 128, 1000, 0), 3u);
    // Ids are never reused, not even after the worker restarts.
    tv::audio_fx_shutdown();
    EXPECT_EQ(tv::play_sample(sample, 255, 128, 1000, 0), 4u);
    tv::destroy_sample(sample);
    tv::audio_fx_shutdown();
}
