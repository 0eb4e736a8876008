// dds_internal.h: the DDS reader's pieces for the loaders and tests: the extension check, the
// reader over memory and the block decoders.
#pragma once

#include "assets/dds.h"

#include <cstdint>
#include <string>

namespace tv {
namespace detail {
// The file name (the last path component) ends in ".dds", in any case.
bool has_dds_extension(const std::string& path);

// The same reader over bytes in memory; `name` stands for the path in messages.
Bitmap* load_dds_from_memory(const uint8_t* data, uint64_t size, const std::string& name,
                             const DdsOptions& options);

// One 4x4 block into 16 RGBA pixels, row by row. BC1 picks its mode from the endpoints; the
// colour half of a BC2 or BC3 block is always in four-colour mode.
void decode_bc1_block(const uint8_t* block, uint8_t* rgba, bool four_colour_only = false);
void decode_bc2_block(const uint8_t* block, uint8_t* rgba);
void decode_bc3_block(const uint8_t* block, uint8_t* rgba);
}  // namespace detail
}  // namespace tv
