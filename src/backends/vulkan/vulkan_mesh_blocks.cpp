// vulkan_mesh_blocks.cpp: the push and environment blocks of Vulkan mesh and terrain draws.
#include "backends/vulkan/vulkan_mesh_blocks.h"

#include <cstring>
#include <initializer_list>

namespace tv::detail {

namespace {

constexpr uint64_t light_bytes = 64;         // four float4 per local light
constexpr uint64_t shadow_face_bytes = 384;  // six float4x4 per shadowed local light
constexpr uint64_t mesh_lights_offset = 240;
constexpr uint64_t mesh_faces_offset = 1264;
constexpr uint64_t terrain_lights_offset = 448;
constexpr uint64_t terrain_faces_offset = 1472;

void put(float* block, uint64_t byte_offset, const void* from, uint64_t bytes) {
    std::memcpy(reinterpret_cast<unsigned char*>(block) + byte_offset, from, bytes);
}

// One field of a block: where it goes and the bytes it takes from the draw's parameters.
struct Field {
    uint64_t offset;
    const void* from;
    uint64_t bytes;
};

// The fixed part of a block, field by field in the order of its layout.
void put_fields(float* block, std::initializer_list<Field> fields) {
    for (const Field& f : fields) put(block, f.offset, f.from, f.bytes);
}

// The lights and, when asked for, the shadow faces after the fixed part; returns the size.
uint64_t put_lights(float* block, const MeshDrawParams& p, uint64_t lights_offset,
                    uint64_t faces_offset) {
    const int lights = environment_light_count(p.camera_position[3]);
    put(block, lights_offset, p.locals, light_bytes * static_cast<uint64_t>(lights));
    if (!(p.shadow[3] >= 0.5f)) return lights_offset + light_bytes * static_cast<uint64_t>(lights);
    const int shadows = environment_shadow_count(p.shadow[3]);
    put(block, faces_offset, p.local_faces, shadow_face_bytes * static_cast<uint64_t>(shadows));
    return faces_offset + shadow_face_bytes * static_cast<uint64_t>(shadows);
}

}  // namespace

int mesh_pipeline_slot(int32_t blend, int32_t cull) {
    if (cull < 0 || cull > 2) return -1;
    return 3 * static_cast<int>(mesh_blend(blend)) + cull;
}

void remap_depth_row(float* m) {
    for (int column = 0; column < 4; ++column) {
        float* z = m + 4 * column + 2;
        z[0] = 0.5f * (z[0] + z[1]);
    }
}

int environment_light_count(float count) {
    // NaN and negatives carry no lights.
    if (!(count > 0.0f)) return 0;
    return count >= 16.0f ? 16 : static_cast<int>(count);
}

int environment_shadow_count(float count) {
    if (!(count >= 0.5f)) return 0;
    return count >= 4.0f ? 4 : static_cast<int>(count);
}

uint64_t fill_mesh_environment(float* block, const MeshDrawParams& p) {
    const float style = static_cast<float>(p.style);
    put_fields(block, {{0, p.light_colour, 16},
                       {16, p.fog_colour, 16},
                       {32, p.fog_beta, 16},
                       {48, p.fog_view, 16},
                       {64, p.pbr, 16},
                       {80, p.emissive, 16},
                       {96, p.camera_right, 16},
                       {112, p.camera_up, 16},
                       {128, p.camera_forward, 12},
                       {140, &style, 4},
                       {144, p.camera_position, 16},
                       {160, p.shadow, 16},
                       {176, p.shadow_matrix, 64}});
    return put_lights(block, p, mesh_lights_offset, mesh_faces_offset);
}

uint64_t fill_terrain_environment(float* block, const MeshDrawParams& p) {
    std::memset(block, 0, terrain_environment_max_bytes);
    const float normals = p.terrain_normals != 0 ? 1.0f : 0.0f;
    const float lights = static_cast<float>(environment_light_count(p.camera_position[3]));
    const float style = static_cast<float>(p.style);
    put_fields(block, {{0, p.light_colour, 16},
                       {16, p.fog_colour, 16},
                       {32, p.fog_beta, 16},
                       {48, p.fog_view, 16},
                       {64, p.layers, 128},
                       {192, p.averages, 128},
                       {320, p.macro, 12},
                       {332, &normals, 4},
                       {336, p.normal_rows[1], 12},
                       {348, &lights, 4},
                       {352, p.shadow, 16},
                       {368, p.shadow_matrix, 64},
                       {432, p.pbr, 12},
                       {444, &style, 4}});
    return put_lights(block, p, terrain_lights_offset, terrain_faces_offset);
}

void fill_mesh_push(float* vertex_push, float* fragment_push, const MeshDrawParams& p) {
    std::memcpy(vertex_push, p.mvp, 64);
    remap_depth_row(vertex_push);
    std::memcpy(vertex_push + 16, p.normal_rows, 48);
    std::memcpy(fragment_push, p.light, 16);
}

uint32_t mesh_features(const MeshDrawParams& p, bool one_texel_normals) {
    // Without a texture of its own the default texture's white is sampled.
    return mesh_feature_bits(p, p.texture != 0, !one_texel_normals);
}

uint32_t terrain_features(const MeshDrawParams& p) { return terrain_feature_bits(p); }

}  // namespace tv::detail
