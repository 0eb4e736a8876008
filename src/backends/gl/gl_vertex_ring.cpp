// gl_vertex_ring.cpp: the 2D vertex store, persistently mapped where the driver allows it.
#include "backends/gl/gl_vertex_ring.h"

#include <GL/glew.h>

#include <cstring>

namespace tv::detail {

bool GLVertexRing::create(uint32_t vertex_stride, uint64_t vertex_capacity) {
    release();
    stride = vertex_stride;
    use_storage = GLEW_VERSION_4_4 || GLEW_ARB_buffer_storage;
    return make_store(vertex_capacity);
}

bool GLVertexRing::make_store(uint64_t vertex_capacity) {
    drop_fences();
    if (mapped) {
        glBindBuffer(GL_ARRAY_BUFFER, name);
        glUnmapBuffer(GL_ARRAY_BUFFER);
        mapped = nullptr;
    }
    if (name != 0) glDeleteBuffers(1, &name);  // the driver keeps it for draws still reading it
    name = 0;
    capacity = used = last_first = 0;
    glGenBuffers(1, &name);
    if (name == 0) return false;
    glBindBuffer(GL_ARRAY_BUFFER, name);
    const GLsizeiptr bytes = static_cast<GLsizeiptr>(vertex_capacity * stride);
    if (use_storage) {
        constexpr GLbitfield flags = GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
        glBufferStorage(GL_ARRAY_BUFFER, bytes, nullptr, flags);
        mapped = static_cast<uint8_t*>(glMapBufferRange(GL_ARRAY_BUFFER, 0, bytes, flags));
        if (!mapped) {
            // Some drivers list the extension but refuse the mapping: stream instead.
            glDeleteBuffers(1, &name);
            glGenBuffers(1, &name);
            glBindBuffer(GL_ARRAY_BUFFER, name);
            use_storage = false;
        }
    }
    if (!mapped) glBufferData(GL_ARRAY_BUFFER, bytes, nullptr, GL_STREAM_DRAW);
    capacity = vertex_capacity;
    segment_vertices = capacity / segments > 0 ? capacity / segments : 1;
    return true;
}

void GLVertexRing::release() {
    drop_fences();
    if (name != 0) {
        if (mapped) {
            glBindBuffer(GL_ARRAY_BUFFER, name);
            glUnmapBuffer(GL_ARRAY_BUFFER);
        }
        glDeleteBuffers(1, &name);
    }
    name = 0;
    mapped = nullptr;
    capacity = used = last_first = 0;
}

void GLVertexRing::wait_for(uint64_t segment) {
    // A frame that comes back round to a segment it finished fences it now.
    if (unfenced & (1u << segment)) fence_finished();
    auto sync = static_cast<GLsync>(fences[segment]);
    if (!sync) return;
    // The first wait flushes, so the fence is sure to be reached.
    GLbitfield flags = GL_SYNC_FLUSH_COMMANDS_BIT;
    while (glClientWaitSync(sync, flags, 1000000000) == GL_TIMEOUT_EXPIRED) flags = 0;
    glDeleteSync(sync);
    fences[segment] = nullptr;
}

void GLVertexRing::fence(uint64_t segment) {
    if (fences[segment]) glDeleteSync(static_cast<GLsync>(fences[segment]));
    fences[segment] = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
}

void GLVertexRing::drop_fences() {
    unfenced = 0;
    if (frame_fence) glDeleteSync(static_cast<GLsync>(frame_fence));
    frame_fence = nullptr;
    for (void*& f : fences) {
        if (f) glDeleteSync(static_cast<GLsync>(f));
        f = nullptr;
    }
}

int64_t GLVertexRing::write(const void* vertices, uint64_t count) {
    if (count == 0) return static_cast<int64_t>(used);
    if (frame_fence) {
        if (reached(frame_fence)) {
            // Everything drawn so far is done, so every fence has been reached.
            drop_fences();
            used = last_first = 0;
        } else {
            glDeleteSync(static_cast<GLsync>(frame_fence));
            frame_fence = nullptr;
        }
    }
    if (count > capacity && !make_store(count)) return -1;
    glBindBuffer(GL_ARRAY_BUFFER, name);
    if (used + count > capacity) {
        // Back to the front: the segment the last draws used is finished like the others.
        if (mapped && used > 0) finish(segment_of(used - 1));
        if (!mapped) {
            glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(capacity * stride), nullptr,
                         GL_STREAM_DRAW);
        }
        used = 0;
    }
    const size_t bytes = static_cast<size_t>(count * stride);
    const GLintptr offset = static_cast<GLintptr>(used * stride);
    if (mapped) {
        for (uint64_t s = segment_of(used); s <= segment_of(used + count - 1); ++s) wait_for(s);
        std::memcpy(mapped + offset, vertices, bytes);
    } else {
        // Nothing drawn so far reads this range, so the write need not wait for the driver.
        void* dst = glMapBufferRange(GL_ARRAY_BUFFER, offset, static_cast<GLsizeiptr>(bytes),
                                     GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_RANGE_BIT |
                                         GL_MAP_UNSYNCHRONIZED_BIT);
        if (dst) {
            std::memcpy(dst, vertices, bytes);
            glUnmapBuffer(GL_ARRAY_BUFFER);
        } else {
            glBufferSubData(GL_ARRAY_BUFFER, offset, static_cast<GLsizeiptr>(bytes), vertices);
        }
    }
    last_first = used;
    used += count;
    return static_cast<int64_t>(last_first);
}

void GLVertexRing::drawn() {
    if (!mapped || used == last_first) return;
    // Every segment the head moved out of is done with for this lap.
    const uint64_t from = segment_of(last_first);
    const uint64_t to = used % segment_vertices == 0 ? segment_of(used - 1) + 1 : segment_of(used);
    for (uint64_t s = from; s < to && s < segments; ++s) finish(s);
    last_first = used;
}

void GLVertexRing::frame_shown() {
    fence_finished();
    if (!mapped || used == 0) return;
    if (frame_fence) glDeleteSync(static_cast<GLsync>(frame_fence));
    frame_fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
}

bool GLVertexRing::reached(void* sync) const {
    const GLenum state = glClientWaitSync(static_cast<GLsync>(sync), 0, 0);
    return state == GL_ALREADY_SIGNALED || state == GL_CONDITION_SATISFIED;
}

void GLVertexRing::fence_finished() {
    for (uint64_t s = 0; s < segments; ++s)
        if (unfenced & (1u << s)) fence(s);
    unfenced = 0;
}

}  // namespace tv::detail
