// vulkan_renderer_storage.cpp: storage buffers of the Vulkan renderer, the texture, storage
// buffer and storage image bindings programs read, and the lighting effect's storage set.
#include "backends/vulkan/vulkan_renderer.h"

#include <cstring>
#include <limits>

namespace tv::detail {

namespace {

// Buffers made with these flags are written through a plain map and memcpy. Because the memory is
// host-coherent, no vkFlushMappedMemoryRanges call is needed after a write.
constexpr uint32_t host_memory =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
// Both transfer bits are needed. When a buffer grows inside a frame, the old one is the source of
// a recorded copy and the new one its destination, and uploads made during a frame are recorded as
// transfers into the buffer.
constexpr uint32_t storage_usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                   VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                   VK_BUFFER_USAGE_TRANSFER_DST_BIT;

// Writes straight into host-visible memory, outside any command buffer, so the caller must know
// that no GPU work still uses the range. The size must not be zero, because vkMapMemory does not
// accept a zero-length range; upload_storage_buffer returns early in that case.
bool write_mapped(VkDevice device, const VulkanBuffer& buffer, uint64_t offset, const void* data,
                  uint64_t size, std::string& error) {
    void* mapped = nullptr;
    if (!vk_ok(vkMapMemory(device, buffer.memory, offset, size, 0, &mapped),
               "Unable to map Vulkan buffer memory.", error)) {
        return false;
    }
    std::memcpy(mapped, data, size);
    vkUnmapMemory(device, buffer.memory);
    return true;
}

// A storage buffer starts zeroed, as on the other backends, whatever its memory held before.
// The memory is new, so no recorded work reads it yet.
bool create_zeroed(VulkanContext& context, uint64_t size, VulkanBuffer& out, std::string& error) {
    void* mapped = nullptr;
    // The two steps share one failure path, so a buffer whose memory cannot be mapped is destroyed
    // here and the caller has nothing to release.
    if (!context.create_buffer(size, storage_usage, host_memory, out, error) ||
        !vk_ok(vkMapMemory(context.device, out.memory, 0, VK_WHOLE_SIZE, 0, &mapped),
               "Unable to map Vulkan buffer memory.", error)) {
        context.destroy_buffer(out);
        return false;
    }
    std::memset(mapped, 0, size);
    vkUnmapMemory(context.device, out.memory);
    return true;
}

}  // namespace

bool VulkanRenderer::create_storage_buffer(uint64_t size, uint32_t& id) {
    VulkanStorageBuffer entry;
    if (!create_zeroed(context, size, entry.buffer, error_message)) return false;
    // The id is drawn only after the buffer exists, so a failed creation uses up no id and leaves
    // the caller's value untouched.
    id = next_storage_buffer_id++;
    storage_buffer_entries[id] = entry;
    return true;
}

void VulkanRenderer::destroy_storage_buffer(uint32_t id) {
    auto it = storage_buffer_entries.find(id);
    if (it == storage_buffer_entries.end()) return;
    flush_2d();
    // The handles go to retire_buffer rather than being destroyed on the spot, since work already
    // recorded may still refer to them.
    retire_buffer(it->second.buffer);
    storage_buffer_entries.erase(it);
    // The lighting set may name the freed buffer; it is rewritten before its next use.
    lighting_storage_stale = true;
}

// Writes a range and grows the buffer when the range ends past it; the id stays the same although
// the Vulkan handle changes. There are two routes. Outside a recorded frame, the bytes are written
// through a map once GPU reads have finished. Inside one, both the growth copy and the write are
// recorded as commands.
bool VulkanRenderer::upload_storage_buffer(uint32_t id, uint64_t offset, uint64_t size,
                                           const void* data, bool keep) {
    flush_2d();
    auto it = storage_buffer_entries.find(id);
    if (it == storage_buffer_entries.end()) return false;
    // Rejects ranges whose end would wrap around 64 bits. Otherwise offset + size could come out
    // small and pass the growth test below.
    if (size > std::numeric_limits<uint64_t>::max() - offset) return false;
    // With keep set and no data there is nothing to write, and the buffer is not grown either.
    // Without keep, a null pointer still goes on to the growth step and stops after it.
    if (keep && !data) return true;
    VulkanBuffer& buffer = it->second.buffer;
    const bool in_frame = context.frame_active && context.recording;
    // The direct route changes memory the GPU can see, so earlier reads must finish first.
    // Recorded writes need no wait because they are ordered by the command buffer.
    if (!in_frame && !wait_for_gpu_reads()) return false;

    // Growth is to exactly the end of the write. For example, a 100-byte buffer written at offset
    // 96 with 16 bytes becomes 112 bytes: the old 100 are copied, then bytes 96 to 111 are
    // overwritten. Any gap between the old end and the offset reads as zero.
    const uint64_t end = offset + size;
    if (end > buffer.size) {
        // Grown into a new buffer that keeps the old contents, copied in order when a frame
        // is being recorded (its earlier dispatches may still write them).
        VulkanBuffer grown;
        if (!create_zeroed(context, end, grown, error_message)) return false;
        bool copied = true;
        if (buffer.size > 0) {
            if (in_frame) {
                copied = context.record_buffer_copy(buffer.buffer, grown.buffer, buffer.size,
                                                    error_message);
            } else {
                // With no frame being recorded, the old contents travel through a CPU copy, and
                // the new buffer can be written directly because nothing uses it yet.
                std::vector<uint8_t> old(buffer.size);
                copied =
                    context.download_buffer(buffer, old.data(), buffer.size, 0, error_message) &&
                    write_mapped(context.device, grown, 0, old.data(), old.size(), error_message);
            }
        }
        if (!copied) {
            context.destroy_buffer(grown);
            return false;
        }
        // The old buffer is retired only after the copy succeeded, so a failed growth leaves the
        // entry as it was. The variable is a reference into the map, so the assignment below
        // updates the entry itself.
        retire_buffer(buffer);
        buffer = grown;
        lighting_storage_stale = true;
    }
    if (!data || size == 0) return true;
    if (!in_frame) return write_mapped(context.device, buffer, offset, data, size, error_message);
    // Inside a frame the write takes its place among the recorded work, so what was recorded
    // before it keeps the old bytes.
    VulkanBuffer staging;
    // These are the limits of vkCmdUpdateBuffer: at most 65536 bytes, with size and offset both
    // multiples of 4. A 64-byte write at offset 8 needs no staging buffer, while a 6-byte write,
    // or any write at offset 2, goes through one.
    const bool small = size <= 65536 && size % 4 == 0 && offset % 4 == 0;
    if (!small) {
        if (!context.create_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, host_memory, staging,
                                   error_message) ||
            !write_mapped(context.device, staging, 0, data, size, error_message)) {
            context.destroy_buffer(staging);
            return false;
        }
        // The staging buffer is handed to the retired list before the copy is recorded. It must
        // outlive this call, and the list owns it even if recording fails.
        retired_buffers.push_back(staging);
    }
    return context.record_buffer_write(buffer.buffer, offset, data, size, staging.buffer,
                                       error_message);
}

bool VulkanRenderer::readback_storage_buffer(uint32_t id, uint64_t offset, uint64_t size,
                                             void* out) {
    flush_2d();
    auto it = storage_buffer_entries.find(id);
    if (it == storage_buffer_entries.end()) return false;
    // Writes recorded earlier in the frame have not run yet, so they are submitted before the
    // download. Without this the caller would read the contents from before those commands.
    if (frame_open && context.frame_active && context.recording &&
        !context.submit_pending_work(error_message))
        return false;
    return context.download_buffer(it->second.buffer, out, size, offset, error_message);
}

void VulkanRenderer::bind_storage_buffer(uint32_t binding, uint32_t buffer) {
    flush_2d();
    if (binding >= storage_binding_limit) {
        error_message = "Invalid Vulkan storage-buffer binding " + std::to_string(binding) + ".";
        return;
    }
    // Bindings 2 to 5 also feed the lighting set as slots 0 to 3, so binding 4 lands in slot 2.
    // The id is not checked here; lighting_storage_descriptor looks it up when the set is needed.
    if (binding >= 2 && binding <= 5) {
        lighting_storage_buffers[binding - 2] = buffer;
        lighting_storage_stale = true;
    }
    storage_buffer_bindings[binding] = buffer;
}

void VulkanRenderer::bind_texture_unit(uint32_t unit, uint32_t texture) {
    flush_2d();
    // The current program decides where the texture goes. If it has an entry in program_entries, a
    // unit beyond its list is ignored and does not fall through to the composite or lighting
    // textures.
    if (auto p = program_entries.find(current_program); p != program_entries.end()) {
        if (unit < p->second.texture_units.size()) p->second.texture_units[unit] = texture;
    } else if (current_program == composite_program_id && unit == 1) {
        composite_texture = texture;
    } else if (unit < lighting_textures.size()) {
        lighting_textures[unit] = texture;
    }
}

void VulkanRenderer::bind_storage_texture(uint32_t unit, uint32_t texture) {
    flush_2d();
    if (unit >= storage_binding_limit) {
        error_message = "Invalid Vulkan storage-texture unit " + std::to_string(unit) + ".";
        return;
    }
    storage_texture_bindings[unit] = texture;
}

void VulkanRenderer::storage_barrier() {
    flush_2d();
    // The flush above comes first so that 2D draws batched before this call are recorded ahead of
    // the barrier.
    context.record_storage_barrier(error_message);
}

// Returns the set holding the four lighting buffers, reusing the last one while nothing has
// changed. The buffers are looked up even when a cached set exists, so one missing buffer gives
// VK_NULL_HANDLE instead of a set naming a destroyed buffer.
VkDescriptorSet VulkanRenderer::lighting_storage_descriptor() {
    VulkanBuffer buffers[4];
    for (size_t i = 0; i < 4; ++i) {
        auto it = storage_buffer_entries.find(lighting_storage_buffers[i]);
        if (it == storage_buffer_entries.end() || !it->second.buffer.buffer) return VK_NULL_HANDLE;
        buffers[i] = it->second.buffer;
    }
    if (!lighting_storage_stale && lighting_storage_set) return lighting_storage_set;
    // A set a recorded command still binds is never rewritten: a new one is taken instead.
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!context.allocate_frame_set(storage_layout.layout, DescriptorCounts{0, 4, 0}, set,
                                    error_message) ||
        !context.update_storage_descriptor(set, buffers, 4, error_message))
        return VK_NULL_HANDLE;
    // The cache is updated only once the new set is filled in. After a failure above, the next
    // call tries again.
    lighting_storage_set = set;
    lighting_storage_stale = false;
    return set;
}

}  // namespace tv::detail
