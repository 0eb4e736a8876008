// gl_compile.cpp: compiling stages and linking programs.
#include "backends/gl/gl_compile.h"

#include <GL/glew.h>

#include <string>

namespace tv::detail {
namespace {

// The driver's info log, or `fallback` when it gives none.
template <class GetIv, class GetLog>
std::string info_log(uint32_t object, GetIv get_iv, GetLog get_log, const char* fallback) {
    GLint length = 0;
    get_iv(object, GL_INFO_LOG_LENGTH, &length);
    // The length includes the terminating null, so 1 means an empty message and 0 means no log.
    if (length < 2) return fallback;
    std::string log(static_cast<size_t>(length), '\0');
    GLsizei written = 0;
    get_log(object, length, &written, log.data());
    // Drops the terminating null. For a length of 10 and 9 characters written it keeps 9; a
    // written count of 0, or of 10 or more, falls back to 10 - 1 = 9.
    log.resize(static_cast<size_t>(written > 0 && written < length ? written : length - 1));
    if (log.empty()) return fallback;
    return log;
}

}  // namespace

uint32_t compile_shader(uint32_t stage, const std::string& source, std::string& error) {
    const GLuint shader = glCreateShader(stage);
    if (shader == 0) {
        error = "Unable to create shader.";
        return 0;
    }
    const char* text = source.c_str();
    // With null lengths GL reads up to the terminating null, and it copies the text during the
    // call, so `source` need not outlive it.
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint status = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status == GL_TRUE) return shader;
    // The log belongs to the shader object, so it is read before the object is deleted.
    error = info_log(shader, glGetShaderiv, glGetShaderInfoLog, "Shader compilation failed.");
    glDeleteShader(shader);
    return 0;
}

uint32_t link_program(uint32_t first, uint32_t second, std::string& error) {
    const GLuint program = glCreateProgram();
    if (program == 0) {
        error = "Unable to create shader program.";
        return 0;
    }
    glAttachShader(program, first);
    if (second != 0) glAttachShader(program, second);
    glLinkProgram(program);
    GLint status = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    if (status == GL_TRUE) return program;
    error = info_log(program, glGetProgramiv, glGetProgramInfoLog, "Shader linking failed.");
    glDeleteProgram(program);
    return 0;
}

uint32_t build_program(const std::string& vertex, const std::string& fragment, std::string& error) {
    const uint32_t vs = compile_shader(GL_VERTEX_SHADER, vertex, error);
    if (vs == 0) return 0;
    const uint32_t fs = compile_shader(GL_FRAGMENT_SHADER, fragment, error);
    if (fs == 0) {
        // The vertex shader has already compiled, so it has to be released when the fragment stage
        // fails.
        glDeleteShader(vs);
        return 0;
    }
    const uint32_t program = link_program(vs, fs, error);
    // Deletion is right whether or not linking worked: a shader still attached is only marked and
    // goes with its program, and the linked executable does not need it.
    glDeleteShader(vs);
    glDeleteShader(fs);
    return program;
}

std::string specialise_shader(const std::string& text, const char* const* names, size_t count,
                              uint32_t features) {
    std::string defines = "#define SPECIALISED\n";
    // Stops at 32 because `features` has 32 bits and a wider shift would be undefined. For
    // features 5 (binary 101), names[0] and names[2] are defined.
    for (size_t i = 0; i < count && i < 32; ++i) {
        if (features & (1u << i)) defines += std::string("#define ") + names[i] + "\n";
    }
    const size_t version = text.find("#version");
    // GLSL wants #version ahead of any other directive, so the defines go after it; text without
    // that line comes back unchanged, without SPECIALISED either.
    if (version == std::string::npos) return text;
    const size_t line_end = text.find('\n', version);
    // The version line ends the text without a newline, so one is added to keep the first define
    // off it.
    if (line_end == std::string::npos) return text + "\n" + defines;
    return text.substr(0, line_end + 1) + defines + text.substr(line_end + 1);
}

uint32_t build_builtin_program(const char* vertex_file, const std::string& vertex,
                               const char* fragment_file, const std::string& fragment,
                               std::string& error) {
    const std::filesystem::path folder = "glsl";
    // Kept apart from `error`, so the caller gets the log only as part of the message that names
    // the file.
    std::string log;
    const uint32_t vs = compile_shader(GL_VERTEX_SHADER, vertex, log);
    if (vs == 0) {
        error = builtin_shader_failure("compile", folder / vertex_file, log);
        return 0;
    }
    const uint32_t fs = compile_shader(GL_FRAGMENT_SHADER, fragment, log);
    if (fs == 0) {
        glDeleteShader(vs);
        error = builtin_shader_failure("compile", folder / fragment_file, log);
        return 0;
    }
    const uint32_t program = link_program(vs, fs, log);
    glDeleteShader(vs);
    glDeleteShader(fs);
    if (program == 0)
        error = builtin_shader_failure("link", folder / vertex_file, log, folder / fragment_file);
    return program;
}

uint32_t build_program_files(const char* vertex_file, const char* fragment_file,
                             std::string& error) {
    const std::filesystem::path folder = "glsl";
    std::string vertex, fragment;
    // The second file is not read when the first fails, so the prefix below goes before the
    // message for the file that failed.
    if (!read_builtin_shader(folder / vertex_file, vertex, error) ||
        !read_builtin_shader(folder / fragment_file, fragment, error)) {
        error = "Unable to read " + error;
        return 0;
    }
    return build_builtin_program(vertex_file, vertex, fragment_file, fragment, error);
}

}  // namespace tv::detail
