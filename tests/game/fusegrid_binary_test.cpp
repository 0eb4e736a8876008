// fusegrid_binary_test.cpp: the shipped fusegrid program, run under the test X server: exit
// statuses, screenshots, keys sent with xdotool and audio written by SDL's disk driver.
#include <torvak.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path output_dir() {
    const char* base = std::getenv("TORVAK_TEST_OUTPUT");
    fs::path dir = fs::path(base ? base : "/tmp") / "fusegrid_binary";
    fs::create_directories(dir);
    return dir;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Under AddressSanitizer the child preloads Mesa's driver, behind the sanitizer runtime that has
// to come first: SDL unloads the driver when it closes the display, and LeakSanitizer then takes
// the blocks the driver's own data still points at for leaks of a module it cannot name.
std::string leak_check_preload() {
#if defined(__SANITIZE_ADDRESS__)
    std::string runtime;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            const char* path = info->dlpi_name;
            if (path && std::strstr(path, "/libasan.so")) {
                *static_cast<std::string*>(out) = path;
                return 1;
            }
            return 0;
        },
        &runtime);
    const std::string driver = FUSEGRID_GL_DRIVER;
    std::error_code ec;
    if (runtime.empty() || driver.empty() || !fs::exists(driver, ec)) return "";
    return runtime + " " + driver;
#else
    return "";
#endif
}

// A value that removes the variable from the child's environment.
const std::string unset_variable = "unset:";

// The child's environment: ours without the dummy video driver the test main sets, plus the
// given variables.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    std::string asan_options, tsan_options;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (name == "ASAN_OPTIONS" && !extra.count(name)) {
            asan_options = entry.substr(name.size() + 1) + ":";
            continue;
        }
        if (name == "TSAN_OPTIONS" && !extra.count(name)) {
            tsan_options = entry.substr(name.size() + 1) + ":";
            continue;
        }
        if (name == "SDL_VIDEODRIVER" || name == "SDL_AUDIODRIVER" || name == "LD_PRELOAD" ||
            extra.count(name)) {
            continue;
        }
        env.push_back(entry);
    }
    if (!extra.count("SDL_AUDIODRIVER")) env.push_back("SDL_AUDIODRIVER=dummy");
    env.push_back("LSAN_OPTIONS=suppressions=" TORVAK_LSAN_SUPPRESSIONS_FILE);
    // The game carries no suppressions of its own: the drivers' reports under ThreadSanitizer.
    if (!extra.count("TSAN_OPTIONS"))
        env.push_back("TSAN_OPTIONS=" + tsan_options +
                      "suppressions=" TORVAK_TSAN_SUPPRESSIONS_FILE);
    // As the test programs' own default (tests/support/lsan_suppressions.cpp.in).
    if (!extra.count("ASAN_OPTIONS"))
        env.push_back("ASAN_OPTIONS=" + asan_options + "intercept_tls_get_addr=0");
    const std::string preload = leak_check_preload();
    if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
    for (const auto& [name, value] : extra)
        if (value != unset_variable) env.push_back(name + "=" + value);
    return env;
}

class Process {
public:
    Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const fs::path& stderr_path, const fs::path& stdout_path = "/dev/null") {
        std::vector<char*> argv;
        std::string program = FUSEGRID_PATH;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment = child_environment(env);
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        started =
            posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        if (started && !reaped) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The exit status, or -1 when the program did not end in time (it is killed then).
    int wait(int seconds) {
        if (!started) return -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                reaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    pid_t id() const { return pid; }

private:
    pid_t pid = 0;
    bool started = false;
    bool reaped = false;
};

struct GameRun {
    int status = -1;
    std::string error_text;
};

GameRun run_game(const std::string& name, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}, int timeout = 480) {
    fs::path err = output_dir() / (name + ".stderr");
    Process p(args, env, err);
    GameRun r;
    r.status = p.wait(timeout);
    r.error_text = read_text(err);
    return r;
}

int run_command(const std::string& command) { return std::system(command.c_str()); }

// An X server of the test's own. Without a window manager SDL gives every window it shows the
// keyboard focus, so on the suite's shared server a window another test opens takes the key
// meant for the game, and when that window closes the focus goes nowhere.
class PrivateXServer {
public:
    PrivateXServer() {
        int fds[2];
        if (pipe(fds) != 0) return;
        // Xvfb writes the number of the display it chose to the descriptor once it listens.
        std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                         "-screen",   "0",          "1280x1024x24",
                                         "-nolisten", "tcp",        "-noreset"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        started = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        while (started && poll(&pfd, 1, 30000) > 0) {
            char c = 0;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (!number.empty()) name = ":" + number;
    }
    ~PrivateXServer() {
        if (!started) return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // ":N", or empty when the server did not start.
    const std::string& display() const { return name; }
    // Kills the server at once, as a crash of its own or an operator would.
    void kill_now() {
        if (!started) return;
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        started = false;
    }

private:
    pid_t pid = 0;
    bool started = false;
    std::string name;
};

// The game's window on the display, found by its title; empty when none shows within the time.
std::string find_window(const std::string& display, int seconds) {
    std::string command =
        "DISPLAY=" + display + " timeout " + std::to_string(seconds) +
        " xdotool search --sync --onlyvisible --name '^fusegrid v1.1$' 2>/dev/null";
    FILE* f = popen(command.c_str(), "r");
    if (!f) return "";
    char line[64] = {};
    std::string id;
    if (std::fgets(line, sizeof line, f)) id = line;
    pclose(f);
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id;
}

// The key goes to the window with the focus: the game's own, which is the only one there.
// (windowfocus --sync would wait for a focus change that never comes when it has it already.)
bool send_key(const std::string& display, const std::string& window, const char* key) {
    const std::string xdotool = "DISPLAY=" + display + " xdotool ";
    return run_command(xdotool + "windowfocus " + window + " >/dev/null 2>&1 && " + xdotool +
                       "key " + key + " >/dev/null 2>&1") == 0;
}

struct Picture {
    int width = 0, height = 0;
    std::vector<tv::Colour> pixels;
    tv::Colour at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    // Pixels exactly of colour c inside the rectangle.
    int count(tv::Colour c, int x0, int y0, int x1, int y1) const {
        int n = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) n += at(x, y) == c;
        }
        return n;
    }
};

Picture load_picture(const fs::path& path) {
    Picture p;
    tv::Bitmap* b = tv::load_bitmap(path.string());
    if (!b) return p;
    p.width = b->w;
    p.height = b->h;
    p.pixels.resize(static_cast<size_t>(p.width) * p.height);
    for (size_t i = 0; i < p.pixels.size() && i * 4 + 3 < b->pixels.size(); ++i) {
        const uint8_t* q = &b->pixels[i * 4];
        p.pixels[i] = tv::Colour(q[0], q[1], q[2], q[3]);
    }
    tv::destroy_bitmap(b);
    return p;
}

constexpr tv::Colour hud_pink{255, 80, 220, 255};
constexpr tv::Colour hud_cyan{70, 235, 255, 255};

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

// The game refuses a backend without 3D surfaces, meshes and bloom; that is the backend's gap.
bool backend_lacks_3d(const GameRun& r) {
    return r.status == 255 &&
           r.error_text.find("fusegrid needs 3D surfaces and bloom") != std::string::npos;
}
#define SKIP_WITHOUT_3D(run)                                                                       \
    if (backend_lacks_3d(run)) GTEST_SKIP() << "the backend has no 3D surfaces, meshes or bloom"

TEST(FusegridBinary, StartUpFailuresExitWith255) {
    const struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"shot without a path", {"--shot"}, "--shot needs a file"},
        {"shot-at without a time", {"--gl", "--shot-at"}, "--shot-at needs a time in seconds"},
        {"shot-at not a number",
         {"--gl", "--shot-at", "abc"},
         "--shot-at needs a time in seconds, not 'abc'"},
        {"shot-at partly a number",
         {"--gl", "--shot-at", "2s"},
         "--shot-at needs a time in seconds, not '2s'"},
        {"shot-at not finite",
         {"--gl", "--shot-at", "inf"},
         "--shot-at needs a time in seconds, not 'inf'"},
        {"unknown argument", {"--bogus"}, "Unknown graphics backend argument: --bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameRun r = run_game("startup", c.args, {}, 60);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.error_text.find(c.message), std::string::npos) << r.error_text;
    }
}

// Without a display SDL would fall back to its offscreen driver and the game would run unseen;
// it ends at once instead, on every backend.
TEST(FusegridBinary, NoDisplayExitsWith255) {
    const std::map<std::string, std::string> no_display = {{"DISPLAY", unset_variable},
                                                           {"WAYLAND_DISPLAY", unset_variable}};
    for (const char* backend : {"--gl", "--vulkan", "--d3d12"}) {
        SCOPED_TRACE(backend);
        // Seconds at most, where the fault ran on until killed.
        GameRun r = run_game("no_display", {backend, "--autoplay"}, no_display, 30);
        EXPECT_EQ(r.status, 255) << r.error_text;
        // The library's reason, not only SDL's unrelated lines.
        EXPECT_NE(r.error_text.find("fusegrid: No display is available"), std::string::npos)
            << r.error_text;
    }
}

// With no Vulkan device beneath it the default backend fails at start with the reason, where it
// once drew a black game and exited with 0.
TEST(FusegridBinary, DefaultBackendWithoutAVulkanDeviceSaysWhyAndExitsWith255) {
    if (!have_display()) GTEST_SKIP() << "needs the test X server";
    fs::path shot = output_dir() / "no_vulkan_device.png";
    std::error_code ec;
    fs::remove(shot, ec);
    const std::map<std::string, std::string> no_driver = {
        {"VK_ICD_FILENAMES", (output_dir() / "no_such_icd.json").string()},
        {"VK_DRIVER_FILES", unset_variable}};
    GameRun r = run_game("no_vulkan_device",
                         {"--autoplay", "--shot", shot.string(), "--shot-at", "2"}, no_driver, 60);
    EXPECT_EQ(r.status, 255) << r.error_text;
    for (const char* part :
         {"fusegrid: Unable to create the D3D12 device",
          "No Vulkan device: the Vulkan loader finds no driver.", "--gl may work."})
        EXPECT_NE(r.error_text.find(part), std::string::npos) << part << "\n" << r.error_text;
    EXPECT_FALSE(fs::exists(shot));
}

// Signed 16-bit samples of the disk driver's file louder than a quiet hiss.
size_t loud_samples(const std::string& raw) {
    size_t loud = 0;
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        int16_t v = static_cast<int16_t>(static_cast<uint8_t>(raw[i]) |
                                         (static_cast<uint8_t>(raw[i + 1]) << 8));
        loud += v > 2000 || v < -2000;
    }
    return loud;
}

// One autoplay run (the slow part is drawing the frames): its screenshot and its sound. The first
// bomb is placed on the first frame and explodes 1.55 s later.
TEST(FusegridBinary, AutoplayShowsTheArenaAndTheHudAndSoundsItsExplosion) {
    if (!have_display()) GTEST_SKIP() << "needs the test X server";
    fs::path shot = output_dir() / "autoplay.png";
    fs::path audio = output_dir() / "autoplay.raw";
    fs::remove(shot);
    fs::remove(audio);
    GameRun r =
        run_game("autoplay", {"--gl", "--autoplay", "--shot", shot.string(), "--shot-at", "2"},
                 {{"SDL_AUDIODRIVER", "disk"},
                  {"SDL_DISKAUDIOFILE", audio.string()},
                  {"SDL_DISKAUDIODELAY", "1"}});
    SKIP_WITHOUT_3D(r);
    ASSERT_EQ(r.status, 0) << r.error_text;
    Picture p = load_picture(shot);
    ASSERT_EQ(p.width, 960);
    ASSERT_EQ(p.height, 720);

    // The arena's hues: cyan and violet walls, pink and orange blocks.
    int cyanish = 0, pinkish = 0, orangeish = 0, violetish = 0;
    for (const tv::Colour& c : p.pixels) {
        cyanish += c.b > 150 && c.g > 150 && c.r < 120;
        pinkish += c.r > 150 && c.b > 120 && c.g < 110;
        orangeish += c.r > 170 && c.g > 60 && c.g < 170 && c.b < 90;
        violetish += c.b > 150 && c.r > 80 && c.r < 200 && c.g < 120;
    }
    EXPECT_GT(cyanish, 2000);
    EXPECT_GT(pinkish, 2000);
    EXPECT_GT(orangeish, 200);
    EXPECT_GT(violetish, 200);
    // The pink labels: "SCORE" at (24, 10), "HI-SCORE" centred, "WAVE" at (785, 10); only the
    // glyphs' fully covered pixels have the exact colour, a dozen or more per label.
    EXPECT_GT(p.count(hud_pink, 20, 8, 120, 32), 12);
    EXPECT_GT(p.count(hud_pink, 400, 8, 560, 32), 12);
    EXPECT_GT(p.count(hud_pink, 780, 8, 880, 32), 12);

    const std::string raw = read_text(audio);
    ASSERT_GT(raw.size(), 4096u);
    EXPECT_GT(loud_samples(raw), 1000u);
}

struct Mean {
    double r = 0, g = 0, b = 0;
};
Mean mean_colour(const Picture& p) {
    Mean m;
    for (const tv::Colour& c : p.pixels) {
        m.r += c.r;
        m.g += c.g;
        m.b += c.b;
    }
    const double n = p.pixels.empty() ? 1.0 : static_cast<double>(p.pixels.size());
    return {m.r / n, m.g / n, m.b / n};
}

// One of two autoplay runs made at once, each taking its screenshot at 2 s.
struct Autoplay {
    Autoplay(std::vector<std::string> backend_args, std::string file_name,
             std::map<std::string, std::string> environment)
        : backend(std::move(backend_args)), name(std::move(file_name)),
          env(std::move(environment)) {}
    std::vector<std::string> backend;  // empty: the default backend
    std::string name;                  // of its screenshot and its stderr file
    std::map<std::string, std::string> env;
    Picture shot;
    std::string error_text;
};

// Starts both runs, waits for them and loads their screenshots; false (with a failure) when
// either fails.
bool run_autoplay_pair(Autoplay& a, Autoplay& b) {
    const fs::path dir = output_dir();
    Autoplay* runs[2] = {&a, &b};
    std::vector<std::unique_ptr<Process>> processes;
    for (Autoplay* r : runs) {
        fs::remove(dir / (r->name + ".png"));
        std::vector<std::string> args = r->backend;
        for (const char* arg : {"--autoplay", "--shot"}) args.push_back(arg);
        args.push_back((dir / (r->name + ".png")).string());
        args.push_back("--shot-at");
        args.push_back("2");
        processes.push_back(std::make_unique<Process>(args, r->env, dir / (r->name + ".stderr")));
    }
    bool ok = true;
    for (size_t i = 0; i < 2; ++i) {
        const int status = processes[i]->wait(480);
        runs[i]->error_text = read_text(dir / (runs[i]->name + ".stderr"));
        if (status != 0) {
            ADD_FAILURE() << runs[i]->name << " exited with " << status << "\n"
                          << runs[i]->error_text;
            ok = false;
        }
    }
    for (Autoplay* r : runs) {
        if (!ok) break;
        r->shot = load_picture(dir / (r->name + ".png"));
        if (r->shot.width != 960 || r->shot.height != 720) {
            ADD_FAILURE() << r->name << " screenshot is " << r->shot.width << "x" << r->shot.height;
            ok = false;
        }
    }
    return ok;
}

// Two runs of the same autoplay show the same arena: their mean colours lie within 4 of 255 per
// channel (the runs reach 2 s in different frame counts, so bombs, particles and glow are a
// little apart; the two lie within 0.1 when the frames agree; a backend drawing wrongly, such as
// a glow of the wrong strength, is tens away), and the HUD labels have as many pixels of their
// exact colour (only fully covered glyph pixels have it, whatever is behind them).
void expect_same_arena(const Picture& got, const Picture& reference) {
    const Mean mg = mean_colour(got), mr = mean_colour(reference);
    EXPECT_NEAR(mg.r, mr.r, 4.0);
    EXPECT_NEAR(mg.g, mr.g, 4.0);
    EXPECT_NEAR(mg.b, mr.b, 4.0);
    const struct Label {
        const char* name;
        int x0, x1;
    } labels[] = {{"SCORE", 20, 120}, {"HI-SCORE", 400, 560}, {"WAVE", 780, 880}};
    for (const Label& l : labels) {
        SCOPED_TRACE(l.name);
        const int on_got = got.count(hud_pink, l.x0, 8, l.x1, 32);
        EXPECT_GT(on_got, 12);
        EXPECT_NEAR(on_got, reference.count(hud_pink, l.x0, 8, l.x1, 32), 2);
    }
}

// The Vulkan loader unloads lavapipe before LeakSanitizer looks (on Vulkan, and on Direct3D 12,
// whose layer lets its device go with the last device of its own), which then cannot name the
// driver's blocks; the leak check stays with the OpenGL run and the GPU suites.
const std::map<std::string, std::string> vulkan_env = {{"ASAN_OPTIONS", "detect_leaks=0"}};

// The same autoplay run on Vulkan and on OpenGL at the same time. The Vulkan suite runs under
// the validation layer; the game run here does not, as the layer makes it minutes long.
TEST(FusegridBinary, VulkanAutoplayMatchesOpenGL) {
    if (!have_display()) GTEST_SKIP() << "needs the test X server";
    Autoplay vk{{"--vulkan"}, "autoplay_vulkan", vulkan_env};
    Autoplay gl{{"--gl"}, "autoplay_gl", {}};
    ASSERT_TRUE(run_autoplay_pair(vk, gl));
    expect_same_arena(vk.shot, gl.shot);
}

// A screenshot that cannot be saved exits 1 with the game's line, then the library's reason on
// a line of its own; what was at the path stays. The cases fail as root too.
TEST(FusegridBinary, UnwritableScreenshotPathExitsWithOneAndSaysWhy) {
    if (!have_display()) GTEST_SKIP() << "needs the test X server";
    const fs::path dir = output_dir() / "unwritable";
    fs::remove_all(dir);
    fs::create_directories(dir / "folder.png");
    { std::ofstream(dir / "file") << "a file"; }
    ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0644), 0) << std::strerror(errno);
    struct Case {
        const char* name;
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {"missing_folder", "/nonexistent-fusegrid-dir/out.png", "no such file or directory"},
        {"folder", (dir / "folder.png").string(), "names a folder"},
        {"parent_is_a_file", (dir / "file" / "out.png").string(), "not a directory"},
        {"fifo", (dir / "pipe.png").string(), "is not a regular file"},
    };
    // All at once: each run spends most of its time starting up.
    std::vector<std::unique_ptr<Process>> runs;
    for (const Case& c : cases)
        runs.push_back(std::make_unique<Process>(
            std::vector<std::string>{"--gl", "--autoplay", "--shot", c.path, "--shot-at", "0.1"},
            std::map<std::string, std::string>{},
            output_dir() / (std::string("unwritable_") + c.name + ".stderr")));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        GameRun r;
        r.status = runs[i]->wait(480);
        r.error_text = read_text(output_dir() / (std::string("unwritable_") + c.name + ".stderr"));
        SKIP_WITHOUT_3D(r);
        EXPECT_EQ(r.status, 1);
        const std::string lines = "fusegrid: could not save screenshot to " + c.path +
                                  "\nfusegrid: Unable to open bitmap output file: " + c.path +
                                  ": " + c.reason + "\n";
        EXPECT_NE(r.error_text.find(lines), std::string::npos) << r.error_text;
    }
    std::error_code ec;
    EXPECT_TRUE(fs::is_directory(dir / "folder.png", ec));
    EXPECT_TRUE(fs::is_fifo(dir / "pipe.png", ec));
    EXPECT_EQ(read_text(dir / "file"), "a file");
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"file", "folder.png", "pipe.png"}));
    EXPECT_TRUE(fs::is_empty(dir / "folder.png", ec));
}

TEST(FusegridBinary, ReturnStartsAWaveAndEscapeQuits) {
    if (!have_display()) GTEST_SKIP() << "needs the test X server";
    PrivateXServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const std::map<std::string, std::string> on_private = {{"DISPLAY", x.display()}};

    // Nothing pressed: the title text is on the screenshot.
    fs::path title = output_dir() / "title.png";
    GameRun r =
        run_game("title", {"--gl", "--shot", title.string(), "--shot-at", "0.5"}, on_private, 120);
    SKIP_WITHOUT_3D(r);
    ASSERT_EQ(r.status, 0) << r.error_text;
    Picture before = load_picture(title);
    ASSERT_EQ(before.width, 960);
    const int title_text = before.count(hud_cyan, 0, 200, 960, 232);
    EXPECT_GT(title_text, 50);

    // Return on the title starts a wave: the title text is gone from the screenshot. A key sent
    // before the first frame waits in the queue; frames are paced at 60 a second, so the
    // screenshot comes no sooner than three seconds after the first one, time enough on a
    // loaded machine to find the window and send the key while the game still runs.
    fs::path played = output_dir() / "return.png";
    fs::remove(played);
    {
        fs::path err = output_dir() / "return.stderr";
        Process p({"--gl", "--shot", played.string(), "--shot-at", "3"}, on_private, err);
        std::string window = find_window(x.display(), 60);
        ASSERT_FALSE(window.empty()) << "no fusegrid window";
        ASSERT_TRUE(send_key(x.display(), window, "Return"));
        ASSERT_EQ(p.wait(120), 0) << read_text(err);
    }
    Picture after = load_picture(played);
    ASSERT_EQ(after.width, 960);
    EXPECT_LT(after.count(hud_cyan, 0, 200, 960, 232), title_text / 4);

    // Escape quits with 0.
    fs::path err = output_dir() / "escape.stderr";
    Process p({"--gl"}, on_private, err);
    std::string window = find_window(x.display(), 60);
    ASSERT_FALSE(window.empty()) << "no fusegrid window";
    ASSERT_TRUE(send_key(x.display(), window, "Escape"));
    EXPECT_EQ(p.wait(60), 0) << read_text(err);
}

// The same autoplay run with no backend argument and on Vulkan at the same time. With none the
// game runs on Direct3D 12, here the library's own layer executing its lists on the same Vulkan
// device.
TEST(FusegridBinary, DefaultBackendAutoplayMatchesVulkan) {
    if (!have_display()) GTEST_SKIP() << "needs the test X server";
    // The trace names the backend that drew: its lines are Direct3D 12's alone.
    Autoplay d3d{{}, "autoplay_default", {{"TORVAK_D3D12_TRACE", "1"}, *vulkan_env.begin()}};
    Autoplay vk{{"--vulkan"}, "autoplay_vulkan2", vulkan_env};
    ASSERT_TRUE(run_autoplay_pair(d3d, vk));
    EXPECT_NE(d3d.error_text.find("[d3d12] present 0: submit and flip"), std::string::npos)
        << d3d.error_text;
    EXPECT_EQ(d3d.error_text.find("Vulkan device:"), std::string::npos) << d3d.error_text;
    expect_same_arena(d3d.shot, vk.shot);
}

// The X server killed under the game, at moments from start-up (the device's threads still
// building pipelines) to play, ends it with Xlib's message and status 1 on every backend, and
// never in a crash. AddressSanitizer ends a crash with status 1 too, hence the look at its text.
// TORVAK_X_LOSS_RUNS sets the runs per backend, 3 by default:
// `TORVAK_X_LOSS_RUNS=10 scripts/test -R LostXServer` makes 30.
class LostXServer : public ::testing::TestWithParam<const char*> {};

TEST_P(LostXServer, EndsTheGameWithTheMessageAndStatusOne) {
    const char* runs_text = std::getenv("TORVAK_X_LOSS_RUNS");
    const int runs = runs_text ? std::max(1, std::atoi(runs_text)) : 3;
    const std::string backend = GetParam();
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        PrivateXServer x;
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
        const fs::path err = output_dir() / ("lost_x_" + backend + ".stderr");
        Process game({"--" + backend, "--autoplay"}, {{"DISPLAY", x.display()}}, err);
        ASSERT_FALSE(find_window(x.display(), 120).empty()) << read_text(err);
        std::this_thread::sleep_for(std::chrono::milliseconds(250 * (run % 5)));
        x.kill_now();
        const int status = game.wait(120);
        const std::string text = read_text(err);
        EXPECT_EQ(status, 1) << text;
        // Xlib's words: the first when the socket says the server closed it, else the second.
        const bool killed =
            text.find("X connection to " + x.display() +
                      " broken (explicit kill or server shutdown).") != std::string::npos;
        const bool failed = text.find("XIO:  fatal IO error") != std::string::npos &&
                            text.find("on X server \"" + x.display() + "\"") != std::string::npos;
        const bool said = killed || failed;
        EXPECT_TRUE(said) << text;
        EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, LostXServer, ::testing::Values("gl", "vulkan", "d3d12"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
