// dds.h: DirectDraw Surface textures, kept block-compressed on the GPU or decoded to RGBA8.
#pragma once

#include "core/resource.h"

#include <cstdint>
#include <string>

namespace tv {

struct DdsOptions {
    int max_size = 0;    // largest side kept compressed; 0 or less: the renderer's limit
    bool filter = true;  // linear filtering of the result
    float anisotropy = 1.0f;
    bool keep_compressed = false;  // BC1, BC3 and BC7 stay compressed when the renderer can
};

// Null on failure with the reason in the thread's last error. With keep_compressed set it may
// create a GPU texture and must run on the renderer's thread; without it, any thread.
Bitmap* load_dds(const std::string& path, const DdsOptions& options);

}  // namespace tv
