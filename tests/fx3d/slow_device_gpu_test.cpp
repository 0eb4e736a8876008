// slow_device_gpu_test.cpp: Direct3D 12 on a device slowed on purpose (the layer holds each
// submission back), as under a debugger or valgrind: every wait waits for the device, so what
// is drawn is what an unslowed device draws, or the failure says why.
#include "support/gpu_fixture.h"

#include "backends/d3d12/platform/layer_testing.h"
#include <torvak.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using tv::Colour;
using tv::test::Image;

class SlowDeviceGpu : public tv::test::GpuTest {
protected:
    void TearDown() override {
        tv::d3d12_layer::set_device_delay(std::chrono::milliseconds(0));
        tv::d3d12_layer::set_wait_watchdog(30000);
        tv::destroy_bitmap(source);
        source = nullptr;
        GpuTest::TearDown();
    }

    // The game's frame in small: a picture with a white square, its glow over it, shown; then
    // the screen read back in a frame of its own.
    Image glow_frames(tv::Bloom& bloom, int frames) {
        for (int i = 0; i < frames; ++i) {
            EXPECT_TRUE(tv::begin_render_target(source)) << tv::last_error();
            tv::clear_render_target(Colour(0, 0, 0));
            tv::rectfill(tv::screen, 28, 28, 36, 36, Colour(255, 255, 255));
            tv::end_render_target();
            tv::clear_to_colour(tv::screen, Colour(0, 0, 0));
            tv::draw_sprite(source, 0, 0);
            bloom.apply(source, 0, 0, 64, 64);
            tv::show_video_bitmap();
        }
        return read_screen();
    }

    tv::Bitmap* source = nullptr;
};

TEST_F(SlowDeviceGpu, BloomDrawsTheSameGlow) {
    tv::Bloom bloom;
    ASSERT_TRUE(bloom.initialise()) << bloom.error();
    bloom.set_threshold(0.22f);
    bloom.set_intensity(2.4f);
    bloom.set_radius(4.2f);
    source = tv::create_render_target(64, 64);
    ASSERT_NE(source, nullptr) << tv::last_error();
    const Image expected = glow_frames(bloom, 1);
    ASSERT_GT(expected.at(38, 31).r, 0) << "the glow shows unslowed";

    // A frame under valgrind outlasting the layer's 30 s watchdog, scaled down: each submission
    // takes longer than the watchdog allows a wait with nothing on the device.
    tv::d3d12_layer::set_wait_watchdog(100);
    tv::d3d12_layer::set_device_delay(std::chrono::milliseconds(250));
    tv::clear_error();
    const Image slowed = glow_frames(bloom, 3);
    ASSERT_EQ(tv::last_error(), "");
    EXPECT_TRUE(tv::test::images_match(slowed, expected, "slowed"));
}

}  // namespace
