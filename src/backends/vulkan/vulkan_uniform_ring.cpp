// vulkan_uniform_ring.cpp: per-frame host-visible memory for user programs' uniform blocks.
#include "backends/vulkan/vulkan_uniform_ring.h"

#include <algorithm>
#include <cstring>

namespace tv::detail {
namespace {

// 1 MiB. With the 64 KiB range cap, a piece this size has room for 16 full-sized blocks, at
// offsets 0 to 983040, before a frame needs a second piece.
constexpr uint64_t first_piece_bytes = 1u << 20;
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
    // The dynamic type lets one set serve every draw in a piece: the draw's place is given as an
    // offset at bind time, so the set is not rewritten while the device may be using it.
    b.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    b.descriptorCount = 1;
    b.stageFlags =
        VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;
    if (!context.make_set_layout({b}, set_layout))
        error = "Unable to create the Vulkan user uniform block layout.";
    return set_layout;
}

// A device limit of 134217728 gives 65536 and one of 16384 stays 16384. Without a physical device
// the limit reads as 0 and 16384 is used.
uint32_t VulkanUniformRing::range(const VulkanContext& context) const {
    const uint32_t device = limits_of(context).maxUniformBufferRange;
    return std::min(device > 0 ? device : 16384u, largest_range);
}

bool VulkanUniformRing::add_piece(VulkanContext& context, uint64_t size, std::string& error) {
    Piece p;
    const char* failed = "Unable to create the Vulkan user uniform memory.";
    // Comes first because the set allocated below needs set_layout, and because nothing is held
    // yet if it fails.
    if (!layout(context, error)) return false;
    // Coherent memory lets write() finish with a plain memcpy and no flush.
    if (!context.create_buffer(size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                               VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                   VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                               p.buffer, error))
        return false;
    void* mapped = nullptr;
    const VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1};
    if (!vk_ok(vkMapMemory(context.device, p.buffer.memory, 0, VK_WHOLE_SIZE, 0, &mapped), failed,
               error) ||
        !context.make_pool(&pool_size, 1, 1, 0, p.pool)) {
        // make_pool takes no error string, so its failure gets the shared text here unless error
        // already holds one.
        if (error.empty() || !mapped) error = failed;
        free_piece(context, p);
        return false;
    }
    p.mapped = static_cast<uint8_t*>(mapped);
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = p.pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &set_layout;
    if (!vk_ok(vkAllocateDescriptorSets(context.device, &alloc, &p.set), failed, error)) {
        free_piece(context, p);
        return false;
    }
    // The dynamic offset is added to base 0, so a draw bound at offset n sees the bytes from n to
    // n + range.
    VkDescriptorBufferInfo info{p.buffer.buffer, 0, range(context)};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = p.set;
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    w.pBufferInfo = &info;
    vkUpdateDescriptorSets(context.device, 1, &w, 0, nullptr);
    // Earlier pieces stay in the vector, since draws already written this frame still refer to
    // their sets. used restarts because it counts only the new last piece.
    pieces.push_back(p);
    used = 0;
    return true;
}

// Unmapping comes before destroy_buffer, while the memory handle is still there to name.
// Destroying the pool also frees the set taken from it.
void VulkanUniformRing::free_piece(VulkanContext& context, Piece& p) {
    if (context.device) {
        if (p.mapped) vkUnmapMemory(context.device, p.buffer.memory);
        if (p.pool) vkDestroyDescriptorPool(context.device, p.pool, nullptr);
    }
    context.destroy_buffer(p.buffer);
    p = Piece{};
}

bool VulkanUniformRing::write(VulkanContext& context, const void* data, uint32_t size,
                              VkDescriptorSet& set, uint32_t& offset, std::string& error) {
    const uint32_t span = range(context);
    // A size of 0 passes even with null data: the caller still gets a set and offset to bind, and
    // no bytes are taken.
    if (size > span || (size > 0 && !data)) {
        error = "Invalid Vulkan user uniform block request.";
        return false;
    }
    // The floor of 16 also keeps the division below from dividing by zero when the limits are all
    // zero.
    const uint64_t align =
        std::max<uint64_t>(limits_of(context).minUniformBufferOffsetAlignment, 16);
    // Rounds up to the alignment: used 100 with align 64 gives 163 / 64 * 64 = 128.
    uint64_t at = (used + align - 1) / align * align;
    // The descriptor reaches `span` bytes past any offset it is bound at.
    if (pieces.empty() || at + span > pieces.back().buffer.size) {
        // The test uses the full span, not size. In a 1 MiB piece with a 64 KiB span, an offset of
        // 983296 moves on to a 2 MiB piece even for a 200-byte block.
        const uint64_t grown = pieces.empty() ? first_piece_bytes : pieces.back().buffer.size * 2;
        if (!add_piece(context, std::max<uint64_t>(grown, uint64_t{span} * 2), error)) return false;
        at = 0;
    }
    Piece& p = pieces.back();
    if (size > 0) std::memcpy(p.mapped + at, data, size);
    // Left unaligned; the next write rounds it up.
    used = at + size;
    set = p.set;
    offset = static_cast<uint32_t>(at);
    return true;
}

// Pieces are appended in growing size, so freeing from the front leaves the largest. Sets handed
// out from the freed pieces are no longer valid.
void VulkanUniformRing::begin_frame(VulkanContext& context) {
    // Only the largest piece is kept: the next frame fits in it if the last one did.
    while (pieces.size() > 1) {
        free_piece(context, pieces.front());
        pieces.erase(pieces.begin());
    }
    used = 0;
}

// The ring can be used again afterwards: with set_layout null and no pieces, the next write makes
// both anew.
void VulkanUniformRing::destroy(VulkanContext& context) {
    for (Piece& p : pieces) free_piece(context, p);
    pieces.clear();
    used = 0;
    if (set_layout && context.device)
        vkDestroyDescriptorSetLayout(context.device, set_layout, nullptr);
    set_layout = VK_NULL_HANDLE;
}

}  // namespace tv::detail
