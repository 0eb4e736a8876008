// gl_context.h: the SDL OpenGL context of the OpenGL backend.
#pragma once

#include <SDL.h>

#include <string>

namespace tv::detail {

// A thin owner of one OpenGL 4.3 core context made for an SDL window.
class GLContext {
public:
    GLContext() = default;
    ~GLContext();
    GLContext(const GLContext&) = delete;
    GLContext& operator=(const GLContext&) = delete;

    // Before the window exists: the context version and profile, depth and stencil sizes.
    static void configure_window_attributes();

    bool initialise(SDL_Window* window, std::string& error);
    void shutdown();
    bool resize(int w, int h, std::string& error);
    bool set_vsync(bool on);
    bool vsync_active() const;
    void present();
    void clear(float r, float g, float b, float a);
    bool is_valid() const { return context != nullptr; }
    SDL_GLContext native() const { return context; }
    // Whether the context's renderer is one of Mesa's software rasterisers.
    bool software() const { return software_renderer; }

private:
    SDL_Window* window = nullptr;  // not owned
    SDL_GLContext context = nullptr;
    bool software_renderer = false;
};

}  // namespace tv::detail
