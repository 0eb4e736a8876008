// display.h: the window, the active renderer and the sizes every drawing module asks for.
#pragma once

#include "core/types.h"

#include <SDL.h>

namespace tv {

SDL_Window* get_window();

// Render target size while one is bound, else the logical size, else the window size.
int screen_width();
int screen_height();
// The logical size, else the window size.
int virtual_screen_width();
int virtual_screen_height();

namespace detail {
class Renderer;

Renderer* active_renderer();
int display_generation();

void set_render_target_size(int w, int h);
void set_screen_offset(float x, float y);
float screen_offset_x();
float screen_offset_y();
}  // namespace detail

}  // namespace tv
