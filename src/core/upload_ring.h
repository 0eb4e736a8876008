// upload_ring.h: the arithmetic of a backend's per-frame upload ring. Data that changes every
// frame (instances, updated vertices, constants) is placed in blocks the backend makes; a block
// that a frame placed data in is placed in again only once that frame's fence has passed, and a
// ring with no room grows by a block. The backend translates places into its own buffers.
#pragma once

#include <cstdint>
#include <vector>

namespace tv::detail {

class UploadRing {
public:
    static constexpr uint64_t default_block_bytes = 4u << 20;
    static constexpr uint32_t no_block = ~uint32_t{0};

    // `offset` bytes into block `block`.
    struct Slice {
        uint32_t block = no_block;
        uint64_t offset = 0;
    };

    explicit UploadRing(uint64_t block_bytes = default_block_bytes);

    // Frames are numbered from 1; every place made until close_frame belongs to the open one.
    uint64_t open_frame() const { return open_; }
    // Places `size` bytes (more than 0) at a multiple of `alignment` (a power of two) in the open
    // frame. False when no block has room: the backend makes a buffer of block_bytes_for(size),
    // calls add_block with its size and places again.
    bool place(uint64_t size, uint64_t alignment, Slice& out);
    uint64_t block_bytes_for(uint64_t size) const;
    uint32_t add_block(uint64_t bytes);
    // Whether `place` can ever take the request: more than 0 bytes at a power of two.
    static bool valid_request(uint64_t size, uint64_t alignment) {
        return size > 0 && alignment > 0 && (alignment & (alignment - 1)) == 0;
    }
    // The one protocol of every backend: places, and where no block has room asks `make_block`
    // for a buffer of the bytes it is given (true once the backend has it), adds it and places
    // again. False for an invalid request or a block the backend could not make.
    template <typename MakeBlock>
    bool place_or_grow(uint64_t size, uint64_t alignment, Slice& out, MakeBlock&& make_block) {
        if (place(size, alignment, out)) return true;
        if (!valid_request(size, alignment)) return false;
        const uint64_t bytes = block_bytes_for(size);
        if (!make_block(bytes)) return false;
        add_block(bytes);
        return place(size, alignment, out);
    }
    // The open frame's places are read by work that `ticket` (a fence value; tickets never go
    // down) covers; the next frame opens.
    void close_frame(uint64_t ticket);
    // The device has passed `completed`: the blocks of the frames it covers take places again.
    void retire(uint64_t completed);
    // A frame the device may still read: the open one, or one closed and not yet retired.
    bool frame_pending(uint64_t frame) const { return frame > completed_; }

    uint32_t blocks() const { return static_cast<uint32_t>(blocks_.size()); }
    uint64_t block_bytes(uint32_t block) const { return blocks_[block].bytes; }
    // Forgets every block (the backend has destroyed their buffers); frame numbers go on.
    void clear();

private:
    struct Block {
        uint64_t bytes = 0;
        uint64_t used = 0;
        uint64_t frame = 0;  // the latest frame that placed in it; 0 none
    };
    struct Closed {
        uint64_t frame = 0;
        uint64_t ticket = 0;
    };
    uint64_t block_bytes_;
    std::vector<Block> blocks_;
    std::vector<Closed> closed_;
    uint64_t open_ = 1;
    uint64_t completed_ = 0;  // every frame up to this one has been retired
    uint32_t current_ = no_block;
};

// A buffer of a backend's own (a mesh's vertices, an instance buffer) whose contents may change
// while draws recorded earlier still have to read the old ones. An update writes the own buffer
// when no pending frame reads it; otherwise the contents go to the ring until the frame start
// after, which carries them back.
struct RingedContents {
    uint64_t read_frame = 0;  // the latest frame that drew from the own buffer
    bool in_ring = false;     // the latest contents are `slice`, placed in frame `ring_frame`
    UploadRing::Slice slice;
    uint64_t ring_frame = 0;
    uint64_t bytes = 0;  // how many bytes the latest update wrote

    // Whether an update may write the own buffer now.
    bool own_writable(const UploadRing& ring) const { return !ring.frame_pending(read_frame); }
    // A draw is recorded with the contents as they are.
    void note_draw(const UploadRing& ring) {
        if (!in_ring) read_frame = ring.open_frame();
    }
    // The contents were placed at `at` in the open frame.
    void placed(const UploadRing& ring, const UploadRing::Slice& at) {
        in_ring = true;
        slice = at;
        ring_frame = ring.open_frame();
    }

    // What the carry does with contents in the ring: copy them into the own buffer once no
    // pending frame reads it (draws already made keep the ring's copy), else leave them where
    // they are when the open frame placed them, or move them on into the open frame's part of
    // the ring. The carry runs right after every UploadRing::retire, before anything else is
    // placed, so what it copies from has not been overwritten.
    enum class Carry { stay, to_own, move };
    Carry carry(const UploadRing& ring) const {
        if (!in_ring) return Carry::stay;
        if (own_writable(ring)) return Carry::to_own;
        return ring_frame == ring.open_frame() ? Carry::stay : Carry::move;
    }
};

}  // namespace tv::detail
