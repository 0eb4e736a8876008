// vulkan_reflect.h: what a SPIR-V module declares, read from the module itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tv::detail {

struct SpirvBinding {
    std::string name;
    uint32_t set = 0;
    uint32_t binding = 0;
};

struct SpirvReflection {
    std::vector<SpirvBinding> samplers;  // combined image samplers
    std::vector<SpirvBinding> uniform_buffers;
    std::vector<SpirvBinding> storage_buffers;
    std::vector<SpirvBinding> storage_images;
    std::vector<uint32_t> input_locations;  // the stage's inputs, ascending
    uint32_t push_offset = 0;               // first byte of the push-constant block
    uint32_t push_end = 0;                  // one past its last byte; 0 without a block
};

// Reads the bindings, inputs and push-constant range of a module; false with a message when the
// words are not a module SPIRV-Cross can read.
bool reflect_spirv(const std::vector<uint32_t>& words, SpirvReflection& out, std::string& error);

// The binding a named sampler has in the module, or -1 when the module has no such sampler.
int spirv_sampler_binding(const SpirvReflection& reflection, const std::string& name);

}  // namespace tv::detail
