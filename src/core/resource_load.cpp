// resource_load.cpp: bitmaps decoded by SDL2_image from files, memory, archives and surfaces.
#include "core/resource.h"

#include "assets/dds.h"
#include "core/archive.h"
#include "core/error.h"
#include "core/resource_internal.h"

#include <SDL_image.h>

#include <cstring>

namespace tv {

Bitmap* load_bitmap_from_surface(SDL_Surface* surface) {
    if (!surface) return nullptr;
    SDL_Surface* rgba = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_ABGR8888, 0);
    SDL_FreeSurface(surface);
    if (!rgba) {
        detail::set_error(SDL_GetError());
        return nullptr;
    }
    Bitmap* b = create_bitmap(rgba->w, rgba->h);
    if (b) {
        const bool locked = SDL_MUSTLOCK(rgba) && SDL_LockSurface(rgba) == 0;
        const size_t row = static_cast<size_t>(rgba->w) * 4;
        const auto* src = static_cast<const uint8_t*>(rgba->pixels);
        for (int y = 0; y < rgba->h; ++y)
            std::memcpy(&b->pixels[static_cast<size_t>(y) * row],
                        src + static_cast<size_t>(y) * static_cast<size_t>(rgba->pitch), row);
        if (locked) SDL_UnlockSurface(rgba);
    }
    SDL_FreeSurface(rgba);
    return b;
}

Bitmap* load_bitmap(const std::string& path) {
    // SDL2_image has no DDS reader; these decode into memory like every other loaded image.
    if (detail::has_dds_extension(path)) {
        DdsOptions options;
        options.filter = false;
        options.keep_compressed = false;
        return load_dds(path, options);
    }
    SDL_Surface* surface = IMG_Load(path.c_str());
    if (!surface) detail::set_error(SDL_GetError());
    return load_bitmap_from_surface(surface);
}

Bitmap* load_bitmap_from_memory(const unsigned char* data, unsigned long long size) {
    if (!data || size == 0 || size > 2147483647ull) return nullptr;
    SDL_RWops* stream = SDL_RWFromConstMem(data, static_cast<int>(size));
    if (!stream) {
        detail::set_error(SDL_GetError());
        return nullptr;
    }
    SDL_Surface* surface = IMG_Load_RW(stream, 1);
    if (!surface) detail::set_error(SDL_GetError());
    return load_bitmap_from_surface(surface);
}

Bitmap* load_bitmap(const Archive& archive, const std::string& name) {
    const std::vector<unsigned char> bytes = archive.read(name);
    return load_bitmap_from_memory(bytes.data(), bytes.size());
}

}  // namespace tv
