// d3d12_renderer_ring.cpp: the Direct3D 12 renderer's per-frame upload ring (mapped UPLOAD
// blocks placed in by frame and reused once the fence has passed the frame's end), and the mesh
// vertices and instances that wait in it while a pending frame reads their own buffers.
#include "backends/d3d12/d3d12_renderer.h"

#include <cstring>

namespace tv::detail {

bool D3D12Renderer::allocate_frame_memory(uint64_t size, uint64_t alignment,
                                          D3D12FrameMemory& out) {
    out = D3D12FrameMemory{};
    sync_upload_frames();
    if (!UploadRing::valid_request(size, alignment) || !context.device) {
        last_error = "Invalid D3D12 frame memory request.";
        return false;
    }
    UploadRing::Slice slice;
    bool made = true;
    const bool placed = upload_ring.place_or_grow(size, alignment, slice, [&](uint64_t bytes) {
        made = false;
        UploadBlock block;
        if (FAILED(d3d12_create_buffer(context.device, D3D12_HEAP_TYPE_UPLOAD, bytes,
                                       D3D12_RESOURCE_STATE_GENERIC_READ, &block.buffer))) {
            last_error = "Unable to create the D3D12 frame memory.";
            return false;
        }
        D3D12_RANGE none{0, 0};
        void* mapped = nullptr;
        if (FAILED(block.buffer->Map(0, &none, &mapped))) {
            release(block.buffer);
            last_error = "Unable to map the D3D12 frame memory.";
            return false;
        }
        block.mapped = static_cast<uint8_t*>(mapped);
        upload_blocks.push_back(block);
        made = true;
        return true;
    });
    if (!placed) {
        if (made) last_error = "Invalid D3D12 frame memory request.";
        return false;
    }
    out = frame_memory(slice);
    return true;
}

D3D12FrameMemory D3D12Renderer::frame_memory(const UploadRing::Slice& slice) const {
    D3D12FrameMemory out;
    if (slice.block >= upload_blocks.size()) return out;
    const UploadBlock& block = upload_blocks[slice.block];
    out.address = block.buffer->GetGPUVirtualAddress() + slice.offset;
    out.data = block.mapped + slice.offset;
    out.slice = slice;
    return out;
}

void D3D12Renderer::sync_upload_frames() {
    if (upload_frames_seen == context.frames_ended) return;
    // Several frames ended with nothing placed in between: the latest end covers them all.
    upload_ring.close_frame(context.frame_end_value);
    upload_frames_seen = context.frames_ended;
}

void D3D12Renderer::refresh_upload_ring() {
    sync_upload_frames();
    upload_ring.retire(context.completed_value());
    auto carry = [&](ID3D12Resource* own, RingedContents& contents) {
        const RingedContents::Carry step = contents.carry(upload_ring);
        if (step == RingedContents::Carry::stay) return;
        const D3D12FrameMemory from = frame_memory(contents.slice);
        if (step == RingedContents::Carry::to_own) {
            contents.in_ring = false;
            d3d12_write_upload(own, contents.bytes, [&](uint8_t* mapped) {
                std::memcpy(mapped, from.data, contents.bytes);
            });
            return;
        }
        // The block copied from may be the one the move is placed in.
        carry_scratch.assign(from.data, from.data + contents.bytes);
        D3D12FrameMemory to;
        if (!allocate_frame_memory(contents.bytes, 16, to)) return;
        std::memcpy(to.data, carry_scratch.data(), contents.bytes);
        contents.placed(upload_ring, to.slice);
    };
    size_t kept = 0;
    for (uint32_t id : ringed_meshes) {
        auto it = meshes.find(id);
        if (it == meshes.end()) continue;
        carry(it->second.vertex_buffer, it->second.vertices);
        if (it->second.vertices.in_ring) ringed_meshes[kept++] = id;
    }
    ringed_meshes.resize(kept);
    kept = 0;
    for (uint32_t id : ringed_instance_buffers) {
        auto it = instance_buffers.find(id);
        if (it == instance_buffers.end()) continue;
        carry(it->second.buffer, it->second.contents);
        if (it->second.contents.in_ring) ringed_instance_buffers[kept++] = id;
    }
    ringed_instance_buffers.resize(kept);
}

void D3D12Renderer::release_upload_ring() {
    for (UploadBlock& block : upload_blocks) {
        if (block.mapped) block.buffer->Unmap(0, nullptr);
        release(block.buffer);
    }
    upload_blocks.clear();
    upload_ring.clear();
    ringed_meshes.clear();
    ringed_instance_buffers.clear();
}

bool D3D12Renderer::write_contents(ID3D12Resource* own, RingedContents& contents, const void* data,
                                   uint64_t bytes, std::vector<uint32_t>& ringed, uint32_t id) {
    // The frames that drew from it may have finished since the ring last heard.
    if (!contents.own_writable(upload_ring)) refresh_upload_ring();
    if (contents.own_writable(upload_ring)) {
        if (!d3d12_write_upload(own, bytes,
                                [&](uint8_t* mapped) { std::memcpy(mapped, data, bytes); }))
            return false;
        contents.in_ring = false;
        contents.bytes = bytes;
        return true;
    }
    // Draws recorded in a frame still pending read the own buffer (parts of a frame may run
    // already): they keep what they were given, and the new contents wait in the ring.
    D3D12FrameMemory memory;
    if (!allocate_frame_memory(bytes, 16, memory)) return false;
    std::memcpy(memory.data, data, bytes);
    if (!contents.in_ring) ringed.push_back(id);
    contents.placed(upload_ring, memory.slice);
    contents.bytes = bytes;
    return true;
}

D3D12_VERTEX_BUFFER_VIEW D3D12Renderer::contents_view(const D3D12_VERTEX_BUFFER_VIEW& own,
                                                      RingedContents& contents) {
    contents.note_draw(upload_ring);
    if (!contents.in_ring) return own;
    D3D12_VERTEX_BUFFER_VIEW view = own;
    view.BufferLocation = frame_memory(contents.slice).address;
    view.SizeInBytes = static_cast<UINT>(contents.bytes);
    return view;
}

}  // namespace tv::detail
