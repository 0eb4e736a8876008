// d3d12_renderer_storage.cpp: storage buffers of the Direct3D 12 renderer (DEFAULT memory with
// unordered access), their states and barriers, and the texture, storage-buffer and
// storage-image bindings programs read.
#include "backends/d3d12/d3d12_renderer.h"

#include <cstring>
#include <limits>

namespace tv::detail {

namespace {

constexpr const char* storage_create_failed = "Unable to create the D3D12 storage buffer.";

}  // namespace

// Makes a buffer whose size is rounded up to 16 bytes: 20 becomes (20 + 15) / 16 * 16 = 32. The
// requested 20 is kept in used. A size of zero, or one within 15 of the 64-bit limit, is refused
// because the rounding would wrap.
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
        error_message = storage_create_failed;
        return false;
    }
    record.size = rounded;
    record.used = size;
    id = d3d12_take_id(next_storage_buffer_id, storage_buffers);
    storage_buffers[id] = record;
    return true;
}

// Records a write into the buffer on the frame's command list, growing the buffer first if the
// range ends beyond it. Null data with keep set does nothing; null data without keep may still
// grow the buffer but writes no bytes.
bool D3D12Renderer::upload_storage_buffer(uint32_t id, uint64_t offset, uint64_t size,
                                          const void* data, bool keep) {
    auto found = storage_buffers.find(id);
    if (found == storage_buffers.end()) return false;
    // offset + size, rounded up to 16, must not wrap.
    if (offset > std::numeric_limits<uint64_t>::max() - 15 ||
        size > std::numeric_limits<uint64_t>::max() - 15 - offset)
        return false;
    if (size == 0 || (keep && !data)) return true;
    if (!open_frame()) return false;
    // Queued 2D drawing is flushed next and must land in the active target, so that target is
    // bound again before the flush.
    if (active_target != 0 && !bind_active_render_target()) return false;
    flush_2d();
    // Looked up again because opening the frame and flushing run other renderer code between the
    // first lookup and this use.
    found = storage_buffers.find(id);
    if (found == storage_buffers.end()) return false;
    StorageBuffer& record = found->second;
    const uint64_t end = offset + size;
    // Growth makes a new buffer and swaps it in under the same id. With 32 bytes stored, writing
    // 10 at offset 30 ends at 40, so the new size is 48; the old 32 bytes are copied over and
    // bytes 30 to 39 are then written.
    if (record.size < end) {
        StorageBuffer grown;
        grown.size = (end + 15) / 16 * 16;
        grown.used = end;
        if (FAILED(d3d12_create_buffer(context.device, D3D12_HEAP_TYPE_DEFAULT, grown.size,
                                       D3D12_RESOURCE_STATE_COMMON, &grown.buffer,
                                       D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS))) {
            error_message = storage_create_failed;
            return false;
        }
        // What lies outside the written range is kept, unless the write replaces it all.
        if (offset != 0) {
            transition_storage_buffer(record, D3D12_RESOURCE_STATE_COPY_SOURCE);
            transition_storage_buffer(grown, D3D12_RESOURCE_STATE_COPY_DEST);
            context.command_list->CopyBufferRegion(grown.buffer, 0, record.buffer, 0, record.size);
            transition_storage_buffer(grown, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
        }
        // The copy just recorded may still read the old buffer, so it is retired rather than
        // released here.
        retire_object(record.buffer, 0);
        record = grown;
    }
    if (!data) return true;
    ID3D12Resource* staging = nullptr;
    if (!d3d12_upload_copy(context.device, size, data, size, &staging)) return false;
    // Handed over before the copy is recorded, so this method has nothing left to release; the
    // copy below still reads from it.
    retire_object(staging, 0);
    transition_storage_buffer(record, D3D12_RESOURCE_STATE_COPY_DEST);
    context.command_list->CopyBufferRegion(record.buffer, offset, staging, 0, size);
    // Left in UNORDERED_ACCESS, the state in which shaders read and write it.
    transition_storage_buffer(record, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    return true;
}

// Copies a range back to the CPU and blocks until the GPU is done. The range is checked against
// the rounded size, so a 20-byte buffer can be read up to byte 32.
bool D3D12Renderer::readback_storage_buffer(uint32_t id, uint64_t offset, uint64_t size,
                                            void* out) {
    auto found = storage_buffers.find(id);
    // Written so that it cannot wrap: size <= stored and offset <= stored - size.
    if (found == storage_buffers.end() || !out || size == 0 || size > found->second.size ||
        offset > found->second.size - size)
        return false;
    // The open frame may hold writes to this buffer, so it is ended and waited for before the copy
    // runs.
    if (context.frame_open) end_frame_early();
    if (!wait_for_device()) return false;
    found = storage_buffers.find(id);
    if (found == storage_buffers.end()) return false;
    StorageBuffer& record = found->second;
    ID3D12Resource* storage = record.buffer;
    // The frame is over, so the buffer has decayed to COMMON.
    const D3D12_RESOURCE_STATES before = storage_buffer_state(record);
    ID3D12Resource* readback = nullptr;
    if (FAILED(d3d12_create_buffer(context.device, D3D12_HEAP_TYPE_READBACK, size,
                                   D3D12_RESOURCE_STATE_COPY_DEST, &readback)))
        return false;
    auto copy = [&](ID3D12GraphicsCommandList* list) {
        transition(storage, before, D3D12_RESOURCE_STATE_COPY_SOURCE, list);
        list->CopyBufferRegion(readback, 0, storage, offset, size);
        transition(storage, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                   list);
        record.state = D3D12_RESOURCE_STATE_COMMON;  // decays again once the list has run
    };
    // The mapped memory is read only if the copy ran; readback is released on both outcomes.
    bool ok = execute_one_off(copy, true) &&
              d3d12_read_back(readback, size,
                              [&](const uint8_t* mapped) { std::memcpy(out, mapped, size); });
    readback->Release();
    return ok;
}

// The stored state holds only within the open frame and the submission it was recorded in. After
// any later submission the buffer counts as COMMON, to which D3D12 buffers decay once their
// command lists have run.
D3D12_RESOURCE_STATES D3D12Renderer::storage_buffer_state(const StorageBuffer& record) const {
    return context.frame_open && record.submission == context.submissions
               ? record.state
               : D3D12_RESOURCE_STATE_COMMON;
}

// Moves the buffer to a state and stamps it with the current submission number. The old state is
// read after the flush, because the flush can change that number. Nothing is recorded without an
// open frame.
void D3D12Renderer::transition_storage_buffer(StorageBuffer& record, D3D12_RESOURCE_STATES to) {
    if (!context.frame_open) return;
    // Queued draws are recorded first; their submission may decay the buffer.
    context.flush_pending();
    const D3D12_RESOURCE_STATES from = storage_buffer_state(record);
    if (from != to) transition(record.buffer, from, to);
    record.state = to;
    record.submission = context.submissions;
}

void D3D12Renderer::destroy_storage_buffer(uint32_t id) {
    auto found = storage_buffers.find(id);
    if (found == storage_buffers.end()) return;
    // Every slot holding this id goes back to 0, so no binding keeps naming a buffer that is gone.
    for (uint32_t& slot : storage_buffer_slots)
        if (slot == id) slot = 0;
    // With a frame open, its commands may use the buffer, so the release is deferred; otherwise
    // waiting for the device makes an immediate release possible.
    if (context.frame_open) {
        retire_object(found->second.buffer, 0);
    } else {
        wait_for_device();
        found->second.buffer->Release();
    }
    storage_buffers.erase(found);
}

// Orders unordered-access work before this point ahead of what follows. Queued 2D and pending
// draws are recorded first, or they would land on the wrong side of the barrier.
void D3D12Renderer::storage_barrier() {
    flush_2d();
    if (!context.frame_open) return;
    context.flush_pending();
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    // A null resource makes the barrier cover all unordered-access resources, so the bound buffers
    // and images need not be listed.
    b.UAV.pResource = nullptr;
    context.command_list->ResourceBarrier(1, &b);
}

// Queued 2D drawing was issued under the old binding, so it is flushed before the unit changes. A
// unit out of range is ignored, though the flush has still happened.
void D3D12Renderer::bind_texture_unit(uint32_t unit, uint32_t texture) {
    flush_2d();
    if (unit < texture_units.size()) texture_units[unit] = texture;
}

// Stores only the id, and destroy_storage_buffer clears it from the slots again. As with texture
// units, the flush comes before the change.
void D3D12Renderer::bind_storage_buffer(uint32_t slot, uint32_t buffer) {
    flush_2d();
    if (slot < storage_buffer_slots.size()) storage_buffer_slots[slot] = buffer;
}

// Same order as the other bindings: flush under the old image, then store the new id if the slot
// exists.
void D3D12Renderer::bind_storage_texture(uint32_t slot, uint32_t texture) {
    flush_2d();
    if (slot < storage_texture_slots.size()) storage_texture_slots[slot] = texture;
}

}  // namespace tv::detail
