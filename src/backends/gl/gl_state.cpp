// gl_state.cpp: scoped saves of the OpenGL state that backend operations change.
#include "backends/gl/gl_state.h"

namespace tv::detail {
namespace {

// Parameter names in the order SavedPixelStore keeps them; the last two only exist for the
// 3D forms, which GL 4.3 has for both directions.
constexpr GLenum unpack_names[] = {GL_UNPACK_ALIGNMENT,    GL_UNPACK_ROW_LENGTH,
                                   GL_UNPACK_SKIP_ROWS,    GL_UNPACK_SKIP_PIXELS,
                                   GL_UNPACK_IMAGE_HEIGHT, GL_UNPACK_SKIP_IMAGES};
// Same order as unpack_names, with alignment first: SavedPixelStore sets entry 0 to 1 and the rest
// to 0. Both lists must keep SavedPixelStore::count entries.
constexpr GLenum pack_names[] = {GL_PACK_ALIGNMENT,   GL_PACK_ROW_LENGTH,   GL_PACK_SKIP_ROWS,
                                 GL_PACK_SKIP_PIXELS, GL_PACK_IMAGE_HEIGHT, GL_PACK_SKIP_IMAGES};

}  // namespace

GLenum gl_blend_factor(BlendFactor f) {
    switch (f) {
    case BlendFactor::Zero:
        return GL_ZERO;
    case BlendFactor::One:
        return GL_ONE;
    case BlendFactor::SrcAlpha:
        return GL_SRC_ALPHA;
    case BlendFactor::OneMinusSrcAlpha:
        return GL_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::DstColour:
        return GL_DST_COLOR;
    case BlendFactor::OneMinusSrcColour:
        return GL_ONE_MINUS_SRC_COLOR;
    }
    // Reached only by a value outside the enumeration.
    return GL_ONE;
}

// GL may hold several error flags and each glGetError clears one, so a single call might not be
// enough.
void drain_gl_errors() {
    // Bounded: a lost context reports GL_CONTEXT_LOST on every call.
    for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

// A failed query leaves value alone, so the result is then 0. Only for queries that return one
// integer, as there is room for no more.
GLint gl_get_int(GLenum query) {
    GLint value = 0;
    glGetIntegerv(query, &value);
    return value;
}

// Reads all the state before changing any of it. Blending and texture bindings are not covered; a
// draw that changes those has to restore them itself, as draw_terrain does with its four units.
Saved3DDrawState::Saved3DDrawState(bool depth_write, int cull) {
    program = gl_get_int(GL_CURRENT_PROGRAM);
    vertex_array = gl_get_int(GL_VERTEX_ARRAY_BINDING);
    active_texture = gl_get_int(GL_ACTIVE_TEXTURE);
    depth_func = gl_get_int(GL_DEPTH_FUNC);
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depth_mask);
    depth_test = glIsEnabled(GL_DEPTH_TEST);
    cull_mode = gl_get_int(GL_CULL_FACE_MODE);
    front_face = gl_get_int(GL_FRONT_FACE);
    cull_face = glIsEnabled(GL_CULL_FACE);

    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    // With writing off, fragments are still tested against the depth buffer but leave no depth
    // behind.
    glDepthMask(depth_write ? GL_TRUE : GL_FALSE);
    // Any mode other than 1 or 2 culls back faces.
    if (cull == 2) {
        glDisable(GL_CULL_FACE);
    } else {
        glEnable(GL_CULL_FACE);
        glCullFace(cull == 1 ? GL_FRONT : GL_BACK);
        glFrontFace(GL_CCW);
    }
}

Saved3DDrawState::~Saved3DDrawState() {
    glBindVertexArray(static_cast<GLuint>(vertex_array));
    glUseProgram(static_cast<GLuint>(program));
    glDepthFunc(static_cast<GLenum>(depth_func));
    glDepthMask(depth_mask);
    glCullFace(static_cast<GLenum>(cull_mode));
    glFrontFace(static_cast<GLenum>(front_face));
    // GL switches capabilities with separate calls, so the saved flag picks one.
    if (cull_face)
        glEnable(GL_CULL_FACE);
    else
        glDisable(GL_CULL_FACE);
    if (depth_test)
        glEnable(GL_DEPTH_TEST);
    else
        glDisable(GL_DEPTH_TEST);
    // The draw may end on another unit; draw_terrain leaves unit 3 active.
    glActiveTexture(static_cast<GLenum>(active_texture));
}

// The order matters: the active unit is read before it is changed, and the binding after, because
// a texture binding query answers for the active unit. binding_query must be the query that
// belongs to the target.
SavedTextureUnit::SavedTextureUnit(GLenum target_, GLenum binding_query) : target(target_) {
    active_unit = gl_get_int(GL_ACTIVE_TEXTURE);
    glActiveTexture(GL_TEXTURE0);
    binding = gl_get_int(binding_query);
}

// Unit 0 is selected again first, as code within the scope may have moved to another unit and the
// saved binding belongs to unit 0.
SavedTextureUnit::~SavedTextureUnit() {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(target, static_cast<GLuint>(binding));
    glActiveTexture(static_cast<GLenum>(active_unit));
}

// The old binding is read before the new buffer replaces it; binding_query must match the target.
SavedBufferBinding::SavedBufferBinding(GLenum target_, GLenum binding_query, GLuint buffer)
    : target(target_) {
    binding = gl_get_int(binding_query);
    glBindBuffer(target, buffer);
}

SavedBufferBinding::~SavedBufferBinding() { glBindBuffer(target, static_cast<GLuint>(binding)); }

SavedPixelStore::SavedPixelStore(Direction direction_) : direction(direction_) {
    const GLenum* names = direction == Unpack ? unpack_names : pack_names;
    for (int i = 0; i < count; ++i) values[i] = gl_get_int(names[i]);
    const GLenum target = direction == Unpack ? GL_PIXEL_UNPACK_BUFFER : GL_PIXEL_PACK_BUFFER;
    buffer = gl_get_int(direction == Unpack ? GL_PIXEL_UNPACK_BUFFER_BINDING
                                            : GL_PIXEL_PACK_BUFFER_BINDING);
    // While a pixel buffer is bound, GL takes client pointers as offsets into it, so it is unbound
    // for the life of this object.
    glBindBuffer(target, 0);
    glPixelStorei(names[0], 1);
    for (int i = 1; i < count; ++i) glPixelStorei(names[i], 0);
}

SavedPixelStore::~SavedPixelStore() {
    const GLenum* names = direction == Unpack ? unpack_names : pack_names;
    for (int i = 0; i < count; ++i) glPixelStorei(names[i], values[i]);
    glBindBuffer(direction == Unpack ? GL_PIXEL_UNPACK_BUFFER : GL_PIXEL_PACK_BUFFER,
                 static_cast<GLuint>(buffer));
}

// Only records and changes nothing. Draw and read are kept apart because binding GL_FRAMEBUFFER
// sets both, and they may have differed before.
SavedFramebuffers::SavedFramebuffers() {
    draw = gl_get_int(GL_DRAW_FRAMEBUFFER_BINDING);
    read = gl_get_int(GL_READ_FRAMEBUFFER_BINDING);
    renderbuffer = gl_get_int(GL_RENDERBUFFER_BINDING);
}

SavedFramebuffers::~SavedFramebuffers() {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read));
    glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(renderbuffer));
}

}  // namespace tv::detail
