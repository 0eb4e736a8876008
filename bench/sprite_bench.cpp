// sprite_bench.cpp: frames of N blended sprites through the OpenGL backend, against SDL2's own
// renderer on its OpenGL driver (SDL_RenderCopyF, batching on) and against a raw OpenGL loop
// drawing the same vertices with one buffer upload and one draw a frame, each in its own window of
// the same size, in the same run; with the Vulkan or Direct3D 12 backend also against a raw Vulkan
// loop (raw_vulkan_side.cpp) on the same Vulkan driver, which shows how much of the frame is the
// driver's own.
//
// The sides take turns frame by frame in a random order each round, the first frames of each are
// left out, and the medians are reported, so that load drifting on a shared machine moves all of
// them alike. The ratios are frame rates: above 1 means torvak is faster. The windows
// overlap on the screen, and the X server copies only the visible part of a presented frame, so
// each side's window is raised to the top before its frame (outside the timing) and every side
// presents a whole window.
//
// `--side=torvak|sdl|gl|vk --sprites=N --size=S [--frames=F] [--warm-up=W]` runs one side alone:
// the measured frames run inside tv_bench_measured_frames, so
//   LP_NUM_THREADS=0 valgrind --tool=callgrind --instr-atstart=no
//     sprite_bench --side=torvak --sprites=10000 --size=32 --frames=5
// (one command)
// counts the instructions of those frames alone, the driver's rasterising included (with no
// rasteriser threads it runs on the calling thread), exactly and free of load noise.
//
// BM_SteadyFrameAllocations counts the heap allocations of a steady game-like frame on the main
// thread: the library's own (operator new) and those of C code below it (the GL driver, X11).
//
// `--burst=K` gives each side K frames in a row at its turn, timed together, and each side waits
// for its GPU work only after the last of them: frame rates of a loop that does not wait every
// frame, where a backend may record a frame while the device finishes the one before.
//
// `--vulkan` draws the torvak side through the Vulkan backend instead (lavapipe under Xvfb),
// against the same SDL renderer and raw OpenGL loop; `--d3d12` through the Direct3D 12 backend
// (on this platform the library's own layer, which runs it on the same Vulkan device). Either adds
// the raw Vulkan side (`vk_ms`, and `vs_vk`, its frame time over torvak's) to the rotation. The
// two present unlike on a CPU device (lavapipe): the raw side through a swap chain, the library
// through images it shares with the X server, so there `vs_vk` is not the drawing alone; the
// row's label says so.
//
// BM_SpriteProcesses runs every side as a process of its own (`--side=... --serve`), torvak on
// each backend, SDL_Renderer and SFML's vertex array, all open at once and drawing in turns of a
// few frames in a shuffled order each round, and reports the medians of each side's frame time
// and of its CPU time a frame (all its threads, the driver's included), and the ratios the
// acceptance reads: torvak's least CPU over the best peer's, each backend's frame rate over
// SDL's, Direct3D 12's CPU and time over Vulkan's. `--before=PROGRAM` adds torvak's sides run
// from another build of this benchmark (before_*), which must know `--serve`.
//
// Needs a display: run under X (scripts/test's Xvfb, with LIBGL_ALWAYS_SOFTWARE=1 for llvmpipe).
#include "core/display_internal.h"
#include "core/draw.h"
#include "core/error.h"
#include "core/font.h"
#include "core/renderer.h"
#include "core/resource.h"
#include "core/system.h"

#include "alloc_counter.h"
#include "sprite_side.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TV_HAVE_CALLGRIND 1
#endif

#include <GL/glew.h>
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace sprite_bench {

std::vector<uint8_t> sprite_pixels(int size) {
    std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            uint8_t* p = &rgba[static_cast<size_t>(y * size + x) * 4];
            p[0] = static_cast<uint8_t>(x * 256 / size);
            p[1] = static_cast<uint8_t>(y * 256 / size);
            p[2] = 160;
            p[3] = (x == 0 || y == 0 || x == size - 1 || y == size - 1) ? 128 : 255;
        }
    }
    return rgba;
}

void write_sprite_vertices(float* v, const std::vector<Position>& at, int size) {
    const float s = static_cast<float>(size);
    for (const Position& p : at) {
        const float x0 = p.x, y0 = p.y, x1 = p.x + s, y1 = p.y + s;
        const float quad[6][4] = {{x0, y0, 0, 0}, {x1, y0, 1, 0}, {x1, y1, 1, 1},
                                  {x0, y0, 0, 0}, {x1, y1, 1, 1}, {x0, y1, 0, 1}};
        for (const auto& q : quad) {
            v[0] = q[0], v[1] = q[1], v[2] = q[2], v[3] = q[3];
            v[4] = v[5] = v[6] = v[7] = 1.0f;
            v += vertex_floats;
        }
    }
}

}  // namespace sprite_bench

using sprite_bench::Position;
using sprite_bench::Side;

namespace {

// Every thread's CPU time so far, in milliseconds.
double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

using sprite_bench::sprite_pixels;
using sprite_bench::window_h;
using sprite_bench::window_w;
// The backend of the torvak side; --vulkan selects Vulkan, --d3d12 Direct3D 12.
tv::GraphicsBackend torvak_backend = tv::GraphicsBackend::OpenGL;
constexpr int warm_up_frames = 10;
// Frames each side draws at its turn (--burst); the GPU work is waited for after the last.
int burst_frames = 1;

// The same places for every side, spread over the whole window.
std::vector<Position> positions(size_t n, int size) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> x(0.0f, float(window_w - size));
    std::uniform_real_distribution<float> y(0.0f, float(window_h - size));
    std::vector<Position> all(n);
    for (Position& p : all) p = {x(rng), y(rng)};
    return all;
}

// Puts the side's window on top of the others and waits until the X server has done it, so that
// the frame presents the whole window and pays nothing for the restacking. The expose events
// this sends are dropped.
void bring_to_front(Side& side) {
    SDL_Window* w = side.window();
    if (!w) {
        side.raise();
        return;
    }
    SDL_RaiseWindow(w);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(w, &info) && info.subsystem == SDL_SYSWM_X11)
        XSync(info.info.x11.display, False);
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

class TorvakSide : public Side {
public:
    ~TorvakSide() override {
        tv::destroy_bitmap(sprite);
        tv::display_shutdown();
    }
    bool open(int s, std::string& error) override {
        size = s;
        if (!tv::set_graphics_backend(torvak_backend) ||
            !tv::set_gfx_mode(1, window_w, window_h, 0, 0)) {
            error = tv::last_error();
            return false;
        }
        tv::set_vsync(false);
        sprite = tv::create_bitmap(size, size);
        if (!sprite) {
            error = tv::last_error();
            return false;
        }
        sprite->pixels = sprite_pixels(size);
        sprite->pixels_dirty = 1;
        if (!tv::upload_bitmap(sprite)) {
            error = tv::last_error();
            return false;
        }
        return true;
    }
    void frame(const std::vector<Position>& at, bool finish) override {
        const bool gl = torvak_backend == tv::GraphicsBackend::OpenGL;
        if (gl) SDL_GL_MakeCurrent(tv::get_window(), tv::get_gl_context());
        tv::clear_to_colour(tv::screen, tv::Colour(20, 20, 30));
        for (const Position& p : at) tv::draw_sprite(sprite, p.x, p.y);
        tv::show_video_bitmap();
        // Every side waits for its GPU work, so frame times include the rasterising.
        if (finish && gl) {
            glFinish();
        } else if (tv::detail::Renderer* r = tv::detail::active_renderer(); finish && r) {
            r->wait_idle();
        }
        tv::end_frame();
    }
    SDL_Window* window() const override { return tv::get_window(); }

private:
    tv::Bitmap* sprite = nullptr;
    int size = 0;
};

class SdlSide : public Side {
public:
    ~SdlSide() override {
        if (texture) SDL_DestroyTexture(texture);
        if (renderer) SDL_DestroyRenderer(renderer);
        if (sdl_window) SDL_DestroyWindow(sdl_window);
        if (initialised) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    bool open(int s, std::string& error) override {
        size = s;
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
        // Naming a driver turns SDL's batching off unless asked for; both sides batch.
        SDL_SetHint(SDL_HINT_RENDER_BATCHING, "1");
        SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return fail(error);
        initialised = true;
        SDL_GL_ResetAttributes();
        sdl_window = SDL_CreateWindow("sdl", 0, 0, window_w, window_h, SDL_WINDOW_OPENGL);
        if (!sdl_window) return fail(error);
        renderer = SDL_CreateRenderer(sdl_window, -1, SDL_RENDERER_ACCELERATED);
        if (!renderer) return fail(error);
        const std::vector<uint8_t> rgba = sprite_pixels(size);
        texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC,
                                    size, size);
        if (!texture || SDL_UpdateTexture(texture, nullptr, rgba.data(), size * 4) != 0)
            return fail(error);
        SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
        return true;
    }
    void frame(const std::vector<Position>& at, bool finish) override {
        SDL_SetRenderDrawColor(renderer, 20, 20, 30, 255);
        SDL_RenderClear(renderer);
        const float s = static_cast<float>(size);
        for (const Position& p : at) {
            const SDL_FRect dst{p.x, p.y, s, s};
            SDL_RenderCopyF(renderer, texture, nullptr, &dst);
        }
        SDL_RenderPresent(renderer);
        SDL_RenderFlush(renderer);
        if (finish) glFinish();
    }
    SDL_Window* window() const override { return sdl_window; }

private:
    bool fail(std::string& error) {
        error = SDL_GetError();
        return false;
    }
    SDL_Window* sdl_window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    bool initialised = false;
    int size = 0;
};

// The least a program can do for the same picture: the same 32-byte vertices (position, texture
// coordinates, colour) built on the CPU, one upload and one draw a frame, texel times colour.
class RawGlSide : public Side {
public:
    ~RawGlSide() override {
        if (context) {
            SDL_GL_MakeCurrent(gl_window, context);
            glDeleteProgram(program);
            glDeleteBuffers(1, &vbo);
            glDeleteVertexArrays(1, &vao);
            glDeleteTextures(1, &texture);
            SDL_GL_DeleteContext(context);
        }
        if (gl_window) SDL_DestroyWindow(gl_window);
        if (initialised) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    bool open(int s, std::string& error) override {
        size = s;
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return fail(error, SDL_GetError());
        initialised = true;
        SDL_GL_ResetAttributes();
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        gl_window = SDL_CreateWindow("gl", 0, 0, window_w, window_h, SDL_WINDOW_OPENGL);
        if (!gl_window) return fail(error, SDL_GetError());
        context = SDL_GL_CreateContext(gl_window);
        if (!context) return fail(error, SDL_GetError());
        SDL_GL_MakeCurrent(gl_window, context);
        SDL_GL_SetSwapInterval(0);
        glewExperimental = GL_TRUE;
        if (glewInit() != GLEW_OK) return fail(error, "glewInit failed");
        glGetError();

        const char* vs = "#version 430 core\n"
                         "layout(location = 0) in vec2 p; layout(location = 1) in vec2 t;\n"
                         "layout(location = 2) in vec4 c; uniform vec2 scale;\n"
                         "out vec2 vt; out vec4 vc;\n"
                         "void main() { vt = t; vc = c;\n"
                         "  gl_Position = vec4(p * scale + vec2(-1.0, 1.0), 0.0, 1.0); }\n";
        const char* fs = "#version 430 core\n"
                         "in vec2 vt; in vec4 vc; uniform sampler2D tex; out vec4 o;\n"
                         "void main() { o = texture(tex, vt) * vc; }\n";
        program = glCreateProgram();
        const std::pair<GLenum, const char*> stages[2] = {{GL_VERTEX_SHADER, vs},
                                                          {GL_FRAGMENT_SHADER, fs}};
        for (const auto& [stage, text] : stages) {
            const GLuint sh = glCreateShader(stage);
            glShaderSource(sh, 1, &text, nullptr);
            glCompileShader(sh);
            glAttachShader(program, sh);
            glDeleteShader(sh);
        }
        glLinkProgram(program);
        GLint linked = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (!linked) return fail(error, "raw GL program did not link");
        glUseProgram(program);
        glUniform2f(glGetUniformLocation(program, "scale"), 2.0f / window_w, -2.0f / window_h);
        glUniform1i(glGetUniformLocation(program, "tex"), 0);

        glGenVertexArrays(1, &vao);
        glGenBuffers(1, &vbo);
        glBindVertexArray(vao);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        for (GLuint i = 0; i < 3; ++i) glEnableVertexAttribArray(i);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 32, reinterpret_cast<void*>(0));
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 32, reinterpret_cast<void*>(8));
        glVertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, 32, reinterpret_cast<void*>(16));

        const std::vector<uint8_t> rgba = sprite_pixels(size);
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, size, size, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     rgba.data());
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glViewport(0, 0, window_w, window_h);
        return true;
    }
    void frame(const std::vector<Position>& at, bool finish) override {
        SDL_GL_MakeCurrent(gl_window, context);
        vertices.resize(at.size() * 6 * sprite_bench::vertex_floats);
        sprite_bench::write_sprite_vertices(vertices.data(), at, size);
        glClearColor(20 / 255.0f, 20 / 255.0f, 30 / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(float)),
                     vertices.data(), GL_STREAM_DRAW);
        glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(at.size() * 6));
        SDL_GL_SwapWindow(gl_window);
        if (finish) glFinish();
    }
    SDL_Window* window() const override { return gl_window; }

private:
    bool fail(std::string& error, const char* text) {
        error = text;
        return false;
    }
    SDL_Window* gl_window = nullptr;
    SDL_GLContext context = nullptr;
    GLuint program = 0, vao = 0, vbo = 0, texture = 0;
    std::vector<float> vertices;
    bool initialised = false;
    int size = 0;
};

enum SideKind { Torvak, Sdl, RawGl, RawVk, Sfml, side_count };
const char* const side_names[side_count] = {"torvak", "sdl", "gl", "vk", "sfml"};

std::unique_ptr<Side> make_side(int kind) {
    if (kind == Torvak) return std::make_unique<TorvakSide>();
    if (kind == Sdl) return std::make_unique<SdlSide>();
    if (kind == RawGl) return std::make_unique<RawGlSide>();
    if (kind == Sfml) return sprite_bench::make_sfml_side();
    return sprite_bench::make_raw_vulkan_side();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The sides, frame by frame in a shuffled order; medians of the frame times and the frame-rate
// ratios of torvak against the others. The raw Vulkan side joins only when torvak draws on
// Vulkan's driver too.
void BM_Sprites(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const int size = static_cast<int>(state.range(1));
    const int rounds = static_cast<int>(state.range(2));
    std::vector<int> order = {Torvak, Sdl, RawGl};
    if (torvak_backend != tv::GraphicsBackend::OpenGL) order.push_back(RawVk);
    std::array<std::unique_ptr<Side>, side_count> sides;
    std::string error;
    for (int k : order) {
        sides[k] = make_side(k);
        if (!sides[k]->open(size, error)) {
            state.SkipWithError((std::string(side_names[k]) + ": " + error).c_str());
            return;
        }
    }
    const tv::detail::Renderer* renderer = tv::detail::active_renderer();
    const bool software_torvak = renderer && renderer->software_device();
    const std::vector<Position> at = positions(n, size);
    std::array<std::vector<double>, side_count> ms;
    std::mt19937 rng(5);
    for (auto _ : state) {
        for (int round = 0; round < warm_up_frames + rounds; ++round) {
            std::shuffle(order.begin(), order.end(), rng);
            for (int k : order) {
                bring_to_front(*sides[k]);
                const auto t0 = std::chrono::steady_clock::now();
                for (int f = 1; f <= burst_frames; ++f) sides[k]->frame(at, f == burst_frames);
                const auto t1 = std::chrono::steady_clock::now();
                if (round >= warm_up_frames)
                    ms[k].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() /
                                    burst_frames);
            }
        }
    }
    const double t = median(ms[Torvak]), s = median(ms[Sdl]), g = median(ms[RawGl]);
    state.counters["torvak_ms"] = t;
    state.counters["sdl_ms"] = s;
    state.counters["gl_ms"] = g;
    state.counters["vs_sdl"] = t > 0 ? s / t : 0.0;
    state.counters["vs_gl"] = t > 0 ? g / t : 0.0;
    if (sides[RawVk]) {
        const double v = median(ms[RawVk]);
        state.counters["vk_ms"] = v;
        state.counters["vs_vk"] = t > 0 ? v / t : 0.0;
        if (software_torvak)
            state.SetLabel("vs_vk: raw Vulkan presents through a swap chain, torvak a CPU "
                           "device's frames through shared memory");
    }
}

void sprite_args(benchmark::internal::Benchmark* b) {
    for (int size : {32, 4})
        for (int n : {1000, 10000, 50000}) b->Args({n, size, n >= 50000 ? 40 : 100});
}
BENCHMARK(BM_Sprites)
    ->Apply(sprite_args)
    ->ArgNames({"sprites", "size", "rounds"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// ---- one process per side ----

// The torvak side on each backend and the peers, each a process of its own; with
// `--before=PROGRAM` (another build of this benchmark) torvak's sides from that build as well,
// named before_*, so that a change is measured against its baseline in the same run.
struct ProcessSide {
    std::string name;
    const char* side;
    const char* backend;  // the flag of torvak's backend, or null
    std::string program = "/proc/self/exe";
};
std::string before_program;
std::vector<ProcessSide> process_sides() {
    std::vector<ProcessSide> sides = {
        {"torvak_gl", "torvak", nullptr},
        {"torvak_vulkan", "torvak", "--vulkan"},
        {"torvak_d3d12", "torvak", "--d3d12"},
        {"sdl", "sdl", nullptr},
        {"sfml", "sfml", nullptr},
    };
    if (!before_program.empty())
        for (int k = 0; k < 3; ++k) {
            ProcessSide before = sides[static_cast<size_t>(k)];
            before.name = "before_" + before.name;
            before.program = before_program;
            sides.push_back(before);
        }
    return sides;
}

// A side's process, open for the whole run: started with `--serve`, it opens its window, warms
// up and says "ready", then at each "run F" on its input raises its window, draws F frames and
// answers "result WALL CPU" (ms a frame); it ends at the end of its input. Between turns it
// waits on the pipe, its driver's threads idle, so the sides never draw at the same time.
class SideProcess {
public:
    SideProcess() = default;
    SideProcess(const SideProcess&) = delete;
    SideProcess& operator=(const SideProcess&) = delete;
    ~SideProcess() { stop(); }

    bool start(const ProcessSide& side, size_t n, int size) {
        std::vector<std::string> args = {side.program, std::string("--side=") + side.side,
                                         "--sprites=" + std::to_string(n),
                                         "--size=" + std::to_string(size), "--serve"};
        if (side.backend) args.push_back(side.backend);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Close-on-exec, so no other side's process holds this one's input open.
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int spawned =
            posix_spawn(&pid, side.program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to = fdopen(in[1], "w");
        from = fdopen(out[0], "r");
        if (spawned != 0) pid = -1;
        std::string line;
        return spawned == 0 && to && from && read_line("ready", line);
    }

    bool run(int frames, double& wall, double& cpu) {
        if (!to || std::fprintf(to, "run %d\n", frames) < 0 || std::fflush(to) != 0) return false;
        std::string line;
        return read_line("result ", line) &&
               std::sscanf(line.c_str(), "result %lf %lf", &wall, &cpu) == 2;
    }

    // Ends the input and waits for the process; true when it exited cleanly.
    bool stop() {
        if (to) std::fclose(to);
        if (from) std::fclose(from);
        to = from = nullptr;
        if (pid < 0) return false;
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    // The next line that starts with `prefix`; what a driver prints on the way is passed over.
    bool read_line(const char* prefix, std::string& line) {
        char buffer[512];
        while (from && std::fgets(buffer, sizeof buffer, from)) {
            line = buffer;
            if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    pid_t pid = -1;
    FILE* to = nullptr;
    FILE* from = nullptr;
};

// Every side a process of its own, all started at once; in each round every side draws
// `frames` frames at its turn, in a shuffled order, so that load from elsewhere falls on all of
// them alike. The medians over the rounds of the frame time and of the process's CPU time a
// frame (every thread's, the driver's rasteriser threads included). `fps_vs_sdl_*` is a
// backend's frame rate over SDL's; `cpu_vs_best_peer` torvak's least CPU a frame over the least
// of SDL's and SFML's.
void BM_SpriteProcesses(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const int size = static_cast<int>(state.range(1));
    const int frames = static_cast<int>(state.range(2));
    const int rounds = static_cast<int>(state.range(3));
    const std::vector<ProcessSide> sides = process_sides();
    const int count = static_cast<int>(sides.size());
    std::vector<std::unique_ptr<SideProcess>> processes;
    for (const ProcessSide& side : sides) {
        processes.push_back(std::make_unique<SideProcess>());
        if (!processes.back()->start(side, n, size)) {
            state.SkipWithError((side.name + " did not start").c_str());
            return;
        }
    }
    std::vector<std::vector<double>> wall(sides.size()), cpu(sides.size());
    std::vector<int> order(sides.size());
    for (int i = 0; i < count; ++i) order[i] = i;
    std::mt19937 rng(7);
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            std::shuffle(order.begin(), order.end(), rng);
            for (int k : order) {
                double w = 0, c = 0;
                if (!processes[k]->run(frames, w, c)) {
                    state.SkipWithError((sides[k].name + " failed").c_str());
                    return;
                }
                wall[k].push_back(w);
                cpu[k].push_back(c);
            }
        }
    }
    for (int k = 0; k < count; ++k)
        if (!processes[k]->stop()) {
            state.SkipWithError((sides[k].name + " did not end cleanly").c_str());
            return;
        }
    std::vector<double> w(sides.size()), c(sides.size());
    for (int k = 0; k < count; ++k) {
        w[k] = median(wall[k]);
        c[k] = median(cpu[k]);
        state.counters[sides[k].name + "_ms"] = w[k];
        state.counters[sides[k].name + "_cpu"] = c[k];
    }
    const double best_torvak = std::min({c[0], c[1], c[2]});
    const double best_peer = std::min(c[3], c[4]);
    state.counters["cpu_vs_best_peer"] = best_peer > 0 ? best_torvak / best_peer : 0.0;
    for (int k = 0; k < 3; ++k)
        state.counters["fps_vs_sdl_" + sides[k].name.substr(7)] = w[k] > 0 ? w[3] / w[k] : 0.0;
    state.counters["d3d12_vs_vulkan_cpu"] = c[1] > 0 ? c[2] / c[1] : 0.0;
    state.counters["d3d12_vs_vulkan_ms"] = w[1] > 0 ? w[2] / w[1] : 0.0;
}
// Short turns, many rounds: at 1000 sprites nearly all of a frame is the driver's, alike for
// every side, and load from elsewhere moves by several per cent within seconds.
BENCHMARK(BM_SpriteProcesses)
    ->Args({1000, 4, 50, 30})
    ->Args({1000, 32, 50, 30})
    ->Args({50000, 4, 5, 30})
    ->ArgNames({"sprites", "size", "turn", "rounds"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// A steady frame of a small game: 2000 sprites, 50 lines of formatted text, 100 primitives and
// a render target drawn onto the screen.
void BM_SteadyFrameAllocations(benchmark::State& state) {
    TorvakSide side;
    std::string error;
    if (!side.open(32, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    tv::Bitmap* sprite = tv::create_bitmap(32, 32);
    tv::Bitmap* target = tv::create_render_target(128, 128);
    TTF_Font* font = tv::get_default_monospace_font();
    if (!sprite || !target || !font) {
        state.SkipWithError("set-up failed");
        return;
    }
    sprite->pixels = sprite_pixels(32);
    sprite->pixels_dirty = 1;
    const std::vector<Position> at = positions(2000, 32);
    int frame_number = 0;
    auto frame = [&] {
        ++frame_number;
        tv::clear_to_colour(tv::screen, tv::Colour(20, 20, 30));
        if (tv::begin_render_target(target)) {
            tv::clear_render_target(tv::Colour(0, 0, 64));
            tv::circlefill(tv::screen, 64, 64, 40, tv::Colour(200, 80, 40));
            tv::end_render_target();
        }
        for (const Position& p : at) tv::draw_sprite(sprite, p.x, p.y);
        for (int i = 0; i < 25; ++i) {
            const float x = float(20 + i * 30);
            tv::rectfill(tv::screen, x, 600, x + 20, 620, tv::Colour(40, 200, 90));
            tv::line(tv::screen, x, 630, x + 20, 650, tv::Colour(255, 255, 0), 1);
            tv::circle(tv::screen, x + 10, 670, 8, tv::Colour(0, 200, 255), 1);
            tv::rect(tv::screen, x, 690, x + 20, 710, tv::Colour(255, 0, 255), 2);
        }
        tv::draw_sprite(target, 800, 20);
        for (int i = 0; i < 50; ++i)
            tv::textprintf(font, 10, 10 + i * 11, tv::Colour(255, 255, 255), "line %d frame %d", i,
                           frame_number);
        tv::show_video_bitmap();
        tv::end_frame();
    };
    for (int i = 0; i < warm_up_frames; ++i) frame();
    alloc_counter::set_counting(true);
    const alloc_counter::Counts before = alloc_counter::counts();
    for (auto _ : state) frame();
    const alloc_counter::Counts after = alloc_counter::counts();
    alloc_counter::set_counting(false);
    const double frames = double(state.iterations());
    state.counters["library_allocs"] = double(after.cxx - before.cxx) / frames;
    state.counters["c_allocs"] = double(after.c - before.c) / frames;
    state.counters["c_bytes"] = double(after.c_bytes - before.c_bytes) / frames;
    tv::destroy_bitmap(target);
    tv::destroy_bitmap(sprite);
}
BENCHMARK(BM_SteadyFrameAllocations)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

// The measured frames of one side, the only ones callgrind instruments when started with
// --instr-atstart=no (the set-up and warm-up then run at full speed).
extern "C" void tv_bench_measured_frames(Side* side, const std::vector<Position>* at, int frames);
extern "C" __attribute__((noinline)) void
tv_bench_measured_frames(Side* side, const std::vector<Position>* at, int frames) {
#ifdef TV_HAVE_CALLGRIND
    CALLGRIND_START_INSTRUMENTATION;
#endif
    for (int i = 0; i < frames; ++i) side->frame(*at);
#ifdef TV_HAVE_CALLGRIND
    CALLGRIND_STOP_INSTRUMENTATION;
#endif
}

namespace {
// --serve: the turns BM_SpriteProcesses asks for on standard input (see SideProcess).
int serve_side(Side& side, const std::vector<Position>& at) {
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        int frames = 0;
        if (std::sscanf(line, "run %d", &frames) != 1 || frames <= 0) return 2;
        bring_to_front(side);
        const double c0 = process_cpu_ms();
        const auto t0 = std::chrono::steady_clock::now();
        tv_bench_measured_frames(&side, &at, frames);
        const auto t1 = std::chrono::steady_clock::now();
        const double wall = std::chrono::duration<double, std::milli>(t1 - t0).count() / frames;
        std::printf("result %.6f %.6f\n", wall, (process_cpu_ms() - c0) / frames);
        std::fflush(stdout);
    }
    return 0;
}

// --side=torvak|sdl|gl|vk --sprites=N --size=S [--frames=F]: one side alone; 0 when done.
int run_one_side(int argc, char** argv) {
    int kind = -1, frames = 20, size = 32, warm_up = warm_up_frames;
    size_t n = 10000;
    bool report = false, serve = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--side=", 0) == 0) {
            for (int k = 0; k < side_count; ++k)
                if (a.substr(7) == side_names[k]) kind = k;
        } else if (a.rfind("--sprites=", 0) == 0) {
            n = std::strtoul(a.c_str() + 10, nullptr, 10);
        } else if (a.rfind("--size=", 0) == 0) {
            size = std::atoi(a.c_str() + 7);
        } else if (a.rfind("--frames=", 0) == 0) {
            frames = std::atoi(a.c_str() + 9);
        } else if (a.rfind("--warm-up=", 0) == 0) {
            warm_up = std::atoi(a.c_str() + 10);
        } else if (a == "--report") {
            report = true;
        } else if (a == "--serve") {
            serve = true;
        }
    }
    if (kind < 0) {
        std::fprintf(stderr, "--side must be torvak, sdl, gl, vk or sfml\n");
        return 2;
    }
    std::unique_ptr<Side> side = make_side(kind);
    std::string error;
    if (!side->open(size, error)) {
        std::fprintf(stderr, "%s: %s\n", side_names[kind], error.c_str());
        return 1;
    }
    const std::vector<Position> at = positions(n, size);
    for (int i = 0; i < warm_up; ++i) side->frame(at);
    if (serve) return serve_side(*side, at);
    const double c0 = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    tv_bench_measured_frames(side.get(), &at, frames);
    const auto t1 = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double, std::milli>(t1 - t0).count() / frames;
    const double cpu = (process_cpu_ms() - c0) / frames;
    if (report) {
        std::printf("result %.6f %.6f\n", wall, cpu);
    } else {
        std::printf("%s %zu sprites %dx%d: %.3f ms a frame (%.3f ms of CPU) over %d frames\n",
                    side_names[kind], n, size, size, wall, cpu, frames);
    }
    std::fflush(stdout);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--vulkan") == 0) {
            torvak_backend = tv::GraphicsBackend::Vulkan;
            continue;
        }
        if (std::strcmp(argv[i], "--d3d12") == 0) {
            torvak_backend = tv::GraphicsBackend::Direct3D12;
            continue;
        }
        if (std::strncmp(argv[i], "--before=", 9) == 0) {
            before_program = argv[i] + 9;
            continue;
        }
        if (std::strncmp(argv[i], "--burst=", 8) == 0) {
            burst_frames = std::max(1, std::atoi(argv[i] + 8));
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--side=", 7) == 0) return run_one_side(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
