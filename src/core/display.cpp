// display.cpp: the display module's state: window, active renderer and sizes.
#include "core/display.h"

#include "core/renderer.h"

#include <memory>

namespace tv {
namespace {
SDL_Window* window = nullptr;
std::unique_ptr<detail::Renderer> renderer;
int width = 0, height = 0;
int logicalWidth = 0, logicalHeight = 0;
int renderTargetWidth = 0, renderTargetHeight = 0;
float screenOffsetX = 0.0f, screenOffsetY = 0.0f;
int shutdown_count = 0;
int open_fonts = 0;
}  // namespace

SDL_Window* get_window() { return window; }

int screen_width() {
    if (renderTargetWidth > 0) return renderTargetWidth;
    return logicalWidth > 0 ? logicalWidth : width;
}

int screen_height() {
    if (renderTargetHeight > 0) return renderTargetHeight;
    return logicalHeight > 0 ? logicalHeight : height;
}

int virtual_screen_width() { return logicalWidth > 0 ? logicalWidth : width; }
int virtual_screen_height() { return logicalHeight > 0 ? logicalHeight : height; }

namespace detail {
Renderer* active_renderer() { return renderer.get(); }
int display_generation() { return shutdown_count; }

void ttf_font_opened() { ++open_fonts; }
void ttf_font_closed() {
    if (open_fonts > 0) --open_fonts;
}
int ttf_open_fonts() { return open_fonts; }

void set_render_target_size(int w, int h) {
    renderTargetWidth = w;
    renderTargetHeight = h;
}

void set_screen_offset(float x, float y) {
    screenOffsetX = x;
    screenOffsetY = y;
}

float screen_offset_x() { return screenOffsetX; }
float screen_offset_y() { return screenOffsetY; }
}  // namespace detail

}  // namespace tv
