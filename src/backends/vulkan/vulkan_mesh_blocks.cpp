// vulkan_mesh_blocks.cpp: the push and environment blocks of Vulkan mesh and terrain draws.
#include "backends/vulkan/vulkan_mesh_blocks.h"

#include <cstring>

namespace tv::detail {

namespace {

constexpr uint64_t light_bytes = 64;           // four float4 per local light
constexpr uint64_t shadow_face_bytes = 384;    // six float4x4 per shadowed local light
constexpr uint64_t mesh_lights_offset = 240;
constexpr uint64_t mesh_faces_offset = 1264;
constexpr uint64_t terrain_lights_offset = 448;
constexpr uint64_t terrain_faces_offset = 1472;

void put(float* block, uint64_t byte_offset, const void* from, uint64_t bytes) {
    std::memcpy(reinterpret_cast<unsigned char*>(block) + byte_offset, from, bytes);
}

void put_float(float* block, uint64_t byte_offset, float v) { put(block, byte_offset, &v, 4); }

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
    const uint32_t b = static_cast<uint32_t>(blend);
    const int blend_class = b == 0 ? 0 : b == 1 ? 1 : 2;
    return 3 * blend_class + cull;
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
    put(block, 0, p.light_colour, 16);
    put(block, 16, p.fog_colour, 16);
    put(block, 32, p.fog_beta, 16);
    put(block, 48, p.fog_view, 16);
    put(block, 64, p.pbr, 16);
    put(block, 80, p.emissive, 16);
    put(block, 96, p.camera_right, 16);
    put(block, 112, p.camera_up, 16);
    put(block, 128, p.camera_forward, 12);
    put_float(block, 140, static_cast<float>(p.style));
    put(block, 144, p.camera_position, 16);
    put(block, 160, p.shadow, 16);
    put(block, 176, p.shadow_matrix, 64);
    return put_lights(block, p, mesh_lights_offset, mesh_faces_offset);
}

uint64_t fill_terrain_environment(float* block, const MeshDrawParams& p) {
    std::memset(block, 0, terrain_environment_max_bytes);
    put(block, 0, p.light_colour, 16);
    put(block, 16, p.fog_colour, 16);
    put(block, 32, p.fog_beta, 16);
    put(block, 48, p.fog_view, 16);
    put(block, 64, p.layers, 128);
    put(block, 192, p.averages, 128);
    put(block, 320, p.macro, 12);
    put_float(block, 332, p.terrain_normals != 0 ? 1.0f : 0.0f);
    put(block, 336, p.normal_rows[1], 12);
    put_float(block, 348, static_cast<float>(environment_light_count(p.camera_position[3])));
    put(block, 352, p.shadow, 16);
    put(block, 368, p.shadow_matrix, 64);
    put(block, 432, p.pbr, 12);
    put_float(block, 444, static_cast<float>(p.style));
    return put_lights(block, p, terrain_lights_offset, terrain_faces_offset);
}

void fill_mesh_push(float* vertex_push, float* fragment_push, const MeshDrawParams& p) {
    std::memcpy(vertex_push, p.mvp, 64);
    remap_depth_row(vertex_push);
    std::memcpy(vertex_push + 16, p.normal_rows, 48);
    std::memcpy(fragment_push, p.light, 16);
}

}  // namespace tv::detail
