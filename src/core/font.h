// font.h: fonts over SDL_ttf: opening and search.
#pragma once

#include "core/types.h"

#include <SDL_ttf.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tv {

// Opening, closing and search.

// The library's default font: opened by set_gfx_mode, closed by the display shut-down.
extern TTF_Font *tv_default_monospace_font;
TTF_Font *get_default_monospace_font();

TTF_Font *open_font(const std::string &path, int point_size);
// The bytes are read on demand: keep them alive until close_font.
TTF_Font *open_font_from_memory(const unsigned char *data, uint64_t size, int point_size);
// Closes the font and its glyph atlas. Null is ignored.
void close_font(TTF_Font *font);

// Shipped font files: beside the executable, in the working directory and one directory up.
std::vector<std::filesystem::path> bundled_font_candidates(const char *file_name);
// The first existing proportional font; null without an error when none is found.
TTF_Font *open_sans_font(int point_size);
// The bytes of the first readable monospace font file, or nothing.
std::optional<std::vector<unsigned char>> load_font();
// A new handle over the monospace font found once per process; null when none was found.
TTF_Font *open_monospace_font(int point_size);

} // namespace tv
