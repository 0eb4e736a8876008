// scissor.cpp: a 2D clip scaled to its destination's pixels.
#include "core/scissor.h"

#include <algorithm>

namespace tv::detail {

namespace {
// Float to int conversion of a value out of range is undefined: keep it representable.
int64_t to_pixel(float v) {
    if (!(v == v)) return 0;
    return static_cast<int64_t>(std::clamp(v, -2.0e9f, 2.0e9f));
}

// One axis: the start clamped into the destination, the end rounded outwards.
void scissor_axis(float start, float length, float offset, int size, int dest, int32_t& out_start,
                  int32_t& out_length) {
    const float scale = size > 0 ? static_cast<float>(dest) / static_cast<float>(size) : 1.0f;
    const int64_t limit = std::max(dest, 0);
    const int64_t first = std::clamp<int64_t>(to_pixel((offset + start) * scale), 0, limit);
    const int64_t end = to_pixel(((start + length) + offset) * scale + 0.999f);
    out_start = static_cast<int32_t>(first);
    out_length = static_cast<int32_t>(end < first ? 0 : std::min(end, limit) - first);
}
}  // namespace

Scissor2D clip_scissor_2d(const ClipRect2D& clip, float offset_x, float offset_y, int width,
                          int height, int dest_width, int dest_height) {
    Scissor2D s;
    scissor_axis(clip.x, clip.width, offset_x, width, dest_width, s.x, s.width);
    scissor_axis(clip.y, clip.height, offset_y, height, dest_height, s.y, s.height);
    return s;
}

}  // namespace tv::detail
