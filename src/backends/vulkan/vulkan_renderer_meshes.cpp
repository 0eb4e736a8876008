// vulkan_renderer_meshes.cpp: meshes and instance buffers of the Vulkan renderer, in
// host-visible memory filled by mapping, updated through the upload ring while a pending frame
// reads them, and their release around the recorded frame; the pipeline count and parallel
// recording the 3D section reports.
#include "backends/vulkan/vulkan_renderer.h"

#include "fx3d/surface3d.h"
#include "fx3d/surface3d_records.h"

#include <cstring>
#include <limits>

namespace tv::detail {

namespace {

constexpr uint32_t host_memory =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr uint64_t vertex_bytes = sizeof(Vertex3D);
constexpr uint64_t instance_bytes = sizeof(InstanceGpu);
static_assert(sizeof(Vertex3D) == 80, "Vertex3D is bound with stride 80");
static_assert(sizeof(InstanceGpu) == 80, "InstanceGpu is bound with stride 80");

// A draw addresses vertices and indices with u32s: larger counts are refused, which also keeps
// every byte size far inside 64 bits.
bool vertex_count_ok(uint64_t count) {
    return count > 0 && count <= std::numeric_limits<uint32_t>::max();
}
bool index_count_ok(uint64_t count) {
    return count > 0 && count <= std::numeric_limits<uint32_t>::max();
}

}  // namespace

void VulkanRenderer::retire_buffer(VulkanBuffer& buffer) {
    if (!buffer.buffer && !buffer.memory) return;
    if (context.frame_active) {
        retired_buffers.push_back(buffer);
    } else {
        if (context.device) context.wait_device_idle();
        context.destroy_buffer(buffer);
    }
    buffer = VulkanBuffer{};
}

bool VulkanRenderer::wait_for_gpu_reads() { return context.wait_submitted_frame(error_message); }

bool VulkanRenderer::write_contents(const VulkanBuffer& own, RingedContents& contents,
                                    const void* data, uint64_t bytes, std::vector<uint32_t>& ringed,
                                    uint32_t id) {
    if (!contents.own_writable(context.upload_ring)) {
        // The frames drawn from it may have finished since the ring last heard.
        context.poll_frame_fence();
        context.retire_frame_memory();
        carry_ringed_contents();
    }
    if (contents.own_writable(context.upload_ring)) {
        if (!context.upload_buffer(own, data, bytes, error_message)) return false;
        contents.in_ring = false;
        contents.bytes = bytes;
        return true;
    }
    // Draws recorded in a frame still pending read the own buffer: they keep what they were
    // given, and the new contents wait in the ring until that frame has passed.
    VulkanFrameMemory memory;
    if (!context.allocate_frame_memory(bytes, 16, memory, error_message)) return false;
    std::memcpy(memory.data, data, bytes);
    if (!contents.in_ring) ringed.push_back(id);
    contents.placed(context.upload_ring, memory.slice);
    contents.bytes = bytes;
    return true;
}

VkBuffer VulkanRenderer::contents_source(const VulkanBuffer& own, RingedContents& contents,
                                         VkDeviceSize& offset) {
    contents.note_draw(context.upload_ring);
    offset = 0;
    if (!contents.in_ring) return own.buffer;
    const VulkanFrameMemory memory = context.frame_memory(contents.slice);
    offset = memory.offset;
    return memory.buffer;
}

void VulkanRenderer::carry_ringed_contents() {
    auto carry = [&](const VulkanBuffer& own, RingedContents& contents) {
        const RingedContents::Carry step = contents.carry(context.upload_ring);
        if (step == RingedContents::Carry::stay) return;
        const VulkanFrameMemory from = context.frame_memory(contents.slice);
        if (step == RingedContents::Carry::to_own) {
            contents.in_ring = false;
            context.upload_buffer(own, from.data, contents.bytes, error_message);
            return;
        }
        // The block copied from may be the one the move is placed in.
        carry_scratch.assign(from.data, from.data + contents.bytes);
        VulkanFrameMemory to;
        if (context.allocate_frame_memory(contents.bytes, 16, to, error_message)) {
            std::memcpy(to.data, carry_scratch.data(), contents.bytes);
            contents.placed(context.upload_ring, to.slice);
        }
    };
    size_t kept = 0;
    for (uint32_t id : ringed_meshes) {
        auto it = mesh_entries.find(id);
        if (it == mesh_entries.end()) continue;
        carry(it->second.vertex_buffer, it->second.vertices);
        if (it->second.vertices.in_ring) ringed_meshes[kept++] = id;
    }
    ringed_meshes.resize(kept);
    kept = 0;
    for (uint32_t id : ringed_instance_buffers) {
        auto it = instance_buffer_entries.find(id);
        if (it == instance_buffer_entries.end()) continue;
        carry(it->second.buffer, it->second.contents);
        if (it->second.contents.in_ring) ringed_instance_buffers[kept++] = id;
    }
    ringed_instance_buffers.resize(kept);
}

bool VulkanRenderer::create_mesh(const Vertex3D* vertices, uint64_t vertex_count,
                                 const uint32_t* indices, uint64_t index_count, uint32_t& id) {
    id = 0;
    if (!vertices || !indices || !vertex_count_ok(vertex_count) || !index_count_ok(index_count))
        return false;
    VulkanMesh mesh;
    const bool made =
        context.create_buffer(vertex_count * vertex_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                              host_memory, mesh.vertex_buffer, error_message) &&
        context.upload_buffer(mesh.vertex_buffer, vertices, vertex_count * vertex_bytes,
                              error_message) &&
        context.create_buffer(index_count * 4, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, host_memory,
                              mesh.index_buffer, error_message) &&
        context.upload_buffer(mesh.index_buffer, indices, index_count * 4, error_message);
    if (!made) {
        context.destroy_buffer(mesh.vertex_buffer);
        context.destroy_buffer(mesh.index_buffer);
        return false;
    }
    mesh.index_count = static_cast<uint32_t>(index_count);
    mesh.vertex_count = vertex_count;
    id = next_mesh_id++;
    mesh_entries[id] = mesh;
    return true;
}

bool VulkanRenderer::update_mesh_vertices(uint32_t id, const Vertex3D* vertices, uint64_t count) {
    auto it = mesh_entries.find(id);
    if (it == mesh_entries.end() || !vertices || count != it->second.vertex_count) return false;
    return write_contents(it->second.vertex_buffer, it->second.vertices, vertices,
                          count * vertex_bytes, ringed_meshes, id);
}

void VulkanRenderer::destroy_mesh(uint32_t id) {
    auto it = mesh_entries.find(id);
    if (it == mesh_entries.end()) return;
    retire_buffer(it->second.vertex_buffer);
    retire_buffer(it->second.index_buffer);
    mesh_entries.erase(it);
}

bool VulkanRenderer::create_instance_buffer(uint64_t capacity, uint32_t& id) {
    id = 0;
    if (capacity > std::numeric_limits<uint64_t>::max() / instance_bytes) return false;
    VulkanInstanceBuffer entry;
    if (!context.create_buffer(capacity * instance_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                               host_memory, entry.buffer, error_message)) {
        context.destroy_buffer(entry.buffer);
        return false;
    }
    entry.capacity = capacity;
    id = next_instance_buffer_id++;
    instance_buffer_entries[id] = entry;
    return true;
}

bool VulkanRenderer::update_instance_buffer(uint32_t id, const InstanceGpu* instances,
                                            uint64_t count) {
    auto it = instance_buffer_entries.find(id);
    if (it == instance_buffer_entries.end() || count > it->second.capacity ||
        (!instances && count != 0))
        return false;
    if (count == 0) return true;
    return write_contents(it->second.buffer, it->second.contents, instances, count * instance_bytes,
                          ringed_instance_buffers, id);
}

void VulkanRenderer::destroy_instance_buffer(uint32_t id) {
    auto it = instance_buffer_entries.find(id);
    if (it == instance_buffer_entries.end()) return;
    retire_buffer(it->second.buffer);
    instance_buffer_entries.erase(it);
}

uint64_t VulkanRenderer::pipelines_created() const { return context.graphics_pipeline_count; }

bool VulkanRenderer::supports_parallel_recording() const { return true; }

}  // namespace tv::detail
