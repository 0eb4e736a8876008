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

}  // namespace tv
