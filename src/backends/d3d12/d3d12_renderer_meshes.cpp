// d3d12_renderer_meshes.cpp: the Direct3D 12 renderer's meshes and instance buffers (UPLOAD
// memory the GPU reads in place, updated through the upload ring while a pending frame reads
// it), and the pipeline count and parallel recording it reports.
#include "backends/d3d12/d3d12_renderer.h"

#include <cstring>

namespace tv::detail {

namespace {

// Buffer view sizes are 32-bit. 53687091 x 80 is 4294967280, 16 short of 2^32, so one more vertex
// would wrap.
constexpr uint64_t max_vertices = 53687091;   // x 80 bytes stays below 2^32
constexpr uint64_t max_indices = 1073741823;  // x 4 bytes stays below 2^32
constexpr uint64_t max_instances = 53687091;  // x 80 bytes stays below 2^32

}  // namespace

// ---- Meshes ----

bool D3D12Renderer::create_mesh(const Vertex3D* vertices, uint64_t vertex_count,
                                const uint32_t* indices, uint64_t index_count, uint32_t& id) {
    // The id stays 0 until both buffers exist, so a failed call never leaves a usable id behind.
    id = 0;
    if (!vertices || !indices || vertex_count < 1 || vertex_count > max_vertices ||
        index_count < 1 || index_count > max_indices || !context.device)
        return false;
    const uint64_t vertex_bytes = vertex_count * sizeof(Vertex3D);
    const uint64_t index_bytes = index_count * sizeof(uint32_t);
    D3D12Mesh mesh;
    if (!d3d12_upload_copy(context.device, vertex_bytes, vertices, vertex_bytes,
                           &mesh.vertex_buffer))
        return false;
    // The vertex buffer is not yet in the map, so it must be released here or nothing would own
    // it.
    if (!d3d12_upload_copy(context.device, index_bytes, indices, index_bytes, &mesh.index_buffer)) {
        release(mesh.vertex_buffer);
        return false;
    }
    // The casts cannot lose bits because the counts were checked against the limits above.
    mesh.vertex_view = {mesh.vertex_buffer->GetGPUVirtualAddress(), static_cast<UINT>(vertex_bytes),
                        sizeof(Vertex3D)};
    mesh.index_view = {mesh.index_buffer->GetGPUVirtualAddress(), static_cast<UINT>(index_bytes),
                       DXGI_FORMAT_R32_UINT};
    mesh.index_count = static_cast<uint32_t>(index_count);
    id = d3d12_take_id(next_mesh_id, meshes);
    meshes[id] = mesh;
    return true;
}

// Replaces all vertices of a mesh; the indices stay. The byte size must equal that of the existing
// buffer, so a partial update or a count of 0 is refused. The count is bounded before it is
// multiplied, which keeps the product from overflowing.
bool D3D12Renderer::update_mesh_vertices(uint32_t id, const Vertex3D* vertices, uint64_t count) {
    auto found = meshes.find(id);
    if (found == meshes.end() || !vertices || count > max_vertices ||
        count * sizeof(Vertex3D) != found->second.vertex_view.SizeInBytes)
        return false;
    D3D12Mesh& mesh = found->second;
    return write_contents(RingedKind::mesh, id, mesh.vertices, vertices, count * sizeof(Vertex3D));
}

void D3D12Renderer::destroy_mesh(uint32_t id) {
    auto found = meshes.find(id);
    if (found == meshes.end()) return;
    // The record is copied out because erasing the entry invalidates the iterator.
    D3D12Mesh mesh = found->second;
    meshes.erase(found);
    // Ring bookkeeping is keyed by kind and id, so it has to go together with the record.
    ringed.forget(RingedKind::mesh, id);
    // Draws already recorded or queued keep the buffers until the GPU has passed them.
    retire_object(mesh.vertex_buffer, mesh.vertex_view.SizeInBytes);
    retire_object(mesh.index_buffer, mesh.index_view.SizeInBytes);
}

// ---- Instance buffers ----

bool D3D12Renderer::create_instance_buffer(uint64_t capacity, uint32_t& id) {
    id = 0;
    // The capacity is fixed here, and no instances are written until the first update.
    if (capacity < 1 || capacity > max_instances || !context.device) return false;
    D3D12InstanceBuffer record;
    const uint64_t bytes = capacity * sizeof(InstanceGpu);
    // Direct3D 12 requires buffers in an UPLOAD heap to be created in the generic-read state.
    if (FAILED(d3d12_create_buffer(context.device, D3D12_HEAP_TYPE_UPLOAD, bytes,
                                   D3D12_RESOURCE_STATE_GENERIC_READ, &record.buffer)))
        return false;
    record.capacity = capacity;
    record.view = {record.buffer->GetGPUVirtualAddress(), static_cast<UINT>(bytes),
                   sizeof(InstanceGpu)};
    id = d3d12_take_id(next_instance_buffer_id, instance_buffers);
    instance_buffers[id] = record;
    return true;
}

// Writes the first count instances, which may be fewer than the capacity. A count of 0 succeeds
// without touching the buffer, even with a null pointer, but an unknown id fails first.
bool D3D12Renderer::update_instance_buffer(uint32_t id, const InstanceGpu* instances,
                                           uint64_t count) {
    auto found = instance_buffers.find(id);
    if (found == instance_buffers.end() || count > found->second.capacity) return false;
    if (count == 0) return true;
    if (!instances) return false;
    D3D12InstanceBuffer& record = found->second;
    return write_contents(RingedKind::instances, id, record.contents, instances,
                          count * sizeof(InstanceGpu));
}

void D3D12Renderer::destroy_instance_buffer(uint32_t id) {
    auto found = instance_buffers.find(id);
    if (found == instance_buffers.end()) return;
    D3D12InstanceBuffer record = found->second;
    instance_buffers.erase(found);
    ringed.forget(RingedKind::instances, id);
    // Retired rather than released at once, as with meshes: recorded draws may still read the
    // buffer.
    retire_object(record.buffer, record.view.SizeInBytes);
}

uint64_t D3D12Renderer::pipelines_created() const { return pipeline_count; }

bool D3D12Renderer::supports_parallel_recording() const { return true; }

}  // namespace tv::detail
