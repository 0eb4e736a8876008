// audio_display_test.cpp: audio across display openings and the library's shut-down, on SDL's
// dummy video and audio drivers with a recording renderer.
#include "audio/audio_fx.h"

#include "audio/audio_fx_worker.h"
#include "audio_test_util.h"
#include "core/display.h"
#include "core/error.h"
#include "core/system.h"
#include "support/recording_renderer.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

using audio_test::make_constant;
using audio_test::wait_until;

namespace {

// ThreadSanitizer's runtime starts a thread of its own with the first one the process creates,
// and keeps it: a thread made and joined before counting keeps it out of the difference.
int thread_count() {
    // A static local, so the extra thread is made once per process, on the first count.
    static const bool runtime_started = [] {
        pid_t tid = 0;
        std::thread([&tid] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
        // A joined thread can stay listed for a moment while the kernel finishes its exit.
        const std::string task = "/proc/self/task/" + std::to_string(tid);
        // Without the wait, the first count could include the exiting thread and come out one
        // higher than later ones.
        return wait_until([&] {
            std::error_code ec;
            return !std::filesystem::exists(task, ec);
        });
    }();
    (void)runtime_started;
    // Linux lists one entry per thread of the process in this directory. The error_code overloads
    // make a failed listing end the loop rather than throw.
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

bool device_open() {
    int rate = 0, channels = 0;
    Uint16 format = 0;
    return Mix_QuerySpec(&rate, &format, &channels) != 0;
}

// Counts mixed frames on SDL's audio thread.
struct FrameCounter {
    // Atomic because the audio thread adds to it while the test thread polls it.
    std::atomic<uint64_t> frames{0};
    // True once at least `more` further frames have been mixed.
    bool keeps_mixing(uint64_t more) {
        // Taken at the call, so frames mixed earlier do not count. For example, with 10000 already
        // mixed and `more` at 4096, the wait ends at 14096, about 85 ms of sound later at 48 kHz.
        const uint64_t start = frames.load();
        return wait_until([&] { return frames.load() >= start + more; });
    }
};

TEST(AudioAcrossDisplays, ReopeningTheDisplayKeepsTheMixerRunning) {
    // Both orders matter, because the module that starts first finds SDL stopped and the second
    // finds it already running; neither may end up owning the other's part.
    struct Case {
        const char* name;
        bool audio_first;
    } cases[] = {
        {"audio started before the first display", true},
        {"audio started while the first display is open", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::test::RecordingRendererScope scope;
        if (c.audio_first) {
            ASSERT_TRUE(tv::audio_fx_init()) << tv::last_error();
        }
        ASSERT_TRUE(tv::set_gfx_mode(1, 64, 64, 0, 0)) << tv::last_error();
        if (!c.audio_first) {
            ASSERT_TRUE(tv::audio_fx_init()) << tv::last_error();
        }

        FrameCounter counter;
        // Comes after the audio start in both cases, since a capture function is accepted only
        // while the device is open.
        ASSERT_TRUE(tv::audio_set_capture(
            [&counter](const short*, uint64_t n) { counter.frames += n; }, nullptr, nullptr));
        tv::Sample* loop = make_constant(0.05f, 1000);
        ASSERT_NE(loop, nullptr) << tv::last_error();
        // The -1 loops the short sample without end, so the voice can only have stopped by the
        // last check if something cut it off.
        const uint64_t voice = tv::play_sample(loop, 255, 128, 0, -1);
        ASSERT_NE(voice, 0u);
        ASSERT_TRUE(counter.keeps_mixing(4096));

        // Closes the display while audio still holds SDL. The frame counter, not just SDL's flags,
        // then shows that the mixer really goes on running.
        tv::display_shutdown();
        EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "the display quits only its own video";
        EXPECT_TRUE(counter.keeps_mixing(4096)) << "with the display closed";
        ASSERT_TRUE(tv::set_gfx_mode(1, 64, 64, 0, 0)) << tv::last_error();
        EXPECT_TRUE(counter.keeps_mixing(4096)) << "after the display opened again";
        EXPECT_TRUE(tv::voice_is_playing(voice));

        // The hook is removed before the counter it refers to goes out of scope at the end of this
        // pass.
        tv::audio_set_capture({}, nullptr, nullptr);
        tv::destroy_sample(loop);
        tv::audio_fx_shutdown();
        // Audio has let go by now, so this second display shut-down is the last one, and the next
        // case starts with SDL fully stopped.
        tv::display_shutdown();
        EXPECT_EQ(SDL_WasInit(SDL_INIT_EVERYTHING), 0u) << "the last holder quits SDL";
    }
}

TEST(AudioAcrossDisplays, DisplayLeavesTheCallersOwnSubsystemsRunning) {
    tv::test::RecordingRendererScope scope;
    // SDL counts the starts of each subsystem, so the caller's own start must survive however
    // often the display opens and closes.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_TIMER), 0) << SDL_GetError();
    ASSERT_TRUE(tv::set_gfx_mode(1, 64, 64, 0, 0)) << tv::last_error();
    tv::display_shutdown();
    EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    EXPECT_NE(SDL_WasInit(SDL_INIT_TIMER), 0u);
    tv::display_shutdown();  // with nothing open, it must not undo the caller's video either
    EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    // Undoes the caller's start, so that the tests after this one find SDL stopped.
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_TIMER);
    SDL_Quit();
}

TEST(LibraryShutdownAudio, StopsTheWorkerAndLeavesNoThreadBehind) {
    struct Case {
        const char* name;
        bool display;
    } cases[] = {{"audio alone", false}, {"audio with a display", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::test::RecordingRendererScope scope;
        // Counted before the display or audio starts, so that every thread either of them adds
        // must be gone for the later counts to match.
        const int before = thread_count();
        if (c.display) {
            ASSERT_TRUE(tv::set_gfx_mode(1, 64, 64, 0, 0)) << tv::last_error();
        }
        // Nothing here calls audio_fx_init: making a sample starts audio on demand.
        tv::Sample* sample = make_constant(0.5f, 1000);
        ASSERT_NE(sample, nullptr) << tv::last_error();
        // Looped without end, so the shut-down below has to stop a voice that is still playing.
        ASSERT_NE(tv::play_sample(sample, 255, 128, 0, -1), 0u);
        ASSERT_GT(thread_count(), before) << "the worker and SDL's audio thread run";

        // The only teardown call in this test; it has to stop audio and, in the second case, the
        // display as well.
        tv::shutdown();
        EXPECT_FALSE(tv::detail::fx_worker().running());
        EXPECT_FALSE(device_open());
        EXPECT_EQ(thread_count(), before);

        // The sample outlived the shut-down: freeing it starts nothing again.
        tv::destroy_sample(sample);
        EXPECT_FALSE(tv::detail::fx_worker().running());
        EXPECT_FALSE(device_open());
        EXPECT_EQ(thread_count(), before);
        // The mask covers all of SDL's subsystems, so a leftover video or timer would fail this
        // too.
        EXPECT_EQ(SDL_WasInit(SDL_INIT_EVERYTHING), 0u);
    }
}

TEST(LibraryShutdownAudio, SampleFreedAfterAudioShutdownStartsNothing) {
    // One sample is freed after having been played and one that never was, so both ways of freeing
    // are checked with audio stopped.
    tv::Sample* playing = make_constant(0.5f, 1000);
    tv::Sample* idle = make_constant(0.1f, 1000);
    ASSERT_TRUE(playing && idle) << tv::last_error();
    ASSERT_NE(tv::play_sample(playing, 255, 128, 0, -1), 0u);
    tv::audio_fx_shutdown();
    // Taken after the shut-down, unlike in the test above, so a difference can come only from the
    // two frees.
    const int before = thread_count();
    tv::destroy_sample(playing);
    tv::destroy_sample(idle);
    EXPECT_FALSE(tv::detail::fx_worker().running());
    EXPECT_FALSE(device_open());
    EXPECT_EQ(thread_count(), before);

    // Audio still starts again on demand afterwards.
    tv::Sample* again = make_constant(0.1f, 1000);
    ASSERT_NE(again, nullptr) << tv::last_error();
    // Only the making of the sample can have opened the device, as nothing has been played since
    // the shut-down.
    EXPECT_TRUE(device_open());
    tv::destroy_sample(again);
    tv::audio_fx_shutdown();
}

}  // namespace
