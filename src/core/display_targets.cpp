// display_targets.cpp: the screen bitmap that stands for the back buffer.
#include "core/display.h"

#include <new>

namespace tv {

Bitmap* screen = nullptr;

namespace detail {

Bitmap* initialise_screen(int w, int h) {
    delete screen;
    screen = nullptr;
    // The screen has no texture and no framebuffer: handle 0 is the back buffer.
    Bitmap* b = new (std::nothrow) Bitmap;
    if (!b) return nullptr;
    b->w = w;
    b->h = h;
    b->kind = 1;
    screen = b;
    return b;
}

Bitmap* resize_screen(int w, int h) {
    if (!screen) return initialise_screen(w, h);
    screen->w = w;
    screen->h = h;
    // A read-back of the old size is meaningless now; the storage is kept for the next one.
    screen->pixels.resize(0);
    screen->pixels_dirty = 0;
    return screen;
}

void destroy_screen() {
    delete screen;
    screen = nullptr;
}

}  // namespace detail
}  // namespace tv
