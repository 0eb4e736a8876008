// font_draw.cpp: one-off text textures, the background panel, the printf family and the cached
// text texture.
#include "core/font.h"

#include "core/display_internal.h"
#include "core/error_internal.h"
#include "core/font_internal.h"
#include "core/gl2d.h"
#include "core/renderer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace tv {
using detail::Renderer;
using detail::Vertex2D;

namespace {
// One style for the whole program: set_text_panel_style replaces it, and the draw paths read it at
// the moment of drawing, so a change affects text drawn afterwards. draw_panel_text and
// textout_cached both take the padding, the background and the text colour from it.
TextPanelStyle text_panel;

using SurfacePtr = std::unique_ptr<SDL_Surface, decltype(&SDL_FreeSurface)>;

// Maps byte colour channels to the range 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2.
Vertex2D vertex(float x, float y, float u, float v, const Colour& c) {
    return {x, y, u, v, c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f};
}

// An id made under an earlier display is dead, and may by now name someone else's texture.
bool live(const TextTexture& t) {
    // Id 0 stands for no texture, which is also what destroy_text_texture leaves behind.
    return t.texture != 0 && t.generation == detail::display_generation();
}

// C99 printf of the text a print call draws; empty when formatting fails. The buffer is kept
// per thread between calls, so steady printing does not allocate once it has grown to the
// longest text. The sizing pass gets its own copy of the arguments: a va_list is used up by one
// pass.
const std::string& format_text(const char* format, va_list args) {
    // Callers get a reference to this one buffer, so the next format_text call on the same thread
    // overwrites the text they hold. Use the result before formatting again.
    thread_local std::string out;
    out.clear();
    va_list sizing;
    va_copy(sizing, args);
    const int n = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    if (n <= 0) return out;
    try {
        // The extra byte is room for the terminator vsnprintf writes: "abc" gives n = 3 and a
        // buffer of 4.
        out.resize(static_cast<size_t>(n) + 1, '\0');
    } catch (const std::bad_alloc&) {
        out.clear();
        return out;
    } catch (const std::length_error&) {
        out.clear();
        return out;
    }
    if (std::vsnprintf(&out[0], out.size(), format, args) < 0) {
        out.clear();
        return out;
    }
    // This drops the terminator and also anything after a zero printed with %c: 'a', 0, 'b' gives
    // n = 3, a buffer of 4 and a final length of 1.
    out.resize(std::strlen(out.c_str()));  // up to the first NUL
    return out;
}

// The display is checked before formatting, so no work is done without one. The va_list still
// belongs to the calling gprintf, which ends it whether or not it was read.
void format_and_draw(TTF_Font* font, int x, int y, const Colour& colour, const char* format,
                     va_list args) {
    if (!detail::require_display("Unable to draw text")) return;
    draw_formatted_text(font, x, y, colour, format_text(format, args));
}

void format_and_centre(int y, TTF_Font* font, const Colour& colour, const char* format,
                       va_list args) {
    // Centred on the screen bitmap, which exists only while a display is open.
    if (!detail::require_display("Unable to draw text") || !screen) return;
    const std::string& text = format_text(format, args);
    // On a 640 pixel screen, text 101 wide starts at 539 / 2 = 269. Text 700 wide starts at -30
    // and overhangs both sides equally. A failed measurement counts as width 0, so the text then
    // starts at the middle.
    const int x = (screen->w - text_length(font, text)) / 2;
    draw_formatted_text(font, x, y, colour, text);
}
}  // namespace

namespace detail {
void draw_text_one_off(TTF_Font* font, int x, int y, const Colour& colour, const std::string& text,
                       int target_width, int target_height) {
    TextTexture t = build_text_texture(font, text, colour);
    if (!t.valid || t.texture == 0) return;
    // SDL_ttf's rendering has straight alpha, whatever the last sprite drawn left set.
    if (Renderer* renderer = active_renderer()) renderer->set_premultiplied_alpha(false);
    draw_text_texture(t, x, y, target_width, target_height);
    destroy_text_texture(t);
}

// The width is zeroed before anything can fail, so callers that ignore the result, such as
// text_length and draw_panel_text, read 0 and not a leftover value.
bool measure_text(TTF_Font* font, const std::string& text, int& width) {
    width = 0;
    if (!font) return false;
    int w = 0, h = 0;
    if (TTF_SizeUTF8(font, text.c_str(), &w, &h) != 0) return false;
    width = w;
    return true;
}
}  // namespace detail

// On success the caller owns the texture and must hand it to destroy_text_texture. The failure
// returns give back the default TextTexture, so callers test valid before using it.
TextTexture build_text_texture(TTF_Font* font, const std::string& text, const Colour& colour) {
    TextTexture out;
    Renderer* renderer = detail::active_renderer();
    if (!font || !renderer) return out;
    // SDL_ttf's blended surface is converted because the upload reads plain bytes: on a
    // little-endian machine ABGR8888 lies in memory as R, G, B, A. The two smart pointers free
    // both surfaces on every return.
    SurfacePtr rendered(TTF_RenderUTF8_Blended(font, text.c_str(),
                                               SDL_Color{colour.r, colour.g, colour.b, colour.a}),
                        SDL_FreeSurface);
    SurfacePtr image(
        rendered ? SDL_ConvertSurfaceFormat(rendered.get(), SDL_PIXELFORMAT_ABGR8888, 0) : nullptr,
        SDL_FreeSurface);
    if (!image) {
        detail::set_error(SDL_GetError());
        return out;
    }
    detail::TextureDesc desc;
    desc.width = image->w;
    desc.height = image->h;
    desc.filter = detail::TextureFilter::Linear;
    uint32_t id = 0;
    // The id starts at 0, so a non-zero id after a failed call means there is something to give
    // back.
    if (!renderer->create_texture(desc, id)) {
        if (id != 0) renderer->destroy_texture(id);
        return out;
    }
    bool uploaded = false;
    // A surface that must be locked has usable pixels only between lock and unlock. A failed lock
    // leaves uploaded false, which leads to the clean-up below.
    if (!SDL_MUSTLOCK(image.get()) || SDL_LockSurface(image.get()) == 0) {
        const auto* pixels = static_cast<const uint8_t*>(image->pixels);
        const size_t row = static_cast<size_t>(image->w) * 4;
        // SDL may pad its rows: an image 5 pixels wide needs 20 bytes a row, and a pitch of 24
        // would take the copying branch.
        if (static_cast<size_t>(image->pitch) == row) {
            uploaded = renderer->upload_texture(id, image->w, image->h, pixels);
        } else {
            // The renderer takes tightly packed rows.
            std::vector<uint8_t> packed(row * static_cast<size_t>(image->h));
            for (int y = 0; y < image->h; ++y)
                std::memcpy(&packed[row * static_cast<size_t>(y)],
                            pixels + static_cast<size_t>(y) * image->pitch, row);
            uploaded = renderer->upload_texture(id, image->w, image->h, packed.data());
        }
        if (SDL_MUSTLOCK(image.get())) SDL_UnlockSurface(image.get());
    }
    if (!uploaded) {
        renderer->destroy_texture(id);
        return out;
    }
    out.texture = id;
    out.width = image->w;
    out.height = image->h;
    out.valid = true;
    // The stamp ties the id to the display that made it; live() compares it before the id is drawn
    // or destroyed.
    out.generation = detail::display_generation();
    return out;
}

// Draws at the texture's own size, without scaling. The alpha mode is not set here:
// draw_text_one_off and textout_cached set it to straight alpha just before calling.
void draw_text_texture(const TextTexture& texture, int x, int y, int target_width,
                       int target_height) {
    if (!live(texture)) return;
    detail::gl2d_begin(target_width, target_height);
    const float x0 = static_cast<float>(x), y0 = static_cast<float>(y);
    const float x1 = x0 + static_cast<float>(texture.width);
    const float y1 = y0 + static_cast<float>(texture.height);
    // The text colour was baked into the pixels when they were rendered, so the vertices stay
    // white.
    const Colour white(255, 255, 255, 255);
    const Vertex2D fan[4] = {vertex(x0, y0, 0, 0, white), vertex(x1, y0, 1, 0, white),
                             vertex(x1, y1, 1, 1, white), vertex(x0, y1, 0, 1, white)};
    detail::gl2d_submit(detail::PrimitiveType::TriangleFan, fan, 4, texture.texture);
}

// A texture from an earlier display is only forgotten, never passed to the renderer. Only the id
// is cleared, so a repeated call does nothing, but valid keeps its value and a caller that tests
// it must reset it.
void destroy_text_texture(TextTexture& texture) {
    if (live(texture)) {
        if (Renderer* renderer = detail::active_renderer())
            renderer->destroy_texture(texture.texture);
    }
    texture.texture = 0;
}

// Submits texture id 0, so the corners carry only the colour and their texture coordinates do not
// matter. An empty or negative size draws nothing.
void fill_rect(int x, int y, int w, int h, int target_width, int target_height,
               const Colour& colour) {
    if (w <= 0 || h <= 0) return;
    detail::gl2d_begin(target_width, target_height);
    const float x0 = static_cast<float>(x), y0 = static_cast<float>(y);
    const float x1 = x0 + static_cast<float>(w), y1 = y0 + static_cast<float>(h);
    const Vertex2D fan[4] = {vertex(x0, y0, 0, 0, colour), vertex(x1, y0, 0, 0, colour),
                             vertex(x1, y1, 0, 0, colour), vertex(x0, y1, 0, 0, colour)};
    detail::gl2d_submit(detail::PrimitiveType::TriangleFan, fan, 4, 0);
}

void set_text_panel_style(const TextPanelStyle& style) { text_panel = style; }

TextPanelStyle text_panel_style() { return text_panel; }

// With the panel on, the caller's colour gives way to the panel's text colour. The text stays at
// x, y and the box grows around it: text 100 wide with a horizontal padding of 8 gets a box 116
// wide starting at x - 8. The box is submitted first so that the text lies on top.
void draw_panel_text(TTF_Font* font, int x, int y, const Colour& colour, const std::string& text,
                     int target_width, int target_height) {
    if (!text_panel.enabled || !font || text.empty()) {
        draw_text_atlas(font, x, y, colour, text, target_width, target_height);
        return;
    }
    int text_w = 0;
    // The result is ignored on purpose: a failed measurement leaves 0, and the box is then as wide
    // as its padding alone.
    detail::measure_text(font, text, text_w);
    const int box_w = text_w + 2 * text_panel.padding_x;
    const int box_h = TTF_FontHeight(font) + 2 * text_panel.padding_y;
    if (box_w > 0 && box_h > 0)
        fill_rect(x - text_panel.padding_x, y - text_panel.padding_y, box_w, box_h, target_width,
                  target_height, text_panel.background);
    draw_text_atlas(font, x, y, text_panel.text_colour, text, target_width, target_height);
}

void draw_formatted_text(TTF_Font* font, int x, int y, const Colour& colour,
                         const std::string& text) {
    draw_panel_text(font, x, y, colour, text, screen_width(), screen_height());
}

void gprintf(int x, int y, TTF_Font* font, const Colour& colour, const char* format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    format_and_draw(font, x, y, colour, format, args);
    va_end(args);
}

// The default font is read at each call, because close_font resets that global to null when the
// font is closed.
void gprintf(int x, int y, const Colour& colour, const char* format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    format_and_draw(tv_default_monospace_font, x, y, colour, format, args);
    va_end(args);
}

void gprintf_center(int y, TTF_Font* font, const Colour& colour, const char* format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    format_and_centre(y, font, colour, format, args);
    va_end(args);
}

void gprintf_center(int y, const Colour& colour, const char* format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    format_and_centre(y, tv_default_monospace_font, colour, format, args);
    va_end(args);
}

// Unlike gprintf, this returns early for a null font or empty text and makes no display check of
// its own.
void textprintf(TTF_Font* font, int x, int y, const Colour& colour, const char* format, ...) {
    if (!format || !font) return;
    va_list args;
    va_start(args, format);
    // The reference outlives va_end because it names the thread's buffer, not the arguments.
    const std::string& text = format_text(format, args);
    va_end(args);
    if (!text.empty()) draw_formatted_text(font, x, y, colour, text);
}

void textout(TTF_Font* font, int x, int y, const Colour& colour, const std::string& text) {
    if (!font || text.empty()) return;
    draw_formatted_text(font, x, y, colour, text);
}

void gl_printf(TTF_Font* font, int x, int y, const Colour& foreground, const Colour& background,
               int target_width, int target_height, const std::string& text) {
    if (!font || text.empty()) return;
    // Alpha 0 means no background of its own, so the panel may apply. Any other alpha, even 1,
    // takes the path below.
    if (background.a == 0) {
        draw_panel_text(font, x, y, foreground, text, target_width, target_height);
        return;
    }
    // An opaque background replaces the panel, whatever its state.
    int w = 0;
    const int h = TTF_FontHeight(font);
    // This box has no padding, and when measuring fails only the box is skipped: the text is still
    // drawn.
    if (detail::measure_text(font, text, w) && w > 0 && h > 0)
        fill_rect(x, y, w, h, target_width, target_height, background);
    draw_text_atlas(font, x, y, foreground, text, target_width, target_height);
}

void draw_renderer_label() {
    TTF_Font* font = tv_default_monospace_font;
    if (!screen || !font) return;
    const std::string text = "Renderer = " + graphics_backend_name();
    // Sits 6 pixels in from the bottom right corner: on an 800 by 600 screen, a label 200 wide and
    // 16 high goes to 594, 578.
    const int x = screen->w - text_length(font, text) - 6;
    const int y = screen->h - TTF_FontHeight(font) - 6;
    draw_formatted_text(font, x, y, Colour(200, 200, 200, 255), text);
}

// Null when memory runs out, which textout_cached accepts by drawing without a cache.
TextCache* create_text_cache() { return new (std::nothrow) TextCache(); }

void destroy_text_cache(TextCache* cache) {
    if (!cache) return;
    if (cache->texture.valid) destroy_text_texture(cache->texture);
    delete cache;
}

// The cache holds one text at a time, keyed by font pointer, text and colour. The position is not
// part of the key, so moving text reuses its texture.
void textout_cached(TextCache* cache, TTF_Font* font, int x, int y, const Colour& colour,
                    const std::string& text) {
    if (!font || text.empty()) return;
    // The colour actually drawn is the key, so switching the panel or changing its text colour can
    // force a rebuild, while new padding or a new background does not.
    const Colour used = text_panel.enabled ? text_panel.text_colour : colour;
    const int sw = screen_width(), sh = screen_height();
    if (!cache) {
        if (text_panel.enabled)
            draw_panel_text(font, x, y, colour, text, sw, sh);
        else
            draw_text_atlas(font, x, y, colour, text, sw, sh);
        return;
    }
    TextTexture& t = cache->texture;
    // The display that made the texture is gone and took the texture with it.
    if (t.valid && t.generation != detail::display_generation()) t = TextTexture{};
    const bool hit = t.valid && cache->font == font && cache->text == text && cache->colour == used;
    if (!hit) {
        if (t.valid && t.texture != 0) destroy_text_texture(t);
        // Destroying does not clear valid. Without this line a failed build would leave the old
        // key matching an empty texture, and later calls would draw nothing instead of trying
        // again.
        t.valid = false;
        TextTexture built = build_text_texture(font, text, used);
        if (!built.valid) return;
        // The copy of the text can throw, so it comes before the cache takes the new texture. On
        // failure the texture is destroyed here, and t is still invalid, so the changed key cannot
        // match.
        try {
            cache->text = text;
        } catch (const std::bad_alloc&) {
            destroy_text_texture(built);
            return;
        } catch (const std::length_error&) {
            destroy_text_texture(built);
            return;
        }
        t = built;
        cache->font = font;
        cache->colour = used;
    }
    // The box is sized from the cached texture, so a hit needs no measuring.
    if (text_panel.enabled) {
        const int box_w = t.width + 2 * text_panel.padding_x;
        const int box_h = t.height + 2 * text_panel.padding_y;
        if (box_w > 0 && box_h > 0)
            fill_rect(x - text_panel.padding_x, y - text_panel.padding_y, box_w, box_h, sw, sh,
                      text_panel.background);
    }
    if (Renderer* renderer = detail::active_renderer()) renderer->set_premultiplied_alpha(false);
    if (t.texture != 0) draw_text_texture(t, x, y, sw, sh);
}

}  // namespace tv
