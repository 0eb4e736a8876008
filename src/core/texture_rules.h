// texture_rules.h: the texture arithmetic and checks every backend applies the same way: mip
// chain length, level sizes, block-compressed level bytes and the refusals of a descriptor.
#pragma once

#include "core/renderer.h"

#include <cstdint>

namespace tv::detail {

// floor(log2(max(width, height))) + 1: the levels from width x height down to 1 x 1.
int full_mip_chain_levels(int width, int height);

// max(1, side >> level): one side of a level; 1 past the end of any chain.
int mip_level_side(int side, int level);

// The most anisotropy every backend's sampler may take.
inline constexpr float max_sampler_anisotropy = 16.0f;

// The anisotropy a texture's sampler gets: 0 (none) unless the filter is linear and more than 1
// is asked for, else the request up to max_sampler_anisotropy. A nearest texture stays crisp
// whatever it asks for; a backend lowers the result to its device's limit.
float sampler_anisotropy(TextureFilter filter, float requested);

// What the backends and the DDS reader know of a compressed format: one row per
// CompressedFormat, in the enum's order. Adding a format is a row here, its DDS mapping and one
// case per backend: no switch over the enum has a default, and -Werror=switch (always on, see
// cmake/Warnings.cmake) fails the build of one that misses a case.
struct CompressedFormatRow {
    CompressedFormat format;
    const char* name;
    uint64_t block_bytes;  // one 4x4 block
};
inline constexpr CompressedFormatRow compressed_format_rows[] = {
    {CompressedFormat::BC1, "BC1", 8},
    {CompressedFormat::BC3, "BC3", 16},
    {CompressedFormat::BC7, "BC7", 16},
};

// The format's row; null for a value outside the enum.
const CompressedFormatRow* compressed_format_row(CompressedFormat format);

// Bytes of one 4x4 block: 8 for BC1, 16 for BC3 and BC7; 0 outside the enum.
uint64_t compressed_block_bytes(CompressedFormat format);

// "<name> textures are not supported by <backend>", the last error, and false: a backend's
// answer for a format it cannot take.
bool refuse_compressed_format(CompressedFormat format, const char* backend);

// Blocks across one side of a level: ceil(max(1, side >> level) / 4).
uint64_t compressed_blocks_across(int side, int level);

// Bytes of one block-compressed level, and of levels 0 .. levels - 1 back to back. Sides are
// ints, so neither can overflow 64 bits (at most 2^29 * 2^29 * 16 per level, 32 levels).
uint64_t compressed_level_bytes(int width, int height, int level, uint64_t block_bytes);
uint64_t compressed_chain_bytes(int width, int height, int levels, uint64_t block_bytes);

// RGBA8 bytes of a texture array's levels 0 .. levels - 1, every layer of each.
uint64_t texture_array_bytes(int width, int height, int layers, int levels);

// The refusals every backend makes before it touches the device. `max_side` is the device's
// largest texture side (`max_texture_size`), `max_layers` its largest array.
bool texture_desc_acceptable(const TextureDesc& desc, int max_side);
bool compressed_desc_acceptable(const CompressedTextureDesc& desc, const uint8_t* data,
                                int max_side);
bool texture_array_desc_acceptable(const TextureArrayDesc& desc, const uint8_t* data, int max_side,
                                   int max_layers);

}  // namespace tv::detail
