// gl_state.h: scoped saves of the OpenGL state that backend operations change, so that each
// operation leaves the state as it found it on every path out.
#pragma once

#include "core/blending.h"

#include <GL/glew.h>

namespace tv::detail {

// The OpenGL name of a core blend factor.
GLenum gl_blend_factor(BlendFactor f);

// Drops every pending GL error, so that the next glGetError names an error of the caller's own.
void drain_gl_errors();

GLint gl_get_int(GLenum query);

// The active texture unit and the texture bound to `target` on unit 0; unit 0 is made active.
class SavedTextureUnit {
public:
    SavedTextureUnit(GLenum target, GLenum binding_query);
    ~SavedTextureUnit();
    SavedTextureUnit(const SavedTextureUnit&) = delete;
    SavedTextureUnit& operator=(const SavedTextureUnit&) = delete;

private:
    GLenum target;
    GLint active_unit = GL_TEXTURE0;
    GLint binding = 0;
};

// One buffer binding point; bound to `buffer` meanwhile.
class SavedBufferBinding {
public:
    SavedBufferBinding(GLenum target, GLenum binding_query, GLuint buffer);
    ~SavedBufferBinding();
    SavedBufferBinding(const SavedBufferBinding&) = delete;
    SavedBufferBinding& operator=(const SavedBufferBinding&) = delete;

private:
    GLenum target;
    GLint binding = 0;
};

// The pack or unpack pixel-store parameters and buffer; tightly packed bytes from a client
// pointer meanwhile (alignment 1, no row length, no skips, no pixel buffer).
class SavedPixelStore {
public:
    enum Direction { Unpack, Pack };
    explicit SavedPixelStore(Direction direction);
    ~SavedPixelStore();
    SavedPixelStore(const SavedPixelStore&) = delete;
    SavedPixelStore& operator=(const SavedPixelStore&) = delete;

private:
    static constexpr int count = 6;
    Direction direction;
    GLint values[count] = {};
    GLint buffer = 0;
};

// What a mesh or terrain draw sets for itself: the program, the vertex array, the active texture
// unit, the depth test with its function and mask, and face culling. Made, it turns on depth
// testing (GL_LESS, writing as asked) and culls by the draw's mode (0 back faces, 1 front faces,
// 2 none, counter-clockwise in front); gone, it puts all of them back as found.
class Saved3DDrawState {
public:
    Saved3DDrawState(bool depth_write, int cull);
    ~Saved3DDrawState();
    Saved3DDrawState(const Saved3DDrawState&) = delete;
    Saved3DDrawState& operator=(const Saved3DDrawState&) = delete;

private:
    GLint program = 0, vertex_array = 0, active_texture = GL_TEXTURE0;
    GLint depth_func = GL_LESS, cull_mode = GL_BACK, front_face = GL_CCW;
    GLboolean depth_mask = GL_TRUE, depth_test = GL_FALSE, cull_face = GL_FALSE;
};

// The draw and read framebuffers and the renderbuffer binding.
class SavedFramebuffers {
public:
    SavedFramebuffers();
    ~SavedFramebuffers();
    SavedFramebuffers(const SavedFramebuffers&) = delete;
    SavedFramebuffers& operator=(const SavedFramebuffers&) = delete;

private:
    GLint draw = 0, read = 0, renderbuffer = 0;
};

}  // namespace tv::detail
