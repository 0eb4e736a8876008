// shader_paths.cpp: the data-directory list, the shader-root search and reading GLSL files.
#include "core/shader_paths.h"

#include "core/file_io.h"

#include <SDL.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace tv::detail {
namespace fs = std::filesystem;

namespace {
// Lexically normal, without the trailing separator SDL's base path ends in.
fs::path normal_dir(const fs::path& p) {
    fs::path n = p.lexically_normal();
    // "/opt/app/" ends in an empty filename, so parent_path drops only the separator and leaves
    // "/opt/app". A bare root such as "/" has no relative part and stays as it is.
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
}

std::vector<fs::path> build_data_dirs() {
    std::vector<fs::path> dirs;
    auto add = [&dirs](const fs::path& p) {
        // An empty path, such as a variable set to "", is skipped: joined with "shaders" it would
        // name a folder under the working directory.
        if (!p.empty()) dirs.push_back(normal_dir(p));
    };
    if (const char* env = std::getenv("TORVAK_DATA_DIR")) add(fs::u8path(env));
    // SDL hands over an allocated UTF-8 string, or null on failure; the path copies it before
    // SDL_free releases it.
    if (char* base = SDL_GetBasePath()) {
        const fs::path base_path = fs::u8path(base);
        SDL_free(base);
        if (!base_path.empty()) {
            add(base_path);
            add(base_path / "share" / "torvak");
            // normal_dir folds the ".." as text, following no symbolic link: a base of "/usr/bin/"
            // gives "/usr/share/torvak".
            add(base_path / ".." / "share" / "torvak");
        }
    }
    // The install location: the configured prefix's share folder (/usr/local/share/torvak for
    // the default prefix), before the trees the library was built in, so an installed library
    // reads what was installed with it even while those trees still exist.
    add(fs::u8path(TORVAK_INSTALL_DATA_DIR));
    add(fs::u8path(TORVAK_SOURCE_DATA_DIR));
    add(fs::u8path(TORVAK_BUILD_DATA_DIR));
    return dirs;
}
}  // namespace

const std::vector<fs::path>& data_dirs() {
    // Concurrent first callers wait for one build, and a later change to TORVAK_DATA_DIR has no
    // effect.
    static const std::vector<fs::path> dirs = build_data_dirs();
    return dirs;
}

fs::path find_shader_root(const fs::path& relative) {
    const std::vector<fs::path>& dirs = data_dirs();
    for (const fs::path& d : dirs) {
        std::error_code ec;
        const fs::file_status st = fs::status(d / "shaders" / relative, ec);
        // The first entry that exists wins, even a folder or a FIFO: the read then fails on it
        // instead of falling through to a later directory.
        if (st.type() != fs::file_type::none && st.type() != fs::file_type::not_found)
            return d / "shaders";
    }
    // With no match, the failed read that follows still names a concrete path, under the directory
    // searched first.
    if (!dirs.empty()) return dirs.front() / "shaders";
    return "shaders";
}

bool read_shader_file(const fs::path& path, std::vector<uint8_t>& out, std::string& reason) {
    return read_input_file(path, max_shader_file_bytes, out, reason);
}

namespace {
fs::path builtin_path(const fs::path& relative) { return find_shader_root(relative) / relative; }
}  // namespace

bool read_builtin_shader(const fs::path& relative, std::string& text, std::string& error) {
    text.clear();
    const fs::path path = builtin_path(relative);
    std::vector<uint8_t> bytes;
    std::string reason;
    if (!read_shader_file(path, bytes, reason)) {
        error = path.string() + ": " + reason;
        return false;
    }
    // The read itself accepts an empty file, so it is refused here before it can reach a shader
    // compiler.
    if (bytes.empty()) {
        error = path.string() + ": empty file";
        return false;
    }
    text.assign(bytes.begin(), bytes.end());
    return true;
}

std::string builtin_shader_failure(const char* action, const fs::path& relative,
                                   const std::string& log, const fs::path& second) {
    std::string out = std::string("Unable to ") + action + " " + builtin_path(relative).string();
    if (!second.empty()) out += " and " + builtin_path(second).string();
    std::string text = log;
    // A log of "bad type\n\0" ends as "bad type"; one holding nothing but these characters becomes
    // "no reason given".
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return out + ": " + (text.empty() ? std::string("no reason given") : text);
}

std::string load_glsl_shader(const char* file_name) {
    if (!file_name) return {};
    const fs::path relative = fs::path("glsl") / file_name;
    std::vector<uint8_t> bytes;
    std::string reason;
    // The reason is dropped, and an empty file gives the same empty string as a failed read.
    if (!read_shader_file(find_shader_root(relative) / relative, bytes, reason)) return {};
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace tv::detail
