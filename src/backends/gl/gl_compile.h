// gl_compile.h: reading the built-in GLSL files, compiling stages and linking programs; shared
// by every part of the OpenGL backend that makes a program.
#pragma once

#include "core/shader_paths.h"  // load_glsl_shader

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv::detail {

// A compiled shader object of GL_VERTEX_SHADER, GL_FRAGMENT_SHADER or GL_COMPUTE_SHADER, or 0
// with `error` set to the driver's log.
uint32_t compile_shader(uint32_t stage, const std::string& source, std::string& error);

// A linked program from one shader object (`second` 0) or two, or 0 with `error` set. The
// callers delete the shader objects.
uint32_t link_program(uint32_t first, uint32_t second, std::string& error);

// Compiles both stages and links them; the shader objects are deleted on every path.
uint32_t build_program(const std::string& vertex, const std::string& fragment, std::string& error);

// build_program for a built-in program: `vertex` and `fragment` are the texts (perhaps edited)
// of the files of those names in the glsl folder, which a failure names with its log.
uint32_t build_builtin_program(const char* vertex_file, const std::string& vertex,
                               const char* fragment_file, const std::string& fragment,
                               std::string& error);

// build_builtin_program from two of the library's GLSL files as they are; 0 with the file and
// the reason when either cannot be read.
uint32_t build_program_files(const char* vertex_file, const char* fragment_file,
                             std::string& error);

// `text` with SPECIALISED defined after its version line, and names[i] for every bit i set in
// `features` (the shaders' own switches; without SPECIALISED they choose every feature).
std::string specialise_shader(const std::string& text, const char* const* names, size_t count,
                              uint32_t features);

}  // namespace tv::detail
