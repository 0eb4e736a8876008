// vulkan_uniform_ring.cpp: per-frame host-visible memory for user programs' uniform blocks.
#include "backends/vulkan/vulkan_uniform_ring.h"

#include <algorithm>
#include <cstring>

namespace tv::detail {
namespace {

// Sets are few: one per ring buffer and block size.
constexpr uint32_t sets_per_pool = 64;
// A GL uniform block's guaranteed 16 KiB at least, and never past what Direct3D 12 binds.
constexpr uint32_t largest_range = 65536;

VkPhysicalDeviceLimits limits_of(const VulkanContext& context) {
    VkPhysicalDeviceProperties props{};
    if (context.physical_device) vkGetPhysicalDeviceProperties(context.physical_device, &props);
    return props.limits;
}

}  // namespace

VkDescriptorSetLayout VulkanUniformRing::layout(VulkanContext& context, std::string& error) {
    if (set_layout) return set_layout;
    VkDescriptorSetLayoutBinding b{};
    b.binding = 0;
    b.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    b.descriptorCount = 1;
    b.stageFlags =
        VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;
    if (!context.make_set_layout({b}, set_layout))
        error = "Unable to create the Vulkan user uniform block layout.";
    return set_layout;
}

uint32_t VulkanUniformRing::range(const VulkanContext& context) const {
    const uint32_t device = limits_of(context).maxUniformBufferRange;
    return std::min(device > 0 ? device : 16384u, largest_range);
}

bool VulkanUniformRing::set_for(VulkanContext& context, VkBuffer buffer, uint32_t size,
                                VkDescriptorSet& set, std::string& error) {
    const auto key = std::make_pair(buffer, size);
    if (auto found = sets.find(key); found != sets.end()) {
        set = found->second;
        return true;
    }
    const char* failed = "Unable to create the Vulkan user uniform memory.";
    if (!layout(context, error)) return false;
    if (pool_room == 0) {
        const VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
                                             sets_per_pool};
        VkDescriptorPool pool = VK_NULL_HANDLE;
        if (!context.make_pool(&pool_size, 1, sets_per_pool, 0, pool)) {
            error = failed;
            return false;
        }
        pools.push_back(pool);
        pool_room = sets_per_pool;
    }
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = pools.back();
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &set_layout;
    if (!vk_ok(vkAllocateDescriptorSets(context.device, &alloc, &set), failed, error)) return false;
    --pool_room;
    VkDescriptorBufferInfo info{buffer, 0, size};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    w.pBufferInfo = &info;
    vkUpdateDescriptorSets(context.device, 1, &w, 0, nullptr);
    sets.emplace(key, set);
    return true;
}

bool VulkanUniformRing::write(VulkanContext& context, const void* data, uint32_t size,
                              VkDescriptorSet& set, uint32_t& offset, std::string& error) {
    if (size == 0 || size > range(context) || !data) {
        error = "Invalid Vulkan user uniform block request.";
        return false;
    }
    // The device's alignment is a power of two, as the ring wants.
    const uint64_t align =
        std::max<uint64_t>(limits_of(context).minUniformBufferOffsetAlignment, 16);
    VulkanFrameMemory memory;
    if (!context.allocate_frame_memory(size, align, memory, error)) return false;
    // The descriptor spans exactly the block from the bound offset, which the placement holds.
    if (!set_for(context, memory.buffer, size, set, error)) return false;
    std::memcpy(memory.data, data, size);
    offset = static_cast<uint32_t>(memory.offset);
    return true;
}

void VulkanUniformRing::destroy(VulkanContext& context) {
    if (context.device) {
        for (VkDescriptorPool pool : pools) vkDestroyDescriptorPool(context.device, pool, nullptr);
        if (set_layout) vkDestroyDescriptorSetLayout(context.device, set_layout, nullptr);
    }
    pools.clear();
    pool_room = 0;
    sets.clear();
    set_layout = VK_NULL_HANDLE;
}

}  // namespace tv::detail
