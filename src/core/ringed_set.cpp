// ringed_set.cpp: write-or-place and the carry of ringed buffers, for every backend.
#include "core/ringed_set.h"

#include <algorithm>
#include <cstring>

namespace tv::detail {

bool RingedSet::write(RingedCopies& copies, RingedKind kind, uint32_t id, RingedContents& contents,
                      const void* data, uint64_t bytes) {
    if (!contents.own_writable(copies.ring())) {
        copies.retire();
        carry(copies);
    }
    if (contents.own_writable(copies.ring())) {
        if (!copies.write_own(kind, id, data, bytes)) return false;
        contents.in_ring = false;
        contents.bytes = bytes;
        return true;
    }
    // Draws recorded in a frame still pending read the own buffer (parts of a frame may run
    // already): they keep what they were given, and the new contents wait in the ring.
    UploadRing::Slice at;
    uint8_t* to = nullptr;
    if (!copies.place(bytes, at, to)) return false;
    std::memcpy(to, data, bytes);
    if (!contents.in_ring) ringed_[static_cast<size_t>(kind)].push_back(id);
    contents.placed(copies.ring(), at);
    contents.bytes = bytes;
    return true;
}

void RingedSet::carry_one(RingedCopies& copies, RingedContents& contents, RingedKind kind,
                          uint32_t id) {
    const RingedContents::Carry step = contents.carry(copies.ring());
    if (step == RingedContents::Carry::stay) return;
    const uint8_t* from = copies.ring_data(contents.slice);
    if (step == RingedContents::Carry::to_own) {
        contents.in_ring = false;
        copies.write_own(kind, id, from, contents.bytes);
        return;
    }
    // The block copied from may be the one the move is placed in.
    scratch_.assign(from, from + contents.bytes);
    UploadRing::Slice at;
    uint8_t* to = nullptr;
    if (!copies.place(contents.bytes, at, to)) return;
    std::memcpy(to, scratch_.data(), contents.bytes);
    contents.placed(copies.ring(), at);
}

void RingedSet::carry(RingedCopies& copies) {
    for (size_t k = 0; k < ringed_.size(); ++k) {
        const RingedKind kind = static_cast<RingedKind>(k);
        std::vector<uint32_t>& ids = ringed_[k];
        size_t kept = 0;
        for (uint32_t id : ids) {
            // A buffer destroyed since it was ringed leaves the set here.
            RingedContents* contents = copies.contents(kind, id);
            if (!contents) continue;
            carry_one(copies, *contents, kind, id);
            if (contents->in_ring) ids[kept++] = id;
        }
        ids.resize(kept);
    }
}

void RingedSet::forget(RingedKind kind, uint32_t id) {
    std::vector<uint32_t>& ids = ringed_[static_cast<size_t>(kind)];
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

void RingedSet::clear() {
    for (std::vector<uint32_t>& ids : ringed_) ids.clear();
}

}  // namespace tv::detail
