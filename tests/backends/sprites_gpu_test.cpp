// sprites_gpu_test.cpp: every textured path shows a render target upright on a real backend,
// also a target drawn into on the CPU and uploaded, and mirrored sprites mirror.
#include "core/display.h"
#include "core/draw.h"
#include "core/resource.h"
#include "support/gpu_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <utility>

namespace {

using tv::Bitmap;
using tv::Colour;
using tv::test::gpu_height;
using tv::test::gpu_width;
using tv::test::Image;
using tv::test::images_match;

const Colour blue(0, 0, 255), red(255, 0, 0), green(0, 255, 0), black(0, 0, 0);

class Sprites : public tv::test::GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        if (HasFatalFailure()) return;
        tv::clear_to_colour(tv::screen, black);
    }

    // 16x12: blue, red in the top-left quarter, green along the bottom row.
    static void mark(Image& image, int x, int y, bool mirror_x, bool mirror_y) {
        image.fill(x, y, 16, 12, blue);
        image.fill(mirror_x ? x + 8 : x, mirror_y ? y + 6 : y, 8, 6, red);
        image.fill(x, mirror_y ? y : y + 11, 16, 1, green);
    }
};

TEST_F(Sprites, EveryTexturedPathShowsATargetUpright) {
    Bitmap* t = tv::create_render_target(16, 12);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(tv::begin_render_target(t));
    tv::clear_render_target(blue);
    tv::rectfill(tv::screen, 0, 0, 8, 6, red);
    tv::rectfill(tv::screen, 0, 11, 16, 12, green);
    tv::end_render_target();

    struct Path {
        const char* name;
        std::function<void(Bitmap*, float, float)> draw;
        bool mirror_x, mirror_y;
    };
    const Path paths[] = {
        {"draw_sprite_rotated",
         [](Bitmap* b, float x, float y) { tv::draw_sprite_rotated(b, x + 8, y + 6, 0); }, false,
         false},
        {"draw_sprite_rotated_stretched",
         [](Bitmap* b, float x, float y) {
             tv::draw_sprite_rotated_stretched(b, x + 8, y + 6, 0, 16, 12);
         },
         false, false},
        {"draw_sprite_region_rotated",
         [](Bitmap* b, float x, float y) {
             tv::draw_sprite_region_rotated(b, 0, 0, 16, 12, x, y, 16, 12, 0, 0, 0);
         },
         false, false},
        {"draw_sprite_region_flipped",
         [](Bitmap* b, float x, float y) {
             tv::draw_sprite_region_flipped(b, 0, 0, 16, 12, x, y, 16, 12, false, false, false);
         },
         false, false},
        {"draw_sprite_batch",
         [](Bitmap* b, float x, float y) {
             tv::SpriteInstance s;
             s.x = x + 8;
             s.y = y + 6;
             tv::draw_sprite_batch(b, {s});
         },
         false, false},
        {"masked_blit",
         [](Bitmap* b, float x, float y) { tv::masked_blit(b, tv::screen, 0, 0, x, y, 16, 12); },
         false, false},
        {"draw_sprite_h_flip", [](Bitmap* b, float x, float y) { tv::draw_sprite_h_flip(b, x, y); },
         true, false},
        {"draw_sprite_v_flip", [](Bitmap* b, float x, float y) { tv::draw_sprite_v_flip(b, x, y); },
         false, true},
    };
    Image expected(gpu_width, gpu_height, black);
    float x = 20;
    for (const Path& p : paths) {
        p.draw(t, x, 40);
        mark(expected, int(x), 40, p.mirror_x, p.mirror_y);
        x += 40;
    }
    EXPECT_TRUE(images_match(read_screen(), expected, "paths"));
    tv::destroy_bitmap(t);
}

// A target drawn into on the CPU is uploaded; drawing on it with the GPU afterwards and showing
// it must agree on which row is the top.
TEST_F(Sprites, ATargetDrawnOnTheCpuStaysUpright) {
    Bitmap* t = tv::create_render_target(16, 12);
    ASSERT_NE(t, nullptr);
    tv::clear_to_colour(t, blue);      // memory copy, uploaded on the next use
    tv::rectfill(t, 0, 0, 8, 6, red);  // memory path: uploads at once
    EXPECT_FALSE(t->pixels_dirty);
    ASSERT_TRUE(tv::begin_render_target(t));
    tv::rectfill(tv::screen, 0, 11, 16, 12, green);  // GPU path into the same target
    tv::end_render_target();
    tv::draw_sprite(t, 100, 60);
    Image expected(gpu_width, gpu_height, black);
    mark(expected, 100, 60, false, false);
    EXPECT_TRUE(images_match(read_screen(), expected, "cpu then gpu"));

    // And read back on the CPU, the rows are in image order.
    EXPECT_EQ(tv::getpixel(t, 1, 1), red);
    EXPECT_EQ(tv::getpixel(t, 1, 11), green);
    EXPECT_EQ(tv::getpixel(t, 12, 3), blue);
    tv::destroy_bitmap(t);
}

TEST_F(Sprites, MemoryShapesOnAnUnboundTargetShowAtOnce) {
    Bitmap* t = tv::create_render_target(16, 16);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(tv::begin_render_target(t));
    tv::clear_render_target(black);
    tv::end_render_target();
    tv::circlefill(t, 4, 3, 1, green);  // 5 pixels, uploaded by the shape
    tv::draw_sprite(t, 200, 100);
    const Image screen = read_screen();
    int lit = 0;
    for (int y = 100; y < 116; ++y)
        for (int px = 200; px < 216; ++px) lit += screen.at(px, y) == green;
    EXPECT_EQ(lit, 5);
    for (const auto& p : {std::pair<int, int>{4, 3}, {4, 2}, {4, 4}, {3, 3}, {5, 3}})
        EXPECT_EQ(screen.at(200 + p.first, 100 + p.second), green) << p.first << "," << p.second;
    tv::destroy_bitmap(t);
}

// A nearest texture that asks for anisotropy is still drawn with its texels as they are: every
// pixel of the sprite, turned and shrunk or turned and enlarged, is exactly one of its texels.
TEST_F(Sprites, ANearestTextureAskingForAnisotropyStaysCrisp) {
    constexpr int side = 36;
    Bitmap* noise = tv::create_bitmap(side, side);
    ASSERT_NE(noise, nullptr);
    noise->filter = 0;
    noise->mipmaps = 0;
    noise->anisotropy = 4.0f;
    std::set<uint32_t> texels;
    uint32_t state = 0x2545f491u;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            state = state * 1664525u + 1013904223u;
            // Opaque, and never the black around the sprites.
            const Colour c(uint8_t(state >> 24), uint8_t(state >> 16), uint8_t(state >> 8) | 1);
            tv::putpixel(noise, x, y, c);
            texels.insert(uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b);
        }
    struct Case {
        const char* name;
        float scale;
        float cx, cy;
    };
    const Case cases[] = {{"0.34x", 0.34f, 60, 60}, {"2.5x", 2.5f, 190, 120}};
    for (const Case& c : cases) {
        const int w = int(side * c.scale + 0.5f);
        tv::draw_sprite_rotated_stretched(noise, c.cx, c.cy, 33.0f, w, w);
    }
    const Image screen = read_screen();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int reach = int(side * c.scale);  // past the turned corners
        int drawn = 0, blended = 0;
        for (int y = int(c.cy) - reach; y <= int(c.cy) + reach; ++y)
            for (int x = int(c.cx) - reach; x <= int(c.cx) + reach; ++x) {
                const Colour p = screen.at(x, y);
                if (p == black) continue;
                ++drawn;
                blended += texels.count(uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | p.b) == 0;
            }
        EXPECT_GT(drawn, int(side * side * c.scale * c.scale) / 2);
        EXPECT_EQ(blended, 0) << "pixels of no texel's colour among " << drawn;
    }
    tv::destroy_bitmap(noise);
}

}  // namespace
