// vulkan_uniform_ring.h: per-frame host-visible memory for the uniform blocks of user programs,
// one copy per draw or dispatch, reused once the frame that read it has finished.
#pragma once

#include "backends/vulkan/vulkan_context.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tv::detail {

// Each piece of memory is one buffer, mapped for its life, with one set of `layout` whose
// dynamic uniform buffer spans `range` bytes from the draw's offset. A frame that fills it gets
// a larger piece; the next frame start keeps the largest and frees the others, since the
// context waits for the previous frame before a frame begins.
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
    // The previous frame has finished on the device: its copies may be overwritten.
    void begin_frame(VulkanContext& context);
    void destroy(VulkanContext& context);

private:
    struct Piece {
        VulkanBuffer buffer;
        uint8_t* mapped = nullptr;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        VkDescriptorSet set = VK_NULL_HANDLE;
    };
    bool add_piece(VulkanContext& context, uint64_t size, std::string& error);
    void free_piece(VulkanContext& context, Piece& piece);

    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    std::vector<Piece> pieces;  // the last is the one written to
    uint64_t used = 0;          // bytes taken in the last piece this frame
};

}  // namespace tv::detail
