// blending.cpp: the 2D and mesh blend equations as factors.
#include "core/blending.h"

namespace tv::detail {

// Reduces a blend setting to one equation, then spells that equation out as source and destination
// factors, for 2D drawing and for meshes. Choosing and looking up are separate steps that keep no
// state, so a caller can use the chosen equation as an index and fetch its factors later.
Blend2D blend_2d(BlendMode mode, bool premultiplied) {
    switch (mode) {
    case BlendMode::Additive:
        return Blend2D::Additive;
    case BlendMode::Multiply:
        return Blend2D::Multiply;
    case BlendMode::Screen:
        return Blend2D::Screen;
    case BlendMode::Premultiplied:
        return Blend2D::Premultiplied;
    default:
        return premultiplied ? Blend2D::Premultiplied : Blend2D::Alpha;
    }
}

BlendFactors blend_2d_factors(Blend2D blend) {
    using F = BlendFactor;
    switch (blend) {
    case Blend2D::Premultiplied:
        return {F::One, F::OneMinusSrcAlpha, F::One, F::OneMinusSrcAlpha};
    case Blend2D::Additive:
        return {F::One, F::One, F::One, F::One};
    case Blend2D::Multiply:
        // Gives src * dst + dst * (1 - alpha): an opaque 0.5 over 0.8 leaves 0.4, and a source of
        // all zeros leaves the destination unchanged.
        return {F::DstColour, F::OneMinusSrcAlpha, F::One, F::OneMinusSrcAlpha};
    case Blend2D::Screen:
        return {F::One, F::OneMinusSrcColour, F::One, F::OneMinusSrcAlpha};
    case Blend2D::Alpha:
        break;
    }
    return {F::SrcAlpha, F::OneMinusSrcAlpha, F::One, F::OneMinusSrcAlpha};
}

MeshBlend mesh_blend(int32_t blend) {
    if (blend == 0) return MeshBlend::Opaque;
    return blend == 1 ? MeshBlend::Alpha : MeshBlend::Additive;
}

BlendFactors mesh_blend_factors(MeshBlend blend) {
    using F = BlendFactor;
    const F dst = blend == MeshBlend::Additive ? F::One : F::OneMinusSrcAlpha;
    return {F::SrcAlpha, dst, F::One, F::OneMinusSrcAlpha};
}

}  // namespace tv::detail
