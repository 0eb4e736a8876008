// surface3d_features.h: which features a mesh or terrain draw uses, as bits that pick the
// program build every backend makes for that set (a software rasteriser pays for both sides of
// every uniform branch, so each backend compiles the unused features out).
#pragma once

#include "fx3d/surface3d_records.h"

#include <cstdint>

namespace tv::detail {
// Bit 0 first: texture, alpha cutoff, shadow caster, shadow, PBR, local lights, local shadows,
// fog, normal style, normal map.
constexpr int mesh_feature_count = 10;
// Bit 0 first: macro layer, layer normals, shadow, local lights, local shadows, fog, normal style.
constexpr int terrain_feature_count = 7;

// `textured`: a texture of the draw's own is sampled; `normal_mapped`: its normal map is
// sampled (a one-texel map is read as a value instead).
uint32_t mesh_feature_bits(const MeshDrawParams& p, bool textured, bool normal_mapped);
uint32_t terrain_feature_bits(const MeshDrawParams& p);
}  // namespace tv::detail
