// display_internal.h: what the display module shares with the rest of the library: the active
// renderer, the SDL_ttf reference counts, the window icon, the screen record and the
// render-target stack.
#pragma once

#include "core/display.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tv {
namespace detail {
class Renderer;

Renderer* active_renderer();

// What a call that needs the display says when there is none, and when a GPU object it was
// given was made by a display that has since been shut down.
constexpr const char* no_display_reason = "no display is open";
// True while a display is open; otherwise sets the last error to `failure` followed by
// ": no display is open".
bool require_display(const char* failure);

// Grows by one with every display shut-down. Modules that keep GPU ids (font atlases, text
// caches) remember the generation they were made in and forget ids from an older one unused:
// a shut-down has already destroyed every GPU object.
int display_generation();

// The library holds one SDL_ttf initialisation of its own while the display or a font needs it
// and only ever undoes that one, so a program's own TTF_Init and fonts stay valid.
bool acquire_ttf();
// Gives the library's initialisation back when no font is open and no display is.
void release_unused_ttf();

// Open fonts keep SDL_ttf alive: the display shuts SDL_ttf down only when no font is open, and
// closing the last font with no display open shuts it down then.
void ttf_font_opened();
void ttf_font_closed();
int ttf_open_fonts();
// The library's final shut-down: SDL_ttf goes even while fonts are still open.
void ttf_shutdown();

// Shows the system cursor exactly when the mouse is shown and no cursor bitmap is set.
void refresh_mouse_cursor();

void set_render_target_size(int w, int h);
// The window's size, which its back buffer follows; the logical screen is stretched over it.
void window_pixel_size(int& width, int& height);
void set_screen_offset(float x, float y);
float screen_offset_x();
float screen_offset_y();

// 64 by 64 RGBA, top row first: the icon of a new window.
constexpr int default_icon_size = 64;
constexpr size_t default_icon_bytes = default_icon_size * default_icon_size * 4;
extern const std::array<uint8_t, default_icon_bytes> default_icon_rgba;

// The screen record, kept by the display: created at open, resized with the window, freed at
// shut-down.
Bitmap* initialise_screen(int w, int h);
Bitmap* resize_screen(int w, int h);
void destroy_screen();

// b is the top of the render-target stack.
bool is_active_render_target(const Bitmap* b);
// b is anywhere on the stack: it must not be destroyed.
bool on_render_target_stack(const Bitmap* b);
bool normal_pass_active();
// Forgets the stack and the pass: at display shut-down every target's GPU objects are gone.
void reset_render_targets();
}  // namespace detail
}  // namespace tv
