// vulkan_uniform_ring.h: per-frame host-visible memory for the uniform blocks of user programs,
// one copy per draw or dispatch, reused once the frame that read it has finished.
#pragma once

#include "backends/vulkan/vulkan_context.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tv::detail {

// The blocks live in the context's per-frame upload ring, so they are reused once the frame that
// read them has passed its fence. Each ring buffer gets one set of `layout` per block size, whose
// dynamic uniform buffer is bound at the draw's offset.
class VulkanUniformRing {
public:
    // The set layout user programs take as set 1 (vertex, fragment and compute stages), made on
    // first need; null with a message when it cannot be made.
    VkDescriptorSetLayout layout(VulkanContext& context, std::string& error);
    // The largest block one draw may read.
    uint32_t range(const VulkanContext& context) const;
    // Copies `size` bytes (at most `range`) for one draw; the set and dynamic offset to bind.
    bool write(VulkanContext& context, const void* data, uint32_t size, VkDescriptorSet& set,
               uint32_t& offset, std::string& error);
    void destroy(VulkanContext& context);

private:
    bool set_for(VulkanContext& context, VkBuffer buffer, uint32_t size, VkDescriptorSet& set,
                 std::string& error);

    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    std::vector<VkDescriptorPool> pools;  // the last one has room for `pool_room` more sets
    uint32_t pool_room = 0;
    std::map<std::pair<VkBuffer, uint32_t>, VkDescriptorSet> sets;
};

}  // namespace tv::detail
