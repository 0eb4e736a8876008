// vulkan_renderer_meshes.cpp: meshes and instance buffers of the Vulkan renderer, in
// host-visible memory filled by mapping, updated through the upload ring while a pending frame
// reads them, and their release around the recorded frame; the pipeline count and parallel
// recording the 3D section reports.
#include "backends/vulkan/vulkan_renderer.h"

#include "fx3d/surface3d.h"
#include "fx3d/surface3d_records.h"

#include <limits>

namespace tv::detail {

namespace {

// Host-visible memory can be mapped and written by the CPU; coherent memory makes those writes
// available without an explicit flush.
constexpr uint32_t host_memory =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr uint64_t vertex_bytes = sizeof(Vertex3D);
constexpr uint64_t instance_bytes = sizeof(InstanceGpu);
// Both asserts stop the build if a struct changes size, because the stride the pipelines use would
// then step to the wrong place from the second element on.
static_assert(sizeof(Vertex3D) == 80, "Vertex3D is bound with stride 80");
static_assert(sizeof(InstanceGpu) == 80, "InstanceGpu is bound with stride 80");

// A draw addresses vertices and indices with u32s: larger counts are refused, which also keeps
// every byte size far inside 64 bits.
bool vertex_count_ok(uint64_t count) {
    // Zero is refused too. At the top of the range, 4294967295 vertices of 80 bytes come to about
    // 344 GB, so the size products in create_mesh cannot wrap.
    return count > 0 && count <= std::numeric_limits<uint32_t>::max();
}
bool index_count_ok(uint64_t count) {
    return count > 0 && count <= std::numeric_limits<uint32_t>::max();
}

}  // namespace

// Gives up a buffer that the GPU may still read. While a frame is being recorded the handle is
// queued in retired_buffers; otherwise the device is waited idle and the buffer destroyed at once.
// The caller's copy is emptied either way, so a second call returns at the first test.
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

// Lets the ringed bookkeeping reach this renderer's meshes, instance buffers and ring memory by
// kind and id. It holds a reference and no state of its own, so callers make one on the stack for
// a single write or carry.
class VulkanRenderer::RingCopies final : public RingedCopies {
public:
    explicit RingCopies(VulkanRenderer& r) : r_(r) {}
    UploadRing& ring() override { return r_.context.upload_ring; }
    // Looks the entry up afresh on each call, and returns null once the mesh or instance buffer
    // has been destroyed.
    RingedContents* contents(RingedKind kind, uint32_t id) override {
        if (kind == RingedKind::mesh) {
            auto it = r_.mesh_entries.find(id);
            return it == r_.mesh_entries.end() ? nullptr : &it->second.vertices;
        }
        auto it = r_.instance_buffer_entries.find(id);
        return it == r_.instance_buffer_entries.end() ? nullptr : &it->second.contents;
    }
    // Writes to the entry's own buffer rather than the ring. An unknown id leaves own null and
    // gives false.
    bool write_own(RingedKind kind, uint32_t id, const void* data, uint64_t bytes) override {
        const VulkanBuffer* own = nullptr;
        if (kind == RingedKind::mesh) {
            auto it = r_.mesh_entries.find(id);
            if (it != r_.mesh_entries.end()) own = &it->second.vertex_buffer;
        } else {
            auto it = r_.instance_buffer_entries.find(id);
            if (it != r_.instance_buffer_entries.end()) own = &it->second.buffer;
        }
        return own && r_.context.upload_buffer(*own, data, bytes, r_.error_message);
    }
    bool place(uint64_t bytes, UploadRing::Slice& at, uint8_t*& data) override {
        // On failure the two output arguments stay untouched, so they may be read after a true
        // result only.
        VulkanFrameMemory memory;
        if (!r_.context.allocate_frame_memory(bytes, 16, memory, r_.error_message)) return false;
        at = memory.slice;
        data = static_cast<uint8_t*>(memory.data);
        return true;
    }
    const uint8_t* ring_data(const UploadRing::Slice& at) override {
        return static_cast<const uint8_t*>(r_.context.frame_memory(at).data);
    }
    void retire() override {
        // The fence is polled before the release, so that the release works from the latest known
        // progress of the GPU.
        r_.context.poll_frame_fence();
        r_.context.retire_frame_memory();
    }

private:
    VulkanRenderer& r_;
};

bool VulkanRenderer::write_contents(RingedKind kind, uint32_t id, RingedContents& contents,
                                    const void* data, uint64_t bytes) {
    RingCopies copies(*this);
    return ringed.write(copies, kind, id, contents, data, bytes);
}

// Tells a draw which buffer to bind and at which byte offset. Contents living in the ring give the
// ring's buffer and the slice's offset; otherwise it is the entry's own buffer at 0. The draw is
// noted first, in both cases.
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
    RingCopies copies(*this);
    ringed.carry(copies);
}

// Creates and fills both buffers before the mesh gets an id, so a failure leaves id at 0 and no
// entry behind. Indices are 32 bits wide, hence the factor of 4.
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
    // The chain above stops at its first failure, so either buffer may be missing here; both are
    // passed to destroy_buffer whatever was reached.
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
    // The count must equal the one the mesh was made with: a mesh of 100 vertices refuses 99 as
    // well as 101. The update replaces all vertices and leaves the indices alone.
    if (it == mesh_entries.end() || !vertices || count != it->second.vertex_count) return false;
    return write_contents(RingedKind::mesh, id, it->second.vertices, vertices,
                          count * vertex_bytes);
}

void VulkanRenderer::destroy_mesh(uint32_t id) {
    auto it = mesh_entries.find(id);
    if (it == mesh_entries.end()) return;
    // Both buffers are retired before the entry is erased, since the entry holds their handles.
    retire_buffer(it->second.vertex_buffer);
    retire_buffer(it->second.index_buffer);
    mesh_entries.erase(it);
    // Drops the ring bookkeeping for this id as well, so a later carry does not look for a mesh
    // that is gone.
    ringed.forget(RingedKind::mesh, id);
}

bool VulkanRenderer::create_instance_buffer(uint64_t capacity, uint32_t& id) {
    id = 0;
    // Guards the multiplication below: with 80-byte instances, a capacity above 230584300921369395
    // would wrap to a small size and yield a buffer far too short.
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
    // Fewer instances than the capacity are fine, more are refused. A null pointer is accepted
    // just for a count of zero.
    auto it = instance_buffer_entries.find(id);
    if (it == instance_buffer_entries.end() || count > it->second.capacity ||
        (!instances && count != 0))
        return false;
    // An empty update succeeds without writing, so the previous contents stay in the buffer.
    if (count == 0) return true;
    return write_contents(RingedKind::instances, id, it->second.contents, instances,
                          count * instance_bytes);
}

// Same order as destroy_mesh: retire the buffer, erase the entry, then forget the id. An unknown
// id is ignored.
void VulkanRenderer::destroy_instance_buffer(uint32_t id) {
    auto it = instance_buffer_entries.find(id);
    if (it == instance_buffer_entries.end()) return;
    retire_buffer(it->second.buffer);
    instance_buffer_entries.erase(it);
    ringed.forget(RingedKind::instances, id);
}

uint64_t VulkanRenderer::pipelines_created() const { return context.graphics_pipeline_count; }

bool VulkanRenderer::supports_parallel_recording() const { return true; }

}  // namespace tv::detail
