// ringed_set.h: the one owner of a backend's ringed buffers (meshes' vertices, instance buffers
// whose latest contents wait in the upload ring while a pending frame reads the own buffer). It
// decides between writing in place and placing in the ring, and at a frame start carries placed
// contents home once their frame's fence has passed; the backend supplies only the copies.
#pragma once

#include "core/upload_ring.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tv::detail {

enum class RingedKind : uint8_t { mesh, instances };

// What a backend does for the set: find a buffer's contents, and copy bytes.
class RingedCopies {
public:
    virtual ~RingedCopies() = default;
    virtual UploadRing& ring() = 0;
    // The contents of buffer `id`, or null once it has been destroyed.
    virtual RingedContents* contents(RingedKind kind, uint32_t id) = 0;
    // Writes `bytes` of `data` at the start of buffer `id`'s own buffer.
    virtual bool write_own(RingedKind kind, uint32_t id, const void* data, uint64_t bytes) = 0;
    // Places `bytes` in the ring's open frame; `data` is where they are written.
    virtual bool place(uint64_t bytes, UploadRing::Slice& at, uint8_t*& data) = 0;
    // The bytes a slice of the ring holds.
    virtual const uint8_t* ring_data(const UploadRing::Slice& at) = 0;
    // Tells the ring what the device has passed since it last heard (no carry).
    virtual void retire() = 0;
};

class RingedSet {
public:
    // An update of buffer `id`: into the own buffer when no pending frame draws from it (the
    // frames that did may have finished since the ring last heard), else into the ring.
    bool write(RingedCopies& copies, RingedKind kind, uint32_t id, RingedContents& contents,
               const void* data, uint64_t bytes);
    // Right after the ring retires, before anything else is placed: contents in the ring go back
    // to their own buffers, or on into the open frame's part of the ring.
    void carry(RingedCopies& copies);
    // Buffer `id` has been destroyed: it leaves the set.
    void forget(RingedKind kind, uint32_t id);
    // Forgets every buffer (the backend has destroyed them).
    void clear();

private:
    void carry_one(RingedCopies& copies, RingedContents& contents, RingedKind kind, uint32_t id);
    std::array<std::vector<uint32_t>, 2> ringed_;  // by kind
    std::vector<uint8_t> scratch_;
};

}  // namespace tv::detail
