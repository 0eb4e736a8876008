// font_atlas.cpp: the per-font glyph atlas and the atlas text draw.
#include "core/font.h"

#include "core/display_internal.h"
#include "core/font_internal.h"
#include "core/gl2d.h"
#include "core/renderer.h"

#include <SDL.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_map>

namespace tv {
using detail::Renderer;
using detail::Vertex2D;

namespace {
// Draws plain ASCII text by packing each font's glyphs into one texture and sending a quad per
// visible glyph to the 2D layer, with other text handed to the one-off path. A draw finds or
// builds the font's atlas, rasterises the glyphs it lacks into the CPU pixel buffer, uploads that
// buffer if it changed, and then turns cached positions into vertices. The order matters, because
// adding a glyph can make the atlas taller and so change the texture coordinates of those already
// in it. The atlases live in one map keyed by font handle, and each is stamped with the display
// generation that tells whether its texture id still means anything.
constexpr int atlas_width = 512;
constexpr int atlas_start_height = 256;
constexpr uint32_t replacement_character = 0xFFFD;

// Each atlas sits behind a unique_ptr, so a FontAtlas pointer stays good while other fonts are
// added. It ends when the font is released, or when atlas_for replaces an atlas from an earlier
// display.
std::unordered_map<TTF_Font*, std::unique_ptr<FontAtlas>> g_font_atlases;

// One buffer per thread, reused between draws so that its capacity carries over. The caller clears
// it first, and must be done with it before another draw on the same thread.
std::vector<Vertex2D>& glyph_vertices() {
    thread_local std::vector<Vertex2D> vertices;
    return vertices;
}

using SurfacePtr = std::unique_ptr<SDL_Surface, decltype(&SDL_FreeSurface)>;

// Bytes the atlas draws itself; anything else takes the one-off path.
bool atlas_charset(const std::string& text) {
    // The test is on bytes, so every non-ASCII character fails through its UTF-8 bytes of 128 and
    // up, and so does a tab (9). Line feed and carriage return pass because the draw loop handles
    // them without a glyph.
    for (unsigned char b : text) {
        if (b != '\n' && b != '\r' && (b < 32 || b > 126)) return false;
    }
    return true;
}

// Leaves out the control ranges 0 to 31 and 127 to 159. A carriage return is therefore skipped
// without moving the pen.
bool drawn_code_point(uint32_t c) { return c >= 32 && (c < 127 || c > 159); }

// Bounds how far an atlas may grow; the fixed value serves callers that add glyphs with no
// renderer.
int max_texture_size(Renderer* renderer) { return renderer ? renderer->max_texture_size() : 16384; }

// The glyph's alpha as white coverage at (pen_x, pen_y).
void copy_glyph(FontAtlas& atlas, SDL_Surface* image) {
    // The caller must already have made room at the pen, since nothing here is clipped. The image
    // must have four bytes per pixel with alpha in the last.
    if (SDL_MUSTLOCK(image) && SDL_LockSurface(image) != 0) return;
    const auto* src = static_cast<const uint8_t*>(image->pixels);
    for (int y = 0; y < image->h; ++y) {
        const uint8_t* row = src + static_cast<size_t>(y) * image->pitch;
        uint8_t* out = atlas.pixels.data() +
                       (static_cast<size_t>(atlas.pen_y + y) * atlas.width + atlas.pen_x) * 4;
        for (int x = 0; x < image->w; ++x, out += 4) {
            const uint8_t a = row[static_cast<size_t>(x) * 4 + 3];
            // Colour stays full white at partial coverage and only alpha varies, so the vertex
            // colour can tint the glyph with straight, not premultiplied, alpha.
            const uint8_t c = a ? 255 : 0;
            out[0] = c;
            out[1] = c;
            out[2] = c;
            out[3] = a;
        }
    }
    if (SDL_MUSTLOCK(image)) SDL_UnlockSurface(image);
}

// Failures are stored too, so a glyph that cannot be rendered is tried once per atlas. The
// reference survives later insertions, as unordered_map does not move its elements.
const GlyphInfo& store(FontAtlas& atlas, uint32_t c, const GlyphInfo& info) {
    return atlas.glyphs[c] = info;
}

// The font's atlas for drawing with the active renderer (non-null), created on first use; null
// sends the text down the one-off path.
FontAtlas* atlas_for(TTF_Font* font, Renderer* renderer) {
    auto it = g_font_atlases.find(font);
    // A display shut-down destroyed the texture with everything else: build the atlas anew
    // for the new renderer (its limits may differ), never touching the dead id.
    if (it != g_font_atlases.end() && it->second->generation != detail::display_generation()) {
        g_font_atlases.erase(it);
        it = g_font_atlases.end();
    }
    if (it != g_font_atlases.end()) return it->second.get();

    // The width never shrinks, so a renderer whose own limit is below 512 cannot hold any atlas.
    if (detail::renderer_overrides(renderer, detail::RendererOp::max_texture_size) &&
        renderer->max_texture_size() < atlas_width)
        return nullptr;

    auto atlas = std::make_unique<FontAtlas>();
    atlas->font = font;
    atlas->width = atlas_width;
    atlas->height = atlas_start_height;
    atlas->pixels.assign(static_cast<size_t>(atlas_width) * atlas_start_height * 4, 0);
    atlas->ascent = TTF_FontAscent(font);
    atlas->descent = TTF_FontDescent(font);
    atlas->line_skip = TTF_FontLineSkip(font);
    atlas->generation = detail::display_generation();
    // Printable ASCII is rasterised up front, so that the first upload carries it all and later
    // ASCII draws normally find nothing to add.
    for (uint32_t c = 32; c <= 126; ++c) font_atlas_glyph(*atlas, renderer, c);
    // The texture may exist even though its upload failed, so it is destroyed here. The atlas is
    // not put in the map, and the next draw starts afresh.
    if (!sync_font_atlas(*atlas, renderer)) {
        if (atlas->texture != 0) renderer->destroy_texture(atlas->texture);
        return nullptr;
    }
    FontAtlas* result = atlas.get();
    g_font_atlases[font] = std::move(atlas);
    return result;
}

void submit_glyphs(const std::vector<Vertex2D>& vertices, uint32_t texture) {
    // One submission; only a text of hundreds of millions of glyphs needs more.
    constexpr size_t chunk = static_cast<size_t>(INT_MAX / 6) * 6;
    // The chunk is a multiple of six, 2147483646 vertices, so a count fits an int and no glyph's
    // two triangles are split between submissions.
    for (size_t first = 0; first < vertices.size(); first += chunk) {
        const size_t count = std::min(chunk, vertices.size() - first);
        detail::gl2d_submit(detail::PrimitiveType::Triangles, vertices.data() + first,
                            static_cast<int>(count), texture);
    }
}

void draw_atlas_text(TTF_Font* font, int x, int y, const Colour& colour, const std::string& text,
                     int target_width, int target_height) {
    if (!atlas_charset(text)) {
        detail::draw_text_one_off(font, x, y, colour, text, target_width, target_height);
        return;
    }
    Renderer* renderer = detail::active_renderer();
    FontAtlas* atlas = renderer ? atlas_for(font, renderer) : nullptr;
    if (!atlas || atlas->texture == 0) {
        detail::draw_text_one_off(font, x, y, colour, text, target_width, target_height);
        return;
    }

    detail::gl2d_begin(target_width, target_height);
    renderer->set_premultiplied_alpha(false);

    std::vector<Vertex2D>& vertices = glyph_vertices();
    vertices.clear();
    // Six vertices per byte is the upper limit, as each glyph drawn here takes one byte. A size
    // that cannot be allocated throws, and draw_text_atlas catches it.
    vertices.reserve(text.size() * 6);
    bool one_off = false;
    // First pass: every glyph is in the atlas before any coordinate is worked out. A row at 128
    // has v 0.5 in an atlas 256 high but 0.25 once it has grown to 512.
    for (size_t pos = 0; pos < text.size();) {
        const uint32_t c = decode_utf8(text, pos);
        if (drawn_code_point(c) && font_atlas_glyph(*atlas, renderer, c).one_off) one_off = true;
    }
    // A glyph wider than a shelf has no place in the atlas: the whole string goes one-off.
    if (one_off) {
        detail::draw_text_one_off(font, x, y, colour, text, target_width, target_height);
        return;
    }
    if (!sync_font_atlas(*atlas, renderer)) return;

    const float r = colour.r / 255.0f, g = colour.g / 255.0f, b = colour.b / 255.0f,
                a = colour.a / 255.0f;
    const float inv_w = 1.0f / static_cast<float>(atlas->width);
    const float inv_h = 1.0f / static_cast<float>(atlas->height);
    float pen_x = static_cast<float>(x), pen_y = static_cast<float>(y);
    for (size_t pos = 0; pos < text.size();) {
        const uint32_t c = decode_utf8(text, pos);
        if (c == '\n') {
            pen_x = static_cast<float>(x);
            pen_y += static_cast<float>(atlas->line_skip);
            continue;
        }
        if (!drawn_code_point(c)) continue;
        const auto it = atlas->glyphs.find(c);
        // An invalid glyph is skipped without advancing, whereas a valid one with no image, such
        // as a space, still moves the pen below.
        if (it == atlas->glyphs.end() || !it->second.valid) continue;
        const GlyphInfo& glyph = it->second;
        if (glyph.width > 0 && glyph.height > 0) {
            // Only a negative left bearing shifts the quad: with the pen at 100 and minx -2 it
            // starts at 98. A positive minx adds nothing here.
            const float x0 = pen_x + static_cast<float>(std::min(glyph.minx, 0));
            // y is the top of the line, not the baseline, so the ascent is not added.
            const float y0 = pen_y;
            const float x1 = x0 + static_cast<float>(glyph.width);
            const float y1 = y0 + static_cast<float>(glyph.height);
            const float u0 = static_cast<float>(glyph.atlas_x) * inv_w;
            const float u1 = static_cast<float>(glyph.atlas_x + glyph.width) * inv_w;
            const float v0 = static_cast<float>(glyph.atlas_y) * inv_h;
            const float v1 = static_cast<float>(glyph.atlas_y + glyph.height) * inv_h;
            const Vertex2D quad[6] = {
                {x0, y0, u0, v0, r, g, b, a}, {x1, y0, u1, v0, r, g, b, a},
                {x1, y1, u1, v1, r, g, b, a}, {x0, y0, u0, v0, r, g, b, a},
                {x1, y1, u1, v1, r, g, b, a}, {x0, y1, u0, v1, r, g, b, a},
            };
            vertices.insert(vertices.end(), quad, quad + 6);
        }
        pen_x += static_cast<float>(glyph.advance);
    }
    if (!vertices.empty()) submit_glyphs(vertices, atlas->texture);
}
}  // namespace

uint32_t decode_utf8(const std::string& text, size_t& position) {
    // At the end of the text the position stays put; otherwise at least one byte is consumed, so a
    // loop that runs while position is below the size ends.
    if (position >= text.size()) return replacement_character;
    const auto lead = static_cast<unsigned char>(text[position++]);
    if (lead < 0x80) return lead;
    int extra = 0;
    uint32_t value = 0;
    // The lead byte's high bits give the number of continuation bytes and its low bits start the
    // value. For C3 A9, 3 shifted left by six is 192, and adding 41 gives 233, which is U+00E9.
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        value = lead & 0x07;
    } else {
        return replacement_character;
    }
    for (int i = 0; i < extra; ++i) {
        // The offending byte is left for the next call.
        if (position >= text.size()) return replacement_character;
        const auto next = static_cast<unsigned char>(text[position]);
        // For E2 41 this returns U+FFFD having consumed only E2, and the next call returns 0x41 as
        // an ordinary letter.
        if ((next & 0xC0) != 0x80) return replacement_character;
        value = (value << 6) | (next & 0x3F);
        ++position;
    }
    return value;
}

const GlyphInfo& font_atlas_glyph(FontAtlas& atlas, Renderer* renderer, uint32_t c) {
    if (const auto it = atlas.glyphs.find(c); it != atlas.glyphs.end()) return it->second;

    GlyphInfo info;  // invalid until proven otherwise
    TTF_Font* font = atlas.font;
    uint32_t g = c;
    if (!font) return store(atlas, c, info);
    if (c != ' ') {
        if (!TTF_GlyphIsProvided32(font, c)) {
            if (!TTF_GlyphIsProvided32(font, '?')) return store(atlas, c, info);
            // The question mark's image is stored under the missing code point, so later lookups
            // find it directly. Each missing character gets its own copy in the atlas.
            g = '?';
        } else if (c == 0) {
            return store(atlas, c, info);
        }
    }
    if (TTF_GlyphMetrics32(font, g, &info.minx, &info.maxx, &info.miny, &info.maxy,
                           &info.advance) != 0)
        return store(atlas, c, info);
    info.valid = true;
    if (c == ' ') return store(atlas, c, info);

    SurfacePtr rendered(TTF_RenderGlyph32_Blended(font, g, SDL_Color{255, 255, 255, 255}),
                        SDL_FreeSurface);
    SurfacePtr image(
        rendered ? SDL_ConvertSurfaceFormat(rendered.get(), SDL_PIXELFORMAT_ABGR8888, 0) : nullptr,
        SDL_FreeSurface);
    // The glyph is already valid with zero size here, so a failed render leaves a gap of the right
    // advance instead of closing up the text.
    if (!image || image->w < 1 || image->h < 1) return store(atlas, c, info);
    const int w = image->w, h = image->h;

    // Even a fresh shelf (x 1, one empty column after) cannot hold it: never write past the
    // row, let the strings that use it take the one-off path.
    if (w + 2 >= atlas.width) {
        info.one_off = true;
        return store(atlas, c, info);
    }
    // The shelf is closed when the glyph and one empty column do not fit. At width 512 and pen_x
    // 500, a 12-pixel glyph gives 513 and moves down by the tallest glyph on the shelf plus one
    // row.
    if (atlas.pen_x + w + 1 >= atlas.width) {
        atlas.pen_y += atlas.shelf_height + 1;
        atlas.pen_x = 1;
        atlas.shelf_height = 0;
    }
    while (atlas.pen_y + h >= atlas.height) {
        // Height doubles from 256, so a limit of 16384 can be reached exactly, and the next
        // doubling is refused.
        if (2LL * atlas.height > max_texture_size(renderer)) {
            info.valid = false;  // full
            return store(atlas, c, info);
        }
        try {
            // The width is constant, so the added rows go at the end and existing glyphs keep
            // their pixel positions. If this throws, the buffer and the height still agree,
            // because the height changes only afterwards.
            atlas.pixels.resize(static_cast<size_t>(atlas.width) * atlas.height * 2 * 4, 0);
        } catch (const std::bad_alloc&) {
            info.valid = false;
            return store(atlas, c, info);
        } catch (const std::length_error&) {
            info.valid = false;
            return store(atlas, c, info);
        }
        atlas.height *= 2;
        atlas.resized = true;
    }
    copy_glyph(atlas, image.get());
    info.atlas_x = atlas.pen_x;
    info.atlas_y = atlas.pen_y;
    info.width = w;
    info.height = h;
    // The empty column keeps linear filtering from blending in the neighbouring glyph, as the
    // spare row does between shelves.
    atlas.pen_x += w + 1;
    atlas.shelf_height = std::max(atlas.shelf_height, h);
    atlas.dirty = true;
    return store(atlas, c, info);
}

bool sync_font_atlas(FontAtlas& atlas, Renderer* renderer) {
    if (atlas.generation != detail::display_generation()) {
        // The id died with an earlier display.
        atlas.texture = 0;
        atlas.generation = detail::display_generation();
    }
    if (!atlas.dirty && !atlas.resized && atlas.texture != 0) return true;
    if (!renderer) return false;
    // Queued drawing may still use this texture with coordinates for its present height, so it
    // goes out before the texture is destroyed or overwritten.
    detail::gl2d_flush();
    // A taller atlas needs a texture of the new size, while a merely dirty one is uploaded into
    // the texture it has.
    if (atlas.resized && atlas.texture != 0) {
        renderer->destroy_texture(atlas.texture);
        atlas.texture = 0;
    }
    if (atlas.texture == 0) {
        detail::TextureDesc desc;
        desc.width = atlas.width;
        desc.height = atlas.height;
        desc.filter = detail::TextureFilter::Linear;
        uint32_t id = 0;
        if (!renderer->create_texture(desc, id)) return false;
        atlas.texture = id;
    }
    if (!renderer->upload_texture(atlas.texture, atlas.width, atlas.height, atlas.pixels.data()))
        return false;
    // Cleared only after a successful upload, so a failure leaves both flags as they were.
    atlas.dirty = false;
    atlas.resized = false;
    return true;
}

void draw_text_atlas(TTF_Font* font, int x, int y, const Colour& colour, const std::string& text,
                     int target_width, int target_height) {
    if (!font || text.empty()) return;
    try {
        draw_atlas_text(font, x, y, colour, text, target_width, target_height);
    } catch (const std::bad_alloc&) {
        // Nothing drawn: the text does not fit in memory.
    } catch (const std::length_error&) {
    }
}

namespace detail {
// Must run while the handle is still this font's: the map is keyed by pointer, and a later font at
// the same address would otherwise find these glyphs.
void release_font_atlas(TTF_Font* font) {
    const auto it = g_font_atlases.find(font);
    if (it == g_font_atlases.end()) return;
    const FontAtlas& atlas = *it->second;
    Renderer* renderer = active_renderer();
    // An id from an earlier display may already name someone else's texture.
    if (atlas.texture != 0 && renderer && atlas.generation == display_generation())
        renderer->destroy_texture(atlas.texture);
    g_font_atlases.erase(it);
}

// Looks up without creating, so a font not yet drawn through the atlas gives null. The pointer is
// borrowed from the map and ends with its entry.
const FontAtlas* font_atlas_of(TTF_Font* font) {
    const auto it = g_font_atlases.find(font);
    return it == g_font_atlases.end() ? nullptr : it->second.get();
}
}  // namespace detail

}  // namespace tv
