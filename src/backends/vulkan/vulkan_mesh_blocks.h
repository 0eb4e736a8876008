// vulkan_mesh_blocks.h: the GPU blocks of a Vulkan mesh draw built from its MeshDrawParams: the
// pipeline slot, the push blocks with the depth remap, and the mesh and terrain environment
// blocks. Pure functions, so their layouts are tested without a device.
#pragma once

#include "core/blending.h"
#include "fx3d/surface3d_features.h"

#include "fx3d/surface3d_records.h"

#include <cstdint>

namespace tv::detail {

constexpr uint64_t mesh_environment_max_bytes = 2800;
constexpr uint64_t terrain_environment_max_bytes = 3008;
constexpr int mesh_pipeline_slots = 9;

// Slot = 3 x blend class (core's mesh_blend: opaque, alpha, additive) + cull. -1 for a cull
// value outside 0..2.
int mesh_pipeline_slot(int32_t blend, int32_t cull);

// Maps OpenGL clip depth (-w..w) to Vulkan's (0..w): elements 2, 6, 10 and 14 of the
// column-major matrix become half the sum of themselves and the element after them.
void remap_depth_row(float* matrix);

// The local lights and shadowed local lights a block carries: the counts truncated toward
// zero and kept within 0..16 and 0..4; shadows only from 0.5 up.
int environment_light_count(float count);
int environment_shadow_count(float count);

// Writes the mesh environment block (room for 2800 bytes) and returns its size in bytes.
uint64_t fill_mesh_environment(float* block, const MeshDrawParams& params);
// Writes the terrain environment block (room for 3008 bytes, zero-filled by this call) and
// returns its size in bytes.
uint64_t fill_terrain_environment(float* block, const MeshDrawParams& params);

// The features of the mesh and terrain fragment programs a draw uses, one bit each in the order
// of the programs' specialisation constants, by the same tests the programs make of the blocks.
// `one_texel_normals`: the normal map is a single texel.
// The programs' names of the constants, bit 0 first.
constexpr const char* mesh_feature_names[mesh_feature_count] = {
    "HAS_TEXTURE",      "HAS_ALPHA_CUTOFF", "HAS_SHADOW_CASTER", "HAS_SHADOW",
    "HAS_PBR",          "HAS_LOCAL_LIGHTS", "HAS_LOCAL_SHADOWS", "HAS_FOG",
    "HAS_NORMAL_STYLE", "HAS_NORMAL_MAP",
};
constexpr const char* terrain_feature_names[terrain_feature_count] = {
    "HAS_MACRO",         "HAS_LAYER_NORMALS", "HAS_SHADOW",       "HAS_LOCAL_LIGHTS",
    "HAS_LOCAL_SHADOWS", "HAS_FOG",           "HAS_NORMAL_STYLE",
};
constexpr uint32_t all_mesh_features = (1u << mesh_feature_count) - 1;
constexpr uint32_t all_terrain_features = (1u << terrain_feature_count) - 1;
uint32_t mesh_features(const MeshDrawParams& params, bool one_texel_normals);
uint32_t terrain_features(const MeshDrawParams& params);

// The 112-byte vertex push block (remapped matrix, normal rows) and the 16-byte fragment one.
void fill_mesh_push(float* vertex_push, float* fragment_push, const MeshDrawParams& params);

}  // namespace tv::detail
