// shader_paths.h: the data directories searched for the library's own files, and the shader
// root each shader file is taken from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tv::detail {

// Built once per process on first use, in search order: TORVAK_DATA_DIR, the executable's
// folder, its share/torvak and ../share/torvak, the configured install prefix's share/torvak
// (/usr/local/share/torvak by default), the source tree's data folder and the build tree's bin
// folder. Lexically normal; not checked for existence.
const std::vector<std::filesystem::path>& data_dirs();

// The `shaders` folder of the first data directory that holds `relative` (a path below a shader
// root, such as "glsl/default_2d.vert"); else the first directory's `shaders` folder; else
// plain "shaders".
std::filesystem::path find_shader_root(const std::filesystem::path& relative);

// The most a shader file of the library's may hold: far above any real one, and so a link to
// an endless device is refused rather than read.
constexpr uint64_t max_shader_file_bytes = uint64_t{16} << 20;

// A shader file, through the checked open: a regular file of at most max_shader_file_bytes
// (a FIFO planted in a data folder is refused, never waited on). False with a short reason.
bool read_shader_file(const std::filesystem::path& path, std::vector<uint8_t>& out,
                      std::string& reason);

// The library's own shader `relative` (a path below a shader root, such as
// "glsl/default_2d.vert"), from the root find_shader_root gives it. False with "<path>: <reason>"
// in `error`, an empty file refused as such: every backend fails the display's opening with
// that text when a built-in program cannot be read.
bool read_builtin_shader(const std::filesystem::path& relative, std::string& text,
                         std::string& error);

// The refusal of a built-in program that reads but does not build: "Unable to <action> <path>:
// <log>", the path as read_builtin_shader names it (`second`, when given, joined with " and "
// for a link), the compiler's log with its trailing blank lines cut.
std::string builtin_shader_failure(const char* action, const std::filesystem::path& relative,
                                   const std::string& log,
                                   const std::filesystem::path& second = {});

// The whole text of the library's GLSL file `file_name` in the glsl folder of its shader root;
// empty when it cannot be opened. Sets no error: callers treat empty as failure.
std::string load_glsl_shader(const char* file_name);

}  // namespace tv::detail
