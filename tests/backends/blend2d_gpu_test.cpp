// blend2d_gpu_test.cpp: 2D blending and submission order through the public calls, alike on
// every backend: translucent drawing into an opaque target, text after a target sprite, and a
// bitmap changed on the CPU between two draws of one batch.
#include "core/display.h"
#include "core/draw.h"
#include "core/font.h"
#include "core/resource.h"
#include "support/gpu_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

using tv::Bitmap;
using tv::Colour;
using tv::test::gpu_height;
using tv::test::gpu_width;
using tv::test::Image;
using tv::test::images_match;

class Blend2D : public tv::test::GpuTest {};

bool near(Colour a, Colour b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance && std::abs(a.a - b.a) <= tolerance;
}

// A translucent fill into an opaque target leaves it opaque: shown afterwards, the target looks
// as it did inside, whatever lies under it.
TEST_F(Blend2D, TranslucentDrawingLeavesAnOpaqueTargetOpaque) {
    Bitmap* t = tv::create_render_target(16, 16);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(tv::begin_render_target(t));
    tv::clear_render_target(Colour(0, 0, 255));
    tv::rectfill(tv::screen, 0, 0, 16, 16, Colour(255, 0, 0, 128));
    tv::end_render_target();
    tv::clear_to_colour(tv::screen, Colour(255, 255, 255));
    tv::draw_sprite(t, 40, 40);
    const Image image = read_screen();
    const Colour got = image.at(48, 48);
    EXPECT_TRUE(near(got, Colour(128, 0, 127, 255), 1)) << "got " << tv::test::format_colour(got);
    EXPECT_TRUE(near(tv::getpixel(t, 8, 8), Colour(128, 0, 127, 255), 1))
        << "the target holds " << tv::test::format_colour(tv::getpixel(t, 8, 8));
    tv::destroy_bitmap(t);
}

// Text drawn one-off (a byte outside 32..126) comes from SDL_ttf with straight alpha: after a
// target sprite, which draws premultiplied, it looks as it does on its own.
TEST_F(Blend2D, OneOffTextAfterATargetSpriteIsStraightAlpha) {
    TTF_Font* font = tv::get_default_monospace_font();
    if (!font) GTEST_SKIP() << "no default font on this machine";
    Bitmap* t = tv::create_render_target(4, 4);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(tv::begin_render_target(t));
    tv::clear_render_target(Colour(0, 0, 255));
    tv::end_render_target();
    const std::string text = "Caf\xc3\xa9 ok";
    auto draw = [&](bool sprite_first) {
        tv::clear_to_colour(tv::screen, Colour(0, 0, 0));
        if (sprite_first) tv::draw_sprite(t, 300, 300);
        tv::textout(font, 20, 20, Colour(255, 255, 255), text);
        if (!sprite_first) tv::draw_sprite(t, 300, 300);
        return read_screen();
    };
    const Image alone = draw(false);
    const Image after_sprite = draw(true);
    EXPECT_TRUE(images_match(after_sprite, alone, "one-off text after a target sprite"));
    tv::destroy_bitmap(t);
}

// A bitmap drawn, changed on the CPU and drawn again in one frame shows each state where it was
// drawn: the upload of the change waits for the pending draw.
TEST_F(Blend2D, ABitmapChangedBetweenTwoDrawsShowsEachState) {
    struct Case {
        const char* name;
        std::function<void(Bitmap*)> change;
    };
    const Colour red(255, 0, 0), blue(0, 0, 255), black(0, 0, 0);
    const Case cases[] = {
        {"cleared", [&](Bitmap* b) { tv::clear_to_colour(b, blue); }},
        {"drawn into", [&](Bitmap* b) { tv::rectfill(b, 0, 0, 8, 8, blue); }},
        {"pixel by pixel",
         [&](Bitmap* b) {
             for (int y = 0; y < 8; ++y)
                 for (int x = 0; x < 8; ++x) tv::putpixel(b, x, y, blue);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bitmap* b = tv::create_bitmap(8, 8);
        ASSERT_NE(b, nullptr);
        tv::clear_to_colour(b, red);
        tv::clear_to_colour(tv::screen, black);
        tv::draw_sprite(b, 10, 10);
        c.change(b);
        tv::draw_sprite(b, 30, 10);
        Image expected(gpu_width, gpu_height, black);
        expected.fill(10, 10, 8, 8, red);
        expected.fill(30, 10, 8, 8, blue);
        EXPECT_TRUE(images_match(read_screen(), expected, c.name));
        tv::destroy_bitmap(b);
    }
}

}  // namespace
