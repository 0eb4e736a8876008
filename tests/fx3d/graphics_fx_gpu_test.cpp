// graphics_fx_gpu_test.cpp: user programs and their textured quad, through the public interface
// on a real backend.
#include "support/gpu_fixture.h"

#include "core/torvak.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using tv::Colour;
using tv::test::Image;

const char* const quad_vertex = R"(#version 430 core
layout(location = 0) in vec2 aPosition;
layout(location = 1) in vec2 aTexCoord;
layout(location = 2) in vec4 aColour;
uniform mat4 uProjection;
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

class GraphicsFx : public tv::test::GpuTest {};

// A memory bitmap and a render target, red over green, both come out upright.
TEST_F(GraphicsFx, TexturedQuadIsUpright) {
    if (tv::test::gpu_backend() == tv::GraphicsBackend::Vulkan)
        GTEST_SKIP() << "user shader programs are not on the Vulkan backend yet";
    tv::Shader shader(quad_vertex, quad_fragment);
    ASSERT_TRUE(shader.is_valid()) << shader.error();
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

}  // namespace
