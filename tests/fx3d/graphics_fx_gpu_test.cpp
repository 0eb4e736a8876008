// graphics_fx_gpu_test.cpp: user programs and their textured quad, through the public interface
// on a real backend.
#include "support/gpu_fixture.h"

#include <torvak.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using tv::Colour;
using tv::test::Image;

// One text for both kinds of backend: the Vulkan compiler defines VULKAN, where the projection
// and the uniforms live in push-constant blocks, the uniforms after the 64-byte projection.
const char* const quad_vertex = R"(#version 430 core
layout(location = 0) in vec2 aPosition;
layout(location = 1) in vec2 aTexCoord;
layout(location = 2) in vec4 aColour;
#ifdef VULKAN
layout(push_constant) uniform Projection { mat4 uProjection; };
#else
uniform mat4 uProjection;
#endif
out vec2 vTexCoord;
void main() {
    vTexCoord = aTexCoord;
    gl_Position = uProjection * vec4(aPosition, 0.0, 1.0);
}
)";

const char* const quad_fragment = R"(#version 430 core
in vec2 vTexCoord;
uniform sampler2D uTexture;
out vec4 colour;
void main() { colour = texture(uTexture, vTexCoord); }
)";

// A flat colour from a three-float uniform, placed behind a float the shader ignores, so the
// block's offsets matter.
const char* const colour_fragment = R"(#version 430 core
#ifdef VULKAN
layout(push_constant) uniform Block {
    layout(offset = 64) float uUnused;
    layout(offset = 80) vec3 uColour;
};
#else
uniform vec3 uColour;
#endif
out vec4 colour;
void main() { colour = vec4(uColour, 1.0); }
)";

// The quad's texture times a second one.
const char* const two_texture_fragment = R"(#version 430 core
in vec2 vTexCoord;
uniform sampler2D uTexture;
uniform sampler2D uSecond;
out vec4 colour;
void main() { colour = texture(uTexture, vTexCoord) * texture(uSecond, vTexCoord); }
)";

const std::vector<tv::ShaderUniform> colour_uniforms = {{"uUnused", 0, 4}, {"uColour", 16, 12}};

class GraphicsFx : public tv::test::GpuTest {
protected:
    // A 4 by 4 texture of one colour.
    uint32_t flat_texture(Colour c) {
        tv::detail::TextureDesc desc;
        desc.width = desc.height = 4;
        uint32_t id = 0;
        EXPECT_TRUE(renderer().create_texture(desc, id));
        std::vector<uint8_t> px(4 * 4 * 4);
        for (size_t i = 0; i < px.size(); i += 4) std::memcpy(&px[i], &c, 4);
        EXPECT_TRUE(renderer().upload_texture(id, 4, 4, px.data()));
        return id;
    }
};

// A memory bitmap and a render target, red over green, both come out upright.
TEST_F(GraphicsFx, TexturedQuadIsUpright) {
    tv::Shader shader;
    ASSERT_TRUE(shader.load(quad_vertex, quad_fragment, {"uTexture"}, {})) << shader.error();
    const Colour red(255, 0, 0), green(0, 255, 0);
    tv::Bitmap* memory = tv::create_bitmap(8, 8);
    ASSERT_NE(memory, nullptr);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            std::memcpy(&memory->pixels[(y * 8 + x) * 4], y < 4 ? &red : &green, 4);
    memory->pixels_dirty = 1;
    tv::Bitmap* target = tv::create_render_target(8, 8);
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(tv::begin_render_target(target));
    tv::clear_render_target(green);
    tv::rectfill(tv::screen, 0.0f, 0.0f, 8.0f, 4.0f, red);
    tv::end_render_target();

    struct Case {
        const char* name;
        tv::Bitmap* bitmap;
    };
    for (const Case& c : {Case{"memory bitmap", memory}, Case{"render target", target}}) {
        SCOPED_TRACE(c.name);
        tv::clear_to_colour(tv::screen, Colour(0, 0, 255));
        ASSERT_TRUE(shader.draw_textured_quad(c.bitmap, 100, 50, 64, 64));
        const Image screen = read_screen();
        // Away from the row where linear filtering blends the two halves.
        EXPECT_EQ(screen.at(110, 55), red);
        EXPECT_EQ(screen.at(150, 66), red);
        EXPECT_EQ(screen.at(110, 98), green);
        EXPECT_EQ(screen.at(150, 110), green);
        EXPECT_EQ(screen.at(99, 60), Colour(0, 0, 255));
    }
    tv::destroy_bitmap(memory);
    tv::destroy_bitmap(target);
}

// A texture bound to a second unit by its sampler's name reaches that sampler.
TEST_F(GraphicsFx, ASamplerNamedWithItsUnitReadsThatTexture) {
    tv::Shader shader;
    ASSERT_TRUE(shader.load(quad_vertex, two_texture_fragment, {"uTexture", "uSecond"}, {}))
        << shader.error();
    tv::Bitmap* white = tv::create_bitmap(4, 4);
    tv::Bitmap* tint = tv::create_bitmap(4, 4);
    ASSERT_TRUE(white && tint);
    tv::clear_to_colour(white, Colour(255, 255, 255));
    tv::clear_to_colour(tint, Colour(0, 255, 255));
    EXPECT_TRUE(shader.set_texture("uTexture", 0, white));
    EXPECT_TRUE(shader.set_texture("uSecond", 1, tint));
    ASSERT_TRUE(shader.draw_textured_quad(white, 20, 20, 16, 16));
    EXPECT_EQ(read_screen().at(28, 28), Colour(0, 255, 255));
    tv::Bitmap* none = nullptr;
    EXPECT_TRUE(shader.set_texture(1, none));
    tv::destroy_bitmap(white);
    tv::destroy_bitmap(tint);
}

// The uniform set with three floats fills a target, single-sampled and multisampled alike.
TEST_F(GraphicsFx, AThreeFloatUniformColoursEveryTarget) {
    tv::Shader shader;
    ASSERT_TRUE(shader.load(quad_vertex, colour_fragment, {}, colour_uniforms)) << shader.error();
    ASSERT_TRUE(shader.set_uniform("uColour", 0.2f, 0.6f, 1.0f));
    for (int requested : {1, 4}) {
        SCOPED_TRACE(std::to_string(requested) + " samples");
        int samples = requested;
        uint32_t texture = 0, framebuffer = 0;
        ASSERT_TRUE(renderer().create_render_target_3d(16, 16, samples, texture, framebuffer));
        std::string error;
        ASSERT_TRUE(renderer().begin_render_target(framebuffer, 16, 16, error)) << error;
        ASSERT_TRUE(renderer().clear_frame(0, 0, 0, 1));
        ASSERT_TRUE(renderer().begin_shader_2d(shader.handle(), 16, 16));
        fill_rect(0, 0, 16, 16, Colour(255, 255, 255));
        renderer().stop_shader();
        ASSERT_TRUE(renderer().end_render_target(error)) << error;
        ASSERT_TRUE(renderer().begin_2d(tv::test::gpu_width, tv::test::gpu_height));
        const Image image = read_target(framebuffer, 16, 16);
        EXPECT_TRUE(tv::test::images_match(image, Image(16, 16, Colour(51, 153, 255)),
                                           "uniform colour", 1));
        renderer().destroy_render_target(texture, framebuffer);
    }
}

// Two draws of one program in one frame, each with its own texture, and the program destroyed
// before the frame is shown: both draws keep what they were given.
TEST_F(GraphicsFx, DrawsOfOneProgramKeepTheirOwnTexturesPastItsDestruction) {
    tv::Shader shader;
    ASSERT_TRUE(shader.load(quad_vertex, quad_fragment, {"uTexture"}, {})) << shader.error();
    const uint32_t red = flat_texture(Colour(255, 0, 0));
    const uint32_t green = flat_texture(Colour(0, 255, 0));
    ASSERT_TRUE(
        renderer().begin_shader_2d(shader.handle(), tv::test::gpu_width, tv::test::gpu_height));
    fill_rect(10, 10, 20, 20, Colour(255, 255, 255), red);
    fill_rect(40, 10, 20, 20, Colour(255, 255, 255), green);
    shader.reset();
    const Image screen = read_screen();
    EXPECT_EQ(screen.at(20, 20), Colour(255, 0, 0));
    EXPECT_EQ(screen.at(50, 20), Colour(0, 255, 0));
    EXPECT_EQ(screen.at(35, 20), Colour(0, 0, 0));
    renderer().destroy_texture(red);
    renderer().destroy_texture(green);
}

}  // namespace
