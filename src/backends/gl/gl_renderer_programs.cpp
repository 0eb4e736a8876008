// gl_renderer_programs.cpp: OpenGL user programs, uniforms and compute dispatch, and the
// upright copies of render targets that user programs sample.
#include "backends/gl/gl_compile.h"
#include "backends/gl/gl_renderer.h"
#include "backends/gl/gl_state.h"
#include "core/error_internal.h"
#include "core/glsl_text.h"

#include <GL/glew.h>

#include <algorithm>
#include <cstdint>

namespace tv::detail {
namespace {

// Compiles and links user GLSL into programs, sets their uniforms and dispatches compute work.
// Most calls go through make_program_current, which flushes queued 2D drawing before
// current_program changes, so a batch is drawn with the program it was queued under. For a draw
// with a user program, bind_upright_textures puts flipped copies of the sampled render targets on
// their texture units, and restore_upright_textures puts the originals back afterwards. The copies
// are kept in upright_copies by target texture and refreshed on each use, until they are dropped
// singly or released together.
constexpr const char* glsl_only = "OpenGL backend accepts GLSL shader sources only.";

}  // namespace

// Flushing comes before the assignment because the queued vertices belong to the old program.
// glUseProgram runs even when the ids match, since current_program is only a record and does not
// notice code that binds a program directly.
void GLRenderer::make_program_current(uint32_t program) {
    if (program != current_program) {
        flush_2d();
        current_program = program;
    }
    glUseProgram(program);
}

bool GLRenderer::create_shader(const ShaderSource& vertex, const ShaderSource& fragment,
                               uint32_t& id, std::string& error) {
    id = 0;
    if (vertex.kind != 0 || fragment.kind != 0) {
        error = glsl_only;
        return false;
    }
    // An invalid context fails here before any GL call, with id already 0.
    if (!context.is_valid()) return false;
    // Each stage on its own, so that a message names the file of the stage it is about.
    const uint32_t vs = compile_shader(GL_VERTEX_SHADER, vertex.text, error);
    if (vs == 0) {
        error = name_glsl_log(error, "0", vertex.file);
        return false;
    }
    const uint32_t fs = compile_shader(GL_FRAGMENT_SHADER, fragment.text, error);
    if (fs == 0) {
        error = name_glsl_log(error, "0", fragment.file);
        glDeleteShader(vs);
        return false;
    }
    // Once the link has been tried the stage objects are no longer needed, so both are deleted
    // whether or not it succeeded; a linked program keeps its own executable. A failed link leaves
    // id at 0, which is also the failure result.
    id = link_program(vs, fs, error);
    glDeleteShader(vs);
    glDeleteShader(fs);
    return id != 0;
}

bool GLRenderer::create_compute_shader(const ShaderSource& source, uint32_t& id,
                                       std::string& error) {
    id = 0;
    if (source.kind != 0) {
        error = glsl_only;
        return false;
    }
    if (!context.is_valid()) return false;
    const uint32_t shader = compile_shader(GL_COMPUTE_SHADER, source.text, error);
    if (shader == 0) {
        error = name_glsl_log(error, "0", source.file);
        return false;
    }
    // The 0 stands for the absent second stage: a compute program is linked from one shader alone.
    id = link_program(shader, 0, error);
    glDeleteShader(shader);
    return id != 0;
}

bool GLRenderer::create_shader_module(ShaderStage, const ShaderSource&, uint32_t&,
                                      std::string& error) {
    error = "OpenGL renderer uses linked GLSL programs rather than standalone SPIR-V modules.";
    return false;
}

// If the program is current, its queued vertices are drawn while it still exists. current_program
// is then cleared, so a later program that GL gives the same name is not mistaken for the one
// already in use.
void GLRenderer::destroy_shader(uint32_t id) {
    if (id == 0 || !context.is_valid()) return;
    if (id == current_program) {
        flush_2d();
        current_program = 0;
    }
    glDeleteProgram(id);
}

// Id 0 is refused rather than taken as a request to unbind; stop_shader does that.
bool GLRenderer::use_shader(uint32_t id) {
    if (id == 0) return false;
    make_program_current(id);
    return true;
}

void GLRenderer::stop_shader() {
    flush_2d();
    current_program = 0;
    glUseProgram(0);
}

bool GLRenderer::dispatch_compute(uint32_t program, uint32_t groups_x, uint32_t groups_y,
                                  uint32_t groups_z) {
    // Earlier 2D drawing is issued first, so the compute pass runs after it in GL order, even if
    // the dispatch is then refused.
    flush_2d();
    if (program == 0) return false;
    const uint32_t groups[3] = {groups_x, groups_y, groups_z};
    for (GLuint axis = 0; axis < 3; ++axis) {
        GLint limit = 0;
        glGetIntegeri_v(GL_MAX_COMPUTE_WORK_GROUP_COUNT, axis, &limit);
        // Each axis has its own limit. Both sides are widened to 64 bits so that a large unsigned
        // count is not compared as a negative number, and a limit that is not positive counts as
        // 0. With a limit of 65535, a request for 70000 groups fails here with a message, while
        // 65535 passes.
        if (static_cast<uint64_t>(groups[axis]) > static_cast<uint64_t>(limit > 0 ? limit : 0)) {
            set_error("Unable to dispatch " + std::to_string(groups[axis]) +
                      " compute groups in one dimension: the OpenGL driver takes at most " +
                      std::to_string(limit) + ".");
            return false;
        }
    }
    make_program_current(program);
    // A program without a compute stage refuses the dispatch with an error, not silently.
    drain_gl_errors();
    glDispatchCompute(groups_x, groups_y, groups_z);
    return glGetError() == GL_NO_ERROR;
}

// Looking up a location also makes the program current, and the setters below depend on that:
// glUniform calls write to the program in use. The result is -1 for program 0, a null name, or a
// name that is not an active uniform, and the setters turn that into false.
int GLRenderer::uniform_location(uint32_t program, const char* name) {
    if (program == 0 || !name) return -1;
    make_program_current(program);
    return glGetUniformLocation(program, name);
}

namespace {

// Whether a uniform is unsigned: GL refuses glUniform*i on a uint, which the other backends
// take as the value's bits.
bool unsigned_uniform(uint32_t program, const char* name) {
    GLuint index = GL_INVALID_INDEX;
    glGetUniformIndices(program, 1, &name, &index);
    // A name GL does not find in the program is treated as signed, so the caller falls back to the
    // glUniform*i form.
    if (index == GL_INVALID_INDEX) return false;
    GLint type = 0;
    glGetActiveUniformsiv(program, 1, &index, GL_UNIFORM_TYPE, &type);
    return type == GL_UNSIGNED_INT || type == GL_UNSIGNED_INT_VEC2;
}

}  // namespace

// For an unsigned uniform the cast keeps the bit pattern, so -1 arrives in the shader as
// 4294967295.
bool GLRenderer::set_shader_int(uint32_t program, const char* name, int v) {
    const GLint at = uniform_location(program, name);
    if (at < 0) return false;
    if (unsigned_uniform(program, name))
        glUniform1ui(at, static_cast<GLuint>(v));
    else
        glUniform1i(at, v);
    return true;
}

bool GLRenderer::set_shader_float(uint32_t program, const char* name, float v) {
    const GLint at = uniform_location(program, name);
    if (at < 0) return false;
    glUniform1f(at, v);
    return true;
}

bool GLRenderer::set_shader_float2(uint32_t program, const char* name, float x, float y) {
    const GLint at = uniform_location(program, name);
    if (at < 0) return false;
    glUniform2f(at, x, y);
    return true;
}

// Both components follow the one type check, because a uvec2 needs the unsigned call just as a
// uint does.
bool GLRenderer::set_shader_int2(uint32_t program, const char* name, int x, int y) {
    const GLint at = uniform_location(program, name);
    if (at < 0) return false;
    if (unsigned_uniform(program, name))
        glUniform2ui(at, static_cast<GLuint>(x), static_cast<GLuint>(y));
    else
        glUniform2i(at, x, y);
    return true;
}

bool GLRenderer::set_shader_float3(uint32_t program, const char* name, float x, float y, float z) {
    const GLint at = uniform_location(program, name);
    if (at < 0) return false;
    glUniform3f(at, x, y, z);
    return true;
}

bool GLRenderer::set_shader_mat4(uint32_t program, const char* name, const float* m) {
    // The null check comes before the lookup, so a null matrix neither flushes the batch nor
    // changes the current program.
    if (!m) return false;
    const GLint at = uniform_location(program, name);
    if (at < 0) return false;
    // m must point to 16 floats. GL_FALSE means they are taken column by column, as stored.
    glUniformMatrix4fv(at, 1, GL_FALSE, m);
    return true;
}

}  // namespace tv::detail

namespace tv::detail {

// A user program reads every texture top row first at v = 0, as on the other backends. Render
// targets are stored bottom row first here, and the 2D calls turn their coordinates over to
// draw them upright; for a user program those coordinates are turned back and each target it
// samples is bound as a copy turned top row first.
void GLRenderer::bind_upright_textures() {
    upright_bound.clear();
    // With no program, or with the 2D program, the turned coordinates already draw targets
    // upright, so nothing is swapped.
    if (current_program == 0 || current_program == program_2d) return;
    if (target_textures.count(batch.key.texture) != 0) {
        // The vertices are changed in place, for example from v = 0.25 to 0.75. Running this twice
        // on the same batch would turn them back.
        for (Vertex2D& v : batch.vertices) v.v = 1.0f - v.v;
    }
    const GLuint program = current_program;
    GLint uniforms = 0;
    glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &uniforms);
    for (GLint i = 0; i < uniforms; ++i) {
        char name[256];
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniform(program, static_cast<GLuint>(i), sizeof name, &length, &size, &type,
                           name);
        if (type != GL_SAMPLER_2D) continue;
        const GLint location = glGetUniformLocation(program, name);
        GLint unit = 0;
        if (location < 0) continue;
        // A sampler uniform's value is the number of the texture unit it reads, so this tells
        // which binding to inspect.
        glGetUniformiv(program, location, &unit);
        if (unit < 0 || unit >= gl_get_int(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)) continue;
        const bool seen = std::any_of(upright_bound.begin(), upright_bound.end(),
                                      [&](const auto& b) { return b.first == uint32_t(unit); });
        // Two samplers may share a unit. The first one has already put the copy there and recorded
        // the original, so the second needs nothing more.
        if (seen) continue;
        // The unit is made active first because the binding query reads the active unit, and
        // upright_copy reads the sampling parameters of whatever is bound there.
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
        const uint32_t bound = static_cast<uint32_t>(gl_get_int(GL_TEXTURE_BINDING_2D));
        if (target_textures.count(bound) == 0) continue;
        const uint32_t copy = upright_copy(bound);
        if (copy == 0) continue;
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
        glBindTexture(GL_TEXTURE_2D, copy);
        // The original texture is recorded, not the copy, so that restore_upright_textures can
        // bind it again.
        upright_bound.emplace_back(static_cast<uint32_t>(unit), bound);
    }
    glActiveTexture(GL_TEXTURE0);
}

// Counterpart of bind_upright_textures, to be run after the draw that sampled the copies. Clearing
// the list makes a second call harmless.
void GLRenderer::restore_upright_textures() {
    for (const auto& [unit, texture] : upright_bound) {
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, texture);
    }
    if (!upright_bound.empty()) glActiveTexture(GL_TEXTURE0);
    upright_bound.clear();
}

// The copy of a target texture, bound to the active unit in place of it, refreshed from it
// now; it samples as the target does. 0 when it cannot be made.
uint32_t GLRenderer::upright_copy(uint32_t texture) {
    const auto size = texture_sizes.find(texture);
    if (size == texture_sizes.end()) return 0;
    const int w = size->second.first, h = size->second.second;
    GLint filters[4] = {};
    const GLenum names[4] = {GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER, GL_TEXTURE_WRAP_S,
                             GL_TEXTURE_WRAP_T};
    // These queries read the texture bound to the active unit, so the caller must have the target
    // bound there. They have to come before the copy is bound in its place.
    for (int i = 0; i < 4; ++i) glGetTexParameteriv(GL_TEXTURE_2D, names[i], &filters[i]);
    // The copy has one level.
    if (filters[0] == GL_NEAREST_MIPMAP_NEAREST || filters[0] == GL_NEAREST_MIPMAP_LINEAR)
        filters[0] = GL_NEAREST;
    if (filters[0] == GL_LINEAR_MIPMAP_NEAREST || filters[0] == GL_LINEAR_MIPMAP_LINEAR)
        filters[0] = GL_LINEAR;

    // The lookup inserts an entry of 0 for a new texture. If no name can be generated the entry
    // stays 0, and the next call tries again.
    uint32_t& slot = upright_copies[texture];
    GLuint copy = slot;
    if (copy == 0) {
        glGenTextures(1, &copy);
        if (copy == 0) return 0;
        glBindTexture(GL_TEXTURE_2D, copy);
        // glTexStorage2D fixes the size for good, so an existing copy is reused at its first size
        // until drop_upright_copy discards it.
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, w, h);
        slot = copy;
    }
    glBindTexture(GL_TEXTURE_2D, copy);
    // Set on each call, not just at creation, because the target's filters or wrap modes may have
    // changed since.
    for (int i = 0; i < 4; ++i) glTexParameteri(GL_TEXTURE_2D, names[i], filters[i]);
    if (upright_framebuffers[0] == 0) glGenFramebuffers(2, upright_framebuffers);

    const GLint read = gl_get_int(GL_READ_FRAMEBUFFER_BINDING);
    const GLint draw = gl_get_int(GL_DRAW_FRAMEBUFFER_BINDING);
    const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
    // A scissor box would clip the blit and leave part of the copy stale.
    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, upright_framebuffers[0]);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, upright_framebuffers[1]);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, copy, 0);
    // The destination's y range runs from h to 0, which turns the image over: with h = 4, source
    // row 0 lands in row 3. The sizes match, so GL_NEAREST copies texels exactly.
    glBlitFramebuffer(0, 0, w, h, 0, h, w, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // Detached again, so neither framebuffer keeps a texture that goes later.
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read));
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw));
    if (scissor) glEnable(GL_SCISSOR_TEST);
    return copy;
}

// The entry is erased even when the context is gone and the GL texture can no longer be deleted,
// so a reused texture name never finds an old copy.
void GLRenderer::drop_upright_copy(uint32_t texture) {
    auto it = upright_copies.find(texture);
    if (it == upright_copies.end()) return;
    const GLuint name = it->second;
    if (name != 0 && context.is_valid()) glDeleteTextures(1, &name);
    upright_copies.erase(it);
}

void GLRenderer::release_upright_copies() {
    for (auto& [texture, copy] : upright_copies) {
        const GLuint name = copy;
        if (name != 0) glDeleteTextures(1, &name);
    }
    upright_copies.clear();
    if (upright_framebuffers[0] != 0) glDeleteFramebuffers(2, upright_framebuffers);
    // Zeroed so that a later upright_copy generates new framebuffers; it tests only the first of
    // the pair.
    upright_framebuffers[0] = upright_framebuffers[1] = 0;
}

}  // namespace tv::detail
