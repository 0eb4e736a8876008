// screen_gpu_test.cpp: reading the screen back as the window shows it, through the public
// interface: screenshots taken after a present, and the window's opaque alpha.
#include "core/display.h"
#include "core/draw.h"
#include "core/error_internal.h"
#include "core/resource.h"
#include "support/gpu_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using tv::BlendMode;
using tv::Colour;
using tv::test::gpu_height;
using tv::test::gpu_width;
using tv::test::Image;
using tv::test::images_match;

class Screen : public tv::test::GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        if (HasFatalFailure()) return;
        tv::clear_clip_rect();
        tv::set_blend_mode(BlendMode::Alpha);
    }

    static std::string output_path(const char* name) {
        const char* dir = std::getenv("TORVAK_TEST_OUTPUT");
        return std::string(dir && *dir ? dir : ".") + "/" + tv::test::gpu_backend_name() + "_" +
               name;
    }

    // Saves the screen and loads the file back.
    static Image saved_screen(const char* name) {
        const std::string path = output_path(name);
        Image image;
        tv::detail::set_error("");
        const bool saved = tv::save_bitmap(tv::screen, path);
        EXPECT_TRUE(saved) << "last error: \"" << tv::last_error() << "\"";
        if (!saved) return image;
        tv::Bitmap* loaded = tv::load_bitmap(path);
        EXPECT_NE(loaded, nullptr) << tv::last_error();
        if (loaded) {
            image = Image(loaded->w, loaded->h);
            image.rgba = loaded->pixels;
            tv::destroy_bitmap(loaded);
        }
        std::remove(path.c_str());
        return image;
    }
};

TEST_F(Screen, SavingAfterAPresentWritesTheFrameShown) {
    tv::clear_to_colour(tv::screen, Colour(10, 20, 30));
    tv::rectfill(tv::screen, 0, 0, 20, 10, Colour(255, 0, 0));
    tv::show_video_bitmap();
    Image shown(gpu_width, gpu_height, Colour(10, 20, 30));
    shown.fill(0, 0, 20, 10, Colour(255, 0, 0));
    // Twice: reading back ends nothing that a second read needs.
    EXPECT_TRUE(images_match(saved_screen("after_present.png"), shown, "after present"));
    EXPECT_TRUE(images_match(saved_screen("after_present2.png"), shown, "saved again"));

    // A frame under way is saved as drawn so far.
    tv::clear_to_colour(tv::screen, Colour(0, 0, 90));
    EXPECT_TRUE(images_match(saved_screen("drawing.png"),
                             Image(gpu_width, gpu_height, Colour(0, 0, 90)),
                             "during the next frame"));
    tv::show_video_bitmap();
    EXPECT_TRUE(images_match(saved_screen("second_present.png"),
                             Image(gpu_width, gpu_height, Colour(0, 0, 90)), "second present"));
}

TEST_F(Screen, TheScreenReadsBackOpaqueAndTargetsKeepTheirAlpha) {
    const struct Case {
        const char* name;
        BlendMode mode;
    } cases[] = {
        {"alpha", BlendMode::Alpha},
        {"additive", BlendMode::Additive},
        {"multiply", BlendMode::Multiply},
        {"screen", BlendMode::Screen},
        {"premultiplied", BlendMode::Premultiplied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::set_blend_mode(BlendMode::Alpha);
        tv::clear_to_colour(tv::screen, Colour(60, 120, 200));
        tv::set_blend_mode(c.mode);
        tv::rectfill(tv::screen, 10, 10, 30, 30, Colour(200, 100, 40, 128));
        tv::set_blend_mode(BlendMode::Alpha);
        EXPECT_EQ(tv::getpixel(tv::screen, 20, 20).a, 255);
        EXPECT_EQ(tv::getpixel(tv::screen, 5, 5).a, 255);
    }
    // Even a clear to transparent leaves the window opaque, in a screenshot too.
    tv::clear_to_colour(tv::screen, Colour(1, 2, 3, 0));
    tv::rectfill(tv::screen, 0, 0, 8, 8, Colour(200, 0, 0, 128));
    EXPECT_EQ(tv::getpixel(tv::screen, 20, 20), Colour(1, 2, 3, 255));
    tv::show_video_bitmap();
    const Image saved = saved_screen("opaque.png");
    ASSERT_EQ(saved.width, gpu_width);
    int translucent = 0;
    for (size_t i = 3; i < saved.rgba.size(); i += 4) translucent += saved.rgba[i] != 255;
    EXPECT_EQ(translucent, 0);

    // A render target is no window: what it is cleared to and drawn with stays.
    tv::Bitmap* target = tv::create_render_target(16, 16);
    ASSERT_NE(target, nullptr) << tv::last_error();
    ASSERT_TRUE(tv::begin_render_target(target));
    tv::clear_render_target(Colour(0, 0, 0, 0));
    tv::rectfill(tv::screen, 0, 0, 8, 16, Colour(200, 100, 40, 128));
    tv::end_render_target();
    EXPECT_EQ(tv::getpixel(target, 12, 8).a, 0);
    const int drawn = tv::getpixel(target, 4, 8).a;
    EXPECT_GT(drawn, 0);
    EXPECT_LT(drawn, 255);
    tv::destroy_bitmap(target);
}

}  // namespace
