// surface3d_instances.cpp: instance buffers, the frame's pool of transient instance buffers
// and render queues.
#include "fx3d/surface3d_internal.h"

#include "core/display_internal.h"
#include "core/error_internal.h"
#include "core/renderer.h"

#include <glm/gtc/type_ptr.hpp>

#include <cstring>
#include <limits>
#include <new>

namespace tv {
namespace {

// Manages GPU buffers of per-instance transforms and colours, and the queues that draw with them
// later. Callers either own a buffer and update it themselves, or pass a plain vector, which
// borrows a buffer from a shared pool for the rest of the frame. Both ways convert the instances
// through one scratch vector and end in submit_mesh_draw. Pool entries stay claimed until
// recycle_transient_instance_buffers runs, and release_transient_instance_buffers empties the pool
// before a renderer goes. The pool and the scratch are static and unlocked, so calls must not
// overlap between threads.
constexpr uint64_t first_transient_capacity = 256;
// Byte sizes of instance data stay within what a signed 64-bit GPU size can carry.
constexpr uint64_t max_instance_capacity =
    static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / sizeof(detail::InstanceGpu);

// A null buffer marks a slot whose buffer a caller destroyed; searches skip it.
struct PoolEntry {
    InstanceBuffer* buffer = nullptr;
    bool in_use = false;
};

std::vector<PoolEntry>& transient_buffers() {
    static std::vector<PoolEntry> pool;
    return pool;
}

// The conversion scratch, kept between updates so steady frames allocate nothing.
std::vector<detail::InstanceGpu>& gpu_scratch() {
    static std::vector<detail::InstanceGpu> scratch;
    return scratch;
}

// b must not be null. Ids are meaningful just within the display generation that made them.
bool current_buffer(const InstanceBuffer* b) {
    return b->id != 0 && b->generation == detail::display_generation();
}

}  // namespace

InstanceBuffer* create_instance_buffer(uint64_t capacity) {
    detail::Renderer* r = detail::active_renderer();
    uint32_t id = 0;
    if (capacity == 0 || capacity > max_instance_capacity ||
        !detail::renderer_overrides(r, detail::RendererOp::create_instance_buffer) ||
        !r->create_instance_buffer(capacity, id)) {
        detail::set_error("Instance buffers are not supported by the active graphics backend");
        return nullptr;
    }
    InstanceBuffer* b = new (std::nothrow) InstanceBuffer;
    if (!b) {
        // The GPU buffer already exists at this point and would leak without its record.
        if (detail::renderer_overrides(r, detail::RendererOp::destroy_instance_buffer))
            r->destroy_instance_buffer(id);
        detail::set_error("Instance buffers are not supported by the active graphics backend");
        return nullptr;
    }
    b->id = id;
    b->capacity = capacity;
    // With count 0 a draw succeeds without drawing until an update has stored instances.
    b->count = 0;
    b->generation = detail::display_generation();
    return b;
}

bool update_instance_buffer(InstanceBuffer* buffer, const std::vector<InstanceData3D>& instances) {
    detail::Renderer* r = detail::active_renderer();
    if (!buffer || !r) {
        detail::set_error("update_instance_buffer requires an instance buffer");
        return false;
    }
    if (instances.size() > buffer->capacity) {
        detail::set_error("Instance buffer is too small for the instances given");
        return false;
    }
    // A buffer of an earlier display names nothing in this renderer.
    if (!current_buffer(buffer) ||
        !detail::renderer_overrides(r, detail::RendererOp::update_instance_buffer)) {
        detail::set_error("Unable to update the instance buffer");
        return false;
    }
    std::vector<detail::InstanceGpu>& records = gpu_scratch();
    try {
        records.resize(instances.size());
    } catch (const std::bad_alloc&) {
        detail::set_error("Unable to update the instance buffer");
        return false;
    }
    for (size_t i = 0; i < instances.size(); ++i) {
        const InstanceData3D& in = instances[i];
        detail::InstanceGpu& out = records[i];
        // glm stores matrices column by column, and the 16 floats are copied in that order.
        std::memcpy(out.model, glm::value_ptr(in.model), sizeof(out.model));
        out.colour[0] = in.colour.r / 255.0f;
        out.colour[1] = in.colour.g / 255.0f;
        out.colour[2] = in.colour.b / 255.0f;
        out.colour[3] = in.colour.a / 255.0f;
    }
    if (!r->update_instance_buffer(buffer->id, records.data(), records.size())) {
        detail::set_error("Unable to update the instance buffer");
        return false;
    }
    // Set after the upload succeeds, so a failed update leaves the former count in place.
    buffer->count = instances.size();
    return true;
}

void destroy_instance_buffer(InstanceBuffer* buffer) {
    if (!buffer) return;
    // The pool may hold this buffer; clearing its slot keeps a later search or release from
    // touching freed memory.
    for (PoolEntry& e : transient_buffers())
        if (e.buffer == buffer) e.buffer = nullptr;
    detail::Renderer* r = detail::active_renderer();
    if (current_buffer(buffer) &&
        detail::renderer_overrides(r, detail::RendererOp::destroy_instance_buffer))
        r->destroy_instance_buffer(buffer->id);
    delete buffer;
}

bool draw_mesh_instanced(const Mesh* mesh, const InstanceBuffer* buffer, const Material& material) {
    if (!buffer) {
        detail::set_error("draw_mesh_instanced requires an instance buffer");
        return false;
    }
    // Tested before the generation, so an empty buffer of an earlier display is still a success.
    if (buffer->count == 0) return true;
    if (!current_buffer(buffer)) {
        detail::set_error("draw_mesh_instanced requires an instance buffer");
        return false;
    }
    return submit_mesh_draw(mesh, glm::mat4(1.0f), material, buffer->id, buffer->count);
}

bool draw_mesh_instanced(const Mesh* mesh, const std::vector<InstanceData3D>& instances,
                         const Material& material) {
    if (instances.empty()) return true;
    const uint64_t n = instances.size();
    std::vector<PoolEntry>& pool = transient_buffers();
    PoolEntry* entry = nullptr;
    for (PoolEntry& e : pool) {
        // First fit: a small batch may take a much larger buffer if that comes first.
        if (e.buffer && !e.in_use && e.buffer->capacity >= n) {
            entry = &e;
            break;
        }
    }
    if (!entry) {
        // Doubling from 256 lets batches of varying size share buffers: 300 instances get 512,
        // 1000 get 1024. The bound stops the doubling before it passes the maximum; if c is then
        // still below n, exactly n is requested and create_instance_buffer judges it.
        uint64_t c = first_transient_capacity;
        while (c < n && c <= max_instance_capacity / 2) c *= 2;
        InstanceBuffer* b = create_instance_buffer(c < n ? n : c);
        if (!b) return false;
        try {
            pool.push_back({b, false});
        } catch (const std::bad_alloc&) {
            destroy_instance_buffer(b);
            detail::set_error("Unable to update the instance buffer");
            return false;
        }
        // Taken after push_back, which may move the entries and invalidate earlier pointers.
        entry = &pool.back();
    }
    // Claimed for the rest of the frame, even if the update fails, so a later batch cannot
    // overwrite instances this draw refers to.
    entry->in_use = true;
    InstanceBuffer* buffer = entry->buffer;
    if (!update_instance_buffer(buffer, instances)) return false;
    return draw_mesh_instanced(mesh, buffer, material);
}

void RenderQueue3D::draw_mesh(const Mesh* mesh, const glm::mat4& model, const Material& material) {
    // The queue holds the mesh by pointer, so it must outlive the submission. The null instance
    // pointer marks a single draw.
    entries.push_back({mesh, model, material, nullptr});
}

void RenderQueue3D::draw_mesh_instanced(const Mesh* mesh, const InstanceBuffer* instances,
                                        const Material& material) {
    entries.push_back({mesh, glm::mat4(1.0f), material, instances});
}

// Draws in the order of recording and carries on after a failure, so one bad entry does not
// suppress the rest. The queue is not cleared and can be submitted again.
bool submit_render_queue(const RenderQueue3D& queue) {
    bool ok = true;
    for (const RenderQueue3D::Entry& e : queue.entries) {
        if (e.instances) {
            if (e.instances->count == 0) continue;
            // A buffer of an earlier display would name another object.
            if (!current_buffer(e.instances)) {
                detail::set_error("draw_mesh_instanced requires an instance buffer");
                ok = false;
                continue;
            }
            if (!submit_mesh_draw(e.mesh, e.model, e.material, e.instances->id, e.instances->count))
                ok = false;
        } else if (!submit_mesh_draw(e.mesh, e.model, e.material, 0, 0)) {
            ok = false;
        }
    }
    return ok;
}

namespace detail {

void recycle_transient_instance_buffers() {
    for (PoolEntry& e : transient_buffers()) e.in_use = false;
}

std::vector<InstanceBuffer*> transient_instance_buffer_list() {
    std::vector<InstanceBuffer*> out;
    for (const PoolEntry& e : transient_buffers()) out.push_back(e.buffer);
    return out;
}

void release_transient_instance_buffers() {
    std::vector<PoolEntry> pool;
    pool.swap(transient_buffers());
    // Called before every renderer goes, so what the pool holds belongs to the one still here
    // (the display generation has already moved on).
    Renderer* r = active_renderer();
    const bool can_destroy = renderer_overrides(r, RendererOp::destroy_instance_buffer);
    for (PoolEntry& e : pool) {
        if (!e.buffer) continue;
        // Goes to the renderer directly: destroy_instance_buffer compares generations and would
        // skip the GPU object here.
        if (can_destroy && e.buffer->id != 0) r->destroy_instance_buffer(e.buffer->id);
        delete e.buffer;
    }
}

}  // namespace detail
}  // namespace tv
