// display_window.cpp: window services, size changes, the cursor, clearing and presenting.
#include "core/display_state.h"

#include "core/draw.h"
#include "core/error_internal.h"
#include "core/event.h"

namespace tv {
namespace {
using detail::display_state;
using detail::DisplayState;

// A renderer that fails to follow the window keeps the old size; its text, if any, is reported.
void resize_renderer_and_screen() {
    DisplayState& s = display_state();
    if (s.renderer) {
        std::string error;
        if (!s.renderer->resize(s.width, s.height, error) && !error.empty())
            detail::set_error(error);
    }
    detail::resize_screen(detail::logical_or_window_width(), detail::logical_or_window_height());
}
}  // namespace

namespace detail {
void set_icon_from_rgba(const uint8_t* rgba, int w, int h) {
    SDL_Window* window = display_state().window;
    if (!window || !rgba) return;
    // SDL copies the icon; it never writes through the surface's pixels.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(rgba), w, h, 32,
                                                              w * 4, SDL_PIXELFORMAT_RGBA32);
    if (!surface) return;
    SDL_SetWindowIcon(window, surface);
    SDL_FreeSurface(surface);
}

void refresh_mouse_cursor() {
    SDL_ShowCursor(display_state().mouseVisible && !mouse_bitmap() ? SDL_ENABLE : SDL_DISABLE);
}
}  // namespace detail

void* get_gl_context() {
    const DisplayState& s = display_state();
    return s.renderer ? s.renderer->native_context() : nullptr;
}

bool set_window_icon(Bitmap* b) {
    if (!display_state().window || !b || b->w <= 0 || b->h <= 0 || !acquire_bitmap(b)) return false;
    const uint64_t needed = static_cast<uint64_t>(b->w) * static_cast<uint64_t>(b->h) * 4u;
    const bool ok = b->pixels.size() >= needed;
    if (ok) detail::set_icon_from_rgba(b->pixels.data(), b->w, b->h);
    release_bitmap(b);
    return ok;
}

bool set_window_icon(const char* path) {
    if (!display_state().window || !path) return false;
    Bitmap* b = load_bitmap(std::string(path));
    if (!b) return false;
    const bool ok = set_window_icon(b);
    destroy_bitmap(b);
    return ok;
}

void reset_window_icon() {
    detail::set_icon_from_rgba(detail::default_icon_rgba.data(), detail::default_icon_size,
                               detail::default_icon_size);
}

void set_window_title(const char* title) {
    SDL_Window* window = display_state().window;
    if (title && window) SDL_SetWindowTitle(window, title);
}

bool is_fullscreen() {
    SDL_Window* window = display_state().window;
    return window && (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0;
}

bool set_fullscreen(bool on) {
    DisplayState& s = display_state();
    if (!s.window) return false;
    if (SDL_SetWindowFullscreen(s.window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0)
        return false;
    SDL_GetWindowSize(s.window, &s.width, &s.height);
    resize_renderer_and_screen();
    return true;
}

bool toggle_fullscreen() {
    if (!display_state().window) return false;
    return set_fullscreen(!is_fullscreen());
}

bool set_vsync(bool on) {
    detail::Renderer* r = detail::active_renderer();
    if (!r) return detail::require_display("Unable to change vertical sync");
    SDL_ClearError();
    if (r->set_vsync(on)) return true;
    // OpenGL's swap interval is the driver's to grant; SDL says why it was not.
    const char* reason = SDL_GetError();
    std::string message =
        on ? "Unable to switch vertical sync on" : "Unable to switch vertical sync off";
    message += reason && *reason ? std::string(": ") + reason
                                 : std::string(": the graphics backend cannot change it");
    detail::set_error(message);
    return false;
}

bool get_vsync() {
    detail::Renderer* r = detail::active_renderer();
    return detail::renderer_overrides(r, detail::RendererOp::vsync_active) && r->vsync_active();
}

void show_mouse() {
    display_state().mouseVisible = true;
    detail::refresh_mouse_cursor();
}

void hide_mouse() {
    display_state().mouseVisible = false;
    SDL_ShowCursor(SDL_DISABLE);
}

void restore_window_viewport() {
    DisplayState& s = display_state();
    if (!s.renderer || s.selected_backend != GraphicsBackend::OpenGL) return;
    std::string error;
    s.renderer->resize(s.width, s.height, error);
}

void clear_to_colour(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    detail::Renderer* renderer = detail::active_renderer();
    if (!renderer) {
        detail::set_error("No active renderer is available to clear the display");
        return;
    }
    renderer->clear_frame(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f);
}

void show_video_bitmap() {
    DisplayState& s = display_state();
    if (!s.renderer) return;
    if (s.mouseVisible) detail::draw_mouse_cursor();
    s.renderer->present();
}

void wait_for_graphics() {
    detail::Renderer* r = detail::active_renderer();
    if (detail::renderer_overrides(r, detail::RendererOp::wait_idle)) r->wait_idle();
}

void display_handle_event(const Event& e) {
    if (e.type() != EventWindowResized) return;
    DisplayState& s = display_state();
    s.width = e.window_width();
    s.height = e.window_height();
    // An event can be older than the window's size: leaving full screen queues one of the
    // screen's size that may come after the window was sized again. The window's own size is
    // the last one, and the back buffers follow it.
    if (s.window) SDL_GetWindowSize(s.window, &s.width, &s.height);
    resize_renderer_and_screen();
}

}  // namespace tv
