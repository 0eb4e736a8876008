// vulkan_compile.cpp: runs glslangValidator on one shader stage in a private temporary folder.
#include "backends/vulkan/vulkan_compile.h"

#include "backends/vulkan/vulkan_context.h"
#include "core/glsl_text.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

// Turns one stage's GLSL text into SPIR-V words by way of files. The entry function writes the
// text into a fresh private folder, runs the external compiler on it under a time limit, then
// reads the output file back into the caller's vector. The early returns leave a message in error,
// and the folder goes when the local PrivateDir is destroyed. The caller's words change only after
// the output has passed its size checks.
extern char** environ;

namespace tv::detail {

namespace {

namespace fs = std::filesystem;

constexpr const char* compiler_path = "/usr/bin/glslangValidator";
constexpr int default_timeout_ms = 60000;
constexpr size_t max_output_bytes = 64u << 20;  // far beyond any shader
constexpr size_t max_log_bytes = 64u << 10;

std::atomic<uint64_t> compile_counter{0};

const char* stage_extension(ShaderStage stage) {
    switch (stage) {
    case ShaderStage::Vertex:
        return "vert";
    case ShaderStage::Fragment:
        return "frag";
    default:
        return "comp";
    }
}

// Removes the private folder and everything in it on every way out.
struct PrivateDir {
    std::string path;
    ~PrivateDir() {
        // Empty until mkdtemp has succeeded, so a failed start removes nothing.
        if (path.empty()) return;
        std::error_code ec;
        // The error_code form does not report a failed removal by throwing, which in a destructor
        // would end the program.
        fs::remove_all(path, ec);
    }
};

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        // A write may take only part: if 4 of 10 bytes go, data moves on by 4 and the next turn
        // offers the other 6.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads at most `cap` + 1 bytes, so a caller can tell an over-long file; never follows a link.
bool read_capped(const std::string& path, size_t cap, std::string& out) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[8192];
    // A read that starts at or below the cap can overshoot it by up to 8192 bytes. With a cap of
    // 65536, eight full reads reach it exactly; a ninth passes it and the result is cut to 65537.
    while (out.size() <= cap) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (out.size() > cap + 1) out.resize(cap + 1);
    return true;
}

// Runs the compiler with its output and errors in `log_fd`; the exit status, or -1 when it did
// not start, was killed or outlived its time.
int run_compiler(const std::string& program, const std::vector<std::string>& args, int log_fd,
                 int timeout_ms) {
    // The pointers lead into program and args, which outlive the spawn; the null ends the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // log_fd itself is close-on-exec; the copies at 1 and 2 do not inherit that flag, so the
    // compiler keeps just those.
    posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    for (;;) {
        // WNOHANG gives 0 while the child runs, so the loop can watch the clock; a blocking wait
        // could not time out.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // A killed child must still be waited for, or it stays behind as a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool compile_glsl_to_spirv(ShaderStage stage, const std::string& text, std::vector<uint32_t>& words,
                           std::string& error, const std::string& file) {
    const uint64_t n = compile_counter.fetch_add(1) + 1;
    const std::string ext = stage_extension(stage);

    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec || temp.empty() || !fs::is_directory(temp, ec)) {
        error = "Unable to find a temporary folder for the Vulkan shader compiler.";
        return false;
    }
    std::string pattern = (temp / "torvak_shader_XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a writable, null-terminated
    // copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    PrivateDir dir;
    if (!::mkdtemp(name.data())) {
        error = "Unable to write a temporary Vulkan shader source file.";
        return false;
    }
    dir.path = name.data();

    const std::string stem = dir.path + "/torvak_shader_" + std::to_string(n);
    const std::string source_path = stem + "." + ext;
    const std::string output_path = source_path + ".spv";
    const std::string log_path = stem + ".log";

    int source_fd =
        ::open(source_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (source_fd < 0) {
        error = "Unable to write a temporary Vulkan shader source file.";
        return false;
    }
    bool written = write_all(source_fd, text.data(), text.size());
    // close stands first so that it also runs after a failed write; its own failure counts, since
    // a write error may show only there.
    written = ::close(source_fd) == 0 && written;
    if (!written) {
        error = "Unable to write a temporary Vulkan shader source file.";
        return false;
    }
    int log_fd =
        ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (log_fd < 0) {
        error = "Unable to write a temporary Vulkan shader source file.";
        return false;
    }

    // Without the test seam the hooks are defaults. An empty compiler name or a timeout of zero or
    // less selects the built-in value.
    const VulkanTestHooks hooks = vulkan_test_seam ? *vulkan_test_seam : VulkanTestHooks{};
    const std::string program = hooks.glsl_compiler.empty() ? compiler_path : hooks.glsl_compiler;
    const int timeout =
        hooks.compiler_timeout_ms > 0 ? hooks.compiler_timeout_ms : default_timeout_ms;
    std::vector<std::string> args = {"-V", "--auto-map-locations", "--auto-map-bindings"};
    // OpenGL numbers images apart from buffers; Vulkan has one table, so a compute stage's
    // images move up by 8, past the buffers.
    if (stage == ShaderStage::Compute)
        args.insert(args.end(), {"--sib", "comp", std::to_string(compute_image_binding_shift)});
    args.insert(args.end(), {"-S", ext, source_path, "-o", output_path});
    int status = run_compiler(program, args, log_fd, timeout);
    ::close(log_fd);

    if (status != 0) {
        std::string log;
        read_capped(log_path, max_log_bytes, log);
        // read_capped can return one byte over the cap.
        if (log.size() > max_log_bytes) log.resize(max_log_bytes);
        error = "glslangValidator failed to compile the supplied Vulkan shader";
        // A compiler that never started leaves an empty log, so the message gets a reason here.
        if (status < 0 && log.empty()) log = "the compiler did not run to completion";
        if (!log.empty()) error += ":\n" + name_glsl_log(log, source_path, file);
        return false;
    }

    std::string output;
    if (!read_capped(output_path, max_output_bytes, output)) {
        error = "Unable to read the compiled Vulkan shader output.";
        return false;
    }
    // SPIR-V is a row of 32-bit words: 20 bytes make 5 words, 22 are refused. The last test
    // catches the extra byte read_capped lets through.
    if (output.empty() || output.size() % 4 != 0 || output.size() > max_output_bytes) {
        error = "The compiled Vulkan shader output has an invalid size.";
        return false;
    }
    words.resize(output.size() / 4);
    std::memcpy(words.data(), output.data(), output.size());
    return true;
}

}  // namespace tv::detail
