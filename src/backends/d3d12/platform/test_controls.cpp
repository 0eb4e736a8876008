// test_controls.cpp: the layer's reports, call log, fault injection and configuration.
#include "backends/d3d12/platform/layer_internal.h"

#include <cstdio>
#include <unordered_map>

namespace tv::d3d12_layer {
namespace {

struct Injection {
    std::string method;
    unsigned remaining;
    HRESULT hr;
};

struct Controls {
    std::mutex mutex;
    bool log_enabled = false;
    std::vector<CallRecord> log;
    std::vector<Injection> injections;
    std::vector<std::string> violations;
    std::function<void(const std::string&)> handler;
    std::vector<UINT> default_counts{1, 2, 4, 8};
    std::unordered_map<int, std::vector<UINT>> counts;
};

Controls& controls() {
    static Controls* c = new Controls;  // outlives every static object that might report
    return *c;
}

// Reports kept for take_violations; past this the oldest go (a game that never takes them would
// otherwise keep every one it ever caused).
constexpr std::size_t kept_violations = 1024;

// Whether any failure is waiting to be injected: what a call that fails nothing pays for the
// injection machinery is one relaxed load of it.
std::atomic<bool> injecting{false};
std::atomic<bool> manual{false};
std::atomic<bool> poison{false};
std::atomic<bool> logging{false};
std::atomic<DWORD> watchdog{30000};
std::atomic<ExecutorChoice> choice{ExecutorChoice::automatic};
std::atomic<bool> validation{false};
std::atomic<bool> validating{false};

}  // namespace

void set_executor(ExecutorChoice c) { choice = c; }
void set_vulkan_validation(bool enabled) { validation = enabled; }
void set_validation(bool enabled) { validating.store(enabled, std::memory_order_relaxed); }

const char* device_executor(ID3D12Device* device) {
    auto* d = dynamic_cast<detail::DeviceImpl*>(device);
    return d ? d->executor_name() : nullptr;
}

bool device_is_software_rasteriser(ID3D12Device* device) {
    auto* d = dynamic_cast<detail::DeviceImpl*>(device);
    return d && d->software_rasteriser();
}

void reset() {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.log_enabled = false;
    logging = false;
    c.log.clear();
    c.injections.clear();
    injecting.store(false, std::memory_order_relaxed);
    c.violations.clear();
    c.handler = nullptr;
    c.default_counts = {1, 2, 4, 8};
    c.counts.clear();
    poison = false;
    watchdog = 30000;
    manual = false;
    choice = ExecutorChoice::automatic;
    validation = false;
    validating.store(false, std::memory_order_relaxed);
}

void set_call_log_enabled(bool enabled) {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.log_enabled = enabled;
    logging = enabled;
}

std::vector<CallRecord> take_call_log() {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    std::vector<CallRecord> out;
    out.swap(c.log);
    return out;
}

void inject_failure(const std::string& method, unsigned nth, HRESULT hr) {
    if (nth == 0) return;
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.injections.push_back({method, nth, hr});
    injecting.store(true, std::memory_order_relaxed);
}

void set_manual_gpu(bool on) { manual = on; }

void set_supported_sample_counts(std::vector<UINT> counts) {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.default_counts = std::move(counts);
    c.counts.clear();
}

void set_supported_sample_counts(DXGI_FORMAT format, std::vector<UINT> counts) {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.counts[static_cast<int>(format)] = std::move(counts);
}

void set_violation_handler(std::function<void(const std::string&)> handler) {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.handler = std::move(handler);
}

std::vector<std::string> take_violations() {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    std::vector<std::string> out;
    out.swap(c.violations);
    return out;
}

void set_poison_back_buffers(bool on) { poison = on; }
void set_wait_watchdog(DWORD milliseconds) { watchdog = milliseconds; }

namespace detail {

std::string format_string(const char* format, std::va_list args) {
    char buffer[1024];
    std::va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, n);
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
    Controls& c = controls();
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.violations.size() >= kept_violations) c.violations.erase(c.violations.begin());
        c.violations.push_back(message);
        handler = c.handler;
    }
    if (handler) {
        handler(message);
    } else {
        std::fprintf(stderr, "[d3d12 layer] %s\n", message.c_str());
        std::fflush(stderr);
    }
}

void reportf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string s = format_string(format, args);
    va_end(args);
    report(s);
}

bool call_log_enabled() { return logging.load(std::memory_order_relaxed); }

void log_call(const char* method, const std::string& detail) {
    if (!call_log_enabled()) return;
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.log_enabled) c.log.push_back({method, detail});
}

void log_callf(const char* method, const char* format, ...) {
    if (!call_log_enabled()) return;
    std::va_list args;
    va_start(args, format);
    std::string s = format_string(format, args);
    va_end(args);
    log_call(method, s);
}

HRESULT injected(const char* interface_name, const char* method) {
    if (!injecting.load(std::memory_order_relaxed)) return S_OK;
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.injections.empty()) return S_OK;
    std::string qualified = std::string(interface_name) + "::" + method;
    for (auto it = c.injections.begin(); it != c.injections.end(); ++it) {
        if (it->method != method && it->method != qualified) continue;
        if (--it->remaining == 0) {
            HRESULT hr = it->hr;
            c.injections.erase(it);
            if (c.injections.empty()) injecting.store(false, std::memory_order_relaxed);
            return hr;
        }
    }
    return S_OK;
}

bool manual_gpu_enabled() { return manual.load(); }
ExecutorChoice executor_choice() { return choice.load(); }
bool vulkan_validation_enabled() { return validation.load(); }
bool validation_enabled() { return validating.load(std::memory_order_relaxed); }
bool poison_back_buffers() { return poison.load(); }
DWORD wait_watchdog_ms() { return watchdog.load(); }

bool sample_count_supported(DXGI_FORMAT format, UINT count) {
    if (count == 1) return true;
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.counts.find(static_cast<int>(format));
    const std::vector<UINT>& list = it != c.counts.end() ? it->second : c.default_counts;
    for (UINT n : list)
        if (n == count) return true;
    return false;
}

const char* state_name(D3D12_RESOURCE_STATES state) {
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
    for (unsigned bit = 1; bit <= 0x2000; bit <<= 1) {
        if ((static_cast<unsigned>(state) & bit) == 0) continue;
        if (!out.empty()) out += "|";
        out += state_name(static_cast<D3D12_RESOURCE_STATES>(bit));
    }
    return out;
}

}  // namespace detail
}  // namespace tv::d3d12_layer
