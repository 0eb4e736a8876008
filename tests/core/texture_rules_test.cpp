// texture_rules_test.cpp: the mip chain, level sizes, compressed level bytes and the descriptor
// refusals that every backend and the DDS loader share.
#include "core/texture_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace {

using tv::detail::CompressedFormat;
using tv::detail::CompressedTextureDesc;
using tv::detail::TextureArrayDesc;
using tv::detail::TextureDesc;
using tv::detail::TextureFilter;

// The larger side sets the chain length and each step halves it, rounding down, until it is 1. For
// 300x200 the width runs 300, 150, 75, 37, 18, 9, 4, 2, 1, which makes 9 levels.
TEST(TextureRules, ChainLengthsAndLevelSides) {
    struct Case {
        const char* name;
        int width, height, levels;
    };
    // The long side comes first in some rows and second in another: a length taken from the width
    // alone would give 1 for 1x1024 where 11 is expected. The last row pins the far end of int, 31
    // levels.
    const Case cases[] = {
        {"1x1", 1, 1, 1},
        {"2x1", 2, 1, 2},
        {"3x3", 3, 3, 2},
        {"300x200", 300, 200, 9},
        {"256x64", 256, 64, 9},
        {"tall 1x1024", 1, 1024, 11},
        {"16384 square", 16384, 16384, 15},
        {"largest int", std::numeric_limits<int>::max(), 1, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tv::detail::full_mip_chain_levels(c.width, c.height), c.levels);
        // The chain's last level is 1 x 1 and the one before it is not.
        EXPECT_EQ(tv::detail::mip_level_side(c.width, c.levels - 1), 1);
        EXPECT_EQ(tv::detail::mip_level_side(c.height, c.levels - 1), 1);
        // A chain of one level has nothing before its last, and levels - 2 would be -1.
        if (c.levels > 1) {
            // The larger of the two sides is compared because the short one reaches 1 early and
            // then stays there: level 7 of 256x64 is 2x1, so a check on the height alone would
            // fail.
            EXPECT_GT(std::max(tv::detail::mip_level_side(c.width, c.levels - 2),
                               tv::detail::mip_level_side(c.height, c.levels - 2)),
                      1);
        }
    }
    // 300 goes to 150, 75 and 37; the half texel of 37.5 is dropped.
    EXPECT_EQ(tv::detail::mip_level_side(300, 3), 37);
    // Level 40 is also past the width of a 32-bit int, where a plain shift would be undefined, so
    // the level has to be bounded before any shift.
    EXPECT_EQ(tv::detail::mip_level_side(300, 40), 1) << "a level past any chain is 1 texel";
    EXPECT_EQ(tv::detail::mip_level_side(300, -1), 1);
}

// A block covers 4x4 texels and costs the same when only partly used, so sides are halved first
// and then rounded up to whole blocks. At 16x8 the levels take 8, 2, 1, 1 and 1 blocks, which BC1
// stores in 64, 16, 8, 8 and 8 bytes.
TEST(TextureRules, CompressedLevelBytes) {
    struct Case {
        const char* name;
        CompressedFormat format;
        int width, height, levels;
        uint64_t first_level, chain;
    };
    // The last row guards the width of the arithmetic: a side of 2^30 is 2^28 blocks, so the level
    // has 2^56 blocks of 16 bytes, or 2^60 bytes, which 32-bit products would lose.
    const Case cases[] = {
        // 4 blocks, then 1, then 1.
        {"BC1 5x5, 3 levels", CompressedFormat::BC1, 5, 5, 3, 32, 48},
        {"BC1 6x6, 3 levels", CompressedFormat::BC1, 6, 6, 3, 32, 48},
        {"BC3 8x4, 1 level", CompressedFormat::BC3, 8, 4, 1, 32, 32},
        {"BC7 4x4, 3 levels: small levels take a whole block", CompressedFormat::BC7, 4, 4, 3, 16,
         48},
        {"BC7 1x1", CompressedFormat::BC7, 1, 1, 1, 16, 16},
        {"BC1 16x8 whole chain", CompressedFormat::BC1, 16, 8, 5, 64, 64 + 16 + 8 + 8 + 8},
        {"BC3 largest sides", CompressedFormat::BC3, 1 << 30, 1 << 30, 1, uint64_t{1} << 60,
         uint64_t{1} << 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The size looked up here feeds both byte counts below, so a wrong block size shows up in
        // all three checks of a row.
        const uint64_t block = tv::detail::compressed_block_bytes(c.format);
        EXPECT_EQ(block, c.format == CompressedFormat::BC1 ? 8u : 16u);
        EXPECT_EQ(tv::detail::compressed_level_bytes(c.width, c.height, 0, block), c.first_level);
        EXPECT_EQ(tv::detail::compressed_chain_bytes(c.width, c.height, c.levels, block), c.chain);
    }
    // Five texels need a second block for the one left over; by level 2 the side is down to 1
    // texel and still takes a whole block.
    EXPECT_EQ(tv::detail::compressed_blocks_across(5, 0), 2u);
    EXPECT_EQ(tv::detail::compressed_blocks_across(5, 2), 1u);
    // 5 shifted right by 31 is 0, so this holds only if the side is kept at 1 or more before it is
    // rounded up.
    EXPECT_EQ(tv::detail::compressed_blocks_across(5, 31), 1u);
    // 4x4, 2 layers, 3 levels: (16 + 4 + 1) texels * 4 bytes * 2 layers.
    EXPECT_EQ(tv::detail::texture_array_bytes(4, 4, 2, 3), 168u);
    // Sides are clamped one by one: 3x1 is followed by 1x1, so 3 + 1 texels at 4 bytes give 16.
    EXPECT_EQ(tv::detail::texture_array_bytes(3, 1, 1, 2), 16u);
}

// Anisotropy goes with linear filtering only: a nearest texture that asks for it stays crisp.
TEST(TextureRules, AnisotropyOnlyWithLinearFiltering) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        TextureFilter filter;
        float requested, level;
    };
    // A level of 0 means no anisotropy. A request of 1 or less ends there too, since 1 brings
    // nothing over plain linear filtering, and larger requests are kept up to 16.
    const Case cases[] = {
        {"nearest asking for 4", TextureFilter::Nearest, 4.0f, 0.0f},
        {"nearest asking for 16", TextureFilter::Nearest, 16.0f, 0.0f},
        {"linear asking for 4", TextureFilter::Linear, 4.0f, 4.0f},
        {"linear asking for 1", TextureFilter::Linear, 1.0f, 0.0f},
        {"linear asking for less than 1", TextureFilter::Linear, 0.5f, 0.0f},
        {"linear asking for NaN", TextureFilter::Linear, nan, 0.0f},
        {"linear asking past the most", TextureFilter::Linear, 64.0f, 16.0f},
        {"linear asking for a fraction", TextureFilter::Linear, 2.5f, 2.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exact comparison works because accepted values pass through unchanged, and the NaN
        // request has to come out as 0: NaN would not compare equal to anything.
        EXPECT_EQ(tv::detail::sampler_anisotropy(c.filter, c.requested), c.level);
    }
}

TEST(TextureRules, DescriptorRefusals) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Several rows declare far more bytes than these 64, so the check may go by data_size and a
    // non-null pointer but must not read the data.
    const uint8_t data[64] = {};
    struct Case {
        const char* name;
        int width, height, levels;
        float anisotropy;
        uint64_t data_size;
        bool accepted;
    };
    // Limits of a device whose largest side is 64.
    const Case cases[] = {
        {"BC1 5x5, 3 levels, 48 bytes", 5, 5, 3, 16.0f, 48, true},
        {"one byte short", 5, 5, 3, 1.0f, 47, false},
        {"more levels than the chain", 5, 5, 4, 1.0f, 1024, false},
        {"no levels", 5, 5, 0, 1.0f, 1024, false},
        {"no width", 0, 5, 1, 1.0f, 1024, false},
        {"negative height", 4, -4, 1, 1.0f, 1024, false},
        {"the largest side", 64, 4, 1, 1.0f, 1024, true},
        {"past the largest side", 65, 4, 1, 1.0f, ~0ull, false},
        {"infinite anisotropy", 4, 4, 1, inf, 1024, false},
        {"NaN anisotropy", 4, 4, 1, nan, 1024, false},
        {"anisotropy below 1 is kept for the backend to clamp", 4, 4, 1, 0.0f, 1024, true},
    };
    // The format stays BC1 for all rows, so 5x5 with 3 levels needs (4 + 1 + 1) blocks of 8 bytes:
    // 48 is accepted and 47 is not. Rows about other rules declare plenty of data, which leaves
    // the named rule as the reason for a refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompressedTextureDesc compressed;
        compressed.width = c.width;
        compressed.height = c.height;
        compressed.levels = c.levels;
        compressed.format = CompressedFormat::BC1;
        compressed.anisotropy = c.anisotropy;
        compressed.data_size = c.data_size;
        EXPECT_EQ(tv::detail::compressed_desc_acceptable(compressed, data, 64), c.accepted);
        // Without data even the rows accepted above are refused.
        EXPECT_FALSE(tv::detail::compressed_desc_acceptable(compressed, nullptr, 64));
    }
    // A value outside the enum has no row, so no block size: refused, never taken for BC7.
    CompressedTextureDesc unknown;
    unknown.width = unknown.height = 4;
    unknown.format = static_cast<CompressedFormat>(7);
    // 64 bytes would hold a 4x4 level at either block size, so a shortage of data cannot be what
    // refuses this descriptor.
    unknown.data_size = sizeof data;
    EXPECT_EQ(tv::detail::compressed_format_row(unknown.format), nullptr);
    EXPECT_FALSE(tv::detail::compressed_desc_acceptable(unknown, data, 64));
    // A plain texture: the same sides and anisotropy rules, and no level count to check.
    struct Plain {
        const char* name;
        int width, height;
        float anisotropy;
        bool accepted;
    };
    const Plain plains[] = {
        {"64x64 with 16x anisotropy", 64, 64, 16.0f, true},
        {"no width", 0, 4, 1.0f, false},
        {"past the largest side", 4, 65, 1.0f, false},
        {"infinite anisotropy", 4, 4, inf, false},
        {"NaN anisotropy", 4, 4, nan, false},
    };
    for (const Plain& c : plains) {
        SCOPED_TRACE(c.name);
        TextureDesc plain;
        plain.width = c.width;
        plain.height = c.height;
        plain.anisotropy = c.anisotropy;
        plain.mipmaps = true;
        EXPECT_EQ(tv::detail::texture_desc_acceptable(plain, 64), c.accepted);
    }
}

TEST(TextureRules, ArrayRefusals) {
    const uint8_t data[4] = {};
    struct Case {
        const char* name;
        int width, height, layers, levels;
        uint64_t data_size;
        bool accepted;
    };
    // The first row is exactly the 168 bytes worked out for a 4x4 array of 2 layers and 3 levels.
    // In the rows after the short one the size is ample, so the bad count or side alone must cause
    // the refusal.
    const Case cases[] = {
        {"whole chain", 4, 4, 2, 3, 168, true},
        {"one byte short", 4, 4, 2, 3, 167, false},
        {"more levels than the chain", 4, 4, 2, 4, 4096, false},
        {"no layers", 4, 4, 0, 1, 4096, false},
        {"more layers than the device's", 1, 1, 9, 1, ~0ull, false},
        {"no levels", 4, 4, 2, 0, 4096, false},
        {"wider than the limit", 65, 1, 1, 1, ~0ull, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextureArrayDesc desc;
        desc.width = c.width;
        desc.height = c.height;
        desc.layers = c.layers;
        desc.levels = c.levels;
        desc.data_size = c.data_size;
        // The limits passed here are 64 for the largest side and 8 for the layers, which is why 65
        // and 9 are the refused values.
        EXPECT_EQ(tv::detail::texture_array_desc_acceptable(desc, data, 64, 8), c.accepted);
        EXPECT_FALSE(tv::detail::texture_array_desc_acceptable(desc, nullptr, 64, 8));
    }
}

}  // namespace
