// texture_rules.cpp: the texture arithmetic and checks shared by the backends and the DDS loader.
#include "core/texture_rules.h"

#include "core/error_internal.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tv::detail {

int full_mip_chain_levels(int width, int height) {
    int levels = 1;
    // Each halving rounds down: 800 x 600 goes 800, 400, 200, 100, 50, 25, 12, 6, 3, 1, which is
    // 10 levels. Sides of zero or less give 1.
    for (int m = std::max(width, height); m > 1; m >>= 1) ++levels;
    return levels;
}

int mip_level_side(int side, int level) {
    // Shifting an int by a negative count or by its full width is undefined. No int side has a bit
    // left past level 30, so 1 is also the true answer there.
    if (level < 0 || level > 30) return 1;
    return std::max(1, side >> level);
}

float sampler_anisotropy(TextureFilter filter, float requested) {
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // gives 0.
    if (filter != TextureFilter::Linear || !(requested > 1.0f)) return 0.0f;
    return std::min(requested, max_sampler_anisotropy);
}

namespace {
// Each row sits at its format's value, so a lookup is an index.
constexpr bool rows_in_enum_order() {
    // Runs at compile time: a row out of place would make compressed_format_row return another
    // format's name and block size.
    int i = 0;
    for (const CompressedFormatRow& row : compressed_format_rows)
        if (static_cast<int>(row.format) != i++) return false;
    return true;
}
static_assert(rows_in_enum_order(), "compressed_format_rows follows CompressedFormat's order");
}  // namespace

const CompressedFormatRow* compressed_format_row(CompressedFormat format) {
    // No default: a format without its row here fails the build.
    switch (format) {
    case CompressedFormat::BC1:
    case CompressedFormat::BC3:
    case CompressedFormat::BC7:
        return &compressed_format_rows[static_cast<int>(format)];
    }
    // Reached by a value cast from outside the enum, which must not index the table.
    return nullptr;
}

uint64_t compressed_block_bytes(CompressedFormat format) {
    const CompressedFormatRow* row = compressed_format_row(format);
    return row ? row->block_bytes : 0;
}

bool refuse_compressed_format(CompressedFormat format, const char* backend) {
    const CompressedFormatRow* row = compressed_format_row(format);
    set_error(std::string(row ? row->name : "Unknown compressed") +
              " textures are not supported by " + backend);
    return false;
}

uint64_t compressed_blocks_across(int side, int level) {
    // Widened to 64 bits before the 3 is added, since a side near the int limit would overflow. A
    // side of 5 takes (5 + 3) / 4 = 2 blocks, and a side of 1 still takes a whole one.
    return (static_cast<uint64_t>(mip_level_side(side, level)) + 3) / 4;
}

uint64_t compressed_level_bytes(int width, int height, int level, uint64_t block_bytes) {
    return compressed_blocks_across(width, level) * compressed_blocks_across(height, level) *
           block_bytes;
}

uint64_t compressed_chain_bytes(int width, int height, int levels, uint64_t block_bytes) {
    uint64_t total = 0;
    // An 8 x 8 BC1 chain of 4 levels takes 32 + 8 + 8 + 8 = 56 bytes: levels smaller than a block
    // are stored as a full one.
    for (int i = 0; i < levels; ++i) total += compressed_level_bytes(width, height, i, block_bytes);
    return total;
}

uint64_t texture_array_bytes(int width, int height, int layers, int levels) {
    uint64_t total = 0;
    for (int i = 0; i < levels; ++i) {
        // Negative layers count as 0, as the cast would turn them into a huge number. For 4 x 4, 2
        // layers and 3 levels the sum is (16 + 4 + 1) * 4 * 2 = 168 bytes.
        total += static_cast<uint64_t>(mip_level_side(width, i)) *
                 static_cast<uint64_t>(mip_level_side(height, i)) * 4u *
                 static_cast<uint64_t>(std::max(layers, 0));
    }
    return total;
}

namespace {
bool sides_acceptable(int width, int height, int max_side) {
    return width > 0 && height > 0 && width <= max_side && height <= max_side;
}

// A level count from 1 to the chain's length: a longer chain names levels that cannot exist.
bool levels_acceptable(int width, int height, int levels) {
    return levels >= 1 && levels <= full_mip_chain_levels(width, height);
}
}  // namespace

bool texture_desc_acceptable(const TextureDesc& desc, int max_side) {
    // Any finite anisotropy passes, even a negative one: sampler_anisotropy brings it into range.
    return sides_acceptable(desc.width, desc.height, max_side) && std::isfinite(desc.anisotropy);
}

bool compressed_desc_acceptable(const CompressedTextureDesc& desc, const uint8_t* data,
                                int max_side) {
    // The format must be known before the size is compared: an unknown one has blocks of 0 bytes,
    // so its chain would need 0 bytes and fit any data_size.
    if (!data || !compressed_format_row(desc.format) ||
        !sides_acceptable(desc.width, desc.height, max_side) ||
        !levels_acceptable(desc.width, desc.height, desc.levels) || !std::isfinite(desc.anisotropy))
        return false;
    // The caller says how many bytes it has; levels that need more are refused unread.
    const uint64_t needed = compressed_chain_bytes(desc.width, desc.height, desc.levels,
                                                   compressed_block_bytes(desc.format));
    // Spare bytes after the last level are accepted.
    return needed <= desc.data_size;
}

bool texture_array_desc_acceptable(const TextureArrayDesc& desc, const uint8_t* data, int max_side,
                                   int max_layers) {
    // Sides, layers and levels are bounded first, so the byte count below is worked out only from
    // values within the device's limits.
    if (!data || !sides_acceptable(desc.width, desc.height, max_side) || desc.layers < 1 ||
        desc.layers > max_layers || !levels_acceptable(desc.width, desc.height, desc.levels))
        return false;
    return texture_array_bytes(desc.width, desc.height, desc.layers, desc.levels) <= desc.data_size;
}

}  // namespace tv::detail
