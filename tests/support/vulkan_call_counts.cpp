// vulkan_call_counts.cpp: the interposed Vulkan entry points. The program's own definitions win
// over the loader's for every call the program makes; each counts and passes the call on to the
// loader's, found with RTLD_NEXT.
#include "support/vulkan_call_counts.h"

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count; GCC installs no header declaring it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Counts Vulkan calls made by a test program by defining the loader's function names itself,
// adding to one of four process-wide counters and passing the arguments on unchanged. Each entry
// point keeps its forwarding pointer in a function-local static, which next fills on the first
// call. Nothing resets the counters, so a measurement takes one snapshot with vulkan_call_counts
// before the work and one after, subtracts them and can print the difference with describe. The
// heap figure is separate and comes from the allocator or the sanitizer.
std::atomic<uint64_t> memory{0}, objects{0}, descriptor_sets{0}, command_buffers{0};

// Fn is the PFN_ type that matches name. The cast cannot check this, so a wrong pairing would
// compile and then call through the wrong signature.
template <typename Fn> Fn next(const char* name) {
    // RTLD_NEXT starts the search after the object that holds this code. A default lookup could
    // return the definition in this program, which would then call itself without end.
    void* p = dlsym(RTLD_NEXT, name);
    if (!p) {
        std::fprintf(stderr, "vulkan_call_counts: the loader has no %s\n", name);
        // An entry point with no target cannot return a meaningful VkResult, so the program stops
        // after naming the missing function.
        std::abort();
    }
    return reinterpret_cast<Fn>(p);
}

}  // namespace

// One creation entry point: counts one object and forwards.
#define TV_COUNT_CREATE(name, Info, Handle)                                                        \
    extern "C" VKAPI_ATTR VkResult VKAPI_CALL name(                                                \
        VkDevice device, const Info* info, const VkAllocationCallbacks* callbacks, Handle* out) {  \
        static const auto fn = next<PFN_##name>(#name);                                            \
        objects.fetch_add(1, std::memory_order_relaxed);                                           \
        return fn(device, info, callbacks, out);                                                   \
    }

// The single name supplies both the PFN_ type and the lookup string, so the two cannot drift
// apart. The macro fits only functions with these four parameters that make one object per call;
// the others are written out below.
TV_COUNT_CREATE(vkCreateBuffer, VkBufferCreateInfo, VkBuffer)
TV_COUNT_CREATE(vkCreateImage, VkImageCreateInfo, VkImage)
TV_COUNT_CREATE(vkCreateImageView, VkImageViewCreateInfo, VkImageView)
TV_COUNT_CREATE(vkCreateBufferView, VkBufferViewCreateInfo, VkBufferView)
TV_COUNT_CREATE(vkCreateSampler, VkSamplerCreateInfo, VkSampler)
TV_COUNT_CREATE(vkCreateDescriptorPool, VkDescriptorPoolCreateInfo, VkDescriptorPool)
TV_COUNT_CREATE(vkCreateCommandPool, VkCommandPoolCreateInfo, VkCommandPool)
TV_COUNT_CREATE(vkCreateFramebuffer, VkFramebufferCreateInfo, VkFramebuffer)
TV_COUNT_CREATE(vkCreateShaderModule, VkShaderModuleCreateInfo, VkShaderModule)
TV_COUNT_CREATE(vkCreateQueryPool, VkQueryPoolCreateInfo, VkQueryPool)
TV_COUNT_CREATE(vkCreateFence, VkFenceCreateInfo, VkFence)
TV_COUNT_CREATE(vkCreateSemaphore, VkSemaphoreCreateInfo, VkSemaphore)
#undef TV_COUNT_CREATE

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkAllocateMemory(VkDevice device,
                                                           const VkMemoryAllocateInfo* info,
                                                           const VkAllocationCallbacks* callbacks,
                                                           VkDeviceMemory* out) {
    static const auto fn = next<PFN_vkAllocateMemory>("vkAllocateMemory");
    // Counted before forwarding, so an allocation that the driver refuses is counted too. Relaxed
    // order is enough because the counter guards no other data.
    memory.fetch_add(1, std::memory_order_relaxed);
    return fn(device, info, callbacks, out);
}

extern "C" VKAPI_ATTR VkResult VKAPI_CALL
vkCreateGraphicsPipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                          const VkGraphicsPipelineCreateInfo* infos,
                          const VkAllocationCallbacks* callbacks, VkPipeline* out) {
    static const auto fn = next<PFN_vkCreateGraphicsPipelines>("vkCreateGraphicsPipelines");
    // One call can make several pipelines: a count of 3 adds 3 objects, whether or not all of them
    // succeed.
    objects.fetch_add(count, std::memory_order_relaxed);
    return fn(device, cache, count, infos, callbacks, out);
}

extern "C" VKAPI_ATTR VkResult VKAPI_CALL
vkCreateComputePipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                         const VkComputePipelineCreateInfo* infos,
                         const VkAllocationCallbacks* callbacks, VkPipeline* out) {
    static const auto fn = next<PFN_vkCreateComputePipelines>("vkCreateComputePipelines");
    // Adds the number of pipelines asked for, as for graphics, so batching does not lower the
    // total.
    objects.fetch_add(count, std::memory_order_relaxed);
    return fn(device, cache, count, infos, callbacks, out);
}

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkAllocateDescriptorSets(
    VkDevice device, const VkDescriptorSetAllocateInfo* info, VkDescriptorSet* out) {
    static const auto fn = next<PFN_vkAllocateDescriptorSets>("vkAllocateDescriptorSets");
    // Counts sets, not calls: a descriptorSetCount of 4 adds 4. A null info adds 0 and is still
    // forwarded.
    descriptor_sets.fetch_add(info ? info->descriptorSetCount : 0, std::memory_order_relaxed);
    return fn(device, info, out);
}

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkAllocateCommandBuffers(
    VkDevice device, const VkCommandBufferAllocateInfo* info, VkCommandBuffer* out) {
    static const auto fn = next<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers");
    // Counts the buffers requested by the call, with the same null check as for descriptor sets.
    command_buffers.fetch_add(info ? info->commandBufferCount : 0, std::memory_order_relaxed);
    return fn(device, info, out);
}

namespace tv::test {

// The four loads are separate, so calls running on another thread meanwhile may show in one field
// and not in another. Take snapshots while no other thread is making Vulkan calls if the fields
// must agree.
VulkanCallCounts vulkan_call_counts() {
    VulkanCallCounts c;
    c.memory = memory.load();
    c.objects = objects.load();
    c.descriptor_sets = descriptor_sets.load();
    c.command_buffers = command_buffers.load();
    return c;
}

// Subtracts field by field in unsigned arithmetic, so a must be the later snapshot. Objects at 12
// after and 9 before give 3; the other way round wraps to a huge number.
VulkanCallCounts operator-(const VulkanCallCounts& a, const VulkanCallCounts& b) {
    return {a.memory - b.memory, a.objects - b.objects, a.descriptor_sets - b.descriptor_sets,
            a.command_buffers - b.command_buffers};
}

std::string describe(const VulkanCallCounts& c) {
    return std::to_string(c.memory) + " memory allocations, " + std::to_string(c.objects) +
           " objects, " + std::to_string(c.descriptor_sets) + " descriptor sets, " +
           std::to_string(c.command_buffers) + " command buffers";
}

uint64_t heap_bytes_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    // uordblks covers the blocks in use inside malloc's arenas, and hblkhd the large blocks mapped
    // on their own. Without the second term a big allocation would not show.
    return m.uordblks + m.hblkhd;
#endif
}

}  // namespace tv::test
