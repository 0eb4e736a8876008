// gl_vertex_ring.h: the vertex store the 2D batch streams into, written front to back.
#pragma once

#include <cstdint>

namespace tv::detail {

// With buffer storage the store is mapped once for good and guarded by fences on its four
// segments, so a flush maps nothing and makes no driver allocation; without it the store is
// written through unsynchronised maps and orphaned when full. A segment the draws are done with
// is fenced after the frame is shown, not at once: making a fence flushes the driver, and a
// software rasteriser would run the frame so far as a scene of its own.
class GLVertexRing {
public:
    GLVertexRing() = default;
    GLVertexRing(const GLVertexRing&) = delete;
    GLVertexRing& operator=(const GLVertexRing&) = delete;
    ~GLVertexRing() = default;  // GL names go in release(), while the context is current

    // A store of `capacity` vertices of `stride` bytes; false if the driver gave none.
    bool create(uint32_t stride, uint64_t capacity);
    void release();
    // Copies `count` vertices in and returns the index of the first. A write larger than the
    // store makes a new store that fits it, so buffer() may change with every write.
    int64_t write(const void* vertices, uint64_t count);
    // After the draw that reads the last write: the segments the write finished wait for
    // fence_finished(), or for a write that needs them again.
    void drawn();
    // After the frame's present, when the driver has flushed: fences the finished segments and
    // the frame. A write after it starts again at the front of the store if the frame's fence
    // has been reached by then (a software rasteriser's present waits for the drawing), so each
    // frame writes the memory the last one did, still in the cache, not the next part of a
    // store that goes round only every few dozen frames.
    void frame_shown();

    uint32_t buffer() const { return name; }
    bool persistent() const { return mapped != nullptr; }

private:
    static constexpr int segments = 4;

    bool make_store(uint64_t capacity);
    // The last segment takes the remainder of a capacity that does not divide by four.
    uint64_t segment_of(uint64_t vertex) const {
        const uint64_t s = vertex / segment_vertices;
        return s < segments ? s : segments - 1;
    }
    void wait_for(uint64_t segment);
    void fence(uint64_t segment);
    void fence_finished();
    bool reached(void* sync) const;
    void finish(uint64_t segment) { unfenced |= 1u << segment; }
    void drop_fences();

    uint32_t name = 0;
    uint32_t stride = 0;
    uint64_t capacity = 0;
    uint64_t segment_vertices = 1;
    uint64_t used = 0;
    // Where the last write began; drawn() fences the segments finished since.
    uint64_t last_first = 0;
    uint8_t* mapped = nullptr;
    // A fence per segment: the draws of its last lap; null when none is pending.
    void* fences[segments] = {};
    // Segments finished since the last fence_finished(): bit s for segment s.
    uint32_t unfenced = 0;
    // The fence of everything drawn up to the last present, until the next write looks at it.
    void* frame_fence = nullptr;
    bool use_storage = false;
};

}  // namespace tv::detail
