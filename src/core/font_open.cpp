// font_open.cpp: opening and closing fonts, and keeping SDL_ttf initialised while one is open.
#include "core/font.h"

#include "core/archive_member.h"
#include "core/display_internal.h"
#include "core/error_internal.h"
#include "core/file_io.h"
#include "core/font_internal.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tv {

TTF_Font* tv_default_monospace_font = nullptr;

TTF_Font* get_default_monospace_font() { return tv_default_monospace_font; }

namespace {
// The bytes of fonts opened from archive members: SDL_ttf reads glyphs from them until the font
// is closed.
std::unordered_map<TTF_Font*, std::unique_ptr<std::vector<unsigned char>>> font_bytes;
// Every font this library opened and has not closed. tv::shutdown closes them all before SDL_ttf
// goes (its shut-down frees their faces), so a later close_font of such a font does nothing.
std::unordered_set<TTF_Font*> live_fonts;
}  // namespace

namespace detail {
namespace {
// FreeType reads the font through the caller's stream, as SDL_ttf does after it.
struct FontStream {
    SDL_RWops* rw;
    Sint64 start;
};

unsigned long read_stream(FT_Stream stream, unsigned long offset, unsigned char* buffer,
                          unsigned long count) {
    const auto* from = static_cast<const FontStream*>(stream->descriptor.pointer);
    if (SDL_RWseek(from->rw, from->start + static_cast<Sint64>(offset), RW_SEEK_SET) < 0)
        return count == 0 ? 1 : 0;  // a seek says failure as non-zero, a read as no bytes
    if (count == 0) return 0;
    return static_cast<unsigned long>(SDL_RWread(from->rw, buffer, 1, count));
}
}  // namespace

int nearest_strike(const std::vector<int>& pixels_per_em, int point_size) {
    int best = -1;
    for (size_t i = 0; i < pixels_per_em.size(); ++i) {
        const long distance = std::labs(long{pixels_per_em[i]} - point_size);
        const long best_distance =
            best < 0 ? LONG_MAX : std::labs(long{pixels_per_em[best]} - point_size);
        if (distance < best_distance ||
            (distance == best_distance && pixels_per_em[i] < pixels_per_em[best]))
            best = static_cast<int>(i);
    }
    return best;
}

int ttf_size_argument(SDL_RWops* stream, int point_size) {
    const Sint64 start = SDL_RWtell(stream);
    const Sint64 end = SDL_RWsize(stream);
    if (start < 0 || end < start || end - start > LONG_MAX) return point_size;
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return point_size;
    FontStream from{stream, start};
    FT_StreamRec rec{};
    rec.size = static_cast<unsigned long>(end - start);
    rec.descriptor.pointer = &from;
    rec.read = read_stream;
    FT_Open_Args args{};
    args.flags = FT_OPEN_STREAM;
    args.stream = &rec;
    FT_Face face = nullptr;
    int size = point_size;
    if (FT_Open_Face(library, &args, 0, &face) == 0) {
        // A font without outlines: SDL_ttf takes the size as the index of a strike. At SDL_ttf's
        // 72 dpi a point is a pixel, so the strike is the one of the nearest pixels per em
        // (the smaller of two as near).
        if (!FT_IS_SCALABLE(face) && face->num_fixed_sizes > 0) {
            std::vector<int> pixels;
            for (int i = 0; i < face->num_fixed_sizes; ++i)
                pixels.push_back(static_cast<int>((face->available_sizes[i].y_ppem + 32) >> 6));
            size = nearest_strike(pixels, point_size);
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    SDL_RWseek(stream, start, RW_SEEK_SET);
    return size;
}

TTF_Font* open_font_stream(SDL_RWops* stream, int point_size) {
    if (!stream) return nullptr;
    // SDL_ttf opens sizes of 0 and below and then measures nonsense with them.
    if (point_size < 1) {
        SDL_RWclose(stream);
        SDL_SetError("Invalid font size %d: a font is at least 1 point", point_size);
        return nullptr;
    }
    // The library's own SDL_ttf initialisation, even when the program made one: the font count
    // gives it back once the last font is closed, and the program's stays.
    if (!acquire_ttf()) {
        SDL_RWclose(stream);
        return nullptr;
    }
    // freesrc = 1: SDL_ttf closes the stream on failure as well.
    TTF_Font* font = TTF_OpenFontRW(stream, 1, ttf_size_argument(stream, point_size));
    if (!font) {
        release_unused_ttf();
        return nullptr;
    }
    try {
        live_fonts.insert(font);
    } catch (const std::bad_alloc&) {
        TTF_CloseFont(font);
        release_unused_ttf();
        SDL_SetError("Out of memory");
        return nullptr;
    }
    ttf_font_opened();
    return font;
}

void close_all_fonts() {
    while (!live_fonts.empty()) close_font(*live_fonts.begin());
}

bool font_file_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}
}  // namespace detail

TTF_Font* open_font(const std::string& path, int point_size) {
    // Opened once and checked on that descriptor (a FIFO would block, a directory reads as
    // garbage); SDL_ttf reads glyphs through it for as long as the font is open.
    detail::InputFile file;
    std::string reason;
    if (!detail::open_input_file(std::filesystem::u8path(path), detail::max_stream_bytes, file,
                                 reason)) {
        SDL_SetError("Couldn't open %s: %s", path.c_str(), reason.c_str());
        detail::set_error(SDL_GetError());
        return nullptr;
    }
    SDL_RWops* stream = file.release_to_rwops();
    TTF_Font* font = stream ? detail::open_font_stream(stream, point_size) : nullptr;
    // SDL_ttf's text ("Couldn't load font file") does not say which file.
    if (!font) detail::set_error(std::string(SDL_GetError()) + ": " + path);
    return font;
}

TTF_Font* open_font_from_memory(const unsigned char* data, uint64_t size, int point_size) {
    if (!data || size < 1 || size > 2147483647u) return nullptr;
    SDL_RWops* stream = SDL_RWFromConstMem(data, static_cast<int>(size));
    TTF_Font* font = stream ? detail::open_font_stream(stream, point_size) : nullptr;
    if (!font) detail::set_error(SDL_GetError());
    return font;
}

TTF_Font* open_font(const Archive& archive, const std::string& name, int point_size) {
    std::unique_ptr<std::vector<unsigned char>> bytes;
    std::string shown;
    try {
        // Read as the file of that name; a failed read leaves the archive's message, and an
        // empty member opens nothing.
        detail::ArchiveMember member;
        detail::read_archive_member(archive, name, detail::max_stream_bytes, member);
        bytes = std::make_unique<std::vector<unsigned char>>(std::move(member.bytes));
        shown = std::move(member.shown);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    TTF_Font* font = open_font_from_memory(bytes->data(), bytes->size(), point_size);
    if (!font) {
        if (!bytes->empty()) detail::set_error(std::string(SDL_GetError()) + ": " + shown);
        return nullptr;
    }
    try {
        font_bytes[font] = std::move(bytes);
    } catch (const std::bad_alloc&) {
        close_font(font);  // the bytes are still alive here
        return nullptr;
    }
    return font;
}

void close_font(TTF_Font* font) {
    if (!font || live_fonts.erase(font) == 0) return;
    // The display closes its default font itself; a caller who closed it first must not leave
    // the global pointing at a freed font.
    if (font == tv_default_monospace_font) tv_default_monospace_font = nullptr;
    detail::release_font_atlas(font);
    TTF_CloseFont(font);
    font_bytes.erase(font);  // only now that SDL_ttf is done with them
    // The last font closed with no display open shuts SDL_ttf down.
    detail::ttf_font_closed();
}

}  // namespace tv
