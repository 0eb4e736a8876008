// many_draws_bench.cpp: one frame of the scene of about 1,800 textured draws (grids and
// instanced fields of cubes, spheres and planes; normal-mapped, PBR and translucent materials; a
// local light changed mid-frame; fog; a mesh rewritten every frame; parallel recording past
// 1,000 draws) into a 320 x 240 surface of one sample, shown and waited for, on OpenGL, Vulkan and
// Direct3D 12 in the same run. Wall time beside the process's CPU time (the driver's threads
// included), since other builds share the machine; the resident set before and after the frames.
//
// BM_ManyDrawsMemory runs its frames as one iteration: the resident set after the first, the
// middle and the last of 10 or 1,000 frames shows whether anything grows per frame.
//
// Needs a display: run under X (scripts/test's Xvfb, with llvmpipe and lavapipe).
#include "support/many_draws_scene.h"

#include "core/display.h"
#include "core/error.h"
#include "core/system.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

double resident_mb() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0.0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// One display and scene per backend: opened by its first case, closed for the next backend.
struct Stage {
    tv::GraphicsBackend backend = tv::GraphicsBackend::OpenGL;
    std::unique_ptr<tv::test::ManyDrawsScene> scene;
    std::string error;

    void close() {
        if (!scene) return;
        scene.reset();
        tv::shutdown();
    }

    tv::test::ManyDrawsScene* open(tv::GraphicsBackend b) {
        if (scene && b == backend) return scene.get();
        close();
        backend = b;
        if (!tv::set_graphics_backend(b) ||
            !tv::set_gfx_mode(1, tv::test::ManyDrawsScene::width, tv::test::ManyDrawsScene::height,
                              0, 0)) {
            error = tv::last_error();
            tv::shutdown();
            return nullptr;
        }
        tv::set_vsync(false);
        scene = std::make_unique<tv::test::ManyDrawsScene>();
        // The first frames build the programs.
        if (!scene->create() || !scene->frame() || !scene->frame()) {
            error = scene->error;
            close();
            return nullptr;
        }
        return scene.get();
    }
};

Stage& stage() {
    static Stage s;
    return s;
}

void BM_ManyDrawsFrame(benchmark::State& state, tv::GraphicsBackend backend) {
    tv::test::ManyDrawsScene* scene = stage().open(backend);
    if (!scene) {
        state.SkipWithError(stage().error.c_str());
        return;
    }
    const double before = resident_mb();
    for (auto _ : state) {
        if (!scene->frame()) {
            state.SkipWithError(scene->error.c_str());
            break;
        }
    }
    state.counters["draws"] = static_cast<double>(scene->draws_per_frame());
    state.counters["rss_mb"] = resident_mb();
    state.counters["rss_growth_kb_per_frame"] =
        (resident_mb() - before) * 1024.0 / static_cast<double>(state.iterations());
}

void BM_ManyDrawsMemory(benchmark::State& state, tv::GraphicsBackend backend) {
    tv::test::ManyDrawsScene* scene = stage().open(backend);
    if (!scene) {
        state.SkipWithError(stage().error.c_str());
        return;
    }
    const int64_t frames = state.range(0);
    double first = 0.0, half = 0.0;
    for (auto _ : state) {
        for (int64_t i = 0; i < frames; ++i) {
            if (!scene->frame()) {
                state.SkipWithError(scene->error.c_str());
                return;
            }
            if (i == 0) first = resident_mb();
            if (i == frames / 2) half = resident_mb();
        }
    }
    // The rasterisers' scene pools grow to what the busiest frames need and then stay: the
    // second half shows whether anything still grows.
    state.counters["rss_first_mb"] = first;
    state.counters["rss_half_mb"] = half;
    state.counters["rss_last_mb"] = resident_mb();
}

const std::pair<const char*, tv::GraphicsBackend> backends[] = {
    {"gl", tv::GraphicsBackend::OpenGL},
    {"vulkan", tv::GraphicsBackend::Vulkan},
    {"d3d12", tv::GraphicsBackend::Direct3D12},
};

// Grouped by backend, so each opens its display once.
const bool registered = [] {
    for (const auto& [name, backend] : backends) {
        benchmark::RegisterBenchmark((std::string("BM_ManyDrawsFrame/") + name).c_str(),
                                     BM_ManyDrawsFrame, backend)
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("BM_ManyDrawsMemory/") + name).c_str(),
                                     BM_ManyDrawsMemory, backend)
            ->ArgName("frames")
            ->Arg(10)
            ->Arg(1000)
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
    }
    return true;
}();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    stage().close();
    benchmark::Shutdown();
    return 0;
}
