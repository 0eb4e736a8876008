// differential_main.cpp: the differential test of the backends. The driver runs one child per
// backend (each opens one display, which `screen` programs open anew, and replays the seeds'
// programs into pictures), compares every pair of pictures, shrinks each disagreement to the
// shortest call sequence that keeps it, and saves that program's text and pictures.
//
//   backend_differential [--kind=KIND|all] [--first=N] [--count=N] [--backends=gl,vulkan,d3d12]
//                        [--describe] [--plant=BACKEND]
//
// The kinds are the rows of differential_kinds.def; --help lists them.
//
// --plant perturbs every picture of one backend (the test of the test: the run must fail).
#include "differential/differential.h"
#include "support/gpu_fixture.h"

#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tv::test::gpu_internal {
void select_backend(GraphicsBackend backend, const char* name);
bool open_display();
void close_display();
}  // namespace tv::test::gpu_internal

namespace {

namespace fs = std::filesystem;
using tv::differential::Kind;
using tv::differential::Program;
using tv::test::Image;

struct Job {
    std::string tag;
    uint64_t seed = 0;
    bool all = true;
    std::vector<int> keep;
};

std::string option(int argc, char** argv, const char* name, const std::string& fallback) {
    // The last one wins, so a script's defaults come first.
    const std::string prefix = std::string("--") + name + "=";
    for (int i = argc - 1; i >= 1; --i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            return argv[i] + prefix.size();
    return fallback;
}

bool flag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == std::string("--") + name) return true;
    return false;
}

bool read_png(const std::string& path, Image& image) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
    png.format = PNG_FORMAT_RGBA;
    image = Image(int(png.width), int(png.height));
    const bool ok = png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr) != 0;
    png_image_free(&png);
    return ok;
}

std::vector<Job> read_jobs(const std::string& path) {
    std::vector<Job> jobs;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Job job;
        std::string keep;
        if (!(words >> job.tag >> job.seed >> keep)) continue;
        job.all = keep == "all";
        if (!job.all) {
            std::istringstream indices(keep);
            for (std::string i; std::getline(indices, i, ',');)
                if (!i.empty() && i != "-") job.keep.push_back(std::atoi(i.c_str()));
        }
        jobs.push_back(job);
    }
    return jobs;
}

// ---- the child: one backend ----

// A difference planted in one backend's pictures: a block with every colour channel's top bit
// flipped, more than any tolerance allows.
void plant(const std::string& backend, Image& picture) {
    const char* planted = std::getenv("TORVAK_DIFFERENTIAL_PLANT");
    if (!planted || backend != planted) return;
    for (int y = 0; y < std::min(picture.height, 24); ++y)
        for (int x = 0; x < std::min(picture.width, 24); ++x) {
            const tv::Colour p = picture.at(x, y);
            picture.set(
                x, y,
                tv::Colour(uint8_t(p.r ^ 0x80), uint8_t(p.g ^ 0x80), uint8_t(p.b ^ 0x80), p.a));
        }
}

// True when every pixel of the picture has one colour: such a picture shows nothing of the
// program, so its agreement proves nothing.
bool single_colour(const Image& picture) {
    for (size_t i = 4; i < picture.rgba.size(); ++i)
        if (picture.rgba[i] != picture.rgba[i % 4]) return false;
    return true;
}

int child_main(int argc, char** argv) {
    const std::string backend = option(argc, argv, "backend", "gl");
    Kind kind;
    if (!tv::differential::parse_kind(option(argc, argv, "kind", ""), kind)) return 2;
    const std::string out = option(argc, argv, "out", ".");
    const bool memory = flag(argc, argv, "memory");
    const std::vector<Job> jobs = read_jobs(option(argc, argv, "jobs", ""));
    if (backend == "gl")
        tv::test::gpu_internal::select_backend(tv::GraphicsBackend::OpenGL, "gl");
    else if (backend == "vulkan")
        tv::test::gpu_internal::select_backend(tv::GraphicsBackend::Vulkan, "vulkan");
    else if (backend == "d3d12")
        tv::test::gpu_internal::select_backend(tv::GraphicsBackend::Direct3D12, "d3d12");
    else
        return 2;
    if (!tv::test::gpu_internal::open_display()) {
        std::fprintf(stderr, "no %s display: %s\n", backend.c_str(),
                     tv::test::gpu_open_error().c_str());
        return 1;
    }
    int status = 0;
    auto check_validation = [&](const std::string& where) {
        for (const std::string& message : tv::test::gpu_validation_errors()) {
            std::fprintf(stderr, "validation (%s): %s\n", where.c_str(), message.c_str());
            status = 1;
        }
        tv::test::gpu_validation_errors().clear();
    };
    check_validation("opening");
    for (const Job& job : jobs) {
        Program p = tv::differential::generate(kind, job.seed);
        if (!job.all) p = tv::differential::subset(p, job.keep);
        for (bool on_memory : {false, true}) {
            if (on_memory && !(memory && p.memory)) continue;
            Image picture;
            std::string error;
            if (!tv::differential::replay(p, on_memory, picture, error)) {
                std::fprintf(stderr, "seed %llu: %s\n", (unsigned long long)job.seed,
                             error.c_str());
                status = 1;
                continue;
            }
            if (!on_memory) plant(backend, picture);
            const std::string name =
                out + "/" + job.tag + "." + (on_memory ? "memory" : backend) + ".png";
            if (!tv::test::write_png(name, picture)) {
                std::fprintf(stderr, "cannot write %s\n", name.c_str());
                status = 1;
            }
        }
        check_validation("seed " + std::to_string(job.seed));
    }
    tv::differential::release_shared();
    check_validation("release");
    tv::test::gpu_internal::close_display();
    std::printf("differential child done\n");
    std::fflush(stdout);
    return status;
}

// ---- the driver ----

struct Driver {
    std::string self;
    Kind kind = Kind::Flat2D;
    fs::path work;
    std::vector<std::string> backends;
    int rounds = 0;
};

// Runs one child per backend at once on the jobs; false when a child failed.
bool run_children(Driver& d, const std::vector<Job>& jobs, const std::vector<std::string>& backends,
                  const std::string& memory_backend, const fs::path& dir, std::string& report) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    const fs::path jobs_file = dir / "jobs.txt";
    {
        std::ofstream out(jobs_file);
        for (const Job& job : jobs) {
            out << job.tag << " " << job.seed << " ";
            if (job.all) {
                out << "all";
            } else {
                out << "-";
                for (int i : job.keep) out << "," << i;
            }
            out << "\n";
        }
    }
    struct Child {
        pid_t pid = -1;
        std::string backend;
        fs::path log;
    };
    std::vector<Child> children;
    for (const std::string& backend : backends) {
        Child child;
        child.backend = backend;
        child.log = dir / (backend + ".log");
        std::vector<std::string> args = {d.self,
                                         "--child",
                                         "--backend=" + backend,
                                         std::string("--kind=") +
                                             tv::differential::kind_name(d.kind),
                                         "--out=" + dir.string(),
                                         "--jobs=" + jobs_file.string()};
        if (backend == memory_backend) args.push_back("--memory");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, child.log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&child.pid, d.self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            report += "cannot start the " + backend + " child\n";
            child.pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        children.push_back(child);
    }
    bool ok = true;
    for (Child& child : children) {
        if (child.pid < 0) {
            ok = false;
            continue;
        }
        int status = 0;
        waitpid(child.pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
        std::ifstream in(child.log);
        std::stringstream text;
        text << in.rdbuf();
        const std::string log = text.str();
        // LeakSanitizer's tracer now and then crashes at exit as the GPU drivers' threads wind
        // down, after every picture is written.
        if (log.find("differential child done") != std::string::npos &&
            log.find("LeakSanitizer has encountered a fatal error") != std::string::npos)
            continue;
        report += "the " + child.backend + " child failed:\n" + log + "\n";
        ok = false;
    }
    ++d.rounds;
    return ok;
}

Image diff_image(const Image& a, const Image& b) {
    Image diff(a.width, a.height);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const tv::Colour p = a.at(x, y);
            if (y < b.height && x < b.width && p == b.at(x, y))
                diff.set(x, y, tv::Colour(p.r / 4, p.g / 4, p.b / 4, 255));
            else
                diff.set(x, y, tv::Colour(255, 0, 255, 255));
        }
    return diff;
}

struct Pair {
    std::string a, b;
};

bool pair_agrees(const Driver& d, const fs::path& dir, const std::string& tag, const Pair& pair,
                 tv::differential::Difference* out = nullptr) {
    Image x, y;
    if (!read_png((dir / (tag + "." + pair.a + ".png")).string(), x) ||
        !read_png((dir / (tag + "." + pair.b + ".png")).string(), y))
        return false;
    const tv::differential::Difference diff = tv::differential::compare(d.kind, x, y);
    if (out) *out = diff;
    return tv::differential::agrees(d.kind, diff);
}

// Greedy delta debugging: drops chunks of calls while the two sides still disagree; each round
// runs every candidate of one chunk size in one child per side.
std::vector<int> shrink(Driver& d, const Program& program, const Pair& pair, std::string& report) {
    std::vector<int> keep(program.calls.size());
    for (size_t i = 0; i < keep.size(); ++i) keep[i] = int(i);
    std::vector<std::string> sides;
    std::string memory_backend;
    for (const std::string& s : {pair.a, pair.b}) {
        if (s != "memory") sides.push_back(s);
    }
    if (pair.a == "memory" || pair.b == "memory") memory_backend = sides.front();
    size_t n = 2;
    for (int round = 0; keep.size() > 1 && round < 40; ++round) {
        const size_t chunk = (keep.size() + n - 1) / n;
        std::vector<Job> jobs;
        for (size_t start = 0; start < keep.size(); start += chunk) {
            Job job;
            job.tag = "c" + std::to_string(jobs.size());
            job.seed = program.seed;
            job.all = false;
            for (size_t i = 0; i < keep.size(); ++i)
                if (i < start || i >= start + chunk) job.keep.push_back(keep[i]);
            jobs.push_back(job);
        }
        const fs::path dir = d.work / "shrink";
        if (!run_children(d, jobs, sides, memory_backend, dir, report)) break;
        bool reduced = false;
        for (const Job& job : jobs) {
            if (!pair_agrees(d, dir, job.tag, pair)) {
                keep = job.keep;
                n = std::max<size_t>(n - 1, 2);
                reduced = true;
                break;
            }
        }
        if (reduced) continue;
        if (n >= keep.size()) break;
        n = std::min(keep.size(), n * 2);
    }
    return keep;
}

// Runs the shortest program once more and keeps its text and pictures.
void save_failure(Driver& d, const Program& program, const std::vector<int>& keep, const Pair& pair,
                  const fs::path& out, std::string& report) {
    Job job;
    job.tag = "shortest";
    job.seed = program.seed;
    job.all = false;
    job.keep = keep;
    std::vector<std::string> sides;
    for (const std::string& s : {pair.a, pair.b})
        if (s != "memory") sides.push_back(s);
    const bool memory = pair.a == "memory" || pair.b == "memory";
    const fs::path dir = d.work / "shortest";
    run_children(d, {job}, sides, memory ? sides.front() : "", dir, report);
    std::error_code ec;
    fs::create_directories(out, ec);
    const Program shortest = tv::differential::subset(program, keep);
    tv::differential::Difference diff;
    const bool agrees = pair_agrees(d, dir, job.tag, pair, &diff);
    std::ofstream text(out / "program.txt");
    text << tv::differential::describe(shortest);
    text << "# " << pair.a << " against " << pair.b << ": " << diff.pixels
         << " pixels differ, largest " << diff.max << ", mean " << diff.mean
         << (agrees ? " (the shortest program agrees on a re-run)" : "") << "; tolerance "
         << tv::differential::tolerance_text(d.kind) << "\n";
    Image a, b;
    if (read_png((dir / ("shortest." + pair.a + ".png")).string(), a) &&
        read_png((dir / ("shortest." + pair.b + ".png")).string(), b)) {
        tv::test::write_png((out / (pair.a + ".png")).string(), a);
        tv::test::write_png((out / (pair.b + ".png")).string(), b);
        tv::test::write_png((out / "diff.png").string(), diff_image(a, b));
    }
    report += tv::differential::describe(shortest);
    report += "# " + pair.a + " against " + pair.b + ": " + std::to_string(diff.pixels) +
              " pixels differ, largest " + std::to_string(diff.max) + "; saved in " + out.string() +
              "\n";
}

int run_kind(Driver& d, uint64_t first, int count) {
    const fs::path output = d.work.parent_path();
    const std::string name = d.work.filename().string();
    std::vector<Job> jobs;
    for (int i = 0; i < count; ++i) {
        Job job;
        job.seed = first + uint64_t(i);
        job.tag = std::to_string(job.seed);
        jobs.push_back(job);
    }
    std::string report;
    const fs::path dir = d.work / "run";
    if (!run_children(d, jobs, d.backends, d.backends.front(), dir, report)) {
        std::fprintf(stderr, "%s", report.c_str());
        return 1;
    }
    std::vector<Pair> pairs;
    for (size_t i = 0; i < d.backends.size(); ++i)
        for (size_t j = i + 1; j < d.backends.size(); ++j)
            pairs.push_back({d.backends[i], d.backends[j]});
    int failures = 0, memory_programs = 0;
    for (const Job& job : jobs) {
        const Program program = tv::differential::generate(d.kind, job.seed);
        bool blank = false;
        for (const std::string& b : d.backends) {
            Image picture;
            if (!read_png((dir / (job.tag + "." + b + ".png")).string(), picture) ||
                !single_colour(picture))
                continue;
            std::printf("%s seed %llu: the %s picture is a single colour, which is no agreement\n",
                        tv::differential::kind_name(d.kind), (unsigned long long)job.seed,
                        b.c_str());
            blank = true;
        }
        if (blank) {
            ++failures;
            continue;
        }
        std::vector<Pair> checked;
        const tv::differential::Numbering* numbered = tv::differential::kind_row(d.kind).numbering;
        for (const Pair& pair : pairs)
            if (!numbered ||
                (numbered->compares(job.seed, pair.a) && numbered->compares(job.seed, pair.b)))
                checked.push_back(pair);
        if (program.memory) {
            ++memory_programs;
            for (const std::string& b : d.backends) checked.push_back({"memory", b});
        }
        bool missing = false;
        for (const std::string& b : d.backends) {
            if (fs::exists(dir / (job.tag + "." + b + ".png"))) continue;
            std::printf("%s seed %llu: the %s child wrote no picture\n",
                        tv::differential::kind_name(d.kind), (unsigned long long)job.seed,
                        b.c_str());
            missing = true;
        }
        if (missing) {
            ++failures;
            continue;
        }
        for (const Pair& pair : checked) {
            tv::differential::Difference diff;
            if (pair_agrees(d, dir, job.tag, pair, &diff)) continue;
            ++failures;
            std::printf(
                "%s seed %llu: %s and %s disagree (%ld pixels, largest %d, mean %.3f); shrinking\n",
                tv::differential::kind_name(d.kind), (unsigned long long)job.seed, pair.a.c_str(),
                pair.b.c_str(), diff.pixels, diff.max, diff.mean);
            std::fflush(stdout);
            const std::vector<int> keep = shrink(d, program, pair, report);
            const fs::path out = output / (name + "-" + job.tag + "-" + pair.a + "-" + pair.b);
            save_failure(d, program, keep, pair, out, report);
            std::printf("%s", report.c_str());
            report.clear();
            break;  // one shrink per program
        }
    }
    std::printf("%s: %d programs (seeds %llu to %llu, %d also on memory bitmaps) on %zu backends, "
                "%d disagreements; tolerance %s\n",
                tv::differential::kind_name(d.kind), count, (unsigned long long)first,
                (unsigned long long)(first + uint64_t(count) - 1), memory_programs,
                d.backends.size(), failures, tv::differential::tolerance_text(d.kind).c_str());
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The display is real: the X server that scripts/test starts, not SDL's dummy driver.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    setenv("TORVAK_TEST_OUTPUT", TORVAK_TEST_OUTPUT_DIR, 0);
    setenv("LP_NUM_THREADS", "2", 0);
    if (flag(argc, argv, "child")) return child_main(argc, argv);

    Driver d;
    d.self = fs::read_symlink("/proc/self/exe").string();
    std::stringstream list(option(argc, argv, "backends", "gl,vulkan,d3d12"));
    for (std::string b; std::getline(list, b, ',');)
        if (!b.empty()) d.backends.push_back(b);
    if (d.backends.size() < 2) {
        std::fprintf(stderr, "at least two backends are compared\n");
        return 2;
    }
    const std::string kinds = option(argc, argv, "kind", "all");
    Kind one;
    const bool help = flag(argc, argv, "help");
    if (help || (kinds != "all" && !tv::differential::parse_kind(kinds, one))) {
        if (!help) std::fprintf(stderr, "no kind of program is called '%s'\n", kinds.c_str());
        std::fprintf(stderr,
                     "usage: backend_differential [--kind=KIND|all] [--first=N] [--count=N]\n"
                     "         [--backends=gl,vulkan,d3d12] [--describe] [--plant=BACKEND]\n"
                     "kinds: %s\n",
                     tv::differential::kind_names(", ").c_str());
        return help ? 0 : 2;
    }
    const uint64_t first = std::strtoull(option(argc, argv, "first", "1").c_str(), nullptr, 10);
    const int count = std::atoi(option(argc, argv, "count", "30").c_str());
    int status = 0;
    const std::string planted = option(argc, argv, "plant", "");
    if (!planted.empty()) setenv("TORVAK_DIFFERENTIAL_PLANT", planted.c_str(), 1);
    for (Kind kind : tv::differential::all_kinds) {
        if (kinds != "all" && kinds != tv::differential::kind_name(kind)) continue;
        // Numbered programs are all run, whatever the seeds asked for.
        const tv::differential::Numbering* numbered = tv::differential::kind_row(kind).numbering;
        const uint64_t from = numbered ? 1 : first;
        const int n = numbered ? numbered->count() : count;
        if (flag(argc, argv, "describe")) {
            // The programs' text only.
            for (int i = 0; i < n; ++i)
                std::printf("%s", tv::differential::describe(
                                      tv::differential::generate(kind, from + uint64_t(i)))
                                      .c_str());
            continue;
        }
        d.kind = kind;
        // A planted run has a directory of its own: ctest runs it beside the real one.
        d.work = fs::path(std::getenv("TORVAK_TEST_OUTPUT")) / "differential" /
                 (std::string(tv::differential::kind_name(kind)) +
                  (planted.empty() ? "" : "-planted-" + planted));
        status |= run_kind(d, from, n);
    }
    return status;
}
