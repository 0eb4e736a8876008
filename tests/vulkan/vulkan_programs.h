// vulkan_programs.h: small GLSL programs for each pipeline form, compiled for the tests.
#pragma once

#include "backends/vulkan/vulkan_context.h"

#include <string>

namespace tv::test {

// The GLSL text of one test program stage, by name ("mesh.vert", "sky.frag", ...).
const char* test_program_source(const std::string& name);
// Compiles the named stage and makes a module of it; false with the reason on failure.
bool make_test_module(detail::VulkanContext& ctx, const std::string& name,
                      detail::VulkanShaderModule& out, std::string& error);

}  // namespace tv::test
