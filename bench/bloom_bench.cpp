// bloom_bench.cpp: milliseconds per frame of bloom over a 960x720 surface with the game's
// settings, against a plain copy of the same surface to the screen, in the same run.
//
// Needs a display: run under X (scripts/test's Xvfb). Compare LP_NUM_THREADS=8 and =2 on
// llvmpipe.
#include <torvak.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int surface_w = 960, surface_h = 720;

// One display, one surface and one bloom for the whole run.
struct Stage {
    bool open() {
        if (opened) return ok;
        opened = true;
        if (!tv::set_graphics_backend(tv::GraphicsBackend::OpenGL) ||
            !tv::set_gfx_mode(1, surface_w, surface_h, 0, 0)) {
            error = tv::last_error();
            return false;
        }
        tv::set_vsync(false);
        surface = tv::create_render_target(surface_w, surface_h);
        if (!surface || !bloom.initialise()) {
            error = surface ? bloom.error() : tv::last_error();
            return false;
        }
        bloom.set_threshold(0.22f);
        bloom.set_intensity(2.4f);
        bloom.set_radius(4.2f);
        // Something like the arena: a dim floor with bright blocks and flames on it.
        tv::begin_render_target(surface);
        tv::clear_render_target(tv::Colour(30, 40, 35));
        for (int y = 0; y < 11; ++y) {
            for (int x = 0; x < 13; ++x) {
                const float px = 60.0f + x * 64.0f, py = 20.0f + y * 62.0f;
                const bool bright = (x * 7 + y * 3) % 5 == 0;
                tv::rectfill(tv::screen, px, py, px + 52, py + 52,
                             bright ? tv::Colour(255, 220, 120) : tv::Colour(90, 80, 70));
            }
        }
        tv::end_render_target();
        ok = true;
        return ok;
    }

    void close() {
        if (!opened) return;
        bloom.shutdown();
        tv::destroy_bitmap(surface);
        surface = nullptr;
        tv::display_shutdown();
        opened = ok = false;
    }

    bool opened = false, ok = false;
    std::string error;
    tv::Bitmap* surface = nullptr;
    tv::Bloom bloom;
};

Stage& stage() {
    static Stage s;
    return s;
}

// Each frame waits for the GPU: the work is the driver's, not this thread's.
void BM_PlainCopy(benchmark::State& state) {
    Stage& s = stage();
    if (!s.open()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    for (auto _ : state) {
        tv::clear_to_colour(tv::screen, tv::Colour(0, 0, 0));
        tv::draw_sprite(s.surface, 0, 0);
        tv::show_video_bitmap();
        tv::wait_for_graphics();
    }
}

void BM_Bloom(benchmark::State& state) {
    Stage& s = stage();
    if (!s.open()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    for (auto _ : state) {
        tv::clear_to_colour(tv::screen, tv::Colour(0, 0, 0));
        tv::draw_sprite(s.surface, 0, 0);
        s.bloom.apply(s.surface, 0, 0, surface_w, surface_h);
        tv::show_video_bitmap();
        tv::wait_for_graphics();
    }
}

BENCHMARK(BM_PlainCopy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bloom)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    stage().close();
    benchmark::Shutdown();
    return 0;
}
