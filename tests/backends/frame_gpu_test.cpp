// frame_gpu_test.cpp: clears, frame hooks and the pending batch at frame operations, on every
// backend.
#include "support/gpu_fixture.h"

#include "backends/vulkan/vulkan_context.h"

#include "core/display.h"
#include "core/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using tv::Colour;
using tv::test::gpu_height;
using tv::test::gpu_width;
using tv::test::Image;
using tv::test::images_match;

class Frame : public tv::test::GpuTest {};

TEST_F(Frame, ClearFillsTheWholeBackBuffer) {
    struct Case {
        const char* name;
        float r, g, b;
        Colour expected;
    };
    const Case cases[] = {
        {"red", 1, 0, 0, Colour(255, 0, 0)},
        {"white", 1, 1, 1, Colour(255, 255, 255)},
        {"teal", 0, 128 / 255.0f, 128 / 255.0f, Colour(0, 128, 128)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(renderer().clear_frame(c.r, c.g, c.b, 1));
        EXPECT_TRUE(images_match(read_screen(), Image(gpu_width, gpu_height, c.expected), c.name));
    }
}

TEST_F(Frame, ClearIgnoresTheClipRectangle) {
    tv::detail::ClipRect2D clip;
    clip.enabled = true;
    clip.x = 10;
    clip.y = 10;
    clip.width = 20;
    clip.height = 20;
    renderer().set_clip_rect_2d(clip);
    ASSERT_TRUE(renderer().clear_frame(0, 0, 1, 1));
    EXPECT_TRUE(
        images_match(read_screen(), Image(gpu_width, gpu_height, Colour(0, 0, 255)), "clear"));
    // The clip still applies to drawing afterwards.
    fill_rect(0, 0, gpu_width, gpu_height, Colour(255, 0, 0));
    Image expected(gpu_width, gpu_height, Colour(0, 0, 255));
    expected.fill(10, 10, 20, 20, Colour(255, 0, 0));
    EXPECT_TRUE(images_match(read_screen(), expected, "clipped fill"));
}

// A clear before anything is drawn may take another route than one after drawing; in a new
// frame and after a read-back, the drawing after it lies on the colour.
TEST_F(Frame, DrawingAfterAClearLiesOnItsColour) {
    auto screen_then_read = [&](bool new_frame) {
        if (new_frame) renderer().present();
        EXPECT_TRUE(renderer().clear_frame(0, 0, 1, 1));
        fill_rect(10, 10, 20, 20, Colour(255, 0, 0));
        Image expected(gpu_width, gpu_height, Colour(0, 0, 255));
        expected.fill(10, 10, 20, 20, Colour(255, 0, 0));
        EXPECT_TRUE(images_match(read_screen(), expected, "screen"));
        // After the read-back and the drawing: a clear over both, then drawing again.
        EXPECT_TRUE(renderer().clear_frame(0, 1, 0, 1));
        fill_rect(40, 40, 10, 10, Colour(255, 255, 255));
        expected = Image(gpu_width, gpu_height, Colour(0, 255, 0));
        expected.fill(40, 40, 10, 10, Colour(255, 255, 255));
        EXPECT_TRUE(images_match(read_screen(), expected, "screen again"));
    };
    {
        SCOPED_TRACE("frame start");
        screen_then_read(true);
    }
    {
        SCOPED_TRACE("mid-frame");
        screen_then_read(false);
    }
}

TEST_F(Frame, FrameHooksSucceed) {
    std::string error;
    EXPECT_TRUE(renderer().begin_frame(error));
    EXPECT_TRUE(renderer().end_frame(error));
    renderer().present();
    renderer().wait_idle();
    EXPECT_TRUE(error.empty());
}

TEST_F(Frame, SubmittedDrawingIsReadBackInOrder) {
    fill_rect(10, 10, 100, 100, Colour(255, 0, 0));
    fill_rect(60, 60, 100, 100, Colour(0, 255, 0));
    Image expected(gpu_width, gpu_height, Colour(0, 0, 0));
    expected.fill(10, 10, 100, 100, Colour(255, 0, 0));
    expected.fill(60, 60, 100, 100, Colour(0, 255, 0));
    EXPECT_TRUE(images_match(read_screen(), expected, "overlap"));
}

// The tests run on Mesa's software rasterisers (scripts/test chooses llvmpipe and lavapipe), and
// each backend must say so: the heap tuning is decided from this answer.
TEST_F(Frame, TheDeviceSaysItIsASoftwareRasteriser) { EXPECT_TRUE(renderer().software_device()); }

// set_fps(60) holds a loop of shown frames at 60 a second whichever paces it: the present's
// vertical blank while get_vsync() says vsync is on (a display SDL reports no rate for refreshes
// at 60 Hz), the frame clock otherwise; a backend that cannot change vsync (OpenGL on an X server
// without swap control) must still keep the rate. A ratio against the requested time: a sleep
// never ends early, so the bound below is close; the one above is wide, as the machine running
// the tests is shared, and holds only where an unpaced frame takes well under the period (a
// software rasteriser's swap chain may not).
TEST_F(Frame, SetFpsKeepsTheRequestedRate) {
    using Clock = std::chrono::steady_clock;
    const int frames = 120, fps = 60;
    const double period = 1.0 / fps;
    const auto frame = [](int i) {
        tv::clear_to_colour(static_cast<uint8_t>(i), 0, 0, 255);
        tv::show_video_bitmap();
        tv::end_frame();
    };
    const auto seconds_for = [&](int count) {
        frame(0);  // the first frame starts the clock
        const auto start = Clock::now();
        for (int i = 1; i <= count; ++i) frame(i);
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const bool vsync_before = tv::get_vsync();
    tv::set_vsync(false);
    tv::set_fps(0);
    const int unpaced_frames = 20;
    const double unpaced = seconds_for(unpaced_frames) / unpaced_frames;

    struct Case {
        const char* name;
        bool vsync;
    };
    const Case cases[] = {{"vsync on", true}, {"vsync off", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::set_vsync(c.vsync);
        SCOPED_TRACE(tv::get_vsync() ? "get_vsync() is true" : "get_vsync() is false");
        // Xvfb, which the tests run under, completes a swap chain's FIFO presents at once: no
        // vertical blank paces a Vulkan swap chain there, as a real display's does.
        const bool vulkan_swapchain = std::string(tv::test::gpu_backend_name()) == "vulkan" &&
                                      tv::detail::vulkan_test_hooks().present_path ==
                                          tv::detail::VulkanPresentPath::Swapchain;
        if (c.vsync && tv::get_vsync() && vulkan_swapchain) {
            std::printf("skipped \"%s\": Xvfb does not pace a Vulkan swap chain\n", c.name);
            continue;
        }
        tv::set_fps(fps);
        const double seconds = seconds_for(frames);
        const double ratio = seconds / (frames * period);
        EXPECT_GE(ratio, 0.95) << frames << " frames took " << seconds << " s";
        if (unpaced < period / 2)
            EXPECT_LE(ratio, 1.6) << frames << " frames took " << seconds << " s";
        else
            std::printf("an unpaced frame takes %.1f ms: the rate is checked from below only\n",
                        unpaced * 1000);
    }
    tv::set_fps(0);
    tv::set_vsync(vsync_before);
}

}  // namespace
