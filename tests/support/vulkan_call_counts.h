// vulkan_call_counts.h: counts of the Vulkan calls that make device memory, objects, descriptor
// sets and command buffers, taken by interposing the loader's entry points in the test program
// that links vulkan_call_counts.cpp (the backend's and the Direct3D 12 layer's calls alike).
#pragma once

#include <cstdint>
#include <string>

namespace tv::test {

struct VulkanCallCounts {
    uint64_t memory = 0;           // vkAllocateMemory
    uint64_t objects = 0;          // buffers, images, views, samplers, pools, pipelines, ...
    uint64_t descriptor_sets = 0;  // vkAllocateDescriptorSets, one per set
    uint64_t command_buffers = 0;  // vkAllocateCommandBuffers, one per buffer
};

VulkanCallCounts vulkan_call_counts();
VulkanCallCounts operator-(const VulkanCallCounts& a, const VulkanCallCounts& b);
std::string describe(const VulkanCallCounts& c);

// Bytes the process's heap holds (the sanitizer's count under AddressSanitizer).
uint64_t heap_bytes_in_use();

}  // namespace tv::test
