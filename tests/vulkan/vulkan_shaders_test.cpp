// vulkan_shaders_test.cpp: user shader programs on the Vulkan renderer: ids and standalone
// modules, the uniform block and its setters, programs refused for what they declare, the
// current program, destruction inside a frame and many draws of one program in a frame.
#include "backends/vulkan/vulkan_compile.h"
#include "vulkan_renderer_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tv::test {
namespace {

constexpr const char* refused = "Vulkan renderer resources are not implemented yet.";

const char* const vertex_text = R"(#version 450
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 colour;
layout(push_constant) uniform Projection { mat4 projection; };
layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_colour;
void main() {
    v_uv = uv;
    v_colour = colour;
    gl_Position = projection * vec4(position, 0.0, 1.0);
}
)";

// The batch texture times the vertex colour.
const char* const textured_fragment = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D source;
layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = texture(source, v_uv) * v_colour; }
)";

// A block of a float at 0 and a vec4 at 16.
const char* const block_fragment = R"(#version 450
layout(push_constant) uniform Block {
    layout(offset = 64) float gain;
    layout(offset = 80) vec4 tint;
};
layout(location = 0) out vec4 out_colour;
void main() { out_colour = tint * gain; }
)";

class UserPrograms : public VulkanRendererTest {
protected:
    bool make(const char* fragment_text, std::vector<std::string> samplers,
              std::vector<ShaderUniformLayout> uniforms, uint32_t& id,
              const char* vertex = vertex_text) {
        ShaderSource v, f;
        v.text = vertex;
        f.text = fragment_text;
        f.samplers = std::move(samplers);
        f.uniforms = std::move(uniforms);
        return r->create_shader(v, f, id, error);
    }
    uint32_t flat_texture(const float c[4]) {
        TextureDesc desc;
        desc.width = desc.height = 2;
        uint32_t id = 0;
        EXPECT_TRUE(r->create_texture(desc, id));
        std::vector<uint8_t> px(2 * 2 * 4);
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(c[i % 4] * 255.0f);
        EXPECT_TRUE(r->upload_texture(id, 2, 2, px.data()));
        return id;
    }
};

TEST_F(UserPrograms, IdsCountUpAndModulesHaveTheirOwn) {
    uint32_t id = 0;
    ASSERT_TRUE(make(textured_fragment, {"source"}, {}, id)) << error;
    EXPECT_EQ(id, 1u);
    // A failed compile keeps the counter where it was.
    uint32_t failed = 0;
    EXPECT_FALSE(make("#version 450\nvoid main() { syntax error }\n", {}, {}, failed));
    EXPECT_EQ(error.rfind("glslangValidator failed to compile the supplied Vulkan shader:\n", 0),
              0u)
        << error;
    EXPECT_EQ(failed, 0u);
    // Compute programs count on the same counter.
    ShaderSource compute;
    compute.text = "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n";
    uint32_t compute_id = 0;
    ASSERT_TRUE(r->create_compute_shader(compute, compute_id, error)) << error;
    EXPECT_EQ(compute_id, 2u);
    ASSERT_TRUE(make(textured_fragment, {"source"}, {}, id)) << error;
    EXPECT_EQ(id, 3u);

    // SPIR-V sources make no user program; GLSL makes no standalone module.
    ShaderSource words, text;
    words.kind = 1;
    ASSERT_TRUE(compile_glsl_to_spirv(ShaderStage::Fragment, textured_fragment, words.words, error))
        << error;
    EXPECT_FALSE(r->create_shader(words, words, id, error));
    EXPECT_EQ(error, "Vulkan renderer shader asset is unavailable.");
    EXPECT_FALSE(r->create_shader_module(ShaderStage::Fragment, text, id, error));
    EXPECT_EQ(error, "Vulkan shader modules require SPIR-V payloads.");
    uint32_t module = 0;
    ASSERT_TRUE(r->create_shader_module(ShaderStage::Fragment, words, module, error)) << error;
    EXPECT_EQ(module, 1u) << "modules count on their own";

    // Program 1 goes first, then module 1.
    r->destroy_shader(1);
    EXPECT_EQ(r->program_entries.count(1), 0u);
    EXPECT_EQ(r->module_entries.size(), 1u);
    r->destroy_shader(1);
    EXPECT_TRUE(r->module_entries.empty());
    EXPECT_EQ(r->program_entries.size(), 1u);
    r->destroy_shader(compute_id);
    EXPECT_TRUE(r->compute_program_entries.empty());
}

TEST_F(UserPrograms, UniformBlockFollowsItsLayout) {
    uint32_t id = 0;
    ASSERT_TRUE(make(block_fragment, {}, {{"gain", 0, 4}, {"tint", 16, 16}}, id)) << error;
    DynamicVulkanProgram& p = r->program_entries.at(id);
    EXPECT_EQ(p.push_size, 32u);
    EXPECT_EQ(p.uniform_bytes, std::vector<uint8_t>(32, 0));

    // Of a value longer than its uniform only the uniform's bytes are stored.
    EXPECT_TRUE(r->set_shader_float2(id, "gain", 1.0f, 2.0f));
    float stored[8] = {};
    std::memcpy(stored, p.uniform_bytes.data(), 32);
    EXPECT_EQ(stored[0], 1.0f);
    EXPECT_EQ(stored[1], 0.0f);
    EXPECT_TRUE(r->set_shader_float(id, "tint", 0.5f));
    std::memcpy(stored, p.uniform_bytes.data(), 32);
    EXPECT_EQ(stored[4], 0.5f);
    EXPECT_EQ(stored[5], 0.0f) << "the rest of the uniform keeps its bytes";
    const float m[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_TRUE(r->set_shader_mat4(id, "tint", m));
    std::memcpy(stored, p.uniform_bytes.data(), 32);
    EXPECT_EQ(stored[7], 4.0f);

    // The projection only through the matrix setter, and never the block.
    EXPECT_TRUE(r->set_shader_mat4(id, "uProjection", m));
    EXPECT_EQ(p.projection[15], 16.0f);
    struct Case {
        const char* name;
        bool result;
    };
    const Case cases[] = {
        {"uProjection", false},
        {"missing", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "null");
        r->error_message.clear();
        EXPECT_EQ(r->set_shader_float(id, c.name, 1.0f), c.result);
        EXPECT_EQ(r->error_message, refused);
    }
    EXPECT_FALSE(r->set_shader_mat4(id, "uProjection", nullptr));
    EXPECT_FALSE(r->set_shader_float3(id, "uProjection", 1, 2, 3));
    EXPECT_EQ(p.projection[15], 16.0f);
}

// What would reach the driver as invalid use is refused when the program is made, with the
// counter left as it was.
TEST_F(UserPrograms, RefusesWhatItsLayoutCannotHold) {
    const uint32_t limit = r->context.max_push_constant_bytes() - 64;
    struct Case {
        const char* name;
        const char* vertex;
        const char* fragment;
        std::vector<std::string> samplers;
        std::vector<ShaderUniformLayout> uniforms;
        const char* message;
    };
    const Case cases[] = {
        {"an entry whose end wraps in 32 bits",
         vertex_text,
         block_fragment,
         {},
         {{"gain", 0, 4}, {"tint", 0xFFFFFFF0u, 0x20}},
         "beyond"},
        {"an entry past the push-constant limit",
         vertex_text,
         block_fragment,
         {},
         {{"gain", 0, 4}, {"tint", limit - 4, 8}},
         "beyond"},
        {"a sampler without a name", vertex_text, textured_fragment, {}, {}, "has no sampler name"},
        {"a push block without uniforms",
         vertex_text,
         block_fragment,
         {},
         {},
         "fragment push-constant block"},
        {"a vertex input the 2D vertex lacks",
         R"(#version 450
layout(location = 3) in vec4 extra;
void main() { gl_Position = extra; }
)",
         block_fragment,
         {},
         {{"gain", 0, 4}, {"tint", 16, 16}},
         "location 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t id = 0;
        EXPECT_FALSE(make(c.fragment, c.samplers, c.uniforms, id, c.vertex));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(id, 0u);
    }
    EXPECT_EQ(r->next_program_id, 1u);
    EXPECT_TRUE(r->program_entries.empty());
}

TEST_F(UserPrograms, CurrentProgramAndDestructionInsideAFrame) {
    uint32_t id = 0;
    ASSERT_TRUE(make(textured_fragment, {"source"}, {}, id)) << error;
    EXPECT_FALSE(r->use_shader(0));
    r->stop_shader();
    EXPECT_EQ(r->current_program, 0u);
    ASSERT_TRUE(r->begin_shader_2d(id, width, height));
    quad(0, 0, 20, 20, red);
    // Asking for the program already current draws nothing yet.
    EXPECT_TRUE(r->use_shader(id));
    EXPECT_EQ(r->batch.vertices.size(), 6u);
    r->flush_2d();

    // Destroyed inside the frame: the objects wait for the next frame start, the id fails at
    // once and later batches draw with the plain program.
    r->destroy_shader(id);
    EXPECT_FALSE(r->retired_programs.pipelines.empty());
    EXPECT_FALSE(r->use_shader(id));
    EXPECT_FALSE(r->set_shader_mat4(id, "uProjection", r->projection_2d.m));
    EXPECT_EQ(r->current_program, id);
    ASSERT_TRUE(r->begin_2d(width, height));
    quad(40, 0, 20, 20, green);
    const std::vector<uint8_t> px = read(0, width, height);
    EXPECT_EQ(rgba(at(px, width, 10, 10)), "255 0 0 255");
    EXPECT_EQ(rgba(at(px, width, 50, 10)), "0 255 0 255");
    ASSERT_TRUE(r->end_frame(error)) << error;
    ASSERT_TRUE(r->begin_frame(error)) << error;
    EXPECT_TRUE(r->retired_programs.pipelines.empty());
    EXPECT_TRUE(r->retired_programs.modules.empty());
    ASSERT_TRUE(r->end_frame(error)) << error;
}

// More draws of one program in a frame than one descriptor pool holds sets for, alternating
// two textures: every draw keeps its own, in this frame and the next.
TEST_F(UserPrograms, EveryDrawOfAFrameKeepsItsOwnTexture) {
    uint32_t id = 0;
    ASSERT_TRUE(make(textured_fragment, {"source"}, {}, id)) << error;
    const uint32_t textures[2] = {flat_texture(red), flat_texture(green)};
    constexpr int draws = 300;
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(r->begin_frame(error)) << error;
        ASSERT_TRUE(r->clear_frame(0, 0, 0, 1));
        ASSERT_TRUE(r->begin_shader_2d(id, width, height));
        for (int i = 0; i < draws; ++i)
            quad(static_cast<float>(i % width), static_cast<float>(i / width), 1, 1, white,
                 textures[i % 2]);
        const std::vector<uint8_t> px = read(0, width, height);
        for (int i : {0, 1, 254, 255, 256, 257, 298, 299}) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rgba(at(px, width, i % width, i / width)),
                      i % 2 ? "0 255 0 255" : "255 0 0 255");
        }
        ASSERT_TRUE(r->end_frame(error)) << error;
    }
    EXPECT_GE(r->context.frame_sets.pools.size(), 2u);
    r->destroy_shader(id);
    r->destroy_texture(textures[0]);
    r->destroy_texture(textures[1]);
}

}  // namespace
}  // namespace tv::test
