// display_state.h: the display module's state, shared by the display_*.cpp files only.
#pragma once

#include "core/display_internal.h"
#include "core/renderer.h"

#include <SDL.h>

#include <memory>

namespace tv::detail {

struct DisplayState {
    GraphicsBackend selected_backend = GraphicsBackend::Direct3D12;
    SDL_Window* window = nullptr;
    std::unique_ptr<Renderer> renderer;
    // The display holds one SDL_ttf initialisation while a display or a font needs it.
    bool ttfInitialized = false;
    // The display's own SDL_Init(SDL_INIT_VIDEO), undone by the display alone: audio and the
    // caller may hold other SDL subsystems that must outlive it.
    bool sdlVideoInitialized = false;
    int width = 0, height = 0;
    int logicalWidth = 0, logicalHeight = 0;
    int renderTargetWidth = 0, renderTargetHeight = 0;
    float screenOffsetX = 0.0f, screenOffsetY = 0.0f;
    bool mouseVisible = true;
    int shutdown_count = 0;
    int open_fonts = 0;
};

// Every drawing call reads the state several times, so it is built at compile time: no guard
// on each read, and ready before any constructor of another file runs. The holder's destructor
// leaves it alone: a renderer left open at exit is not torn down after its driver has gone.
union DisplayStateHolder {
    DisplayState state;
    constexpr DisplayStateHolder() : state() {}
    ~DisplayStateHolder() {}
};
inline DisplayStateHolder display_state_holder;

inline DisplayState& display_state() { return display_state_holder.state; }

// Undoes the library's SDL_ttf initialisation unless a font is still open: TTF_Quit frees every
// open font's face.
void release_ttf();

// The logical size, else the window size: what the screen bitmap follows.
int logical_or_window_width();
int logical_or_window_height();

// SDL surface over RGBA bytes set as the window icon; a surface failure is ignored.
void set_icon_from_rgba(const uint8_t* rgba, int w, int h);

}  // namespace tv::detail
