// layer_window_image.h: what the X server shows in an SDL window, read back from the server
// itself (the window surface may be the very memory a back buffer draws into, so reading it
// would not tell whether a present reached the window).
#pragma once

#include <SDL.h>

#include <cstdint>
#include <vector>

namespace layer_test {

// The window's pixels as 0xRRGGBB, row by row; empty when they cannot be read.
std::vector<std::uint32_t> shown_pixels(SDL_Window* window, int& width, int& height);

}  // namespace layer_test
