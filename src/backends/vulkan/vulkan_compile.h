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

// What laying out a user stage found: its samplers in binding order (those the caller named
// first) and the loose uniforms it gathered into the fragment push-constant block, with offsets
// from the block's start at push-constant byte 64.
struct VulkanStageLayout {
    std::vector<std::string> samplers;
    std::vector<ShaderUniformLayout> uniforms;
    bool gathered = false;  // the stage declared loose uniforms
};

// Rewrites the top-level declarations of a user stage that Vulkan rules refuse, line for line
// so that messages keep the text's lines: a loose sampler gets its binding, the vertex stage's
// loose "uProjection" and the fragment stage's loose uniforms go into push-constant blocks. Text
// that declares its own blocks and bindings passes unchanged. False with a message for a loose
// uniform the layout cannot hold.
bool layout_user_stage(ShaderStage stage, const std::string& text, VulkanStageLayout& layout,
                       std::string& rewritten, std::string& error);

}  // namespace tv::detail
