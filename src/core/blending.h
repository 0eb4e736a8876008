// blending.h: the blend equations every backend translates into its own API: the five of 2D
// drawing and the three of a 3D mesh draw, as the factors of one equation each.
#pragma once

#include "core/types.h"

#include <cstdint>

namespace tv::detail {

// The five blend equations of 2D drawing; every BlendMode and premultiplied setting is one.
enum class Blend2D : uint8_t { Alpha, Premultiplied, Additive, Multiply, Screen };
constexpr int blend_2d_count = 5;
// A mode past the last behaves as alpha blending, and premultiplied alpha turns alpha blending
// into the premultiplied equation, for every primitive.
Blend2D blend_2d(BlendMode mode, bool premultiplied);

enum class BlendFactor : uint8_t {
    Zero,
    One,
    SrcAlpha,
    OneMinusSrcAlpha,
    DstColour,
    OneMinusSrcColour
};
struct BlendFactors {
    BlendFactor src_colour, dst_colour, src_alpha, dst_alpha;
};
// The alpha channel is always composited as coverage (ONE, ONE_MINUS_SRC_ALPHA; additive adds
// it), so drawing into an opaque target leaves it opaque whatever the colour equation.
BlendFactors blend_2d_factors(Blend2D blend);

// How a 3D mesh draw blends (the draw record's `blend`): 0 opaque (blending off, depth
// written), 1 alpha blending, any other value additive (the 3D layer sends only the three).
enum class MeshBlend : uint8_t { Opaque, Alpha, Additive };
constexpr int mesh_blend_count = 3;
MeshBlend mesh_blend(int32_t blend);
// The factors of a blended mesh (alpha composited as coverage, as in 2D); an opaque mesh draws
// with blending off.
BlendFactors mesh_blend_factors(MeshBlend blend);

}  // namespace tv::detail
