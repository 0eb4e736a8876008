// upload_ring.cpp: places, frames and retirement of the per-frame upload ring.
#include "core/upload_ring.h"

#include <algorithm>

namespace tv::detail {

// Hands out aligned offsets in blocks, filling the current block front to back during the open
// frame. close_frame queues that frame with its fence ticket, retire advances the completed mark
// through the queue, and place reuses a block only once its frame is at or below that mark. Only
// sizes and frame numbers are held here, so the caller must keep its buffers in the order of
// add_block's indices.
UploadRing::UploadRing(uint64_t block_bytes) : block_bytes_(std::max<uint64_t>(block_bytes, 256)) {}

bool UploadRing::place(uint64_t size, uint64_t alignment, Slice& out) {
    if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return false;
    auto fit = [&](uint32_t index) {
        Block& block = blocks_[index];
        // Rounds up to the alignment: 100 used bytes at alignment 256 start at 256. A sum that
        // wraps comes out below `used` and is refused next.
        const uint64_t start = (block.used + alignment - 1) & ~(alignment - 1);
        if (start < block.used || start > block.bytes || block.bytes - start < size) return false;
        block.used = start + size;
        out.block = index;
        out.offset = start;
        return true;
    };
    if (current_ != no_block && blocks_[current_].frame == open_ && fit(current_)) return true;
    // The smallest free block that holds the data, so large blocks stay for large data.
    uint32_t best = no_block;
    for (uint32_t i = 0; i < blocks_.size(); ++i) {
        const Block& block = blocks_[i];
        if (block.frame == open_ || frame_pending(block.frame) || block.bytes < size) continue;
        if (best == no_block || block.bytes < blocks_[best].bytes) best = i;
    }
    if (best == no_block) return false;
    blocks_[best].used = 0;
    blocks_[best].frame = open_;
    current_ = best;
    return fit(best);
}

uint64_t UploadRing::block_bytes_for(uint64_t size) const {
    // Doubles until the data fits, so 9 MiB with 4 MiB blocks gives 16 MiB.
    uint64_t bytes = block_bytes_;
    while (bytes < size && bytes <= (~uint64_t{0} >> 2)) bytes *= 2;
    return std::max(bytes, size);
}

uint32_t UploadRing::add_block(uint64_t bytes) {
    Block block;
    block.bytes = bytes;
    blocks_.push_back(block);
    return static_cast<uint32_t>(blocks_.size() - 1);
}

void UploadRing::close_frame(uint64_t ticket) {
    closed_.push_back({open_, ticket});
    ++open_;
}

void UploadRing::retire(uint64_t completed) {
    size_t passed = 0;
    while (passed < closed_.size() && closed_[passed].ticket <= completed) {
        completed_ = closed_[passed].frame;
        ++passed;
    }
    closed_.erase(closed_.begin(), closed_.begin() + static_cast<std::ptrdiff_t>(passed));
}

void UploadRing::clear() {
    blocks_.clear();
    current_ = no_block;
}

}  // namespace tv::detail
