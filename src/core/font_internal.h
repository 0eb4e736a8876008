// font_internal.h: what the font files share behind the public interface.
#pragma once

#include "core/font.h"

#include <SDL.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tv::detail {

// Opens a font over a stream the font then owns (the stream is closed on failure too),
// initialising SDL_ttf first when nothing else has. Null on failure with SDL's error set.
TTF_Font* open_font_stream(SDL_RWops* stream, int point_size);

// The size SDL_ttf is given for a font over `stream`: the point size for a scalable font, the
// index of the strike nearest it for a font of bitmaps only. The stream is left where it was.
int ttf_size_argument(SDL_RWops* stream, int point_size);
// The index of the size in `pixels_per_em` nearest `point_size`, the smaller of two as near; -1
// when there is none.
int nearest_strike(const std::vector<int>& pixels_per_em, int point_size);

// Closes every font still open (tv::shutdown, before SDL_ttf goes).
void close_all_fonts();

// A candidate font file counts only when it is a regular file (directories, FIFOs and devices
// do not).
bool font_file_exists(const std::filesystem::path& path);

// Destroys the font's atlas texture when it still belongs to the live display, and forgets the
// atlas.
void release_font_atlas(TTF_Font* font);
// The font's atlas, or null; for tests.
const FontAtlas* font_atlas_of(TTF_Font* font);

// The one-off path: the whole text rendered into a texture, drawn and destroyed at once.
void draw_text_one_off(TTF_Font* font, int x, int y, const Colour& colour, const std::string& text,
                       int target_width, int target_height);

// TTF_SizeUTF8's width; false when measuring fails.
bool measure_text(TTF_Font* font, const std::string& text, int& width);

// Where the searches look, in order: the fixed system paths given (Windows only: elsewhere a
// backslash path is just an odd file name in the working directory), the bundled candidates,
// then assets/fonts in every data directory.
std::vector<std::filesystem::path> font_candidates(const std::vector<std::filesystem::path>& system,
                                                   const char* file_name);

// Test seam: while set, the sans and monospace searches take their candidates from this,
// given the shipped file name, instead of the system, bundled and data-directory paths.
using FontCandidates = std::function<std::vector<std::filesystem::path>(const char* file_name)>;
void set_font_candidates_override(FontCandidates candidates);

}  // namespace tv::detail
