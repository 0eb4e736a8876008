// blend2d_gpu_test.cpp: 2D blending and submission order that every backend must show alike:
// every primitive under every blend equation, translucent drawing into an opaque target, text
// after a target sprite, and a bitmap changed on the CPU between two draws of one batch.
#include "core/display.h"
#include "core/draw.h"
#include "core/font.h"
#include "core/resource.h"
#include "support/gpu_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using tv::Bitmap;
using tv::BlendMode;
using tv::Colour;
using tv::detail::PrimitiveType;
using tv::detail::Vertex2D;
using tv::test::gpu_height;
using tv::test::gpu_width;
using tv::test::Image;
using tv::test::images_match;

class Blend2D : public tv::test::GpuTest {};

Vertex2D vertex(float x, float y, Colour c) {
    return Vertex2D{x, y, 0, 0, c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f};
}

// One channel of an 8-bit blend: source and destination times their factors, clamped, rounded.
enum Factor { One, SrcAlpha, OneMinusSrcAlpha, DstColour, OneMinusSrcColour };
uint8_t blend_channel(float s, float sa, float d, Factor fs, Factor fd) {
    auto f = [&](Factor x) {
        switch (x) {
        case One: return 1.0f;
        case SrcAlpha: return sa;
        case OneMinusSrcAlpha: return 1.0f - sa;
        case DstColour: return d;
        case OneMinusSrcColour: return 1.0f - s;
        }
        return 0.0f;
    };
    const float v = s * f(fs) + d * f(fd);
    return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

bool near(Colour a, Colour b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance && std::abs(a.a - b.a) <= tolerance;
}

// Points and lines blend as triangles do: by the mode, and by the premultiplied switch in the
// alpha mode, also for a mode past the last, which behaves as the alpha mode.
TEST_F(Blend2D, EveryPrimitiveFollowsTheModeAndThePremultipliedSwitch) {
    struct Case {
        const char* name;
        BlendMode mode;
        bool premultiplied;
        Factor source, destination;
    };
    const Case cases[] = {
        {"alpha", BlendMode::Alpha, false, SrcAlpha, OneMinusSrcAlpha},
        {"alpha premultiplied", BlendMode::Alpha, true, One, OneMinusSrcAlpha},
        {"additive", BlendMode::Additive, false, One, One},
        {"multiply", BlendMode::Multiply, false, DstColour, OneMinusSrcAlpha},
        {"screen", BlendMode::Screen, false, One, OneMinusSrcColour},
        {"premultiplied", BlendMode::Premultiplied, false, One, OneMinusSrcAlpha},
        {"past the last", static_cast<BlendMode>(42), false, SrcAlpha, OneMinusSrcAlpha},
        {"past the last premultiplied", static_cast<BlendMode>(42), true, One,
         OneMinusSrcAlpha},
    };
    struct Primitive {
        const char* name;
        PrimitiveType type;
    };
    const Primitive primitives[] = {{"triangles", PrimitiveType::Triangles},
                                    {"lines", PrimitiveType::Lines},
                                    {"points", PrimitiveType::Points}};
    const Colour background(60, 120, 200, 255);
    const Colour source(200, 100, 40, 128);
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(renderer().create_render_target(32, 32, texture, framebuffer));
    for (const Case& c : cases) {
        for (const Primitive& p : primitives) {
            SCOPED_TRACE(std::string(c.name) + ", " + p.name);
            std::string error;
            ASSERT_TRUE(renderer().begin_render_target(framebuffer, 32, 32, error));
            ASSERT_TRUE(renderer().clear_frame(background.r / 255.0f, background.g / 255.0f,
                                               background.b / 255.0f, 1.0f));
            renderer().set_blend_mode(c.mode);
            renderer().set_premultiplied_alpha(c.premultiplied);
            ASSERT_TRUE(renderer().begin_2d(32, 32));
            // Each covers pixel (16, 16) well inside: no rasterisation rule decides it.
            if (p.type == PrimitiveType::Triangles) {
                fill_rect(8, 8, 16, 16, source);
            } else if (p.type == PrimitiveType::Lines) {
                const Vertex2D v[2] = {vertex(4, 16.5f, source), vertex(28, 16.5f, source)};
                renderer().submit_2d(PrimitiveType::Lines, v, 2, 0);
            } else {
                const Vertex2D v[1] = {vertex(16.5f, 16.5f, source)};
                renderer().submit_2d(PrimitiveType::Points, v, 1, 0);
            }
            ASSERT_TRUE(renderer().end_render_target(error));
            const Image image = read_target(framebuffer, 32, 32);
            const Colour got = image.at(16, 16);
            auto channel = [&](uint8_t s, uint8_t d) {
                return blend_channel(s / 255.0f, source.a / 255.0f, d / 255.0f, c.source,
                                     c.destination);
            };
            // The alpha channel is composited as coverage (the additive mode adds it).
            const Colour expected(
                channel(source.r, background.r), channel(source.g, background.g),
                channel(source.b, background.b),
                blend_channel(source.a / 255.0f, source.a / 255.0f, 1.0f, One,
                              c.mode == BlendMode::Additive ? One : OneMinusSrcAlpha));
            // One step: drivers may round a blended 8-bit value either way.
            EXPECT_TRUE(near(got, expected, 1))
                << "got " << tv::test::format_colour(got) << ", expected "
                << tv::test::format_colour(expected);
            renderer().set_premultiplied_alpha(false);
            renderer().set_blend_mode(BlendMode::Alpha);
        }
    }
    renderer().destroy_render_target(texture, framebuffer);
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
