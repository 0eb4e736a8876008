// drawing_gpu_test.cpp: the library's 2D drawing, render targets, text and read-back on the
// screen of a real backend, through the public interface only.
#include "core/display.h"
#include "core/draw.h"
#include "core/error.h"
#include "core/font.h"
#include "core/resource.h"
#include "support/gpu_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using tv::BlendMode;
using tv::Colour;
using tv::test::gpu_height;
using tv::test::gpu_width;
using tv::test::Image;
using tv::test::images_match;

// Every test starts from the state SetUp leaves: no clip rectangle, Alpha blending and a black
// screen. The expected images below are built from that black and compared with what is read back.
class Drawing : public tv::test::GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the calls below would still run after it.
        if (HasFatalFailure()) return;
        // Clip and blend mode are set through free functions and are not members of the fixture,
        // so a test that stopped early can leave them changed for the next one.
        tv::clear_clip_rect();
        tv::set_blend_mode(BlendMode::Alpha);
        tv::clear_to_colour(tv::screen, Colour(0, 0, 0));
    }

    // A 16x12 render target: blue, red in its top-left quarter, green along its bottom row.
    tv::Bitmap* make_marked_target() {
        // The caller owns the returned bitmap and must pass it to destroy_bitmap. Null comes back,
        // with a failure recorded, if creation fails.
        tv::Bitmap* b = tv::create_render_target(16, 12);
        // EXPECT and a plain return, because the ASSERT macros compile only in functions returning
        // void.
        EXPECT_NE(b, nullptr);
        if (!b) return nullptr;
        EXPECT_TRUE(tv::begin_render_target(b));
        tv::clear_render_target(Colour(0, 0, 255));
        // Between begin and end, tv::screen stands for the target. The last two coordinates of
        // rectfill are exclusive: 0, 0, 8, 6 covers 8x6 pixels, and 0, 11, 16, 12 covers row 11
        // alone.
        tv::rectfill(tv::screen, 0, 0, 8, 6, Colour(255, 0, 0));
        tv::rectfill(tv::screen, 0, 11, 16, 12, Colour(0, 255, 0));
        tv::end_render_target();
        return b;
    }

    // Where make_marked_target's image lands when drawn at (x, y) scaled by k.
    static void expect_marked(Image& expected, int x, int y, int k) {
        // Unlike rectfill, fill takes a width and a height. The order matters: blue covers the
        // whole area first, then red and green go over it.
        expected.fill(x, y, 16 * k, 12 * k, Colour(0, 0, 255));
        expected.fill(x, y, 8 * k, 6 * k, Colour(255, 0, 0));
        expected.fill(x, y + 11 * k, 16 * k, k, Colour(0, 255, 0));
    }

    // The backend's name is part of the file name, so runs on different backends can share a
    // directory. With the variable unset or empty, "screen.png" on Vulkan becomes
    // "./vulkan_screen.png".
    static std::string output_path(const char* name) {
        const char* dir = std::getenv("TORVAK_TEST_OUTPUT");
        return std::string(dir && *dir ? dir : ".") + "/" + tv::test::gpu_backend_name() + "_" +
               name;
    }
};

TEST_F(Drawing, ARedRectfillReadsBackRed) {
    tv::rectfill(tv::screen, 0, 0, 20, 20, Colour(255, 0, 0));
    EXPECT_EQ(tv::getpixel(tv::screen, 10, 10), Colour(255, 0, 0));
    Image expected(gpu_width, gpu_height, Colour(0, 0, 0));
    expected.fill(0, 0, 20, 20, Colour(255, 0, 0));
    EXPECT_TRUE(images_match(read_screen(), expected, "rectfill"));
    // Clamped to the screen: only the visible part is drawn.
    tv::rectfill(tv::screen, -50, -50, 5, 5, Colour(0, 255, 0));
    // The rest of the red square must survive, so this fill goes over the earlier expectation
    // instead of starting a new one.
    expected.fill(0, 0, 5, 5, Colour(0, 255, 0));
    EXPECT_TRUE(images_match(read_screen(), expected, "clamped"));
}

TEST_F(Drawing, GetpixelAndPutpixelOnTheScreen) {
    // Put, cleared and put again: the pixel ends up coloured only if the clear keeps its place
    // between the two draws.
    tv::putpixel(tv::screen, 5, 7, Colour(10, 200, 30));
    tv::clear_to_colour(tv::screen, Colour(0, 0, 0));
    tv::putpixel(tv::screen, 5, 7, Colour(10, 200, 30));
    EXPECT_EQ(tv::getpixel(tv::screen, 5, 7), Colour(10, 200, 30));
    EXPECT_EQ(tv::getpixel(tv::screen, 6, 7), Colour(0, 0, 0));
    EXPECT_EQ(tv::getpixel(tv::screen, -1, 7), Colour(0, 0, 0)) << "outside: opaque black";
}

TEST_F(Drawing, EveryBlendModeAgainstAKnownBackground) {
    struct Case {
        const char* name;
        BlendMode mode;
        Colour expected;  // (200, 100, 40, 128) over (60, 120, 200)
    };
    // The straight-alpha rows of the renderer's blend table, worked out by hand.
    const Case cases[] = {
        {"alpha", BlendMode::Alpha, Colour(130, 110, 120)},
        {"additive", BlendMode::Additive, Colour(255, 220, 240)},
        {"multiply", BlendMode::Multiply, Colour(77, 107, 131)},
        {"screen", BlendMode::Screen, Colour(213, 173, 209)},
        {"premultiplied", BlendMode::Premultiplied, Colour(230, 160, 140)},
    };
    // With a = 128/255, about 0.502, red (200 over 60) works out as follows. Alpha: 200a + 60(1 -
    // a) = 130. Additive: 200 + 60, clamped to 255. Multiply: 200 * 60 / 255 + 60(1 - a) = 77.
    // Screen: 200 + 60 - 47 = 213. Premultiplied: 200 + 60(1 - a) = 230. Additive and Screen
    // ignore the source alpha.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::set_blend_mode(BlendMode::Alpha);
        tv::clear_to_colour(tv::screen, Colour(60, 120, 200));
        tv::set_blend_mode(c.mode);
        tv::rectfill(tv::screen, 10, 10, 30, 30, Colour(200, 100, 40, 128));
        // The mode changes back before the read-back, so the rectangle must keep the mode it was
        // submitted with. If it took the later one, every case would give the Alpha result.
        tv::set_blend_mode(BlendMode::Alpha);
        Image expected(gpu_width, gpu_height, Colour(60, 120, 200));
        expected.fill(10, 10, 20, 20, c.expected);
        // One step: drivers may round a blended 8-bit value either way.
        EXPECT_TRUE(images_match(read_screen(), expected, c.name, 1, false));
    }
}

TEST_F(Drawing, ClipRectanglesLimitDrawing) {
    tv::set_clip_rect(10, 20, 30, 40);
    tv::rectfill(tv::screen, 0, 0, gpu_width, gpu_height, Colour(255, 255, 0));
    tv::clear_clip_rect();
    // This square lies wholly outside the old clip, so it shows only if the clip is really gone,
    // while the yellow fill must stay clipped.
    tv::rectfill(tv::screen, 100, 100, 110, 110, Colour(0, 255, 255));
    Image expected(gpu_width, gpu_height, Colour(0, 0, 0));
    expected.fill(10, 20, 30, 40, Colour(255, 255, 0));
    expected.fill(100, 100, 10, 10, Colour(0, 255, 255));
    EXPECT_TRUE(images_match(read_screen(), expected, "clipped"));
    int x = 0, y = 0, w = 0, h = 0;
    EXPECT_FALSE(tv::get_clip_rect(&x, &y, &w, &h));
}

TEST_F(Drawing, RenderTargetsAreDrawnUpright) {
    tv::Bitmap* target = make_marked_target();
    ASSERT_NE(target, nullptr);
    tv::draw_sprite(target, 100, 50);
    tv::blit(target, tv::screen, 0, 0, 200, 50, 16, 12);
    tv::stretch_blit(target, tv::screen, 0, 0, 16, 12, 300, 50, 32, 24);
    tv::SpriteParams params;
    // SpriteParams places the sprite by its centre: adding half of 16x12 puts the top-left corner
    // at (400, 50).
    params.x = 400 + 8;
    params.y = 50 + 6;
    tv::draw_sprite_ex(target, params);
    tv::draw_sprite_stretched(target, 500, 50, 32, 24);
    const Image screen = read_screen();
    // At natural size every pixel is exact.
    Image expected(gpu_width, gpu_height, Colour(0, 0, 0));
    expect_marked(expected, 100, 50, 1);
    expect_marked(expected, 200, 50, 1);
    expect_marked(expected, 400, 50, 1);
    // A copy, so that the stretched areas can be blacked out for the exact comparison while screen
    // keeps them for the checks below.
    Image natural = screen;
    natural.fill(300, 50, 32, 24, Colour(0, 0, 0));
    natural.fill(500, 50, 32, 24, Colour(0, 0, 0));
    EXPECT_TRUE(images_match(natural, expected, "upright"));
    // Stretched, a target filters linearly: its edges blend, the middle of each region does not.
    for (int x : {300, 500}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(screen.at(x + 4, 50 + 4), Colour(255, 0, 0)) << "red at the top left";
        EXPECT_EQ(screen.at(x + 24, 50 + 4), Colour(0, 0, 255));
        EXPECT_EQ(screen.at(x + 24, 50 + 16), Colour(0, 0, 255));
        // At twice the size, row 23 samples source row 23.5 / 2 = 11.75, past the centre of the
        // last row at 11.5, so it is pure green. Row 22 samples at 11.25 and would mix in blue.
        EXPECT_EQ(screen.at(x + 16, 50 + 23), Colour(0, 255, 0)) << "green along the bottom";
    }
    tv::destroy_bitmap(target);
}

TEST_F(Drawing, NestedRenderTargetsRestore) {
    tv::Bitmap* outer = tv::create_render_target(64, 48);
    tv::Bitmap* inner = tv::create_render_target(16, 12);
    ASSERT_TRUE(outer && inner);
    ASSERT_TRUE(tv::begin_render_target(outer));
    tv::clear_render_target(Colour(255, 0, 0));
    ASSERT_TRUE(tv::begin_render_target(inner));
    // screen_width follows the active target: 16 inside the inner one, 64 once that ends, then the
    // real screen's width.
    EXPECT_EQ(tv::screen_width(), 16);
    tv::clear_render_target(Colour(0, 255, 0));
    tv::end_render_target();
    EXPECT_EQ(tv::screen_width(), 64);
    // Back on the outer target, at its own size.
    tv::rectfill(tv::screen, 32, 24, 64, 48, Colour(0, 0, 255));
    tv::draw_sprite(inner, 0, 0);
    tv::end_render_target();
    EXPECT_EQ(tv::screen_width(), gpu_width);
    tv::draw_sprite(outer, 10, 10);
    Image expected(gpu_width, gpu_height, Colour(0, 0, 0));
    expected.fill(10, 10, 64, 48, Colour(255, 0, 0));
    // The outer target's blue quarter starts at (32, 24) within it, and the sprite is drawn at
    // (10, 10), so both offsets add up.
    expected.fill(10 + 32, 10 + 24, 32, 24, Colour(0, 0, 255));
    expected.fill(10, 10, 16, 12, Colour(0, 255, 0));
    EXPECT_TRUE(images_match(read_screen(), expected, "nested"));
    tv::destroy_bitmap(inner);
    tv::destroy_bitmap(outer);
}

TEST_F(Drawing, SavingTheScreenWritesTheClearColour) {
    tv::clear_to_colour(tv::screen, Colour(10, 20, 30));
    const std::string path = output_path("screen.png");
    ASSERT_TRUE(tv::save_bitmap(tv::screen, path)) << tv::last_error();
    tv::Bitmap* saved = tv::load_bitmap(path);
    ASSERT_NE(saved, nullptr) << tv::last_error();
    // The size is checked first because the pixel data is then put whole into an image of the
    // screen's size.
    ASSERT_EQ(saved->w, gpu_width);
    ASSERT_EQ(saved->h, gpu_height);
    Image actual(gpu_width, gpu_height);
    actual.rgba = saved->pixels;
    EXPECT_TRUE(images_match(actual, Image(gpu_width, gpu_height, Colour(10, 20, 30)), "saved"));
    tv::destroy_bitmap(saved);
    std::remove(path.c_str());
}

TEST_F(Drawing, AtlasTextLightsPixelsInsideItsBoxOnly) {
    TTF_Font* font = tv::get_default_monospace_font();
    ASSERT_NE(font, nullptr);
    const std::string text = "Hello, GPU";
    const int x = 100, y = 80;
    tv::textout(font, x, y, Colour(255, 255, 255), text);
    const int w = tv::text_length(font, text), h = tv::text_height(font);
    ASSERT_GT(w, 0);
    ASSERT_GT(h, 0);
    const Image screen = read_screen();
    long inside = 0, outside = 0;
    for (int py = 0; py < gpu_height; ++py) {
        for (int px = 0; px < gpu_width; ++px) {
            const Colour c = screen.at(px, py);
            // Any pixel that is not pure black counts as lit, including the faint edges of glyphs.
            if (c.r == 0 && c.g == 0 && c.b == 0) continue;
            const bool in_box = px >= x && px < x + w && py >= y && py < y + h;
            ++(in_box ? inside : outside);
        }
    }
    EXPECT_GT(inside, 50) << "the glyphs are drawn";
    EXPECT_EQ(outside, 0) << "nothing lit outside the text's box";
}

TEST_F(Drawing, TheNormalPassTurnsNormalsWithTheSprite) {
    // A sprite whose normal map points right everywhere: (1, 0, 0) stored as (255, 128, 128).
    tv::Bitmap* sprite = tv::create_bitmap(4, 4);
    tv::Bitmap* normals = tv::create_bitmap(4, 4);
    ASSERT_TRUE(sprite && normals);
    tv::clear_to_colour(sprite, Colour(255, 255, 255));
    tv::clear_to_colour(normals, Colour(255, 128, 128));
    tv::set_normal_map(sprite, normals);
    tv::Bitmap* target = tv::create_render_target(32, 32);
    ASSERT_NE(target, nullptr);
    // The lambdas capture nothing, so they convert to plain function pointers.
    struct Case {
        const char* name;
        void (*draw)(tv::Bitmap*);
        Colour expected;
    };
    const Case cases[] = {
        {"as it is", [](tv::Bitmap* b) { tv::draw_sprite(b, 14, 14); }, Colour(255, 128, 128)},
        // Turned a quarter clockwise on screen, right becomes down: (0, -1, 0) with y up.
        {"turned 90 degrees", [](tv::Bitmap* b) { tv::draw_sprite_rotated(b, 16, 16, 90); },
         Colour(128, 0, 128)},
        {"mirrored", [](tv::Bitmap* b) { tv::draw_sprite_h_flip(b, 14, 14); }, Colour(0, 128, 128)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(tv::begin_normal_pass(target));
        c.draw(sprite);
        tv::end_normal_pass();
        const Image image = read_target(target->framebuffer, 32, 32);
        // One step: the encoding of a turned normal rounds either way.
        const Colour centre = image.at(15, 15);
        // A component n is stored as (n + 1) / 2 * 255, so -1, 0 and 1 become 0, 128 and 255.
        // Mirroring turns (1, 0, 0) into (-1, 0, 0), stored as (0, 128, 128).
        EXPECT_NEAR(centre.r, c.expected.r, 1);
        EXPECT_NEAR(centre.g, c.expected.g, 1);
        EXPECT_NEAR(centre.b, c.expected.b, 1);
        EXPECT_EQ(centre.a, 255);
        // Alpha tells the two apart: 255 where a sprite was drawn, 0 where the target holds only
        // its cleared normal.
        EXPECT_EQ(image.at(2, 2), Colour(128, 128, 255, 0)) << "the flat normal elsewhere";
    }
    tv::destroy_bitmap(target);
    // The sprite goes before the normal map it was given, so no live sprite refers to a destroyed
    // map.
    tv::destroy_bitmap(sprite);
    tv::destroy_bitmap(normals);
}

}  // namespace
