// gl_context.cpp: the SDL OpenGL context of the OpenGL backend.
#include "backends/gl/gl_context.h"

#include <GL/glew.h>

#include <cstdio>
#include <cstring>

namespace tv::detail {

// Owns one OpenGL context for an SDL window, from creation to deletion. The window attributes must
// be set before the window is made; initialise then creates the context, loads the entry points
// through GLEW and refuses a driver below 4.3. Its failures leave the object empty, as shutdown
// does, so it can be initialised again.
GLContext::~GLContext() { shutdown(); }

void GLContext::configure_window_attributes() {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
}

bool GLContext::initialise(SDL_Window* w, std::string& error) {
    // Releases any earlier context, so a repeated call does not leak one.
    shutdown();
    window = w;
    context = SDL_GL_CreateContext(w);
    if (!context) {
        error = SDL_GetError();
        window = nullptr;
        return false;
    }
    // Core profiles hide entry points from GLEW's extension probe unless it is told to look.
    glewExperimental = GL_TRUE;
    const GLenum result = glewInit();
    if (result != GLEW_OK) {
        error = reinterpret_cast<const char*>(glewGetErrorString(result));
        shutdown();
        return false;
    }
    if (!GLEW_VERSION_4_3) {
        const GLubyte* version = glGetString(GL_VERSION);
        error = "OpenGL 4.3 is required; the active driver provides ";
        error += version ? reinterpret_cast<const char*>(version) : "an unknown version";
        error += ".";
        shutdown();
        return false;
    }
    // GLEW's probing of a core context can leave GL_INVALID_ENUM behind.
    glGetError();
    const GLubyte* renderer = glGetString(GL_RENDERER);
    const GLubyte* version = glGetString(GL_VERSION);
    std::fprintf(stderr, "OpenGL renderer: %s (%s)\n",
                 renderer ? reinterpret_cast<const char*>(renderer) : "",
                 version ? reinterpret_cast<const char*>(version) : "");
    const char* name = renderer ? reinterpret_cast<const char*>(renderer) : "";
    // Matches part of the name, since renderer strings carry more detail after it; a null string
    // was replaced by an empty one because strstr needs a valid pointer.
    software_renderer = std::strstr(name, "llvmpipe") || std::strstr(name, "softpipe");
    return true;
}

void GLContext::shutdown() {
    if (context) SDL_GL_DeleteContext(context);
    // Cleared so that a second call, such as the destructor's, deletes nothing.
    context = nullptr;
    window = nullptr;
    software_renderer = false;
}

bool GLContext::resize(int w, int h, std::string& error) {
    if (!context || w <= 0 || h <= 0) {
        error = "Invalid OpenGL viewport dimensions.";
        return false;
    }
    glViewport(0, 0, w, h);
    return true;
}

bool GLContext::set_vsync(bool on) {
    if (!context) return false;
    return SDL_GL_SetSwapInterval(on ? 1 : 0) == 0;
}

bool GLContext::vsync_active() const {
    if (!context) return false;
    // SDL reports adaptive sync as -1, which counts as active too.
    return SDL_GL_GetSwapInterval() != 0;
}

void GLContext::present() {
    if (window) SDL_GL_SwapWindow(window);
}

void GLContext::clear(float r, float g, float b, float a) {
    glClearColor(r, g, b, a);
    // Clears colour only, in the bound draw framebuffer, and an enabled scissor test limits the
    // area.
    glClear(GL_COLOR_BUFFER_BIT);
}

}  // namespace tv::detail
