// vulkan_compile.h: GLSL to SPIR-V through the external glslangValidator.
#pragma once

#include "core/renderer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tv::detail {

// Compiles one stage. On failure `words` keeps its contents and `error` says why (with the
// compiler's log after a compile error, naming `file`, or "<memory>" when it is empty). Runs
// the compiler directly, never through a shell.
bool compile_glsl_to_spirv(ShaderStage stage, const std::string& text, std::vector<uint32_t>& words,
                           std::string& error, const std::string& file = std::string());

// What laying out a program's stages found, shared by its stages: the samplers in binding order
// (those the caller named first), and the loose uniforms gathered into the program's uniform
// block (set 1, binding 0, std140), with offsets from the block's start. A name declared in two
// stages is one uniform.
struct VulkanStageLayout {
    std::vector<std::string> samplers;
    std::vector<ShaderUniformLayout> uniforms;
    std::vector<std::string> declarations;  // the type of each uniform, with its array size
    uint32_t block_size = 0;                // one past the block's last byte
    bool gathered = false;                  // a stage declared loose uniforms
};

// The set of the gathered uniform block (binding 0).
constexpr uint32_t user_uniform_set = 1;
// What a compute stage's image bindings are moved up by.
constexpr uint32_t compute_image_binding_shift = 8;

// Rewrites the top-level declarations of a user stage that Vulkan rules refuse, line for line
// so that messages keep the text's lines: a loose sampler of a graphics stage gets its binding,
// the vertex stage's loose "uProjection" goes into the projection push-constant block, and
// every other loose uniform into the uniform block. Text that declares its own blocks and
// bindings passes unchanged. False with a message for a loose uniform the block cannot hold.
bool layout_user_stage(ShaderStage stage, const std::string& text, VulkanStageLayout& layout,
                       std::string& rewritten, std::string& error);

}  // namespace tv::detail
