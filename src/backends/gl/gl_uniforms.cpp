// gl_uniforms.cpp: uniforms set by name, and the lighting block of the 3D programs.
#include "backends/gl/gl_uniforms.h"

#include "fx3d/surface3d_records.h"

namespace tv::detail {

// Finds uniforms by name at every call and sets them on the current program, so the program passed
// in must be the one in use. The small setters carry the lighting block, which sends only as many
// local lights and casters as the draw has.
void uniform4(GLuint program, const char* name, const float* v, GLsizei count) {
    glUniform4fv(glGetUniformLocation(program, name), count, v);
}

// GL_FALSE means the matrix is passed in column-major order, untransposed.
void uniform_matrix(GLuint program, const char* name, const float* m) {
    glUniformMatrix4fv(glGetUniformLocation(program, name), 1, GL_FALSE, m);
}

void uniform_int(GLuint program, const char* name, GLint v) {
    glUniform1i(glGetUniformLocation(program, name), v);
}

void set_lighting_uniforms(GLuint program, const MeshDrawParams& p, GLint shadow_unit) {
    uniform_int(program, "uShadowMap", shadow_unit);
    uniform_int(program, "uLocalShadowMap", shadow_unit + 1);
    uniform4(program, "uShadow", p.shadow);
    uniform_matrix(program, "uShadowMatrix", p.shadow_matrix);
    uniform4(program, "uCameraPosition", p.camera_position);
    // The fourth component carries the light count, capped at 16.
    if (p.camera_position[3] > 0.5f) {
        const int lights =
            p.camera_position[3] < 16.0f ? static_cast<int>(p.camera_position[3]) : 16;
        // Four vectors a light: 3 lights send 12, and 16 fill elements 0 to 63.
        uniform4(program, "uLocals", &p.locals[0][0], 4 * lights);
        if (p.shadow[3] > 0.5f) {
            const int casters = p.shadow[3] < 4.0f ? static_cast<int>(p.shadow[3]) : 4;
            // Casters start after the room for 16 lights, at 24 vectors each, so 4 casters fill
            // elements 64 to 159.
            uniform4(program, "uLocals[64]", &p.local_faces[0][0][0], 24 * casters);
        }
    }
    uniform4(program, "uPbr", p.pbr);
    glUniform1f(glGetUniformLocation(program, "uStyle"), static_cast<float>(p.style));
    uniform4(program, "uLight", p.light);
    uniform4(program, "uLightColour", p.light_colour);
    uniform4(program, "uFogColour", p.fog_colour);
    uniform4(program, "uFogBeta", p.fog_beta);
    uniform4(program, "uFogView", p.fog_view);
}

}  // namespace tv::detail
