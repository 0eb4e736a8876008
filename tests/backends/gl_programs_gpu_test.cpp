// gl_programs_gpu_test.cpp: GLSL programs, uniforms, compute dispatch, storage buffers and the
// texture and image bindings of the OpenGL backend, on real pixels and buffer contents.
#include "support/gpu_fixture.h"

#include "core/glsl_text.h"
#include "support/shader_texts.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using tv::Colour;
using tv::detail::ShaderSource;
using tv::test::gpu_height;
using tv::test::gpu_width;
using tv::test::Image;
using tv::test::images_match;

// Leaves the kind at its default, which the renderer takes as GLSL text; the SPIR-V test below
// sets kind and words instead.
ShaderSource glsl(const std::string& text) {
    ShaderSource s;
    s.text = text;
    return s;
}

const char* const vertex_2d = tv::test::portable_vertex_shader;

// Shows one of its uniforms, chosen by uShow, as the colour.
const char* const fragment_uniforms = R"(#version 430 core
in vec2 vTexCoord;
uniform int uShow;
uniform int uInt;
uniform float uFloat;
uniform vec2 uFloat2;
uniform ivec2 uInt2;
uniform vec3 uFloat3;
uniform mat4 uMatrix;
uniform sampler2D uOther;
out vec4 colour;
void main() {
    if (uShow == 0) colour = vec4(float(uInt) / 255.0, 0.0, 0.0, 1.0);
    else if (uShow == 1) colour = vec4(0.0, uFloat, 0.0, 1.0);
    else if (uShow == 2) colour = vec4(uFloat2, 0.0, 1.0);
    else if (uShow == 3) colour = vec4(vec2(uInt2) / 255.0, 0.0, 1.0);
    else if (uShow == 4) colour = vec4(uFloat3, 1.0);
    else if (uShow == 5) colour = uMatrix * vec4(1.0, 0.0, 0.0, 0.0);
    else colour = texture(uOther, vTexCoord);
}
)";

class GLPrograms : public tv::test::GpuTest {
protected:
    // Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed
    // build is recorded and the id is still returned, so callers that depend on the program check
    // it for 0 themselves.
    uint32_t build(const char* vertex, const char* fragment) {
        uint32_t id = 0;
        std::string error;
        EXPECT_TRUE(renderer().create_shader(glsl(vertex), glsl(fragment), id, error)) << error;
        return id;
    }

    // The back-buffer pixel drawn so far, without flushing the batch.
    static Colour drawn_pixel(int x, int y) {
        uint8_t p[4] = {};
        glFinish();
        // GL counts rows from the bottom and the callers count from the top, so y = 1 reads row
        // gpu_height - 2.
        glReadPixels(x, gpu_height - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        return Colour(p[0], p[1], p[2], p[3]);
    }

    // The driver's own log for a stage that does not compile.
    static std::string driver_log(GLenum stage, const char* source) {
        const GLuint shader = glCreateShader(stage);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        GLint length = 0;
        glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
        // The reported length includes the terminating null and is 0 when there is no log; the
        // minimum of 1 keeps a terminated buffer in both cases.
        std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
        glGetShaderInfoLog(shader, length, nullptr, log.data());
        glDeleteShader(shader);
        // Cuts the string at its first null, so the terminator counted in the length does not
        // spoil the comparison with the renderer's error text.
        log.resize(std::strlen(log.c_str()));
        return log;
    }
};

TEST_F(GLPrograms, ABadProgramReturnsTheDriversLog) {
    const char* bad = "#version 430 core\nvoid main() { gl_Position = vec4(undeclared); }\n";
    const char* fragment = "#version 430 core\nout vec4 c;\nvoid main() { c = vec4(1); }\n";
    struct Case {
        const char* name;
        const char* vertex;
        const char* fragment;
        GLenum failing_stage;
        const char* failing_source;
    };
    const Case cases[] = {
        {"vertex stage", bad, fragment, GL_VERTEX_SHADER, bad},
        {"fragment stage", vertex_2d, "#version 430 core\nvoid main() { nope; }\n",
         GL_FRAGMENT_SHADER, "#version 430 core\nvoid main() { nope; }\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A nonzero starting value, so that the check for 0 proves that the failing call wrote the
        // id.
        uint32_t id = 77;
        std::string error;
        EXPECT_FALSE(renderer().create_shader(glsl(c.vertex), glsl(c.fragment), id, error));
        EXPECT_EQ(id, 0u);
        EXPECT_FALSE(error.empty());
        // The driver's log, its source named as text given in memory.
        EXPECT_EQ(error, tv::detail::name_glsl_log(driver_log(c.failing_stage, c.failing_source),
                                                   "0", ""));
        // rfind with position 0 can match only at the start, which makes this a prefix test. Both
        // bad sources have their mistake on their second line, hence the 2.
        EXPECT_EQ(error.rfind("<memory>:2(", 0), 0u) << error;
    }
    // A link failure: the fragment stage reads an input no vertex stage writes.
    uint32_t id = 77;
    std::string error;
    EXPECT_FALSE(renderer().create_shader(
        glsl("#version 430 core\nvoid main() { gl_Position = vec4(0); }\n"),
        glsl("#version 430 core\nin vec4 missing;\nout vec4 c;\nvoid main() { c = missing; }\n"),
        id, error));
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(error.empty());
}

TEST_F(GLPrograms, RefusesSpirvAndSingleStageModules) {
    ShaderSource spirv;
    // This field alone selects the kind of source; the text stays empty and the words carry the
    // module.
    spirv.kind = 1;
    spirv.words = {0x07230203};
    uint32_t id = 77;
    std::string error;
    // The second source is a vertex shader in the fragment place. The expected message shows that
    // the refusal is about the kind of source and comes before any compile or link result.
    EXPECT_FALSE(renderer().create_shader(spirv, glsl(vertex_2d), id, error));
    EXPECT_EQ(error, "OpenGL backend accepts GLSL shader sources only.");
    EXPECT_EQ(id, 0u);
    // Cleared so that the next comparison cannot pass on the text left by the previous call.
    error.clear();
    EXPECT_FALSE(renderer().create_compute_shader(spirv, id, error));
    EXPECT_EQ(error, "OpenGL backend accepts GLSL shader sources only.");
    id = 77;
    EXPECT_FALSE(renderer().create_shader_module(tv::detail::ShaderStage::Vertex, glsl(vertex_2d),
                                                 id, error));
    EXPECT_EQ(error,
              "OpenGL renderer uses linked GLSL programs rather than standalone SPIR-V modules.");
    // Unlike create_shader, which sets the id to 0 on failure, this refusal leaves the caller's
    // value alone.
    EXPECT_EQ(id, 77u);
}

TEST_F(GLPrograms, UniformSettersReachTheProgram) {
    const uint32_t p = build(vertex_2d, fragment_uniforms);
    ASSERT_NE(p, 0u);
    // The first four values are column 0, which the shader picks out by multiplying with (1, 0, 0,
    // 0). That gives 0.2 * 255 = 51, 0.4 * 255 = 102 and 0.6 * 255 = 153. Read as rows, the matrix
    // would leave only the 51 in red. The 1.0 makes the result opaque.
    const float matrix[16] = {0.2f, 0.4f, 0.6f, 1.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        int show;
        // Passes on the setter's own result, so a uniform that is not found stops the test before
        // a pixel is compared.
        std::function<bool(tv::detail::Renderer&, uint32_t)> set;
        Colour expected;
    };
    const Case cases[] = {
        {"int", 0, [](auto& r, uint32_t id) { return r.set_shader_int(id, "uInt", 51); },
         Colour(51, 0, 0)},
        {"float", 1, [](auto& r, uint32_t id) { return r.set_shader_float(id, "uFloat", 1.0f); },
         Colour(0, 255, 0)},
        {"float2", 2,
         [](auto& r, uint32_t id) { return r.set_shader_float2(id, "uFloat2", 1.0f, 0.0f); },
         Colour(255, 0, 0)},
        {"int2", 3, [](auto& r, uint32_t id) { return r.set_shader_int2(id, "uInt2", 102, 204); },
         Colour(102, 204, 0)},
        {"float3", 4,
         [](auto& r, uint32_t id) { return r.set_shader_float3(id, "uFloat3", 0, 0, 1.0f); },
         Colour(0, 0, 255)},
        {"mat4, column-major", 5,
         [&](auto& r, uint32_t id) { return r.set_shader_mat4(id, "uMatrix", matrix); },
         Colour(51, 102, 153)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(renderer().begin_shader_2d(p, gpu_width, gpu_height));
        ASSERT_TRUE(renderer().set_shader_int(p, "uShow", c.show));
        ASSERT_TRUE(c.set(renderer(), p));
        // The fragment shader does not read the vertex colour, so the white of the rectangle
        // cannot reach the result.
        fill_rect(0, 0, 4, 4, Colour(255, 255, 255));
        // Needed because drawn_pixel reads the back buffer as it is and would miss a rectangle
        // still waiting in the batch.
        renderer().flush_2d();
        EXPECT_EQ(drawn_pixel(1, 1), c.expected);
    }
    // An unknown uniform name and a null matrix are both reported by the return value.
    EXPECT_FALSE(renderer().set_shader_float(p, "missing", 1.0f));
    EXPECT_FALSE(renderer().set_shader_mat4(p, "uMatrix", nullptr));
    renderer().stop_shader();
    renderer().destroy_shader(p);
}

TEST_F(GLPrograms, MakingAnotherProgramCurrentDrawsPendingWorkFirst) {
    const uint32_t p = build(vertex_2d, fragment_uniforms);
    ASSERT_NE(p, 0u);
    // The default 2D program is current: a uniform setter of program 0 fails and flushes nothing.
    fill_rect(0, 0, 4, 4, Colour(255, 0, 0));
    EXPECT_FALSE(renderer().set_shader_float(0, "uFloat", 1.0f));
    EXPECT_FALSE(renderer().use_shader(0));
    // Still black, so the red rectangle is waiting in the batch and the two refused calls did not
    // push it out.
    EXPECT_EQ(drawn_pixel(1, 1), Colour(0, 0, 0, 255));
    // Changing the program has to flush first. At this point the uniforms of p are all 0, so p
    // would paint the rectangle black; red can come only from the default program.
    ASSERT_TRUE(renderer().use_shader(p));
    EXPECT_EQ(drawn_pixel(1, 1), Colour(255, 0, 0)) << "drawn with the program it was made for";
    // Already current: nothing is drawn early.
    ASSERT_TRUE(renderer().begin_shader_2d(p, gpu_width, gpu_height));
    ASSERT_TRUE(renderer().set_shader_int(p, "uShow", 1));
    ASSERT_TRUE(renderer().set_shader_float(p, "uFloat", 1.0f));
    // Drawn with uShow 1 and uFloat 1, this comes out green whatever its vertex colour. It lies at
    // x = 10 so that the earlier red rectangle does not interfere.
    fill_rect(10, 0, 4, 4, Colour(255, 255, 255));
    ASSERT_TRUE(renderer().use_shader(p));
    EXPECT_EQ(drawn_pixel(11, 1), Colour(0, 0, 0, 255));
    // stop_shader draws it; the next begin_2d brings the default program back.
    renderer().stop_shader();
    EXPECT_EQ(drawn_pixel(11, 1), Colour(0, 255, 0));
    GLint current = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    // 0 is GL's name for no program, so stop_shader leaves nothing installed and drawing needs a
    // new begin.
    EXPECT_EQ(current, 0);
    ASSERT_TRUE(renderer().begin_2d(gpu_width, gpu_height));
    fill_rect(20, 0, 4, 4, Colour(0, 0, 255));
    // Blue is the vertex colour, which p ignores: with p still in use the rectangle would be
    // green.
    EXPECT_EQ(read_screen().at(21, 1), Colour(0, 0, 255));
    renderer().destroy_shader(p);
}

// A program made current by its uniform setters, as bloom's passes are, blends its draws by the
// 2D rule of the mode set, also where blending was left off since it began (as a GL hook of the
// game's own may leave it).
TEST_F(GLPrograms, AProgramMadeCurrentByItsUniformsBlendsByTheMode) {
    const uint32_t p = build(vertex_2d, fragment_uniforms);
    ASSERT_NE(p, 0u);
    // The background for the addition. It is still in the batch here, and begin_shader_2d draws it
    // when it changes the program.
    fill_rect(0, 0, 4, 4, Colour(0, 0, 128));
    renderer().set_blend_mode(tv::BlendMode::Additive);
    ASSERT_TRUE(renderer().begin_shader_2d(p, gpu_width, gpu_height));
    // Done behind the renderer's back, after the begin and before the setters, so that the setters
    // are the calls that have to bring blending back.
    glDisable(GL_BLEND);
    ASSERT_TRUE(renderer().set_shader_int(p, "uShow", 0));
    ASSERT_TRUE(renderer().set_shader_int(p, "uInt", 51));
    fill_rect(0, 0, 4, 4, Colour(255, 255, 255));
    renderer().flush_2d();
    // The shader gives red 51 and no blue. Added to the background that makes (51, 0, 128); with
    // blending off, the opaque result would replace the blue and give (51, 0, 0).
    EXPECT_EQ(drawn_pixel(1, 1), Colour(51, 0, 128)) << "added onto the blue";
    renderer().stop_shader();
    // The blend mode stays with the renderer, so the additive mode is taken back before the test
    // ends.
    renderer().set_blend_mode(tv::BlendMode::Alpha);
    renderer().destroy_shader(p);
}

TEST_F(GLPrograms, DestroyingTheCurrentProgramDrawsItsWorkFirst) {
    const uint32_t p = build(vertex_2d, fragment_uniforms);
    ASSERT_TRUE(renderer().begin_shader_2d(p, gpu_width, gpu_height));
    ASSERT_TRUE(renderer().set_shader_int(p, "uShow", 4));
    ASSERT_TRUE(renderer().set_shader_float3(p, "uFloat3", 1, 1, 0));
    fill_rect(0, 0, 4, 4, Colour(255, 255, 255));
    // There is no flush between the fill and this call, so the yellow pixel appears only if
    // destroying draws the batch while the program still exists.
    renderer().destroy_shader(p);
    EXPECT_EQ(drawn_pixel(1, 1), Colour(255, 255, 0));
    ASSERT_TRUE(renderer().begin_2d(gpu_width, gpu_height));
    renderer().destroy_shader(0);
}

TEST_F(GLPrograms, BeginShader2DNeedsAProjection) {
    const uint32_t p = build("#version 430 core\nlayout(location = 0) in vec2 aPosition;\n"
                             "void main() { gl_Position = vec4(aPosition, 0.0, 1.0); }\n",
                             "#version 430 core\nout vec4 c;\nvoid main() { c = vec4(1); }\n");
    ASSERT_NE(p, 0u);
    // This program links, but its vertex stage has no uniforms at all, so there is nowhere to put
    // a projection. The two refusals after it have other reasons: program 0, and a width of 0 with
    // a program that is otherwise usable.
    EXPECT_FALSE(renderer().begin_shader_2d(p, gpu_width, gpu_height));
    EXPECT_FALSE(renderer().begin_shader_2d(0, gpu_width, gpu_height));
    const uint32_t q = build(vertex_2d, fragment_uniforms);
    EXPECT_FALSE(renderer().begin_shader_2d(q, 0, gpu_height));
    renderer().stop_shader();
    renderer().destroy_shader(p);
    renderer().destroy_shader(q);
}

TEST_F(GLPrograms, BoundTextureUnitsAreSampled) {
    const uint32_t p = build(vertex_2d, fragment_uniforms);
    tv::detail::TextureDesc desc;
    // With a single texel the texture coordinates of the rectangle have no influence on the
    // colour.
    desc.width = desc.height = 1;
    uint32_t texture = 0;
    ASSERT_TRUE(renderer().create_texture(desc, texture));
    const uint8_t teal[4] = {0, 128, 128, 255};
    ASSERT_TRUE(renderer().upload_texture(texture, 1, 1, teal));
    ASSERT_TRUE(renderer().begin_shader_2d(p, gpu_width, gpu_height));
    // 6 matches none of the numbered branches and falls to the last one, which samples uOther.
    ASSERT_TRUE(renderer().set_shader_int(p, "uShow", 6));
    // A sampler uniform takes the index of the unit, not the texture's id and not GL_TEXTURE1.
    ASSERT_TRUE(renderer().set_shader_int(p, "uOther", 1));
    renderer().bind_texture_unit(1, texture);
    GLint active = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    EXPECT_EQ(active, GL_TEXTURE1) << "the unit stays active";
    // The renderer leaves unit 1 active, so the test selects unit 0 again before it draws.
    glActiveTexture(GL_TEXTURE0);
    fill_rect(0, 0, 4, 4, Colour(255, 255, 255));
    EXPECT_EQ(read_screen().at(1, 1), Colour(0, 128, 128));
    // Takes the texture off the unit before it is destroyed below.
    renderer().bind_texture_unit(1, 0);
    renderer().bind_texture_unit(100000, texture);  // past the units: ignored
    glActiveTexture(GL_TEXTURE0);
    renderer().stop_shader();
    renderer().destroy_shader(p);
    renderer().destroy_texture(texture);
}

// Each group covers 64 values, so the caller picks the number of groups as the count divided by
// 64; the count must be a multiple of 64 for this to reach the last element.
const char* const compute_times_three = R"(#version 430 core
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Values { uint v[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    v[i] = 3u * i;
}
)";

TEST_F(GLPrograms, AComputeShaderWritesItsStorageBuffer) {
    uint32_t program = 0, buffer = 0;
    std::string error;
    ASSERT_TRUE(renderer().create_compute_shader(glsl(compute_times_three), program, error))
        << error;
    const uint32_t count = 4096;
    ASSERT_TRUE(renderer().create_storage_buffer(count * 4, buffer));
    // Slot 0 has to match the binding in the shader's buffer declaration.
    renderer().bind_storage_buffer(0, buffer);
    // 4096 / 64 = 64 groups, which write the indices 0 to 4095.
    ASSERT_TRUE(renderer().dispatch_compute(program, count / 64, 1, 1));
    // Shader writes to storage buffers are not ordered with later reads by themselves; the barrier
    // has to come between the dispatch and the readback.
    renderer().storage_barrier();
    // The largest expected value is 3 * 4095 = 12285, so an element that the readback skipped
    // cannot pass for a right one.
    std::vector<uint32_t> values(count, 0xFFFFFFFFu);
    ASSERT_TRUE(renderer().readback_storage_buffer(buffer, 0, count * 4, values.data()));
    for (uint32_t i = 0; i < count; ++i) {
        if (values[i] != 3 * i) {
            ADD_FAILURE() << "v[" << i << "] = " << values[i];
            // One wrong value is enough; a broken dispatch would otherwise report thousands.
            break;
        }
    }
    // A range from the middle.
    uint32_t middle[2] = {};
    // Offset and size are in bytes: 400 and 8 select elements 100 and 101, which hold 300 and 303.
    ASSERT_TRUE(renderer().readback_storage_buffer(buffer, 100 * 4, 8, middle));
    EXPECT_EQ(middle[0], 300u);
    EXPECT_EQ(middle[1], 303u);
    renderer().destroy_storage_buffer(buffer);
    renderer().destroy_shader(program);
}

TEST_F(GLPrograms, DispatchRefusesWhatTheDriverWouldNot) {
    uint32_t program = 0;
    std::string error;
    ASSERT_TRUE(renderer().create_compute_shader(glsl(compute_times_three), program, error));
    GLint limit = 0;
    // Index 0 asks for the limit along x, the axis that the next refused count exceeds by one.
    glGetIntegeri_v(GL_MAX_COMPUTE_WORK_GROUP_COUNT, 0, &limit);
    EXPECT_FALSE(renderer().dispatch_compute(0, 1, 1, 1));
    EXPECT_FALSE(renderer().dispatch_compute(program, static_cast<uint32_t>(limit) + 1, 1, 1));
    // Larger than any limit a GLint can hold, and it would turn into -1 if it were converted to a
    // signed value before the comparison.
    EXPECT_FALSE(renderer().dispatch_compute(program, 1, 0xFFFFFFFFu, 1));
    const uint32_t graphics = build(vertex_2d, fragment_uniforms);
    EXPECT_FALSE(renderer().dispatch_compute(graphics, 1, 1, 1)) << "no compute stage";
    EXPECT_TRUE(renderer().dispatch_compute(program, 0, 1, 1)) << "no groups is no work";
    // GL records an error for an oversized group count, so a clear error state shows that the
    // renderer refused before calling the driver.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    ShaderSource bad =
        glsl("#version 430 core\nlayout(local_size_x = 1) in;\nvoid main() { x; }\n");
    uint32_t id = 5;
    EXPECT_FALSE(renderer().create_compute_shader(bad, id, error));
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(error.empty());
    renderer().stop_shader();
    renderer().destroy_shader(graphics);
    renderer().destroy_shader(program);
}

TEST_F(GLPrograms, StorageUploadsLandAtTheirOffsetAndNeverShrink) {
    uint32_t buffer = 0;
    ASSERT_TRUE(renderer().create_storage_buffer(16, buffer));
    std::vector<uint8_t> start(16);
    for (int i = 0; i < 16; ++i) start[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    ASSERT_TRUE(renderer().upload_storage_buffer(buffer, 0, 16, start.data(), false));
    std::vector<uint8_t> expected = start;
    // The 0xEE filling makes bytes that the readback did not write stand out in the comparisons.
    auto contents = [&](size_t size) {
        std::vector<uint8_t> out(size, 0xEE);
        EXPECT_TRUE(renderer().readback_storage_buffer(buffer, 0, size, out.data()));
        return out;
    };

    const uint8_t four[4] = {0xA0, 0xA1, 0xA2, 0xA3};
    // Bytes 8 to 11 lie inside the 16, so this write replaces them and must leave the others.
    ASSERT_TRUE(renderer().upload_storage_buffer(buffer, 8, 4, four, true));
    std::copy(four, four + 4, expected.begin() + 8);
    EXPECT_EQ(contents(16), expected) << "inside the buffer, at the offset";

    // The write ends at 20 + 4 = 24, past the 16 bytes there, so the buffer has to grow. The last
    // argument is false, yet the old contents must survive.
    ASSERT_TRUE(renderer().upload_storage_buffer(buffer, 20, 4, four, false));
    expected.resize(24, 0);
    std::copy(four, four + 4, expected.begin() + 20);
    // The gap from 16 to 19 was never written, so it is left out of the comparisons. The bytes
    // actually read back become the reference for the steps that follow.
    std::vector<uint8_t> grown = contents(24);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 16, grown.begin()))
        << "growing keeps what was there";
    EXPECT_TRUE(std::equal(four, four + 4, grown.begin() + 20));

    const uint8_t two[2] = {0xB0, 0xB1};
    ASSERT_TRUE(renderer().upload_storage_buffer(buffer, 0, 2, two, false));
    std::copy(two, two + 2, grown.begin());
    EXPECT_EQ(contents(24), grown) << "a short write at the start does not shrink the buffer";

    // Asks for 64 bytes without data. It succeeds, and the refused read below, which ends at 22 +
    // 4 = 26, shows that the buffer still has 24 bytes.
    ASSERT_TRUE(renderer().upload_storage_buffer(buffer, 0, 64, nullptr, true));
    EXPECT_EQ(contents(24), grown) << "keep without data changes nothing";
    uint8_t out[4];
    EXPECT_FALSE(renderer().readback_storage_buffer(buffer, 22, 4, out)) << "past the end";
    renderer().destroy_storage_buffer(buffer);
}

TEST_F(GLPrograms, StorageRangesAreCheckedWithoutWrapping) {
    uint32_t buffer = 0;
    ASSERT_TRUE(renderer().create_storage_buffer(64, buffer));
    uint8_t data[8] = {};
    const uint64_t huge = ~0ull;
    struct Case {
        const char* name;
        std::function<bool()> call;
    };
    auto& r = renderer();
    // The sums are chosen to wrap in 64 bits: huge - 2 + 8 becomes 5 and 8 + (huge - 4) becomes 3,
    // both of which would fit in 64 bytes. A check that adds offset and size first would accept
    // them. Offset 65 with size 0 is refused too, since the offset itself is outside.
    const Case refused[] = {
        {"upload: offset + size wraps",
         [&] { return r.upload_storage_buffer(buffer, huge - 2, 8, data, true); }},
        {"upload: size alone past any buffer",
         [&] { return r.upload_storage_buffer(buffer, 0, huge, data, false); }},
        {"upload: id 0", [&] { return r.upload_storage_buffer(0, 0, 8, data, false); }},
        {"upload: no such buffer",
         [&] { return r.upload_storage_buffer(buffer + 1000, 0, 8, data, false); }},
        {"readback: offset + size wraps",
         [&] { return r.readback_storage_buffer(buffer, 8, huge - 4, data); }},
        {"readback: offset past the end",
         [&] { return r.readback_storage_buffer(buffer, 65, 0, data); }},
        {"readback: no destination",
         [&] { return r.readback_storage_buffer(buffer, 0, 8, nullptr); }},
        {"readback: id 0", [&] { return r.readback_storage_buffer(0, 0, 8, data); }},
        {"create: larger than GL can address",
         [&] {
             uint32_t id = 0;
             return r.create_storage_buffer(huge, id);
         }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.call());
    }
    // A refused range must not reach GL, which would have recorded an error for it.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    uint8_t back[64];
    EXPECT_TRUE(r.readback_storage_buffer(buffer, 0, 64, back)) << "the buffer is unharmed";
    r.destroy_storage_buffer(buffer);
    r.destroy_storage_buffer(0);
}

TEST_F(GLPrograms, AComputeShaderWritesAStorageTexture) {
    // Each texel stores its own coordinates, and the division by 255 makes them come back as the
    // same numbers from an rgba8 image. Texel (3, 5) reads as (3, 5, 255, 255).
    const char* const fill = R"(#version 430 core
layout(local_size_x = 4, local_size_y = 4) in;
layout(rgba8, binding = 2) uniform writeonly image2D target;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    imageStore(target, p, vec4(float(p.x) / 255.0, float(p.y) / 255.0, 1.0, 1.0));
}
)";
    uint32_t program = 0;
    std::string error;
    ASSERT_TRUE(renderer().create_compute_shader(glsl(fill), program, error)) << error;
    tv::detail::TextureDesc desc;
    desc.width = desc.height = 8;
    uint32_t texture = 0;
    ASSERT_TRUE(renderer().create_texture(desc, texture));
    // Image unit 2 matches the binding in the shader.
    renderer().bind_storage_texture(2, texture);
    // Two groups of four texels in each direction cover the 8 by 8 texture exactly.
    ASSERT_TRUE(renderer().dispatch_compute(program, 2, 2, 1));
    renderer().storage_barrier();
    Image expected(8, 8);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x)
            expected.set(x, y, Colour(static_cast<uint8_t>(x), static_cast<uint8_t>(y), 255, 255));
    }
    // Row y of the image is expected at row y of the result, with no vertical flip.
    EXPECT_TRUE(images_match(read_texture(texture, 8, 8), expected, "image"));
    renderer().bind_storage_texture(2, 0);
    renderer().stop_shader();
    renderer().destroy_shader(program);
    renderer().destroy_texture(texture);
}

}  // namespace
