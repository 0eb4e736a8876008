// window_pixels.cpp: showing pixels in an SDL window through its surface, as every executor's
// present does where no swap chain of the device's own shows them.
#include "backends/d3d12/platform/layer_internal.h"

#include "platform_support/window_surface.h"

#include <SDL.h>

namespace tv::d3d12_layer::detail {

void present_pixels(SDL_Window* window, const std::uint8_t* pixels, UINT width, UINT height,
                    UINT pitch, DXGI_FORMAT format) {
    if (!window || !pixels) return;
    SDL_Surface* target = platform_support::plain_window_surface(window);
    if (!target) return;
    Uint32 sdl_format =
        format == DXGI_FORMAT_B8G8R8A8_UNORM ? SDL_PIXELFORMAT_ARGB8888 : SDL_PIXELFORMAT_ABGR8888;
    SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<std::uint8_t*>(pixels), static_cast<int>(width), static_cast<int>(height), 32,
        static_cast<int>(pitch), sdl_format);
    if (!source) return;
    SDL_SetSurfaceBlendMode(source, SDL_BLENDMODE_NONE);
    if (source->w == target->w && source->h == target->h)
        SDL_BlitSurface(source, nullptr, target, nullptr);
    else
        SDL_BlitScaled(source, nullptr, target, nullptr);
    SDL_FreeSurface(source);
    SDL_UpdateWindowSurface(window);
}

}  // namespace tv::d3d12_layer::detail
