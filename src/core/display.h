// display.h: backend choice, the window, the active renderer and the sizes every drawing module
// asks for, the screen bitmap and the render-target stack.
#pragma once

#include "core/resource.h"
#include "core/types.h"

#include <SDL.h>

#include <array>
#include <cstddef>
#include <string>

namespace tv {

class Event;

// Backend choice; only while no display is open.
bool set_graphics_backend(GraphicsBackend b);
// Every argument after the program name must be "--gl", "--vulkan" or "--d3d12"; the last one
// wins, none means Direct3D 12. Anything else is reported on standard error and fails.
bool configure_graphics_backend_from_args(int argc, char** argv);
bool graphics_backend_available(GraphicsBackend b);
GraphicsBackend graphics_backend();
std::string graphics_backend_name();

// mode 1 windowed, 2 full screen (w = h = 0 takes the desktop size); vw, vh the logical screen
// size, 0 or negative for none. Closes any earlier display first.
bool set_gfx_mode(int mode, int w, int h, int vw, int vh);
// Closes everything set_gfx_mode opened; harmless when nothing is open.
void display_shutdown();

SDL_Window* get_window();
// The renderer's native context (the OpenGL context on OpenGL), or null.
void* get_gl_context();

bool set_window_icon(Bitmap* b);
bool set_window_icon(const char* path);
void reset_window_icon();
void set_window_title(const char* title);
bool set_fullscreen(bool on);
bool toggle_fullscreen();
bool is_fullscreen();
bool set_vsync(bool on);
bool get_vsync();
void show_mouse();
void hide_mouse();
void restore_window_viewport();

// Render target size while one is bound, else the logical size, else the window size.
int screen_width();
int screen_height();
// The logical size, else the window size.
int virtual_screen_width();
int virtual_screen_height();

void clear_to_colour(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
// Draws the software cursor when the mouse is shown, then presents.
void show_video_bitmap();
void wait_for_graphics();
// Follows window size changes; give it every event the application receives.
void display_handle_event(const Event& e);

// The back buffer, or while a render target is bound, that target: drawing given the screen
// lands in the current destination.
extern Bitmap* screen;

// A bitmap with a texture and a framebuffer; destroyed with destroy_bitmap.
Bitmap* create_render_target(int w, int h);
// Binds b as the destination and pushes it; screen_width and screen_height report its size
// until the matching end_render_target.
bool begin_render_target(Bitmap* b);
// Pops the bound target; the one below (or the back buffer) is the destination again.
void end_render_target();
// Clears the current destination.
void clear_render_target(Colour c);
// Clears the destination on the GPU when b is the screen or the bound target, else b's pixels.
void clear_to_colour(Bitmap* b, Colour c);
void set_blend_mode(BlendMode mode);
// A render-target pass in which sprites draw their normal maps; the target starts as the flat
// normal (128, 128, 255, 0).
bool begin_normal_pass(Bitmap* target);
void end_normal_pass();

namespace detail {
class Renderer;

Renderer* active_renderer();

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
