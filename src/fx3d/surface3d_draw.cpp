// surface3d_draw.cpp: the one mesh draw: packs the frame's 3D state into the per-draw record
// and hands it to the renderer; with the camera and fog blocks and the flat normal bitmap.
#include "fx3d/surface3d_internal.h"

#include "core/display_internal.h"
#include "core/error_internal.h"
#include "core/renderer.h"
#include "core/system.h"

#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tv {
namespace detail {
namespace {

// Turns one draw request into a filled MeshDrawParams record and hands it to the active renderer.
// Single and instanced draws both go through submit_mesh_draw, which checks mesh, display and
// surface, writes neutral values, then overlays material, light, fog, shadow and local-light data
// before issue_draw picks the backend call. Some record slots are written twice or carry unrelated
// values, so the order of the fill steps matters. Shadow caster passes take the same route but
// leave before fog and received shadows. The flat normal bitmap lives across draws until the
// display generation changes.
void set4(float out[4], float x, float y, float z, float w) {
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
}

void set4(float out[4], const glm::vec3& v, float w) { set4(out, v.x, v.y, v.z, w); }

// The camera basis of the active camera: forward, right, up and tan(fov / 2).
struct CameraBasis {
    glm::vec3 f, r, u;
    float t;
    float aspect;
};

// The up vector need not be perpendicular to the view, since u is rebuilt from r and f. It must
// not be parallel to the view, and target must differ from position, or a normalize divides by
// zero. A 90 degree fov gives t = tan(45 degrees) = 1.
CameraBasis camera_basis(const ActiveCameraInfo& info) {
    CameraBasis b;
    b.f = glm::normalize(info.camera.target - info.camera.position);
    b.r = glm::normalize(glm::cross(b.f, info.camera.up));
    b.u = glm::cross(b.r, b.f);
    b.t = std::tan(glm::radians(info.camera.fov_deg) * 0.5f);
    b.aspect = static_cast<float>(info.width) / static_cast<float>(std::max(info.height, 1));
    return b;
}

// Rows of the inverse transpose of the model's 3x3. A singular matrix (a cube flattened into a
// decal) keeps the cofactor rows, which point the same way; the shader normalises.
void normal_rows(const glm::mat4& model, MeshDrawParams& p) {
    // Scaling x by 2 gives det 2 and diagonal cofactors 1, 2, 2, hence rows (0.5, 0, 0), (0, 1,
    // 0), (0, 0, 1): the normal shrinks along the stretched axis and stays perpendicular to the
    // surface.
    const glm::mat3 m(model);
    const float c00 = m[1][1] * m[2][2] - m[2][1] * m[1][2];
    const float c01 = m[2][1] * m[0][2] - m[0][1] * m[2][2];
    const float c02 = m[0][1] * m[1][2] - m[1][1] * m[0][2];
    const float det = m[0][0] * c00 + m[1][0] * c01 + m[2][0] * c02;
    // Cofactor matrix: cof[i][j] is the cofactor of column i, row j of m.
    glm::mat3 cof;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // The cyclic indices give the cofactor its sign without a (-1)^(i+j) factor. For i =
            // 0, j = 1 they are 1, 2, 2, 0, so the entry is m[1][2] * m[2][0] - m[2][2] * m[1][0].
            const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            cof[i][j] = m[i1][j1] * m[i2][j2] - m[i2][j1] * m[i1][j2];
        }
    }
    const float scale = std::fabs(det) > 1e-12f ? 1.0f / det : 1.0f;
    // Column k of the inverse = row k of the inverse transpose = (cof[0][k], cof[1][k],
    // cof[2][k]) / det.
    for (int k = 0; k < 3; ++k) {
        p.normal_rows[k][0] = cof[0][k] * scale;
        p.normal_rows[k][1] = cof[1][k] * scale;
        p.normal_rows[k][2] = cof[2][k] * scale;
    }
}

bool upload_texture_id(Bitmap* b, uint32_t& id) {
    if (!upload_bitmap(b)) return false;
    id = b->texture;
    return true;
}

// The light's direction of travel, normalised; a zero direction would make every lit pixel
// NaN, so it falls back to the default.
glm::vec3 light_travel(const Light3D& light) {
    const float len = glm::length(light.direction);
    // The negated comparison also catches a NaN length; the finite test catches components so
    // large that the length overflows.
    if (!(len > 1e-12f) || !std::isfinite(len)) return glm::normalize(Light3D().direction);
    return light.direction / len;
}

void fill_local_lights(MeshDrawParams& p, const std::vector<LocalLight3D>& lights,
                       const LocalShadowMap3D* shadows, const glm::vec3& camera_position) {
    set4(p.camera_position, camera_position, static_cast<float>(lights.size()));
    for (size_t i = 0; i < lights.size() && i < 16; ++i) {
        const LocalLight3D& l = lights[i];
        // A light takes four consecutive vectors: position and range, colour and outer cosine,
        // spot direction and falloff factor, then shadow slot with near and far. Light 2 starts at
        // locals[8].
        float(*e)[4] = &p.locals[4 * i];
        set4(e[0], l.position, std::max(0.001f, l.range));
        // Without an outer angle or a direction the light is a point light: its outer cosine stays
        // -1, which no angle falls below, and e[2] is not written.
        const bool spot = l.outer_deg > 0.0f && glm::dot(l.direction, l.direction) > 0.0f;
        float cos_outer = -1.0f;
        if (spot) {
            cos_outer = std::cos(glm::radians(std::min(l.outer_deg, 89.0f)));
            const float cos_inner =
                l.inner_deg < 0.0f ? 1.0f
                                   : std::cos(glm::radians(std::min(l.inner_deg, l.outer_deg)));
            const float diff = cos_inner - cos_outer;
            // The factor is the reciprocal of the cosine range between the cones. Inner 20 and
            // outer 30 degrees give 1 / (0.9397 - 0.8660), about 13.6. Equal angles would divide
            // by zero, so narrow ranges get a fixed steep factor.
            const float factor = diff < 0.001f ? 999.99994f : 1.0f / diff;
            set4(e[2], glm::normalize(l.direction), factor);
        }
        set4(e[1], l.colour * std::max(0.0f, l.intensity), cos_outer);
        // Slot -1 means the light casts no shadow; it is replaced below when the map has a slot
        // from 0 to 3 for it.
        set4(e[3], -1.0f, 0.0f, 0.0f, 0.0f);
        if (shadows) {
            const int s = shadows->slot_of_light[i];
            if (s >= 0 && s < 4)
                set4(e[3], static_cast<float>(s), shadows->near[s], shadows->far[s], 0);
        }
    }
}

void fill_local_shadows(MeshDrawParams& p, const LocalShadowMap3D& map) {
    const int casters = std::clamp(map.count, 0, 4);
    // Must run after the directional block, which writes the whole shadow vector and would reset
    // this count to 0. The feature bits test it to switch local shadows on.
    p.shadow[3] = static_cast<float>(casters);
    p.local_shadow_atlas = map.atlas ? map.atlas->texture : 0;
    for (int j = 0; j < casters; ++j) {
        const int faces = std::clamp(map.faces[j], 0, 6);
        for (int f = 0; f < faces; ++f)
            std::memcpy(p.local_faces[j][f], glm::value_ptr(map.face_matrix[j][f]),
                        sizeof(p.local_faces[j][f]));
    }
}

bool fill_pbr(MeshDrawParams& p, const Material& m) {
    if (m.metallic_roughness && !upload_texture_id(m.metallic_roughness, p.metallic_roughness)) {
        set_error("Unable to upload mesh metallic-roughness texture");
        return false;
    }
    // The leading 1 is the flag that mesh_feature_bits reads as PBR.
    set4(p.pbr, 1.0f, std::clamp(m.metallic, 0.0f, 1.0f), std::clamp(m.roughness, 0.0f, 1.0f),
         std::clamp(m.occlusion, 0.0f, 1.0f));
    // The fourth emissive float is left alone because it already holds the opacity of a blended
    // draw.
    p.emissive[0] = std::max(0.0f, m.emissive.x);
    p.emissive[1] = std::max(0.0f, m.emissive.y);
    p.emissive[2] = std::max(0.0f, m.emissive.z);
    return true;
}

void fill_terrain(MeshDrawParams& p, const Material& m) {
    const float* t = m.terrain_params;
    // Terrain reuses the normal rows for its parameters, replacing both the normals and the colour
    // channels stored in their fourth floats, so this must run after those are written.
    set4(p.normal_rows[0], t[7], t[8], t[9], -1.0f);
    set4(p.normal_rows[1], t[0], t[1], t[2], t[3]);
    set4(p.normal_rows[2], t[4], t[5], t[6], t[10]);
    const TerrainLayers* l = m.terrain_layers;
    // Without layers, macro[0] keeps its -1 and terrain_feature_bits leaves the macro layer off.
    if (!l || l->albedo_array == 0) return;
    p.terrain_albedo = l->albedo_array;
    p.terrain_normals = l->normal_array;
    for (int i = 0; i < 8; ++i) {
        set4(p.layers[i], static_cast<float>(l->layer_x[i]),
             static_cast<float>(std::max(l->layer_y[i], 1)), std::max(0.001f, l->layer_z[i]),
             static_cast<float>(std::max(l->layer_w[i], 1)));
        set4(p.averages[i], l->average_rgb[i][0], l->average_rgb[i][1], l->average_rgb[i][2],
             l->average_w[i]);
    }
    set4(p.macro, static_cast<float>(l->macro_x), std::max(0.001f, l->macro_y), l->macro_z, 0);
}

bool issue_draw(Renderer* r, const Mesh* mesh, const MeshDrawParams& p, uint32_t buffer,
                uint64_t count) {
    if (buffer != 0)
        return renderer_overrides(r, RendererOp::draw_mesh_instanced) &&
               r->draw_mesh_instanced(mesh->id, p, buffer, count);
    return renderer_overrides(r, RendererOp::draw_mesh) && r->draw_mesh(mesh->id, p);
}

}  // namespace

Bitmap* flat_normal_bitmap() {
    static Bitmap* bitmap = nullptr;
    static int owner = -1;  // display generation its texture belongs to
    const int generation = display_generation();
    if (bitmap && owner != generation) {
        // Its texture died with the old renderer: forget it without touching the new one.
        bitmap->texture = 0;
        bitmap->framebuffer = 0;
        destroy_bitmap(bitmap);
        bitmap = nullptr;
    }
    if (!bitmap) {
        bitmap = create_bitmap(1, 1);
        if (!bitmap) return nullptr;
        // Bytes 128, 128, 255 map from 0..1 to -1..1 as about (0.004, 0.004, 1), a normal pointing
        // straight out of the surface.
        putpixel(bitmap, 0, 0, Colour(128, 128, 255, 255));
        owner = generation;
    }
    return bitmap;
}

bool apply_pbr_camera(MeshDrawParams& p) {
    ActiveCameraInfo info;
    if (!active_camera_info(info)) return false;
    const CameraBasis b = camera_basis(info);
    // Right and up are scaled to the half extents of the view at distance 1, so forward + x *
    // right + y * up is the view ray for x and y in -1..1. At 90 degrees and 1920x1080 the right
    // vector has length 1.78.
    set4(p.camera_right, b.r * (b.t * b.aspect), 0.0f);
    set4(p.camera_up, b.u * b.t, 0.0f);
    set4(p.camera_forward, b.f, 0.0f);
    p.fog_view[2] = 1.0f / static_cast<float>(std::max(info.width, 1));
    p.fog_view[3] = 1.0f / static_cast<float>(std::max(info.height, 1));
    return true;
}

void apply_environment(MeshDrawParams& p, bool fog) {
    const FogState& f = fog_state();
    // Leaving early keeps fog_beta unwritten; a sum above zero is what the feature bits take as
    // fogged.
    if (!fog || !f.have_environment || f.beta[0] + f.beta[1] + f.beta[2] <= 0.0f) return;
    ActiveCameraInfo info;
    if (!active_camera_info(info)) return;
    set4(p.fog_colour, f.colour[0], f.colour[1], f.colour[2], 0.0f);
    set4(p.fog_beta, f.beta[0], f.beta[1], f.beta[2], 0.0f);
    const float t = std::tan(glm::radians(info.camera.fov_deg) * 0.5f);
    set4(p.fog_view,
         static_cast<float>(info.width) / static_cast<float>(std::max(info.height, 1)) * t, t,
         1.0f / static_cast<float>(std::max(info.width, 1)),
         1.0f / static_cast<float>(std::max(info.height, 1)));
}

}  // namespace detail

bool submit_mesh_draw(const Mesh* mesh, const glm::mat4& model, const Material& material,
                      uint32_t instance_buffer, uint64_t instance_count) {
    using namespace detail;
    Renderer* r = active_renderer();
    Active3D& active = active_3d();
    // A mesh of an earlier display names nothing in this renderer.
    const bool stale = mesh && mesh->id != 0 && mesh->generation != display_generation();
    if (!mesh || stale || !r || !active.surface) {
        const char* reason = stale ? ": the mesh belongs to a closed display"
                             : !r  ? ": no display is open"
                                   : "";
        set_error(std::string("draw_mesh requires a mesh and an active 3D surface") + reason);
        return false;
    }
    if (instance_buffer != 0 && material.terrain) {
        set_error("Terrain shading cannot be drawn with draw_mesh_instanced");
        return false;
    }
    const bool caster = shadow_caster_pass();
    // Blended, unlit and terrain materials cast no shadow, so skipping them counts as success.
    if (caster && (material.blend != 0 || !material.lit || material.terrain)) return true;

    MeshDrawParams p;
    // Neutral values for whatever the branches below do not reach: white light, PBR flag off, no
    // macro layer.
    set4(p.light_colour, 1.0f, 1.0f, 1.0f, 0.0f);
    set4(p.pbr, 0.0f, 1.0f, 1.0f, 1.0f);
    set4(p.macro, -1.0f, 1.0f, 0.0f, 0.0f);
    const RenderStyle3D style_value = render_style_3d();
    p.style = caster ? 0u : static_cast<uint32_t>(static_cast<int>(style_value));

    // Instanced draws pass an identity model, so mvp is then the plain view-projection.
    std::memcpy(p.mvp, glm::value_ptr(active.view_proj * model), sizeof(p.mvp));
    normal_rows(model, p);

    if (material.texture && !upload_texture_id(material.texture, p.texture)) {
        set_error("Unable to upload mesh texture");
        return false;
    }
    {
        Bitmap* normal =
            material.lit && material.normal_map ? material.normal_map : flat_normal_bitmap();
        if (!normal || !upload_texture_id(normal, p.normal_map)) {
            set_error("Unable to upload mesh normal map");
            return false;
        }
    }

    const Colour c = material.colour;
    // The tint travels in the fourth floats of the normal rows, which normal_rows leaves free.
    p.normal_rows[0][3] = c.r / 255.0f;
    p.normal_rows[1][3] = c.g / 255.0f;
    p.normal_rows[2][3] = c.b / 255.0f;
    p.cull = material.cull;
    if (material.terrain) {
        fill_terrain(p, material);
    } else if (material.blend != 0) {
        p.blend = material.blend == 2 ? 2 : 1;
        // The floor keeps the opacity above zero even for alpha 0; alpha 128 gives about 0.502.
        p.emissive[3] = std::max(0.0001f, c.a / 255.0f);
    }

    if (material.lit) {
        const Light3D light = get_light_3d();
        // The record wants the direction towards the light, hence the negated travel direction.
        set4(p.light, -light_travel(light), light.ambient);
        p.light_colour[0] = light.colour.x;
        p.light_colour[1] = light.colour.y;
        p.light_colour[2] = light.colour.z;
    } else {
        // Full ambient with no light direction leaves an unlit colour undimmed.
        p.light[3] = 1.0f;
    }
    p.light_colour[3] = material.alpha_cutoff;

    if (caster) {
        // 2 sets both the caster and the shadow feature bit, while a receiver's 1 sets just the
        // latter.
        p.shadow[0] = 2.0f;
        p.cull = 2;
        if (!issue_draw(r, mesh, p, instance_buffer, instance_count)) {
            set_error("Backend failed to draw the shadow caster");
            return false;
        }
        return true;
    }

    apply_environment(p, material.fog);

    const bool pbr = material.lit && material.pbr;
    if (!material.lit) {
        if (p.style != 0) apply_pbr_camera(p);
    } else {
        const ShadowState& shadows = shadow_state();
        // A map of an earlier display names textures of nothing, or of the new renderer.
        const int generation = display_generation();
        const bool directional =
            shadows.map && shadows.map->surface && shadows.map->generation == generation;
        const std::vector<LocalLight3D>& locals = local_lights_3d();
        const bool has_locals = !locals.empty();
        if (!directional && !has_locals) {
            if (pbr) {
                // If the camera block cannot be filled the draw goes on without PBR; a failed
                // texture upload abandons it.
                if (apply_pbr_camera(p) && !fill_pbr(p, material)) return false;
            } else if (p.style != 0) {
                apply_pbr_camera(p);
            }
        } else if (apply_pbr_camera(p)) {
            const bool local_shadows = has_locals && shadows.local && shadows.local->count > 0 &&
                                       shadows.local->generation == generation;
            const glm::vec3 eye = active.camera.position;
            if (directional) {
                const ShadowMap3D& map = *shadows.map;
                set4(p.shadow, 1.0f, shadows.bias, map.texel, 0.0f);
                p.shadow_map = map.surface->bitmap ? map.surface->bitmap->texture : 0;
                std::memcpy(p.shadow_matrix, glm::value_ptr(map.light_matrix),
                            sizeof(p.shadow_matrix));
                // The w of 0 means no local lights; fill_local_lights overwrites it with their
                // number, so it has to come second.
                set4(p.camera_position, eye, 0.0f);
            }
            if (has_locals)
                fill_local_lights(p, locals, local_shadows ? shadows.local : nullptr, eye);
            if (local_shadows) fill_local_shadows(p, *shadows.local);
            if (pbr && !fill_pbr(p, material)) return false;
        }
    }

    if (!issue_draw(r, mesh, p, instance_buffer, instance_count)) {
        set_error("Unable to draw mesh on the active graphics backend");
        return false;
    }
    // Reached after a successful draw outside the caster pass, so failed draws and shadow casters
    // are not counted.
    FrameCounters* counters = frame_counters();
    if (instance_buffer != 0) {
        counters->instanced_draws += 1;
        counters->instances += static_cast<uint32_t>(instance_count);
    } else {
        counters->meshes += 1;
    }
    if (p.blend != 0) counters->blended_draws += 1;
    return true;
}

bool draw_mesh(const Mesh* mesh, const glm::mat4& model, const Material& material) {
    return submit_mesh_draw(mesh, model, material, 0, 0);
}

}  // namespace tv
