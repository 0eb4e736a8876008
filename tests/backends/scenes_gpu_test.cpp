// scenes_gpu_test.cpp: how many scenes a software rasteriser (llvmpipe, lavapipe) runs for a
// frame, on every backend. Its rasteriser threads meet twice at a barrier for each scene they
// draw, so the program counts the calls to pthread_barrier_wait, and which threads make them,
// through a definition of its own that the driver binds to (the link exports it).
#include "support/gpu_fixture.h"

#include "core/display.h"
#include "core/draw.h"
#include "core/resource.h"
#include "core/system.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

namespace {

std::atomic<bool> counting{false};
std::atomic<long> barrier_waits{0};
std::mutex threads_mutex;
std::set<pthread_t> waiting_threads;

}  // namespace

extern "C" int pthread_barrier_wait(pthread_barrier_t* barrier) noexcept {
    using Wait = int (*)(pthread_barrier_t*);
    static const Wait real = reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "pthread_barrier_wait"));
    if (counting.load()) {
        barrier_waits.fetch_add(1);
        std::lock_guard<std::mutex> lock(threads_mutex);
        waiting_threads.insert(pthread_self());
    }
    return real(barrier);
}

namespace {

class Scenes : public tv::test::GpuTest {};

// A frame that clears the screen and then draws is one scene: the clear is binned with the
// drawing, so each tile is cleared by the thread that then draws into it. Lavapipe sets its
// framebuffer's sample count at a command buffer's first draw, which ends the scene binned so
// far; a frame whose clear came first ran it as a scene of its own. The frames draw enough to
// go round OpenGL's 2D vertex store, whose fences, made mid-frame, each ended a scene too.
TEST_F(Scenes, AClearedFrameOfSpritesIsOneScene) {
    if (!renderer().software_device()) GTEST_SKIP() << "the device is not a software rasteriser";
    tv::Bitmap* sprite = tv::create_bitmap(8, 8);
    ASSERT_NE(sprite, nullptr);
    tv::clear_to_colour(sprite, tv::Colour(200, 120, 40));
    tv::set_fps(0);
    const int sprites = 2000;
    const auto frame = [&](int i) {
        tv::clear_to_colour(tv::screen, tv::Colour(20, 20, 30));
        for (int k = 0; k < sprites; ++k)
            tv::draw_sprite(sprite, static_cast<float>((k * 37 + i) % 900),
                            static_cast<float>((k * 53) % 700));
        tv::show_video_bitmap();
        tv::wait_for_graphics();
        tv::end_frame();
    };
    frame(0);
    frame(1);
    tv::wait_for_graphics();
    counting = true;
    const int frames = 30;
    for (int i = 0; i < frames; ++i) frame(i + 2);
    tv::wait_for_graphics();
    counting = false;
    tv::destroy_bitmap(sprite);
    const std::size_t threads = waiting_threads.size();
    if (threads == 0) GTEST_SKIP() << "the rasteriser runs on the calling thread";
    const double scenes =
        static_cast<double>(barrier_waits.load()) / (2.0 * static_cast<double>(threads)) / frames;
    std::printf("%ld barrier waits on %zu threads: %.2f scenes a frame\n", barrier_waits.load(),
                threads, scenes);
    // Half a scene either way over all the frames: one more is a fault.
    EXPECT_NEAR(scenes, 1.0, 0.5 / frames);
}

}  // namespace
