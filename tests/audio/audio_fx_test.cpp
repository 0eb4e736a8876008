// audio_fx_test.cpp: the effects worker, samples and voices over SDL's dummy audio driver.
#include "audio/audio_fx.h"

#include "audio/audio_fx_worker.h"
#include "audio_test_util.h"
#include "core/error.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <thread>
#include <vector>

using audio_test::channel_playing;
using audio_test::channel_volume;
using audio_test::make_constant;
using audio_test::wait_until;

namespace {

// Jobs run in queue order, so a waiting call returns only after every earlier command ran.
void drain() { tv::voice_is_playing(0); }

// Gives each test a running worker, and shuts it down afterwards. Samples passed to keep() are
// destroyed in TearDown while the worker still runs, even when an assertion ends the test early.
class AudioFx : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tv::audio_fx_init()) << tv::last_error();
        // Several tests expect an empty error text, so whatever init or an earlier test left
        // behind must go first.
        tv::clear_error();
    }
    void TearDown() override {
        tv::stop_all_samples();
        // The master volume outlasts a shutdown, as the shutdown test below shows, so a test that
        // lowered it would otherwise make the next one start quieter.
        tv::audio_fx_set_volume(255);
        for (tv::Sample* s : samples) tv::destroy_sample(s);
        tv::audio_fx_shutdown();
    }
    // Null passes through unrecorded, so a caller can wrap a load and assert on the result. A
    // sample the test destroys itself must not be kept, or TearDown would destroy it a second
    // time.
    tv::Sample* keep(tv::Sample* s) {
        if (s) samples.push_back(s);
        return s;
    }
    std::vector<tv::Sample*> samples;
};

// Checks the bare formulas, without the fixture. Divisions round down: level 200 under full master
// is 200 * 128 / 255 = 100, and master 128 then brings that to 100 * 128 / 255 = 50.
TEST(AudioLevels, VolumeAndPanFormulas) {
    struct VolumeCase {
        const char* name;
        int level, master, mixer;
    } volumes[] = {
        {"full level, full master", 255, 255, 128}, {"200 under full master", 200, 255, 100},
        {"200 under half master", 200, 128, 50},    {"level above range is clamped", 300, 255, 128},
        {"negative level is silent", -5, 255, 0},   {"silent master", 255, 0, 0},
    };
    for (const VolumeCase& c : volumes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tv::detail::fx_mixer_volume(c.level, c.master), c.mixer);
    }
    // Off centre, the side the sound moves towards stays at 255 and only the other one falls, so
    // the centre is full on both sides. Values past either end act as the end itself.
    struct PanCase {
        const char* name;
        int pan, left, right;
    } pans[] = {
        {"full left", 0, 255, 0},      {"left of centre", 64, 255, 127},
        {"centre", 128, 255, 255},     {"right of centre", 200, 111, 255},
        {"full right", 255, 0, 255},   {"past the right", 300, 0, 255},
        {"past the left", -5, 255, 0},
    };
    for (const PanCase& c : pans) {
        SCOPED_TRACE(c.name);
        const auto gains = tv::detail::fx_pan_gains(c.pan);
        EXPECT_EQ(gains.first, c.left);
        EXPECT_EQ(gains.second, c.right);
    }
}

// Follows levels from the public calls down to the mixer. The setters only queue their work, and
// fx_voice_state answers after the commands queued before it, so no drain is needed between a
// setter and that check.
TEST_F(AudioFx, VoiceLevelsAndMasterVolumeReachTheMixer) {
    tv::Sample* loop = keep(make_constant(0.1f, 1000));
    ASSERT_NE(loop, nullptr) << tv::last_error();
    // Loops without end, so the 0.1 s sound cannot finish while its levels are being read.
    const uint64_t voice = tv::play_sample(loop, 255, 128, 1000, -1);
    ASSERT_NE(voice, 0u);
    tv::detail::FxVoiceState state = tv::detail::fx_voice_state(voice);
    ASSERT_GE(state.channel, 0);
    EXPECT_EQ(state.mixer_volume, 128);
    EXPECT_EQ(state.left, 255);
    EXPECT_EQ(state.right, 255);

    tv::set_voice_volume(voice, 200);
    EXPECT_EQ(tv::detail::fx_voice_state(voice).mixer_volume, 100);
    tv::audio_fx_set_volume(128);
    // The voice keeps its own level of 200 and is scaled again from that: 100 under full master
    // becomes 50 under 128.
    EXPECT_EQ(tv::detail::fx_voice_state(voice).mixer_volume, 50);

    struct PanCase {
        const char* name;
        int pan, left, right;
    } pans[] = {{"full left", 0, 255, 0},
                {"quarter", 64, 255, 127},
                {"towards the right", 200, 111, 255},
                {"past the right", 300, 0, 255},
                {"past the left", -5, 255, 0}};
    for (const PanCase& c : pans) {
        SCOPED_TRACE(c.name);
        tv::set_pan(voice, c.pan);
        state = tv::detail::fx_voice_state(voice);
        EXPECT_EQ(state.left, c.left);
        EXPECT_EQ(state.right, c.right);
    }

    // A channel that never had a level follows the master volume from the mixer's full 128.
    const int idle = tv::audio_detail::mixing_channels - 1;
    // The last channel stands for an unused one, which holds only if the voice was not placed
    // there.
    ASSERT_NE(idle, state.channel);
    // channel_volume reads the mixer without queueing, but the fx_voice_state calls above already
    // waited for the master change. The expected value is 16384 / 255, rounded down to 64.
    EXPECT_EQ(channel_volume(idle), 128 * 128 / 255);
    tv::audio_fx_set_volume(300);  // stored as 255
    // The next checks bypass the queue, so the volume command must have run before them.
    drain();
    EXPECT_EQ(channel_volume(idle), 128);
    EXPECT_EQ(channel_volume(state.channel), 100);

    // Stops the voice under a lowered master, then raises the master. A channel that still
    // remembered the stopped voice's level of 200 would come back at 100 instead of 128.
    tv::audio_fx_set_volume(128);
    tv::stop_all_samples();
    tv::audio_fx_set_volume(255);
    drain();
    for (int c = 0; c < tv::audio_detail::mixing_channels; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(channel_volume(c), 128);
    }
    EXPECT_FALSE(tv::voice_is_playing(voice));
}

TEST_F(AudioFx, RefusedArgumentsQueueNothingAndLeaveNoError) {
    // Six samples are enough for each small case, including two frames of three channels, so only
    // the argument named in the case can cause the refusal.
    const short pcm[6] = {};
    struct Case {
        const char* name;
        const short* pcm;
        uint64_t frames;
        int rate, channels;
    } cases[] = {
        {"null samples", nullptr, 3, 48000, 1},
        {"no frames", pcm, 0, 48000, 1},
        {"zero rate", pcm, 3, 0, 1},
        {"no channels", pcm, 3, 48000, 0},
        {"three channels", pcm, 2, 48000, 3},
        {"frames overflow 64 bits", pcm, UINT64_MAX / 2, 48000, 2},
        {"2^32 bytes", pcm, uint64_t{1} << 30, 48000, 2},
    };
    // The last two rows guard the size arithmetic. UINT64_MAX / 2 stereo 16-bit frames need more
    // bytes than 64 bits can count, and 2^30 such frames make 2^32 bytes, which a 32-bit count
    // would see as 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tv::create_sample_from_pcm(c.pcm, c.frames, c.rate, c.channels), nullptr);
        EXPECT_EQ(tv::last_error(), "");
    }
    EXPECT_EQ(tv::load_sample_from_memory(nullptr, 16), nullptr);
    tv::stop_sample(nullptr);
    tv::destroy_sample(nullptr);
    EXPECT_EQ(tv::last_error(), "");
    // Playing nothing is a caller's mistake worth a word.
    EXPECT_EQ(tv::play_sample(nullptr, 255, 128, 1000, 0), 0u);
    EXPECT_EQ(tv::last_error(), std::string("No sample to play: the sample is null"));
}

TEST(AudioFxStopped, MemoryLoadRejectsBadSizesWithoutStartingTheWorker) {
    // Uses no fixture, since SetUp would start the worker. The check after the loads means
    // something only if the worker is stopped here.
    ASSERT_FALSE(tv::detail::fx_worker().running());
    tv::clear_error();
    const unsigned char byte = 0;
    EXPECT_EQ(tv::load_sample_from_memory(&byte, 0), nullptr);
    // Never read: the size is refused first.
    EXPECT_EQ(tv::load_sample_from_memory(&byte, uint64_t{1} << 31), nullptr);
    EXPECT_FALSE(tv::detail::fx_worker().running());
    EXPECT_EQ(tv::last_error(), "");
}

TEST_F(AudioFx, OversizedPcmIsRefusedBeforeAnythingIsRead) {
    // The pointer names one sample; a size check that came too late would read far past it.
    const short one = 0;
    tv::clear_error();
    // These frames make 2^31 + 4 bytes, which fit an unsigned 32-bit count but not an int. Unlike
    // the refusals in the test above, this one leaves a text.
    EXPECT_EQ(tv::create_sample_from_pcm(&one, (uint64_t{1} << 29) + 1, 48000, 2), nullptr);
    EXPECT_EQ(tv::last_error(), "PCM sample is too large to convert");

    // Fits an int as it is, but not once the converter has grown it to the device's format.
    SDL_AudioCVT cvt;
    ASSERT_EQ(SDL_BuildAudioCVT(&cvt, AUDIO_S16SYS, 1, 8000, AUDIO_S16LSB, 2, 48000), 1);
    const uint64_t frames = uint64_t{1} << 29;  // 2^30 bytes
    // Makes sure the case tests growth: 2^30 bytes pass a plain int check, and any multiplier of
    // two or more takes them beyond INT_MAX.
    ASSERT_GT(frames * 2 * static_cast<uint64_t>(cvt.len_mult), static_cast<uint64_t>(INT_MAX));
    tv::clear_error();
    EXPECT_EQ(tv::create_sample_from_pcm(&one, frames, 8000, 1), nullptr);
    EXPECT_EQ(tv::last_error(), "PCM sample is too large to convert");

    // The capacity is bytes times len_mult, or 0 when that does not fit an int. For example, 2^29
    // * 4 = 2^31 is one more than INT_MAX and gives 0, while INT_MAX * 1 is still accepted.
    struct Case {
        const char* name;
        uint64_t bytes;
        int len_mult;
        uint64_t capacity;
    } cases[] = {
        {"no growth", 4096, 1, 4096},
        {"grown four times", 4096, 4, 16384},
        {"exactly an int", static_cast<uint64_t>(INT_MAX), 1, static_cast<uint64_t>(INT_MAX)},
        {"grown past an int", uint64_t{1} << 29, 4, 0},
        {"past an int before growing", uint64_t{1} << 31, 1, 0},
        {"product wraps 32 bits", uint64_t{1} << 20, 1 << 12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tv::detail::fx_pcm_capacity(c.bytes, c.len_mult), c.capacity);
    }
}

TEST_F(AudioFx, PcmSamplesAreConvertedToTheDeviceFormat) {
    struct Case {
        const char* name;
        int rate, channels;
    } cases[] = {{"mono at the device rate", 48000, 1},
                 {"stereo at the device rate", 48000, 2},
                 {"mono at 24000 Hz", 24000, 1},
                 {"stereo at 44100 Hz", 44100, 2}};
    // Each case lasts 0.1 s, so all must end near the same size. For mono at 24000 Hz, 2400 frames
    // become 4800 stereo frames of 4 bytes, or 19200 bytes; the tolerance of 64 bytes is 16
    // frames.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t frames = static_cast<uint64_t>(c.rate) / 10;  // 0.1 s
        std::vector<short> pcm(frames * static_cast<uint64_t>(c.channels), 1234);
        tv::Sample* s = keep(tv::create_sample_from_pcm(pcm.data(), frames, c.rate, c.channels));
        ASSERT_NE(s, nullptr) << tv::last_error();
        ASSERT_NE(s->chunk, nullptr);
        // 0.1 s of 48000 Hz stereo 16-bit; the resampler may round off a few frames.
        EXPECT_NEAR(static_cast<double>(s->chunk->alen), 19200.0, 64.0);
    }
}

TEST_F(AudioFx, VoiceIsPlayingFollowsItsSound) {
    tv::Sample* shot = keep(make_constant(0.05f, 1000));
    ASSERT_NE(shot, nullptr);
    EXPECT_FALSE(tv::voice_is_playing(0));
    const uint64_t voice = tv::play_sample(shot, 255, 128, 1000, 0);
    EXPECT_TRUE(tv::voice_is_playing(voice));
    EXPECT_TRUE(wait_until([&] { return !tv::voice_is_playing(voice); }));
    // An id that has not been handed out reads as not playing, just like a finished one.
    EXPECT_FALSE(tv::voice_is_playing(voice + 1000));
}

// An id names its own sound only: once its channel plays a later voice, the old id must not
// stop, pan or turn down the new sound, nor report it as its own.
TEST_F(AudioFx, FinishedVoiceCannotReachTheNextSoundOnItsChannel) {
    tv::Sample* shot = keep(make_constant(0.03f, 1000));
    tv::Sample* loop = keep(make_constant(0.1f, 1000));
    ASSERT_TRUE(shot && loop);
    // A low level and a hard left pan leave their mark on the channel, so the checks on the next
    // sound would show any setting carried over.
    const uint64_t old_voice = tv::play_sample(shot, 40, 0, 1000, 0);
    // Read straight after the play, because the finished voice no longer leads to its channel: the
    // last check expects -1.
    const int channel = tv::detail::fx_voice_state(old_voice).channel;
    ASSERT_GE(channel, 0);
    ASSERT_TRUE(wait_until([&] { return !channel_playing(channel); }));

    const uint64_t new_voice = tv::play_sample(loop, 255, 128, 1000, -1);
    // Without the same channel under both voices, the stale calls below would prove nothing.
    ASSERT_EQ(tv::detail::fx_voice_state(new_voice).channel, channel);

    tv::set_voice_volume(old_voice, 10);
    tv::set_pan(old_voice, 0);
    EXPECT_FALSE(tv::voice_is_playing(old_voice));
    tv::stop_voice(old_voice);
    const tv::detail::FxVoiceState state = tv::detail::fx_voice_state(new_voice);
    EXPECT_EQ(state.mixer_volume, 128);
    EXPECT_EQ(state.left, 255);
    EXPECT_EQ(state.right, 255);
    EXPECT_TRUE(tv::voice_is_playing(new_voice));
    EXPECT_EQ(tv::detail::fx_voice_state(old_voice).channel, -1);
}

TEST_F(AudioFx, VoiceTableDoesNotGrowWithFinishedSounds) {
    tv::Sample* shot = keep(make_constant(0.02f, 1000));
    ASSERT_NE(shot, nullptr);
    // Over five rounds 200 plays are made, yet the table may never hold more voices than there are
    // channels. Waiting for silence makes each round start with every channel free.
    for (int round = 0; round < 5; ++round) {
        // More plays than channels: the extra ones find none free and record nothing.
        for (int i = 0; i < 40; ++i) tv::play_sample(shot, 255, 128, 1000, 0);
        EXPECT_LE(tv::detail::fx_voice_count(),
                  static_cast<uint64_t>(tv::audio_detail::mixing_channels));
        ASSERT_TRUE(wait_until([] {
            // This asks SDL_mixer directly, outside the worker's queue, so it takes the mixer lock
            // itself. Channel -1 makes Mix_Playing count all playing channels.
            std::lock_guard<std::mutex> lock(tv::audio_detail::mixer_mutex());
            return Mix_Playing(-1) == 0;
        }));
    }
    EXPECT_LE(tv::detail::fx_voice_count(),
              static_cast<uint64_t>(tv::audio_detail::mixing_channels));
}

// Two voices on each of two samples tell the commands apart: stop_voice must spare the other voice
// of the same sample, and stop_sample must take both of its own but leave b1.
TEST_F(AudioFx, StopCommandsHaltOnlyTheirVoices) {
    tv::Sample* a = keep(make_constant(0.1f, 1000));
    tv::Sample* b = keep(make_constant(0.1f, 2000));
    ASSERT_TRUE(a && b);
    const uint64_t a1 = tv::play_sample(a, 255, 128, 1000, -1);
    const uint64_t a2 = tv::play_sample(a, 255, 128, 1000, -1);
    const uint64_t b1 = tv::play_sample(b, 255, 128, 1000, -1);
    const uint64_t b2 = tv::play_sample(b, 255, 128, 1000, -1);
    tv::stop_voice(b2);
    EXPECT_FALSE(tv::voice_is_playing(b2));
    EXPECT_TRUE(tv::voice_is_playing(b1));
    tv::stop_sample(a);
    EXPECT_FALSE(tv::voice_is_playing(a1));
    EXPECT_FALSE(tv::voice_is_playing(a2));
    EXPECT_TRUE(tv::voice_is_playing(b1));
}

TEST_F(AudioFx, DestroyingAPlayingSampleStopsOnlyItsVoices) {
    // Not passed to keep(), because the test destroys it below.
    tv::Sample* doomed = make_constant(0.1f, 1000);
    tv::Sample* kept = keep(make_constant(0.1f, 2000));
    ASSERT_TRUE(doomed && kept);
    const uint64_t d1 = tv::play_sample(doomed, 255, 128, 1000, -1);
    const uint64_t d2 = tv::play_sample(doomed, 255, 128, 1000, -1);
    const uint64_t k = tv::play_sample(kept, 255, 128, 1000, -1);
    // The channel is noted before the destroy, so the mixer itself can be asked afterwards. The
    // voice lookup alone could report a stop while the channel still played the freed sound.
    const int d1_channel = tv::detail::fx_voice_state(d1).channel;
    ASSERT_TRUE(tv::voice_is_playing(d1));
    tv::destroy_sample(doomed);
    EXPECT_FALSE(tv::voice_is_playing(d1));
    EXPECT_FALSE(tv::voice_is_playing(d2));
    EXPECT_FALSE(channel_playing(d1_channel));
    EXPECT_TRUE(tv::voice_is_playing(k));
}

TEST_F(AudioFx, ShutdownRunsQueuedJobsAndALaterPlayReopensTheDevice) {
    tv::Sample* loop = keep(make_constant(0.1f, 1000));
    ASSERT_NE(loop, nullptr);
    std::vector<uint64_t> voices;
    for (int i = 0; i < 8; ++i) voices.push_back(tv::play_sample(loop, 255, 128, 1000, -1));
    // Queued behind the eight plays, so finding this volume in force later shows that shutdown ran
    // the queue to its end.
    tv::audio_fx_set_volume(102);
    tv::audio_fx_shutdown();
    EXPECT_FALSE(tv::detail::fx_worker().running());
    EXPECT_EQ(Mix_QuerySpec(nullptr, nullptr, nullptr), 0) << "the device stays open";

    // Every queued play had found its channel before the worker stopped.
    std::set<int> channels;
    for (uint64_t v : voices) channels.insert(tv::detail::fx_voice_state(v).channel);
    // Each voice must have a channel of its own. One missing channel would still count as a
    // distinct -1, which is why the next check is needed too.
    EXPECT_EQ(channels.size(), voices.size());
    EXPECT_EQ(channels.count(-1), 0u);

    // fx_voice_state restarted the worker; a play reopens nothing more and sees the master
    // volume the drained job set.
    EXPECT_NE(Mix_QuerySpec(nullptr, nullptr, nullptr), 0);
    // Stops the worker again, so that the play itself has to start it.
    tv::audio_fx_shutdown();
    const uint64_t later = tv::play_sample(loop, 255, 128, 1000, -1);
    EXPECT_TRUE(tv::detail::fx_worker().running());
    EXPECT_TRUE(tv::voice_is_playing(later));
    // 13056 / 255 rounds down to 51, where a master reset by the restart would give 128.
    EXPECT_EQ(tv::detail::fx_voice_state(later).mixer_volume, 128 * 102 / 255);
}

TEST_F(AudioFx, ConcurrentPlaysGetDistinctIds) {
    tv::Sample* shot = keep(make_constant(0.01f, 1000));
    ASSERT_NE(shot, nullptr);
    constexpr int threads = 4, plays = 1000;
    std::vector<std::vector<uint64_t>> ids(threads);
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        // Each thread appends only to its own list, and the outer vector has its full size before
        // the threads start, so the lists need no lock.
        callers.emplace_back([&ids, shot, t] {
            for (int i = 0; i < plays; ++i) ids[t].push_back(tv::play_sample(shot, 255, 128, 0, 0));
        });
    }
    for (std::thread& c : callers) c.join();
    std::set<uint64_t> distinct;
    for (const auto& list : ids) distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(threads * plays));
    // 0 means no voice, so no play may return it, even with 4000 plays competing for far fewer
    // channels.
    EXPECT_EQ(distinct.count(0), 0u);
}

}  // namespace
