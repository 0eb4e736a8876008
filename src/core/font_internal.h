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

// A candidate font file counts only when it is a regular file (directories, FIFOs and devices
// do not).
bool font_file_exists(const std::filesystem::path& path);

// Test seam: while set, the sans and monospace searches take their candidates from this,
// given the shipped file name, instead of the system, bundled and data-directory paths.
using FontCandidates = std::function<std::vector<std::filesystem::path>(const char* file_name)>;
void set_font_candidates_override(FontCandidates candidates);

}  // namespace tv::detail
