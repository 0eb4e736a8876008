// gl_renderer_meshes.cpp: OpenGL meshes and instance buffers, the two built-in mesh programs,
// the mesh draw with its state set and restored, and the 3D clears.
#include "backends/gl/gl_compile.h"
#include "backends/gl/gl_renderer.h"
#include "backends/gl/gl_state.h"
#include "backends/gl/gl_uniforms.h"
#include "core/blending.h"
#include "fx3d/surface3d.h"
#include "fx3d/surface3d_features.h"
#include "fx3d/surface3d_records.h"

#include <GL/glew.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace tv::detail {
namespace {

// The largest vertex count whose byte size (count * 80) stays below 2^63.
constexpr uint64_t max_vertex_count = 115292150460684697ull;
// Index counts are cast to GLsizei, a signed 32-bit integer, at the draw; 2^31 - 1 is the largest
// it can hold.
constexpr uint64_t max_index_count = 2147483647ull;
// The largest instance capacity whose byte size GL's signed sizes carry.
constexpr uint64_t max_instance_capacity = 115292150460684697ull;

// With a buffer bound, GL reads its pointer arguments as byte offsets into that buffer, hence the
// cast.
const void* byte_offset(size_t offset) { return reinterpret_cast<const void*>(offset); }

// The mesh's vertex array and its vertex buffer must both be bound: glVertexAttribPointer records
// the buffer bound to GL_ARRAY_BUFFER at that moment. Locations 6 to 10 are left for the instance
// records.
void describe_vertex_attributes() {
    struct Attribute {
        GLuint location;
        GLint components;
        size_t offset;
    };
    constexpr Attribute attributes[] = {
        {0, 3, offsetof(Vertex3D, position)}, {1, 3, offsetof(Vertex3D, normal)},
        {2, 4, offsetof(Vertex3D, colour)},   {3, 2, offsetof(Vertex3D, uv)},
        {4, 4, offsetof(Vertex3D, tangent)},  {5, 4, offsetof(Vertex3D, extra)},
    };
    for (const Attribute& a : attributes) {
        glEnableVertexAttribArray(a.location);
        glVertexAttribPointer(a.location, a.components, GL_FLOAT, GL_FALSE, sizeof(Vertex3D),
                              byte_offset(a.offset));
    }
}

// The features of mesh3d.frag a draw uses, by the same tests the shader makes of its uniforms;
// the bit of each is its place in the list.
constexpr const char* mesh_features[] = {
    "HAS_TEXTURE",      "HAS_ALPHA_CUTOFF", "HAS_SHADOW_CASTER", "HAS_SHADOW",
    "HAS_PBR",          "HAS_LOCAL_LIGHTS", "HAS_LOCAL_SHADOWS", "HAS_FOG",
    "HAS_NORMAL_STYLE", "HAS_NORMAL_MAP",
};
static_assert(std::size(mesh_features) == mesh_feature_count, "one define per feature");
// The first bit above the features. With ten features they fill bits 0 to 9, and this is bit 10,
// or 1024, so an instanced variant never shares a key with a plain one.
constexpr uint32_t instanced_variant = 1u << mesh_feature_count;

// `one_texel_normals`: the normal map is a single texel, given to the shader as a value.
uint32_t mesh_variant(const MeshDrawParams& p, bool instanced, bool one_texel_normals) {
    // Without a texture of its own the white texture is bound.
    return (instanced ? instanced_variant : 0) |
           mesh_feature_bits(p, p.texture != 0, !one_texel_normals);
}

void set_enabled(GLenum capability, GLboolean on) {
    if (on)
        glEnable(capability);
    else
        glDisable(capability);
}

}  // namespace

// Uploads both arrays into new buffers tied together by one vertex array. `id` is the renderer's
// own number, not a GL name, and stays 0 unless everything succeeded. The caller's vertex array
// and array buffer bindings are put back.
bool GLRenderer::create_mesh(const Vertex3D* vertices, uint64_t vertex_count,
                             const uint32_t* indices, uint64_t index_count, uint32_t& id) {
    id = 0;
    if (!vertices || !indices || vertex_count == 0 || vertex_count > max_vertex_count ||
        index_count == 0 || index_count > max_index_count || !context.is_valid())
        return false;
    GLuint vao = 0, buffers[2] = {0, 0};
    glGenVertexArrays(1, &vao);
    glGenBuffers(2, buffers);
    if (vao == 0 || buffers[0] == 0 || buffers[1] == 0) {
        // GL ignores the name 0 in these calls, so the same cleanup serves whichever of the
        // objects is missing.
        glDeleteVertexArrays(1, &vao);
        glDeleteBuffers(2, buffers);
        return false;
    }
    const GLint previous_vao = gl_get_int(GL_VERTEX_ARRAY_BINDING);
    const GLint previous_buffer = gl_get_int(GL_ARRAY_BUFFER_BINDING);
    // Old errors are emptied out first; otherwise one left by earlier code would look like a
    // failed allocation below.
    drain_gl_errors();
    // The element buffer binding belongs to the vertex array. This one must be bound before the
    // index buffer, or the caller's array would have its indices replaced.
    glBindVertexArray(vao);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertex_count * sizeof(Vertex3D)),
                 vertices, GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(index_count * sizeof(uint32_t)),
                 indices, GL_STATIC_DRAW);
    describe_vertex_attributes();
    // A store the driver could not allocate leaves no mesh behind.
    const bool allocated = glGetError() == GL_NO_ERROR;
    // The mesh's array is unbound with its index buffer still attached, so the draw only needs to
    // bind the array.
    glBindVertexArray(static_cast<GLuint>(previous_vao));
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(previous_buffer));
    if (!allocated) {
        glDeleteVertexArrays(1, &vao);
        glDeleteBuffers(2, buffers);
        return false;
    }
    id = next_mesh_id++;
    meshes[id] = {vao, buffers[0], buffers[1], static_cast<uint32_t>(index_count), vertex_count};
    return true;
}

// Replaces all the vertices in place. The count must equal the one the mesh was created with, so
// the store never changes size and the indices stay in range.
bool GLRenderer::update_mesh_vertices(uint32_t id, const Vertex3D* vertices, uint64_t count) {
    auto it = meshes.find(id);
    if (it == meshes.end() || !vertices || count != it->second.vertex_count) return false;
    SavedBufferBinding saved(GL_ARRAY_BUFFER, GL_ARRAY_BUFFER_BINDING, it->second.vertex_buffer);
    glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(count * sizeof(Vertex3D)),
                    vertices);
    return true;
}

void GLRenderer::destroy_mesh(uint32_t id) {
    auto it = meshes.find(id);
    if (it == meshes.end()) return;
    // 2D drawing submitted before this call goes to GL before the objects are deleted.
    flush_2d();
    glDeleteVertexArrays(1, &it->second.vao);
    glDeleteBuffers(1, &it->second.vertex_buffer);
    glDeleteBuffers(1, &it->second.index_buffer);
    meshes.erase(it);
}

// Reserves room for `capacity` records without filling it. update_instance_buffer writes the
// records, and this capacity is the limit that updates and draws are checked against.
bool GLRenderer::create_instance_buffer(uint64_t capacity, uint32_t& id) {
    id = 0;
    if (!context.is_valid() || capacity > max_instance_capacity) return false;
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    if (buffer == 0) return false;
    bool allocated = false;
    {
        // The inner scope ends the guard before the failure path deletes the buffer, so the
        // caller's binding is back by then.
        SavedBufferBinding saved(GL_ARRAY_BUFFER, GL_ARRAY_BUFFER_BINDING, buffer);
        drain_gl_errors();
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(capacity * sizeof(InstanceGpu)),
                     nullptr, GL_DYNAMIC_DRAW);
        // A store the driver could not allocate must not be recorded with that capacity.
        allocated = glGetError() == GL_NO_ERROR;
    }
    if (!allocated) {
        glDeleteBuffers(1, &buffer);
        return false;
    }
    id = next_instance_buffer_id++;
    instance_buffers[id] = {buffer, capacity};
    return true;
}

// Null records are accepted only with a count of 0. Each update drops the whole previous contents,
// so records past `count` are undefined and a draw must not ask for them.
bool GLRenderer::update_instance_buffer(uint32_t id, const InstanceGpu* records, uint64_t count) {
    auto it = instance_buffers.find(id);
    if (it == instance_buffers.end() || count > it->second.capacity || (!records && count > 0))
        return false;
    SavedBufferBinding saved(GL_ARRAY_BUFFER, GL_ARRAY_BUFFER_BINDING, it->second.buffer);
    // Orphaning lets the driver hand out fresh memory instead of waiting for earlier draws.
    glBufferData(GL_ARRAY_BUFFER,
                 static_cast<GLsizeiptr>(it->second.capacity * sizeof(InstanceGpu)), nullptr,
                 GL_DYNAMIC_DRAW);
    if (count > 0)
        glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(count * sizeof(InstanceGpu)),
                        records);
    return true;
}

void GLRenderer::destroy_instance_buffer(uint32_t id) {
    auto it = instance_buffers.find(id);
    if (it == instance_buffers.end()) return;
    flush_2d();
    glDeleteBuffers(1, &it->second.buffer);
    instance_buffers.erase(it);
}

// A non-zero terrain_albedo selects the terrain path; all other meshes take the common path with
// no instances.
bool GLRenderer::draw_mesh(uint32_t mesh, const MeshDrawParams& params) {
    if (params.terrain_albedo == 0) return draw_mesh_common(mesh, params, nullptr, 0);
    // Terrain shading has a program of its own (gl_renderer_terrain.cpp).
    if (meshes.find(mesh) == meshes.end() || !initialise_2d()) return false;
    return draw_terrain(mesh, params);
}

bool GLRenderer::draw_mesh_instanced(uint32_t mesh, const MeshDrawParams& params,
                                     uint32_t instance_buffer, uint64_t instance_count) {
    // The count must lie between 1 and the buffer's capacity. Terrain is refused here, since
    // draw_terrain takes no instances.
    auto it = instance_buffers.find(instance_buffer);
    if (it == instance_buffers.end() || instance_count == 0 ||
        instance_count > it->second.capacity || params.terrain_albedo != 0)
        return false;
    return draw_mesh_common(mesh, params, &it->second, instance_count);
}

// Finds or builds the program for this combination of features, flushes 2D work, sets blending,
// textures and uniforms, draws, then undoes the changes. A null `instances` means one plain draw,
// and `count` is then unused.
bool GLRenderer::draw_mesh_common(uint32_t mesh_id, const MeshDrawParams& p,
                                  const GLInstanceBuffer* instances, uint64_t count) {
    auto found = meshes.find(mesh_id);
    if (found == meshes.end() || !initialise_2d()) return false;
    const GLMesh& mesh = found->second;
    // glDrawElementsInstanced takes an int count.
    if (instances && count > 2147483647ull) return false;

    // One program per combination of features drawn with, made at its first draw.
    const auto flat_normal = single_texels.find(p.normal_map);
    const bool one_texel_normals = p.normal_map != 0 && flat_normal != single_texels.end();
    const uint32_t variant = mesh_variant(p, instances != nullptr, one_texel_normals);
    // A new key gets the value 0, meaning "not built yet". Being a reference, `program` lets
    // create_shader write straight into the cache. A draw with only a texture and fog has bits 0
    // and 7, key 129; instanced, it is 1024 more, 1153.
    uint32_t& program = mesh_programs[variant];
    if (program == 0) {
        const std::string vertex =
            load_glsl_shader(instances ? "mesh3d_instanced.vert" : "mesh3d.vert");
        const std::string fragment = load_glsl_shader("mesh3d.frag");
        // The cached entry is still 0 here, so a later draw tries to load the sources again.
        if (vertex.empty() || fragment.empty()) return false;
        ShaderSource vs, fs;
        vs.text = vertex;
        fs.text = specialise_shader(fragment, mesh_features, std::size(mesh_features), variant);
        std::string error;
        // The message is dropped: the next draw tries again.
        if (!create_shader(vs, fs, program, error)) {
            // Whatever a failed build left in the entry is cleared, so no later draw takes it for
            // a usable program.
            program = 0;
            return false;
        }
    }
    // The waiting 2D batch must be drawn before any state below changes, or it would pick up the
    // mesh's blending and depth settings.
    flush_2d();

    // This guard lives until the function returns. Blending and the texture bindings are saved and
    // restored by hand around the draw.
    const Saved3DDrawState saved_state(p.blend == 0, p.cull);
    const GLboolean saved_blend = glIsEnabled(GL_BLEND);
    const GLint saved_src_rgb = gl_get_int(GL_BLEND_SRC_RGB);
    const GLint saved_dst_rgb = gl_get_int(GL_BLEND_DST_RGB);
    const GLint saved_src_alpha = gl_get_int(GL_BLEND_SRC_ALPHA);
    const GLint saved_dst_alpha = gl_get_int(GL_BLEND_DST_ALPHA);
    const MeshBlend blend = mesh_blend(p.blend);
    if (blend == MeshBlend::Opaque) {
        glDisable(GL_BLEND);
    } else {
        glEnable(GL_BLEND);
        const BlendFactors f = mesh_blend_factors(blend);
        glBlendFuncSeparate(gl_blend_factor(f.src_colour), gl_blend_factor(f.dst_colour),
                            gl_blend_factor(f.src_alpha), gl_blend_factor(f.dst_alpha));
    }

    // The position in this list is the texture unit: the material on units 0 to 2, the shadow map
    // on 3 and the local shadow atlas on 4. The sampler uniforms set below must keep the same
    // order.
    const uint32_t unit_textures[5] = {p.texture, p.normal_map, p.metallic_roughness, p.shadow_map,
                                       p.local_shadow_atlas};
    GLint saved_textures[5] = {};
    // The material's own textures (units 0 to 2) wrap for the draw, as models' coordinates
    // expect; everything else samples them clamped, render targets here too.
    bool wrapped[5] = {};
    for (int unit = 0; unit < 5; ++unit) {
        // GL keeps a 2D binding for each unit, so the unit is selected before its binding is read
        // or replaced.
        glActiveTexture(GL_TEXTURE0 + unit);
        saved_textures[unit] = gl_get_int(GL_TEXTURE_BINDING_2D);
        glBindTexture(GL_TEXTURE_2D,
                      unit_textures[unit] != 0 ? unit_textures[unit] : white_texture);
        // Wrapping is changed only for a texture the renderer has a size for and that is not a
        // render target. The flag records which ones to set back.
        wrapped[unit] = unit < 3 && unit_textures[unit] != 0 &&
                        texture_sizes.count(unit_textures[unit]) &&
                        !target_textures.count(unit_textures[unit]);
        if (wrapped[unit]) {
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
        }
    }
    glActiveTexture(GL_TEXTURE0);

    // The program has to be current before the glUniform calls that follow.
    glUseProgram(program);
    uniform_int(program, "uTexture", 0);
    uniform_int(program, "uNormalMap", 1);
    uniform_int(program, "uMaterial", 2);
    if (one_texel_normals) {
        // Bytes become values from 0 to 1: a texel of 128, 128, 255 is passed as about 0.502,
        // 0.502, 1.0.
        const std::array<uint8_t, 4>& t = flat_normal->second;
        glUniform4f(glGetUniformLocation(program, "uNormalTexel"), t[0] / 255.0f, t[1] / 255.0f,
                    t[2] / 255.0f, t[3] / 255.0f);
    }
    // 3 is the first unit after the material's textures, where the shadow map was bound above.
    set_lighting_uniforms(program, p, 3);
    // Style 2 draws the triangles as outlines. Polygon mode is global state, so it goes back to
    // fill right after the draw.
    if (p.style == 2) glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    uniform4(program, "uEmissive", p.emissive);
    uniform4(program, "uCameraRight", p.camera_right);
    uniform4(program, "uCameraUp", p.camera_up);
    uniform4(program, "uCameraForward", p.camera_forward);
    uniform_matrix(program, "uMvp", p.mvp);
    uniform4(program, "uNormalRows", &p.normal_rows[0][0], 3);

    glBindVertexArray(mesh.vao);
    if (!instances) {
        glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(mesh.index_count), GL_UNSIGNED_INT,
                       nullptr);
    } else {
        const GLint saved_buffer = gl_get_int(GL_ARRAY_BUFFER_BINDING);
        glBindBuffer(GL_ARRAY_BUFFER, instances->buffer);
        // An instance record is read as five vec4s, 16 bytes apart: location 6 is at offset 0,
        // location 8 at 32 and location 10 at 64. A divisor of 1 moves to the next record once per
        // instance, not once per vertex.
        for (GLuint location = 6; location <= 10; ++location) {
            glEnableVertexAttribArray(location);
            glVertexAttribPointer(location, 4, GL_FLOAT, GL_FALSE, sizeof(InstanceGpu),
                                  byte_offset(16 * (location - 6)));
            glVertexAttribDivisor(location, 1);
        }
        glDrawElementsInstanced(GL_TRIANGLES, static_cast<GLsizei>(mesh.index_count),
                                GL_UNSIGNED_INT, nullptr, static_cast<GLsizei>(count));
        // These settings are stored in the mesh's own vertex array. Left enabled, a later plain
        // draw of the same mesh would still fetch from the instance buffer, even after that buffer
        // was destroyed.
        for (GLuint location = 6; location <= 10; ++location) {
            glVertexAttribDivisor(location, 0);
            glDisableVertexAttribArray(location);
        }
        glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(saved_buffer));
    }
    if (p.style == 2) glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);

    // The factors were saved before either branch, so they are restored in the same way after an
    // opaque draw, which never changed them.
    glBlendFuncSeparate(static_cast<GLenum>(saved_src_rgb), static_cast<GLenum>(saved_dst_rgb),
                        static_cast<GLenum>(saved_src_alpha), static_cast<GLenum>(saved_dst_alpha));
    set_enabled(GL_BLEND, saved_blend);
    for (int unit = 0; unit < 5; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        // Wrapping belongs to the texture object, not to the unit. It must be set back to clamping
        // while the material's texture is still bound, before the saved one replaces it.
        if (wrapped[unit]) {
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(saved_textures[unit]));
    }
    return true;
}

// Clears colour and depth over the whole target. Scissor, write masks and clear values are read
// first and put back afterwards, so the caller's state survives.
bool GLRenderer::clear_3d(float r, float g, float b, float a) {
    if (!context.is_valid()) return false;
    flush_2d();
    const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
    GLfloat colour[4] = {};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, colour);
    GLfloat depth = 1.0f;
    glGetFloatv(GL_DEPTH_CLEAR_VALUE, &depth);
    GLboolean colour_mask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
    glGetBooleanv(GL_COLOR_WRITEMASK, colour_mask);
    GLboolean depth_mask = GL_TRUE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depth_mask);
    // The scissor test and both write masks limit glClear. With the depth mask off, for example,
    // the old depth values would stay and hide new geometry.
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    glClearColor(r, g, b, a);
    // 1.0 is the far end of the depth range, so with the usual less-than test anything nearer
    // passes.
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glClearColor(colour[0], colour[1], colour[2], colour[3]);
    glClearDepth(depth);
    glColorMask(colour_mask[0], colour_mask[1], colour_mask[2], colour_mask[3]);
    glDepthMask(depth_mask);
    set_enabled(GL_SCISSOR_TEST, scissor);
    return true;
}

// Resets depth alone and keeps the picture, so meshes drawn next are not hidden by earlier ones.
// Colour is not cleared, so its mask and clear value need no saving.
bool GLRenderer::clear_depth_3d() {
    if (!context.is_valid()) return false;
    flush_2d();
    const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
    GLfloat depth = 1.0f;
    glGetFloatv(GL_DEPTH_CLEAR_VALUE, &depth);
    GLboolean depth_mask = GL_TRUE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depth_mask);
    glDisable(GL_SCISSOR_TEST);
    // A depth clear writes nothing while the depth mask is off, so it is forced on here and
    // restored below.
    glDepthMask(GL_TRUE);
    glClearDepth(1.0);
    glClear(GL_DEPTH_BUFFER_BIT);
    glClearDepth(depth);
    glDepthMask(depth_mask);
    set_enabled(GL_SCISSOR_TEST, scissor);
    return true;
}

}  // namespace tv::detail
