// gl_uniforms.h: uniforms set by name, and the lighting block that the mesh and terrain
// programs share.
#pragma once

#include <GL/glew.h>

namespace tv::detail {

struct MeshDrawParams;

// glUniform* on the current program by name; a name the program lacks gives -1, which GL
// ignores.
void uniform4(GLuint program, const char* name, const float* v, GLsizei count = 1);
void uniform_matrix(GLuint program, const char* name, const float* m);
void uniform_int(GLuint program, const char* name, GLint v);

// What a mesh or terrain program (current) reads alike: the sun's shadow map on unit
// `shadow_unit` and the local shadow atlas on the next one with their records, the camera
// position with the local lights, the material response, the style, the sun and the fog.
void set_lighting_uniforms(GLuint program, const MeshDrawParams& p, GLint shadow_unit);

}  // namespace tv::detail
