// layer_internal.h: the objects of the Direct3D 12 layer, shared by its topic files.
#pragma once

#include "backends/d3d12/platform/layer.h"

#include <d3d12.h>
#include <d3dcompiler.h>
#include <dxgi1_4.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

struct SDL_Window;
struct SDL_Surface;

namespace tv::d3d12_layer::detail {

class Executor;

// ---- The seam of the testing library (test_controls.cpp, linked only by tests) ----
// Null in a program that does not link it: reports then go to standard error, no call is
// logged, no failure injected, and every device runs on Vulkan.
class TestingHooks {
public:
    virtual ~TestingHooks() = default;
    // Takes a report; false leaves it to standard error.
    virtual bool report(const std::string& message) = 0;
    virtual void log(const char* method, const std::string& detail) = 0;
    // The failure injected for this call of `interface_name::method`, or S_OK.
    virtual HRESULT injected(const char* interface_name, const char* method) = 0;
    virtual bool sample_count_supported(DXGI_FORMAT format, UINT count) = 0;
    // The executor a test named for devices made from now on (the CPU one), or null for Vulkan.
    virtual std::unique_ptr<Executor> named_executor() = 0;
    // A slowed device: the work submitted now reads as done only once `release` is called,
    // which the testing library does later, in submission order.
    virtual void hold_device_work(std::function<void()> release) = 0;
    // The manual GPU: the queues keep their work until the test runs it.
    virtual bool queue_work_held() = 0;
};

// ---- Switches and reports (reports.cpp) ----
// Each read where the layer works is one load; only the testing library and the debug switch
// change them.
struct Switches {
    std::atomic<TestingHooks*> testing{nullptr};
    std::atomic<bool> injecting{false};  // a failure waits to be injected
    std::atomic<bool> logging{false};
    std::atomic<bool> poison{false};
    std::atomic<DWORD> watchdog{30000};
    std::atomic<bool> validation{false};
    std::atomic<bool> vulkan_validation{false};
    std::atomic<bool> slowed{false};  // a test holds each device submission back a while
    std::atomic<bool> losing{false};  // a test has the devices lost
};
Switches& switches();
// TORVAK_D3D12_DEBUG: the validator and the Khronos validation layer for every device.
void apply_debug_switch();
void report(const std::string& message);
void reportf(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline bool call_log_enabled() { return switches().logging.load(std::memory_order_relaxed); }
void log_call(const char* method, const std::string& detail = std::string());
void log_callf(const char* method, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The failure injected for this call of `interface_name::method`, or S_OK.
HRESULT injected(const char* interface_name, const char* method);
// Whether a test runs the queues' work itself; in a program, one load of a null seam.
inline bool queue_work_held() {
    TestingHooks* t = switches().testing.load(std::memory_order_relaxed);
    return t && t->queue_work_held();
}
inline bool poison_back_buffers() { return switches().poison.load(); }
inline DWORD wait_watchdog_ms() { return switches().watchdog.load(); }
inline bool vulkan_validation_enabled() { return switches().vulkan_validation.load(); }
inline bool device_slowed() { return switches().slowed.load(std::memory_order_relaxed); }
inline bool devices_losing() { return switches().losing.load(std::memory_order_relaxed); }
inline bool validation_enabled() { return switches().validation.load(std::memory_order_relaxed); }
bool sample_count_supported(DXGI_FORMAT format, UINT count);
std::string format_string(const char* format, std::va_list args);
std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* state_name(D3D12_RESOURCE_STATES state);
std::string states_text(D3D12_RESOURCE_STATES state);

// ---- COM helpers ----
// Reference counting for every object: a public count (AddRef/Release) and an internal count
// held by recorded and in-flight work, so that a release while in use is reported, not a crash.
template <typename Interface> class ComObject : public Interface {
public:
    ULONG AddRef() override { return ++public_refs; }
    ULONG Release() override {
        ULONG left = --public_refs;
        if (left == 0) {
            on_public_release();
            drop_if_unused();
        }
        return left;
    }
    void add_internal() { ++internal_refs; }
    void release_internal() {
        if (--internal_refs == 0) drop_if_unused();
    }
    ULONG public_count() const { return public_refs.load(); }
    bool publicly_released() const { return public_refs.load() == 0; }

protected:
    virtual void on_public_release() {}
    ~ComObject() override = default;

private:
    void drop_if_unused() {
        if (public_refs.load() == 0 && internal_refs.load() == 0 && !dropped.exchange(true))
            delete this;
    }
    std::atomic<ULONG> public_refs{1};
    std::atomic<ULONG> internal_refs{0};
    std::atomic<bool> dropped{false};
};

// QueryInterface over an interface chain: true when `riid` names one of the types.
template <typename... Interfaces> bool iid_matches(REFIID riid) {
    return ((riid == TV_IID(Interfaces)) || ...);
}

class DeviceImpl;
class ResourceImpl;
class HeapImpl;
class FenceImpl;
class QueueImpl;
class AllocatorImpl;
class CommandListImpl;
class RootSignatureImpl;
class PipelineStateImpl;
class SwapChainImpl;

template <typename Base> class DeviceChild : public ComObject<Base> {
public:
    explicit DeviceChild(DeviceImpl* device) : device_(device) {}
    HRESULT SetName(LPCWSTR) override { return S_OK; }
    HRESULT GetDevice(REFIID riid, void** out) override;
    DeviceImpl* device() const { return device_; }

private:
    DeviceImpl* device_;
};

// ---- Blobs ----
class BlobImpl final : public ComObject<ID3DBlob> {
public:
    explicit BlobImpl(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    HRESULT QueryInterface(REFIID riid, void** out) override;
    LPVOID GetBufferPointer() override { return bytes_.data(); }
    SIZE_T GetBufferSize() override { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};
ID3DBlob* make_blob(const void* data, std::size_t size);
ID3DBlob* make_text_blob(const std::string& text);  // NUL-terminated, as the platform's messages

// ---- Formats and footprints (resources.cpp) ----
struct FormatInfo {
    UINT bytes_per_block = 0;  // a block is one texel for uncompressed formats
    UINT block_size = 1;       // 4 for block-compressed formats
    bool depth = false;
    bool renderable = false;
};
FormatInfo format_info(DXGI_FORMAT format);
UINT subresource_count(const D3D12_RESOURCE_DESC& desc);
UINT mip_count(const D3D12_RESOURCE_DESC& desc);  // MipLevels, with 0 meaning the full chain
struct Footprints {
    std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> layouts;
    std::vector<UINT> rows;
    std::vector<UINT64> row_sizes;
    UINT64 total = 0;
};
bool compute_footprints(const D3D12_RESOURCE_DESC& desc, UINT first, UINT count, UINT64 base,
                        Footprints& out);

// ---- Resources (resources.cpp) ----
// What an executor keeps of an object on its own device (a Vulkan buffer or image, a pipeline);
// the CPU executor keeps nothing.
struct ExecutorObject {
    virtual ~ExecutorObject() = default;
};

class ResourceImpl final : public DeviceChild<ID3D12Resource> {
public:
    ResourceImpl(DeviceImpl* device, const D3D12_HEAP_PROPERTIES& heap,
                 const D3D12_RESOURCE_DESC& desc, D3D12_RESOURCE_STATES initial);
    ~ResourceImpl() override;
    HRESULT QueryInterface(REFIID riid, void** out) override;
    HRESULT Map(UINT subresource, const D3D12_RANGE* read_range, void** data) override;
    void Unmap(UINT subresource, const D3D12_RANGE* written_range) override;
    D3D12_RESOURCE_DESC GetDesc() override { return desc_; }
    D3D12_GPU_VIRTUAL_ADDRESS GetGPUVirtualAddress() override { return va_; }

    bool allocate();  // false when the memory cannot be had
    const D3D12_RESOURCE_DESC& desc() const { return desc_; }
    D3D12_HEAP_TYPE heap_type() const { return heap_.Type; }
    bool is_buffer() const { return desc_.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER; }
    std::uint64_t serial() const { return serial_; }
    // The CPU bytes of the resource: every resource on the CPU executor; on a device executor
    // only the buffers whose memory the CPU can see (null otherwise).
    std::uint8_t* data() { return host_; }
    std::size_t size() const { return static_cast<std::size_t>(bytes_); }
    UINT64 bytes() const { return bytes_; }
    bool allocate_cpu_memory();  // the CPU executor's backing: zeroed bytes
    void set_host_memory(std::uint8_t* p) { host_ = p; }
    std::unique_ptr<ExecutorObject> backing;  // the executor's own object, if any
    UINT samples() const { return desc_.SampleDesc.Count < 1 ? 1 : desc_.SampleDesc.Count; }
    // Layout of the CPU copy: the copyable footprints of every subresource, then the same again
    // for each further sample.
    const Footprints& layout() const { return layout_; }
    UINT64 plane_size() const { return plane_size_; }
    std::uint8_t* subresource_data(UINT subresource, UINT sample = 0);

    // GPU timeline (touched only while the queues run, under the GPU lock).
    std::vector<D3D12_RESOURCE_STATES> states;
    std::vector<bool> promoted;  // implicitly promoted from COMMON during this submission
    // Work that uses the resource: recorded lists that may still be executed, and submissions
    // that the application has not yet seen complete.
    std::atomic<int> inflight{0};
    std::atomic<bool> released_in_use{false};
    bool is_back_buffer = false;
    UINT back_buffer_slot = 0;  // its index in the swap chain
    // Memory the executor lets a swap chain's buffers share with their window (see
    // Executor::window_memory); only read while the buffer is made.
    std::shared_ptr<ExecutorObject> window_memory;

protected:
    void on_public_release() override;

private:
    D3D12_HEAP_PROPERTIES heap_;
    D3D12_RESOURCE_DESC desc_;
    D3D12_GPU_VIRTUAL_ADDRESS va_ = 0;
    std::uint64_t serial_;
    std::vector<std::uint8_t> memory_;
    std::uint8_t* host_ = nullptr;
    UINT64 bytes_ = 0;
    Footprints layout_;
    UINT64 plane_size_ = 0;
    std::atomic<int> map_count_{0};
};
// Finds the live buffer holding a GPU virtual address (null when none).
ResourceImpl* resource_at_address(D3D12_GPU_VIRTUAL_ADDRESS address, UINT64* offset);
ResourceImpl* as_resource(ID3D12Resource* resource);
// The live resource with this serial (null once it is gone).
ResourceImpl* resource_by_serial(std::uint64_t serial);

// ---- Descriptor heaps (heaps.cpp) ----
enum class DescriptorKind { none, cbv, srv, uav, rtv, dsv, sampler };
struct Descriptor {
    DescriptorKind kind = DescriptorKind::none;
    ResourceImpl* resource = nullptr;  // not owned; `resource_serial` tells whether it lives
    std::uint64_t resource_serial = 0;
    bool has_view_desc = false;
    D3D12_CONSTANT_BUFFER_VIEW_DESC cbv{};
    D3D12_SHADER_RESOURCE_VIEW_DESC srv{};
    D3D12_UNORDERED_ACCESS_VIEW_DESC uav{};
    D3D12_RENDER_TARGET_VIEW_DESC rtv{};
    D3D12_DEPTH_STENCIL_VIEW_DESC dsv{};
    D3D12_SAMPLER_DESC sampler{};
};
UINT descriptor_increment(D3D12_DESCRIPTOR_HEAP_TYPE type);
class HeapImpl final : public DeviceChild<ID3D12DescriptorHeap> {
public:
    HeapImpl(DeviceImpl* device, const D3D12_DESCRIPTOR_HEAP_DESC& desc);
    ~HeapImpl() override;
    HRESULT QueryInterface(REFIID riid, void** out) override;
    D3D12_DESCRIPTOR_HEAP_DESC GetDesc() override { return desc_; }
    D3D12_CPU_DESCRIPTOR_HANDLE GetCPUDescriptorHandleForHeapStart() override { return {cpu_}; }
    D3D12_GPU_DESCRIPTOR_HANDLE GetGPUDescriptorHandleForHeapStart() override { return {gpu_}; }

    const D3D12_DESCRIPTOR_HEAP_DESC& desc() const { return desc_; }
    bool shader_visible() const {
        return (desc_.Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE) != 0;
    }
    SIZE_T cpu_start() const { return cpu_; }
    UINT64 gpu_start() const { return gpu_; }
    std::vector<Descriptor> descriptors;
    std::mutex mutex;

private:
    D3D12_DESCRIPTOR_HEAP_DESC desc_;
    SIZE_T cpu_ = 0;
    UINT64 gpu_ = 0;
};
// Where a CPU handle points: its heap and index, or null with a report naming `what`.
HeapImpl* heap_of_cpu_handle(D3D12_CPU_DESCRIPTOR_HANDLE handle, UINT* index);
HeapImpl* heap_of_gpu_handle(D3D12_GPU_DESCRIPTOR_HANDLE handle, UINT* index);
bool read_descriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, Descriptor& out);
void write_descriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, const Descriptor& descriptor,
                      D3D12_DESCRIPTOR_HEAP_TYPE expected, const char* method);
ResourceImpl* live_resource(const Descriptor& descriptor);
// The subresource a render-target or depth view writes (its mip level; 0 without a view desc).
UINT view_subresource(const Descriptor& descriptor);

// ---- Root signatures (root_signature.cpp) ----
bool parse_root_signature(const void* blob, std::size_t size, RootLayout& out);
// Where a root signature gives a stage one of its shader's registers: a root parameter
// (constants, a root descriptor, or a table at `table_offset` descriptors from its start) or a
// static sampler.
struct RegisterSource {
    enum Kind { root_constants, root_cbv, root_srv, root_uav, table, static_sampler };
    Kind kind = root_constants;
    UINT parameter = 0;     // root parameter (or static sampler) index
    UINT table_offset = 0;  // descriptors from the table start (tables)
    UINT count = 1;
};
// Whether a parameter of this visibility reaches the stage (compute sees every parameter).
bool stage_sees(D3D12_SHADER_VISIBILITY visibility, ShaderStage stage);
// The first parameter the stage sees that covers the whole binding; false when none does.
bool find_register_source(const RootLayout& root, const ShaderBinding& binding, ShaderStage stage,
                          RegisterSource& out);
class RootSignatureImpl final : public DeviceChild<ID3D12RootSignature> {
public:
    RootSignatureImpl(DeviceImpl* device, RootLayout layout, std::vector<std::uint8_t> blob)
        : DeviceChild(device), layout(std::move(layout)), blob(std::move(blob)) {}
    HRESULT QueryInterface(REFIID riid, void** out) override;
    const RootLayout layout;
    const std::vector<std::uint8_t> blob;
};

// ---- Pipeline states (pipeline.cpp) ----
class PipelineStateImpl final : public DeviceChild<ID3D12PipelineState> {
public:
    PipelineStateImpl(DeviceImpl* device, RootSignatureImpl* root);
    ~PipelineStateImpl() override;
    HRESULT QueryInterface(REFIID riid, void** out) override;

    bool compute = false;
    RootSignatureImpl* root = nullptr;  // internal reference
    std::vector<std::uint8_t> root_blob;
    ShaderReflection vs, ps, cs;
    bool has_ps = false;
    D3D12_GRAPHICS_PIPELINE_STATE_DESC graphics{};  // pointers inside are cleared
    std::vector<InputElement> input_layout;
    UINT render_targets = 0;
    DXGI_FORMAT rtv_formats[8] = {};
    DXGI_FORMAT dsv_format = DXGI_FORMAT_UNKNOWN;
    UINT samples = 1;
    D3D12_PRIMITIVE_TOPOLOGY_TYPE topology_type = D3D12_PRIMITIVE_TOPOLOGY_TYPE_UNDEFINED;
    std::unique_ptr<ExecutorObject> backing;  // made by the executor at first use
};

// ---- Commands ----
struct RootArgument {
    enum Kind { unset, table, constants, cbv, srv, uav } kind = unset;
    UINT64 handle_or_address = 0;
    std::vector<UINT> values;
};
struct BoundState {
    PipelineStateImpl* pipeline = nullptr;
    RootSignatureImpl* root = nullptr;
    std::vector<RootArgument> arguments;
    D3D12_PRIMITIVE_TOPOLOGY topology = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
    D3D12_VERTEX_BUFFER_VIEW vertex_buffers[16] = {};
    bool index_buffer_set = false;
    D3D12_INDEX_BUFFER_VIEW index_buffer{};
    std::vector<D3D12_VIEWPORT> viewports;
    std::vector<D3D12_RECT> scissors;
    std::vector<Descriptor> rtvs;
    bool dsv_set = false;
    Descriptor dsv;
    HeapImpl* heaps[2] = {nullptr, nullptr};  // CBV/SRV/UAV and sampler
    FLOAT blend_factor[4] = {1, 1, 1, 1};
    UINT stencil_ref = 0;
};
struct CmdBarrier {
    std::vector<D3D12_RESOURCE_BARRIER> barriers;
};
struct CmdCopyBuffer {
    ResourceImpl* dst;
    UINT64 dst_offset;
    ResourceImpl* src;
    UINT64 src_offset;
    UINT64 bytes;
};
struct CmdCopyTexture {
    D3D12_TEXTURE_COPY_LOCATION dst;
    UINT x, y, z;
    D3D12_TEXTURE_COPY_LOCATION src;
    bool has_box;
    D3D12_BOX box;
};
struct CmdCopyResource {
    ResourceImpl* dst;
    ResourceImpl* src;
};
struct CmdResolve {
    ResourceImpl* dst;
    UINT dst_subresource;
    ResourceImpl* src;
    UINT src_subresource;
    DXGI_FORMAT format;
};
struct CmdClearRtv {
    Descriptor view;
    FLOAT colour[4];
    std::vector<D3D12_RECT> rects;
};
struct CmdClearDsv {
    Descriptor view;
    D3D12_CLEAR_FLAGS flags;
    FLOAT depth;
    UINT8 stencil;
    std::vector<D3D12_RECT> rects;
};
struct CmdDraw {
    bool indexed;
    UINT count, instances, start, start_instance;
    INT base_vertex;
    std::shared_ptr<const BoundState> state;
};
struct CmdDispatch {
    UINT x, y, z;
    std::shared_ptr<const BoundState> state;
};
using Command = std::variant<CmdBarrier, CmdCopyBuffer, CmdCopyTexture, CmdCopyResource, CmdResolve,
                             CmdClearRtv, CmdClearDsv, CmdDraw, CmdDispatch>;

// What one closed list hands to the queue.
struct RecordedList {
    std::vector<Command> commands;
    // Everything the commands refer to, each with one internal reference.
    std::vector<ResourceImpl*> resources;
    std::vector<PipelineStateImpl*> pipelines;
    std::vector<RootSignatureImpl*> roots;
    AllocatorImpl* allocator = nullptr;
    RecordedList() = default;
    RecordedList(const RecordedList&) = delete;
    RecordedList& operator=(const RecordedList&) = delete;
    ~RecordedList();
};

// How a list meets the back buffer `to` that a present left to start as the frame shown in
// `from`: the copy is still owed (`untouched`), made needless (`overwritten`), or due first.
enum class CarryUse { untouched, overwritten, needed };
CarryUse carry_use(const RecordedList& list, const ResourceImpl* from, const ResourceImpl* to);

// Where a device has got to in the work submitted to it: a counter that its submissions raise
// in order as they finish (a Vulkan timeline semaphore). Fences are points on it rather than
// semaphores of their own: a Direct3D fence may be signalled the same value twice or a lower
// one from the CPU, which a timeline semaphore refuses, and every queue of the layer runs on the
// device's one queue, so one counter orders them all.
class DeviceTimeline {
public:
    virtual ~DeviceTimeline() = default;
    // The point of the last submission finished.
    virtual std::uint64_t reached() = 0;
    // Blocks until `point` is reached or `timeout` passes; false on the time-out.
    virtual bool wait(std::uint64_t point, std::chrono::nanoseconds timeout) = 0;
    // Runs the work its executors left for points now reached (frames to show); under the GPU
    // lock.
    virtual void settle() = 0;
};

// ---- Executor: runs recorded commands on some device; the CPU one works in memory ----
class Executor {
public:
    virtual ~Executor() = default;
    virtual const char* name() const = 0;
    // Whether the device drawing for this executor is a software rasteriser.
    virtual bool software_rasteriser() const { return false; }
    // Runs the commands of one list in order; states were validated by the queue. A device
    // executor submits them and returns at once; the CPU one has run them when it returns.
    virtual void execute(const RecordedList& list) = 0;
    // The device's timeline, null where work is done when `execute` returns.
    virtual std::shared_ptr<DeviceTimeline> timeline() { return nullptr; }
    // The point on the timeline at which everything submitted so far is done.
    virtual std::uint64_t submitted_point() const { return 0; }
    // Shows a back buffer in the window, then copies it into `next` (the following back buffer)
    // when one is given.
    virtual void present(ResourceImpl& back_buffer, SDL_Window* window, ResourceImpl* next) = 0;
    // Memory that the back buffers of a swap chain of `desc` on `window` may all lie in: the
    // window surface's own, so a present only asks the window system to show it. Null where
    // each buffer needs memory of its own.
    virtual std::shared_ptr<ExecutorObject> window_memory(SDL_Window*,
                                                          const DXGI_SWAP_CHAIN_DESC1&) {
        return nullptr;
    }
    // Gives a new resource its memory, zeroed; false when it cannot be had.
    virtual bool allocate(ResourceImpl& resource) { return resource.allocate_cpu_memory(); }
    // Copies one subresource (sample 0) as tight rows.
    virtual bool read(ResourceImpl& resource, UINT subresource, std::vector<std::uint8_t>& out);
    // Fills a presented back buffer with the poison byte.
    virtual void poison(ResourceImpl& resource);
    // Whether the device can make targets of `format` with `count` samples.
    virtual bool supports_samples(DXGI_FORMAT, UINT) const { return true; }
    // Whether the device it runs on was lost: nothing submitted since has run.
    virtual bool lost() const { return false; }
};
// The CPU executor (testing library).
std::unique_ptr<Executor> create_cpu_executor();
// The Vulkan executor, or null with the reason when no usable Vulkan 1.3 device can be had.
std::unique_ptr<Executor> create_vulkan_executor(std::string& reason);
// Shows tight or pitched 32-bit pixels in the window through its SDL surface.
void present_pixels(SDL_Window* window, const std::uint8_t* pixels, UINT width, UINT height,
                    UINT pitch, DXGI_FORMAT format);

// ---- Device ----
class DeviceImpl final : public ComObject<ID3D12Device> {
public:
    explicit DeviceImpl(std::unique_ptr<Executor> executor);
    ~DeviceImpl() override;
    HRESULT QueryInterface(REFIID riid, void** out) override;
    HRESULT SetName(LPCWSTR) override { return S_OK; }
    UINT GetNodeCount() override { return 1; }
    HRESULT CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid,
                               void** queue) override;
    HRESULT CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid,
                                   void** allocator) override;
    HRESULT CreateGraphicsPipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC* desc, REFIID riid,
                                        void** pipeline_state) override;
    HRESULT CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid,
                                       void** pipeline_state) override;
    HRESULT CreateCommandList(UINT node_mask, D3D12_COMMAND_LIST_TYPE type,
                              ID3D12CommandAllocator* allocator, ID3D12PipelineState* initial_state,
                              REFIID riid, void** command_list) override;
    HRESULT CheckFeatureSupport(D3D12_FEATURE feature, void* data, UINT data_size) override;
    HRESULT CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, REFIID riid,
                                 void** heap) override;
    UINT GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) override;
    HRESULT CreateRootSignature(UINT node_mask, const void* blob, SIZE_T blob_size, REFIID riid,
                                void** root_signature) override;
    void CreateConstantBufferView(const D3D12_CONSTANT_BUFFER_VIEW_DESC* desc,
                                  D3D12_CPU_DESCRIPTOR_HANDLE dest) override;
    void CreateShaderResourceView(ID3D12Resource* resource,
                                  const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                  D3D12_CPU_DESCRIPTOR_HANDLE dest) override;
    void CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource* counter,
                                   const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                   D3D12_CPU_DESCRIPTOR_HANDLE dest) override;
    void CreateRenderTargetView(ID3D12Resource* resource, const D3D12_RENDER_TARGET_VIEW_DESC* desc,
                                D3D12_CPU_DESCRIPTOR_HANDLE dest) override;
    void CreateDepthStencilView(ID3D12Resource* resource, const D3D12_DEPTH_STENCIL_VIEW_DESC* desc,
                                D3D12_CPU_DESCRIPTOR_HANDLE dest) override;
    void CreateSampler(const D3D12_SAMPLER_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE dest) override;
    void CopyDescriptorsSimple(UINT count, D3D12_CPU_DESCRIPTOR_HANDLE dest_start,
                               D3D12_CPU_DESCRIPTOR_HANDLE src_start,
                               D3D12_DESCRIPTOR_HEAP_TYPE type) override;
    HRESULT CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap_properties,
                                    D3D12_HEAP_FLAGS heap_flags, const D3D12_RESOURCE_DESC* desc,
                                    D3D12_RESOURCE_STATES initial_state,
                                    const D3D12_CLEAR_VALUE* clear_value, REFIID riid,
                                    void** resource) override;
    HRESULT CreateFence(UINT64 initial_value, D3D12_FENCE_FLAGS flags, REFIID riid,
                        void** fence) override;
    // A device whose executor lost its own device is removed: its fences complete, and this
    // says why the work did not.
    HRESULT GetDeviceRemovedReason() override {
        return executor_->lost() ? DXGI_ERROR_DEVICE_REMOVED : S_OK;
    }
    void GetCopyableFootprints(const D3D12_RESOURCE_DESC* desc, UINT first_subresource,
                               UINT num_subresources, UINT64 base_offset,
                               D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts, UINT* num_rows,
                               UINT64* row_size_in_bytes, UINT64* total_bytes) override;

    Executor& executor() { return *executor_; }
    const char* executor_name() const { return executor_->name(); }
    bool software_rasteriser() const { return executor_->software_rasteriser(); }

private:
    std::unique_ptr<Executor> executor_;
};

// ---- Fences, events and queues (fences.cpp) ----
class FenceImpl final : public DeviceChild<ID3D12Fence> {
public:
    FenceImpl(DeviceImpl* device, UINT64 initial);
    ~FenceImpl() override;
    HRESULT QueryInterface(REFIID riid, void** out) override;
    UINT64 GetCompletedValue() override;
    HRESULT SetEventOnCompletion(UINT64 value, HANDLE event) override;
    HRESULT Signal(UINT64 value) override;

    void complete(UINT64 value);  // the GPU timeline reached `value`
    UINT64 value() const { return completed_.load(); }
    std::atomic<bool> cpu_signalled{false};

    // A queue's signal submitted to a device: the fence takes `value` once `timeline` reaches
    // `point`, and the queue's submissions up to `seq` are then done.
    void signal_at(UINT64 value, std::uint64_t point, std::shared_ptr<DeviceTimeline> timeline,
                   QueueImpl* queue, UINT64 seq);
    // Completes the signals their devices have finished; true when one was.
    bool update();
    // Whether a queue on `timeline` may run past a wait for `value`: the fence has it, or a
    // signal to it was submitted before on the same device, whose queue runs in order.
    bool passes(UINT64 value, const DeviceTimeline* timeline);
    // Whether a submitted signal will raise the fence to `value` or beyond.
    bool device_signal_pending(UINT64 value);
    // Waits up to `timeout` for the device to finish a submitted signal reaching `value`; false
    // at once when none is pending.
    bool wait_device(UINT64 value, std::chrono::nanoseconds timeout);

private:
    struct DeviceSignal {
        UINT64 value;
        std::uint64_t point;
        std::shared_ptr<DeviceTimeline> timeline;
        QueueImpl* queue;
        UINT64 seq;
    };
    std::atomic<UINT64> completed_;
    std::mutex signals_mutex_;
    std::deque<DeviceSignal> device_signals_;  // in the order they were submitted
};
// The application has seen `fence` reach `value`: work submitted before its signal is done.
void observe_fence(FenceImpl* fence, UINT64 value);
// Whether any queued signal will still raise `fence` to `value` or beyond.
bool signal_pending(FenceImpl* fence, UINT64 value);
// Arms an event for a fence value; the event is set when the fence gets there.
void arm_event(HANDLE event, FenceImpl* fence, UINT64 value);
void fire_events(FenceImpl* fence, UINT64 value);
void forget_fence(FenceImpl* fence);    // events armed on it
void forget_signals(FenceImpl* fence);  // its completed signals
bool valid_event(HANDLE event);

class AllocatorImpl final : public DeviceChild<ID3D12CommandAllocator> {
public:
    AllocatorImpl(DeviceImpl* device, D3D12_COMMAND_LIST_TYPE type)
        : DeviceChild(device), type(type) {}
    HRESULT QueryInterface(REFIID riid, void** out) override;
    HRESULT Reset() override;
    const D3D12_COMMAND_LIST_TYPE type;
    std::atomic<int> recording{0};  // lists recording into it now
    std::atomic<int> inflight{0};   // submissions of its lists not yet seen complete
};

class QueueImpl final : public DeviceChild<ID3D12CommandQueue> {
public:
    QueueImpl(DeviceImpl* device, const D3D12_COMMAND_QUEUE_DESC& desc);
    ~QueueImpl() override;
    HRESULT QueryInterface(REFIID riid, void** out) override;
    void ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) override;
    HRESULT Signal(ID3D12Fence* fence, UINT64 value) override;
    HRESULT Wait(ID3D12Fence* fence, UINT64 value) override;
    D3D12_COMMAND_QUEUE_DESC GetDesc() override { return desc_; }
    // Queues a present of a swap chain's buffer behind the work submitted so far.
    void enqueue_present(SwapChainImpl* swap_chain, ResourceImpl* buffer, SDL_Window* window,
                         ResourceImpl* next);

private:
    D3D12_COMMAND_QUEUE_DESC desc_;
};

// ---- Command lists (command_list.cpp) ----
class CommandListImpl final : public DeviceChild<ID3D12GraphicsCommandList> {
public:
    CommandListImpl(DeviceImpl* device, D3D12_COMMAND_LIST_TYPE type, AllocatorImpl* allocator,
                    ID3D12PipelineState* initial);
    ~CommandListImpl() override;
    HRESULT QueryInterface(REFIID riid, void** out) override;
    D3D12_COMMAND_LIST_TYPE GetType() override { return type_; }
    HRESULT Close() override;
    HRESULT Reset(ID3D12CommandAllocator* allocator, ID3D12PipelineState* initial_state) override;
    void ClearState(ID3D12PipelineState* pipeline_state) override;
    void DrawInstanced(UINT vertex_count, UINT instance_count, UINT start_vertex,
                       UINT start_instance) override;
    void DrawIndexedInstanced(UINT index_count, UINT instance_count, UINT start_index,
                              INT base_vertex, UINT start_instance) override;
    void Dispatch(UINT x, UINT y, UINT z) override;
    void CopyBufferRegion(ID3D12Resource* dst, UINT64 dst_offset, ID3D12Resource* src,
                          UINT64 src_offset, UINT64 num_bytes) override;
    void CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dst, UINT dst_x, UINT dst_y,
                           UINT dst_z, const D3D12_TEXTURE_COPY_LOCATION* src,
                           const D3D12_BOX* src_box) override;
    void CopyResource(ID3D12Resource* dst, ID3D12Resource* src) override;
    void ResolveSubresource(ID3D12Resource* dst, UINT dst_subresource, ID3D12Resource* src,
                            UINT src_subresource, DXGI_FORMAT format) override;
    void IASetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY topology) override;
    void RSSetViewports(UINT count, const D3D12_VIEWPORT* viewports) override;
    void RSSetScissorRects(UINT count, const D3D12_RECT* rects) override;
    void OMSetBlendFactor(const FLOAT blend_factor[4]) override;
    void OMSetStencilRef(UINT stencil_ref) override;
    void SetPipelineState(ID3D12PipelineState* pipeline_state) override;
    void ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) override;
    void SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) override;
    void SetComputeRootSignature(ID3D12RootSignature* root_signature) override;
    void SetGraphicsRootSignature(ID3D12RootSignature* root_signature) override;
    void SetComputeRootDescriptorTable(UINT index, D3D12_GPU_DESCRIPTOR_HANDLE base) override;
    void SetGraphicsRootDescriptorTable(UINT index, D3D12_GPU_DESCRIPTOR_HANDLE base) override;
    void SetComputeRoot32BitConstant(UINT index, UINT value, UINT offset) override;
    void SetGraphicsRoot32BitConstant(UINT index, UINT value, UINT offset) override;
    void SetComputeRoot32BitConstants(UINT index, UINT count, const void* values,
                                      UINT offset) override;
    void SetGraphicsRoot32BitConstants(UINT index, UINT count, const void* values,
                                       UINT offset) override;
    void SetComputeRootConstantBufferView(UINT index, D3D12_GPU_VIRTUAL_ADDRESS address) override;
    void SetGraphicsRootConstantBufferView(UINT index, D3D12_GPU_VIRTUAL_ADDRESS address) override;
    void SetComputeRootShaderResourceView(UINT index, D3D12_GPU_VIRTUAL_ADDRESS address) override;
    void SetGraphicsRootShaderResourceView(UINT index, D3D12_GPU_VIRTUAL_ADDRESS address) override;
    void SetComputeRootUnorderedAccessView(UINT index, D3D12_GPU_VIRTUAL_ADDRESS address) override;
    void SetGraphicsRootUnorderedAccessView(UINT index, D3D12_GPU_VIRTUAL_ADDRESS address) override;
    void IASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW* view) override;
    void IASetVertexBuffers(UINT start_slot, UINT count,
                            const D3D12_VERTEX_BUFFER_VIEW* views) override;
    void OMSetRenderTargets(UINT count, const D3D12_CPU_DESCRIPTOR_HANDLE* rtvs,
                            BOOL single_handle_to_range,
                            const D3D12_CPU_DESCRIPTOR_HANDLE* dsv) override;
    void ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE dsv, D3D12_CLEAR_FLAGS flags,
                               FLOAT depth, UINT8 stencil, UINT rect_count,
                               const D3D12_RECT* rects) override;
    void ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE rtv, const FLOAT colour[4],
                               UINT rect_count, const D3D12_RECT* rects) override;

    bool is_open() const { return open_; }
    // Hands the closed list's commands to a submission (the list keeps its own copy).
    std::shared_ptr<RecordedList> recorded() const { return recorded_; }

private:
    void begin(AllocatorImpl* allocator);
    void fail(const std::string& message);  // a recording error: reported, and Close fails
    bool writable(const char* method);
    void use(ResourceImpl* resource);
    void set_root_signature(bool compute, ID3D12RootSignature* root_signature);
    void set_root_argument(bool compute, UINT index, RootArgument argument, UINT offset,
                           const char* method);
    bool validate_draw(const char* method, bool indexed);
    void record_draw(bool indexed, UINT count, UINT instances, UINT start, INT base_vertex,
                     UINT start_instance);
    bool check_location(const D3D12_TEXTURE_COPY_LOCATION* location, const char* which);
    int errors_ = 0;
    std::unordered_set<ResourceImpl*> used_;

    D3D12_COMMAND_LIST_TYPE type_;
    AllocatorImpl* allocator_ = nullptr;
    bool open_ = true;
    std::shared_ptr<RecordedList> recording_;
    std::shared_ptr<RecordedList> recorded_;
    BoundState graphics_;
    BoundState compute_;
    std::vector<bool> graphics_set_, compute_set_;
    bool graphics_pipeline_ = false;  // the bound pipeline state is a graphics one
};
CommandListImpl* as_command_list(ID3D12CommandList* list);

// ---- Swap chain (swap_chain.cpp) ----
class SwapChainImpl final : public ComObject<IDXGISwapChain3> {
public:
    SwapChainImpl(QueueImpl* queue, SDL_Window* window, const DXGI_SWAP_CHAIN_DESC1& desc);
    ~SwapChainImpl() override;
    HRESULT QueryInterface(REFIID riid, void** out) override;
    HRESULT Present(UINT sync_interval, UINT flags) override;
    HRESULT GetBuffer(UINT buffer, REFIID riid, void** surface) override;
    HRESULT ResizeBuffers(UINT buffer_count, UINT width, UINT height, DXGI_FORMAT format,
                          UINT flags) override;
    HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) override;
    UINT GetCurrentBackBufferIndex() override { return index_; }
    bool create_buffers();
    // Flip-discard leaves a presented buffer undefined; flip-sequential keeps it as shown.
    bool discards() const { return desc_.SwapEffect == DXGI_SWAP_EFFECT_FLIP_DISCARD; }

private:
    void release_buffers();
    void wait_for_vertical_blank(UINT sync_interval);
    QueueImpl* queue_;
    SDL_Window* window_;
    DXGI_SWAP_CHAIN_DESC1 desc_;
    std::vector<ResourceImpl*> buffers_;
    UINT index_ = 0;
    std::chrono::steady_clock::time_point last_blank_{};
};

// When a present with `sync_interval` (1 to 4) shows: the interval-th vertical blank after `now`
// on a display refreshing every `period`, its blanks counted from the clock's epoch, and never
// earlier than `interval` blanks after the previous present's.
std::chrono::steady_clock::time_point
vertical_blank_after(std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::duration period, UINT sync_interval,
                     std::chrono::steady_clock::time_point previous);

// ---- The GPU timeline (fences.cpp) ----
// Everything that runs "on the GPU" (executions, signals, waits, presents) runs under this lock.
std::recursive_mutex& gpu_mutex();
// Runs up to `max_items` queued items (what the manual GPU holds back); how many ran.
std::size_t run_timeline(std::size_t max_items);
std::size_t timeline_items();
// Validates the resource states a list's commands need and applies its barriers; false when a
// command must not run (reported).
void validate_states(const RecordedList& list);
void decay_states(const RecordedList& list);

}  // namespace tv::d3d12_layer::detail
