// vulkan_context_upload.cpp: the Vulkan context's per-frame upload ring: blocks of
// host-visible memory, persistently mapped, placed in by frame and reused once the frame fence
// has passed them; the user programs' uniform blocks placed in it.
#include "backends/vulkan/vulkan_context.h"

#include <algorithm>
#include <cstring>

namespace tv::detail {

namespace {

// Each ring block is a single buffer created with all of these usages, so one ring can serve
// vertex, index, uniform and storage data as well as copy sources.
constexpr uint32_t frame_memory_usage =
    VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
    VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
// Coherent memory makes writes through the mapped pointer visible to the device without
// vkFlushMappedMemoryRanges, and nothing here flushes.
constexpr uint32_t host_memory =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
// A GL uniform block's guaranteed 16 KiB at least, and never past what Direct3D 12 binds.
constexpr uint32_t largest_uniform_block = 65536;
// Sets are few: one per ring block and block size.
constexpr uint32_t uniform_sets_per_pool = 64;

// A null device gives all-zero limits, so callers must supply their own fallback for a zero.
VkPhysicalDeviceLimits limits_of(VkPhysicalDevice physical_device) {
    VkPhysicalDeviceProperties props{};
    if (physical_device) vkGetPhysicalDeviceProperties(physical_device, &props);
    return props.limits;
}

}  // namespace

// Asks the ring for a place and adds a mapped block when the ring calls back for one. On failure
// out stays in its default state and error is set.
bool VulkanContext::allocate_frame_memory(uint64_t size, uint64_t alignment, VulkanFrameMemory& out,
                                          std::string& error) {
    out = VulkanFrameMemory{};
    if (!UploadRing::valid_request(size, alignment)) {
        error = "Invalid Vulkan frame memory request.";
        return false;
    }
    UploadRing::Slice slice;
    // Tells the two failures apart: false means the callback failed and has already filled in
    // error, while true with no placement means the ring itself refused.
    bool made = true;
    const bool placed = upload_ring.place_or_grow(size, alignment, slice, [&](uint64_t bytes) {
        made = false;
        FrameBlock block;
        if (!create_buffer(bytes, frame_memory_usage, host_memory, block.buffer, error))
            return false;
        void* mapped = nullptr;
        if (!vk_ok(vkMapMemory(device, block.buffer.memory, 0, VK_WHOLE_SIZE, 0, &mapped),
                   "Unable to map Vulkan buffer memory.", error)) {
            // The block is not yet in frame_blocks, so destroy_frame_memory would never find this
            // buffer.
            destroy_buffer(block.buffer);
            return false;
        }
        block.mapped = static_cast<uint8_t*>(mapped);
        frame_blocks.push_back(block);
        made = true;
        return true;
    });
    if (!placed) {
        if (made) error = "Invalid Vulkan frame memory request.";
        return false;
    }
    out = frame_memory(slice);
    return true;
}

// Turns a ring slice into a buffer, offset and write pointer. slice.block indexes frame_blocks, so
// the ring and that vector must keep the same block order; an index past the end gives a default
// result.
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

// The ring learns of finished frames through frames_completed, so that count must be current
// before this call.
void VulkanContext::retire_frame_memory() { upload_ring.retire(frames_completed); }

// Checks the fence without waiting. A signalled fence counts everything submitted as finished:
// with 7 submitted and 6 completed, the count moves to 7; otherwise it stays at 6.
void VulkanContext::poll_frame_fence() {
    if (frames_completed == frames_submitted || !device || !frame_fence) return;
    if (vk_ok(vkGetFenceStatus(device, frame_fence))) frames_completed = frames_submitted;
}

// Nothing here waits for the GPU, so no pending work may still use the blocks or their sets.
// Blocks and ring are cleared together because slices index into frame_blocks.
void VulkanContext::destroy_frame_memory() {
    for (FrameBlock& block : frame_blocks) {
        if (device && block.mapped) vkUnmapMemory(device, block.buffer.memory);
        destroy_buffer(block.buffer);
    }
    frame_blocks.clear();
    upload_ring.clear();
    // The blocks' uniform sets go with their pools.
    if (device) {
        for (VkDescriptorPool pool : uniform_pools) vkDestroyDescriptorPool(device, pool, nullptr);
        if (uniform_set_layout) vkDestroyDescriptorSetLayout(device, uniform_set_layout, nullptr);
    }
    uniform_pools.clear();
    // Zero room makes the next set create a pool before uniform_pools.back() is read.
    uniform_pool_room = 0;
    uniform_set_layout = VK_NULL_HANDLE;
}

// Creates the layout on first use and returns the same handle until destroy_frame_memory; callers
// test the result for null.
VkDescriptorSetLayout VulkanContext::user_uniform_layout(std::string& error) {
    if (uniform_set_layout) return uniform_set_layout;
    VkDescriptorSetLayoutBinding b{};
    b.binding = 0;
    // With a dynamic descriptor the offset is given at bind time, so one set serves every slice of
    // the same size in a block.
    b.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    b.descriptorCount = 1;
    b.stageFlags =
        VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;
    if (!make_set_layout({b}, uniform_set_layout))
        error = "Unable to create the Vulkan user uniform block layout.";
    return uniform_set_layout;
}

uint32_t VulkanContext::max_user_uniform_bytes() const {
    const uint32_t device_range = limits_of(physical_device).maxUniformBufferRange;
    // A reported range of 0 becomes 16384, and one of 134217728 is cut to 65536.
    return std::min(device_range > 0 ? device_range : 16384u, largest_uniform_block);
}

// Copies a uniform block into frame memory and returns the set and dynamic offset to bind it with.
// On failure set is null and offset is 0.
bool VulkanContext::stage_user_uniforms(const void* data, uint32_t size, VkDescriptorSet& set,
                                        uint32_t& offset, std::string& error) {
    set = VK_NULL_HANDLE;
    offset = 0;
    // Sizes must be whole 16-byte units: 32 passes, 20 is refused.
    if (!data || size == 0 || size % 16 != 0 || size > max_user_uniform_bytes()) {
        error = "Invalid Vulkan user uniform block request.";
        return false;
    }
    if (!user_uniform_layout(error)) return false;
    // The device's alignment is a power of two, as the ring wants.
    const uint64_t alignment =
        std::max<uint64_t>(limits_of(physical_device).minUniformBufferOffsetAlignment, 16);
    VulkanFrameMemory memory;
    if (!allocate_frame_memory(size, alignment, memory, error)) return false;
    // Taken only after the allocation, which may grow frame_blocks and move its elements.
    FrameBlock& block = frame_blocks[memory.slice.block];
    // The descriptor spans the whole block from any offset it is bound at, which the place
    // holds; a block size of its own keeps the range inside the buffer at the end of a block.
    VkDescriptorSet& made = block.uniform_sets[size];
    // A size new to this block starts with a null handle. Since made refers into the map, it must
    // not be used after the erase calls below.
    if (!made) {
        const char* failed = "Unable to create the Vulkan user uniform set.";
        // The 65th set finds no room left and opens a second pool; earlier pools stay alive
        // because their sets are still in use by blocks.
        if (uniform_pool_room == 0) {
            const VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
                                                 uniform_sets_per_pool};
            VkDescriptorPool pool = VK_NULL_HANDLE;
            if (!make_pool(&pool_size, 1, uniform_sets_per_pool, 0, pool)) {
                block.uniform_sets.erase(size);
                error = failed;
                return false;
            }
            uniform_pools.push_back(pool);
            uniform_pool_room = uniform_sets_per_pool;
        }
        VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        alloc.descriptorPool = uniform_pools.back();
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &uniform_set_layout;
        VkDescriptorSet allocated = VK_NULL_HANDLE;
        if (!vk_ok(vkAllocateDescriptorSets(device, &alloc, &allocated), failed, error)) {
            block.uniform_sets.erase(size);
            return false;
        }
        --uniform_pool_room;
        // The base offset is 0 because the bind offset is added to it: size 256 bound at 512 reads
        // bytes 512 to 767.
        const VkDescriptorBufferInfo info{block.buffer.buffer, 0, size};
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = allocated;
        w.dstBinding = 0;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        w.pBufferInfo = &info;
        vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
        made = allocated;
    }
    std::memcpy(memory.data, data, size);
    set = made;
    offset = static_cast<uint32_t>(memory.offset);
    return true;
}

}  // namespace tv::detail
