// d3d12_renderer_upload.cpp: the buffers of the Direct3D 12 renderer's topic files (committed
// buffers, filled UPLOAD buffers, mapped reads) and its one-off command lists.
#include "backends/d3d12/d3d12_renderer.h"

namespace tv::detail {

HRESULT d3d12_create_buffer(ID3D12Device* device, D3D12_HEAP_TYPE type, uint64_t size,
                            D3D12_RESOURCE_STATES state, ID3D12Resource** out,
                            D3D12_RESOURCE_FLAGS flags) {
    *out = nullptr;
    if (!device || size == 0)
        return E_INVALIDARG;
    D3D12_HEAP_PROPERTIES heap{type, D3D12_CPU_PAGE_PROPERTY_UNKNOWN, D3D12_MEMORY_POOL_UNKNOWN, 1,
                               1};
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
    if (FAILED(hr))
        *out = nullptr;
    return hr;
}

} // namespace tv::detail
