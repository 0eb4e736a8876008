// vulkan_reflect_test.cpp: the shipped SPIR-V files against their interfaces, and sampler
// bindings read from compiled modules.
#include "backends/vulkan/vulkan_compile.h"
#include "backends/vulkan/vulkan_reflect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

TEST(VulkanShaderFiles, MatchTheirInterfaces) {
    struct Case {
        const char* file;
        std::vector<uint32_t> inputs;
        uint32_t push_offset, push_end;
        std::vector<uint32_t> sampler_bindings;  // set 0
    };
    const Case cases[] = {
        {"vulkan_2d.vert.spv", {0, 1, 2}, 0, 64, {}},
        {"vulkan_2d.frag.spv", {0, 1}, 0, 0, {0}},
        {"vulkan_fullscreen.vert.spv", {0, 1, 2}, 0, 64, {}},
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
        std::vector<uint32_t> bindings;
        for (const SpirvBinding& b : r.samplers) {
            EXPECT_EQ(b.set, 0u);
            bindings.push_back(b.binding);
        }
        EXPECT_EQ(bindings, c.sampler_bindings);
        EXPECT_TRUE(r.uniform_buffers.empty());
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
