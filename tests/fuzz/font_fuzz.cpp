// font_fuzz.cpp: fonts from memory, opened, measured, wrapped and drawn to a memory bitmap,
// with no display open.
#include "core/font.h"
#include "core/resource.h"

#include <SDL_ttf.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TTF_Font* font = tv::open_font_from_memory(data, size, 14);
    if (!font) return 0;
    const std::string text = "Abg fi x0| \xc3\xa9\xe2\x82\xac\n wrap me, please";
    // A hostile font may report any metrics; what counts is that measuring them is safe.
    const int length = tv::text_length(font, text);
    const int height = tv::text_height(font);
    const std::vector<std::string> lines = tv::wrap_text(font, text, 40);
    tv::TextStyle style;
    style.wrap_width = 60;
    style.outline = true;
    (void)tv::text_block_width(font, text, style);
    (void)tv::text_block_height(font, text, style);
    // Drawn by SDL_ttf into memory, then into a memory bitmap of the library; glyphs a hostile
    // font makes thousands of pixels tall only cost time to fill.
    const bool drawable = length >= 0 && length <= 8192 && height >= 0 && height <= 512;
    for (const std::string& line : drawable ? lines : std::vector<std::string>{}) {
        SDL_Surface* surface =
            TTF_RenderUTF8_Blended(font, line.empty() ? " " : line.c_str(), {255, 255, 255, 255});
        if (!surface) continue;
        if (int64_t{surface->w} * surface->h > (int64_t{1} << 22)) {
            SDL_FreeSurface(surface);
            continue;
        }
        tv::Bitmap* b = tv::load_bitmap_from_surface(surface);  // takes the surface
        if (b) tv::destroy_bitmap(b);
    }
    tv::close_font(font);
    return 0;
}
