// font_bench.cpp: text through the glyph atlas against the one-off texture path, for the same
// frame of 1000 strings of 64 characters, reported per glyph.
#include "core/display.h"
#include "core/font.h"
#include "core/font_internal.h"
#include "core/renderer.h"
#include "support/recording_renderer.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int strings_per_frame = 1000;
constexpr int string_length = 64;

// Keeps textures in memory like the test renderer, but only counts what is submitted, so the
// measurement is the text code's own work.
class CountingRenderer : public tv::test::RecordingRenderer {
public:
    void submit_2d(tv::detail::PrimitiveType, const tv::detail::Vertex2D*, int count,
                   uint32_t) override {
        vertices += count;
    }
    long long vertices = 0;
};

std::vector<std::string> frame_strings() {
    std::vector<std::string> out;
    uint32_t seed = 12345;
    for (int i = 0; i < strings_per_frame; ++i) {
        std::string s;
        for (int j = 0; j < string_length; ++j) {
            seed = seed * 1664525u + 1013904223u;
            s.push_back(static_cast<char>(32 + (seed >> 16) % 95));
        }
        out.push_back(s);
    }
    return out;
}

// A display on the counting renderer and DejaVu Sans Mono at 12 points, for one benchmark.
class TextFrame {
public:
    TextFrame() {
        tv::detail::set_renderer_factory_override([this](tv::GraphicsBackend) {
            auto r = tv::detail::make_renderer<CountingRenderer>();
            renderer = static_cast<CountingRenderer*>(r.get());
            return r;
        });
        ok = tv::set_gfx_mode(1, 960, 720, 0, 0);
        font = tv::open_font("assets/fonts/DejaVuSansMono.ttf", 12);
        ok = ok && font;
    }
    ~TextFrame() {
        tv::close_font(font);
        tv::display_shutdown();
        tv::detail::set_renderer_factory_override(nullptr);
    }
    bool ok = false;
    TTF_Font* font = nullptr;
    CountingRenderer* renderer = nullptr;
    const std::vector<std::string> strings = frame_strings();
};

void set_per_glyph(benchmark::State& state) {
    state.counters["per_glyph"] = benchmark::Counter(
        static_cast<double>(strings_per_frame) * string_length,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One frame of strings drawn per iteration with the given text path.
template <class Draw> void draw_text_frames(benchmark::State& state, Draw draw) {
    TextFrame frame;
    if (!frame.ok) {
        state.SkipWithError("no display or font");
        return;
    }
    const tv::Colour colour(255, 255, 255, 255);
    for (auto _ : state) {
        frame.renderer->calls.clear();
        int y = 0;
        for (const std::string& s : frame.strings) {
            draw(frame.font, y, colour, s);
            y = (y + 14) % 720;
        }
        benchmark::DoNotOptimize(frame.renderer->vertices);
    }
    set_per_glyph(state);
}

void BM_AtlasText(benchmark::State& state) {
    draw_text_frames(state, [](TTF_Font* font, int y, const tv::Colour& c, const std::string& s) {
        tv::draw_text_atlas(font, 0, y, c, s, 960, 720);
    });
}
BENCHMARK(BM_AtlasText)->Unit(benchmark::kMillisecond);

void BM_OneOffText(benchmark::State& state) {
    draw_text_frames(state, [](TTF_Font* font, int y, const tv::Colour& c, const std::string& s) {
        tv::detail::draw_text_one_off(font, 0, y, c, s, 960, 720);
    });
}
BENCHMARK(BM_OneOffText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
