// surface3d_features.cpp: the feature bits of mesh and terrain draws, one key for every backend.
#include "fx3d/surface3d_features.h"

#include <initializer_list>

namespace tv::detail {
namespace {
uint32_t bits_of(std::initializer_list<bool> used) {
    uint32_t bits = 0, bit = 1;
    for (bool u : used) {
        if (u) bits |= bit;
        bit <<= 1;
    }
    return bits;
}

bool fogged(const MeshDrawParams& p) {
    return p.fog_beta[0] + p.fog_beta[1] + p.fog_beta[2] > 0.0f;
}
}  // namespace

uint32_t mesh_feature_bits(const MeshDrawParams& p, bool textured, bool normal_mapped) {
    return bits_of({
        textured,
        p.light_colour[3] > 0.0f,
        p.shadow[0] > 1.5f,
        p.shadow[0] > 0.5f,
        p.pbr[0] > 0.5f,
        p.camera_position[3] >= 1.0f,
        p.camera_position[3] >= 1.0f && p.shadow[3] > 0.5f,
        fogged(p),
        p.style == 1,
        normal_mapped,
    });
}

uint32_t terrain_feature_bits(const MeshDrawParams& p) {
    return bits_of({
        p.macro[0] >= 0.0f && p.macro[2] > 0.0f,  // at strength 0 the macro layer scales by 1
        p.terrain_normals != 0,
        p.shadow[0] > 0.5f,
        p.camera_position[3] >= 1.0f,
        p.camera_position[3] >= 1.0f && p.shadow[3] > 0.5f,
        fogged(p),
        p.style == 1,
    });
}
}  // namespace tv::detail
