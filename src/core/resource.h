// resource.h: bitmaps, the library's one image type, and their life cycle.
#pragma once

#include "core/types.h"

#include <cstdint>
#include <vector>

namespace tv {

// Up to two copies of one image: RGBA pixels in memory and a GPU texture; the flags say which
// copy is newer.
struct Bitmap {
    int w = 0;
    int h = 0;
    std::vector<uint8_t> pixels;  // empty, or exactly w*h*4 bytes, r g b a, top row first
    uint32_t texture = 0;
    uint32_t framebuffer = 0;  // render targets and 3D surface bitmaps only
    uint8_t pixels_dirty = 0;  // memory copy is newer
    uint8_t gpu_dirty = 0;     // GPU copy is newer
    int kind = 0;              // 1 for the screen
    Bitmap* normal_map = nullptr;  // drawn instead during a normal pass; not owned
    uint8_t filter = 0;            // 1 linear, 0 nearest, when the texture is created
    float anisotropy = 1.0f;
    uint8_t mipmaps = 0;
    uint8_t compressed = 0;  // block-compressed texture, never a memory copy
};

}  // namespace tv
