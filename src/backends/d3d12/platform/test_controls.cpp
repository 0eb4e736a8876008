// test_controls.cpp: the testing library's controls of the layer: the reports kept for tests,
// the call log, fault injection, the manual GPU, a slowed device, sample counts and the executor
// a test names.
// Linking it installs its hooks in the layer; a program that does not has none of this.
#include "backends/d3d12/platform/layer_internal.h"
#include "backends/d3d12/platform/layer_testing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>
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

std::atomic<ExecutorChoice> choice{ExecutorChoice::automatic};

// The slowed device's clock: each held submission is let go `delay` after the one before it
// was, in order, on a thread of its own that lives as long as the process.
class Delays {
public:
    void set(std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> lock(mutex_);
        delay_ = d;
    }
    void hold(std::function<void()> release) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        last_ = std::max(now, last_) + delay_;
        held_.push_back({last_, std::move(release)});
        if (!running_) {
            running_ = true;
            std::thread([this] { run(); }).detach();
        }
        lock.unlock();
        wake_.notify_all();
    }

private:
    struct Held {
        std::chrono::steady_clock::time_point due;
        std::function<void()> release;
    };
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !held_.empty(); });
            const auto due = held_.front().due;
            if (std::chrono::steady_clock::now() < due) {
                wake_.wait_until(lock, due);
                continue;
            }
            std::function<void()> release = std::move(held_.front().release);
            held_.pop_front();
            lock.unlock();
            release();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Held> held_;
    std::chrono::milliseconds delay_{0};
    std::chrono::steady_clock::time_point last_{};
    bool running_ = false;
};

Delays& delays() {
    static Delays* d = new Delays;  // its thread may still run at exit
    return *d;
}

// Whether any failure is waiting to be injected: what a call that fails nothing pays for the
// injection machinery is one relaxed load of it.
std::atomic<bool>& injecting() { return detail::switches().injecting; }

// The manual GPU: while set, the queues keep what is submitted until gpu_run.
std::atomic<bool> manual_gpu{false};

class Hooks final : public detail::TestingHooks {
public:
    bool report(const std::string& message) override {
        Controls& c = controls();
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            if (c.violations.size() >= kept_violations) c.violations.erase(c.violations.begin());
            c.violations.push_back(message);
            handler = c.handler;
        }
        if (!handler) return false;
        handler(message);
        return true;
    }
    void log(const char* method, const std::string& detail) override {
        Controls& c = controls();
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.log_enabled) c.log.push_back({method, detail});
    }
    HRESULT injected(const char* interface_name, const char* method) override {
        Controls& c = controls();
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.injections.empty()) return S_OK;
        std::string qualified = std::string(interface_name) + "::" + method;
        for (auto it = c.injections.begin(); it != c.injections.end(); ++it) {
            if (it->method != method && it->method != qualified) continue;
            if (--it->remaining == 0) {
                HRESULT hr = it->hr;
                c.injections.erase(it);
                if (c.injections.empty()) injecting().store(false, std::memory_order_relaxed);
                return hr;
            }
        }
        return S_OK;
    }
    bool sample_count_supported(DXGI_FORMAT format, UINT count) override {
        Controls& c = controls();
        std::lock_guard<std::mutex> lock(c.mutex);
        auto it = c.counts.find(static_cast<int>(format));
        const std::vector<UINT>& list = it != c.counts.end() ? it->second : c.default_counts;
        for (UINT n : list)
            if (n == count) return true;
        return false;
    }
    std::unique_ptr<detail::Executor> named_executor() override {
        return choice.load() == ExecutorChoice::cpu ? detail::create_cpu_executor() : nullptr;
    }
    void hold_device_work(std::function<void()> release) override {
        delays().hold(std::move(release));
    }
    bool queue_work_held() override { return manual_gpu.load(); }
};

// Installed before main, so that reports made before the first control are kept too.
[[maybe_unused]] const bool installed = [] {
    detail::switches().testing = new Hooks;  // outlives every static object that might report
    return true;
}();

}  // namespace

void set_executor(ExecutorChoice c) { choice = c; }

void reset() {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.log_enabled = false;
    detail::switches().logging = false;
    c.log.clear();
    c.injections.clear();
    injecting().store(false, std::memory_order_relaxed);
    c.violations.clear();
    c.handler = nullptr;
    c.default_counts = {1, 2, 4, 8};
    c.counts.clear();
    detail::Switches& s = detail::switches();
    s.poison = false;
    s.watchdog = 30000;
    manual_gpu = false;
    choice = ExecutorChoice::automatic;
    s.vulkan_validation = false;
    s.validation.store(false, std::memory_order_relaxed);
    set_device_delay(std::chrono::milliseconds(0));
    s.losing = false;
}

void set_call_log_enabled(bool enabled) {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.log_enabled = enabled;
    detail::switches().logging = enabled;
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
    injecting().store(true, std::memory_order_relaxed);
}

void set_manual_gpu(bool on) { manual_gpu = on; }

void lose_devices() { detail::switches().losing = true; }

void set_device_delay(std::chrono::milliseconds delay) {
    delays().set(delay);
    detail::switches().slowed.store(delay.count() > 0, std::memory_order_relaxed);
}

std::size_t gpu_run(std::size_t max_items) { return detail::run_timeline(max_items); }
std::size_t gpu_pending() { return detail::timeline_items(); }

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

void set_poison_back_buffers(bool on) { detail::switches().poison = on; }
void set_wait_watchdog(DWORD milliseconds) { detail::switches().watchdog = milliseconds; }

}  // namespace tv::d3d12_layer
