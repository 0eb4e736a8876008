// font_search.cpp: finding a proportional or monospace font among the system's and the shipped
// font files.
#include "core/font.h"

#include "core/file_io.h"
#include "core/font_internal.h"
#include "core/shader_paths.h"

#include <new>
#include <stdexcept>

namespace tv {
namespace fs = std::filesystem;

namespace detail {
namespace {
FontCandidates& candidates_override() {
    static FontCandidates override;
    return override;
}

// The whole file, or nothing when it cannot be read, is empty or is too big for an SDL
// memory stream.
std::optional<std::vector<unsigned char>> read_font_file(const fs::path& path) {
    std::vector<unsigned char> bytes;
    std::string reason;
    if (!read_input_file(path, max_stream_bytes, bytes, reason) || bytes.empty())
        return std::nullopt;
    return bytes;
}
}  // namespace

void set_font_candidates_override(FontCandidates candidates) {
    candidates_override() = std::move(candidates);
}

std::vector<fs::path> font_candidates(const std::vector<fs::path>& system, const char* file_name) {
    if (const FontCandidates& override = candidates_override()) return override(file_name);
    std::vector<fs::path> out = system;
    if (!file_name) return out;
    for (fs::path& p : bundled_font_candidates(file_name)) out.push_back(std::move(p));
    // The data directories hold the installed share folder too, so a program built elsewhere
    // against an installed library still finds the fonts shipped with it.
    for (const fs::path& dir : data_dirs()) out.push_back(dir / "assets" / "fonts" / file_name);
    return out;
}
}  // namespace detail

std::vector<fs::path> bundled_font_candidates(const char* file_name) {
    std::vector<fs::path> out;
    if (!file_name) return out;
    if (char* base = SDL_GetBasePath()) {
        out.push_back(fs::u8path(base) / "assets" / "fonts" / file_name);  // SDL gives UTF-8
        SDL_free(base);
    }
    out.push_back(fs::path("assets") / "fonts" / file_name);
    out.push_back(fs::path("..") / "assets" / "fonts" / file_name);
    return out;
}

TTF_Font* open_sans_font(int point_size) {
    // The system fonts exist by these paths on Windows only.
#ifdef _WIN32
    static const std::vector<fs::path> candidates = {"C:\\Windows\\Fonts\\segoeui.ttf",
                                                     "C:\\Windows\\Fonts\\arial.ttf"};
#else
    static const std::vector<fs::path> candidates;
#endif
    for (const fs::path& p : detail::font_candidates(candidates, "DejaVuSans.ttf")) {
        // The first existing file decides: a broken one is reported, not skipped.
        if (detail::font_file_exists(p)) return open_font(p.u8string(), point_size);
    }
    return nullptr;
}

std::optional<std::vector<unsigned char>> load_font() {
#ifdef _WIN32
    const std::vector<fs::path> system = {"C:\\Windows\\Fonts\\consola.ttf",
                                          "C:\\Windows\\Fonts\\lucon.ttf",
                                          "C:\\Windows\\Fonts\\cour.ttf"};
#else
    const std::vector<fs::path> system;
#endif
    for (const fs::path& p : detail::font_candidates(system, "DejaVuSansMono.ttf")) {
        if (auto bytes = detail::read_font_file(p)) return bytes;
    }
    return std::nullopt;
}

TTF_Font* open_monospace_font(int point_size) {
    // Searched once per process; the bytes live until exit, so every handle over them stays
    // valid for as long as it is open.
    static const std::optional<std::vector<unsigned char>> fontBytes = load_font();
    if (!fontBytes) return nullptr;
    SDL_RWops* stream = SDL_RWFromConstMem(fontBytes->data(), static_cast<int>(fontBytes->size()));
    return detail::open_font_stream(stream, point_size);
}

}  // namespace tv
