// layer.h: controls of the project's own Direct3D 12 layer that the platform itself does not
// have: the call log, fault injection, the manual GPU, device capabilities, the validator's
// reports, back-buffer poisoning and the compiler's reflection. Those marked "testing library"
// are defined in torvak_testing, which only tests link; the library a program links has the
// others alone.
#pragma once

#include <d3d12.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tv::d3d12_layer {

// One logged call: the method ("DrawInstanced", "ExecuteCommandLists") and its arguments.
struct CallRecord {
    std::string method;
    std::string detail;
};

// ---- Testing library ----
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
void set_poison_back_buffers(bool poison);
constexpr std::uint8_t poison_byte = 0xCD;

// Returns once every frame presented so far is on the screen: a present returns before the
// window system has the frame, as a flip queue's does.
void wait_for_presents();

// A wait without time-out that lasts longer than this is reported and fails (milliseconds).
void set_wait_watchdog(DWORD milliseconds);

// ---- The library ----
// The validator, the debug layer's part: on the GPU timeline, each list that runs is checked
// against the states its resources are in (barriers move them), the descriptors its tables hand
// out must view live resources, and a presented back buffer must be in PRESENT. Off by default,
// when what it costs is one relaxed load per list; switch it on before the resources it is to
// follow are created (resource_state reports what it tracked). TORVAK_D3D12_DEBUG in the
// environment switches it on, with the Khronos validation layer beneath, from the first device
// on; its reports then go to standard error.
void set_validation(bool enabled);

// CPU bytes of a buffer's GPU virtual address, or null when no live buffer holds it.
void* gpu_address_to_cpu(D3D12_GPU_VIRTUAL_ADDRESS address, std::size_t* bytes_left = nullptr);
// Copies subresource `subresource` of any resource as tight rows (no pitch padding), sample 0.
bool read_subresource(ID3D12Resource* resource, UINT subresource, std::vector<std::uint8_t>& out);
// The state the GPU timeline has reached for a resource's subresource, while validation is on.
D3D12_RESOURCE_STATES resource_state(ID3D12Resource* resource, UINT subresource = 0);

// What a root signature of this layer holds, parsed from its serialised blob.
struct RootParameter {
    D3D12_ROOT_PARAMETER_TYPE type = D3D12_ROOT_PARAMETER_TYPE_CBV;
    D3D12_SHADER_VISIBILITY visibility = D3D12_SHADER_VISIBILITY_ALL;
    std::vector<D3D12_DESCRIPTOR_RANGE> ranges;  // tables
    UINT shader_register = 0;                    // constants and root descriptors
    UINT register_space = 0;
    UINT constants = 0;
};
struct RootLayout {
    D3D12_ROOT_SIGNATURE_FLAGS flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
    std::vector<RootParameter> parameters;
    std::vector<D3D12_STATIC_SAMPLER_DESC> static_samplers;
};
// The layout of a root signature this layer made; null for any other object.
const RootLayout* root_signature_layout(ID3D12RootSignature* root_signature);

// What a pipeline state of this layer was created with.
struct InputElement {
    std::string semantic;
    UINT semantic_index = 0;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    UINT slot = 0;
    UINT offset = 0;
    D3D12_INPUT_CLASSIFICATION classification = D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA;
    UINT step_rate = 0;
};
struct PipelineDescription {
    bool compute = false;
    D3D12_GRAPHICS_PIPELINE_STATE_DESC graphics{};  // the pointers inside are cleared
    std::vector<InputElement> input_layout;
};
// False for a pipeline state this layer did not make.
bool pipeline_description(ID3D12PipelineState* pipeline, PipelineDescription& out);

// Testing library: which executor a device created from now on runs its command lists on: the
// Vulkan one (automatic, or named), or the CPU one, which rasterises nothing but keeps every
// resource in memory. A device keeps the executor it was created with.
enum class ExecutorChoice { automatic, cpu, vulkan };
void set_executor(ExecutorChoice choice);
// Why the calling thread's last D3D12CreateDevice found no usable Vulkan 1.3 device to run on,
// one sentence ("No Vulkan device: the Vulkan loader finds no driver."); empty after a success.
std::string device_creation_failure();
// "cpu" or "vulkan": the executor a device of this layer runs on (null for other devices).
const char* device_executor(ID3D12Device* device);
// Whether a device of this layer draws on a software rasteriser: its Vulkan executor runs on a
// CPU device (lavapipe). False for the CPU executor, which rasterises nothing, and other devices.
bool device_is_software_rasteriser(ID3D12Device* device);
// Runs the Vulkan executor of devices created from now on under the Khronos validation layer;
// its errors go to the violation handler.
void set_vulkan_validation(bool enabled);

// Reflection that D3DCompile stores with the SPIR-V of each shader.
enum class ShaderStage : std::uint32_t { vertex = 0, pixel = 1, compute = 2 };
// What a register holds in the SPIR-V.
enum class BindingKind : std::uint32_t {
    constant_buffer = 0,
    texture = 1,
    texel_buffer = 2,
    sampler = 3,
    storage_image = 4,
    storage_texel_buffer = 5,
    storage_buffer = 6,
};
struct ShaderBinding {
    char register_class = 'b';  // 'b', 't', 's' or 'u'
    BindingKind kind = BindingKind::constant_buffer;
    UINT register_index = 0;
    UINT space = 0;
    UINT count = 1;
    UINT size = 0;  // constant-buffer bytes
    std::string name;
};
struct ShaderParameter {
    std::string semantic;  // upper case, without the index ("TEXCOORD", "SV_POSITION")
    UINT semantic_index = 0;
    UINT location = 0;  // SPIR-V location; system values have none
    bool system_value = false;
};
struct ShaderReflection {
    ShaderStage stage = ShaderStage::vertex;
    std::vector<ShaderBinding> bindings;
    std::vector<ShaderParameter> inputs;
    std::vector<ShaderParameter> outputs;
    std::vector<std::uint32_t> spirv;
    UINT thread_group[3] = {0, 0, 0};
};
bool reflect_shader(const void* bytecode, std::size_t size, ShaderReflection& out);

// SPIR-V binding numbers of each register class: binding = base + register.
constexpr UINT binding_base_b = 0;
constexpr UINT binding_base_t = 1000;
constexpr UINT binding_base_s = 2000;
constexpr UINT binding_base_u = 3000;

}  // namespace tv::d3d12_layer
