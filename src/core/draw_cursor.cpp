// draw_cursor.cpp: the software mouse cursor. No cursor bitmap can be set yet.
#include "core/draw.h"

namespace tv::detail {
void draw_mouse_cursor() {}
Bitmap* mouse_bitmap() { return nullptr; }
}  // namespace tv::detail
