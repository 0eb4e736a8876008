// blending_test.cpp: the blend equations every backend translates: each 2D mode with its
// factors, and the encoding of a mesh draw's blend.
#include "core/blending.h"

#include <gtest/gtest.h>

#include <cstdint>

using tv::BlendMode;
using tv::detail::Blend2D;
using tv::detail::BlendFactor;

// Each row checks two steps: blend_2d turns a mode and the premultiplied flag into a Blend2D, then
// blend_2d_factors turns that result into four factors.
TEST(Blend2D, EveryModeAndItsFactors) {
    struct Case {
        const char* name;
        BlendMode mode;
        bool premultiplied;
        Blend2D blend;
        BlendFactor src, dst, src_alpha, dst_alpha;
    };
    using F = BlendFactor;
    // The flag matters for Alpha and for values outside the enum, here 9 and -1, which are handled
    // as Alpha; Additive gives the same result either way. With the source and destination terms
    // added, a source of 0.8 at alpha 0.25 over 0.4 gives 0.2 + 0.3 = 0.5 under Alpha, and Screen
    // of 0.5 over 0.5 gives 0.5 + 0.25 = 0.75.
    const Case cases[] = {
        {"alpha", BlendMode::Alpha, false, Blend2D::Alpha, F::SrcAlpha, F::OneMinusSrcAlpha, F::One,
         F::OneMinusSrcAlpha},
        {"alpha premultiplied", BlendMode::Alpha, true, Blend2D::Premultiplied, F::One,
         F::OneMinusSrcAlpha, F::One, F::OneMinusSrcAlpha},
        {"additive", BlendMode::Additive, false, Blend2D::Additive, F::One, F::One, F::One, F::One},
        {"additive ignores premultiplied", BlendMode::Additive, true, Blend2D::Additive, F::One,
         F::One, F::One, F::One},
        {"multiply", BlendMode::Multiply, false, Blend2D::Multiply, F::DstColour,
         F::OneMinusSrcAlpha, F::One, F::OneMinusSrcAlpha},
        {"screen", BlendMode::Screen, false, Blend2D::Screen, F::One, F::OneMinusSrcColour, F::One,
         F::OneMinusSrcAlpha},
        {"premultiplied", BlendMode::Premultiplied, false, Blend2D::Premultiplied, F::One,
         F::OneMinusSrcAlpha, F::One, F::OneMinusSrcAlpha},
        {"past the last", static_cast<BlendMode>(9), false, Blend2D::Alpha, F::SrcAlpha,
         F::OneMinusSrcAlpha, F::One, F::OneMinusSrcAlpha},
        {"past the last, premultiplied", static_cast<BlendMode>(9), true, Blend2D::Premultiplied,
         F::One, F::OneMinusSrcAlpha, F::One, F::OneMinusSrcAlpha},
        {"negative, premultiplied", static_cast<BlendMode>(-1), true, Blend2D::Premultiplied,
         F::One, F::OneMinusSrcAlpha, F::One, F::OneMinusSrcAlpha},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Blend2D blend = tv::detail::blend_2d(c.mode, c.premultiplied);
        EXPECT_EQ(blend, c.blend);
        const auto f = tv::detail::blend_2d_factors(blend);
        EXPECT_EQ(f.src_colour, c.src);
        EXPECT_EQ(f.dst_colour, c.dst);
        EXPECT_EQ(f.src_alpha, c.src_alpha);
        EXPECT_EQ(f.dst_alpha, c.dst_alpha);
    }
}

TEST(MeshBlend, OneEncodingOfTheDrawRecord) {
    using tv::detail::MeshBlend;
    using F = BlendFactor;
    // Only 0 and 1 have a meaning of their own; the other values tried, 2, 7 and -1, all come out
    // as Additive.
    const struct Case {
        const char* name;
        int32_t blend;
        MeshBlend kind;
    } cases[] = {
        {"0 opaque", 0, MeshBlend::Opaque},       {"1 alpha", 1, MeshBlend::Alpha},
        {"2 additive", 2, MeshBlend::Additive},   {"7 additive", 7, MeshBlend::Additive},
        {"-1 additive", -1, MeshBlend::Additive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tv::detail::mesh_blend(c.blend), c.kind);
    }
    const auto alpha = tv::detail::mesh_blend_factors(MeshBlend::Alpha);
    EXPECT_EQ(alpha.src_colour, F::SrcAlpha);
    EXPECT_EQ(alpha.dst_colour, F::OneMinusSrcAlpha);
    // Unlike the 2D additive mode, the source is scaled by its alpha: 0.8 at alpha 0.5 over 0.3
    // gives 0.4 + 0.3 = 0.7, where One and One would give 1.1.
    const auto additive = tv::detail::mesh_blend_factors(MeshBlend::Additive);
    EXPECT_EQ(additive.src_colour, F::SrcAlpha);
    EXPECT_EQ(additive.dst_colour, F::One);
    // Alpha is coverage: a mesh over an opaque surface leaves it opaque.
    for (const auto& f : {alpha, additive}) {
        // A mesh alpha of 0.25 over 1 gives 0.25 + 0.75 = 1, and over 0 it gives 0.25.
        EXPECT_EQ(f.src_alpha, F::One);
        EXPECT_EQ(f.dst_alpha, F::OneMinusSrcAlpha);
    }
}
