// d3d12_renderer_ring.cpp: the Direct3D 12 renderer's per-frame upload ring (mapped UPLOAD
// blocks placed in by frame and reused once the fence has passed the frame's end), and the mesh
// vertices and instances that wait in it while a pending frame reads their own buffers.
#include "backends/d3d12/d3d12_renderer.h"

#include <cstring>

namespace tv::detail {

// Hands out a slice of mapped upload memory for the current frame, growing the ring by a block
// when nothing fits. On failure it returns false with error_message set and out left at its
// default value.
bool D3D12Renderer::allocate_frame_memory(uint64_t size, uint64_t alignment,
                                          D3D12FrameMemory& out) {
    out = D3D12FrameMemory{};
    // Frames that have ended are closed first, so the new slice counts towards the frame being
    // built and not towards one already finished.
    sync_upload_frames();
    if (!UploadRing::valid_request(size, alignment) || !context.device) {
        error_message = "Invalid D3D12 frame memory request.";
        return false;
    }
    UploadRing::Slice slice;
    // Tells two failures apart: made is false only when the callback failed and has set its own
    // message. If the ring refuses without that, the general message is used below.
    bool made = true;
    const bool placed = upload_ring.place_or_grow(size, alignment, slice, [&](uint64_t bytes) {
        made = false;
        UploadBlock block;
        if (FAILED(d3d12_create_buffer(context.device, D3D12_HEAP_TYPE_UPLOAD, bytes,
                                       D3D12_RESOURCE_STATE_GENERIC_READ, &block.buffer))) {
            error_message = "Unable to create the D3D12 frame memory.";
            return false;
        }
        D3D12_RANGE none{0, 0};
        void* mapped = nullptr;
        if (FAILED(block.buffer->Map(0, &none, &mapped))) {
            release(block.buffer);
            error_message = "Unable to map the D3D12 frame memory.";
            return false;
        }
        // The block stays mapped until release_upload_ring, so later slices need no Map of their
        // own.
        block.mapped = static_cast<uint8_t*>(mapped);
        // A slice names its block by index into this vector, so a block is added only once it has
        // been both created and mapped.
        upload_blocks.push_back(block);
        made = true;
        return true;
    });
    if (!placed) {
        if (made) error_message = "Invalid D3D12 frame memory request.";
        return false;
    }
    out = frame_memory(slice);
    return true;
}

// Turns a slice into a GPU address and a CPU pointer at the same offset: with offset 256 both are
// the block's start plus 256. A block index past the end gives the default result.
D3D12FrameMemory D3D12Renderer::frame_memory(const UploadRing::Slice& slice) const {
    D3D12FrameMemory out;
    if (slice.block >= upload_blocks.size()) return out;
    const UploadBlock& block = upload_blocks[slice.block];
    out.address = block.buffer->GetGPUVirtualAddress() + slice.offset;
    out.data = block.mapped + slice.offset;
    out.slice = slice;
    return out;
}

// Passes the fence value of the last frame end to the ring, once for each change of frames_ended.
// Repeated calls within one frame return at once.
void D3D12Renderer::sync_upload_frames() {
    if (upload_frames_seen == context.frames_ended) return;
    // Several frames ended with nothing placed in between: the latest end covers them all.
    upload_ring.close_frame(context.frame_end_value);
    upload_frames_seen = context.frames_ended;
}

// Adapter through which ringed reaches the renderer's buffers, ring and fence. It holds only a
// reference, so it is built on the stack for one call.
class D3D12Renderer::RingCopies final : public RingedCopies {
public:
    explicit RingCopies(D3D12Renderer& r) : r_(r) {}
    UploadRing& ring() override { return r_.upload_ring; }
    // The pointer leads into the map's own record, so changes made through it last; an id no
    // longer in the map gives null.
    RingedContents* contents(RingedKind kind, uint32_t id) override {
        if (kind == RingedKind::mesh) {
            auto it = r_.meshes.find(id);
            return it == r_.meshes.end() ? nullptr : &it->second.vertices;
        }
        auto it = r_.instance_buffers.find(id);
        return it == r_.instance_buffers.end() ? nullptr : &it->second.contents;
    }
    // Copies into the mesh's or instance buffer's own resource, not the ring; false if the id has
    // no such buffer.
    bool write_own(RingedKind kind, uint32_t id, const void* data, uint64_t bytes) override {
        ID3D12Resource* own = nullptr;
        if (kind == RingedKind::mesh) {
            auto it = r_.meshes.find(id);
            if (it != r_.meshes.end()) own = it->second.vertex_buffer;
        } else {
            auto it = r_.instance_buffers.find(id);
            if (it != r_.instance_buffers.end()) own = it->second.buffer;
        }
        if (!own) return false;
        return d3d12_write_upload(own, bytes,
                                  [&](uint8_t* mapped) { std::memcpy(mapped, data, bytes); });
    }
    bool place(uint64_t bytes, UploadRing::Slice& at, uint8_t*& data) override {
        D3D12FrameMemory memory;
        if (!r_.allocate_frame_memory(bytes, 16, memory)) return false;
        at = memory.slice;
        data = memory.data;
        return true;
    }
    const uint8_t* ring_data(const UploadRing::Slice& at) override {
        return r_.frame_memory(at).data;
    }
    // The sync comes first so that frames already ended carry their fence value before the ring
    // compares it with the completed one.
    void retire() override {
        r_.sync_upload_frames();
        r_.upload_ring.retire(r_.context.completed_value());
    }

private:
    D3D12Renderer& r_;
};

// Retiring before carrying lets the ring take back finished space before ringed deals with the
// copies still waiting in it.
void D3D12Renderer::refresh_upload_ring() {
    RingCopies copies(*this);
    copies.retire();
    ringed.carry(copies);
}

// Slices are indices into upload_blocks, so the ring and ringed are cleared together with the
// blocks; a slice kept beyond this would point at nothing.
void D3D12Renderer::release_upload_ring() {
    for (UploadBlock& block : upload_blocks) {
        if (block.mapped) block.buffer->Unmap(0, nullptr);
        release(block.buffer);
    }
    upload_blocks.clear();
    upload_ring.clear();
    ringed.clear();
}

bool D3D12Renderer::write_contents(RingedKind kind, uint32_t id, RingedContents& contents,
                                   const void* data, uint64_t bytes) {
    RingCopies copies(*this);
    return ringed.write(copies, kind, id, contents, data, bytes);
}

// Picks the view a draw should use: the buffer's own, or one aimed at the ring copy. The draw is
// noted in contents either way, before the choice is made.
D3D12_VERTEX_BUFFER_VIEW D3D12Renderer::contents_view(const D3D12_VERTEX_BUFFER_VIEW& own,
                                                      RingedContents& contents) {
    contents.note_draw(upload_ring);
    if (!contents.in_ring) return own;
    // The stride comes from the own view; only address and size change, since the ring holds the
    // same vertex layout.
    D3D12_VERTEX_BUFFER_VIEW view = own;
    view.BufferLocation = frame_memory(contents.slice).address;
    view.SizeInBytes = static_cast<UINT>(contents.bytes);
    return view;
}

}  // namespace tv::detail
