// device.cpp: the device and its object factories, views, feature queries and footprints.
#include "backends/d3d12/platform/layer_internal.h"

#include <new>

namespace tv::d3d12_layer::detail {

// Answers through the device's own QueryInterface, so on success the caller owns a new reference
// and must release it.
template <typename Base> HRESULT DeviceChild<Base>::GetDevice(REFIID riid, void** out) {
    return device_->QueryInterface(riid, out);
}
// The member above is defined in this source file, so it must be instantiated here for each
// interface the layer implements. A new kind of device child needs a line too, or linking can
// fail.
template class DeviceChild<ID3D12Resource>;
template class DeviceChild<ID3D12DescriptorHeap>;
template class DeviceChild<ID3D12Fence>;
template class DeviceChild<ID3D12CommandAllocator>;
template class DeviceChild<ID3D12CommandQueue>;
template class DeviceChild<ID3D12GraphicsCommandList>;
template class DeviceChild<ID3D12RootSignature>;
template class DeviceChild<ID3D12PipelineState>;

HRESULT BlobImpl::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (iid_matches<IUnknown, ID3D10Blob>(riid)) {
        AddRef();
        *out = static_cast<ID3DBlob*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// Copies the bytes, so the caller's buffer may go away. The blob is returned with the reference it
// was created with, which the caller has to release.
ID3DBlob* make_blob(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return new BlobImpl(std::vector<std::uint8_t>(bytes, bytes + size));
}

ID3DBlob* make_text_blob(const std::string& text) {
    // The terminating zero is part of the blob, so its pointer can be read as a C string: "ab"
    // makes a blob of 3 bytes.
    return make_blob(text.c_str(), text.size() + 1);
}

namespace {

// Hands a new object out through riid, or releases it.
template <typename Object> HRESULT hand_out(Object* object, REFIID riid, void** out) {
    if (!out) {
        object->Release();
        return S_FALSE;  // the platform's answer to a creation that only checks its arguments
    }
    HRESULT hr = object->QueryInterface(riid, out);
    object->Release();
    return hr;
}

std::string view_of(ID3D12Resource* r) { return strf("%p", static_cast<void*>(r)); }

}  // namespace

namespace {
// Chosen once: a device runs all its lists on one executor, the Vulkan one unless a test names
// another. Without a Vulkan device there is no device: nothing stands in that draws nothing.
std::unique_ptr<Executor> choose_executor(std::string& reason) {
    if (TestingHooks* t = switches().testing.load())
        if (std::unique_ptr<Executor> named = t->named_executor()) return named;
    return create_vulkan_executor(reason);
}

// One string per thread, so devices created in parallel do not overwrite each other's reason. It
// must be read on the thread that made the failing call.
std::string& device_failure() {
    thread_local std::string reason;
    return reason;
}
}  // namespace

// The device owns its executor, which therefore lives exactly as long as the device.
DeviceImpl::DeviceImpl(std::unique_ptr<Executor> executor) : executor_(std::move(executor)) {}
DeviceImpl::~DeviceImpl() = default;

// Follows the COM rules: a reference is added only on a match, and out is set to null otherwise,
// so the caller never sees a stale pointer.
HRESULT DeviceImpl::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (iid_matches<IUnknown, ID3D12Object, ID3D12Device>(riid)) {
        AddRef();
        *out = static_cast<ID3D12Device*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT DeviceImpl::CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid,
                                       void** out) {
    log_call("CreateCommandQueue");
    // The create calls share this pattern: log first, then let injected() fail the call before any
    // argument is checked. An injected failure therefore shows in the log but leaves no object
    // behind.
    if (HRESULT hr = injected("ID3D12Device", "CreateCommandQueue"); FAILED(hr)) return hr;
    // Bundles run only from inside another list, so no queue can have that type.
    if (!desc || desc->Type == D3D12_COMMAND_LIST_TYPE_BUNDLE) return E_INVALIDARG;
    return hand_out(new QueueImpl(this, *desc), riid, out);
}

HRESULT DeviceImpl::CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void** out) {
    log_call("CreateCommandAllocator");
    if (HRESULT hr = injected("ID3D12Device", "CreateCommandAllocator"); FAILED(hr)) return hr;
    return hand_out(new AllocatorImpl(this, type), riid, out);
}

HRESULT DeviceImpl::CreateCommandList(UINT, D3D12_COMMAND_LIST_TYPE type,
                                      ID3D12CommandAllocator* allocator,
                                      ID3D12PipelineState* initial, REFIID riid, void** out) {
    log_call("CreateCommandList");
    if (HRESULT hr = injected("ID3D12Device", "CreateCommandList"); FAILED(hr)) return hr;
    // The cast yields null both for a null pointer and for an allocator that is not this layer's,
    // so one test covers the two.
    auto* a = dynamic_cast<AllocatorImpl*>(allocator);
    if (!a) {
        report("CreateCommandList: no command allocator of this layer.");
        return E_INVALIDARG;
    }
    if (a->type != type) {
        report("CreateCommandList: the allocator has another list type.");
        return E_INVALIDARG;
    }
    // An allocator can back one recording list at a time. A new list starts out recording, so the
    // allocator must be free already at creation.
    if (a->recording.load() > 0) {
        report("CreateCommandList: the allocator already has a list recording into it.");
        return E_INVALIDARG;
    }
    // The initial pipeline state may be null; it is handed on unchecked.
    return hand_out(new CommandListImpl(this, type, a, initial), riid, out);
}

HRESULT DeviceImpl::CheckFeatureSupport(D3D12_FEATURE feature, void* data, UINT size) {
    if (HRESULT hr = injected("ID3D12Device", "CheckFeatureSupport"); FAILED(hr)) return hr;
    // Multisample quality is the one query answered here. Others get E_INVALIDARG, so a caller has
    // to treat that as not supported.
    if (feature != D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS) return E_INVALIDARG;
    if (!data || size != sizeof(D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS)) return E_INVALIDARG;
    auto* q = static_cast<D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS*>(data);
    FormatInfo info = format_info(q->Format);
    bool usable = info.renderable || info.depth;
    // Three conditions must hold: the format can be drawn to, the layer accepts the count for it,
    // and this device's executor can do it. The answer is 1 or 0 levels, so quality 0 is the only
    // one on offer.
    q->NumQualityLevels = usable && sample_count_supported(q->Format, q->SampleCount) &&
                                  executor_->supports_samples(q->Format, q->SampleCount)
                              ? 1
                              : 0;
    // Counts outside 1 to 32 get 0 whatever was worked out above. The call still succeeds, since
    // unsupported is a valid answer.
    if (q->SampleCount == 0 || q->SampleCount > 32) q->NumQualityLevels = 0;
    return S_OK;
}

HRESULT DeviceImpl::CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, REFIID riid,
                                         void** out) {
    log_call("CreateDescriptorHeap", desc ? strf("type %d, %u descriptors, flags %d", desc->Type,
                                                 desc->NumDescriptors, desc->Flags)
                                          : std::string());
    if (HRESULT hr = injected("ID3D12Device", "CreateDescriptorHeap"); FAILED(hr)) return hr;
    // An increment of 0 marks a heap type that descriptor_increment does not know.
    if (!desc || desc->NumDescriptors == 0 || descriptor_increment(desc->Type) == 0)
        return E_INVALIDARG;
    // Shaders never read RTV and DSV descriptors through a table; they are used only from CPU
    // handles while recording.
    if ((desc->Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE) &&
        (desc->Type == D3D12_DESCRIPTOR_HEAP_TYPE_RTV ||
         desc->Type == D3D12_DESCRIPTOR_HEAP_TYPE_DSV)) {
        report("CreateDescriptorHeap: RTV and DSV heaps cannot be shader-visible.");
        return E_INVALIDARG;
    }
    // The limit holds only for shader-visible heaps; a CPU-only sampler heap may be larger.
    if (desc->Type == D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER &&
        (desc->Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE) && desc->NumDescriptors > 2048) {
        report(
            "CreateDescriptorHeap: a shader-visible sampler heap holds at most 2048 descriptors.");
        return E_INVALIDARG;
    }
    // A ceiling of the layer, reported as lack of memory instead of bad arguments. It is checked
    // before the heap is built, so a huge count allocates nothing.
    if (desc->NumDescriptors > 1000000) return E_OUTOFMEMORY;
    return hand_out(new HeapImpl(this, *desc), riid, out);
}

UINT DeviceImpl::GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) {
    return descriptor_increment(type);
}

HRESULT DeviceImpl::CreateRootSignature(UINT, const void* blob, SIZE_T size, REFIID riid,
                                        void** out) {
    log_call("CreateRootSignature");
    if (HRESULT hr = injected("ID3D12Device", "CreateRootSignature"); FAILED(hr)) return hr;
    RootLayout layout;
    // Parsing fills layout, which later binding can use without reading the blob again.
    if (!blob || !parse_root_signature(blob, size, layout)) {
        report("CreateRootSignature: the blob is not a serialised root signature.");
        return E_INVALIDARG;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(blob);
    // The signature keeps its own copy of the serialised bytes beside the parsed layout, so the
    // application may free its blob at once.
    return hand_out(new RootSignatureImpl(this, std::move(layout),
                                          std::vector<std::uint8_t>(bytes, bytes + size)),
                    riid, out);
}

// View creation returns nothing in the API, so mistakes can only be reported. This one writes the
// descriptor even after a report; a null desc gives an empty view of the CBV kind.
void DeviceImpl::CreateConstantBufferView(const D3D12_CONSTANT_BUFFER_VIEW_DESC* desc,
                                          D3D12_CPU_DESCRIPTOR_HANDLE dest) {
    Descriptor d;
    d.kind = DescriptorKind::cbv;
    if (desc) {
        d.has_view_desc = true;
        d.cbv = *desc;
        // A size of 300 leaves 44 and is reported, while 256 and 512 pass.
        if (desc->SizeInBytes % 256 != 0)
            report("CreateConstantBufferView: the size must be a multiple of 256 bytes.");
        UINT64 offset = 0;
        // Address 0 is a null view and draws no report. Any other address has to be traced back to
        // the buffer that contains it, because the description holds no resource pointer.
        if (desc->BufferLocation != 0) {
            d.resource = resource_at_address(desc->BufferLocation, &offset);
            if (!d.resource)
                report("CreateConstantBufferView: the address lies in no live buffer.");
            else
                d.resource_serial = d.resource->serial();
        }
    }
    write_descriptor(dest, d, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, "CreateConstantBufferView");
}

void DeviceImpl::CreateShaderResourceView(ID3D12Resource* resource,
                                          const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                          D3D12_CPU_DESCRIPTOR_HANDLE dest) {
    Descriptor d;
    d.kind = DescriptorKind::srv;
    // A null resource is allowed and makes a null view, but only with a description: nothing else
    // would give its format and dimension.
    d.resource = as_resource(resource);
    if (d.resource) d.resource_serial = d.resource->serial();
    if (!d.resource && !desc) {
        report("CreateShaderResourceView: a null resource needs a view description.");
        return;
    }
    // This is reported but the view is still written, unlike the early return above.
    if (d.resource && (d.resource->desc().Flags & D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE))
        report("CreateShaderResourceView: the resource denies shader-resource views.");
    if (desc) {
        d.has_view_desc = true;
        d.srv = *desc;
    }
    write_descriptor(dest, d, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, "CreateShaderResourceView");
}

// The counter resource is ignored. A null resource makes a null view, while a resource without the
// needed flag returns before the write and leaves the old descriptor in place.
void DeviceImpl::CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource*,
                                           const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                           D3D12_CPU_DESCRIPTOR_HANDLE dest) {
    Descriptor d;
    d.kind = DescriptorKind::uav;
    d.resource = as_resource(resource);
    if (d.resource) {
        d.resource_serial = d.resource->serial();
        if (!(d.resource->desc().Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS)) {
            report("CreateUnorderedAccessView: the resource was created without "
                   "ALLOW_UNORDERED_ACCESS.");
            return;
        }
    }
    if (desc) {
        d.has_view_desc = true;
        d.uav = *desc;
    }
    write_descriptor(dest, d, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, "CreateUnorderedAccessView");
}

void DeviceImpl::CreateRenderTargetView(ID3D12Resource* resource,
                                        const D3D12_RENDER_TARGET_VIEW_DESC* desc,
                                        D3D12_CPU_DESCRIPTOR_HANDLE dest) {
    log_call("CreateRenderTargetView", view_of(resource));
    Descriptor d;
    d.kind = DescriptorKind::rtv;
    d.resource = as_resource(resource);
    // Unlike shader-resource and unordered-access views, this layer takes no null render target
    // views: the destination keeps what it held.
    if (!d.resource) {
        report("CreateRenderTargetView: no resource.");
        return;
    }
    d.resource_serial = d.resource->serial();
    if (!(d.resource->desc().Flags & D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET)) {
        report("CreateRenderTargetView: the resource was created without ALLOW_RENDER_TARGET.");
        return;
    }
    // Without a description the view takes its format from the resource, as the clear in the CPU
    // executor does when has_view_desc is false.
    if (desc) {
        d.has_view_desc = true;
        d.rtv = *desc;
    }
    write_descriptor(dest, d, D3D12_DESCRIPTOR_HEAP_TYPE_RTV, "CreateRenderTargetView");
}

void DeviceImpl::CreateDepthStencilView(ID3D12Resource* resource,
                                        const D3D12_DEPTH_STENCIL_VIEW_DESC* desc,
                                        D3D12_CPU_DESCRIPTOR_HANDLE dest) {
    log_call("CreateDepthStencilView", view_of(resource));
    Descriptor d;
    d.kind = DescriptorKind::dsv;
    d.resource = as_resource(resource);
    if (!d.resource) {
        report("CreateDepthStencilView: no resource.");
        return;
    }
    d.resource_serial = d.resource->serial();
    // The flag is tested before the write, so a depth view in a heap comes from a resource that
    // allows depth use.
    if (!(d.resource->desc().Flags & D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL)) {
        report("CreateDepthStencilView: the resource was created without ALLOW_DEPTH_STENCIL.");
        return;
    }
    if (desc) {
        d.has_view_desc = true;
        d.dsv = *desc;
    }
    write_descriptor(dest, d, D3D12_DESCRIPTOR_HEAP_TYPE_DSV, "CreateDepthStencilView");
}

void DeviceImpl::CreateSampler(const D3D12_SAMPLER_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE dest) {
    if (!desc) return;
    // Only the plain anisotropic filter is tested. A value out of range is reported, but the
    // sampler is still written as given.
    if (desc->Filter == D3D12_FILTER_ANISOTROPIC &&
        (desc->MaxAnisotropy < 1 || desc->MaxAnisotropy > 16))
        report("CreateSampler: an anisotropic sampler needs MaxAnisotropy from 1 to 16.");
    Descriptor d;
    d.kind = DescriptorKind::sampler;
    d.has_view_desc = true;
    d.sampler = *desc;
    write_descriptor(dest, d, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, "CreateSampler");
}

// Both ranges are checked in full before anything moves, so a call copies either all count
// descriptors or none.
void DeviceImpl::CopyDescriptorsSimple(UINT count, D3D12_CPU_DESCRIPTOR_HANDLE dest,
                                       D3D12_CPU_DESCRIPTOR_HANDLE src,
                                       D3D12_DESCRIPTOR_HEAP_TYPE type) {
    UINT di = 0, si = 0;
    // Finds the heap that owns each handle and the descriptor's index in it; the range check below
    // is made in these indices.
    HeapImpl* dh = heap_of_cpu_handle(dest, &di);
    HeapImpl* sh = heap_of_cpu_handle(src, &si);
    if (!dh || !sh) {
        report("CopyDescriptorsSimple: a handle is not a descriptor of any heap.");
        return;
    }
    if (dh->desc().Type != type || sh->desc().Type != type) {
        report("CopyDescriptorsSimple: the heaps are not of the type named.");
        return;
    }
    if (sh->shader_visible())
        report("CopyDescriptorsSimple: the source heap is shader-visible (write-combined memory "
               "that the CPU must not read).");
    // Widened to 64 bits because a 32-bit sum could wrap: index 1 plus 0xffffffff would give 0 and
    // pass.
    if (di + static_cast<UINT64>(count) > dh->desc().NumDescriptors ||
        si + static_cast<UINT64>(count) > sh->desc().NumDescriptors) {
        report("CopyDescriptorsSimple: the range runs past the end of a heap.");
        return;
    }
    // Goes through a temporary so that the two heap locks are never held together. Two threads
    // copying in opposite directions cannot block each other, a copy within one heap does not lock
    // its mutex twice, and overlapping ranges come out right.
    std::vector<Descriptor> copy;
    {
        std::lock_guard<std::mutex> lock(sh->mutex);
        copy.assign(sh->descriptors.begin() + si, sh->descriptors.begin() + si + count);
    }
    std::lock_guard<std::mutex> lock(dh->mutex);
    std::copy(copy.begin(), copy.end(), dh->descriptors.begin() + di);
}

// Checks the heap, then the rules for buffers or textures, and creates the object only after all
// of them pass. Each refusal reports its own reason, since E_INVALIDARG alone tells the caller
// little. The heap flags and the optimised clear value are ignored.
HRESULT DeviceImpl::CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS,
                                            const D3D12_RESOURCE_DESC* desc,
                                            D3D12_RESOURCE_STATES initial, const D3D12_CLEAR_VALUE*,
                                            REFIID riid, void** out) {
    // Guarded so that the arguments are formatted only when someone reads the log.
    if (call_log_enabled() && desc)
        log_callf("CreateCommittedResource",
                  "heap %d, dimension %d, %llux%u, format %d, %u samples", heap ? heap->Type : 0,
                  desc->Dimension, static_cast<unsigned long long>(desc->Width), desc->Height,
                  desc->Format, desc->SampleDesc.Count);
    if (HRESULT hr = injected("ID3D12Device", "CreateCommittedResource"); FAILED(hr)) return hr;
    if (!heap || !desc) return E_INVALIDARG;
    auto fail = [](const char* text) {
        reportf("CreateCommittedResource: %s", text);
        return E_INVALIDARG;
    };
    if (heap->Type != D3D12_HEAP_TYPE_DEFAULT && heap->Type != D3D12_HEAP_TYPE_UPLOAD &&
        heap->Type != D3D12_HEAP_TYPE_READBACK)
        return fail("only DEFAULT, UPLOAD and READBACK heaps are supported.");
    // Upload and readback heaps tie a resource to one state, because the CPU works on that memory
    // directly. Any other starting state is refused.
    if (heap->Type == D3D12_HEAP_TYPE_UPLOAD && initial != D3D12_RESOURCE_STATE_GENERIC_READ)
        return fail("a resource in an UPLOAD heap must start in GENERIC_READ.");
    if (heap->Type == D3D12_HEAP_TYPE_READBACK && initial != D3D12_RESOURCE_STATE_COPY_DEST)
        return fail("a resource in a READBACK heap must start in COPY_DEST.");
    if (desc->Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
        // The API describes a buffer as one row of bytes: the width is its size and the other
        // dimensions must be 1.
        if (desc->Width == 0 || desc->Height != 1 || desc->DepthOrArraySize != 1 ||
            desc->MipLevels != 1 || desc->Format != DXGI_FORMAT_UNKNOWN ||
            desc->SampleDesc.Count != 1 || desc->Layout != D3D12_TEXTURE_LAYOUT_ROW_MAJOR)
            return fail(
                "a buffer needs a width, height, depth and mip levels of 1, format UNKNOWN, "
                "one sample and ROW_MAJOR layout.");
        if (desc->Flags &
            (D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET | D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL))
            return fail("a buffer cannot be a render target or depth buffer.");
    } else if (desc->Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D) {
        if (heap->Type != D3D12_HEAP_TYPE_DEFAULT)
            return fail("textures live in DEFAULT heaps; upload and read back through buffers.");
        FormatInfo info = format_info(desc->Format);
        // Zero bytes per block is how format_info marks a format it does not know.
        if (info.bytes_per_block == 0) return fail("the texture format is not supported.");
        if (desc->Width == 0 || desc->Height == 0 ||
            desc->Width > D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION ||
            desc->Height > D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION || desc->DepthOrArraySize == 0)
            return fail("the texture size is outside 1 to 16384.");
        // The copy asks for the full chain, since 0 mip levels means as many as the size allows. A
        // 256x256 texture has 9, from 256 down to 1, so asking for 10 is refused.
        D3D12_RESOURCE_DESC full = *desc;
        full.MipLevels = 0;
        if (desc->MipLevels > mip_count(full)) return fail("more mip levels than the size allows.");
        UINT samples = desc->SampleDesc.Count;
        if (samples == 0) return fail("a sample count of 0.");
        // The same two tests as in CheckFeatureSupport, so a count that query turned down for a
        // format is refused here too.
        if (samples > 1) {
            if (!sample_count_supported(desc->Format, samples) ||
                !executor_->supports_samples(desc->Format, samples))
                return fail("the sample count is not supported for the format.");
            if (desc->MipLevels != 1) return fail("a multisampled texture has one mip level.");
            if (!(desc->Flags & (D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET |
                                 D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL)))
                return fail("a multisampled texture must be a render target or depth buffer.");
        }
        // The flags and the format have to agree in both directions: depth formats cannot be
        // colour targets, and depth use needs a depth format.
        if (info.depth && (desc->Flags & D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET))
            return fail("a depth format cannot be a render target.");
        if ((desc->Flags & D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL) && !info.depth)
            return fail("ALLOW_DEPTH_STENCIL needs a depth format.");
        if ((desc->Flags & D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET) && info.block_size != 1)
            return fail("a block-compressed texture cannot be a render target.");
    } else {
        return fail("only buffers and 2D textures are supported.");
    }
    // Two separate failures: no memory for the object itself, or none for its contents. In the
    // second the object exists already and has to be released.
    auto* r = new (std::nothrow) ResourceImpl(this, *heap, *desc, initial);
    if (!r) return E_OUTOFMEMORY;
    if (!r->allocate()) {
        r->Release();
        return E_OUTOFMEMORY;
    }
    return hand_out(r, riid, out);
}

HRESULT DeviceImpl::CreateFence(UINT64 initial, D3D12_FENCE_FLAGS, REFIID riid, void** out) {
    log_call("CreateFence");
    if (HRESULT hr = injected("ID3D12Device", "CreateFence"); FAILED(hr)) return hr;
    return hand_out(new FenceImpl(this, initial), riid, out);
}

// Fills whichever outputs the caller passed; each may be null. Entry i describes subresource first
// + i, so the arrays need count elements, not first + count.
void DeviceImpl::GetCopyableFootprints(const D3D12_RESOURCE_DESC* desc, UINT first, UINT count,
                                       UINT64 base, D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts,
                                       UINT* rows, UINT64* row_sizes, UINT64* total) {
    Footprints f;
    if (!desc || !compute_footprints(*desc, first, count, base, f)) {
        report("GetCopyableFootprints: the description or the subresource range is invalid.");
        // The API has no return code here, so failure shows as all bits set in every output. A
        // caller that goes on to allocate the total then fails plainly instead of using stale
        // numbers.
        for (UINT i = 0; i < count; ++i) {
            if (layouts)
                layouts[i] = D3D12_PLACED_SUBRESOURCE_FOOTPRINT{
                    ~0ull, {DXGI_FORMAT_UNKNOWN, ~0u, ~0u, ~0u, ~0u}};
            if (rows) rows[i] = ~0u;
            if (row_sizes) row_sizes[i] = ~0ull;
        }
        if (total) *total = ~0ull;
        return;
    }
    for (UINT i = 0; i < count; ++i) {
        if (layouts) layouts[i] = f.layouts[i];
        if (rows) rows[i] = f.rows[i];
        if (row_sizes) row_sizes[i] = f.row_sizes[i];
    }
    if (total) *total = f.total;
}

}  // namespace tv::d3d12_layer::detail

using namespace tv::d3d12_layer::detail;

// The arguments are checked before an executor is chosen, so a wrong call never starts Vulkan. A
// null device pointer still builds an executor and a device, then drops them and returns S_FALSE,
// which makes it a full test of whether creation would work.
HRESULT D3D12CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL level, REFIID riid, void** device) {
    log_call("D3D12CreateDevice");
    device_failure().clear();  // a failure for another reason has none of its own
    if (HRESULT hr = injected("D3D12", "D3D12CreateDevice"); FAILED(hr)) return hr;
    if (adapter) return E_INVALIDARG;  // the layer has only its default adapter
    // Levels up to 12_1 are accepted and not told apart afterwards.
    if (level > D3D_FEATURE_LEVEL_12_1) return E_INVALIDARG;
    apply_debug_switch();
    std::string reason;
    std::unique_ptr<Executor> executor = choose_executor(reason);
    // What the platform answers when no adapter meets the feature level.
    if (!executor) {
        // Kept because the HRESULT cannot carry text; device_creation_failure hands it out.
        device_failure() = reason;
        return DXGI_ERROR_UNSUPPORTED;
    }
    return hand_out(new DeviceImpl(std::move(executor)), riid, device);
}

// Returns a copy of the reason left by this thread's last D3D12CreateDevice. It is empty if that
// call succeeded or was refused for its arguments.
std::string tv::d3d12_layer::device_creation_failure() { return device_failure(); }

// The vector starts zero-filled, so the caller gets size zero bytes to write into, and owns the
// one reference.
HRESULT D3DCreateBlob(SIZE_T size, ID3DBlob** blob) {
    if (!blob) return E_POINTER;
    *blob = new BlobImpl(std::vector<std::uint8_t>(size));
    return S_OK;
}
