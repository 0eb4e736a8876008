// crash_bridge.cpp: the Win32 module, memory and unhandled-exception calls a crash report makes,
// over Linux: fatal signals reach the filter with a record built from the signal context, and
// modules and memory are answered from a snapshot of /proc/self/maps. Everything the signal
// handler touches is static storage and system calls: it allocates nothing.
#include <windows.h>

#include "backends/d3d12/platform/layer_internal.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// One line of /proc/self/maps in fixed-size fields, so that the table can be filled inside a
// signal handler. The range is half-open: end is the first address past the mapping.
struct MapEntry {
    std::uintptr_t start, end;
    char perms[5];
    char path[256];
};

constexpr int max_entries = 4096;
MapEntry entries[max_entries];
int entry_count = 0;
// 512 KiB for the whole text of the maps file. It is static because neither the heap nor the small
// signal stack may hold it.
char map_text[1 << 19];
char exe_path[MAX_PATH];
std::atomic_flag map_lock = ATOMIC_FLAG_INIT;
// Only its address matters, as a handle no real module can have; the byte itself is never read.
char layer_module;  // the module handle that answers to the platform's library names

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> filter{nullptr};
// The handlers found at installation, index for index with signals, so both arrays must keep one
// order and length.
struct sigaction previous[4];
const int signals[4] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
std::atomic<bool> installed{false};
// Set by the first fatal signal and never cleared. It also tells the query functions to answer
// from the snapshot as it is instead of reading the maps again.
std::atomic<bool> handling{false};

// Reads lowercase hex digits, as the kernel writes them, and leaves p on the first other character
// for the caller to check. On "7f00-" it returns 0x7f00 with p at the dash.
std::uintptr_t parse_hex(const char*& p) {
    std::uintptr_t v = 0;
    for (;; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9')
            v = v * 16 + static_cast<std::uintptr_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + static_cast<std::uintptr_t>(c - 'a' + 10);
        else
            break;
    }
    return v;
}

// Re-reads /proc/self/maps with system calls only; the old snapshot stays if that fails.
void refresh_maps() {
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::size_t used = 0;
    for (;;) {
        // One byte is kept back for the terminator; text beyond the buffer is cut off and its
        // mappings are unknown to the snapshot.
        if (used + 1 >= sizeof map_text) break;
        // The kernel hands the file out in pieces, so reading goes on until it returns 0 or an
        // error.
        ssize_t n = ::read(fd, map_text + used, sizeof map_text - 1 - used);
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    map_text[used] = '\0';
    int count = 0;
    const char* p = map_text;
    while (*p && count < max_entries) {
        MapEntry& e = entries[count];
        e.start = parse_hex(p);
        // A line that does not start as "start-end " ends the parse, and only the entries before
        // it count.
        if (*p++ != '-') break;
        e.end = parse_hex(p);
        if (*p++ != ' ') break;
        // Four characters such as "r-xp". The test for the end of the text keeps p from running
        // past the terminator on a line cut short.
        for (int i = 0; i < 4; ++i) e.perms[i] = *p ? *p++ : '-';
        e.perms[4] = '\0';
        // Skip offset, device and inode to the path.
        for (int field = 0; field < 3; ++field) {
            while (*p == ' ') ++p;
            while (*p && *p != ' ' && *p != '\n') ++p;
        }
        while (*p == ' ') ++p;
        std::size_t n = 0;
        while (*p && *p != '\n') {
            // A longer path is cut to 255 characters, but p still moves to the end of the line so
            // that the next entry starts in the right place.
            if (n + 1 < sizeof e.path) e.path[n++] = *p;
            ++p;
        }
        e.path[n] = '\0';
        if (*p == '\n') ++p;
        ++count;
    }
    // The count is stored last, once the entries it covers have been filled.
    entry_count = count;
}

void refresh_exe() {
    // readlink writes no terminator, hence the byte kept free and the explicit zero. On failure
    // the path becomes empty, which callers take as not known yet.
    ssize_t n = ::readlink("/proc/self/exe", exe_path, sizeof exe_path - 1);
    exe_path[n > 0 ? n : 0] = '\0';
}

// Scoped try-lock around the snapshot. It never waits: a signal may interrupt the very thread that
// holds the lock, and waiting would then hang the crash report. Without the lock it neither
// refreshes the table nor clears the flag, and the caller reads the entries as they stand.
struct MapGuard {
    bool locked;
    explicit MapGuard(bool refresh) : locked(!map_lock.test_and_set(std::memory_order_acquire)) {
        if (locked && refresh) refresh_maps();
    }
    ~MapGuard() {
        if (locked) map_lock.clear(std::memory_order_release);
    }
};

const MapEntry* entry_at(std::uintptr_t address) {
    for (int i = 0; i < entry_count; ++i)
        if (address >= entries[i].start && address < entries[i].end) return &entries[i];
    return nullptr;
}

// A module is mapped as several segments with the same path; the lowest start among them serves as
// its handle. Returns 0 if the path is not mapped.
std::uintptr_t base_of(const char* path) {
    std::uintptr_t base = 0;
    for (int i = 0; i < entry_count; ++i)
        if (std::strcmp(entries[i].path, path) == 0 && (base == 0 || entries[i].start < base))
            base = entries[i].start;
    return base;
}

// The inverse of base_of: finds the entry that starts exactly at the handle. The leading slash
// keeps out anonymous memory and names such as [stack].
const MapEntry* module_entry(HMODULE module) {
    auto base = reinterpret_cast<std::uintptr_t>(module);
    for (int i = 0; i < entry_count; ++i)
        if (entries[i].start == base && entries[i].path[0] == '/') return &entries[i];
    return nullptr;
}

bool is_layer_name(LPCSTR name) {
    const char* names[] = {"d3d12.dll",          "d3d12",         "dxgi.dll", "dxgi",
                           "d3dcompiler_47.dll", "d3dcompiler_47"};
    for (const char* n : names)
        if (strcasecmp(name, n) == 0) return true;
    return false;
}

// Runs on the thread that faulted. It refreshes the snapshot, translates the signal into Win32
// records, calls the filter, passes the signal on and then lets the process die by it. Whatever
// the filter returns is ignored, so it cannot resume execution.
void handler(int sig, siginfo_t* info, void* context) {
    int slot = 0;
    while (slot < 3 && signals[slot] != sig) ++slot;
    // Only the first signal reaches the filter. If the filter itself faults with another of these
    // signals, this second entry skips it and goes straight on to the previous handler.
    if (!handling.exchange(true)) {
        { MapGuard guard(true); }
        EXCEPTION_RECORD record{};
        CONTEXT registers{};
        switch (sig) {
        case SIGILL:
            record.ExceptionCode = EXCEPTION_ILLEGAL_INSTRUCTION;
            break;
        case SIGFPE:
            record.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
            break;
        // SIGSEGV and SIGBUS both count as access violations.
        default:
            record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
            break;
        }
#if defined(__x86_64__)
        auto* uc = static_cast<ucontext_t*>(context);
        registers.Rip = static_cast<DWORD64>(uc->uc_mcontext.gregs[REG_RIP]);
        registers.Rsp = static_cast<DWORD64>(uc->uc_mcontext.gregs[REG_RSP]);
        registers.Rbp = static_cast<DWORD64>(uc->uc_mcontext.gregs[REG_RBP]);
        // Bit 1 of the x86 page-fault error code is set when the access was a write.
        bool write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#elif defined(__aarch64__)
        auto* uc = static_cast<ucontext_t*>(context);
        registers.Rip = uc->uc_mcontext.pc;
        registers.Rsp = uc->uc_mcontext.sp;
        // Register 29 is the frame pointer on AArch64. The x64 field names are kept so that the
        // filter reads one layout on both processors.
        registers.Rbp = uc->uc_mcontext.regs[29];
        bool write = false;
#else
        (void)context;
        bool write = false;
#endif
        record.ExceptionAddress = reinterpret_cast<LPVOID>(registers.Rip);
        if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
            // Win32 gives an access violation two parameters: 0 for a read or 1 for a write, then
            // the address that was accessed.
            record.NumberParameters = 2;
            record.ExceptionInformation[0] = write ? 1 : 0;
            record.ExceptionInformation[1] =
                reinterpret_cast<ULONG_PTR>(info ? info->si_addr : nullptr);
        }
        EXCEPTION_POINTERS pointers{&record, &registers};
        if (LPTOP_LEVEL_EXCEPTION_FILTER f = filter.load()) f(&pointers);
    }
    // The previous handler (a host's crash reporter) still gets the signal.
    const struct sigaction& prev = previous[slot];
    // SA_SIGINFO tells which member of the union holds the handler; calling the other one would
    // pass the wrong arguments.
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
        prev.sa_sigaction(sig, info, context);
    } else if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL &&
               prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
    }
    // Die by the signal: the default action runs once the handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // The signal is blocked while its handler runs, so this one stays pending and is delivered on
    // return, when the default action is already in place.
    raise(sig);
}

void install_handlers() {
    // Once per process. A second pass would store this handler as its own predecessor, and it
    // would then call itself.
    if (installed.exchange(true)) return;
    // The path and a first snapshot are taken now, while the process is still healthy, so that a
    // crash report has them at hand.
    refresh_exe();
    { MapGuard guard(true); }
    // Its own stack, so that a stack overflow still reaches the filter.
    constexpr std::size_t stack_size = 1 << 16;
    void* stack =
        mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack != MAP_FAILED) {
        stack_t ss{};
        ss.ss_sp = stack;
        ss.ss_size = stack_size;
        sigaltstack(&ss, nullptr);
    }
    for (int i = 0; i < 4; ++i) {
        struct sigaction sa {};
        sa.sa_sigaction = handler;
        // SA_ONSTACK is what makes the handler use the stack registered above.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(signals[i], &sa, &previous[i]);
    }
}

}  // namespace

// The filter is stored before the handlers go in, so a signal that arrives at once already finds
// it. Passing null clears the filter but leaves the handlers installed; they then only pass the
// signal on.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER f) {
    LPTOP_LEVEL_EXCEPTION_FILTER old = filter.exchange(f);
    if (f) install_handlers();
    return old;
}

HMODULE GetModuleHandleA(LPCSTR name) {
    if (name && is_layer_name(name)) return reinterpret_cast<HMODULE>(&layer_module);
    if (!exe_path[0]) refresh_exe();
    MapGuard guard(true);
    // A null name asks for the main program, as on Windows.
    if (!name) return reinterpret_cast<HMODULE>(base_of(exe_path));
    for (int i = 0; i < entry_count; ++i) {
        const char* slash = std::strrchr(entries[i].path, '/');
        // Compares only the file name after the last slash and ignores case, so "libfoo.so"
        // matches "/usr/lib/libFoo.so".
        if (slash && strcasecmp(slash + 1, name) == 0)
            return reinterpret_cast<HMODULE>(base_of(entries[i].path));
    }
    SetLastError(126);  // module not found
    return nullptr;
}

BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module) {
    if (!module) return FALSE;
    *module = nullptr;
    // With the flag set, name is not a string but an address inside the module being asked for.
    if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) {
        *module = GetModuleHandleA(name);
        return *module ? TRUE : FALSE;
    }
    // Called from crash reports: no refresh outside the handler's own, no allocation.
    MapGuard guard(!handling.load());
    const MapEntry* e = entry_at(reinterpret_cast<std::uintptr_t>(name));
    if (!e || e->path[0] != '/') return FALSE;
    *module = reinterpret_cast<HMODULE>(base_of(e->path));
    return TRUE;
}

// Copies at most size - 1 characters and always terminates. The result counts the characters
// without the terminator: "d3d12.dll" into 6 bytes gives "d3d12" and 5.
DWORD GetModuleFileNameA(HMODULE module, LPSTR out, DWORD size) {
    if (!out || size == 0) return 0;
    const char* path = nullptr;
    MapGuard guard(false);
    if (!module) {
        if (!exe_path[0] && !handling.load()) refresh_exe();
        path = exe_path;
    } else if (module == reinterpret_cast<HMODULE>(&layer_module)) {
        // The layer's own handle has no mapping of its own to look up, so it answers with a fixed
        // name.
        path = "d3d12.dll";
    } else if (const MapEntry* e = module_entry(module)) {
        path = e->path;
    }
    if (!path || !path[0]) return 0;
    DWORD n = 0;
    while (path[n] && n + 1 < size) {
        out[n] = path[n];
        ++n;
    }
    out[n] = '\0';
    return n;
}

// Describes the whole mapping around the address, not just the part from its page onward. Returns
// 0, with info untouched, for an address in no mapping, so a caller can use it to test whether
// memory may be read.
SIZE_T VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION* info, SIZE_T length) {
    if (!info || length < sizeof(MEMORY_BASIC_INFORMATION)) return 0;
    MapGuard guard(!handling.load());
    const MapEntry* e = entry_at(reinterpret_cast<std::uintptr_t>(address));
    if (!e) return 0;
    info->BaseAddress = reinterpret_cast<LPVOID>(e->start);
    info->AllocationBase = reinterpret_cast<LPVOID>(e->start);
    info->RegionSize = e->end - e->start;
    info->State = MEM_COMMIT;
    bool r = e->perms[0] == 'r', w = e->perms[1] == 'w', x = e->perms[2] == 'x';
    DWORD protect = PAGE_NOACCESS;
    // Windows names each combination of rights separately, so execute is decided first and then
    // write and read: "rw-" gives PAGE_READWRITE and "r-x" PAGE_EXECUTE_READ.
    if (x)
        protect = w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
    else if (r)
        protect = w ? PAGE_READWRITE : PAGE_READONLY;
    info->Protect = protect;
    info->AllocationProtect = protect;
    info->Type = e->path[0] == '/' ? 0x1000000u : 0x20000u;  // image or private
    return sizeof(MEMORY_BASIC_INFORMATION);
}

// Loads nothing: the layer's names give the same handle as GetModuleHandleA, and other names fail
// as not found.
HMODULE LoadLibraryA(LPCSTR name) {
    if (name && is_layer_name(name)) return reinterpret_cast<HMODULE>(&layer_module);
    SetLastError(126);
    return nullptr;
}

// LoadLibraryA takes no reference, so there is nothing to give back.
BOOL FreeLibrary(HMODULE) { return TRUE; }

namespace {
// Copies the bits of the pointer, which avoids a cast between unrelated function types. The caller
// must cast it back to the true type before the call.
template <typename F> FARPROC as_proc(F f) {
    static_assert(sizeof(FARPROC) == sizeof(F), "function pointers of one size");
    FARPROC p;
    std::memcpy(&p, &f, sizeof p);
    return p;
}
}  // namespace

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (module != reinterpret_cast<HMODULE>(&layer_module) || !name) {
        SetLastError(127);  // procedure not found
        return nullptr;
    }
    struct Entry {
        const char* name;
        FARPROC proc;
    };
    // The entry points that can be looked up by name. The match is exact, case included, as on
    // Windows.
    const Entry table[] = {
        {"D3D12CreateDevice", as_proc(&D3D12CreateDevice)},
        {"D3D12SerializeRootSignature", as_proc(&D3D12SerializeRootSignature)},
        {"CreateDXGIFactory2", as_proc(&CreateDXGIFactory2)},
        {"D3DCompile", as_proc(&D3DCompile)},
        {"D3DCreateBlob", as_proc(&D3DCreateBlob)},
    };
    for (const Entry& e : table)
        if (std::strcmp(e.name, name) == 0) return e.proc;
    SetLastError(127);
    return nullptr;
}
