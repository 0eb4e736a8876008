// font.h: fonts over SDL_ttf: opening and search, the glyph atlas, text drawing, measuring,
// wrapping and text blocks.
#pragma once

#include "core/types.h"

#include <SDL_ttf.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__GNUC__) || defined(__clang__)
#define TV_PRINTF_FORMAT(format_index, first_arg)                                                  \
    __attribute__((format(printf, format_index, first_arg)))
#else
#define TV_PRINTF_FORMAT(format_index, first_arg)
#endif

namespace tv {

class Archive;

namespace detail {
class Renderer;
}  // namespace detail

// Opening, closing and search.

// The library's default font: opened by set_gfx_mode, closed by the display shut-down.
extern TTF_Font* tv_default_monospace_font;
TTF_Font* get_default_monospace_font();

TTF_Font* open_font(const std::string& path, int point_size);
// The bytes are read on demand: keep them alive until close_font.
TTF_Font* open_font_from_memory(const unsigned char* data, uint64_t size, int point_size);
// The member's bytes are kept by the library until close_font.
TTF_Font* open_font(const Archive& archive, const std::string& name, int point_size);
// Closes the font and its glyph atlas. Null is ignored.
void close_font(TTF_Font* font);

// Shipped font files: beside the executable, in the working directory and one directory up.
std::vector<std::filesystem::path> bundled_font_candidates(const char* file_name);
// The first existing proportional font; null without an error when none is found.
TTF_Font* open_sans_font(int point_size);
// The bytes of the first readable monospace font file, or nothing.
std::optional<std::vector<unsigned char>> load_font();
// A new handle over the monospace font found once per process; null when none was found.
TTF_Font* open_monospace_font(int point_size);

// Glyph atlas.

struct GlyphInfo {
    int minx = 0, maxx = 0, miny = 0, maxy = 0;
    int advance = 0;
    int width = 0, height = 0;  // 0: no image (space, failed render)
    int atlas_x = 0, atlas_y = 0;
    bool valid = false;    // false: skipped without advancing
    bool one_off = false;  // too wide for a shelf: strings holding it take the one-off path
};

struct FontAtlas {
    TTF_Font* font = nullptr;  // not owned
    uint32_t texture = 0;
    int width = 512;
    int height = 256;
    int ascent = 0, descent = 0, line_skip = 0;
    std::unordered_map<uint32_t, GlyphInfo> glyphs;
    std::vector<uint8_t> pixels;  // RGBA8, width * height * 4
    int pen_x = 1, pen_y = 1;
    int shelf_height = 0;
    bool dirty = false;
    bool resized = false;
    int generation = 0;  // display generation the texture belongs to
};

// A text rendered into a texture of its own by build_text_texture, which stamps the display
// generation: a texture from an earlier display is neither drawn nor destroyed.
struct TextTexture {
    uint32_t texture = 0;
    int width = 0, height = 0;
    bool valid = false;
    int generation = 0;  // display generation the texture belongs to
};

struct TextCache {
    std::string text;
    TTF_Font* font = nullptr;  // identity only
    Colour colour{0, 0, 0, 255};
    TextTexture texture;
};

struct TextPanelStyle {
    bool enabled = false;
    Colour background{38, 34, 58, 210};
    Colour text_colour{255, 240, 170, 255};
    int padding_x = 5;
    int padding_y = 1;
};

// The next code point of UTF-8 text; malformed input gives U+FFFD.
uint32_t decode_utf8(const std::string& text, size_t& position);
const GlyphInfo& font_atlas_glyph(FontAtlas& atlas, detail::Renderer* renderer, uint32_t c);
bool sync_font_atlas(FontAtlas& atlas, detail::Renderer* renderer);

// Text drawing on the current 2D target.

void draw_text_atlas(TTF_Font* font, int x, int y, const Colour& colour, const std::string& text,
                     int target_width, int target_height);
TextTexture build_text_texture(TTF_Font* font, const std::string& text, const Colour& colour);
void draw_text_texture(const TextTexture& texture, int x, int y, int target_width,
                       int target_height);
void destroy_text_texture(TextTexture& texture);
void fill_rect(int x, int y, int w, int h, int target_width, int target_height,
               const Colour& colour);

void set_text_panel_style(const TextPanelStyle& style);
TextPanelStyle text_panel_style();
void draw_panel_text(TTF_Font* font, int x, int y, const Colour& colour, const std::string& text,
                     int target_width, int target_height);
void draw_formatted_text(TTF_Font* font, int x, int y, const Colour& colour,
                         const std::string& text);

void gprintf(int x, int y, TTF_Font* font, const Colour& colour, const char* format, ...)
    TV_PRINTF_FORMAT(5, 6);
void gprintf(int x, int y, const Colour& colour, const char* format, ...) TV_PRINTF_FORMAT(4, 5);
// Centred on the screen bitmap; nothing while no display is open.
void gprintf_center(int y, TTF_Font* font, const Colour& colour, const char* format, ...)
    TV_PRINTF_FORMAT(4, 5);
void gprintf_center(int y, const Colour& colour, const char* format, ...) TV_PRINTF_FORMAT(3, 4);
void textprintf(TTF_Font* font, int x, int y, const Colour& colour, const char* format, ...)
    TV_PRINTF_FORMAT(5, 6);
void textout(TTF_Font* font, int x, int y, const Colour& colour, const std::string& text);
void gl_printf(TTF_Font* font, int x, int y, const Colour& foreground, const Colour& background,
               int target_width, int target_height, const std::string& text);

// "Renderer = <backend>" in the bottom-right corner of the screen.
void draw_renderer_label();

TextCache* create_text_cache();
void destroy_text_cache(TextCache* cache);
void textout_cached(TextCache* cache, TTF_Font* font, int x, int y, const Colour& colour,
                    const std::string& text);

// Measuring, wrapping and text blocks.

struct TextStyle {
    int align = 0;       // 0 left, 1 centre, 2 right
    int wrap_width = 0;  // <= 0: lines break only at line feeds
    int line_spacing = 0;
    bool shadow = false;
    Colour shadow_colour{0, 0, 0, 255};
    int shadow_x = 1, shadow_y = 1;
    bool outline = false;
    Colour outline_colour{0, 0, 0, 255};
    int outline_width = 1;  // <= 0 counts as 1
};

int text_length(TTF_Font* font, const std::string& text);
int text_height(TTF_Font* font);
std::vector<std::string> wrap_text(TTF_Font* font, const std::string& text, int max_width);
int text_block_width(TTF_Font* font, const std::string& text, const TextStyle& style);
int text_block_height(TTF_Font* font, const std::string& text, const TextStyle& style);
void draw_text_block(TTF_Font* font, int x, int y, const Colour& colour, const std::string& text,
                     const TextStyle& style);

}  // namespace tv
