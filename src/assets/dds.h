// dds.h: DirectDraw Surface textures, kept block-compressed on the GPU or decoded to RGBA8.
#pragma once

#include "core/resource.h"

#include <cstdint>
#include <string>

namespace tv {

struct DdsOptions {
    int max_size = 0;             // largest side kept compressed; 0 or less: the renderer's limit
    bool filter = true;           // linear filtering of the result
    float anisotropy = 1.0f;
    bool keep_compressed = false;  // BC1, BC3 and BC7 stay compressed when the renderer can
};

// Null on failure with the reason in the thread's last error. With keep_compressed set it may
// create a GPU texture and must run on the renderer's thread; without it, any thread.
Bitmap* load_dds(const std::string& path, const DdsOptions& options);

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
