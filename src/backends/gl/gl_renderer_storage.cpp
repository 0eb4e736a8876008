// gl_renderer_storage.cpp: OpenGL storage buffers and the texture, image and storage-buffer
// bindings that programs read.
#include "backends/gl/gl_renderer.h"
#include "backends/gl/gl_state.h"

#include <GL/glew.h>

#include <cstdint>
#include <limits>

namespace tv::detail {
namespace {

// The largest byte count or offset GL's signed sizes can carry.
constexpr uint64_t max_gl_bytes = static_cast<uint64_t>(std::numeric_limits<GLsizeiptr>::max());

uint64_t bound_storage_size() {
    GLint64 size = 0;
    glGetBufferParameteri64v(GL_SHADER_STORAGE_BUFFER, GL_BUFFER_SIZE, &size);
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

// A storage store GL gives undefined contents starts zeroed, as on every backend.
bool allocate_zeroed(GLsizeiptr size) {
    glBufferData(GL_SHADER_STORAGE_BUFFER, size, nullptr, GL_DYNAMIC_DRAW);
    if (glGetError() != GL_NO_ERROR) return false;
    glClearBufferData(GL_SHADER_STORAGE_BUFFER, GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_BYTE, nullptr);
    return glGetError() == GL_NO_ERROR;
}

// Re-allocates the storage buffer bound to GL_SHADER_STORAGE_BUFFER to `size` bytes, keeping
// its first `keep` bytes. False (buffer unchanged) when the driver cannot allocate.
bool grow_bound_storage(uint64_t size, uint64_t keep) {
    drain_gl_errors();
    if (keep == 0) return allocate_zeroed(static_cast<GLsizeiptr>(size));
    // The old contents go through a scratch buffer on the GPU, so that writes a compute pass
    // has queued stay ordered before the copy.
    SavedBufferBinding read(GL_COPY_READ_BUFFER, GL_COPY_READ_BUFFER_BINDING, 0);
    SavedBufferBinding write(GL_COPY_WRITE_BUFFER, GL_COPY_WRITE_BUFFER_BINDING, 0);
    GLuint scratch = 0;
    glGenBuffers(1, &scratch);
    if (scratch == 0) return false;
    glBindBuffer(GL_COPY_WRITE_BUFFER, scratch);
    glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(keep), nullptr, GL_STREAM_COPY);
    glCopyBufferSubData(GL_SHADER_STORAGE_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0,
                        static_cast<GLsizeiptr>(keep));
    bool ok = glGetError() == GL_NO_ERROR;
    if (ok) {
        ok = allocate_zeroed(static_cast<GLsizeiptr>(size));
        if (ok) {
            glCopyBufferSubData(GL_COPY_WRITE_BUFFER, GL_SHADER_STORAGE_BUFFER, 0, 0,
                                static_cast<GLsizeiptr>(keep));
        }
    }
    glDeleteBuffers(1, &scratch);
    return ok;
}

}  // namespace

bool GLRenderer::create_storage_buffer(uint64_t size, uint32_t& id) {
    id = 0;
    if (!context.is_valid() || size > max_gl_bytes) return false;
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    if (buffer == 0) return false;
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    // A store the driver could not allocate is a failure, not an empty buffer.
    drain_gl_errors();
    if (!allocate_zeroed(static_cast<GLsizeiptr>(size))) {
        glDeleteBuffers(1, &buffer);
        return false;
    }
    id = buffer;
    return true;
}

void GLRenderer::destroy_storage_buffer(uint32_t id) {
    if (id == 0 || !context.is_valid()) return;
    const GLuint buffer = id;
    glDeleteBuffers(1, &buffer);
}

bool GLRenderer::upload_storage_buffer(uint32_t id, uint64_t offset, uint64_t size,
                                       const void* data, bool keep) {
    if (id == 0 || !context.is_valid()) return false;
    // In 64 bits, before any sum: offset + size must neither wrap nor pass GL's sizes.
    if (offset > max_gl_bytes || size > max_gl_bytes - offset) return false;
    // Binding a name that is no buffer would leave the previous buffer bound and written.
    if (glIsBuffer(id) != GL_TRUE) return false;
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, id);
    if (keep && !data) return true;
    const uint64_t end = offset + size;
    const uint64_t current = bound_storage_size();
    if (offset == 0 && end >= current) {
        // The whole store is replaced: re-specifying it lets the driver drop the old one.
        drain_gl_errors();
        if (!data) return allocate_zeroed(static_cast<GLsizeiptr>(end));
        glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(end), data, GL_DYNAMIC_DRAW);
        return glGetError() == GL_NO_ERROR;
    }
    // The buffer only ever grows, keeping what lies outside the written range.
    if (end > current && !grow_bound_storage(end, current)) return false;
    if (data && size > 0) {
        glBufferSubData(GL_SHADER_STORAGE_BUFFER, static_cast<GLintptr>(offset),
                        static_cast<GLsizeiptr>(size), data);
    }
    return true;
}

bool GLRenderer::readback_storage_buffer(uint32_t id, uint64_t offset, uint64_t size, void* out) {
    if (id == 0 || !out || !context.is_valid()) return false;
    flush_2d();
    if (glIsBuffer(id) != GL_TRUE) return false;
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, id);
    const uint64_t have = bound_storage_size();
    if (offset > have || size > have - offset) return false;
    if (size > 0) {
        glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, static_cast<GLintptr>(offset),
                           static_cast<GLsizeiptr>(size), out);
    }
    return true;
}

void GLRenderer::bind_storage_buffer(uint32_t binding, uint32_t id) {
    if (!context.is_valid()) return;
    flush_2d();
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, id);
}

void GLRenderer::bind_texture_unit(uint32_t unit, uint32_t texture) {
    if (!context.is_valid()) return;
    flush_2d();
    // GL_TEXTURE0 + unit would wrap into another enum past the limit.
    if (static_cast<uint64_t>(unit) >=
        static_cast<uint64_t>(gl_get_int(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS))) {
        return;
    }
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, texture);
}

void GLRenderer::bind_storage_texture(uint32_t unit, uint32_t texture) {
    if (!context.is_valid()) return;
    flush_2d();
    single_texels.erase(texture);  // a compute program may write it
    if (glBindImageTexture) {
        glBindImageTexture(unit, texture, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA8);
    }
}

void GLRenderer::storage_barrier() {
    if (!context.is_valid()) return;
    flush_2d();
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
}

}  // namespace tv::detail
