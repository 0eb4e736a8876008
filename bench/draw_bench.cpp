// draw_bench.cpp: 2D drawing against its baselines: the sprite batch into a renderer that
// discards what it is given, against a plain loop writing the same vertices; heap allocations
// of steady drawing; memory rectfill and blit against memset and memcpy.
#include "core/display.h"
#include "core/draw.h"
#include "core/error.h"
#include "core/renderer.h"
#include "core/resource.h"
#include "support/recording_renderer.h"

#include "alloc_counter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {
using tv::detail::Vertex2D;

// Takes the 2D batch and does nothing with it; everything else as the recording renderer.
class NullRenderer : public tv::test::RecordingRenderer {
public:
    bool begin_2d(int, int) override { return true; }
    void set_premultiplied_alpha(bool) override {}
    void submit_2d(tv::detail::PrimitiveType, const Vertex2D* v, int count, uint32_t) override {
        // Passing the pointer to DoNotOptimize counts as a use of the vertices, so the compiler
        // cannot treat building them as dead work.
        benchmark::DoNotOptimize(v);
        vertices += count;
    }
    void flush_2d() override {}
    long long vertices = 0;
};

constexpr int sprite_count = 100000;
tv::Bitmap* sprite = nullptr;

// The fixed seed gives the batch and the plain loop identical sprites, so their times differ by
// the drawing code and not by the data.
std::vector<tv::SpriteInstance> make_instances() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(0.0f, 960.0f), angle(0.0f, 360.0f);
    std::vector<tv::SpriteInstance> v(sprite_count);
    for (tv::SpriteInstance& s : v) {
        s.x = pos(rng);
        // Scales the 0 to 960 range to 0 to 720, the display's height.
        s.y = pos(rng) * 0.75f;
        s.angle = angle(rng);
        s.scale_x = 1.5f;
        s.scale_y = 1.5f;
        s.colour = tv::Colour(255, 200, 100, 255);
    }
    return v;
}

void BM_SpriteBatch(benchmark::State& state) {
    const std::vector<tv::SpriteInstance> instances = make_instances();
    tv::draw_sprite_batch(sprite, instances);  // warm-up: the scratch buffer
    // Read after the warm-up, so growing the scratch buffer does not count as steady allocation.
    const long long before = allocation_count();
    for (auto _ : state) tv::draw_sprite_batch(sprite, instances);
    state.counters["allocs_per_iter"] =
        double(allocation_count() - before) / double(state.iterations());
    // The rate flag multiplies by the iterations and divides by the time, and the inversion turns
    // sprites per second into seconds per sprite. An iteration of 2 ms over 100000 sprites gives
    // 2e-8 s, which is 20 ns.
    state.counters["ns_per_sprite"] =
        benchmark::Counter(double(sprite_count), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_SpriteBatch)->Unit(benchmark::kMillisecond);

// The same six vertices per sprite, written by a plain loop into a buffer of the batch's size.
void BM_SpriteBatchPlainLoop(benchmark::State& state) {
    const std::vector<tv::SpriteInstance> instances = make_instances();
    // 49152 is 6 * 8192, a multiple of the six vertices per sprite. n therefore lands exactly on
    // the size and a sprite is never split or written past the end.
    std::vector<Vertex2D> v(49152);
    const float w = float(sprite->w), h = float(sprite->h);
    for (auto _ : state) {
        size_t n = 0;
        for (const tv::SpriteInstance& s : instances) {
            // Half sizes, because the corners are offsets from the sprite's centre at (s.x, s.y).
            // A 32-pixel side at scale 1.5 gives 24.
            const float hw = w * s.scale_x / 2, hh = h * s.scale_y / 2;
            // The angle is in degrees; the factor is pi / 180.
            const float t = s.angle * 0.017453292f, c = std::cos(t), sn = std::sin(t);
            const float r = s.colour.r / 255.0f, g = s.colour.g / 255.0f;
            const float b = s.colour.b / 255.0f, a = s.colour.a / 255.0f;
            // Rotates the offset, then moves it to the sprite's position. At 90 degrees c is 0 and
            // sn is 1, so the corner (-24, -24) ends up at (s.x + 24, s.y - 24).
            const auto corner = [&](float dx, float dy, float u, float vv) {
                return Vertex2D{s.x + dx * c - dy * sn, s.y + dx * sn + dy * c, u, vv, r, g, b, a};
            };
            Vertex2D* q = v.data() + n;
            q[0] = corner(-hw, -hh, 0, 0);
            q[1] = corner(hw, -hh, 1, 0);
            q[2] = corner(hw, hh, 1, 1);
            // The second triangle shares the diagonal from q[0] to q[2], so those two vertices are
            // copied and just four corners are computed.
            q[3] = q[0];
            q[4] = q[2];
            q[5] = corner(-hw, hh, 0, 1);
            n += 6;
            // A full buffer stands for a batch handed over. ClobberMemory makes the compiler
            // assume the vertices are read, so it cannot drop writes that the next round
            // overwrites. 600000 vertices fill the buffer 12 times.
            if (n >= v.size()) {
                benchmark::DoNotOptimize(v.data());
                benchmark::ClobberMemory();
                n = 0;
            }
        }
        // Covers the 10176 vertices left in the partly filled buffer after the last full one.
        benchmark::DoNotOptimize(v.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_sprite"] =
        benchmark::Counter(double(sprite_count), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_SpriteBatchPlainLoop)->Unit(benchmark::kMillisecond);

// Steady drawing after one warm-up call must not touch the heap.
template <class Draw> void allocation_free(benchmark::State& state, Draw draw) {
    // The first call may allocate, for example to grow a scratch buffer, and is made before the
    // count is read.
    draw();
    const long long before = allocation_count();
    for (auto _ : state) draw();
    const double per = double(allocation_count() - before) / double(state.iterations());
    state.counters["allocs_per_iter"] = per;
    // A single allocation in the whole loop makes the quotient non-zero and marks the benchmark as
    // failed, so this works as a check as well as a measurement.
    if (per != 0.0) state.SkipWithError("steady drawing allocated");
}

void BM_CircleAllocations(benchmark::State& state) {
    // Calls the outline with two different last arguments, 1 and 6, and then the filled form, so
    // that an allocation in any of the three shows up.
    allocation_free(state, [] {
        tv::circle(tv::screen, 100, 100, 50, tv::Colour(255, 0, 0), 1);
        tv::circle(tv::screen, 100, 100, 50, tv::Colour(255, 0, 0), 6);
        tv::circlefill(tv::screen, 100, 100, 50, tv::Colour(255, 0, 0));
    });
}
BENCHMARK(BM_CircleAllocations);

void BM_SpriteExAllocations(benchmark::State& state) {
    tv::SpriteParams p;
    p.x = 100;
    p.y = 100;
    // A non-zero angle makes the sprite rotated rather than upright.
    p.angle = 30;
    allocation_free(state, [&] { tv::draw_sprite_ex(sprite, p); });
}
BENCHMARK(BM_SpriteExAllocations);

constexpr int side = 1024;
// The cast makes the whole product size_t. The result is 1024 * 1024 * 4 = 4194304 bytes, the size
// all four memory benchmarks use.
constexpr size_t bytes = size_t(side) * side * 4;

void BM_RectfillMemory(benchmark::State& state) {
    tv::Bitmap* b = tv::create_bitmap(side, side);
    for (auto _ : state) {
        // The four channels differ, so the fill has to repeat a 4-byte pattern, while the memset
        // baseline repeats one byte.
        tv::rectfill(b, 0, 0, side, side, tv::Colour(1, 2, 3, 4));
        benchmark::DoNotOptimize(b->pixels.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    tv::destroy_bitmap(b);
}
BENCHMARK(BM_RectfillMemory)->Unit(benchmark::kMicrosecond);

void BM_Memset(benchmark::State& state) {
    // The vector's zero fill touches its memory before the loop, so first-use page faults are not
    // timed.
    std::vector<uint8_t> v(bytes);
    for (auto _ : state) {
        std::memset(v.data(), 3, bytes);
        benchmark::DoNotOptimize(v.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_Memset)->Unit(benchmark::kMicrosecond);

void BM_BlitMemory(benchmark::State& state) {
    tv::Bitmap* src = tv::create_bitmap(side, side);
    tv::Bitmap* dst = tv::create_bitmap(side, side);
    for (auto _ : state) {
        // Copies the whole bitmap between two separate ones of equal size, the same amount of
        // memory as the memcpy baseline moves.
        tv::blit(src, dst, 0, 0, 0, 0, side, side);
        benchmark::DoNotOptimize(dst->pixels.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    tv::destroy_bitmap(src);
    tv::destroy_bitmap(dst);
}
BENCHMARK(BM_BlitMemory)->Unit(benchmark::kMicrosecond);

void BM_Memcpy(benchmark::State& state) {
    // Both buffers are written before the loop, so the timing covers the copy and not the first
    // touch of their pages.
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
}  // namespace

int main(int argc, char** argv) {
    // Keeps an SDL_VIDEODRIVER already set in the environment. Both this and the renderer override
    // have to be in place before set_gfx_mode is called.
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    tv::detail::set_renderer_factory_override(
        [](tv::GraphicsBackend) { return tv::detail::make_renderer<NullRenderer>(); });
    if (!tv::set_gfx_mode(1, 960, 720, 0, 0)) {
        std::fprintf(stderr, "set_gfx_mode failed: %s\n", tv::last_error().c_str());
        return 1;
    }
    // The sprite benchmarks read this global, and the plain loop its width and height, so it must
    // exist before they run.
    sprite = tv::create_bitmap(32, 32);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The sprite goes before the display, and the override is cleared last, once nothing is drawn
    // through it.
    tv::destroy_bitmap(sprite);
    tv::display_shutdown();
    tv::detail::set_renderer_factory_override(nullptr);
    return 0;
}
