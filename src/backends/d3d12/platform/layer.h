// layer.h: what the project's own Direct3D 12 layer offers beyond the platform's API: the
// validator, device facts, presents, resource reads and the compiler's reflection. The controls
// only tests use (the call log, fault injection, the manual GPU, the executor choice) are the
// testing library's, in layer_testing.h.
#pragma once

#include <d3d12.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tv::d3d12_layer {

// ---- The library ----
// What a back buffer holds once presented when the testing library asks for poisoning.
constexpr std::uint8_t poison_byte = 0xCD;

// Returns once every frame presented so far is on the screen: a present returns before the
// window system has the frame, as a flip queue's does.
void wait_for_presents();

// The validator, the debug layer's part: on the GPU timeline, each list that runs is checked
// against the states its resources are in (barriers move them), the descriptors its tables hand
// out must view live resources, and a presented back buffer must be in PRESENT. Off by default,
// when what it costs is one relaxed load per list; switch it on before the resources it is to
// follow are created (resource_state reports what it tracked). TORVAK_D3D12_DEBUG in the
// environment switches it on, with the Khronos validation layer beneath, from the first device
// on; its reports then go to standard error.
// It ships in the layer, not in the testing library, so that a program's own frames can be
// checked under TORVAK_D3D12_DEBUG=1 as the platform's debug layer is switched on, without a
// rebuild.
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
