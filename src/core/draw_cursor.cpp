// draw_cursor.cpp: the software mouse cursor, a bitmap drawn at the mouse position when the
// display presents.
#include "core/draw_internal.h"

#include "core/display_internal.h"
#include "core/input.h"

namespace tv {
namespace {
Bitmap* cursorBitmap = nullptr;  // not owned
int cursorOffsetX = 0, cursorOffsetY = 0;
}  // namespace

void set_mouse_bitmap(Bitmap* b, int hot_x, int hot_y) {
    cursorBitmap = b;
    cursorOffsetX = hot_x;
    cursorOffsetY = hot_y;
    // The system cursor hides while a cursor bitmap is set.
    detail::refresh_mouse_cursor();
}

namespace detail {
Bitmap* mouse_bitmap() { return cursorBitmap; }

// A cursor that is a render target goes through the same texture coordinates as every sprite,
// so it comes out upright too.
void draw_mouse_cursor() {
    Bitmap* b = cursorBitmap;
    if (!b || is_destination(b) || screen_width() <= 0 || screen_height() <= 0) return;
    draw_textured_quad(b, 0, 0, b->w, b->h, static_cast<float>(mouse_x() - cursorOffsetX),
                       static_cast<float>(mouse_y() - cursorOffsetY), -1, -1, false, false);
}
}  // namespace detail

}  // namespace tv
