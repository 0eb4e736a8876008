// window_surface.h: an SDL window's own surface as a CPU device's present uses it, the one rule
// for SDL's framebuffer hint, and the one test of whether frame bytes can be copied into a
// surface as they are.
#pragma once

#include <SDL.h>

namespace tv::platform_support {

// The window's surface in the window system's own kind: memory shared with the X server, that a
// device can draw into or a frame be copied into. SDL picks the kind once per video session, at
// the first window surface, from SDL_FRAMEBUFFER_ACCELERATION; the accelerated kind puts an
// OpenGL renderer on the window (which recreates a Vulkan window without Vulkan, and costs a
// texture upload and a draw a frame on a software driver). So the hint is "0" for that one call
// whatever the program or the environment says, and the user's own value, or its absence, is
// put back straight after: what else reads the hint sees the user's setting. Null without a
// window or a surface.
SDL_Surface* plain_window_surface(SDL_Window* window);

// Whether pixels of the SDL format `source` (four bytes a pixel) lie in `target` with the same
// colour bytes at the same places, its fourth byte free to go unused: rows are copied as they
// are, alpha landing in the window's unused byte.
bool same_colour_layout(Uint32 source, const SDL_PixelFormat* target);

}  // namespace tv::platform_support
