// display_mode.cpp: opening a display (set_gfx_mode) and closing it again.
#include "core/display_state.h"

#include "core/draw.h"
#include "core/driver_memory.h"
#include "core/error_internal.h"
#include "core/font.h"
#include "core/subsystems.h"
#include "core/x_display.h"
#include "platform_support/x_connection_loss.h"

#include <SDL_ttf.h>

#include <cstdlib>
#include <new>
#include <string>

namespace tv {
namespace {
using detail::display_state;
using detail::DisplayState;

// The renderer leaves the active slot before it is deleted, so nothing reaches it half-destroyed.
void delete_renderer() {
    std::unique_ptr<detail::Renderer> r = std::move(display_state().renderer);
    r.reset();
}

// Quits only the video subsystem the display started, and SDL as a whole only when nothing else
// (the mixer's audio, the caller's own subsystems) still holds it.
void quit_display_sdl() {
    DisplayState& s = display_state();
    if (!s.sdlVideoInitialized) return;
    s.sdlVideoInitialized = false;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
}

// SDL falls back to its offscreen driver when no display answers; that is no display for a
// window, unless the caller asked for such a driver (SDL_VIDEODRIVER or its hint). The message
// names the X display SDL could not reach and what a connection to it says now.
bool video_driver_has_display(std::string& error) {
    const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    if (asked && *asked) return true;
    const char* driver = SDL_GetCurrentVideoDriver();
    const std::string name = driver ? driver : "";
    if (name != "offscreen" && name != "dummy") return true;
    error = "No display is available (SDL found only its " + name + " video driver; " +
            detail::describe_x_display(std::getenv("DISPLAY")) + ")";
    return false;
}

// The common tail of a failed opening once SDL_ttf is up.
void quit_ttf_and_sdl() {
    detail::release_ttf();
    quit_display_sdl();
}
}  // namespace

bool set_gfx_mode(int mode, int w, int h, int vw, int vh) {
    const bool desktop = mode == 2 && w == 0 && h == 0;
    if (!desktop && ((mode != 1 && mode != 2) || w < 1 || h < 1)) {
        detail::set_error("Invalid graphics mode or dimensions");
        return false;
    }

    display_shutdown();
    DisplayState& s = display_state();
    SDL_SetMainReady();
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        detail::set_error(SDL_GetError());
        return false;
    }
    s.sdlVideoInitialized = true;
    if (std::string error; !video_driver_has_display(error)) {
        detail::set_error(error);
        quit_display_sdl();
        return false;
    }
    // Whatever the backend, a lost X server ends the process with Xlib's message and status 1
    // before anything is torn down under the device's threads.
    platform_support::end_process_on_lost_x_connection();

    if (desktop) {
        SDL_DisplayMode dm;
        if (SDL_GetDesktopDisplayMode(0, &dm) != 0) {
            detail::set_error(SDL_GetError());
            quit_display_sdl();
            return false;
        }
        w = dm.w;
        h = dm.h;
    }

    if (!detail::acquire_ttf()) {
        detail::set_error(SDL_GetError());
        quit_display_sdl();
        return false;
    }

    try {
        s.renderer = detail::create_renderer(s.selected_backend);
    } catch (const std::bad_alloc&) {
        s.renderer.reset();
    }
    if (!s.renderer) {
        detail::set_error("Requested graphics backend is not implemented");
        quit_ttf_and_sdl();
        return false;
    }

    s.renderer->configure_window();
    uint32_t flags = s.renderer->window_flags();
    if (mode == 2) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;

    s.window =
        SDL_CreateWindow("torvak", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
    if (!s.window) {
        detail::set_error(SDL_GetError());
        delete_renderer();
        quit_ttf_and_sdl();
        return false;
    }

    reset_window_icon();

    std::string error;
    bool ok = s.renderer->initialise(s.window, error);
    if (ok) {
        detail::tune_heap_for_device(s.renderer->software_device());
        SDL_GetWindowSize(s.window, &s.width, &s.height);
        s.logicalWidth = vw > 0 ? vw : 0;
        s.logicalHeight = vh > 0 ? vh : 0;
        ok = s.renderer->resize(s.width, s.height, error);
    }
    if (!ok) {
        detail::set_error(error);
        s.renderer->shutdown();
        delete_renderer();
        SDL_DestroyWindow(s.window);
        s.window = nullptr;
        s.width = s.height = s.logicalWidth = s.logicalHeight = 0;
        quit_ttf_and_sdl();
        return false;
    }

    if (!detail::initialise_screen(detail::logical_or_window_width(),
                                   detail::logical_or_window_height())) {
        detail::set_error("Unable to allocate the screen bitmap");
        display_shutdown();
        return false;
    }
    detail::refresh_mouse_cursor();

    tv_default_monospace_font = open_monospace_font(12);
    if (!tv_default_monospace_font) {
        detail::set_error("Unable to load the default monospace font");
        display_shutdown();
        return false;
    }
    return true;
}

void display_shutdown() {
    DisplayState& s = display_state();
    ++s.shutdown_count;
    if (detail::renderer_overrides(s.renderer.get(), detail::RendererOp::wait_idle))
        s.renderer->wait_idle();

    detail::subsystems_display_closing();

    if (tv_default_monospace_font && s.ttfInitialized) {
        close_font(tv_default_monospace_font);
        tv_default_monospace_font = nullptr;
    }
    detail::reset_render_targets();
    detail::subsystems_targets_closed();
    detail::destroy_screen();

    if (s.renderer) {
        detail::subsystems_renderer_closing();
        s.renderer->shutdown();
        delete_renderer();
    }
    if (s.window) {
        SDL_DestroyWindow(s.window);
        s.window = nullptr;
    }
    // Fonts still open keep SDL_ttf: quitting it would free their faces under them.
    detail::release_ttf();

    s.width = s.height = 0;
    s.logicalWidth = s.logicalHeight = 0;
    s.renderTargetWidth = s.renderTargetHeight = 0;
    quit_display_sdl();
}

}  // namespace tv
