// gl2d_test.cpp: the 2D projection, loop and fan decomposition, and the CPU mipmap chain.
#include "core/display_internal.h"
#include "core/gl2d.h"

#include <gtest/gtest.h>

#include <vector>

using tv::detail::PrimitiveType;
using tv::detail::Vertex2D;

// The matrix is in column-major order, with the scales at 0 and 5 and the translation at 12 and
// 13. The y scale is negative because pixel rows run downwards: pixel (0, 0) goes to (-1, 1), and
// (960, 720) goes to (960 * 2 / 960 - 1, 1 - 720 * 2 / 720) = (1, -1).
TEST(OrthoMatrix, MapsPixelsToClipSpace) {
    float m[16];
    tv::detail::gl2d_ortho_matrix(960, 720, m);
    const float expected[16] = {2.0f / 960, 0, 0,  0, 0,  -2.0f / 720, 0, 0,
                                0,          0, -1, 0, -1, 1,           0, 1};
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(m[i], expected[i]) << "element " << i;
}

TEST(OrthoMatrix, AppliesScreenOffsetAndDegenerateSizes) {
    float m[16];
    // The offset is in pixels and shared by the whole process. 96 of 960 moves the image right by
    // 0.2 in clip space, giving -0.8, and 72 of 720 moves it down to 0.8.
    tv::detail::set_screen_offset(96.0f, 72.0f);
    tv::detail::gl2d_ortho_matrix(960, 720, m);
    EXPECT_FLOAT_EQ(m[12], 2.0f * 96.0f / 960.0f - 1.0f);
    EXPECT_FLOAT_EQ(m[13], 1.0f - 2.0f * 72.0f / 720.0f);
    // A size of zero or less gives a scale of 0 instead of a division by zero. The offset is still
    // set here, yet the translation is the plain -1 and 1, so it is left out as well.
    tv::detail::gl2d_ortho_matrix(0, -3, m);
    EXPECT_EQ(m[0], 0.0f);
    EXPECT_EQ(m[5], 0.0f);
    EXPECT_EQ(m[12], -1.0f);
    EXPECT_EQ(m[13], 1.0f);
    // Put back, because later tests in this process expect no offset.
    tv::detail::set_screen_offset(0.0f, 0.0f);
}

namespace {
// Each vertex carries its own index in x, so indices_of can read from the output which input
// vertices were used and in what order.
std::vector<Vertex2D> numbered(int n) {
    std::vector<Vertex2D> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)].x = static_cast<float>(i);
    return v;
}

std::vector<int> indices_of(const std::vector<Vertex2D>& v) {
    std::vector<int> out;
    for (const Vertex2D& x : v) out.push_back(static_cast<int>(x.x));
    return out;
}
}  // namespace

TEST(Decomposition, TableOfTypesAndCounts) {
    struct Case {
        const char* name;
        int type;
        int count;
        int out_type;  // -1: left unchanged
        std::vector<int> out;
    };
    // A loop of n vertices, two or more, becomes n lines and so 2n vertices; a fan of n, three or
    // more, becomes n - 2 triangles that share vertex 0, so five give 9 vertices. Loops and fans
    // that are too short still set the output type, while a bad type or count changes nothing.
    const Case cases[] = {
        {"points pass through", 0, 3, 0, {0, 1, 2}},
        {"lines pass through", 1, 4, 1, {0, 1, 2, 3}},
        {"triangles pass through", 3, 3, 3, {0, 1, 2}},
        {"loop of three closes", 2, 3, 1, {0, 1, 1, 2, 2, 0}},
        {"loop of two", 2, 2, 1, {0, 1, 1, 0}},
        {"loop of one appends nothing", 2, 1, 1, {}},
        {"fan of three", 4, 3, 3, {0, 1, 2}},
        {"fan of four", 4, 4, 3, {0, 1, 2, 0, 2, 3}},
        {"fan of five", 4, 5, 3, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {"fan of two appends nothing", 4, 2, 3, {}},
        {"zero count", 3, 0, -1, {}},
        {"negative count", 0, -4, -1, {}},
        {"type five", 5, 3, -1, {}},
        {"negative type", -1, 3, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At least one vertex is made, so that the zero and negative counts are refused for
        // themselves and not because of a null pointer.
        const auto in = numbered(std::max(c.count, 1));
        std::vector<Vertex2D> out;
        // A value that no type has, so an output type left untouched can be told from one that was
        // written.
        auto out_type = static_cast<PrimitiveType>(99);
        tv::detail::append_decomposed_vertices(static_cast<PrimitiveType>(c.type), in.data(),
                                               c.count, out_type, out);
        EXPECT_EQ(static_cast<int>(out_type), c.out_type == -1 ? 99 : c.out_type);
        EXPECT_EQ(indices_of(out), c.out);
    }
}

TEST(Decomposition, NullVerticesAndAppending) {
    std::vector<Vertex2D> out(2);
    PrimitiveType t = PrimitiveType::Points;
    tv::detail::append_decomposed_vertices(PrimitiveType::Triangles, nullptr, 3, t, out);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(t, PrimitiveType::Points);
    const auto in = numbered(3);
    tv::detail::append_decomposed_vertices(PrimitiveType::LineLoop, in.data(), 3, t, out);
    // The loop of three adds 3 lines of 2 vertices to the 2 already there.
    EXPECT_EQ(out.size(), 8u);  // appended after what was there
}

TEST(Decomposition, AGrowingBatchReallocatesRarely) {
    // Ten thousand sprites as fans of four: an exact reserve per call would copy the batch on
    // every append.
    for (PrimitiveType type : {PrimitiveType::TriangleFan, PrimitiveType::LineLoop}) {
        SCOPED_TRACE(static_cast<int>(type));
        const auto quad = numbered(4);
        std::vector<Vertex2D> out;
        PrimitiveType t = type;
        int reallocations = 0;
        for (int i = 0; i < 10000; ++i) {
            const Vertex2D* before = out.data();
            tv::detail::append_decomposed_vertices(type, quad.data(), 4, t, out);
            // A vector allocates its new storage before it frees the old, so a changed address
            // means one reallocation.
            if (out.data() != before) ++reallocations;
        }
        // Growth by a constant factor needs only a few dozen steps at most to reach the 60000
        // vertices of the fans or the 80000 of the loops; exact reserves would take thousands.
        EXPECT_LT(reallocations, 40);
    }
}

TEST(MipChain, SizesOfLevels) {
    struct Case {
        const char* name;
        int w, h;
        size_t bytes;
    };
    // The base image is not part of the chain. Each level halves both sides, rounding down but not
    // below 1, at 4 bytes a texel: 5x3 gives 2x1 and 1x1, so 12 bytes.
    const Case cases[] = {
        {"1x1 has no levels", 1, 1, 0},
        {"4x1 gives 2x1 and 1x1", 4, 1, 12},
        {"2x2 gives 1x1", 2, 2, 4},
        {"8x8", 8, 8, (16 + 4 + 1) * 4},
        {"5x3 floors", 5, 3, (2 * 1 + 1 * 1) * 4},
        {"zero width", 0, 4, 0},
        {"negative height", 4, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sides are raised to at least 1, so the cases with bad sizes still pass a valid pointer
        // and are refused for their size.
        std::vector<uint8_t> image(static_cast<size_t>(std::max(c.w, 1) * std::max(c.h, 1) * 4), 7);
        EXPECT_EQ(tv::detail::build_mip_chain(image.data(), c.w, c.h).size(), c.bytes);
    }
    EXPECT_TRUE(tv::detail::build_mip_chain(nullptr, 4, 4).empty());
}

TEST(MipChain, TransparentTexelsDoNotBleed) {
    // The top row is opaque red and the bottom row transparent green. Colour is weighted by alpha,
    // so green adds nothing and red stays 255; alpha itself is a plain mean, 510 / 4 = 127.5,
    // rounded to 128.
    const uint8_t image[16] = {255, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0};
    const auto mip = tv::detail::build_mip_chain(image, 2, 2);
    ASSERT_EQ(mip.size(), 4u);
    EXPECT_EQ(mip[0], 255);
    EXPECT_EQ(mip[1], 0);
    EXPECT_EQ(mip[2], 0);
    EXPECT_EQ(mip[3], 128);
}

TEST(MipChain, FullyTransparentUsesPlainMeanAndOddEdgesClamp) {
    // 3x1: level 1 is 1x1 from columns 0 and 1; all transparent, so the plain rounded mean.
    const uint8_t image[12] = {10, 20, 30, 0, 11, 21, 31, 0, 200, 200, 200, 0};
    const auto mip = tv::detail::build_mip_chain(image, 3, 1);
    ASSERT_EQ(mip.size(), 4u);
    // The only row is read twice, and the + 2 rounds to nearest: 44 / 4 = 11. The 200 in the third
    // column takes no part, as halving 3 rounds down to one texel.
    EXPECT_EQ(mip[0], (10 + 11 + 10 + 11 + 2) / 4);
    EXPECT_EQ(mip[3], 0);
    // 1x3: the single column is read twice (clamped), rows 0 and 1 averaged, alpha-weighted.
    const uint8_t column[12] = {0, 0, 0, 255, 100, 100, 100, 255, 50, 50, 50, 255};
    const auto m2 = tv::detail::build_mip_chain(column, 1, 3);
    ASSERT_EQ(m2.size(), 4u);
    // The weights add up to 4 * 255 = 1020 and 510 is half of that, for rounding: 51510 / 1020
    // gives 50. The third row is left out.
    EXPECT_EQ(m2[0], (0 * 255 * 2 + 100 * 255 * 2 + 510) / 1020);
}
