// vulkan_context_upload.cpp: the Vulkan context's per-frame upload ring: blocks of
// host-visible memory, persistently mapped, placed in by frame and reused once the frame fence
// has passed them.
#include "backends/vulkan/vulkan_context.h"

namespace tv::detail {

namespace {

constexpr uint32_t frame_memory_usage =
    VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
    VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
constexpr uint32_t host_memory =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

}  // namespace

bool VulkanContext::allocate_frame_memory(uint64_t size, uint64_t alignment, VulkanFrameMemory& out,
                                          std::string& error) {
    out = VulkanFrameMemory{};
    UploadRing::Slice slice;
    if (!upload_ring.place(size, alignment, slice)) {
        if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) {
            error = "Invalid Vulkan frame memory request.";
            return false;
        }
        FrameBlock block;
        const uint64_t bytes = upload_ring.block_bytes_for(size);
        if (!create_buffer(bytes, frame_memory_usage, host_memory, block.buffer, error))
            return false;
        void* mapped = nullptr;
        if (!vk_ok(vkMapMemory(device, block.buffer.memory, 0, VK_WHOLE_SIZE, 0, &mapped),
                   "Unable to map Vulkan buffer memory.", error)) {
            destroy_buffer(block.buffer);
            return false;
        }
        block.mapped = static_cast<uint8_t*>(mapped);
        frame_blocks.push_back(block);
        upload_ring.add_block(bytes);
        if (!upload_ring.place(size, alignment, slice)) {
            error = "Invalid Vulkan frame memory request.";
            return false;
        }
    }
    out = frame_memory(slice);
    return true;
}

VulkanFrameMemory VulkanContext::frame_memory(const UploadRing::Slice& slice) const {
    VulkanFrameMemory out;
    if (slice.block >= frame_blocks.size()) return out;
    const FrameBlock& block = frame_blocks[slice.block];
    out.buffer = block.buffer.buffer;
    out.offset = slice.offset;
    out.data = block.mapped + slice.offset;
    out.slice = slice;
    return out;
}

void VulkanContext::retire_frame_memory() { upload_ring.retire(frames_completed); }

void VulkanContext::poll_frame_fence() {
    if (frames_completed == frames_submitted || !device || !frame_fence) return;
    if (vk_ok(vkGetFenceStatus(device, frame_fence))) frames_completed = frames_submitted;
}

void VulkanContext::destroy_frame_memory() {
    for (FrameBlock& block : frame_blocks) {
        if (device && block.mapped) vkUnmapMemory(device, block.buffer.memory);
        destroy_buffer(block.buffer);
    }
    frame_blocks.clear();
    upload_ring.clear();
}

}  // namespace tv::detail
