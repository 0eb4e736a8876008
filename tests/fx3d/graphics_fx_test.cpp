// graphics_fx_test.cpp: user shaders and the full-screen quad against the recording renderer.
#include "fx3d/fx_recording_fixture.h"

#include "core/error_internal.h"
#include "core/shader_paths.h"
#include <torvak.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using tv::test::FxRecordingTest;
namespace fs = std::filesystem;

// Follows a tv::Shader from loading to use: source text, names and layouts are read back from the
// renderer's programs and compute_sources, and later calls from its uniforms, program numbers and
// submissions. Refusals are armed by call name in renderer->fail, and each reason is expected in
// the shader's own error(). The loader tests need real files, so two helpers write them below
// TORVAK_TEST_OUTPUT, or below the working directory if that is unset. The folder is created on
// demand, and asking again for an existing one does no harm.
std::string output_dir() {
    const char* base = std::getenv("TORVAK_TEST_OUTPUT");
    fs::path dir = fs::path(base ? base : ".") / "graphics_fx_test";
    fs::create_directories(dir);
    return dir.string();
}

// Binary mode keeps "\r\n" and "\n" as given on every platform, which the byte comparisons rely
// on. The stream is a temporary, so the file is flushed and closed before its path is returned. An
// earlier file of that name is replaced.
std::string write_file(const std::string& name, const std::string& text) {
    const std::string path = (fs::path(output_dir()) / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

class ShaderTest : public FxRecordingTest {};

TEST_F(ShaderTest, FileLoaderMessages) {
    const std::string vs = write_file("ok.vert", "vertex text\r\n");
    const std::string fs_path = write_file("ok.frag", "fragment text");
    const std::string empty = write_file("empty.glsl", "");
    const std::string missing = output_dir() + "/missing.glsl";
    struct Case {
        const char* name;
        std::string vertex, fragment;
        std::string error;
    };
    // The expected text names the stage and the path, and tells a file that cannot be opened from
    // one with no content. The vertex file is dealt with first, so its failure hides one in the
    // fragment file.
    const Case cases[] = {
        {"vertex missing", missing, fs_path, "Unable to open vertex shader file: " + missing},
        {"both missing: only the vertex file", missing, missing,
         "Unable to open vertex shader file: " + missing},
        {"fragment missing", vs, missing, "Unable to open fragment shader file: " + missing},
        {"vertex empty", empty, fs_path, "Vertex shader file is empty: " + empty},
        {"fragment empty", vs, empty, "Fragment shader file is empty: " + empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with a working program, so the failed load has something to lose.
        tv::Shader shader("v", "f");
        ASSERT_TRUE(shader.is_valid());
        const size_t destroyed = renderer->destroyed_shaders.size();
        EXPECT_FALSE(shader.load_files(c.vertex, c.fragment, {}, {}, "x"));
        EXPECT_FALSE(shader.is_valid());
        EXPECT_EQ(shader.error(), c.error);
        // The old program went before the files were read.
        EXPECT_EQ(renderer->destroyed_shaders.size(), destroyed + 1);
    }
    tv::Shader compute;
    EXPECT_FALSE(compute.load_compute_file(missing, "c"));
    EXPECT_EQ(compute.error(), "Unable to open compute shader file: " + missing);
    // The same object fails twice in a row, and the second reason must replace the first.
    EXPECT_FALSE(compute.load_compute_file(empty, "c"));
    EXPECT_EQ(compute.error(), "Compute shader file is empty: " + empty);
}

TEST_F(ShaderTest, FailuresStayInTheObject) {
    // The last error outlives a single call, so it is emptied first; otherwise an older message
    // would fail the check at the end. The two loads below fail at different stages, one while
    // reading files and one in the renderer.
    tv::clear_error();
    tv::Shader shader;
    EXPECT_FALSE(shader.load_files("/no/such.vert", "/no/such.frag", {}, {}, ""));
    renderer->fail.insert("create_shader");
    EXPECT_FALSE(shader.load("v", "f"));
    EXPECT_TRUE(tv::last_error().empty());
}

TEST_F(ShaderTest, FilesArriveUnchangedWithNameSamplersAndLayoutsOnTheFragmentOnly) {
    const std::string vs = write_file("bytes.vert", "line one\r\nline two\n");
    const std::string fs_path = write_file("bytes.frag", "frag\r\n");
    tv::Shader shader;
    ASSERT_TRUE(shader.load_files(vs, fs_path, {"uTex"}, {{"uColour", 16, 12}}, "named"));
    ASSERT_EQ(renderer->programs.size(), 1u);
    const auto& p = renderer->programs.back();
    // Both line endings survive, so the loader neither translates nor trims the text.
    EXPECT_EQ(p.vertex.text, "line one\r\nline two\n");
    EXPECT_EQ(p.fragment.text, "frag\r\n");
    EXPECT_EQ(p.vertex.name, "named");
    EXPECT_EQ(p.fragment.name, "named");
    // The vertex stage shares the name but gets no samplers or uniforms; those lists travel with
    // the fragment stage alone.
    EXPECT_TRUE(p.vertex.samplers.empty());
    EXPECT_TRUE(p.vertex.uniforms.empty());
    ASSERT_EQ(p.fragment.samplers, std::vector<std::string>{"uTex"});
    ASSERT_EQ(p.fragment.uniforms.size(), 1u);
    EXPECT_EQ(p.fragment.uniforms[0].name, "uColour");
    // Offset and size are in bytes and arrive as given: three floats take 12 bytes, from 16 up to
    // 28.
    EXPECT_EQ(p.fragment.uniforms[0].offset, 16u);
    EXPECT_EQ(p.fragment.uniforms[0].size, 12u);

    // A compute file never carries a uniform list.
    const std::string cs = write_file("k.comp", "compute");
    // The object still holds the graphics program here, so this also covers loading a compute
    // program over it.
    ASSERT_TRUE(shader.load_compute_file(cs, "k"));
    ASSERT_EQ(renderer->compute_sources.size(), 1u);
    EXPECT_EQ(renderer->compute_sources[0].text, "compute");
    EXPECT_EQ(renderer->compute_sources[0].name, "k");
    EXPECT_TRUE(renderer->compute_sources[0].uniforms.empty());
    EXPECT_EQ(renderer->compute_sources[0].kind, 0);
}

TEST_F(ShaderTest, RendererRefusalAndNoRenderer) {
    renderer->fail.insert("create_shader");
    tv::Shader shader;
    EXPECT_FALSE(shader.load("v", "f"));
    // The renderer's own message is passed on without a prefix.
    EXPECT_EQ(shader.error(), "Recording renderer create_shader failed");
    tv::display_shutdown();
    // The shader object outlives its display. Each kind of load then reports the absent renderer
    // in its own words, graphics first and compute below.
    EXPECT_FALSE(shader.load("v", "f"));
    EXPECT_EQ(shader.error(), "No active renderer is available for shader creation.");
    EXPECT_FALSE(shader.load_compute("c"));
    EXPECT_EQ(shader.error(), "No active renderer is available for compute shader creation.");
    // reset() needs no renderer, and it clears the stored reason as well as the program.
    shader.reset();
    EXPECT_TRUE(shader.error().empty());
}

TEST_F(ShaderTest, MovesLeaveTheSourceEmpty) {
    tv::Shader a("v", "f");
    ASSERT_TRUE(a.is_valid());
    tv::Shader b(std::move(a));
    EXPECT_FALSE(a.is_valid());  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_TRUE(a.error().empty());
    EXPECT_TRUE(b.is_valid());

    // The target of the assignment owns a program of its own, which the move has to release.
    tv::Shader c("v2", "f2");
    const uint32_t old = c.handle();
    c = std::move(b);
    // Exactly one release: the program that came from b changes owner and stays alive.
    EXPECT_EQ(renderer->destroyed_shaders, std::vector<uint32_t>{old});
    EXPECT_TRUE(c.is_valid());
    {
        // Going through a reference makes this a real self-move. An assignment that released its
        // target first would destroy the very program it is about to take over.
        tv::Shader& self = c;
        c = std::move(self);
    }
    EXPECT_TRUE(c.is_valid());
    // Destroying the moved-from shaders releases nothing.
    renderer->destroyed_shaders.clear();
    {
        // gone now owns the last program, while a has been empty since its first move. Ending the
        // inner block therefore releases nothing.
        tv::Shader gone(std::move(c));
        { tv::Shader empty(std::move(a)); }
        EXPECT_TRUE(renderer->destroyed_shaders.empty());
    }
    // The single release happens when gone leaves the block above.
    EXPECT_EQ(renderer->destroyed_shaders.size(), 1u);
}

TEST_F(ShaderTest, InvalidShaderUse) {
    tv::Shader invalid;
    tv::Bitmap* bitmap = tv::create_bitmap(4, 4);
    ASSERT_NE(bitmap, nullptr);
    renderer->uniforms.clear();
    // Uniform setters still reach the renderer, as program 0.
    EXPECT_FALSE(invalid.set_uniform("x", 1.0f));
    ASSERT_EQ(renderer->uniforms.size(), 1u);
    EXPECT_EQ(renderer->uniforms[0].shader, 0u);
    // Texture binding does not.
    renderer->calls.clear();
    // These calls are refused inside the shader, so both bind counts below stay at zero.
    EXPECT_FALSE(invalid.set_texture(0, bitmap));
    EXPECT_FALSE(invalid.set_texture("uTex", 0, bitmap));
    EXPECT_FALSE(invalid.set_storage_texture(0, bitmap));
    EXPECT_EQ(renderer->count_calls("bind_texture_unit"), 0);
    EXPECT_EQ(renderer->count_calls("bind_storage_texture"), 0);
    EXPECT_FALSE(invalid.use());
    EXPECT_FALSE(invalid.draw_textured_quad(bitmap, 0, 0, 4, 4));

    tv::Shader shader("v", "f");
    renderer->uniforms.clear();
    // Given this name, the texture goes to unit 2 and no sampler uniform is written.
    EXPECT_TRUE(shader.set_texture("", 2, bitmap));
    EXPECT_TRUE(renderer->uniforms.empty());
    EXPECT_EQ(renderer->texture_units[2], bitmap->texture);
    EXPECT_TRUE(shader.set_texture("uTex", 3, bitmap));
    ASSERT_EQ(renderer->uniforms.size(), 1u);
    // Naming the sampler also sets its uniform to the unit number, here 3, which the recorder
    // stores as a float.
    EXPECT_EQ(renderer->uniforms[0].values[0], 3.0f);
    // The program is valid this time; the zero width is what gets refused.
    EXPECT_FALSE(shader.draw_textured_quad(bitmap, 0, 0, 0, 4));
    tv::destroy_bitmap(bitmap);
}

// Every uniform setter and the dispatch reach the renderer for an invalid shader, as program 0.
TEST_F(ShaderTest, AnInvalidShaderReachesTheRendererAsProgramZero) {
    tv::Shader invalid;
    const float m[16] = {};
    renderer->program_calls.clear();
    // The literal's type picks the overload: 1 goes to set_shader_int and 1.0f to
    // set_shader_float. The expected list below would expose a mix-up between them.
    EXPECT_FALSE(invalid.set_uniform("i", 1));
    EXPECT_FALSE(invalid.set_uniform("f", 1.0f));
    EXPECT_FALSE(invalid.set_uniform("f2", 1.0f, 2.0f));
    EXPECT_FALSE(invalid.set_uniform("i2", 1, 2));
    EXPECT_FALSE(invalid.set_uniform("f3", 1.0f, 2.0f, 3.0f));
    EXPECT_FALSE(invalid.set_uniform_mat4("m", m));
    EXPECT_FALSE(invalid.dispatch_compute(1, 1, 1));
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"set_shader_int", 0},  {"set_shader_float", 0},  {"set_shader_float2", 0},
        {"set_shader_int2", 0}, {"set_shader_float3", 0}, {"set_shader_mat4", 0},
        {"dispatch_compute", 0}};
    // Compares names, program numbers and order in one go, so an extra or skipped call fails too.
    EXPECT_EQ(renderer->program_calls, expected);
}

// A shader's failures are its own: the reason is in error(), and the thread's last error is as
// it was before, whether empty or holding another call's message.
TEST_F(ShaderTest, UseFailuresKeepTheirReasonInTheShader) {
    tv::Bitmap* bitmap = tv::create_bitmap(4, 4);
    ASSERT_NE(bitmap, nullptr);
    tv::Shader shader("v", "f");
    tv::Shader compute;
    ASSERT_TRUE(compute.load_compute("c"));
    struct Case {
        const char* name;
        std::function<bool()> call;
        std::string reason;
    };
    // The lambdas capture by reference and arm their refusal only when called. That has to come
    // after the loop has cleared the fail set, or the refusal would be lost.
    const Case cases[] = {
        {"empty rectangle", [&] { return shader.draw_textured_quad(bitmap, 0, 0, 0, 4); },
         "Unable to draw with the shader: the rectangle is empty"},
        {"no bitmap", [&] { return shader.draw_textured_quad(nullptr, 0, 0, 4, 4); },
         "Unable to draw with the shader: no bitmap was given"},
        {"refused program",
         [&] {
             renderer->fail.insert("begin_shader_2d");
             return shader.draw_textured_quad(bitmap, 0, 0, 4, 4);
         },
         "Unable to draw with the shader: the graphics backend refused the program"},
        {"refused use",
         [&] {
             renderer->fail.insert("use_shader");
             return shader.use();
         },
         "Unable to draw with the shader: the graphics backend refused the program"},
        {"refused dispatch",
         [&] {
             renderer->fail.insert("dispatch_compute");
             return compute.dispatch_compute(2, 3, 4);
         },
         "Unable to dispatch the compute program of 2 x 3 x 4 groups on the graphics backend"},
    };
    // Two starting states are needed: code that wrongly cleared the last error would pass with no
    // message in place and fail only with the second one.
    for (const char* before : {"", "an earlier failure"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", last error '" + before + "'");
            // Removes the refusal armed by the previous row, which could otherwise change the
            // reason given for this one.
            renderer->fail.clear();
            tv::detail::set_error(before);
            EXPECT_FALSE(c.call());
            EXPECT_EQ(tv::last_error(), before);
            // The name becomes a std::string because comparing two char pointers would compare
            // addresses. The dispatch row alone leaves its reason in compute; the others leave
            // theirs in shader.
            EXPECT_EQ((c.name == std::string("refused dispatch") ? compute : shader).error(),
                      c.reason);
        }
    }
    renderer->fail.clear();
    tv::destroy_bitmap(bitmap);

    // With no display, the reason says so; a later load clears it.
    tv::display_shutdown();
    tv::Shader unopened;
    tv::detail::set_error("kept");
    // The bitmap is null as well, yet the reason names the display: that check comes before the
    // one on the bitmap.
    EXPECT_FALSE(unopened.draw_textured_quad(nullptr, 0, 0, 4, 4));
    EXPECT_EQ(unopened.error(), "Unable to draw with the shader: no display is open");
    EXPECT_FALSE(unopened.dispatch_compute(1, 1, 1));
    EXPECT_EQ(unopened.error(), "Unable to dispatch the compute program: no display is open");
    EXPECT_EQ(tv::last_error(), "kept");
    tv::clear_error();
}

// An invalid shader keeps the reason its load failed over the failures of its later use.
TEST_F(ShaderTest, AnInvalidShaderKeepsItsLoadFailure) {
    renderer->fail.insert("create_shader");
    tv::Shader shader("v", "f");
    // With the refusal lifted, the failures below come from the invalid shader itself and not from
    // the renderer.
    renderer->fail.clear();
    ASSERT_EQ(shader.error(), "Recording renderer create_shader failed");
    tv::Bitmap* bitmap = tv::create_bitmap(4, 4);
    EXPECT_FALSE(shader.use());
    EXPECT_FALSE(shader.draw_textured_quad(bitmap, 0, 0, 4, 4));
    EXPECT_FALSE(shader.set_texture(0, bitmap));
    EXPECT_FALSE(shader.dispatch_compute(1, 1, 1));
    EXPECT_EQ(shader.error(), "Recording renderer create_shader failed");
    tv::Shader never_loaded;
    // No load has failed here, so there is no earlier reason to protect and the first use supplies
    // one.
    EXPECT_FALSE(never_loaded.use());
    EXPECT_EQ(never_loaded.error(),
              "Unable to draw with the shader: the shader is not a valid program");
    EXPECT_TRUE(tv::last_error().empty());
    tv::destroy_bitmap(bitmap);
}

// The quad's rows as the bitmap stores them: only OpenGL render targets are bottom-up.
TEST_F(ShaderTest, TexturedQuadCoordinatesFollowTheStorage) {
    struct Case {
        const char* name;
        tv::GraphicsBackend backend;
        bool render_target;
        float top_v;
    };
    // top_v is the texture row expected at the quad's upper edge. It is 1 for the OpenGL render
    // target, whose first stored row is the bottom one, and 0 in the other three rows.
    const Case cases[] = {
        {"memory bitmap, OpenGL", tv::GraphicsBackend::OpenGL, false, 0.0f},
        {"render target, OpenGL", tv::GraphicsBackend::OpenGL, true, 1.0f},
        {"memory bitmap, Vulkan", tv::GraphicsBackend::Vulkan, false, 0.0f},
        {"render target, Vulkan", tv::GraphicsBackend::Vulkan, true, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The display must be opened before the shader and bitmap are made, since both belong to
        // the display that is current at their creation.
        open(c.backend);
        tv::Shader shader("v", "f");
        tv::Bitmap* b = c.render_target ? tv::create_render_target(8, 8) : tv::create_bitmap(8, 8);
        ASSERT_NE(b, nullptr);
        // Making a bitmap or target may leave submissions behind; dropping them lets the count
        // below be exactly one.
        renderer->take_submissions();
        ASSERT_TRUE(shader.draw_textured_quad(b, 10, 20, 30, 40));
        const auto subs = renderer->take_submissions();
        ASSERT_EQ(subs.size(), 1u);
        ASSERT_EQ(subs[0].vertices.size(), 4u);
        EXPECT_EQ(subs[0].type, tv::detail::PrimitiveType::TriangleFan);
        EXPECT_EQ(subs[0].shader, shader.handle());
        EXPECT_EQ(subs[0].texture, b->texture);
        const auto& v = subs[0].vertices;
        // Vertex 0 is the upper left corner and vertex 2 the one opposite: 10 + 30 = 40 and 20 +
        // 40 = 60, so the last two arguments are a width and a height.
        EXPECT_EQ(v[0].x, 10);
        EXPECT_EQ(v[0].y, 20);
        EXPECT_EQ(v[2].x, 40);
        EXPECT_EQ(v[2].y, 60);
        EXPECT_EQ(v[0].v, c.top_v);
        EXPECT_EQ(v[1].v, c.top_v);
        // The lower edge takes the opposite row, so the whole height of the bitmap is shown
        // whichever way it is stored.
        EXPECT_EQ(v[2].v, 1.0f - c.top_v);
        EXPECT_EQ(v[3].v, 1.0f - c.top_v);
        // The draw leaves no program in force, so later 2D drawing is not run through this shader.
        EXPECT_EQ(renderer->current_shader, 0u);
        tv::destroy_bitmap(b);
    }
}

TEST_F(ShaderTest, FullscreenQuadCorners) {
    renderer->take_submissions();
    tv::detail::submit_fullscreen_quad(2, 3, 10, 20, 7, true, true);
    auto subs = renderer->take_submissions();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].type, tv::detail::PrimitiveType::TriangleFan);
    EXPECT_TRUE(subs[0].premultiplied);
    EXPECT_TRUE(renderer->premultiplied);  // stays in force
    // Corners go round from the upper left as x, y, u, v. The far ones are 2 + 10 = 12 and 3 + 20
    // = 23, and v falls from 1 at the top to 0 at the bottom.
    const float expected[4][4] = {{2, 3, 0, 1}, {12, 3, 1, 1}, {12, 23, 1, 0}, {2, 23, 0, 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(subs[0].vertices[i].x, expected[i][0]);
        EXPECT_EQ(subs[0].vertices[i].y, expected[i][1]);
        EXPECT_EQ(subs[0].vertices[i].u, expected[i][2]);
        EXPECT_EQ(subs[0].vertices[i].v, expected[i][3]);
    }
    // With both flags off, v runs the other way, from 0 at the top to 1 at the bottom.
    tv::detail::submit_fullscreen_quad(0, 0, 1, 1, 7, false, false);
    subs = renderer->take_submissions();
    EXPECT_EQ(subs[0].vertices[0].v, 0.0f);
    EXPECT_EQ(subs[0].vertices[2].v, 1.0f);
}

TEST_F(ShaderTest, LoadGlslShader) {
    // Finding a uniform's name in the text shows that a real shader source was located and read.
    EXPECT_NE(tv::detail::load_glsl_shader("fullscreen.vert").find("uProjection"),
              std::string::npos);
    tv::clear_error();
    EXPECT_EQ(tv::detail::load_glsl_shader("no_such_file.frag"), "");
    // A null name is treated like a missing file: same result, and no last error set.
    EXPECT_EQ(tv::detail::load_glsl_shader(nullptr), "");
    EXPECT_TRUE(tv::last_error().empty());
}

// A handle outlives its display only as memory: nothing of it reaches the next renderer, whose
// own ids may be the same numbers.
TEST_F(ShaderTest, HandlesOfAnEarlierDisplayAreIgnored) {
    tv::Shader shader("v", "f");
    ASSERT_TRUE(shader.is_valid());
    open(tv::GraphicsBackend::Direct3D12);
    // A live program on the new renderer, which the stale handle could reach if their numbers
    // matched.
    tv::Shader fresh("v", "f");
    EXPECT_FALSE(shader.is_valid());
    EXPECT_FALSE(shader.use());
    renderer->uniforms.clear();
    // The result is not checked here; the point is that the call arrives as program 0 and not
    // under the old number.
    shader.set_uniform("x", 1);
    ASSERT_EQ(renderer->uniforms.size(), 1u);
    EXPECT_EQ(renderer->uniforms[0].shader, 0u);
    // Forgets the old handle without asking the new renderer to destroy anything, so fresh
    // survives.
    shader.reset();
    EXPECT_TRUE(renderer->destroyed_shaders.empty());
    EXPECT_TRUE(fresh.is_valid());
    // Loading again makes it a program of the new display.
    EXPECT_TRUE(shader.load("v", "f"));
    EXPECT_TRUE(shader.is_valid());
}

}  // namespace
