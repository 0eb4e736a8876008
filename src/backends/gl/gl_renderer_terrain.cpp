// gl_renderer_terrain.cpp: terrain meshes of the OpenGL backend, shaded from the two layer
// texture arrays by a program of their own; reached through draw_mesh.
#include "backends/gl/gl_renderer.h"

#include "backends/gl/gl_compile.h"
#include "backends/gl/gl_state.h"
#include "backends/gl/gl_uniforms.h"
#include "fx3d/surface3d_features.h"
#include "fx3d/surface3d_records.h"

#include <GL/glew.h>

#include <iterator>
#include <string>

namespace tv::detail {
namespace {

// The features of terrain.frag a draw uses, by the same tests the shader makes of its
// uniforms; the bit of each is its place in the list.
constexpr const char* terrain_features[] = {
    "HAS_MACRO",         "HAS_LAYER_NORMALS", "HAS_SHADOW",       "HAS_LOCAL_LIGHTS",
    "HAS_LOCAL_SHADOWS", "HAS_FOG",           "HAS_NORMAL_STYLE",
};

static_assert(std::size(terrain_features) == terrain_feature_count, "one define per feature");

uint32_t terrain_variant(const MeshDrawParams& p) { return terrain_feature_bits(p); }

}  // namespace

bool GLRenderer::draw_terrain(uint32_t mesh_id, const MeshDrawParams& p) {
    auto found = meshes.find(mesh_id);
    if (found == meshes.end()) return false;
    const GLMesh& mesh = found->second;
    // One program per combination of features drawn with, made at its first draw.
    uint32_t& program = terrain_programs[terrain_variant(p)];
    if (program == 0) {
        const std::string vertex = load_glsl_shader("terrain.vert");
        const std::string fragment = load_glsl_shader("terrain.frag");
        if (vertex.empty() || fragment.empty()) return false;
        std::string error;
        // The message is dropped: the next terrain draw tries again.
        program = build_program(vertex,
                                specialise_shader(fragment, terrain_features,
                                                  std::size(terrain_features), terrain_variant(p)),
                                error);
        if (program == 0) return false;
    }
    flush_2d();

    // Terrain is opaque whatever the record's blend says; blending is left as found.
    const Saved3DDrawState saved_state(true, p.cull);
    GLint saved_arrays[2] = {};
    for (int unit = 0; unit < 2; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        saved_arrays[unit] = gl_get_int(GL_TEXTURE_BINDING_2D_ARRAY);
    }

    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D_ARRAY, p.terrain_albedo);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D_ARRAY,
                  p.terrain_normals != 0 ? p.terrain_normals : p.terrain_albedo);
    const uint32_t flat_textures[2] = {p.shadow_map, p.local_shadow_atlas};
    GLint saved_textures[2] = {};
    for (int k = 0; k < 2; ++k) {
        glActiveTexture(GL_TEXTURE2 + k);
        saved_textures[k] = gl_get_int(GL_TEXTURE_BINDING_2D);
        glBindTexture(GL_TEXTURE_2D, flat_textures[k] != 0 ? flat_textures[k] : white_texture);
    }
    glActiveTexture(GL_TEXTURE0);

    const uint32_t prog = program;
    glUseProgram(prog);
    set_lighting_uniforms(prog, p, 2);
    uniform_int(prog, "uAlbedo", 0);
    uniform_int(prog, "uNormals", 1);
    uniform_matrix(prog, "uMvp", p.mvp);
    uniform4(prog, "uTerrain", &p.normal_rows[1][0], 2);
    glUniform4f(glGetUniformLocation(prog, "uTurn"), p.normal_rows[0][0], p.normal_rows[0][1],
                p.normal_rows[0][2], p.normal_rows[2][3]);
    uniform4(prog, "uLayers", &p.layers[0][0], 8);
    uniform4(prog, "uAverage", &p.averages[0][0], 8);
    glUniform4f(glGetUniformLocation(prog, "uMacro"), p.macro[0], p.macro[1], p.macro[2],
                p.terrain_normals != 0 ? 1.0f : 0.0f);
    if (p.style == 2) glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);

    glBindVertexArray(mesh.vao);
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(mesh.index_count), GL_UNSIGNED_INT, nullptr);
    if (p.style == 2) glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);

    for (int unit = 0; unit < 2; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D_ARRAY, static_cast<GLuint>(saved_arrays[unit]));
    }
    for (int k = 0; k < 2; ++k) {
        glActiveTexture(GL_TEXTURE2 + k);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(saved_textures[k]));
    }
    return true;
}

}  // namespace tv::detail
