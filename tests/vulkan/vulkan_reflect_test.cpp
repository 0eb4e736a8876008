// vulkan_reflect_test.cpp: the shipped SPIR-V files against their interfaces, and sampler
// bindings read from compiled modules.
#include "backends/vulkan/vulkan_compile.h"
#include "backends/vulkan/vulkan_mesh_blocks.h"
#include "backends/vulkan/vulkan_reflect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>

namespace tv::test {
namespace {

using namespace detail;

std::vector<uint32_t> read_words(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    std::vector<uint32_t> words;
    if (!file) return words;
    auto size = static_cast<size_t>(file.tellg());
    words.resize(size / 4);
    file.seekg(0);
    file.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(size));
    return words;
}

// Set and binding of a resource, as one number for compact tables: 100 * set + binding.
std::vector<uint32_t> places(const std::vector<SpirvBinding>& list) {
    std::vector<uint32_t> out;
    for (const SpirvBinding& b : list) out.push_back(100 * b.set + b.binding);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(VulkanShaderFiles, MatchTheirInterfaces) {
    struct Case {
        const char* file;
        std::vector<uint32_t> inputs;
        uint32_t push_offset, push_end;
        std::vector<uint32_t> samplers;         // 100 * set + binding
        std::vector<uint32_t> uniform_buffers;  // likewise
        std::vector<uint32_t> storage_buffers;  // likewise
    };
    const std::vector<uint32_t> vertex_2d = {0, 1, 2};
    const std::vector<uint32_t> mesh_inputs = {0, 1, 2, 3, 4, 5};
    // Effects: the batch texture at set 0 binding 0, parameters from byte 64 to 64 + block.
    auto effect = [&](const char* file, uint32_t block) {
        return Case{file, {0, 1}, 64, 64 + block, {0}, {}, {}};
    };
    const Case cases[] = {
        {"vulkan_2d.vert.spv", vertex_2d, 0, 64, {}, {}, {}},
        {"vulkan_2d.frag.spv", {0, 1}, 0, 0, {0}, {}, {}},
        {"vulkan_fullscreen.vert.spv", vertex_2d, 0, 64, {}, {}, {}},
        {"vulkan_light_cull.comp.spv", {}, 0, 20, {}, {}, {0, 1, 2}},
        {"vulkan_lighting.frag.spv", {0, 1}, 64, 96, {0, 1}, {}, {100, 101, 102, 103}},
        effect("vulkan_vignette.frag.spv", 12),
        effect("vulkan_colour_adjust.frag.spv", 16),
        effect("vulkan_chromatic_aberration.frag.spv", 4),
        effect("vulkan_pixelate.frag.spv", 16),
        effect("vulkan_radial_blur.frag.spv", 16),
        effect("vulkan_heat_haze.frag.spv", 12),
        effect("vulkan_crt.frag.spv", 20),
        effect("vulkan_dither.frag.spv", 16),
        effect("vulkan_shockwave.frag.spv", 20),
        effect("vulkan_film_grain.frag.spv", 8),
        effect("vulkan_bright_pass.frag.spv", 4),
        effect("vulkan_blur.frag.spv", 32),
        {"vulkan_composite.frag.spv", {0, 1}, 64, 68, {0, 1}, {}, {}},
        {"vulkan_mesh3d.vert.spv", mesh_inputs, 0, 112, {}, {}, {}},
        {"vulkan_mesh3d_instanced.vert.spv",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         0,
         112,
         {},
         {},
         {}},
        // The environment is a storage block: lavapipe compiles a program per uniform block offset.
        {"vulkan_mesh3d.frag.spv", {0, 1, 2, 3, 4}, 112, 128, {0, 100, 300, 400, 500}, {}, {200}},
        {"vulkan_terrain.vert.spv", mesh_inputs, 0, 112, {}, {}, {}},
        {"vulkan_terrain.frag.spv",
         {0, 1, 2, 3, 4, 5, 6, 7},
         112,
         128,
         {0, 100, 400, 500},
         {200},
         {}},
        {"vulkan_sky.vert.spv", {}, 0, 0, {}, {}, {}},
        {"vulkan_sky.frag.spv", {0}, 0, 0, {}, {0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<uint32_t> words = read_words(std::filesystem::path("shaders/vulkan") / c.file);
        ASSERT_FALSE(words.empty()) << "not built into shaders/vulkan";
        SpirvReflection r;
        std::string error;
        ASSERT_TRUE(reflect_spirv(words, r, error)) << error;
        EXPECT_EQ(r.input_locations, c.inputs);
        EXPECT_EQ(r.push_offset, c.push_offset);
        EXPECT_EQ(r.push_end, c.push_end);
        EXPECT_EQ(places(r.samplers), c.samplers);
        EXPECT_EQ(places(r.uniform_buffers), c.uniform_buffers);
        EXPECT_EQ(places(r.storage_buffers), c.storage_buffers);
        EXPECT_TRUE(r.storage_images.empty());
    }
}

// The names of a module's specialisation constants by constant id, read from its OpName and
// SpecId decorations.
std::map<uint32_t, std::string> specialisation_constants(const std::vector<uint32_t>& words) {
    constexpr uint32_t op_name = 5, op_decorate = 71, spec_id = 1;
    std::map<uint32_t, std::string> names;  // by result id
    std::map<uint32_t, uint32_t> ids;       // result id -> constant id
    for (size_t at = 5; at < words.size();) {
        const uint32_t count = words[at] >> 16, op = words[at] & 0xFFFFu;
        if (count == 0 || at + count > words.size()) break;
        if (op == op_name && count > 2)
            names[words[at + 1]] = reinterpret_cast<const char*>(&words[at + 2]);
        if (op == op_decorate && count == 4 && words[at + 2] == spec_id)
            ids[words[at + 1]] = words[at + 3];
        at += count;
    }
    std::map<uint32_t, std::string> out;
    for (const auto& [id, constant] : ids) out[constant] = names[id];
    return out;
}

// The renderer sets constant i of the mesh and terrain programs from bit i of a draw's
// features: the programs must declare the same features in the same order.
TEST(VulkanShaderFiles, MeshProgramsTakeTheirFeaturesInKeyOrder) {
    struct Case {
        const char* file;
        const char* const* names;
        int count;
    };
    const Case cases[] = {
        {"vulkan_mesh3d.frag.spv", mesh_feature_names, mesh_feature_count},
        {"vulkan_terrain.frag.spv", terrain_feature_names, terrain_feature_count},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint32_t> words =
            read_words(std::filesystem::path("shaders/vulkan") / c.file);
        ASSERT_FALSE(words.empty()) << "not built into shaders/vulkan";
        std::map<uint32_t, std::string> want;
        for (int i = 0; i < c.count; ++i) want[static_cast<uint32_t>(i)] = c.names[i];
        EXPECT_EQ(specialisation_constants(words), want);
    }
}

// With automatic binding numbers the compiler decides; the module says which it chose.
TEST(VulkanReflection, SamplerBindingsComeFromTheModule) {
    const char* text = R"(#version 450
uniform sampler2D unused_first;
uniform sampler2D detail_map;
uniform sampler2D base_map;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
void main() { colour = texture(base_map, uv) * texture(detail_map, uv); }
)";
    std::vector<uint32_t> words;
    std::string error;
    ASSERT_TRUE(compile_glsl_to_spirv(ShaderStage::Fragment, text, words, error)) << error;
    SpirvReflection r;
    ASSERT_TRUE(reflect_spirv(words, r, error)) << error;
    int detail = spirv_sampler_binding(r, "detail_map");
    int base = spirv_sampler_binding(r, "base_map");
    ASSERT_GE(detail, 0);
    ASSERT_GE(base, 0);
    EXPECT_NE(detail, base);
    // The unused sampler holds no binding of its own in front of the others.
    EXPECT_EQ(std::min(detail, base), 0);
    EXPECT_EQ(spirv_sampler_binding(r, "no_such_sampler"), -1);

    EXPECT_FALSE(reflect_spirv({0x03022307u, 1, 2, 3}, r, error));
    EXPECT_EQ(error, "Invalid SPIR-V shader module payload.");
    EXPECT_FALSE(reflect_spirv({0x07230203u, 1, 2}, r, error));
}

}  // namespace
}  // namespace tv::test
