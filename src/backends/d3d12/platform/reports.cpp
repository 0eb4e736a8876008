// reports.cpp: the layer's reports and call log, its switches, the debug switch of the
// environment, and the seam through which the testing library takes reports, logs calls and
// injects failures.
#include "backends/d3d12/platform/layer_internal.h"

#include <cstdio>
#include <cstdlib>

namespace tv::d3d12_layer {

// Holds the layer's process-wide switches and the helpers that the rest of the layer reports, logs
// and asks for injected failures through. One Switches object carries the settings and a pointer
// to the testing hooks; with no hooks set, reports go to standard error, calls are not logged and
// no failure is injected. The remaining functions format text, including resource states, for
// those messages.
void set_vulkan_validation(bool enabled) { detail::switches().vulkan_validation = enabled; }
void set_validation(bool enabled) {
    detail::switches().validation.store(enabled, std::memory_order_relaxed);
}

// Gives null for a null device or one of another implementation, so callers must test the result
// before using it as text.
const char* device_executor(ID3D12Device* device) {
    auto* d = dynamic_cast<detail::DeviceImpl*>(device);
    return d ? d->executor_name() : nullptr;
}

bool device_is_software_rasteriser(ID3D12Device* device) {
    auto* d = dynamic_cast<detail::DeviceImpl*>(device);
    return d && d->software_rasteriser();
}

namespace detail {

Switches& switches() {
    // Initialisation of a local static is thread-safe, so two threads arriving first still share
    // one object.
    static Switches* s = new Switches;  // outlives every static object that might report
    return *s;
}

void apply_debug_switch() {
    // Read once, as the platform's debug layer is enabled once before the first device.
    static const bool debug = [] {
        const char* value = std::getenv("TORVAK_D3D12_DEBUG");
        // Unset, empty and "0" leave debugging off; other values turn it on, even "false".
        return value && *value && std::string(value) != "0";
    }();
    // The environment can only switch validation on. While it does, each call here sets both
    // switches again, overriding an earlier set_validation(false).
    if (!debug) return;
    switches().validation.store(true, std::memory_order_relaxed);
    switches().vulkan_validation = true;
}

std::string format_string(const char* format, std::va_list args) {
    char buffer[1024];
    std::va_list copy;
    // vsnprintf uses up the list it is given, so the first pass works on a copy and leaves `args`
    // for a possible second pass.
    va_copy(copy, args);
    int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    // The count leaves out the terminator: 1023 characters fit the 1024-byte buffer, while 1024
    // take the second pass.
    if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, n);
    // One extra byte gives vsnprintf room for its terminator; the resize then cuts it off.
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string strf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string s = format_string(format, args);
    va_end(args);
    return s;
}

void report(const std::string& message) {
    // The hook returns true when it has dealt with the message; otherwise it is printed as it
    // would be without a hook.
    if (TestingHooks* t = switches().testing.load())
        if (t->report(message)) return;
    std::fprintf(stderr, "[d3d12 layer] %s\n", message.c_str());
    std::fflush(stderr);
}

void reportf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string s = format_string(format, args);
    va_end(args);
    report(s);
}

void log_call(const char* method, const std::string& detail) {
    if (!call_log_enabled()) return;
    if (TestingHooks* t = switches().testing.load()) t->log(method, detail);
}

void log_callf(const char* method, const char* format, ...) {
    // Tested here as well as in log_call so that no text is formatted while the log is off.
    if (!call_log_enabled()) return;
    std::va_list args;
    va_start(args, format);
    std::string s = format_string(format, args);
    va_end(args);
    log_call(method, s);
}

HRESULT injected(const char* interface_name, const char* method) {
    // A cheap way out for normal runs: one relaxed load, and S_OK tells the caller to carry on.
    if (!switches().injecting.load(std::memory_order_relaxed)) return S_OK;
    TestingHooks* t = switches().testing.load();
    return t ? t->injected(interface_name, method) : S_OK;
}

bool sample_count_supported(DXGI_FORMAT format, UINT count) {
    // Decided before the hook is asked, so a test's list cannot take single sampling away.
    if (count == 1) return true;
    if (TestingHooks* t = switches().testing.load())
        return t->sample_count_supported(format, count);
    return count == 2 || count == 4 || count == 8;
}

const char* state_name(D3D12_RESOURCE_STATES state) {
    // Matches the whole value, not bits. A combination without a case of its own falls through to
    // null, and states_text then spells it out.
    switch (state) {
    case D3D12_RESOURCE_STATE_COMMON:
        return "COMMON";
    case D3D12_RESOURCE_STATE_VERTEX_AND_CONSTANT_BUFFER:
        return "VERTEX_AND_CONSTANT_BUFFER";
    case D3D12_RESOURCE_STATE_INDEX_BUFFER:
        return "INDEX_BUFFER";
    case D3D12_RESOURCE_STATE_RENDER_TARGET:
        return "RENDER_TARGET";
    case D3D12_RESOURCE_STATE_UNORDERED_ACCESS:
        return "UNORDERED_ACCESS";
    case D3D12_RESOURCE_STATE_DEPTH_WRITE:
        return "DEPTH_WRITE";
    case D3D12_RESOURCE_STATE_DEPTH_READ:
        return "DEPTH_READ";
    case D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE:
        return "NON_PIXEL_SHADER_RESOURCE";
    case D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE:
        return "PIXEL_SHADER_RESOURCE";
    case D3D12_RESOURCE_STATE_STREAM_OUT:
        return "STREAM_OUT";
    case D3D12_RESOURCE_STATE_INDIRECT_ARGUMENT:
        return "INDIRECT_ARGUMENT";
    case D3D12_RESOURCE_STATE_COPY_DEST:
        return "COPY_DEST";
    case D3D12_RESOURCE_STATE_COPY_SOURCE:
        return "COPY_SOURCE";
    case D3D12_RESOURCE_STATE_RESOLVE_DEST:
        return "RESOLVE_DEST";
    case D3D12_RESOURCE_STATE_RESOLVE_SOURCE:
        return "RESOLVE_SOURCE";
    case D3D12_RESOURCE_STATE_GENERIC_READ:
        return "GENERIC_READ";
    }
    return nullptr;
}

std::string states_text(D3D12_RESOURCE_STATES state) {
    if (const char* name = state_name(state)) return name;
    std::string out;
    // The bits from 1 to 0x2000 each have a name above, so state_name cannot return null here.
    // 0xC0 becomes "NON_PIXEL_SHADER_RESOURCE|PIXEL_SHADER_RESOURCE"; higher bits are left out of
    // the text.
    for (unsigned bit = 1; bit <= 0x2000; bit <<= 1) {
        if ((static_cast<unsigned>(state) & bit) == 0) continue;
        if (!out.empty()) out += "|";
        out += state_name(static_cast<D3D12_RESOURCE_STATES>(bit));
    }
    return out;
}

}  // namespace detail
}  // namespace tv::d3d12_layer
