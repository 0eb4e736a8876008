// window_surface.cpp: the plain window surface and the colour layout test.
#include "platform_support/window_surface.h"

#include <string>

namespace tv::platform_support {

SDL_Surface* plain_window_surface(SDL_Window* window) {
    if (!window) return nullptr;
    const char* name = SDL_HINT_FRAMEBUFFER_ACCELERATION;
    const char* previous = SDL_GetHint(name);
    const std::string kept = previous ? previous : "";
    // Above the environment too, which outranks a hint set at any lower priority.
    SDL_SetHintWithPriority(name, "0", SDL_HINT_OVERRIDE);
    SDL_Surface* surface = SDL_GetWindowSurface(window);
    // Back to the environment's value (or none), then to the program's own where it had one.
    SDL_ResetHint(name);
    const char* now = SDL_GetHint(name);
    if (previous && (!now || kept != now))
        SDL_SetHintWithPriority(name, kept.c_str(),
                                SDL_getenv(name) ? SDL_HINT_OVERRIDE : SDL_HINT_NORMAL);
    return surface;
}

bool same_colour_layout(Uint32 source, const SDL_PixelFormat* target) {
    int bpp = 0;
    Uint32 r = 0, g = 0, b = 0, a = 0;
    return target && target->BytesPerPixel == 4 &&
           SDL_PixelFormatEnumToMasks(source, &bpp, &r, &g, &b, &a) && bpp == 32 &&
           target->Rmask == r && target->Gmask == g && target->Bmask == b;
}

}  // namespace tv::platform_support
