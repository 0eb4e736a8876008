// bloom_gpu_test.cpp: the glow post-process on a real backend: where the glow lands, the
// threshold, the orientation of both kinds of source and the programs' uniforms.
#include "support/gpu_fixture.h"

#include "core/shader_paths.h"
#include "fx3d/surface3d.h"
#include <torvak.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using tv::Colour;
using tv::test::Image;

const Colour black(0, 0, 0), white(255, 255, 255);

class BloomGpu : public tv::test::GpuTest {
protected:
    void TearDown() override {
        tv::destroy_bitmap(source);
        source = nullptr;
        GpuTest::TearDown();
    }

    // A 64 by 64 black source (of the given alpha, in a target) with a white 8 by 8 square at
    // (sx, sy).
    void make_source(bool render_target, int sx, int sy, uint8_t alpha = 255) {
        if (render_target) {
            source = tv::create_render_target(64, 64);
            ASSERT_NE(source, nullptr);
            ASSERT_TRUE(tv::begin_render_target(source));
            tv::clear_render_target(Colour(0, 0, 0, alpha));
            tv::rectfill(tv::screen, float(sx), float(sy), float(sx + 8), float(sy + 8), white);
            tv::end_render_target();
        } else {
            source = tv::create_bitmap(64, 64);
            ASSERT_NE(source, nullptr);
            tv::clear_to_colour(source, black);
            for (int y = sy; y < sy + 8; ++y)
                for (int x = sx; x < sx + 8; ++x) tv::putpixel(source, x, y, white);
        }
    }

    // The game's settings.
    static void configure(tv::Bloom& bloom) {
        bloom.set_threshold(0.22f);
        bloom.set_intensity(2.4f);
        bloom.set_radius(4.2f);
    }

    tv::Bitmap* source = nullptr;
};

TEST_F(BloomGpu, AWhiteSquareGlowsAroundItself) {
    tv::Bloom bloom;
    ASSERT_TRUE(bloom.initialise()) << bloom.error();
    configure(bloom);
    make_source(true, 28, 28);
    bloom.apply(source, 0, 0, 64, 64);
    const Image screen = read_screen();
    EXPECT_EQ(screen.at(31, 31), white);
    // Three pixels outside each side of the square.
    for (const auto& [x, y] :
         {std::pair{38, 31}, std::pair{24, 31}, std::pair{31, 38}, std::pair{31, 24}}) {
        EXPECT_GT(screen.at(x, y).r, 0) << x << "," << y;
        EXPECT_EQ(screen.at(x, y).r, screen.at(x, y).b) << "the glow of white is grey";
    }
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{63, 63}, std::pair{0, 63}}) {
        EXPECT_EQ(screen.at(x, y), black) << x << "," << y;
    }
    // Nothing is drawn outside the rectangle.
    EXPECT_EQ(screen.at(70, 31), black);
}

TEST_F(BloomGpu, ThresholdOneGivesNoGlow) {
    tv::Bloom bloom;
    ASSERT_TRUE(bloom.initialise()) << bloom.error();
    configure(bloom);
    bloom.set_threshold(1.0f);
    make_source(true, 28, 28);
    bloom.apply(source, 0, 0, 64, 64);
    const Image screen = read_screen();
    EXPECT_EQ(screen.at(31, 31), white);
    EXPECT_EQ(screen.at(38, 31), black);
    EXPECT_EQ(screen.at(27, 31), black);
}

// The source and its glow come out the right way up, from a memory bitmap as from a target.
TEST_F(BloomGpu, GlowFollowsTheSourceWhicheverWayItIsStored) {
    for (bool render_target : {false, true}) {
        SCOPED_TRACE(render_target ? "render target" : "memory bitmap");
        tv::destroy_bitmap(source);
        tv::clear_to_colour(tv::screen, black);
        tv::Bloom bloom;
        ASSERT_TRUE(bloom.initialise()) << bloom.error();
        configure(bloom);
        make_source(render_target, 4, 4);
        bloom.apply(source, 100, 200, 64, 64);
        const Image screen = read_screen();
        EXPECT_EQ(screen.at(107, 207), white);
        EXPECT_EQ(screen.at(107, 259), black);
        // Glow below the square, none at the mirrored place near the bottom.
        EXPECT_GT(screen.at(107, 215).r, 0);
        EXPECT_EQ(screen.at(107, 252), black);
        EXPECT_GT(screen.at(115, 207).r, 0);
        EXPECT_EQ(screen.at(152, 207), black);
    }
}

// The composite works on premultiplied colour: the glow of a transparent source is the glow of
// an opaque black one over black, and a translucent source leaves an opaque target opaque.
TEST_F(BloomGpu, GlowOverTranslucentContentIsPremultiplied) {
    tv::Bloom bloom;
    ASSERT_TRUE(bloom.initialise()) << bloom.error();
    configure(bloom);
    make_source(true, 28, 28, 0);
    bloom.apply(source, 0, 0, 64, 64);
    tv::destroy_bitmap(source);
    make_source(true, 28, 28);
    bloom.apply(source, 100, 0, 64, 64);
    const Image screen = read_screen();
    for (const auto& [x, y] : {std::pair{31, 31}, std::pair{38, 31}, std::pair{31, 24}}) {
        const Colour clear = screen.at(x, y), opaque = screen.at(100 + x, y);
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        EXPECT_GT(opaque.r, 0);
        EXPECT_NEAR(clear.r, opaque.r, 1);
        EXPECT_NEAR(clear.g, opaque.g, 1);
        EXPECT_NEAR(clear.b, opaque.b, 1);
    }

    tv::destroy_bitmap(source);
    make_source(true, 28, 28, 140);
    tv::Bitmap* target = tv::create_render_target(64, 64);
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(tv::begin_render_target(target));
    tv::clear_render_target(Colour(0, 0, 255));
    bloom.apply(source, 0, 0, 64, 64);
    tv::end_render_target();
    const Image into = read_target(target->framebuffer, 64, 64);
    tv::destroy_bitmap(target);
    for (const auto& [x, y] : {std::pair{2, 2}, std::pair{38, 31}, std::pair{31, 31}})
        EXPECT_EQ(into.at(x, y).a, 255) << x << "," << y << ": an opaque target stays opaque";
    // Black at 140/255 over blue: the blue shows through by what the source leaves uncovered.
    EXPECT_NEAR(into.at(2, 2).b, 115, 1);
    EXPECT_EQ(into.at(31, 31), white);
}

// An opaque material whose texture has translucent texels leaves that alpha in the 3D surface;
// bloom over the surface into an opaque target still leaves the target opaque.
TEST_F(BloomGpu, GlowOverASurfaceWithTranslucentTexelsStaysOpaque) {
    tv::Bloom bloom;
    ASSERT_TRUE(bloom.initialise()) << bloom.error();
    configure(bloom);
    tv::set_light_3d(tv::Light3D());
    tv::set_local_lights_3d({});
    tv::Surface3D* surface = tv::create_surface_3d(64, 64, 1);
    tv::Bitmap* texel = tv::create_bitmap(1, 1);
    tv::Bitmap* target = tv::create_render_target(64, 64);
    ASSERT_TRUE(surface && texel && target) << tv::last_error();
    tv::putpixel(texel, 0, 0, Colour(255, 255, 255, 140));
    std::vector<tv::Vertex3D> v(4);
    const float corners[4][2] = {{-1, 1}, {1, 1}, {1, -1}, {-1, -1}};
    for (int i = 0; i < 4; ++i) {
        v[i].position[0] = corners[i][0];
        v[i].position[1] = corners[i][1];
        v[i].normal[2] = 1;
    }
    tv::Mesh* square = tv::create_mesh(v, {0, 3, 2, 0, 2, 1});
    ASSERT_NE(square, nullptr) << tv::last_error();
    tv::Material m;
    m.lit = false;
    m.cull = 2;
    m.texture = texel;
    ASSERT_TRUE(tv::begin_surface_3d(surface, tv::Camera())) << tv::last_error();
    tv::clear_surface_3d(black);
    ASSERT_TRUE(tv::draw_mesh(square, glm::mat4(1), m)) << tv::last_error();
    tv::end_surface_3d();

    ASSERT_TRUE(tv::begin_render_target(target));
    tv::clear_render_target(Colour(0, 0, 255));
    bloom.apply(tv::surface_3d_bitmap(surface), 0, 0, 64, 64);
    tv::end_render_target();
    const Image into = read_target(target->framebuffer, 64, 64);
    EXPECT_GT(into.at(32, 32).r, 100) << "the square shows";
    for (const auto& [x, y] : {std::pair{32, 32}, std::pair{2, 2}})
        EXPECT_EQ(into.at(x, y).a, 255) << x << "," << y;
    tv::destroy_mesh(square);
    tv::destroy_bitmap(target);
    tv::destroy_bitmap(texel);
    tv::destroy_surface_3d(surface);
}

// Under additive blending a bloom adds its source and glow onto what is there, as every 2D draw
// does in that mode, on every backend: the first onto the screen's grey, the second onto the
// first.
TEST_F(BloomGpu, ASecondBloomUnderAdditiveBlendingAddsOntoTheFirst) {
    const Colour grey(0x20, 0x20, 0x20);
    tv::clear_to_colour(tv::screen, grey);
    tv::Bloom bloom;
    ASSERT_TRUE(bloom.initialise()) << bloom.error();
    bloom.set_downsample(2);
    tv::Bitmap* first = tv::create_render_target(320, 240);
    tv::Bitmap* second = tv::create_render_target(57, 73);
    ASSERT_TRUE(first && second) << tv::last_error();
    ASSERT_TRUE(tv::begin_render_target(first));
    tv::clear_render_target(Colour(0xc0, 0xc0, 0xc0, 0xff));
    tv::end_render_target();
    ASSERT_TRUE(tv::begin_render_target(second));
    tv::clear_render_target(Colour(0x1f, 0xa4, 0xda, 0xff));
    tv::end_render_target();

    tv::set_blend_mode(tv::BlendMode::Additive);
    bloom.apply(first, 0, 0, 320, 240);
    const Image once = read_screen();
    bloom.set_threshold(0.0625f);
    bloom.set_intensity(0.75f);
    bloom.set_radius(1.5f);
    bloom.apply(second, 74, 52, 265, 218);
    tv::set_blend_mode(tv::BlendMode::Alpha);
    const Image twice = read_screen();
    tv::destroy_bitmap(first);
    tv::destroy_bitmap(second);

    // Inside the second rectangle (which ends at 339 x 270, past the first's 320 x 240): the first
    // bloom's picture plus the second source, and its glow on top, saturating.
    int wrong = 0;
    for (int y = 52; y < 270; ++y)
        for (int x = 74; x < 339; ++x) {
            const Colour before = once.at(x, y), after = twice.at(x, y);
            const bool added = after.r >= std::min(255, before.r + 0x1f) &&
                               after.g >= std::min(255, before.g + 0xa4) &&
                               after.b >= std::min(255, before.b + 0xda);
            if (!added && wrong++ == 0)
                ADD_FAILURE() << "at " << x << "," << y << ": " << int(after.r) << " "
                              << int(after.g) << " " << int(after.b) << " after " << int(before.r)
                              << " " << int(before.g) << " " << int(before.b);
        }
    EXPECT_EQ(wrong, 0) << "pixels of the second rectangle not added onto the first";
    EXPECT_GE(once.at(30, 30).r, 0x20 + 0xc0) << "the first bloom adds onto the grey";
    EXPECT_EQ(twice.at(400, 100), grey) << "outside both";
}

// The shader files declare every uniform bloom sets, and use them, so none is optimised away.
TEST_F(BloomGpu, EveryUniformIsFound) {
    if (tv::test::gpu_backend() == tv::GraphicsBackend::Vulkan)
        GTEST_SKIP() << "these are the OpenGL files; Vulkan draws bloom with its built-in effects";
    const std::string vertex = tv::detail::load_glsl_shader("fullscreen.vert");
    ASSERT_FALSE(vertex.empty());
    float m[16] = {};
    m[0] = m[5] = m[10] = m[15] = 1.0f;

    tv::Shader bright(vertex, tv::detail::load_glsl_shader("bright_pass.frag"));
    ASSERT_TRUE(bright.is_valid()) << bright.error();
    EXPECT_TRUE(bright.set_uniform("source", 0));
    EXPECT_TRUE(bright.set_uniform("threshold", 0.5f));
    EXPECT_TRUE(bright.set_uniform_mat4("uProjection", m));

    tv::Shader blur(vertex, tv::detail::load_glsl_shader("blur.frag"));
    ASSERT_TRUE(blur.is_valid()) << blur.error();
    EXPECT_TRUE(blur.set_uniform("source", 0));
    EXPECT_TRUE(blur.set_uniform("premultipliedSource", 1));
    EXPECT_TRUE(blur.set_uniform("premultipliedOutput", 1));
    EXPECT_TRUE(blur.set_uniform("opacity", 1.0f));
    EXPECT_TRUE(blur.set_uniform("texel", 0.5f, 0.5f));
    EXPECT_TRUE(blur.set_uniform("radius", 1.0f));
    EXPECT_TRUE(blur.set_uniform("direction", 1.0f, 0.0f));
    EXPECT_TRUE(blur.set_uniform_mat4("uProjection", m));

    tv::Shader composite(vertex, tv::detail::load_glsl_shader("composite.frag"));
    ASSERT_TRUE(composite.is_valid()) << composite.error();
    EXPECT_TRUE(composite.set_uniform("intensity", 1.0f));
    EXPECT_TRUE(composite.set_uniform("bloomTex", 1));
    EXPECT_TRUE(composite.set_uniform("source", 0));
    EXPECT_TRUE(composite.set_uniform_mat4("uProjection", m));
    composite.stop();
}

}  // namespace
