// gl_sprite_bench.cpp: frames per second of N textured 32x32 sprites per frame through the
// OpenGL backend, against SDL2's own renderer on its OpenGL driver (SDL_RenderCopy of the same
// sprites at the same places) in a window of the same size, in the same run.
//
// Needs a display: run under X (scripts/test's Xvfb, or LIBGL_ALWAYS_SOFTWARE=1 for llvmpipe).
#include "core/display.h"
#include "core/draw.h"
#include "core/error.h"
#include "core/resource.h"

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr int window_w = 960, window_h = 720, sprite_size = 32;

struct Position {
    float x, y;
};

// The same places for both renderers, spread over the whole window.
const std::vector<Position>& positions(size_t n) {
    static std::vector<Position> all;
    if (all.size() < n) {
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> x(0.0f, window_w - sprite_size);
        std::uniform_real_distribution<float> y(0.0f, window_h - sprite_size);
        all.resize(n);
        for (Position& p : all) p = {x(rng), y(rng)};
    }
    return all;
}

// A 32x32 sprite with a soft alpha edge, so blending does real work.
std::vector<uint8_t> sprite_pixels() {
    std::vector<uint8_t> rgba(static_cast<size_t>(sprite_size) * sprite_size * 4);
    for (int y = 0; y < sprite_size; ++y) {
        for (int x = 0; x < sprite_size; ++x) {
            uint8_t* p = &rgba[static_cast<size_t>(y * sprite_size + x) * 4];
            p[0] = static_cast<uint8_t>(x * 8);
            p[1] = static_cast<uint8_t>(y * 8);
            p[2] = 160;
            p[3] = (x == 0 || y == 0 || x == sprite_size - 1 || y == sprite_size - 1) ? 128 : 255;
        }
    }
    return rgba;
}

// Only one of the two renderers owns the window at a time; each benchmark asks for its own.
class Stage {
public:
    enum Kind { None, Torvak, Sdl };

    bool use(Kind kind) {
        if (kind == current) return ok;
        close();
        current = kind;
        ok = kind == Torvak ? open_torvak() : open_sdl();
        return ok;
    }

    void close() {
        if (current == Torvak) {
            tv::destroy_bitmap(sprite);
            sprite = nullptr;
            tv::display_shutdown();
        } else if (current == Sdl) {
            if (texture) SDL_DestroyTexture(texture);
            if (renderer) SDL_DestroyRenderer(renderer);
            if (window) SDL_DestroyWindow(window);
            texture = nullptr;
            renderer = nullptr;
            window = nullptr;
            SDL_Quit();
        }
        current = None;
    }

    tv::Bitmap* sprite = nullptr;
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    std::string error;

private:
    bool open_torvak() {
        if (!tv::set_graphics_backend(tv::GraphicsBackend::OpenGL) ||
            !tv::set_gfx_mode(1, window_w, window_h, 0, 0)) {
            error = tv::last_error();
            return false;
        }
        tv::set_vsync(false);
        sprite = tv::create_bitmap(sprite_size, sprite_size);
        const std::vector<uint8_t> rgba = sprite_pixels();
        sprite->pixels = rgba;
        sprite->pixels_dirty = 1;
        return tv::upload_bitmap(sprite);
    }

    bool open_sdl() {
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
        // Naming a driver turns SDL's batching off unless asked for; both sides batch.
        SDL_SetHint(SDL_HINT_RENDER_BATCHING, "1");
        if (SDL_Init(SDL_INIT_VIDEO) != 0) return fail();
        window = SDL_CreateWindow("sdl", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, window_w,
                                  window_h, SDL_WINDOW_OPENGL);
        if (!window) return fail();
        renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
        if (!renderer) return fail();
        SDL_RendererInfo info;
        if (SDL_GetRendererInfo(renderer, &info) == 0) {
            std::fprintf(stderr, "SDL renderer: %s\n", info.name);
        }
        std::vector<uint8_t> rgba = sprite_pixels();
        texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC,
                                    sprite_size, sprite_size);
        if (!texture || SDL_UpdateTexture(texture, nullptr, rgba.data(), sprite_size * 4) != 0) {
            return fail();
        }
        SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
        return true;
    }

    bool fail() {
        error = SDL_GetError();
        return false;
    }

    Kind current = None;
    bool ok = false;
};

Stage& stage() {
    static Stage s;
    return s;
}

void BM_TorvakSprites(benchmark::State& state) {
    Stage& s = stage();
    if (!s.use(Stage::Torvak)) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<Position>& at = positions(n);
    for (auto _ : state) {
        tv::clear_to_colour(tv::screen, tv::Colour(20, 20, 30));
        for (size_t i = 0; i < n; ++i) tv::draw_sprite(s.sprite, at[i].x, at[i].y);
        tv::show_video_bitmap();
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["sprites"] = static_cast<double>(n);
}

void BM_SdlRendererSprites(benchmark::State& state) {
    Stage& s = stage();
    if (!s.use(Stage::Sdl)) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<Position>& at = positions(n);
    for (auto _ : state) {
        SDL_SetRenderDrawColor(s.renderer, 20, 20, 30, 255);
        SDL_RenderClear(s.renderer);
        for (size_t i = 0; i < n; ++i) {
            const SDL_FRect dst{at[i].x, at[i].y, sprite_size, sprite_size};
            SDL_RenderCopyF(s.renderer, s.texture, nullptr, &dst);
        }
        SDL_RenderPresent(s.renderer);
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["sprites"] = static_cast<double>(n);
}

// Wall time: a frame's work is mostly the driver's rendering threads, not this one.
BENCHMARK(BM_TorvakSprites)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SdlRendererSprites)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    stage().close();
    benchmark::Shutdown();
    return 0;
}
