// screen_gpu_test.cpp: reading the screen back as the window shows it, through the public
// interface: screenshots taken after a present, the window's opaque alpha, the screen at a
// logical size, and the bound render target read while it is bound.
#include "core/display.h"
#include "core/draw.h"
#include "core/error_internal.h"
#include "core/event.h"
#include "core/resource.h"
#include "support/gpu_fixture.h"

#include <SDL.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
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

// The screen and the memory copy read from it, as an image.
Image screen_image() {
    Image image;
    if (!tv::acquire_bitmap(tv::screen)) {
        ADD_FAILURE() << "screen read-back: " << tv::last_error();
        return image;
    }
    image = Image(tv::screen->w, tv::screen->h);
    image.rgba = tv::screen->pixels;
    return image;
}

// A display of its own for one test; the suite's display is opened again after it.
class OwnDisplay {
public:
    OwnDisplay(int w, int h, int vw, int vh) {
        opened = tv::set_gfx_mode(1, w, h, vw, vh);
        EXPECT_TRUE(opened) << tv::last_error();
    }
    ~OwnDisplay() {
        EXPECT_TRUE(tv::set_gfx_mode(1, gpu_width, gpu_height, 0, 0)) << tv::last_error();
    }
    bool opened = false;
};

// As a program sees it: the window is resized and the event that says so comes once the X
// server has done it.
void resize_window(int w, int h) {
    SDL_SetWindowSize(tv::get_window(), w, h);
    const uint32_t deadline = SDL_GetTicks() + 5000;
    tv::Event ev;
    while (SDL_GetTicks() < deadline) {
        if (!tv::poll_event(&ev)) {
            SDL_Delay(5);
            continue;
        }
        if (ev.type() == tv::EventWindowResized && ev.window_width() == w &&
            ev.window_height() == h) {
            tv::display_handle_event(ev);
            // Mesa's software OpenGL gives the window's framebuffer its new size at the next
            // swap; the frame that follows is drawn at it.
            tv::show_video_bitmap();
            return;
        }
    }
    FAIL() << "no resize event for " << w << " x " << h;
}

// Blocks on a grid of four logical pixels, each its own colour, so that every scale the cases
// use keeps each block whole; the far corner of a rectfill is not drawn.
Image draw_blocks(int w, int h) {
    const Colour background(20, 40, 60);
    tv::clear_to_colour(tv::screen, background);
    Image expected(w, h, background);
    const Colour colours[] = {Colour(255, 0, 0), Colour(0, 255, 0), Colour(0, 0, 255),
                              Colour(255, 255, 0)};
    int n = 0;
    for (int y = 4; y + 8 <= h; y += 12) {
        for (int x = 4; x + 8 <= w; x += 16) {
            const Colour c = colours[n++ % 4];
            tv::rectfill(tv::screen, static_cast<float>(x), static_cast<float>(y),
                         static_cast<float>(x + 8), static_cast<float>(y + 4), c);
            expected.fill(x, y, 8, 4, c);
        }
    }
    return expected;
}

TEST_F(Screen, TheScreenReadsBackAtItsLogicalSize) {
    const struct Case {
        const char* name;
        int window_w, window_h, logical_w, logical_h;
        int resized_w, resized_h;  // 0: the window keeps its size
    } cases[] = {
        {"logical half the window", 320, 240, 160, 120, 0, 0},
        {"logical twice the window", 320, 240, 640, 480, 0, 0},
        {"logical kept after the window grows", 320, 240, 160, 120, 480, 360},
        {"logical kept after the window shrinks", 320, 240, 160, 120, 160, 120},
        {"no logical size after a resize", 320, 240, 0, 0, 400, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnDisplay display(c.window_w, c.window_h, c.logical_w, c.logical_h);
        if (!display.opened) continue;
        if (c.resized_w > 0) resize_window(c.resized_w, c.resized_h);
        const int w = tv::screen_width(), h = tv::screen_height();
        ASSERT_EQ(tv::screen->w, w);
        const Image expected = draw_blocks(w, h);
        EXPECT_TRUE(images_match(screen_image(), expected, c.name));
        // One pixel, and a blit of the screen into a memory bitmap, read alike.
        EXPECT_EQ(tv::getpixel(tv::screen, 5, 5), Colour(255, 0, 0));
        tv::Bitmap* copy = tv::create_bitmap(w, h);
        ASSERT_NE(copy, nullptr);
        tv::blit(tv::screen, copy, 0, 0, 0, 0, w, h);
        Image copied(w, h);
        copied.rgba = copy->pixels;
        EXPECT_TRUE(images_match(copied, expected, "blit from the screen"));
        tv::destroy_bitmap(copy);
        // After the present too.
        tv::show_video_bitmap();
        EXPECT_TRUE(images_match(screen_image(), expected, "after the present"));
    }
}

// A window resize event as SDL queues it, whatever size the window has by then.
void push_resize_event(int w, int h) {
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
    e.window.windowID = SDL_GetWindowID(tv::get_window());
    e.window.data1 = w;
    e.window.data2 = h;
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

// A logical screen of four coloured quarters, shown.
void draw_quarters() {
    const float w = static_cast<float>(tv::screen_width());
    const float h = static_cast<float>(tv::screen_height());
    tv::rectfill(tv::screen, 0, 0, w / 2, h / 2, Colour(255, 0, 0));
    tv::rectfill(tv::screen, w / 2, 0, w, h / 2, Colour(0, 255, 0));
    tv::rectfill(tv::screen, 0, h / 2, w / 2, h, Colour(0, 0, 255));
    tv::rectfill(tv::screen, w / 2, h / 2, w, h, Colour(255, 255, 0));
    tv::show_video_bitmap();
}

// Frames of a game loop: every event that came is handled, then the quarters are drawn.
void loop_frames(int frames) {
    for (int i = 0; i < frames; ++i) {
        tv::Event ev;
        while (tv::poll_event(&ev)) tv::display_handle_event(ev);
        draw_quarters();
    }
}

// Whether the window's picture, read back from the buffer last presented at the window's size,
// has the four quarters in their places; `seen` says what it has.
bool shows_quarters(tv::detail::Renderer& r, int w, int h, std::string& seen) {
    Image shown(w, h);
    if (!r.download_render_target(0, w, h, shown.rgba.data())) {
        seen = "no picture of " + std::to_string(w) + " x " + std::to_string(h);
        return false;
    }
    const Colour want[4] = {Colour(255, 0, 0), Colour(0, 255, 0), Colour(0, 0, 255),
                            Colour(255, 255, 0)};
    const int xs[2] = {w / 4, w * 3 / 4}, ys[2] = {h / 4, h * 3 / 4};
    seen = "quarters";
    bool all = true;
    for (int i = 0; i < 4; ++i) {
        const Colour got = shown.at(xs[i % 2], ys[i / 2]);
        seen += " " + tv::test::format_colour(got);
        all = all && got == want[i];
    }
    return all;
}

// A program leaving full screen has a resize to the screen's size, and the window is sized
// down by the next frame; the events may come in either order, the one of the larger size
// last. The back buffers follow the size the window has, and the picture shown is the whole
// logical screen in it, not the corner of a larger one.
TEST_F(Screen, TwoResizesOneFrameApartEndAtTheWindowsSize) {
    const struct Case {
        const char* name;
        bool larger_event_last;  // pushed once the window has its last size
    } cases[] = {{"in the order the window was sized", false},
                 {"the full screen's event last", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnDisplay display(320, 240, 320, 240);
        if (!display.opened) continue;
        draw_quarters();
        if (!c.larger_event_last) resize_window(1280, 1024);
        loop_frames(1);
        resize_window(500, 300);
        if (c.larger_event_last) push_resize_event(1280, 1024);
        loop_frames(3);
        EXPECT_EQ(tv::last_error(), "");
        std::string seen;
        EXPECT_TRUE(shows_quarters(renderer(), 500, 300, seen)) << seen;
    }
}

// A bitmap first drawn mid-frame is uploaded then, which may submit what the frame recorded so
// far: the 2D drawing after it still covers the window with the logical screen, clip and all.
TEST_F(Screen, DrawingAfterAMidFrameUploadKeepsTheLogicalSize) {
    const struct Case {
        const char* name;
        int window_w, window_h, logical_w, logical_h;
        bool clipped;
    } cases[] = {
        {"logical half the window", 320, 240, 160, 120, false},
        {"logical twice the window", 320, 240, 640, 480, false},
        {"logical half the window, clipped", 320, 240, 160, 120, true},
    };
    const Colour background(20, 40, 60), red(255, 0, 0), green(0, 255, 0), blue(0, 0, 255);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnDisplay display(c.window_w, c.window_h, c.logical_w, c.logical_h);
        if (!display.opened) continue;
        Image expected(c.logical_w, c.logical_h, background);
        tv::clear_to_colour(tv::screen, background);
        tv::rectfill(tv::screen, 4, 4, 12, 8, red);
        expected.fill(4, 4, 8, 4, red);
        // The clip keeps the right half of the sprite and the rectangle after it.
        if (c.clipped) tv::set_clip_rect(12, 0, 100, 100);
        tv::Bitmap* sprite = tv::create_bitmap(8, 4);
        ASSERT_NE(sprite, nullptr);
        tv::clear_to_colour(sprite, green);
        tv::draw_sprite(sprite, 8, 8);
        expected.fill(c.clipped ? 12 : 8, 8, c.clipped ? 4 : 8, 4, green);
        tv::rectfill(tv::screen, 8, 16, 24, 20, blue);
        expected.fill(c.clipped ? 12 : 8, 16, c.clipped ? 12 : 16, 4, blue);
        tv::clear_clip_rect();
        EXPECT_TRUE(images_match(screen_image(), expected, c.name));
        tv::destroy_bitmap(sprite);
    }
}

TEST_F(Screen, TheBoundTargetReadsBackWhileBound) {
    tv::Bitmap* target = tv::create_render_target(32, 24);
    ASSERT_NE(target, nullptr) << tv::last_error();
    const struct Case {
        const char* name;
        std::function<bool(Image&)> read;
    } cases[] = {
        {"getpixel",
         [&](Image& out) {
             out = Image(32, 24);
             for (int y = 0; y < 24; ++y) {
                 for (int x = 0; x < 32; ++x) {
                     const Colour c = tv::getpixel(target, x, y);
                     uint8_t* p = &out.rgba[(static_cast<size_t>(y) * 32 + x) * 4];
                     p[0] = c.r;
                     p[1] = c.g;
                     p[2] = c.b;
                     p[3] = c.a;
                 }
             }
             return true;
         }},
        {"blit into a memory bitmap",
         [&](Image& out) {
             tv::Bitmap* copy = tv::create_bitmap(32, 24);
             if (!copy) return false;
             tv::blit(target, copy, 0, 0, 0, 0, 32, 24);
             out = Image(32, 24);
             out.rgba = copy->pixels;
             tv::destroy_bitmap(copy);
             return true;
         }},
        {"save_bitmap",
         [&](Image& out) {
             const std::string path = output_path("bound_target.png");
             if (!tv::save_bitmap(target, path)) return false;
             tv::Bitmap* loaded = tv::load_bitmap(path);
             std::remove(path.c_str());
             if (!loaded) return false;
             out = Image(loaded->w, loaded->h);
             out.rgba = loaded->pixels;
             tv::destroy_bitmap(loaded);
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(tv::begin_render_target(target)) << tv::last_error();
        tv::clear_render_target(Colour(0, 0, 255));
        tv::rectfill(tv::screen, 0, 0, 16, 12, Colour(255, 0, 0));
        Image expected(32, 24, Colour(0, 0, 255));
        expected.fill(0, 0, 16, 12, Colour(255, 0, 0));
        Image read;
        tv::detail::set_error("");
        EXPECT_TRUE(c.read(read)) << tv::last_error();
        EXPECT_EQ(tv::last_error(), "");
        EXPECT_TRUE(images_match(read, expected, "while bound"));
        // Drawing goes on into the target after the read.
        tv::rectfill(tv::screen, 16, 12, 32, 24, Colour(0, 255, 0));
        tv::end_render_target();
        expected.fill(16, 12, 16, 12, Colour(0, 255, 0));
        EXPECT_TRUE(c.read(read)) << tv::last_error();
        EXPECT_TRUE(images_match(read, expected, "after the end"));
    }
    tv::destroy_bitmap(target);
}

TEST_F(Screen, AFloodFillOnTheBoundTargetReadsItFirst) {
    tv::Bitmap* target = tv::create_render_target(32, 24);
    ASSERT_NE(target, nullptr) << tv::last_error();
    ASSERT_TRUE(tv::begin_render_target(target)) << tv::last_error();
    tv::clear_render_target(Colour(0, 0, 255));
    tv::rectfill(tv::screen, 0, 0, 16, 24, Colour(255, 0, 0));
    tv::flood_fill(target, 20, 5, Colour(0, 255, 0));
    tv::end_render_target();
    Image filled(32, 24, Colour(0, 255, 0));
    filled.fill(0, 0, 16, 24, Colour(255, 0, 0));
    tv::Bitmap* copy = tv::create_bitmap(32, 24);
    ASSERT_NE(copy, nullptr);
    tv::blit(target, copy, 0, 0, 0, 0, 32, 24);
    Image copied(32, 24);
    copied.rgba = copy->pixels;
    EXPECT_TRUE(images_match(copied, filled, "flood fill"));
    tv::destroy_bitmap(copy);
    tv::destroy_bitmap(target);
}

}  // namespace
