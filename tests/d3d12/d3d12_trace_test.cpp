// d3d12_trace_test.cpp: the Direct3D 12 trace lines, read from child processes started with
// TORVAK_D3D12_TRACE set (the variable is read once per process), and the crash report from
// fabricated exception records and from a real SIGSEGV, after which a host's filter and signal
// handler still run and the process still dies by the signal.
#include "d3d12_fixture.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tv::detail::d3d12_trace_crash_filter;

// The output holds stdout and stderr together. The status is the raw value from waitpid and has to
// be decoded with WIFEXITED, WIFSIGNALED and their companions.
struct ChildResult {
    std::string output;
    int status = 0;
};

// Runs this test program again with one test selected and the given environment.
ChildResult run_child(const char* filter, bool trace) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // Both streams share one pipe, so test failures from the child appear beside the trace
        // lines and can be printed by the parent's assertions.
        dup2(fds[1], 2);
        dup2(fds[1], 1);
        // This marks the new process for in_child(); without it the selected test would skip
        // itself.
        setenv("TORVAK_D3D12_CHILD", "1", 1);
        if (trace)
            setenv("TORVAK_D3D12_TRACE", "", 1);
        else
            unsetenv("TORVAK_D3D12_TRACE");
        std::string arg = std::string("--gtest_filter=") + filter;
        // Replacing the process image starts the program afresh, so the trace variable is read
        // anew even if this process has already read it.
        execl("/proc/self/exe", "child", arg.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves without running exit handlers or flushing
        // stdio buffers copied from the parent, and 127 fails the callers' status checks.
        _exit(127);
    }
    // The parent has to close its own write end, or read would never report end of file and the
    // loop below would hang.
    close(fds[1]);
    ChildResult result;
    char buf[512];
    ssize_t n;
    // The pipe is drained before waitpid, because a child that fills it blocks in write and would
    // never exit while the parent waits.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        result.output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(child, &result.status, 0);
    return result;
}

bool in_child() { return std::getenv("TORVAK_D3D12_CHILD") != nullptr; }

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches would count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---- What the children run ----

using D3D12TraceChild = D3D12Test;

TEST_F(D3D12TraceChild, PresentsAndDraws) {
    if (!in_child()) GTEST_SKIP() << "run by D3D12Trace tests in a child process";
    tv::detail::Vertex2D v[6] = {};
    // Four frames are one more than the three whose presents are traced, which lets the parent
    // check that the fourth stays silent.
    for (int frame = 0; frame < 4; ++frame) {
        ASSERT_TRUE(r().begin_2d(window_width, window_height)) << r().error_message;
        ASSERT_TRUE(r().clear_frame(0, 0, 0, 1));
        r().submit_2d(tv::detail::PrimitiveType::Triangles, v, 6, 0);
        r().present();
    }
}

// A second display after the first: each renderer traces its own first presents and draws.
TEST_F(D3D12TraceChild, TwoDisplays) {
    if (!in_child()) GTEST_SKIP() << "run by D3D12Trace tests in a child process";
    tv::detail::Vertex2D v[6] = {};
    for (int display = 0; display < 2; ++display) {
        if (display == 1) {
            // The first renderer is shut down before the second is initialised, as both use the
            // same window.
            r().shutdown();
            renderer = std::make_unique<D3D12Renderer>();
            std::string error;
            ASSERT_TRUE(r().initialise(window, error)) << error;
            // The parent splits the output at this line. It is written after initialisation, so
            // anything traced while the second renderer starts up falls into the first half.
            std::fputs("second display\n", stderr);
        }
        for (int frame = 0; frame < 4; ++frame) {
            ASSERT_TRUE(r().begin_2d(window_width, window_height)) << r().error_message;
            r().submit_2d(tv::detail::PrimitiveType::Triangles, v, 6, 0);
            r().present();
        }
    }
}

TEST_F(D3D12TraceChild, ProgramsAndDispatches) {
    if (!in_child()) GTEST_SKIP() << "run by D3D12Trace tests in a child process";
    tv::detail::ShaderSource cs;
    cs.text = "#version 450\nlayout(local_size_x = 1) in;\n"
              "layout(std430, binding = 0) buffer B { uint v[]; };\nvoid main() { v[0] = 1u; }\n";
    uint32_t id = 0;
    std::string error;
    ASSERT_TRUE(r().create_compute_shader(cs, id, error)) << error;
    // The fourth dispatch goes past the trace limit of three; the parent counts the lines.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(r().dispatch_compute(id, 1, 1, 1)) << r().error_message;
    r().present();
}

// Being volatile, the address is read at run time, so the compiler cannot see a constant bad
// pointer and drop or change the store. 16 lies in the first page, which is normally unmapped, so
// the write raises SIGSEGV.
volatile std::uintptr_t bad_address = 16;
__attribute__((noinline)) void crash() { *reinterpret_cast<volatile int*>(bad_address) = 1; }

// A signal handler may only call async-signal-safe functions, hence write and not stdio. The
// length leaves out the terminating zero.
void host_handler(int) {
    const char text[] = "host signal handler\n";
    ssize_t n = write(2, text, sizeof text - 1);
    (void)n;
}
LONG host_filter(EXCEPTION_POINTERS*) {
    const char text[] = "host filter\n";
    ssize_t n = write(2, text, sizeof text - 1);
    (void)n;
    // Continuing the search tells the caller that the exception was not handled, so the signal
    // handler still gets its turn.
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST(D3D12CrashChild, Segfault) {
    if (!in_child()) GTEST_SKIP() << "run by D3D12Trace tests in a child process";
    struct sigaction sa {};
    sa.sa_handler = host_handler;
    sigemptyset(&sa.sa_mask);
    // The host's handler and filter go in before the crash filter, which thus finds them already
    // installed and has to pass the fault on to them. host_handler simply returns, and by itself
    // that would rerun the faulting store endlessly, so the parent also checks that the process
    // dies.
    sigaction(SIGSEGV, &sa, nullptr);
    SetUnhandledExceptionFilter(host_filter);
    tv::detail::d3d12_install_crash_filter();
    crash();
}

// ---- The parent's checks ----

TEST(D3D12Trace, FirstPresentsAndDrawsArePrinted) {
    ChildResult child = run_child("D3D12TraceChild.PresentsAndDraws", true);
    // The exit status is checked before the text, so a failed child is reported with its whole
    // output and not as a missing line.
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.output;
    const std::string& out = child.output;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::string n = std::to_string(i);
        size_t suspend = out.find("[d3d12] present " + n + ": suspend render target\n");
        size_t submit = out.find("[d3d12] present " + n + ": submit and flip\n");
        size_t done = out.find("[d3d12] present " + n + ": done\n");
        ASSERT_NE(suspend, std::string::npos) << out;
        EXPECT_LT(suspend, submit);
        EXPECT_LT(submit, done);
    }
    // Numbering starts at 0, so "present 3" would be the fourth frame. Draws are not cut off
    // there: all four appear.
    EXPECT_EQ(out.find("present 3"), std::string::npos) << out;
    EXPECT_EQ(occurrences(out, "[d3d12] draw 2d: 6 vertices\n"), 4u) << out;
    EXPECT_LT(out.find("[d3d12] draw 2d: 6 vertices"), out.find("present 0: suspend"));
}

TEST(D3D12Trace, ASecondDisplayTracesItsOwnFirstPresents) {
    ChildResult child = run_child("D3D12TraceChild.TwoDisplays", true);
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.output;
    const size_t second = child.output.find("second display\n");
    ASSERT_NE(second, std::string::npos) << child.output;
    // The second half starts with the marker line itself.
    const std::string halves[2] = {child.output.substr(0, second), child.output.substr(second)};
    for (const std::string& out : halves) {
        SCOPED_TRACE(&out == &halves[0] ? "first display" : "second display");
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(occurrences(out, "[d3d12] present " + std::to_string(i) + ": done\n"), 1u)
                << out;
        EXPECT_EQ(out.find("present 3"), std::string::npos) << out;
        EXPECT_EQ(occurrences(out, "[d3d12] draw 2d: 6 vertices\n"), 4u) << out;
    }
}

TEST(D3D12Trace, ProgramCompilesAndTheFirstThreeDispatchesArePrinted) {
    ChildResult child = run_child("D3D12TraceChild.ProgramsAndDispatches", true);
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.output;
    const std::string& out = child.output;
    // The two lines are searched for as one string, so the success line must directly follow the
    // line that announces the compile.
    EXPECT_NE(out.find("[d3d12] compile cs with FXC (sm 5_1)\n[d3d12] compile cs ok\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[d3d12] compute pipeline HRESULT 0x00000000\n"), std::string::npos) << out;
    EXPECT_EQ(occurrences(out, "[d3d12] dispatch recorded\n"), 3u) << out;
}

TEST(D3D12Trace, NothingWithoutTheVariable) {
    ChildResult child = run_child("D3D12TraceChild.PresentsAndDraws", false);
    // A child that never ran would print no trace either, so a clean exit is required before the
    // absence means anything.
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.output;
    EXPECT_EQ(child.output.find("[d3d12]"), std::string::npos) << child.output;
}

TEST(D3D12Trace, RealSegfaultIsReportedThenTheHostSeesItAndTheProcessDies) {
    ChildResult child = run_child("D3D12CrashChild.Segfault", true);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.output;
    EXPECT_EQ(WTERMSIG(child.status), SIGSEGV);
    const std::string& out = child.output;
    size_t report = out.find("[d3d12] CRASH code 0xC0000005\n");
    ASSERT_NE(report, std::string::npos) << out;
    // The fault comes from the store in crash(), so the report has to say writing, not reading.
    EXPECT_NE(out.find("[d3d12] access violation writing address 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("[d3d12]   at "), std::string::npos) << out;
    size_t filter = out.find("host filter");
    size_t handler = out.find("host signal handler");
    ASSERT_NE(filter, std::string::npos) << out;
    ASSERT_NE(handler, std::string::npos) << out;
    // The report comes first, then the host's filter, then its signal handler. The offsets can be
    // compared because all three texts arrive through the same pipe.
    EXPECT_LT(report, filter);
    EXPECT_LT(filter, handler);
}

// Its address lies inside this test program, so the report can resolve it to a module and an
// offset. It is never called.
void marker_function() {}

// A fabricated stack: one page of slots followed by an inaccessible page that ends the scan.
struct FakeStack {
    FakeStack() {
        long page = sysconf(_SC_PAGESIZE);
        base = mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // The size covers only the readable page, while the mapping is two pages long, which is
        // why the destructor unmaps twice this size.
        size = static_cast<size_t>(page);
        mprotect(static_cast<char*>(base) + page, static_cast<size_t>(page), PROT_NONE);
        std::memset(base, 0, size);
    }
    ~FakeStack() { munmap(base, size * 2); }
    DWORD64* slots() { return static_cast<DWORD64*>(base); }
    void* base;
    size_t size;
};

TEST(D3D12Trace, FabricatedRecordsGiveCodeAccessAndStackLines) {
    FakeStack stack;
    stack.slots()[0] = 0x10;  // no module: skipped
    stack.slots()[1] = reinterpret_cast<DWORD64>(&marker_function);
    CONTEXT registers{};
    // The scan starts at the stack pointer, here slot 0. Slot 0 belongs to no module, slot 1
    // resolves to this program and the remaining slots are zero, so exactly one stack line is
    // expected.
    registers.Rsp = reinterpret_cast<DWORD64>(stack.slots());
    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    record.ExceptionAddress = reinterpret_cast<void*>(&marker_function);
    struct Case {
        const char* name;
        DWORD parameters;
        bool access_line;
    } cases[] = {{"two parameters", 2, true}, {"one parameter", 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record.NumberParameters = c.parameters;
        record.ExceptionInformation[0] = 0;
        record.ExceptionInformation[1] = 0x1234;
        EXCEPTION_POINTERS pointers{&record, &registers};
        // The filter is called directly in this process, so its stderr output is captured here
        // instead of through a child.
        testing::internal::CaptureStderr();
        EXPECT_EQ(d3d12_trace_crash_filter(&pointers), EXCEPTION_CONTINUE_SEARCH);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find("[d3d12] CRASH code 0xC0000005\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("[d3d12] access violation reading address 0x") != std::string::npos,
                  c.access_line)
            << out;
        EXPECT_NE(out.find("[d3d12]   at d3d12_backend_tests+0x"), std::string::npos) << out;
        EXPECT_EQ(occurrences(out, "[d3d12]   stack d3d12_backend_tests+0x"), 1u) << out;
    }
}

}  // namespace
