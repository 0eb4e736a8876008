// user_shaders_gpu_test.cpp: the shaders a user writes first, in the form the user writes them
// (loose uniforms and samplers, no backend switches), built from one text on every backend and
// drawn over memory bitmaps and render targets, onto the screen and into a target; and compiler
// messages that name the user's file and line.
#include "support/gpu_fixture.h"
#include "support/shader_texts.h"

#include <torvak.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using tv::Colour;

const char* const vertex_text = tv::test::portable_vertex_shader;

struct Rgb {
    double r, g, b;
};

// The quad's texture in the halves the tests read: top and bottom of the source.
const Colour top(200, 40, 40), bottom(40, 40, 200);
// The second texture of the mix: green above, black below.
const Colour second_top(0, 255, 0), second_bottom(0, 0, 0);

Rgb rgb(Colour c) { return {c.r / 255.0, c.g / 255.0, c.b / 255.0}; }

struct Case {
    const char* name;
    const char* fragment;
    // The program's colour for the source's and the second texture's texels at (u, v), v
    // growing downwards.
    std::function<Rgb(Rgb, Rgb, double u, double v)> expected;
    int tolerance;  // per channel: shaded cases leave the GPU's float rounding
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"greyscale", R"(#version 430 core
in vec2 vTexCoord;
uniform sampler2D uTexture;
out vec4 colour;
void main() {
    vec3 c = texture(uTexture, vTexCoord).rgb;
    float grey = dot(c, vec3(0.299, 0.587, 0.114));
    colour = vec4(vec3(grey), 1.0);
}
)",
         [](Rgb c, Rgb, double, double) {
             const double g = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
             return Rgb{g, g, g};
         },
         1},
        {"vignette", R"(#version 430 core
in vec2 vTexCoord;
uniform sampler2D uTexture;
out vec4 colour;
void main() {
    float d = distance(vTexCoord, vec2(0.5));
    colour = vec4(texture(uTexture, vTexCoord).rgb * (1.0 - d), 1.0);
}
)",
         [](Rgb c, Rgb, double u, double v) {
             const double k = 1.0 - std::hypot(u - 0.5, v - 0.5);
             return Rgb{c.r * k, c.g * k, c.b * k};
         },
         2},
        // The float before the colour makes the uniforms' placement matter.
        {"uniform tint", R"(#version 430 core
in vec2 vTexCoord;
uniform sampler2D uTexture;
uniform float uAmount;
uniform vec3 uTint;
out vec4 colour;
void main() {
    colour = vec4(mix(texture(uTexture, vTexCoord).rgb, uTint, uAmount), 1.0);
}
)",
         [](Rgb c, Rgb, double, double) {
             return Rgb{c.r * 0.75, c.g * 0.75 + 0.25, c.b * 0.75};
         },
         1},
        {"two-texture mix", R"(#version 430 core
in vec2 vTexCoord;
uniform sampler2D uTexture;
uniform sampler2D uSecond;
out vec4 colour;
void main() {
    colour = vec4(mix(texture(uTexture, vTexCoord).rgb, texture(uSecond, vTexCoord).rgb, 0.5),
                  1.0);
}
)",
         [](Rgb c, Rgb s, double, double) {
             return Rgb{(c.r + s.r) / 2, (c.g + s.g) / 2, (c.b + s.b) / 2};
         },
         1},
        {"time wave", R"(#version 430 core
in vec2 vTexCoord;
uniform sampler2D uTexture;
uniform float uTime;
out vec4 colour;
void main() {
    float wave = 0.5 + 0.5 * sin(vTexCoord.y * 6.2831853 + uTime);
    colour = vec4(texture(uTexture, vTexCoord).rgb * wave, 1.0);
}
)",
         [](Rgb c, Rgb, double, double v) {
             const double k = 0.5 + 0.5 * std::sin(v * 6.2831853 + 1.0);
             return Rgb{c.r * k, c.g * k, c.b * k};
         },
         2},
    };
    return table;
}

// A bitmap of two halves: `upper` above, `lower` below, made in memory or drawn into a target.
tv::Bitmap* halves(int size, Colour upper, Colour lower, bool target) {
    tv::Bitmap* b = target ? tv::create_render_target(size, size) : tv::create_bitmap(size, size);
    if (!b) return nullptr;
    if (!target) {
        tv::clear_to_colour(b, lower);
        tv::rectfill(b, 0.0f, 0.0f, float(size), float(size / 2), upper);
        return b;
    }
    if (!tv::begin_render_target(b)) return b;
    tv::clear_render_target(lower);
    tv::rectfill(tv::screen, 0.0f, 0.0f, float(size), float(size / 2), upper);
    tv::end_render_target();
    return b;
}

class UserShaders : public tv::test::GpuTest {};

TEST_F(UserShaders, TheFirstShadersBuildFromOneTextAndDrawAlike) {
    constexpr int size = 64, x0 = 100, y0 = 60;
    struct Source {
        const char* name;
        bool target;
    };
    struct Destination {
        const char* name;
        bool target;
    };
    tv::Bitmap* into = tv::create_render_target(size, size);
    ASSERT_NE(into, nullptr) << tv::last_error();
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        tv::Shader shader;
        ASSERT_TRUE(shader.load(vertex_text, c.fragment)) << shader.error();
        for (const Source& s : {Source{"memory source", false}, Source{"target source", true}}) {
            SCOPED_TRACE(s.name);
            tv::Bitmap* source = halves(32, top, bottom, s.target);
            tv::Bitmap* second = halves(32, second_top, second_bottom, s.target);
            ASSERT_TRUE(source && second) << tv::last_error();
            for (const Destination& d :
                 {Destination{"onto the screen", false}, Destination{"into a target", true}}) {
                SCOPED_TRACE(d.name);
                const int ox = d.target ? 0 : x0, oy = d.target ? 0 : y0;
                if (d.target) {
                    ASSERT_TRUE(tv::begin_render_target(into));
                    tv::clear_render_target(Colour(0, 0, 0));
                } else {
                    tv::clear_to_colour(tv::screen, Colour(0, 0, 0));
                }
                ASSERT_TRUE(shader.set_texture("uTexture", 0, source));
                ASSERT_TRUE(shader.set_texture("uSecond", 1, second) ||
                            std::string(c.name) != "two-texture mix");
                shader.set_uniform("uAmount", 0.25f);
                shader.set_uniform("uTint", 0.0f, 1.0f, 0.0f);
                shader.set_uniform("uTime", 1.0f);
                ASSERT_TRUE(shader.draw_textured_quad(source, float(ox), float(oy), size, size));
                if (d.target) tv::end_render_target();
                const tv::test::Image image =
                    d.target ? read_target(into->framebuffer, size, size) : read_screen();
                // Points inside each half, away from the seam that linear filtering blends.
                for (const int py : {8, 20, 44, 56}) {
                    for (const int px : {12, 40}) {
                        const double u = (px + 0.5) / size, v = (py + 0.5) / size;
                        const bool upper = py < size / 2;
                        const Rgb want = c.expected(rgb(upper ? top : bottom),
                                                    rgb(upper ? second_top : second_bottom), u, v);
                        const Colour got = image.at(ox + px, oy + py);
                        const int wr = int(std::lround(want.r * 255)),
                                  wg = int(std::lround(want.g * 255)),
                                  wb = int(std::lround(want.b * 255));
                        EXPECT_TRUE(std::abs(got.r - wr) <= c.tolerance &&
                                    std::abs(got.g - wg) <= c.tolerance &&
                                    std::abs(got.b - wb) <= c.tolerance)
                            << "at " << px << "," << py << ": got " << int(got.r) << ","
                            << int(got.g) << "," << int(got.b) << ", want " << wr << "," << wg
                            << "," << wb;
                    }
                }
            }
            tv::Bitmap* none = nullptr;
            shader.set_texture(1, none);
            tv::destroy_bitmap(source);
            tv::destroy_bitmap(second);
        }
    }
    tv::destroy_bitmap(into);
}

// More loose uniforms than a push-constant block holds, of every type the setters write, in
// both stages, with a large array between them: each quad reads the ones its selector names,
// and quads drawn one after another in a frame keep the values they were drawn with.
const char* const many_vertex = R"(#version 430 core
layout(location = 0) in vec2 aPosition;
layout(location = 1) in vec2 aTexCoord;
layout(location = 2) in vec4 aColour;
uniform mat4 uProjection;
uniform float uLift;
out float vLift;
void main() {
    vLift = uLift;
    gl_Position = uProjection * vec4(aPosition, 0.0, 1.0);
}
)";

const char* const many_fragment = R"(#version 430 core
in float vLift;
uniform sampler2D uTexture;
uniform mat4 uMatrix;
uniform float uFloat;
uniform int uInt;
uniform vec2 uVec2;
uniform ivec2 uIvec2;
uniform vec4 uBig[1000];
uniform vec3 uVec3;
uniform int uWhich;
uniform uint uUint;
uniform bool uFlag;
uniform float uLast;
out vec4 colour;
void main() {
    vec4 c = vec4(0.0, 0.0, 0.0, 1.0);
    if (uWhich == 0) c.rgb = vec3(uMatrix[0][1], uMatrix[1][1], uMatrix[3][2]);
    else if (uWhich == 1) c.rgb = vec3(uFloat, float(uInt) / 255.0, uLast);
    else if (uWhich == 2) c.rgb = vec3(uVec2, float(uIvec2.y) / 255.0);
    else if (uWhich == 3) c.rgb = uVec3;
    else if (uWhich == 5) c.rgb = vec3(float(uUint) / 255.0, uFlag ? 0.6 : 0.1, uVec2.x);
    else c.rgb = vec3(vLift, uBig[uInt].x + 0.5, float(uIvec2.x) / 255.0);
    colour = c * texture(uTexture, vec2(0.5));
}
)";

TEST_F(UserShaders, UniformsBeyondAPushBlockArriveInEveryStage) {
    tv::Shader shader;
    ASSERT_TRUE(shader.load(many_vertex, many_fragment)) << shader.error();
    float m[16];
    for (int i = 0; i < 16; ++i) m[i] = float(i) / 16.0f;
    EXPECT_TRUE(shader.set_uniform_mat4("uMatrix", m));
    EXPECT_TRUE(shader.set_uniform("uFloat", 0.25f));
    EXPECT_TRUE(shader.set_uniform("uInt", 51));
    EXPECT_TRUE(shader.set_uniform("uVec2", 0.5f, 0.75f));
    EXPECT_TRUE(shader.set_uniform("uIvec2", 17, 204));
    EXPECT_TRUE(shader.set_uniform("uVec3", 0.2f, 0.4f, 0.6f));
    EXPECT_TRUE(shader.set_uniform("uLast", 0.9f));
    EXPECT_TRUE(shader.set_uniform("uLift", 0.3f));
    EXPECT_TRUE(shader.set_uniform("uUint", 153));
    EXPECT_TRUE(shader.set_uniform("uFlag", 1));
    tv::Bitmap* white = tv::create_bitmap(4, 4);
    ASSERT_NE(white, nullptr);
    tv::clear_to_colour(white, Colour(255, 255, 255));
    const Rgb want[6] = {{1 / 16.0, 5 / 16.0, 14 / 16.0}, {0.25, 51 / 255.0, 0.9},
                         {0.5, 0.75, 204 / 255.0},        {0.2, 0.4, 0.6},
                         {0.3, 0.5, 17 / 255.0},          {153 / 255.0, 0.6, 0.5}};
    for (int k = 0; k < 6; ++k) {
        EXPECT_TRUE(shader.set_uniform("uWhich", k));
        ASSERT_TRUE(shader.draw_textured_quad(white, float(20 + 40 * k), 20.0f, 32, 32));
    }
    const tv::test::Image image = read_screen();
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE("quad " + std::to_string(k));
        const Colour got = image.at(36 + 40 * k, 36);
        EXPECT_NEAR(got.r, want[k].r * 255, 1.01);
        EXPECT_NEAR(got.g, want[k].g * 255, 1.01);
        EXPECT_NEAR(got.b, want[k].b * 255, 1.01);
    }

    // More draws in one frame than one piece of per-draw uniform memory holds: each keeps its
    // own values.
    constexpr int draws = 120;
    EXPECT_TRUE(shader.set_uniform("uWhich", 1));
    for (int k = 0; k < draws; ++k) {
        EXPECT_TRUE(shader.set_uniform("uFloat", float(k + 1) / 255.0f));
        ASSERT_TRUE(shader.draw_textured_quad(white, float(20 + 12 * (k % 60)),
                                              float(100 + 12 * (k / 60)), 8, 8));
    }
    const tv::test::Image many = read_screen();
    for (int k = 0; k < draws; ++k)
        EXPECT_NEAR(many.at(24 + 12 * (k % 60), 104 + 12 * (k / 60)).r, k + 1, 1) << "draw " << k;
    tv::destroy_bitmap(white);
}

// A user program's output alpha is coverage, composited as the 2D rule does: translucent
// drawing leaves an opaque target opaque, and a quad drawn after a render-target sprite (whose
// colour is premultiplied) is not premultiplied itself.
TEST_F(UserShaders, AlphaBlendsAsTwoDimensionalDrawingDoes) {
    const char* const half_red = R"(#version 430 core
in vec2 vTexCoord;
uniform sampler2D uTexture;
out vec4 colour;
void main() { colour = vec4(1.0, 0.0, 0.0, 0.5) * texture(uTexture, vTexCoord); }
)";
    tv::Shader shader;
    ASSERT_TRUE(shader.load(vertex_text, half_red)) << shader.error();
    tv::Bitmap* white = tv::create_bitmap(4, 4);
    tv::Bitmap* target = tv::create_render_target(32, 32);
    tv::Bitmap* sprite = tv::create_render_target(16, 16);
    ASSERT_TRUE(white && target && sprite) << tv::last_error();
    tv::clear_to_colour(white, Colour(255, 255, 255));

    ASSERT_TRUE(tv::begin_render_target(target));
    tv::clear_render_target(Colour(0, 0, 255));
    ASSERT_TRUE(shader.draw_textured_quad(white, 0, 0, 32, 32));
    tv::end_render_target();
    const Colour in_target = read_target(target->framebuffer, 32, 32).at(16, 16);
    EXPECT_NEAR(in_target.r, 128, 1);
    EXPECT_EQ(in_target.g, 0);
    EXPECT_NEAR(in_target.b, 127, 1);
    EXPECT_EQ(in_target.a, 255) << "an opaque target stays opaque";

    ASSERT_TRUE(tv::begin_render_target(sprite));
    tv::clear_render_target(Colour(0, 255, 0));
    tv::end_render_target();
    tv::clear_to_colour(tv::screen, Colour(0, 0, 0));
    tv::draw_sprite(sprite, 300, 20);
    ASSERT_TRUE(shader.draw_textured_quad(white, 100, 20, 32, 32));
    const tv::test::Image screen = read_screen();
    EXPECT_EQ(screen.at(308, 28), Colour(0, 255, 0));
    const Colour quad = screen.at(116, 36);
    EXPECT_NEAR(quad.r, 128, 1) << "straight alpha, not the sprite's premultiplied blend";
    EXPECT_EQ(quad.g, 0);
    EXPECT_EQ(quad.b, 0);
    tv::destroy_bitmap(white);
    tv::destroy_bitmap(target);
    tv::destroy_bitmap(sprite);
}

// The text of the message after the file's name: the line number, then not another digit.
bool names_line(const std::string& error, const std::string& file, int line) {
    const std::string mark = file + ":" + std::to_string(line);
    for (size_t at = error.find(mark); at != std::string::npos; at = error.find(mark, at + 1)) {
        const size_t next = at + mark.size();
        if (next >= error.size() || !std::isdigit(static_cast<unsigned char>(error[next])))
            return true;
    }
    return false;
}

// Loose uniforms before the fault, which Vulkan and Direct3D 12 gather into a block elsewhere
// in the text they compile, must not move the line a message gives.
TEST_F(UserShaders, ErrorsNameTheFileAndTheLineOfTheText) {
    const std::string faulty = "#version 430 core\n"                   // 1
                               "in vec2 vTexCoord;\n"                  // 2
                               "uniform float uAmount;\n"              // 3
                               "uniform sampler2D uTexture;\n"         // 4
                               "uniform vec3 uTint;\n"                 // 5
                               "out vec4 colour;\n"                    // 6
                               "void main() {\n"                       // 7
                               "    colour = vec4(uTint, uAmount);\n"  // 8
                               "    colour += undeclaredThing;\n"      // 9
                               "}\n";
    tv::Shader shader;
    EXPECT_FALSE(shader.load(vertex_text, faulty));
    EXPECT_TRUE(names_line(shader.error(), "<memory>", 9)) << shader.error();

    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    const std::string stem = "torvak_user_shader_" + std::to_string(::getpid());
    const std::string vs_path = (folder / (stem + ".vert")).string();
    const std::string fs_path = (folder / (stem + ".frag")).string();
    std::ofstream(vs_path) << vertex_text;
    std::ofstream(fs_path) << faulty;
    EXPECT_FALSE(shader.load_files(vs_path, fs_path, {}, {}, "lines"));
    EXPECT_TRUE(names_line(shader.error(), fs_path, 9)) << shader.error();
    // The temporary copy a compiler may read is never what the message names.
    EXPECT_EQ(shader.error().find("torvak_shader_"), std::string::npos) << shader.error();
    std::remove(vs_path.c_str());
    std::remove(fs_path.c_str());
}

}  // namespace
