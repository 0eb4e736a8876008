// fusegrid_frame_bench.cpp: the game's autoplay frame on a real window, split by stage (rules,
// instance building, the 3D pass, the surface with its glow, HUD and present), against the
// 16.7 ms budget of 60 frames a second, on OpenGL, Vulkan and Direct3D 12 side by side (the last
// on the library's own layer over the Vulkan device; compare it with Vulkan). Every stage ends
// with its GPU work done, so that work is counted in that stage: wait_for_graphics waits for what
// was submitted, and Vulkan submits a frame's commands only at its end, so on Vulkan the stage
// hands what it recorded to the queue first. Run under X;
// on llvmpipe and lavapipe the thread count comes from LP_NUM_THREADS, e.g.
//   LP_NUM_THREADS=8 build/bin/fusegrid_frame_bench
//   LP_NUM_THREADS=2 build/bin/fusegrid_frame_bench --frames=300 --warmup=60
// --frames sets the measured frames (600 by default), --warmup the frames before them (120).
// Each backend runs twice: as the game runs (on a software rasteriser its 4-sample surface is
// granted 1 sample) and, as .../samples_kept, with the 4 samples kept (tv::set_keep_sample_count).
#include "arena.h"
#include "arena_render.h"

#include "backends/vulkan/vulkan_context.h"
#include "core/display_internal.h"
#include "core/renderer.h"
#include <torvak.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

int measured_frames = 600;
int warmup_frames = 120;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point& start) {
    Clock::time_point now = Clock::now();
    double ms = std::chrono::duration<double, std::milli>(now - start).count();
    start = now;
    return ms;
}

// CPU time of the whole process (the driver's rendering threads included), in ms: on a shared
// machine it says what a frame costs where the wall-clock time also counts the waiting.
double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1.0e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Waits until the GPU has done everything drawn so far, recorded or submitted.
void finish_stage() {
    if (tv::detail::Renderer* r = tv::detail::active_renderer()) {
        r->flush_2d();
        if (tv::detail::VulkanContext* vk = r->vulkan_context()) {
            std::string error;
            vk->submit_pending_work(error);
        }
    }
    tv::wait_for_graphics();
}

void BM_AutoplayFrame(benchmark::State& state, const char* backend, bool keep_samples) {
    tv::set_keep_sample_count(keep_samples);
    char program[] = "fusegrid_frame_bench";
    std::string option = backend;
    char* args[] = {program, option.data()};
    if (!tv::configure_graphics_backend_from_args(2, args) ||
        !tv::set_gfx_mode(1, 960, 720, 0, 0)) {
        state.SkipWithError(("no display on this backend: " + tv::last_error()).c_str());
        return;
    }
    tv::set_vsync(false);
    tv::set_fps(0);
    tv::Surface3D* surface = tv::create_surface_3d(960, 720, 4);
    tv::Mesh* cube = tv::create_cube_mesh(1.0f, tv::Colour(255, 255, 255, 255));
    tv::Bloom bloom;
    if (!surface || !cube || !bloom.initialise()) {
        state.SkipWithError("no 3D surfaces or bloom");
        tv::shutdown();
        return;
    }
    bloom.set_threshold(0.22f);
    bloom.set_intensity(2.4f);
    bloom.set_radius(4.2f);

    fusegrid::Game game;
    game.random.seed(31);
    fusegrid::reset_game(game);
    fusegrid::ArenaRenderer renderer;
    // Warm-up: the first frames create the transient buffers, targets and programs, and the
    // first bomb has gone off by the time the measured frames begin.
    const float dt = 1.0f / 60.0f;
    // Per stage the wall-clock time and the process CPU time.
    double stage[5], stage_cpu[5];
    auto frame = [&]() {
        Clock::time_point t = Clock::now();
        double cpu = process_cpu_ms();
        auto lap = [&](int s) {
            stage[s] = ms_since(t);
            const double now = process_cpu_ms();
            stage_cpu[s] = now - cpu;
            cpu = now;
        };
        if (game.state == fusegrid::StateGameOver) fusegrid::reset_game(game);
        fusegrid::update(game, dt, fusegrid::autoplay_input(game));
        lap(0);
        fusegrid::build_arena_scene(game, renderer.scene());
        lap(1);
        const bool drawn = renderer.draw_3d(game, surface, cube);
        finish_stage();
        lap(2);
        fusegrid::ArenaRenderer::compose(surface, bloom, drawn);
        finish_stage();
        lap(3);
        fusegrid::draw_hud(game);
        tv::show_video_bitmap();
        tv::end_frame();
        tv::wait_for_graphics();
        lap(4);
    };
    for (int i = 0; i < warmup_frames; ++i) frame();

    std::vector<double> totals, cpu_totals;
    std::vector<double> stages[5], stages_cpu[5];
    for (auto _ : state) {
        frame();
        double total = 0.0, cpu_total = 0.0;
        for (int s = 0; s < 5; ++s) {
            stages[s].push_back(stage[s]);
            stages_cpu[s].push_back(stage_cpu[s]);
            total += stage[s];
            cpu_total += stage_cpu[s];
        }
        totals.push_back(total);
        cpu_totals.push_back(cpu_total);
        state.SetIterationTime(total / 1000.0);
    }
    const double median = percentile(totals, 0.5);
    state.counters["median_ms"] = median;
    state.counters["p95_ms"] = percentile(totals, 0.95);
    state.counters["cpu_ms"] = percentile(cpu_totals, 0.5);
    state.counters["budget_ratio"] = (1000.0 / 60.0) / median;  // above 1: within 60 fps
    const char* names[5] = {"rules", "build", "draw3d", "bloom", "present"};
    for (int s = 0; s < 5; ++s) {
        state.counters[std::string(names[s]) + "_ms"] = percentile(stages[s], 0.5);
        state.counters[std::string(names[s]) + "_p95_ms"] = percentile(stages[s], 0.95);
        state.counters[std::string(names[s]) + "_cpu_ms"] = percentile(stages_cpu[s], 0.5);
    }
    state.counters["samples"] = tv::surface_3d_samples(surface);
    state.counters["instances"] = tv::get_frame_stats().counters.instances;
    state.counters["particles"] = static_cast<double>(game.particles.size());

    tv::wait_for_graphics();
    bloom.shutdown();
    tv::destroy_mesh(cube);
    tv::destroy_surface_3d(surface);
    tv::shutdown();
}
}  // namespace

int main(int argc, char** argv) {
    // Our own flags first; the rest go to Google Benchmark.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--frames=", 9) == 0) {
            measured_frames = std::max(1, std::atoi(argv[i] + 9));
        } else if (std::strncmp(argv[i], "--warmup=", 9) == 0) {
            warmup_frames = std::max(0, std::atoi(argv[i] + 9));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    for (const char* backend : {"--gl", "--vulkan", "--d3d12"}) {
        for (bool keep : {false, true}) {
            const std::string name =
                std::string("BM_AutoplayFrame/") + (backend + 2) + (keep ? "/samples_kept" : "");
            benchmark::RegisterBenchmark(name.c_str(), BM_AutoplayFrame, backend, keep)
                ->UseManualTime()
                ->Iterations(measured_frames)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
