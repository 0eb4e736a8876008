// vulkan_compile.h: GLSL to SPIR-V through the external glslangValidator.
#pragma once

#include "core/renderer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tv::detail {

// Compiles one stage. On failure `words` keeps its contents and `error` says why (with the
// compiler's log after a compile error). Runs the compiler directly, never through a shell.
bool compile_glsl_to_spirv(ShaderStage stage, const std::string& text,
                           std::vector<uint32_t>& words, std::string& error);

}  // namespace tv::detail
