// gl_renderer_2d.cpp: the OpenGL 2D batch: resources, submission, flush, projection, blending.
#include "backends/gl/gl_compile.h"
#include "backends/gl/gl_renderer.h"
#include "backends/gl/gl_state.h"

#include "core/batch2d.h"
#include "core/display_internal.h"
#include "core/gl2d.h"
#include "core/scissor.h"

#include <GL/glew.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace tv::detail {
namespace {

// Another build of a 2D stage: `define` (a whole #define line) right after the #version line.
std::string with_define(const std::string& source, const char* define) {
    // Both failed searches end as npos: no #version at all, or a #version line with no newline
    // after it.
    const size_t version = source.find("#version");
    const size_t line_end =
        version == std::string::npos ? std::string::npos : source.find('\n', version);
    if (line_end == std::string::npos) return define + source;
    // GLSL wants #version ahead of any other directive, so the define goes just past that line's
    // newline. With "#version 330\n" the newline is at index 12 and the define is inserted at 13.
    std::string out = source;
    out.insert(line_end + 1, define);
    return out;
}

// Whatever is neither points nor lines is drawn as separate triangles, three vertices each.
GLenum batch_mode(PrimitiveType primitive) {
    switch (primitive) {
    case PrimitiveType::Points:
        return GL_POINTS;
    case PrimitiveType::Lines:
        return GL_LINES;
    default:
        return GL_TRIANGLES;
    }
}

}  // namespace

bool GLRenderer::initialise_2d() {
    // vao_2d doubles as the "already initialised" flag. shutdown_2d sets it back to 0, so a failed
    // attempt can be repeated by a later call.
    if (vao_2d != 0) return true;
    if (!context.is_valid()) return false;
    const char* vertex_file = "default_2d.vert";
    const char* fragment_file = "default_2d.frag";
    std::string vertex, fragment, reason;
    if (!read_builtin_shader(std::filesystem::path("glsl") / vertex_file, vertex, reason) ||
        !read_builtin_shader(std::filesystem::path("glsl") / fragment_file, fragment, reason)) {
        error_text = "Unable to load default OpenGL shader assets. " + reason;
        return false;
    }
    auto build = [&](const std::string& v, const std::string& f) {
        return build_builtin_program(vertex_file, v, fragment_file, f, error_text);
    };
    const char* flat = "#define FLAT_COLOUR\n";
    // The three builds are chained, each tried only if the one before it succeeded. A non-zero
    // program_2d_normal therefore proves that all three exist.
    program_2d = build(with_define(vertex, flat), with_define(fragment, flat));
    if (program_2d != 0) program_2d_smooth = build(vertex, fragment);
    if (program_2d_smooth != 0)
        program_2d_normal = build(vertex, with_define(fragment, "#define NORMAL_PASS\n"));
    if (program_2d_normal == 0) {
        // The normal program is already 0 here, so only the two built before it can need deleting.
        for (uint32_t* p : {&program_2d, &program_2d_smooth}) {
            if (*p != 0) glDeleteProgram(*p);
            *p = 0;
        }
        return false;
    }

    glGenVertexArrays(1, &vao_2d);
    if (vao_2d == 0 || !ring_2d.create(sizeof(Vertex2D), 4 * default_batch_vertices)) {
        shutdown_2d();
        error_text = "Unable to create OpenGL 2D vertex resources.";
        return false;
    }
    // The attribute formats stay in the array; flush_2d binds whichever store the ring has.
    glBindVertexArray(vao_2d);
    // Location 0 is the position, 1 the texture coordinates and 2 the colour. All three read from
    // binding point 0, so one glBindVertexBuffer call redirects them together.
    glEnableVertexAttribArray(0);
    glVertexAttribFormat(0, 2, GL_FLOAT, GL_FALSE, offsetof(Vertex2D, x));
    glVertexAttribBinding(0, 0);
    glEnableVertexAttribArray(1);
    glVertexAttribFormat(1, 2, GL_FLOAT, GL_FALSE, offsetof(Vertex2D, u));
    glVertexAttribBinding(1, 0);
    glEnableVertexAttribArray(2);
    glVertexAttribFormat(2, 4, GL_FLOAT, GL_FALSE, offsetof(Vertex2D, r));
    glVertexAttribBinding(2, 0);
    glBindVertexArray(0);

    // A single white texel stands in wherever a texture id is 0: submit_2d, flush_2d and the mesh
    // draw all fall back on it.
    TextureDesc desc;
    desc.width = 1;
    desc.height = 1;
    desc.filter = TextureFilter::Nearest;
    const uint8_t white[4] = {255, 255, 255, 255};
    if (!create_texture(desc, white_texture) || !upload_texture(white_texture, 1, 1, white)) {
        shutdown_2d();
        error_text = "Unable to create the OpenGL default texture.";
        return false;
    }
    return true;
}

// Pending vertices are flushed first, while the programs, the ring and the white texture they need
// still exist.
void GLRenderer::shutdown_2d() {
    flush_2d();
    batch.clear();
    batch.vertices.shrink_to_fit();
    // The batch's own memory is given back with or without a context; the GL objects below can
    // only be deleted with one.
    if (!context.is_valid()) return;
    ring_2d.release();
    if (vao_2d != 0) glDeleteVertexArrays(1, &vao_2d);
    vao_2d = 0;
    if (program_2d != 0) {
        if (program_2d == current_program) current_program = 0;
        glDeleteProgram(program_2d);
        program_2d = 0;
    }
    for (uint32_t* twin : {&program_2d_normal, &program_2d_smooth}) {
        if (*twin != 0) glDeleteProgram(*twin);
        *twin = 0;
    }
    if (white_texture != 0) destroy_texture(white_texture);
    white_texture = 0;
    current_program = 0;
    // No real size is -1, so the next begin_2d cannot match the remembered values and uploads the
    // projection again.
    last_width = last_height = -1;
    last_offset_x = last_offset_y = -1.0f;
    premultiplied_alpha = false;
}

// Plans how the run fits the current batch, draws that batch first if the run cannot join it, then
// stores the run. Nothing is drawn for the new run until a later flush.
void GLRenderer::submit_2d(PrimitiveType type, const Vertex2D* vertices, int count,
                           uint32_t texture) {
    if (!vertices || count <= 0 || !ready_2d()) return;
    // Id 0 is replaced before planning, so untextured runs all carry the same texture id and need
    // not split a batch among themselves.
    const Plan2D plan = plan_run_2d(batch, type, vertices, count,
                                    texture != 0 ? texture : white_texture, current_program);
    if (plan.step == Step2D::Ignore) return;
    // Append is the one step that leaves the waiting batch in place. The others need it drawn
    // before apply_run_2d changes it.
    if (plan.step != Step2D::Append) {
        flush_2d();
        // Drawing goes on past a full batch: hand it to the driver now, so a threaded
        // rasteriser works on it while the next one is built instead of waiting for the swap.
        if (plan.step == Step2D::StartFull) glFlush();
    }
    apply_run_2d(batch, plan, type, vertices, count);
}

void GLRenderer::apply_clip_scissor() const {
    // The viewport is read back from GL because its origin may not be 0, and the scissor box is
    // given in window coordinates.
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    const int vh = viewport[3];
    const Scissor2D box = clip_scissor_2d(clip, screen_offset_x(), screen_offset_y(), last_width,
                                          last_height, viewport[2], vh);
    // The clip grows downwards; the scissor box grows upwards from the viewport's bottom.
    glEnable(GL_SCISSOR_TEST);
    // With a viewport at y 0 and 600 high, a box at y 50 and 100 high gets a bottom edge of 600 -
    // 150 = 450. It covers 450 to 550 from the bottom, which is 50 to 150 from the top.
    glScissor(viewport[0] + box.x, viewport[1] + vh - (box.y + box.height), box.width, box.height);
}

// Uploads the waiting vertices to the ring and draws them in one call with the texture, program
// and clip in force now. Anything that changes one of these must therefore flush before the
// change, as the setters below do.
void GLRenderer::flush_2d() {
    if (batch.empty() || !ready_2d()) return;
    if (clip.enabled) apply_clip_scissor();
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, batch.key.texture != 0 ? batch.key.texture : white_texture);
    // Paired with restore_upright_textures, which has to run on both ways out from here: the
    // failed write and the finished draw.
    bind_upright_textures();
    // The result is an index in vertices, not bytes: it becomes the first vertex of glDrawArrays,
    // with the buffer bound at offset 0.
    const int64_t first = ring_2d.write(batch.vertices.data(), batch.vertices.size());
    // A negative index means the vertices were not stored. The batch is dropped, so the same data
    // is not tried again at every later flush.
    if (first < 0) {
        restore_upright_textures();
        batch.clear();
        return;
    }
    glBindVertexArray(vao_2d);
    glBindVertexBuffer(0, ring_2d.buffer(), 0, sizeof(Vertex2D));
    // The built-in program has its twins; a user's program draws every batch itself.
    uint32_t twin = 0;
    if (current_program == program_2d) {
        switch (program_2d_for(batch)) {
        case Program2D::Normal:
            twin = program_2d_normal;
            break;
        case Program2D::Smooth:
            twin = program_2d_smooth;
            break;
        case Program2D::Flat:
            break;
        }
    }
    // Only GL's program changes here. current_program keeps naming program_2d, which is why
    // program_2d must be put back after the draw.
    if (twin != 0) glUseProgram(twin);
    if (current_program != program_2d) {
        // A user program made current by its uniform setters (as bloom's passes are) never
        // began 2D drawing: its batches still blend by the 2D rule of the mode set.
        glEnable(GL_BLEND);
        apply_blend_function();
    }
    glDrawArrays(batch_mode(batch.key.primitive), static_cast<GLint>(first),
                 static_cast<GLsizei>(batch.vertices.size()));
    ring_2d.drawn();
    restore_upright_textures();
    if (twin != 0) glUseProgram(program_2d);
    glBindVertexArray(0);
    batch.clear();
}

// The factors depend on both the blend mode and the premultiplied flag, so the setter of either
// one calls this again.
void GLRenderer::apply_blend_function() const {
    const BlendFactors f = blend_2d_factors(blend_2d(blend_mode, premultiplied_alpha));
    glBlendFuncSeparate(gl_blend_factor(f.src_colour), gl_blend_factor(f.dst_colour),
                        gl_blend_factor(f.src_alpha), gl_blend_factor(f.dst_alpha));
}

// `program` must already be current, since glUniform* writes to the current program. Returns false
// only when the projection is required and the program has no active uProjection.
bool GLRenderer::set_projection_uniforms(uint32_t program, int width, int height,
                                         bool require_projection) {
    const GLint projection = glGetUniformLocation(program, "uProjection");
    if (projection < 0 && require_projection) return false;
    float matrix[16];
    gl2d_ortho_matrix(width, height, matrix);
    if (projection >= 0) glUniformMatrix4fv(projection, 1, GL_FALSE, matrix);
    const GLint sampler = glGetUniformLocation(program, "uTexture");
    // Unit 0 is where flush_2d binds the batch's texture.
    if (sampler >= 0) glUniform1i(sampler, 0);
    return true;
}

// Makes the built-in program current with a projection for this size and screen offset. Any
// difference from the remembered values goes to restart_2d.
bool GLRenderer::begin_2d(int width, int height) {
    // Called before every primitive: the unchanged case stays a few compares.
    if (vao_2d != 0 && current_program == program_2d && width == last_width &&
        height == last_height && screen_offset_x() == last_offset_x &&
        screen_offset_y() == last_offset_y)
        return true;
    return restart_2d(width, height);
}

bool GLRenderer::restart_2d(int width, int height) {
    if (!ready_2d()) return false;
    const float ox = screen_offset_x();
    const float oy = screen_offset_y();
    // The comparison is repeated once ready_2d has passed, so an unchanged projection costs
    // neither a flush nor an upload.
    if (current_program == program_2d && width == last_width && height == last_height &&
        ox == last_offset_x && oy == last_offset_y) {
        return true;
    }
    // Vertices already waiting belong to the old program and projection, so they are drawn before
    // either changes.
    flush_2d();
    make_program_current(program_2d);
    set_projection_uniforms(program_2d, width, height, false);
    // Its twins draw their batches under the same projection.
    float matrix[16];
    gl2d_ortho_matrix(width, height, matrix);
    // glProgramUniform* names its program, so the twins get their values while program_2d stays
    // current.
    for (const uint32_t twin : {program_2d_normal, program_2d_smooth}) {
        if (twin == 0) continue;
        const GLint projection = glGetUniformLocation(twin, "uProjection");
        if (projection >= 0) glProgramUniformMatrix4fv(twin, projection, 1, GL_FALSE, matrix);
        const GLint sampler = glGetUniformLocation(twin, "uTexture");
        if (sampler >= 0) glProgramUniform1i(twin, sampler, 0);
    }
    glEnable(GL_BLEND);
    apply_blend_function();
    glActiveTexture(GL_TEXTURE0);
    // begin_2d compares against these four values, and apply_clip_scissor uses them to scale and
    // place the clip.
    last_width = width;
    last_height = height;
    last_offset_x = ox;
    last_offset_y = oy;
    return true;
}

// Starts 2D drawing with a caller's program. It must have an active uProjection; a missing
// uTexture is accepted. The flush comes first, so earlier runs are drawn with the program they
// were submitted under.
bool GLRenderer::begin_shader_2d(uint32_t program, int width, int height) {
    if (!initialise_2d() || width <= 0 || height <= 0) return false;
    flush_2d();
    if (program == 0) return false;
    make_program_current(program);
    if (!set_projection_uniforms(program, width, height, true)) return false;
    glEnable(GL_BLEND);
    apply_blend_function();
    glActiveTexture(GL_TEXTURE0);
    // The size is kept for the clip scissor. The next begin_2d still restarts, because
    // current_program is no longer program_2d.
    last_width = width;
    last_height = height;
    last_offset_x = screen_offset_x();
    last_offset_y = screen_offset_y();
    return true;
}

// Waiting vertices were submitted under the old mode, so they are flushed before it changes.
// Without a context the mode is only stored, and restart_2d or begin_shader_2d applies it later.
void GLRenderer::set_blend_mode(BlendMode mode) {
    if (mode == blend_mode) return;
    flush_2d();
    blend_mode = mode;
    if (context.is_valid()) apply_blend_function();
}

void GLRenderer::set_premultiplied_alpha(bool on) {
    if (on == premultiplied_alpha) return;
    // The flag takes part in choosing the blend factors, so the waiting batch is drawn under the
    // old value.
    flush_2d();
    premultiplied_alpha = on;
    if (context.is_valid()) apply_blend_function();
}

void GLRenderer::set_clip_rect_2d(const ClipRect2D& rect) {
    flush_2d();
    clip = rect;
    // Switching off has to happen at once, because flush_2d only ever enables the scissor.
    // Switching on is left to the next flush, which works out the box.
    if (!rect.enabled && context.is_valid()) glDisable(GL_SCISSOR_TEST);
}

// Clears the whole colour target whatever the clip or colour mask, then restores the caller's
// scissor, mask and clear colour.
bool GLRenderer::clear_frame(float r, float g, float b, float a) {
    if (!context.is_valid()) return false;
    flush_2d();
    const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
    GLfloat clear_colour[4] = {0, 0, 0, 0};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear_colour);
    GLboolean mask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
    glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    // glClear obeys both the scissor test and the colour mask, so either one left on would leave
    // old pixels behind.
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    context.clear(r, g, b, a);
    glClearColor(clear_colour[0], clear_colour[1], clear_colour[2], clear_colour[3]);
    glColorMask(mask[0], mask[1], mask[2], mask[3]);
    if (scissor) glEnable(GL_SCISSOR_TEST);
    return true;
}

}  // namespace tv::detail
