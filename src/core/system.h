// system.h: the frame clock, frame statistics, time and the library's shut-down.
#pragma once

#include <SDL_ttf.h>

#include <cstdint>

namespace tv {

// Per-frame draw counters, filled by the mesh draw and published by end_frame.
struct FrameCounters {
    uint32_t meshes = 0;
    uint32_t instanced_draws = 0;
    uint32_t instances = 0;
    uint32_t blended_draws = 0;
};

struct FrameStats {
    double frame_ms = 0.0;  // last frame, paced delay included
    double fps = 0.0;       // over the last completed window of at least 500 ms; 0 before
    FrameCounters counters;
    uint64_t frame_count = 0;  // the first end_frame only starts the clock
    uint64_t pipelines_created = 0;
    uint32_t parallel_draws = 0;
    uint32_t threads = 1;
};

// Frames per second end_frame holds to when vertical sync does not; 0 (or negative) unpaced.
void set_fps(int fps);
int get_fps();
// Closes the frame: recycles transient buffers, uploads finished loads, paces, publishes.
void end_frame();
FrameStats get_frame_stats();
double get_frame_time();
// Three lines of the last frame's statistics in white; a null font means the default one, and
// without either nothing is drawn.
void draw_frame_stats(TTF_Font* font, int x, int y);

uint64_t time_ms();
void rest(unsigned ms);

// Ends the library: the audio worker (voices still playing stop; samples stay valid), the
// display, asynchronous loading, parallel recording and SDL_ttf. display_shutdown alone leaves
// the audio playing.
void shutdown();

namespace detail {
FrameCounters* frame_counters();
}  // namespace detail

}  // namespace tv
