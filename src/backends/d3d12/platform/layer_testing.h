// layer_testing.h: the Direct3D 12 layer's testing library (torvak_d3d12_layer_testing, which
// only tests link; the installed archives hold none of it): the call log, fault injection, the
// manual GPU, a slowed or lost device, the capabilities a test makes up, the validator's report
// handler, back-buffer poisoning, the wait watchdog and the choice of executor.
#pragma once

#include "backends/d3d12/platform/layer.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tv::d3d12_layer {

// One logged call: the method ("DrawInstanced", "ExecuteCommandLists") and its arguments.
struct CallRecord {
    std::string method;
    std::string detail;
};

// Restores every control to its default and forgets logs, reports and injected failures.
void reset();

void set_call_log_enabled(bool enabled);
std::vector<CallRecord> take_call_log();

// Makes the nth call from now (1 = the next) of `method` fail with `hr`. A method is named
// alone ("Close") or with its interface ("ID3D12GraphicsCommandList::Close").
void inject_failure(const std::string& method, unsigned nth, HRESULT hr);

// Manual GPU: submitted work, signals and presents wait in the queues until the test runs them.
void set_manual_gpu(bool manual);
// Runs up to `max_items` queued items in submission order; returns how many ran.
std::size_t gpu_run(std::size_t max_items = static_cast<std::size_t>(-1));
std::size_t gpu_pending();

// A slowed device: each submission to a Vulkan executor's device starts `delay` after the one
// before it was let go (or after it was made, when that is later); zero runs them at once.
void set_device_delay(std::chrono::milliseconds delay);
// Has the Vulkan devices the executors run on lost at their next wait or poll, as a driver
// reset loses them; devices made after reset() are whole again.
void lose_devices();

// Sample counts reported by CheckFeatureSupport(MULTISAMPLE_QUALITY_LEVELS); 1 always works.
void set_supported_sample_counts(std::vector<UINT> counts);
void set_supported_sample_counts(DXGI_FORMAT format, std::vector<UINT> counts);

// Validator reports. Every report goes to the handler (standard error by default) and is kept
// until taken, the latest 1024 at most.
void set_violation_handler(std::function<void(const std::string&)> handler);
std::vector<std::string> take_violations();

// Fills each back buffer with a poison pattern once it has been presented (flip-discard leaves
// its contents undefined).
// The pattern is poison_byte (layer.h).
void set_poison_back_buffers(bool poison);

// A wait without time-out that lasts longer than this is reported and fails (milliseconds).
void set_wait_watchdog(DWORD milliseconds);

// Which executor a device created from now on runs its command lists on: the Vulkan one
// (automatic, or named), or the CPU one, which rasterises nothing but keeps every resource in
// memory. A device keeps the executor it was created with.
enum class ExecutorChoice { automatic, cpu, vulkan };
void set_executor(ExecutorChoice choice);

}  // namespace tv::d3d12_layer
