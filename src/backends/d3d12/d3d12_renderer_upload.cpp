// d3d12_renderer_upload.cpp: the buffers of the Direct3D 12 renderer's topic files (committed
// buffers, filled UPLOAD buffers, mapped reads) and its one-off command lists.
#include "backends/d3d12/d3d12_renderer.h"

#include <cstring>
#include <functional>

namespace tv::detail {

// Creates a committed buffer that the caller must release. *out is null after any failure, and a
// size of 0 is refused before the device is asked.
HRESULT d3d12_create_buffer(ID3D12Device* device, D3D12_HEAP_TYPE type, uint64_t size,
                            D3D12_RESOURCE_STATES state, ID3D12Resource** out,
                            D3D12_RESOURCE_FLAGS flags) {
    *out = nullptr;
    if (!device || size == 0) return E_INVALIDARG;
    D3D12_HEAP_PROPERTIES heap{type, D3D12_CPU_PAGE_PROPERTY_UNKNOWN, D3D12_MEMORY_POOL_UNKNOWN, 1,
                               1};
    // Direct3D 12 requires this shape for a buffer: the size in Width, every other extent 1, no
    // format and a row-major layout.
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = size;
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = DXGI_FORMAT_UNKNOWN;
    desc.SampleDesc = {1, 0};
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    desc.Flags = flags;
    HRESULT hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                                 IID_PPV_ARGS(out));
    if (FAILED(hr)) *out = nullptr;
    return hr;
}

// Maps the buffer for the length of fill, which must not keep the pointer. The empty read range
// says the CPU will not read, so fill should only write. written is the number of bytes reported
// as changed on unmapping.
bool d3d12_write_upload(ID3D12Resource* buffer, uint64_t written,
                        const std::function<void(uint8_t*)>& fill) {
    D3D12_RANGE none{0, 0};
    void* mapped = nullptr;
    if (FAILED(buffer->Map(0, &none, &mapped))) return false;
    fill(static_cast<uint8_t*>(mapped));
    D3D12_RANGE range{0, static_cast<SIZE_T>(written)};
    buffer->Unmap(0, &range);
    return true;
}

// capacity sizes the buffer and written covers the part filled now, so a buffer can be larger than
// its first contents. Resources on an UPLOAD heap have to start in GENERIC_READ. If mapping fails,
// the buffer is released and *out is null again.
bool d3d12_create_filled_upload(ID3D12Device* device, uint64_t capacity, uint64_t written,
                                const std::function<void(uint8_t*)>& fill, ID3D12Resource** out) {
    if (FAILED(d3d12_create_buffer(device, D3D12_HEAP_TYPE_UPLOAD, capacity,
                                   D3D12_RESOURCE_STATE_GENERIC_READ, out)))
        return false;
    if (!d3d12_write_upload(*out, written, fill)) {
        (*out)->Release();
        *out = nullptr;
        return false;
    }
    return true;
}

// size must not exceed capacity. With a size of 0 data is not touched and may be null.
bool d3d12_upload_copy(ID3D12Device* device, uint64_t capacity, const void* data, uint64_t size,
                       ID3D12Resource** out) {
    return d3d12_create_filled_upload(
        device, capacity, size,
        [&](uint8_t* mapped) {
            if (size > 0) std::memcpy(mapped, data, size);
        },
        out);
}

// Records a copy of the texture's first subresource into the buffer. The caller must already have
// the texture in COPY_SOURCE and the buffer in COPY_DEST, as no barrier is recorded here.
void d3d12_copy_to_footprint(ID3D12GraphicsCommandList* list, ID3D12Resource* texture,
                             ID3D12Resource* buffer,
                             const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& footprint) {
    D3D12_TEXTURE_COPY_LOCATION to{};
    to.pResource = buffer;
    to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    to.PlacedFootprint = footprint;
    D3D12_TEXTURE_COPY_LOCATION from{};
    from.pResource = texture;
    from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    from.SubresourceIndex = 0;
    list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
}

// The GPU copy into the buffer must have finished before this is called, because mapping does not
// wait for it. read must not keep the pointer.
bool d3d12_read_back(ID3D12Resource* buffer, uint64_t bytes,
                     const std::function<void(const uint8_t*)>& read) {
    D3D12_RANGE range{0, static_cast<SIZE_T>(bytes)};
    void* mapped = nullptr;
    if (FAILED(buffer->Map(0, &range, &mapped))) return false;
    read(static_cast<const uint8_t*>(mapped));
    // An empty range reports that the CPU wrote nothing.
    D3D12_RANGE none{0, 0};
    buffer->Unmap(0, &none);
    return true;
}

// Records and submits a list of its own, which runs before anything the open frame has yet to
// submit. With wait, true means the GPU has finished; without it, true means only that the list
// was submitted.
bool D3D12Renderer::execute_one_off(const std::function<void(ID3D12GraphicsCommandList*)>& record,
                                    bool wait) {
    ID3D12Device* device = context.device;
    ID3D12CommandAllocator* allocator = nullptr;
    ID3D12GraphicsCommandList* list = nullptr;
    if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                              IID_PPV_ARGS(&allocator))))
        return false;
    if (FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                         IID_PPV_ARGS(&list)))) {
        allocator->Release();
        return false;
    }
    record(list);
    // A list that fails to close is not submitted, but it and its allocator are still given up
    // below.
    bool ok = SUCCEEDED(list->Close());
    if (ok) {
        ID3D12CommandList* lists[] = {list};
        context.queue->ExecuteCommandLists(1, lists);
    }
    if (wait) {
        ok = ok && wait_for_device();
        list->Release();
        allocator->Release();
        return ok;
    }
    // Submitted on their own, so the next signal covers them even inside a frame.
    retire_object(list, 0, false);
    // The allocator owns the memory behind the recorded commands, so it has to outlast their
    // execution just as the list does.
    retire_object(allocator, 0, false);
    return ok;
}

}  // namespace tv::detail
