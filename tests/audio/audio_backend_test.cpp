// audio_backend_test.cpp: the shared mixer device and the capture hook, on SDL's dummy driver.
#include "audio/audio_backend.h"

#include "audio/audio_fx.h"
#include "audio/audio_fx_worker.h"
#include "audio_test_util.h"
#include "core/error.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using audio_test::wait_until;

namespace {

// Mix_QuerySpec returns how many times the device has been opened, so zero means closed; null
// outputs are fine when only that count matters.
bool device_open() { return Mix_QuerySpec(nullptr, nullptr, nullptr) != 0; }
bool audio_subsystem_running() { return SDL_WasInit(SDL_INIT_AUDIO) != 0; }

class MixerDevice : public ::testing::Test {
protected:
    // A device or subsystem left over from another test would hide a wrong open or close here, so
    // the body runs only from a fully stopped state.
    void SetUp() override {
        ASSERT_FALSE(device_open());
        ASSERT_FALSE(audio_subsystem_running());
    }
    void TearDown() override {
        // The capture goes first, because the functions registered by the tests refer to locals of
        // a test body that has ended by now, perhaps early at a failed ASSERT.
        tv::audio_set_capture({}, nullptr, nullptr);
        // This gives up the effects module's own hold; the loop below then drops the holds a test
        // acquired directly and did not release.
        tv::audio_fx_shutdown();
        while (device_open()) tv::audio_detail::release_mixer();
        // Stops a subsystem that the test started itself, which releasing the mixer leaves
        // running; the next SetUp would fail on it.
        if (audio_subsystem_running()) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
};

TEST_F(MixerDevice, OpensForTheFirstHolderAndClosesAfterTheLast) {
    ASSERT_TRUE(tv::audio_detail::acquire_mixer()) << SDL_GetError();
    ASSERT_TRUE(tv::audio_detail::acquire_mixer());
    EXPECT_TRUE(device_open());
    int rate = 0, channels = 0;
    Uint16 format = 0;
    ASSERT_NE(Mix_QuerySpec(&rate, &format, &channels), 0);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(format, AUDIO_S16LSB);
    EXPECT_EQ(channels, 2);
    // An argument of -1 asks for the channel count without changing it. SDL_mixer opens a device
    // with 8 channels, so 32 shows that the module allocated its own number.
    EXPECT_EQ(Mix_AllocateChannels(-1), 32);

    // Two holds were taken, so this release leaves one and the device stays open; the next one
    // reaches zero and closes it.
    tv::audio_detail::release_mixer();
    EXPECT_TRUE(device_open());
    tv::audio_detail::release_mixer();
    EXPECT_FALSE(device_open());
    EXPECT_FALSE(audio_subsystem_running()) << "the module started the subsystem, so it stops it";

    tv::audio_detail::release_mixer();  // unmatched: nothing to give up
    EXPECT_FALSE(device_open());
    // Had the unmatched release taken the count to -1, this acquire would only bring it back to 0
    // instead of 1.
    ASSERT_TRUE(tv::audio_detail::acquire_mixer());
    EXPECT_TRUE(device_open()) << "one unmatched release must not eat the next hold";
    EXPECT_EQ(Mix_AllocateChannels(-1), 32) << "a reopened device is set up again";
    tv::audio_detail::release_mixer();
    EXPECT_FALSE(device_open());
}

TEST_F(MixerDevice, LeavesARunningAudioSubsystemRunning) {
    // The test plays a caller that started SDL audio before the module did; the last release may
    // close the device but not stop what the caller started.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    ASSERT_TRUE(tv::audio_detail::acquire_mixer()) << SDL_GetError();
    tv::audio_detail::release_mixer();
    EXPECT_FALSE(device_open());
    EXPECT_TRUE(audio_subsystem_running());
}

TEST_F(MixerDevice, FailureToOpenRestoresTheCount) {
    const char* driver = SDL_getenv("SDL_AUDIODRIVER");
    // Copied into a string before setenv below, which may invalidate the pointer that SDL_getenv
    // returned.
    const std::string previous = driver ? driver : "dummy";
    // SDL reads the variable when its audio subsystem starts, so this works only because SetUp
    // made sure that it is not running. The checks from here to the restoring setenv are EXPECTs,
    // since a failed ASSERT would return and leave the bad driver name to later tests.
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    EXPECT_FALSE(tv::audio_detail::acquire_mixer());
    // Drops any error the failed acquire left, so that the text checked below comes from
    // audio_fx_init.
    tv::clear_error();
    EXPECT_FALSE(tv::audio_fx_init());
    EXPECT_NE(tv::last_error(), "") << "SDL's reason reaches the caller";
    tv::Sample unused;
    EXPECT_EQ(tv::play_sample(&unused, 255, 128, 0, 0), 0u);
    EXPECT_FALSE(tv::detail::fx_worker().running());
    setenv("SDL_AUDIODRIVER", previous.c_str(), 1);
    EXPECT_FALSE(audio_subsystem_running());
    ASSERT_TRUE(tv::audio_detail::acquire_mixer()) << SDL_GetError();
    tv::audio_detail::release_mixer();
    EXPECT_FALSE(device_open()) << "failed opens must not have left holds behind";
}

// Counts the frames of every captured buffer, from SDL's audio thread.
struct FrameLog {
    // Guards the vector, which the audio thread appends to while the test thread reads it.
    std::mutex mutex;
    std::vector<uint64_t> frames;
    // Takes the lock itself, so a caller must not already hold the mutex, which is not recursive.
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
};

TEST_F(MixerDevice, CaptureNeedsTheOpenDeviceAndSeesEveryMixedBuffer) {
    FrameLog log;
    auto record = [&log](const short*, uint64_t frames) {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.frames.push_back(frames);
    };
    // The -1 values show whether a refused call writes through the pointers: the rate must still
    // be -1 afterwards.
    int rate = -1, channels = -1;
    EXPECT_FALSE(tv::audio_set_capture(record, &rate, &channels)) << "no device is open yet";
    EXPECT_EQ(rate, -1);

    ASSERT_TRUE(tv::audio_fx_init()) << tv::last_error();
    ASSERT_TRUE(tv::audio_set_capture(record, &rate, &channels));
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(channels, 2);
    EXPECT_TRUE(tv::audio_set_capture(record, nullptr, nullptr)) << "out-pointers are optional";
    // Three buffers of 1024 frames last about 64 ms at 48 kHz, and more than one proves that the
    // hook keeps being called.
    ASSERT_TRUE(wait_until([&] { return log.size() >= 3; }));

    EXPECT_TRUE(tv::audio_set_capture({}, nullptr, nullptr));
    // Reading the size straight after the removal also requires that no call of the function is
    // still in progress once audio_set_capture returns. At about 21 ms a buffer, the delay would
    // let four more arrive.
    const size_t seen = log.size();
    SDL_Delay(100);  // several device buffers
    EXPECT_EQ(log.size(), seen) << "an empty function removes the capture";
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        for (uint64_t frames : log.frames) EXPECT_EQ(frames, 1024u);  // 4096-byte buffers
    }
    tv::audio_fx_shutdown();
    EXPECT_TRUE(tv::audio_set_capture({}, nullptr, nullptr)) << "clearing needs no device";
}

TEST_F(MixerDevice, CaptureCountsFramesFromTheBufferLength) {
    // No mutex is needed: the vector is read only after the device has closed, when the test
    // thread alone calls the hook.
    std::vector<uint64_t> frames;
    const short* seen = nullptr;
    ASSERT_TRUE(tv::audio_detail::acquire_mixer()) << SDL_GetError();
    ASSERT_TRUE(tv::audio_set_capture(
        [&](const short* data, uint64_t n) {
            frames.push_back(n);
            seen = data;
        },
        nullptr, nullptr));
    // The registration outlives the device, which no longer calls the hook itself.
    tv::audio_detail::release_mixer();
    ASSERT_FALSE(device_open());
    // Discards the buffers the audio thread may have delivered while the device was open, so that
    // exactly one entry can follow.
    frames.clear();
    std::vector<Uint8> buffer(4096);
    // A frame is two channels of two bytes, so 4096 bytes make 4096 / 4 = 1024 frames. The
    // function must also receive this very buffer, not a copy.
    tv::audio_detail::post_mix(nullptr, buffer.data(), 4096);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], 1024u);
    EXPECT_EQ(seen, reinterpret_cast<const short*>(buffer.data()));
}

// Audio calls from the capture function would wait on the device that waits for the function.
TEST_F(MixerDevice, AudioCallsFromTheCaptureFunctionAreRefused) {
    ASSERT_TRUE(tv::audio_fx_init()) << tv::last_error();
    // Long enough to be still playing when asked about below, however busy the machine is.
    tv::Sample* tone = audio_test::make_constant(2.0f, 1000);
    ASSERT_NE(tone, nullptr);
    // The voice and the flags start at the opposite of what a refusal gives, so a call that was
    // never made cannot pass for a refused one.
    struct Seen {
        // Set last by the audio thread; being atomic, it makes the plain fields written before it
        // visible to the test thread that sees it true.
        std::atomic<bool> done{false};
        uint64_t voice = 1;
        bool capture = true, init = true, playing = true;
        tv::Sample* loaded = nullptr;
        std::string error;
    } seen;
    ASSERT_TRUE(tv::audio_set_capture(
        [&seen, tone](const short*, uint64_t) {
            // Later buffers return here, so the fields are not written again while the test thread
            // reads them.
            if (seen.done) return;
            seen.voice = tv::play_sample(tone, 255, 128, 0, 0);
            seen.playing = tv::voice_is_playing(1);
            seen.init = tv::audio_fx_init();
            // It returns nothing, so its refusal shows only in the worker still running, checked
            // at the end.
            tv::audio_fx_shutdown();
            const unsigned char bytes[4] = {'R', 'I', 'F', 'F'};
            seen.loaded = tv::load_sample_from_memory(bytes, sizeof bytes);
            seen.capture = tv::audio_set_capture({}, nullptr, nullptr);
            seen.error = tv::last_error();
            seen.done = true;
        },
        nullptr, nullptr));
    ASSERT_TRUE(wait_until([&] { return seen.done.load(); }));
    // The clearing call made inside the callback was refused, so the function is still registered
    // and has to be removed from this thread before its captured locals go away.
    ASSERT_TRUE(tv::audio_set_capture({}, nullptr, nullptr));
    EXPECT_EQ(seen.voice, 0u);
    EXPECT_FALSE(seen.playing);
    EXPECT_FALSE(seen.init);
    EXPECT_EQ(seen.loaded, nullptr);
    EXPECT_FALSE(seen.capture);
    EXPECT_EQ(seen.error, "Audio functions cannot be called from the audio capture callback");
    EXPECT_TRUE(tv::detail::fx_worker().running()) << "the refused shut-down did nothing";

    // The refusal belongs to the audio thread only.
    const uint64_t voice = tv::play_sample(tone, 255, 128, 0, 0);
    EXPECT_NE(voice, 0u);
    EXPECT_TRUE(tv::voice_is_playing(voice));
    tv::destroy_sample(tone);
}

}  // namespace
