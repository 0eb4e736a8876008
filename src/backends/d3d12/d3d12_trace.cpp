// d3d12_trace.cpp: the Direct3D 12 trace lines and the crash report written while
// TORVAK_D3D12_TRACE is set, for driver crashes on machines without a debugger.
#include "backends/d3d12/d3d12_renderer.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tv::detail {

namespace {

// The filter that was installed before ours: a host's crash reporter still gets the crash.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> previous_filter{nullptr};
// Installing twice would hand our own filter back as the previous one, so the installation runs
// once per process.
std::once_flag filter_once;

// FROM_ADDRESS lets the lookup take an address inside a module instead of a name.
// UNCHANGED_REFCOUNT takes no reference, so no FreeLibrary is owed.
constexpr DWORD module_flags =
    GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;

// The module holding `address` (null when none) and its base file name ("?" when unknown).
HMODULE module_at(const void* address, char (&name)[MAX_PATH], const char*& base_name) {
    // Set before the lookup, so the early null return still leaves the caller a printable name.
    std::strcpy(name, "?");
    base_name = name;
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(module_flags, static_cast<LPCSTR>(address), &module)) return nullptr;
    GetModuleFileNameA(module, name, MAX_PATH);
    name[MAX_PATH - 1] = '\0';
    // The part after the last separator ('/' where the platform layer gives POSIX paths).
    const char* slash = std::strrchr(name, '\\');
    const char* posix = std::strrchr(name, '/');
    // The later separator wins: "C:\\dir/a.dll" has both, and the name printed is "a.dll".
    if (posix && (!slash || posix > slash)) slash = posix;
    base_name = slash ? slash + 1 : name;
    return module;
}

// A stack slot is read whatever the sanitizers think of the frame it lies in.
__attribute__((noinline, no_sanitize("address"), no_sanitize("undefined"))) DWORD64
read_slot(const DWORD64* slot) {
    return *slot;
}

bool is_driver_or_program(HMODULE module, const char* path) {
    return module == GetModuleHandleA(nullptr) || std::strstr(path, "nvwgf2") ||
           std::strstr(path, "amdxc") || std::strstr(path, "ig");
}

}  // namespace

void d3d12_trace(const char* format, ...) {
    // Read once, at the first trace; changing the variable later has no effect in this process.
    static const bool enabled = std::getenv("TORVAK_D3D12_TRACE") != nullptr;
    if (!enabled) return;
    char line[512];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 511 characters plus the terminator.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "[d3d12] %s\n", line);
    // The next driver call may end the process, so the line must be out before this returns.
    std::fflush(stderr);
}

// It reads other frames' stack slots, which the sanitizers would take for overflows.
__attribute__((no_sanitize("address"), no_sanitize("undefined"))) LONG
d3d12_trace_crash_filter(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
    if (record) {
        std::fprintf(stderr, "[d3d12] CRASH code 0x%08lX\n",
                     static_cast<unsigned long>(record->ExceptionCode));
        // An access violation carries two parameters, the kind of access and then the address
        // touched, hence the test for more than one.
        if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters > 1)
            std::fprintf(stderr, "[d3d12] access violation %s address 0x%p\n",
                         record->ExceptionInformation[0] ? "writing" : "reading",
                         reinterpret_cast<void*>(record->ExceptionInformation[1]));
        char name[MAX_PATH];
        const char* base_name = name;
        HMODULE module = module_at(record->ExceptionAddress, name, base_name);
        // The offset from the module's base stays the same wherever the module was loaded:
        // 0x7FF612341234 in a module at 0x7FF612340000 prints +0x1234. Without a module the base
        // is null, so the full address follows "?".
        std::fprintf(
            stderr, "[d3d12]   %s %s+0x%llX\n", "at", base_name,
            static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(record->ExceptionAddress) -
                                            reinterpret_cast<UINT_PTR>(module)));
    }
    const CONTEXT* registers = pointers ? pointers->ContextRecord : nullptr;
    if (registers && registers->Rsp) {
        auto* slot = reinterpret_cast<const DWORD64*>(static_cast<UINT_PTR>(registers->Rsp));
        // This is a scan of raw slots and no unwinding, so leftovers of finished calls can show up
        // among the real return addresses. It covers at most 4096 slots (32 KiB) and prints at
        // most 40 lines.
        int printed = 0;
        UINT_PTR page_end = 0;
        for (int i = 0; i < 4096 && printed < 40; ++i, ++slot) {
            auto address = reinterpret_cast<UINT_PTR>(slot);
            // page_end starts at 0, so the first slot is queried; after that a query is needed
            // just when a slot passes the end of the known region. Stopping at uncommitted,
            // no-access or guard pages keeps the scan from faulting inside the filter.
            if (address + sizeof(DWORD64) > page_end) {
                MEMORY_BASIC_INFORMATION info{};
                if (VirtualQuery(slot, &info, sizeof info) == 0 || info.State != MEM_COMMIT ||
                    (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)))
                    break;
                page_end = reinterpret_cast<UINT_PTR>(info.BaseAddress) + info.RegionSize;
            }
            const void* value =
                reinterpret_cast<const void*>(static_cast<UINT_PTR>(read_slot(slot)));
            HMODULE module = nullptr;
            // Plain data seldom points into a module; such slots are skipped and do not count
            // towards the 40.
            if (!GetModuleHandleExA(module_flags, static_cast<LPCSTR>(value), &module) || !module)
                continue;
            char path[MAX_PATH] = "?";
            GetModuleFileNameA(module, path, MAX_PATH);
            path[MAX_PATH - 1] = '\0';
            if (!is_driver_or_program(module, path)) continue;
            char name[MAX_PATH];
            const char* base_name = name;
            HMODULE found = module_at(value, name, base_name);
            std::fprintf(stderr, "[d3d12]   %s %s+0x%llX\n", "stack", base_name,
                         static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(value) -
                                                         reinterpret_cast<UINT_PTR>(found)));
            ++printed;
        }
    }
    // Flushed before the previous filter runs, since that one may end the process.
    std::fflush(stderr);
    if (LPTOP_LEVEL_EXCEPTION_FILTER previous = previous_filter.load()) return previous(pointers);
    return EXCEPTION_CONTINUE_SEARCH;
}

void d3d12_install_crash_filter() {
    std::call_once(filter_once, [] {
        LPTOP_LEVEL_EXCEPTION_FILTER previous =
            SetUnhandledExceptionFilter(d3d12_trace_crash_filter);
        // Storing our own filter here would make it call itself without end.
        if (previous != d3d12_trace_crash_filter) previous_filter.store(previous);
    });
}

}  // namespace tv::detail
