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

// Grows by one with every display shut-down. Modules that keep GPU ids (font atlases, text
// caches) remember the generation they were made in and forget ids from an older one unused:
// a shut-down has already destroyed every GPU object.
int display_generation();

// Open fonts keep SDL_ttf alive: the display shuts SDL_ttf down only when no font is open, and
// closing the last font with no display open shuts it down then.
void ttf_font_opened();
void ttf_font_closed();
int ttf_open_fonts();

void set_render_target_size(int w, int h);
void set_screen_offset(float x, float y);
float screen_offset_x();
float screen_offset_y();
}  // namespace detail

}  // namespace tv
