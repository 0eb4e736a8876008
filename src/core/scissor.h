// scissor.h: the scissor box of a 2D clip in a destination's pixels, computed alike for every
// backend.
#pragma once

#include "core/renderer.h"

#include <cstdint>

namespace tv::detail {

// A scissor box in a destination's pixels, top-left origin.
struct Scissor2D {
    int32_t x = 0, y = 0;
    int32_t width = 0, height = 0;
};
// The scissor of a 2D clip (in pixels of a width x height projection, moved by the screen
// offset) in a destination of dest_width x dest_height pixels: the projection stretches the 2D
// size over the destination, so the clip is scaled alike, rounded outwards and kept inside.
Scissor2D clip_scissor_2d(const ClipRect2D& clip, float offset_x, float offset_y, int width,
                          int height, int dest_width, int dest_height);

}  // namespace tv::detail
