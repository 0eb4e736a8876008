// draw.h: 2D drawing on the screen, render targets and memory bitmaps.
#pragma once

#include "core/resource.h"

namespace tv::detail {
// The software mouse cursor: drawn by show_video_bitmap when the mouse is visible.
void draw_mouse_cursor();
// The software cursor bitmap, or null when the hardware cursor is used.
Bitmap* mouse_bitmap();
}  // namespace tv::detail
