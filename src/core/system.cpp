// system.cpp: the frame clock and statistics, time and the library's shut-down.
#include "core/system.h"

#include "core/font_internal.h"

#include "core/display_internal.h"
#include "core/font.h"
#include "core/renderer.h"
#include "core/subsystems.h"

#include <SDL.h>

#include <chrono>
#include <thread>

namespace tv {
namespace {
using Clock = std::chrono::steady_clock;

struct FrameClock {
    int target_fps = 0;
    bool frame_started = false;
    // The end of the previous end_frame: frame times are measured from it.
    Clock::time_point last_frame;
    // Where the current frame period began: the previous deadline when that frame was paced.
    Clock::time_point period_start;
    double last_frame_time_ms = 0.0;
    int fps_window_frames = 0;
    double fps_window_ms = 0.0;
    uint64_t parallel_reading = 0;
    FrameCounters live;
    FrameStats stats;
};

FrameClock& frame_clock() {
    static FrameClock clock;
    return clock;
}

bool vsync_paces(const detail::Renderer* r) {
    return detail::renderer_overrides(r, detail::RendererOp::vsync_active) && r->vsync_active();
}

// Sleeps out the rest of the frame period. The period is exact (1/fps on the steady clock), and a
// frame that woke a little late still has its deadline as the next frame's start, so wake-up
// latency does not add up into a lower rate; a frame whose own work ran past the period is not
// made up for by later ones. Returns where the next period starts.
Clock::duration frame_period(const FrameClock& c) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / c.target_fps));
}

Clock::time_point pace(const FrameClock& c, Clock::time_point& now) {
    const auto period = frame_period(c);
    const Clock::time_point deadline = c.period_start + period;
    if (now >= deadline) return now;
    std::this_thread::sleep_until(deadline);
    now = Clock::now();
    return now - deadline < period ? deadline : now;
}
}  // namespace

void set_fps(int fps) { frame_clock().target_fps = fps < 0 ? 0 : fps; }
int get_fps() { return frame_clock().target_fps; }

void end_frame() {
    FrameClock& c = frame_clock();
    detail::Renderer* r = detail::active_renderer();
    const bool paced = c.target_fps > 0 && !vsync_paces(r);
    // A paced frame's background uploads stop where they would run past its deadline.
    if (paced && c.frame_started) {
        const Clock::time_point deadline = c.period_start + frame_period(c);
        detail::subsystems_frame_ending(&deadline);
    } else {
        detail::subsystems_frame_ending(nullptr);
    }

    Clock::time_point now = Clock::now();
    if (!c.frame_started) {
        c.last_frame = c.period_start = now;
        c.frame_started = true;
        // What was counted before the clock started belongs to no published frame.
        c.live = FrameCounters{};
        c.parallel_reading = detail::subsystems_parallel_draws();
        return;
    }

    Clock::time_point next_period = now;
    if (paced) next_period = pace(c, now);

    FrameStats& st = c.stats;
    c.last_frame_time_ms = std::chrono::duration<double, std::milli>(now - c.last_frame).count();
    st.frame_ms = c.last_frame_time_ms;
    c.last_frame = now;
    c.period_start = next_period;
    st.counters = c.live;
    st.frame_count += 1;

    const uint64_t reading = detail::subsystems_parallel_draws();
    st.parallel_draws = static_cast<uint32_t>(reading - c.parallel_reading);
    c.parallel_reading = reading;
    st.threads = 1;

    if (r) {
        st.pipelines_created = detail::renderer_overrides(r, detail::RendererOp::pipelines_created)
                                   ? r->pipelines_created()
                                   : 0;
        if (detail::renderer_overrides(r, detail::RendererOp::supports_parallel_recording) &&
            r->supports_parallel_recording()) {
            if (const uint32_t threads = detail::subsystems_recording_threads())
                st.threads = threads;
        }
    }

    c.live = FrameCounters{};

    c.fps_window_frames += 1;
    c.fps_window_ms += c.last_frame_time_ms;
    if (c.fps_window_ms >= 500.0) {
        st.fps = c.fps_window_frames * 1000.0 / c.fps_window_ms;
        c.fps_window_frames = 0;
        c.fps_window_ms = 0.0;
    }
}

FrameStats get_frame_stats() { return frame_clock().stats; }
double get_frame_time() { return frame_clock().last_frame_time_ms; }

void draw_frame_stats(TTF_Font* font, int x, int y) {
    if (!font) font = get_default_monospace_font();
    if (!font) return;
    const FrameStats& st = frame_clock().stats;
    const int step = text_height(font) + 2;
    const Colour white(255, 255, 255, 255);
    textprintf(font, x, y, white, "%.0f fps  %.1f ms", st.fps, st.frame_ms);
    textprintf(font, x, y + step, white, "meshes %u  instanced %u (%u inst)", st.counters.meshes,
               st.counters.instanced_draws, st.counters.instances);
    textprintf(font, x, y + 2 * step, white, "blended %u", st.counters.blended_draws);
}

uint64_t time_ms() { return SDL_GetTicks64(); }
void rest(unsigned ms) { SDL_Delay(ms); }

void shutdown() {
    // Nothing of the library may keep running past its shut-down, the audio worker included.
    detail::subsystems_library_closing();
    display_shutdown();
    // SDL_ttf's shut-down frees the faces of open fonts: close them first, so nothing dangles.
    detail::close_all_fonts();
    detail::ttf_shutdown();
}

namespace detail {
FrameCounters* frame_counters() { return &frame_clock().live; }
}  // namespace detail

}  // namespace tv
