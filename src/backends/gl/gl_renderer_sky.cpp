// gl_renderer_sky.cpp: the sky draw of the OpenGL backend: one covering triangle without
// attributes, depth-tested on the far plane and written without depth.
#include "backends/gl/gl_renderer.h"

#include "backends/gl/gl_compile.h"
#include "backends/gl/gl_state.h"
#include "fx3d/surface3d_records.h"

#include <GL/glew.h>

namespace tv::detail {

bool GLRenderer::draw_sky(const SkyDrawParams& params) {
    if (!initialise_2d()) return false;
    if (sky_program == 0) {
        std::string error;
        // The message is dropped: the next sky draw tries again.
        sky_program = build_program_files("sky.vert", "sky.frag", error);
        if (sky_program == 0) return false;
    }
    if (sky_vao == 0) {
        glGenVertexArrays(1, &sky_vao);
        if (sky_vao == 0) return false;
    }
    flush_2d();

    const GLint saved_program = gl_get_int(GL_CURRENT_PROGRAM);
    const GLint saved_depth_func = gl_get_int(GL_DEPTH_FUNC);
    GLboolean saved_depth_mask = GL_TRUE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &saved_depth_mask);
    const GLint saved_vao = gl_get_int(GL_VERTEX_ARRAY_BINDING);
    const GLboolean saved_depth_test = glIsEnabled(GL_DEPTH_TEST);
    const GLboolean saved_cull = glIsEnabled(GL_CULL_FACE);
    const GLboolean saved_blend = glIsEnabled(GL_BLEND);

    // On the far plane with LEQUAL: what was drawn before keeps its pixels and its depth.
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDepthMask(GL_FALSE);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);

    glUseProgram(sky_program);
    glUniform4fv(glGetUniformLocation(sky_program, "uSky"), 28, &params.rows[0][0]);
    glBindVertexArray(sky_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);

    glBindVertexArray(static_cast<GLuint>(saved_vao));
    glUseProgram(static_cast<GLuint>(saved_program));
    glDepthFunc(static_cast<GLenum>(saved_depth_func));
    glDepthMask(saved_depth_mask);
    if (saved_depth_test)
        glEnable(GL_DEPTH_TEST);
    else
        glDisable(GL_DEPTH_TEST);
    if (saved_cull)
        glEnable(GL_CULL_FACE);
    else
        glDisable(GL_CULL_FACE);
    if (saved_blend)
        glEnable(GL_BLEND);
    else
        glDisable(GL_BLEND);
    return true;
}

}  // namespace tv::detail
