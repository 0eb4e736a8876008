// async_bench.cpp: frame times while 50 textures load in the background, against loading the
// same 50 synchronously before the first frame. A frame draws a sprite batch into a renderer
// that copies texture uploads (as a driver would) and discards the 2D batch.
#include "assets/async_load.h"
#include "core/display.h"
#include "core/draw.h"
#include "core/error.h"
#include "core/renderer.h"
#include "core/resource.h"
#include "core/system.h"
#include "support/recording_renderer.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Overrides the 2D path so that vertices are dropped instead of recorded, while texture uploads
// still go to the base class. The uploads are the cost that should show in the frame times.
class NullRenderer : public tv::test::RecordingRenderer {
public:
    bool begin_2d(int, int) override { return true; }
    void set_premultiplied_alpha(bool) override {}
    void submit_2d(tv::detail::PrimitiveType, const tv::detail::Vertex2D* v, int,
                   uint32_t) override {
        benchmark::DoNotOptimize(v);
    }
    void flush_2d() override {}
};

constexpr int texture_count = 50;
constexpr int texture_side = 512;  // 1 MiB of RGBA each
constexpr int frames = 240;

std::vector<std::string> texture_paths() {
    // The files are written once and shared by both benchmarks. main calls this before running
    // them, so writing the images falls outside the measurements.
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> out;
        const fs::path dir =
            fs::temp_directory_path() / ("torvak_async_bench_" + std::to_string(getpid()));
        fs::create_directories(dir);
        tv::Bitmap* b = tv::create_bitmap(texture_side, texture_side);
        std::mt19937 rng(3);
        for (int i = 0; i < texture_count; ++i) {
            // Random bytes hardly compress, so the PNG files stay near their raw size and reading
            // them is real work.
            for (auto& p : b->pixels) p = static_cast<uint8_t>(rng());
            out.push_back((dir / ("t" + std::to_string(i) + ".png")).string());
            tv::save_bitmap(b, out.back());
        }
        tv::destroy_bitmap(b);
        return out;
    }();
    // The 50 MB of images go when the program ends.
    static const struct Remover {
        // remover is constructed after paths and so destroyed before it, which is why paths can
        // still be read here. The error_code overload is used because an exception leaving a
        // destructor would end the program.
        ~Remover() {
            std::error_code ec;
            if (!paths.empty()) fs::remove_all(fs::path(paths.front()).parent_path(), ec);
        }
    } remover;
    return paths;
}

// Both are filled by main before the benchmarks run; frame_ms draws them in each frame.
tv::Bitmap* sprite = nullptr;
std::vector<tv::SpriteInstance> instances;

// Times drawing plus end_frame. When a frame rate is set, the pacing wait is part of the result.
double frame_ms() {
    const auto start = Clock::now();
    tv::draw_sprite_batch(sprite, instances);
    tv::end_frame();  // uploads finished loads within the budget
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy to sort, and needs at least one time. With 240 frames the median is entry 120
// and the 95th percentile entry 228 of the sorted list.
void report(benchmark::State& state, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2], longest = times.back();
    state.counters["median_ms"] = median;
    state.counters["longest_ms"] = longest;
    state.counters["longest_over_median"] = longest / median;
    state.counters["p95_ms"] = times[times.size() * 95 / 100];
    // upper_bound finds the first time strictly above the limit, and the rest of the list is the
    // count. A median of 4 ms counts the frames longer than 6 ms.
    state.counters["frames_over_1.5x"] =
        double(times.end() - std::upper_bound(times.begin(), times.end(), 1.5 * median));
}

// Argument: the frame rate end_frame paces to; 0 measures the frame's work alone, 60 the
// frame as a 60 Hz game loop sees it (work, uploads and the wait for the next frame).
void BM_FramesWhileLoadingInBackground(benchmark::State& state) {
    const std::vector<std::string> paths = texture_paths();
    tv::set_fps(static_cast<int>(state.range(0)));
    frame_ms();  // the pacing clock starts at the first end_frame
    for (auto _ : state) {
        std::vector<tv::AsyncHandle> handles;
        // All 50 loads are requested before the first frame, so the frames measured next run while
        // the loads are under way.
        for (const std::string& p : paths) handles.push_back(tv::load_bitmap_async(p));
        std::vector<double> times;
        // The number of frames is fixed and does not depend on when the loads finish.
        for (int f = 0; f < frames; ++f) times.push_back(frame_ms());
        int ready = 0;
        for (tv::AsyncHandle& h : handles) {
            // Waits for any load still running after the last frame. This comes after the timing,
            // so it does not lengthen a frame.
            if (!h.wait()) state.SkipWithError(h.error().c_str());
            ready += h.ready();
            tv::destroy_bitmap(h.take_bitmap());
        }
        state.counters["loaded"] = ready;
        report(state, times);
    }
}
// One iteration is enough, as it already runs 240 frames, and the counters would keep the last
// iteration's values anyway.
BENCHMARK(BM_FramesWhileLoadingInBackground)
    ->Arg(0)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_FramesAfterLoadingAtStartUp(benchmark::State& state) {
    const std::vector<std::string> paths = texture_paths();
    tv::set_fps(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto start = Clock::now();
        std::vector<tv::Bitmap*> bitmaps;
        for (const std::string& p : paths) {
            bitmaps.push_back(tv::load_bitmap(p));
            // Uploading here puts the whole texture cost into start_up_ms, so the frames that
            // follow carry none of it.
            tv::upload_bitmap(bitmaps.back());
        }
        state.counters["start_up_ms"] =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::vector<double> times;
        frame_ms();  // the pacing clock starts at the first end_frame
        for (int f = 0; f < frames; ++f) times.push_back(frame_ms());
        // The bitmaps live until the frames are measured, so freeing them does not disturb the
        // times.
        for (tv::Bitmap* b : bitmaps) tv::destroy_bitmap(b);
        report(state, times);
    }
}
BENCHMARK(BM_FramesAfterLoadingAtStartUp)
    ->Arg(0)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
}  // namespace

int main(int argc, char** argv) {
    // The final 0 leaves an existing SDL_VIDEODRIVER alone. This must precede set_gfx_mode, as
    // must the renderer override, for the display to start with them.
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    tv::detail::set_renderer_factory_override(
        [](tv::GraphicsBackend) { return tv::detail::make_renderer<NullRenderer>(); });
    if (!tv::set_gfx_mode(1, 960, 720, 0, 0)) {
        std::fprintf(stderr, "set_gfx_mode failed: %s\n", tv::last_error().c_str());
        return 1;
    }
    tv::set_fps(0);
    sprite = tv::create_bitmap(32, 32);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(0.0f, 960.0f);
    instances.resize(100000);
    for (tv::SpriteInstance& s : instances) {
        s.x = pos(rng);
        // Positions are drawn from 0 to 960; times 0.75 that becomes 0 to 720, the height of the
        // display.
        s.y = pos(rng) * 0.75f;
        s.colour = tv::Colour(255, 200, 100, 255);
    }
    texture_paths();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Released while the display is still up; the shutdown follows.
    tv::destroy_bitmap(sprite);
    tv::display_shutdown();
    tv::detail::set_renderer_factory_override(nullptr);
    return 0;
}
