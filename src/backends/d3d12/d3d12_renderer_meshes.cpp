// d3d12_renderer_meshes.cpp: the Direct3D 12 renderer's meshes and instance buffers (UPLOAD
// memory the GPU reads in place) and its storage buffers (DEFAULT memory with unordered access).
#include "backends/d3d12/d3d12_renderer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tv::detail {

namespace {

constexpr uint64_t max_vertices = 53687091;  // x 80 bytes stays below 2^32
constexpr uint64_t max_indices = 1073741823; // x 4 bytes stays below 2^32
constexpr uint64_t max_instances = 53687091; // x 80 bytes stays below 2^32
constexpr const char* storage_create_failed = "Unable to create the D3D12 storage buffer.";

// An UPLOAD buffer holding `size` bytes of `data` (the rest of `capacity` left as it is).
bool create_filled_upload(ID3D12Device* device, uint64_t capacity, const void* data, uint64_t size,
                          ID3D12Resource** out) {
    return d3d12_create_filled_upload(
        device, capacity, size,
        [&](uint8_t* mapped) {
            if (size > 0)
                std::memcpy(mapped, data, size);
        },
        out);
}

bool write_upload(ID3D12Resource* buffer, const void* data, uint64_t size) {
    return d3d12_write_upload(buffer, size,
                              [&](uint8_t* mapped) { std::memcpy(mapped, data, size); });
}

// The next id of a table: never 0, never one still in use after the counter wrapped.
template <typename Map> uint32_t take_id(uint32_t& counter, const Map& table) {
    for (;;) {
        uint32_t id = counter++;
        if (id != 0 && table.find(id) == table.end())
            return id;
    }
}

void transition_buffer(ID3D12GraphicsCommandList* list, ID3D12Resource* resource,
                       D3D12_RESOURCE_STATES from, D3D12_RESOURCE_STATES to) {
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.pResource = resource;
    b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    b.Transition.StateBefore = from;
    b.Transition.StateAfter = to;
    list->ResourceBarrier(1, &b);
}

} // namespace

// ---- Meshes ----

bool D3D12Renderer::create_mesh(const Vertex3D* vertices, uint64_t vertex_count,
                                const uint32_t* indices, uint64_t index_count, uint32_t& id) {
    id = 0;
    if (!vertices || !indices || vertex_count < 1 || vertex_count > max_vertices ||
        index_count < 1 || index_count > max_indices || !context.device)
        return false;
    const uint64_t vertex_bytes = vertex_count * sizeof(Vertex3D);
    const uint64_t index_bytes = index_count * sizeof(uint32_t);
    D3D12Mesh mesh;
    if (!create_filled_upload(context.device, vertex_bytes, vertices, vertex_bytes,
                              &mesh.vertex_buffer))
        return false;
    if (!create_filled_upload(context.device, index_bytes, indices, index_bytes,
                              &mesh.index_buffer)) {
        release(mesh.vertex_buffer);
        return false;
    }
    mesh.vertex_view = {mesh.vertex_buffer->GetGPUVirtualAddress(), static_cast<UINT>(vertex_bytes),
                        sizeof(Vertex3D)};
    mesh.index_view = {mesh.index_buffer->GetGPUVirtualAddress(), static_cast<UINT>(index_bytes),
                       DXGI_FORMAT_R32_UINT};
    mesh.index_count = static_cast<uint32_t>(index_count);
    id = take_id(next_mesh_id, meshes);
    meshes[id] = mesh;
    return true;
}

bool D3D12Renderer::update_mesh_vertices(uint32_t id, const Vertex3D* vertices, uint64_t count) {
    auto found = meshes.find(id);
    if (found == meshes.end() || !vertices || count > max_vertices ||
        count * sizeof(Vertex3D) != found->second.vertex_view.SizeInBytes)
        return false;
    D3D12Mesh& mesh = found->second;
    const uint64_t bytes = count * sizeof(Vertex3D);
    if (context.frame_open) {
        // Draws recorded earlier in this frame may already run on the GPU (parts of a frame are
        // submitted early) and must keep the vertices they were recorded with: the new ones go
        // into a buffer of their own and the old one waits for the frame's fence.
        ID3D12Resource* fresh = nullptr;
        if (!create_filled_upload(context.device, bytes, vertices, bytes, &fresh))
            return false;
        ID3D12Resource* old = mesh.vertex_buffer;
        mesh.vertex_buffer = fresh;
        mesh.vertex_view.BufferLocation = fresh->GetGPUVirtualAddress();
        retire_object(old, bytes);
        return true;
    }
    if (!context.wait_frame())
        return false;
    return write_upload(mesh.vertex_buffer, vertices, bytes);
}

void D3D12Renderer::destroy_mesh(uint32_t id) {
    auto found = meshes.find(id);
    if (found == meshes.end())
        return;
    D3D12Mesh mesh = found->second;
    meshes.erase(found);
    // Draws already recorded or queued keep the buffers until the GPU has passed them.
    retire_object(mesh.vertex_buffer, mesh.vertex_view.SizeInBytes);
    retire_object(mesh.index_buffer, mesh.index_view.SizeInBytes);
}

// ---- Instance buffers ----

bool D3D12Renderer::create_instance_buffer(uint64_t capacity, uint32_t& id) {
    id = 0;
    if (capacity < 1 || capacity > max_instances || !context.device)
        return false;
    D3D12InstanceBuffer record;
    const uint64_t bytes = capacity * sizeof(InstanceGpu);
    if (FAILED(d3d12_create_buffer(context.device, D3D12_HEAP_TYPE_UPLOAD, bytes,
                                   D3D12_RESOURCE_STATE_GENERIC_READ, &record.buffer)))
        return false;
    record.capacity = capacity;
    record.view = {record.buffer->GetGPUVirtualAddress(), static_cast<UINT>(bytes),
                   sizeof(InstanceGpu)};
    id = take_id(next_instance_buffer_id, instance_buffers);
    instance_buffers[id] = record;
    return true;
}

bool D3D12Renderer::update_instance_buffer(uint32_t id, const InstanceGpu* instances,
                                           uint64_t count) {
    auto found = instance_buffers.find(id);
    if (found == instance_buffers.end() || count > found->second.capacity)
        return false;
    if (count == 0)
        return true;
    if (!instances)
        return false;
    D3D12InstanceBuffer& record = found->second;
    const uint64_t bytes = count * sizeof(InstanceGpu);
    if (context.frame_open) {
        // As for mesh vertices: earlier draws of this frame keep the instances they were given.
        ID3D12Resource* fresh = nullptr;
        if (!create_filled_upload(context.device, record.view.SizeInBytes, instances, bytes,
                                  &fresh))
            return false;
        ID3D12Resource* old = record.buffer;
        record.buffer = fresh;
        record.view.BufferLocation = fresh->GetGPUVirtualAddress();
        retire_object(old, record.view.SizeInBytes);
        return true;
    }
    if (!context.wait_frame())
        return false;
    return write_upload(record.buffer, instances, bytes);
}

void D3D12Renderer::destroy_instance_buffer(uint32_t id) {
    auto found = instance_buffers.find(id);
    if (found == instance_buffers.end())
        return;
    D3D12InstanceBuffer record = found->second;
    instance_buffers.erase(found);
    retire_object(record.buffer, record.view.SizeInBytes);
}

// ---- Storage buffers ----

bool D3D12Renderer::create_storage_buffer(uint64_t size, uint32_t& id) {
    id = 0;
    if (size == 0 || !context.device || size > std::numeric_limits<uint64_t>::max() - 15)
        return false;
    const uint64_t rounded = (size + 15) / 16 * 16;
    StorageBuffer record;
    // Buffers start in COMMON whatever is asked for; they are promoted on first use.
    if (FAILED(d3d12_create_buffer(context.device, D3D12_HEAP_TYPE_DEFAULT, rounded,
                                   D3D12_RESOURCE_STATE_COMMON, &record.buffer,
                                   D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS))) {
        last_error = storage_create_failed;
        return false;
    }
    record.size = rounded;
    id = take_id(next_storage_buffer_id, storage_buffers);
    storage_buffers[id] = record;
    return true;
}

bool D3D12Renderer::upload_storage_buffer(uint32_t id, uint64_t offset, uint64_t size,
                                          const void* data, bool keep) {
    auto found = storage_buffers.find(id);
    if (found == storage_buffers.end())
        return false;
    // offset + size, rounded up to 16, must not wrap.
    if (offset > std::numeric_limits<uint64_t>::max() - 15 ||
        size > std::numeric_limits<uint64_t>::max() - 15 - offset)
        return false;
    if (size == 0 || (keep && !data))
        return true;
    if (!open_frame())
        return false;
    if (active_target != 0 && !bind_active_render_target())
        return false;
    flush_2d();
    found = storage_buffers.find(id);
    if (found == storage_buffers.end())
        return false;
    StorageBuffer& record = found->second;
    const uint64_t end = offset + size;
    if (record.size < end) {
        StorageBuffer grown;
        grown.size = (end + 15) / 16 * 16;
        if (FAILED(d3d12_create_buffer(context.device, D3D12_HEAP_TYPE_DEFAULT, grown.size,
                                       D3D12_RESOURCE_STATE_COMMON, &grown.buffer,
                                       D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS))) {
            last_error = storage_create_failed;
            return false;
        }
        // What lies outside the written range is kept, unless the write replaces it all.
        if (offset != 0) {
            transition_storage_buffer(record, D3D12_RESOURCE_STATE_COPY_SOURCE);
            transition_storage_buffer(grown, D3D12_RESOURCE_STATE_COPY_DEST);
            context.command_list->CopyBufferRegion(grown.buffer, 0, record.buffer, 0, record.size);
            transition_storage_buffer(grown, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
        }
        retire_object(record.buffer, 0);
        record = grown;
    }
    if (!data)
        return true;
    ID3D12Resource* staging = nullptr;
    if (!create_filled_upload(context.device, size, data, size, &staging))
        return false;
    retire_object(staging, 0);
    transition_storage_buffer(record, D3D12_RESOURCE_STATE_COPY_DEST);
    context.command_list->CopyBufferRegion(record.buffer, offset, staging, 0, size);
    transition_storage_buffer(record, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    return true;
}

bool D3D12Renderer::readback_storage_buffer(uint32_t id, uint64_t offset, uint64_t size,
                                            void* out) {
    auto found = storage_buffers.find(id);
    // Written so that it cannot wrap: size <= stored and offset <= stored - size.
    if (found == storage_buffers.end() || !out || size == 0 || size > found->second.size ||
        offset > found->second.size - size)
        return false;
    if (context.frame_open)
        end_frame_early();
    if (!context.wait_idle())
        return false;
    found = storage_buffers.find(id);
    if (found == storage_buffers.end())
        return false;
    StorageBuffer& record = found->second;
    ID3D12Resource* storage = record.buffer;
    // The frame is over, so the buffer has decayed to COMMON.
    const D3D12_RESOURCE_STATES before = storage_buffer_state(record);
    ID3D12Resource* readback = nullptr;
    if (FAILED(d3d12_create_buffer(context.device, D3D12_HEAP_TYPE_READBACK, size,
                                   D3D12_RESOURCE_STATE_COPY_DEST, &readback)))
        return false;
    auto copy = [&](ID3D12GraphicsCommandList* list) {
        transition_buffer(list, storage, before, D3D12_RESOURCE_STATE_COPY_SOURCE);
        list->CopyBufferRegion(readback, 0, storage, offset, size);
        transition_buffer(list, storage, D3D12_RESOURCE_STATE_COPY_SOURCE,
                          D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
        record.state = D3D12_RESOURCE_STATE_COMMON; // decays again once the list has run
    };
    bool ok = execute_one_off(copy, true) &&
              d3d12_read_back(readback, size,
                              [&](const uint8_t* mapped) { std::memcpy(out, mapped, size); });
    readback->Release();
    return ok;
}

D3D12_RESOURCE_STATES D3D12Renderer::storage_buffer_state(const StorageBuffer& record) const {
    return context.frame_open && record.submission == context.submissions
               ? record.state
               : D3D12_RESOURCE_STATE_COMMON;
}

void D3D12Renderer::transition_storage_buffer(StorageBuffer& record, D3D12_RESOURCE_STATES to) {
    if (!context.frame_open)
        return;
    // Queued draws are recorded first; their submission may decay the buffer.
    context.flush_pending();
    const D3D12_RESOURCE_STATES from = storage_buffer_state(record);
    if (from != to)
        transition_buffer(context.command_list, record.buffer, from, to);
    record.state = to;
    record.submission = context.submissions;
}

void D3D12Renderer::destroy_storage_buffer(uint32_t id) {
    auto found = storage_buffers.find(id);
    if (found == storage_buffers.end())
        return;
    for (uint32_t& slot : storage_buffer_slots)
        if (slot == id)
            slot = 0;
    if (context.frame_open) {
        retire_object(found->second.buffer, 0);
    } else {
        context.wait_idle();
        found->second.buffer->Release();
    }
    storage_buffers.erase(found);
}

void D3D12Renderer::storage_barrier() {
    flush_2d();
    if (!context.frame_open)
        return;
    context.flush_pending();
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    b.UAV.pResource = nullptr;
    context.command_list->ResourceBarrier(1, &b);
}

} // namespace tv::detail
