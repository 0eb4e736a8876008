// surface3d_records.h: the per-draw records the 3D front end fills for the backends. Every
// backend copies runs of them byte for byte into its own constant blocks, so each offset is
// fixed here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv::detail {

// One instance as the GPU reads it.
struct InstanceGpu {
    float model[16] = {};  // column-major
    float colour[4] = {};  // the Colour bytes / 255
};
static_assert(sizeof(InstanceGpu) == 80, "InstanceGpu is twenty floats");
static_assert(offsetof(InstanceGpu, model) == 0, "InstanceGpu layout");
static_assert(offsetof(InstanceGpu, colour) == 64, "InstanceGpu layout");

// Everything one mesh draw needs: 810 four-byte words, zero-filled per draw.
struct MeshDrawParams {
    float mvp[16] = {};
    float normal_rows[3][4] = {};  // xyz inverse-transpose rows, w colour rgb
    float light[4] = {};
    uint32_t texture = 0;
    uint32_t normal_map = 0;
    int32_t cull = 0;   // 0 back, 1 front, 2 none
    int32_t blend = 0;  // 0 opaque, 1 alpha, 2 additive
    float fog_colour[4] = {};
    float fog_beta[4] = {};
    float fog_view[4] = {};
    float light_colour[4] = {};  // w alpha cutoff
    uint32_t style = 0;
    float pbr[4] = {};
    float emissive[4] = {};
    float camera_right[4] = {};
    float camera_up[4] = {};
    float camera_forward[4] = {};
    float camera_position[4] = {};     // w number of local lights
    float locals[64][4] = {};          // four float4 per local light
    float local_faces[4][6][16] = {};  // one array of 160 float4 with `locals`
    float shadow_matrix[16] = {};
    float shadow[4] = {};  // mode, bias, texel, local casters
    uint32_t shadow_map = 0;
    uint32_t local_shadow_atlas = 0;
    uint32_t metallic_roughness = 0;
    uint32_t terrain_albedo = 0;  // non-zero selects terrain shading
    uint32_t terrain_normals = 0;
    float layers[8][4] = {};
    float averages[8][4] = {};
    float macro[4] = {};
};
static_assert(sizeof(MeshDrawParams) == 3240, "MeshDrawParams is 810 words");
static_assert(offsetof(MeshDrawParams, mvp) == 0, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, normal_rows) == 64, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, light) == 112, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, texture) == 128, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, normal_map) == 132, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, cull) == 136, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, blend) == 140, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, fog_colour) == 144, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, fog_beta) == 160, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, fog_view) == 176, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, light_colour) == 192, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, style) == 208, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, pbr) == 212, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, emissive) == 228, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, camera_right) == 244, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, camera_up) == 260, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, camera_forward) == 276, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, camera_position) == 292, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, locals) == 308, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, local_faces) == 1332, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, local_faces) ==
                  offsetof(MeshDrawParams, locals) + sizeof(MeshDrawParams::locals),
              "locals and local_faces are one array of 160 float4");
static_assert(offsetof(MeshDrawParams, shadow_matrix) == 2868, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, shadow) == 2932, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, shadow_map) == 2948, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, local_shadow_atlas) == 2952, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, metallic_roughness) == 2956, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, terrain_albedo) == 2960, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, terrain_normals) == 2964, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, layers) == 2968, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, averages) == 3096, "MeshDrawParams layout");
static_assert(offsetof(MeshDrawParams, macro) == 3224, "MeshDrawParams layout");

// The sky draw: 28 float4, zero-filled, uploaded whole.
struct SkyDrawParams {
    float rows[28][4] = {};
};
static_assert(sizeof(SkyDrawParams) == 448, "SkyDrawParams is 28 float4");

}  // namespace tv::detail
