// display.cpp: the display module's state, the sizes and the SDL_ttf lifetime.
#include "core/display_state.h"

#include "core/error_internal.h"

#include <SDL_ttf.h>

namespace tv {

namespace detail {
// Answers size queries and manages the library's hold on SDL_ttf, all through the shared display
// state. Sizes are worked out at each call by falling back from the bound render target to the
// logical screen to the window. SDL_ttf is taken once and given back according to the open font
// count and whether a window exists.
int logical_or_window_width() {
    const DisplayState& s = display_state();
    return s.logicalWidth > 0 ? s.logicalWidth : s.width;
}

int logical_or_window_height() {
    const DisplayState& s = display_state();
    return s.logicalHeight > 0 ? s.logicalHeight : s.height;
}

void window_pixel_size(int& width, int& height) {
    const DisplayState& s = display_state();
    width = s.width;
    height = s.height;
}
}  // namespace detail

using detail::display_state;

SDL_Window* get_window() { return display_state().window; }

int screen_width() {
    const detail::DisplayState& s = display_state();
    // Falls back as soon as the stored width is 0 or less, so setting the target size to 0 by 0
    // brings the logical size back.
    return s.renderTargetWidth > 0 ? s.renderTargetWidth : detail::logical_or_window_width();
}

int screen_height() {
    const detail::DisplayState& s = display_state();
    return s.renderTargetHeight > 0 ? s.renderTargetHeight : detail::logical_or_window_height();
}

int virtual_screen_width() { return detail::logical_or_window_width(); }
int virtual_screen_height() { return detail::logical_or_window_height(); }

namespace detail {
Renderer* active_renderer() { return display_state().renderer.get(); }

bool require_display(const char* failure) {
    if (active_renderer()) return true;
    set_error(std::string(failure) + ": " + no_display_reason);
    return false;
}
int display_generation() { return display_state().shutdown_count; }

bool acquire_ttf() {
    DisplayState& s = display_state();
    // Repeated calls must not initialise again, since drop_library_ttf makes just one TTF_Quit
    // call to balance it.
    if (s.ttfInitialized) return true;
    // The flag stays false on failure, so a later call tries again and no TTF_Quit is owed.
    if (TTF_Init() != 0) return false;
    s.ttfInitialized = true;
    return true;
}

// SDL_ttf counts its initialisations, and a program may hold some of its own (with fonts of its
// own): only the library's one is undone, or FreeType would go under the program's fonts.
void drop_library_ttf() {
    DisplayState& s = display_state();
    if (!s.ttfInitialized) return;
    s.ttfInitialized = false;
    TTF_Quit();
}

// Unlike release_unused_ttf, this does not look at the window, so it can release SDL_ttf while the
// window pointer is still set.
void release_ttf() {
    if (display_state().open_fonts == 0) drop_library_ttf();
}

void release_unused_ttf() {
    const DisplayState& s = display_state();
    if (s.open_fonts == 0 && !s.window) drop_library_ttf();
}

void ttf_shutdown() { drop_library_ttf(); }

void ttf_font_opened() { ++display_state().open_fonts; }

void ttf_font_closed() {
    DisplayState& s = display_state();
    // The count stops at 0: a negative one would fail the == 0 tests and keep SDL_ttf from being
    // released.
    if (s.open_fonts > 0) --s.open_fonts;
    // Runs after the decrement, so closing the last font sees a count of 0 and releases SDL_ttf if
    // no window is left.
    release_unused_ttf();
}

int ttf_open_fonts() { return display_state().open_fonts; }

void set_render_target_size(int w, int h) {
    DisplayState& s = display_state();
    s.renderTargetWidth = w;
    s.renderTargetHeight = h;
}

void set_screen_offset(float x, float y) {
    DisplayState& s = display_state();
    s.screenOffsetX = x;
    s.screenOffsetY = y;
}

float screen_offset_x() { return display_state().screenOffsetX; }
float screen_offset_y() { return display_state().screenOffsetY; }
}  // namespace detail

}  // namespace tv
