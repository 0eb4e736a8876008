// layer_crash_test.cpp: the Win32 module, memory and unhandled-exception calls over Linux: module
// lookups by address and name, memory queries, and a real SIGSEGV that reaches the filter, the
// previous handler, and still kills the process by the signal.
#include <d3d12.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <SDL.h>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs inside a signal handler, where stdio and allocation are not allowed; write is
// async-signal-safe. Descriptor 2 is the pipe to the parent in the forked child.
void write_text(const char* s) {
    ssize_t n = ::write(2, s, std::strlen(s));
    (void)n;
}

// Formats by hand for the same reason. Digits come out lowest first and are then copied in
// reverse: 16 gives '0', '1' and prints "10". A 64-bit value needs at most 16 digits, so with the
// newline a label may have up to 47 characters.
void write_hex(const char* label, unsigned long long v) {
    char buf[64];
    int n = 0;
    for (const char* p = label; *p; ++p) buf[n++] = *p;
    char digits[17];
    int d = 0;
    // The body runs at least once, so zero prints as "0" and not as nothing.
    do {
        digits[d++] = "0123456789ABCDEF"[v & 15];
        v >>= 4;
    } while (v);
    while (d) buf[n++] = digits[--d];
    buf[n++] = '\n';
    ssize_t w = ::write(2, buf, static_cast<std::size_t>(n));
    (void)w;
}

// Prints what it is given so the parent can check it as text. For an access violation the first
// parameter is 1 for a write and the second is the address touched. Returning
// EXCEPTION_CONTINUE_SEARCH leaves the fault unhandled, which lets it go on to the previous
// handler.
LONG test_filter(EXCEPTION_POINTERS* p) {
    write_hex("code ", p->ExceptionRecord->ExceptionCode);
    write_hex("params ", p->ExceptionRecord->NumberParameters);
    write_hex("write ", p->ExceptionRecord->ExceptionInformation[0]);
    write_hex("address ", p->ExceptionRecord->ExceptionInformation[1]);
    MEMORY_BASIC_INFORMATION mbi{};
    if (VirtualQuery(reinterpret_cast<LPCVOID>(p->ContextRecord->Rsp), &mbi, sizeof mbi) &&
        mbi.State == MEM_COMMIT)
        write_text("stack readable\n");
    HMODULE module = nullptr;
    // With the from-address flag the name argument is an address inside the module, here that of
    // the faulting instruction. The unchanged-refcount flag means there is no handle to free.
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(p->ExceptionRecord->ExceptionAddress), &module) &&
        module == GetModuleHandleA(nullptr))
        write_text("in the executable\n");
    return EXCEPTION_CONTINUE_SEARCH;
}

// Returns without exiting, so the test also shows that the process still dies by the signal
// afterwards.
void previous_handler(int) { write_text("previous handler\n"); }

// Volatile, so the compiler cannot see the constant and reason about the bad store. The value is
// not null, lies in the unmapped first page, and appears as "address 10" in hexadecimal.
volatile std::uintptr_t bad_address = 16;

// Kept out of line so the fault happens in a function of the executable; the volatile store cannot
// be dropped.
__attribute__((noinline)) void crash() { *reinterpret_cast<volatile int*>(bad_address) = 1; }

TEST(LayerCrashBridge, ModulesAndMemoryComeFromTheProcessMap) {
    HMODULE exe = GetModuleHandleA(nullptr);
    ASSERT_NE(exe, nullptr);
    char name[MAX_PATH] = "?";
    ASSERT_GT(GetModuleFileNameA(nullptr, name, MAX_PATH), 0u);
    // Tied to the name of the test binary; renaming the target breaks this check.
    EXPECT_NE(std::string(name).find("d3d12_layer_tests"), std::string::npos) << name;
    HMODULE here = nullptr;
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCSTR>(&previous_handler), &here));
    EXPECT_EQ(here, exe);
    HMODULE sdl = nullptr;
    // A function from another library must give that library's module, so SDL has to be linked as
    // a shared library.
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCSTR>(&SDL_Init), &sdl));
    ASSERT_GT(GetModuleFileNameA(sdl, name, MAX_PATH), 0u);
    EXPECT_NE(std::string(name).find("libSDL2"), std::string::npos) << name;
    char tiny[4];
    EXPECT_EQ(GetModuleFileNameA(sdl, tiny, sizeof tiny), 3u);  // cut, and terminated
    EXPECT_EQ(tiny[3], '\0');

    int local = 0;
    MEMORY_BASIC_INFORMATION mbi{};
    // VirtualQuery returns the number of bytes it filled in, and 0 for an address it cannot
    // describe, as address 16 shows below.
    ASSERT_EQ(VirtualQuery(&local, &mbi, sizeof mbi), sizeof mbi);
    EXPECT_EQ(mbi.State, MEM_COMMIT);
    EXPECT_EQ(mbi.Protect, PAGE_READWRITE);
    ASSERT_EQ(VirtualQuery(reinterpret_cast<LPCVOID>(&previous_handler), &mbi, sizeof mbi),
              sizeof mbi);
    EXPECT_EQ(mbi.Protect, PAGE_EXECUTE_READ);
    EXPECT_EQ(
        VirtualQuery(reinterpret_cast<LPCVOID>(static_cast<std::uintptr_t>(16)), &mbi, sizeof mbi),
        0u);

    // The layer answers to the platform's library names, as Dear ImGui's renderer expects.
    HMODULE d3d12 = GetModuleHandleA("d3d12.dll");
    ASSERT_NE(d3d12, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(d3d12, "D3D12SerializeRootSignature")),
              reinterpret_cast<void*>(&D3D12SerializeRootSignature));
    EXPECT_EQ(GetProcAddress(d3d12, "NoSuchFunction"), nullptr);
    EXPECT_EQ(LoadLibraryA("kernel32.dll"), nullptr);
}

// The crash has to kill a process, so it happens in a forked child whose stderr is a pipe. The
// parent reads what the handlers wrote and then checks how the child died.
TEST(LayerCrashBridge, RealSegfaultReachesFilterAndPreviousHandlerAndKills) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], 2);
        struct sigaction sa {};
        sa.sa_handler = previous_handler;
        sigemptyset(&sa.sa_mask);
        // Installed before the filter, so that it is the handler already in place when the layer
        // adds its own.
        sigaction(SIGSEGV, &sa, nullptr);
        EXPECT_EQ(SetUnhandledExceptionFilter(test_filter), nullptr);
        crash();
        // Were the crash to do nothing, this would end the child without running the parent's exit
        // code, and the signal check would fail.
        _exit(0);  // not reached
    }
    // The parent must close its copy of the write end, or read would never see the end of the
    // stream.
    close(pipe_fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    // Drained before waitpid, so the child cannot block on a full pipe while the parent waits for
    // it.
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Fatal, because WTERMSIG means something only for a child killed by a signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << out;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_NE(out.find("code C0000005"), std::string::npos) << out;
    EXPECT_NE(out.find("params 2"), std::string::npos) << out;
    EXPECT_NE(out.find("write 1"), std::string::npos) << out;
    EXPECT_NE(out.find("address 10"), std::string::npos) << out;
    EXPECT_NE(out.find("stack readable"), std::string::npos) << out;
    EXPECT_NE(out.find("in the executable"), std::string::npos) << out;
    EXPECT_NE(out.find("previous handler"), std::string::npos) << out;
    EXPECT_LT(out.find("code"), out.find("previous handler"));  // the filter reports first
}

}  // namespace
