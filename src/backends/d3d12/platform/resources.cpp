// resources.cpp: committed resources in CPU memory, their GPU virtual addresses, formats and the
// copyable footprints every texture copy goes through.
#include "backends/d3d12/platform/layer_internal.h"

#include <algorithm>

namespace tv::d3d12_layer::detail {
namespace {

// Gives resources their layout, memory and GPU addresses, and finds them again by address or
// serial number. A resource enters the live table when constructed; allocate() then works out its
// size, has the device's executor provide the memory and, for a buffer, publishes its address
// range. The destructor takes both entries out, and one mutex guards the two tables. Texture
// layouts come from compute_footprints, whose offsets and pitches the mapping and read-back code
// rely on.
struct AddressSpace {
    std::mutex mutex;
    // Kept in address order, which resource_at_address needs to find the buffer below an address.
    std::map<UINT64, ResourceImpl*> buffers;      // by base address
    std::map<std::uint64_t, ResourceImpl*> live;  // by serial
    // Only grows, so an address is not handed out twice and a stale one cannot reach a newer
    // buffer. Starting above 0 lets a `va_` of 0 mean "no address".
    UINT64 next = 0x0000100000000000ull;
    // Atomic because the constructor takes its number before it locks the mutex.
    std::atomic<std::uint64_t> serial{1};
};

AddressSpace& address_space() {
    // Not deleted, so a resource destroyed during program exit can still remove itself.
    static AddressSpace* a = new AddressSpace;
    return *a;
}

UINT64 align_up(UINT64 value, UINT64 alignment) {
    // Works for any alignment above 0, not just powers of two: with 256, 256 stays 256 and 257
    // becomes 512.
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

FormatInfo format_info(DXGI_FORMAT format) {
    // The values are bytes per block, block edge in texels, depth format, and renderable. BC1 is
    // {8, 4, ...}: 8 bytes for 4 by 4 texels. Uncompressed formats use a block edge of 1, so the
    // same arithmetic serves both.
    switch (format) {
    case DXGI_FORMAT_R32G32B32A32_TYPELESS:
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
    case DXGI_FORMAT_R32G32B32A32_UINT:
    case DXGI_FORMAT_R32G32B32A32_SINT:
        return {16, 1, false, true};
    case DXGI_FORMAT_R32G32B32_FLOAT:
    case DXGI_FORMAT_R32G32B32_UINT:
    case DXGI_FORMAT_R32G32B32_SINT:
        return {12, 1, false, false};
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
    case DXGI_FORMAT_R16G16B16A16_UNORM:
    case DXGI_FORMAT_R16G16B16A16_UINT:
    case DXGI_FORMAT_R32G32_FLOAT:
    case DXGI_FORMAT_R32G32_UINT:
    case DXGI_FORMAT_R32G32_SINT:
        return {8, 1, false, true};
    case DXGI_FORMAT_R10G10B10A2_UNORM:
    case DXGI_FORMAT_R11G11B10_FLOAT:
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
    case DXGI_FORMAT_R8G8B8A8_UINT:
    case DXGI_FORMAT_R8G8B8A8_SNORM:
    case DXGI_FORMAT_R8G8B8A8_SINT:
    case DXGI_FORMAT_R16G16_FLOAT:
    case DXGI_FORMAT_R16G16_UNORM:
    case DXGI_FORMAT_R32_TYPELESS:
    case DXGI_FORMAT_R32_FLOAT:
    case DXGI_FORMAT_R32_UINT:
    case DXGI_FORMAT_R32_SINT:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8X8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
        return {4, 1, false, true};
    case DXGI_FORMAT_D32_FLOAT:
    case DXGI_FORMAT_D24_UNORM_S8_UINT:
        return {4, 1, true, false};
    case DXGI_FORMAT_D16_UNORM:
        return {2, 1, true, false};
    case DXGI_FORMAT_R8G8_UNORM:
    case DXGI_FORMAT_R16_FLOAT:
    case DXGI_FORMAT_R16_UNORM:
    case DXGI_FORMAT_R16_UINT:
        return {2, 1, false, true};
    case DXGI_FORMAT_R8_UNORM:
    case DXGI_FORMAT_R8_UINT:
        return {1, 1, false, true};
    case DXGI_FORMAT_BC1_TYPELESS:
    case DXGI_FORMAT_BC1_UNORM:
    case DXGI_FORMAT_BC1_UNORM_SRGB:
    case DXGI_FORMAT_BC4_UNORM:
        return {8, 4, false, false};
    case DXGI_FORMAT_BC2_UNORM:
    case DXGI_FORMAT_BC3_TYPELESS:
    case DXGI_FORMAT_BC3_UNORM:
    case DXGI_FORMAT_BC3_UNORM_SRGB:
    case DXGI_FORMAT_BC5_UNORM:
    case DXGI_FORMAT_BC7_TYPELESS:
    case DXGI_FORMAT_BC7_UNORM:
    case DXGI_FORMAT_BC7_UNORM_SRGB:
        return {16, 4, false, false};
    default:
        // Callers take 0 bytes per block as "unknown format" and refuse it.
        return {};
    }
}

UINT mip_count(const D3D12_RESOURCE_DESC& desc) {
    if (desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) return 1;
    if (desc.MipLevels != 0) return desc.MipLevels;
    // A MipLevels of 0 asks for the full chain down to one texel: 256 by 64 halves 8 times from
    // 256 to 1, which gives 9 levels.
    UINT64 size = std::max<UINT64>(desc.Width, desc.Height);
    UINT levels = 1;
    while (size > 1) {
        size >>= 1;
        ++levels;
    }
    return levels;
}

UINT subresource_count(const D3D12_RESOURCE_DESC& desc) {
    if (desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) return 1;
    // In a 3D texture DepthOrArraySize is the depth, which does not multiply the subresources.
    UINT arrays = desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D
                      ? 1u
                      : std::max<UINT>(1, desc.DepthOrArraySize);
    return mip_count(desc) * arrays;
}

bool compute_footprints(const D3D12_RESOURCE_DESC& desc, UINT first, UINT count, UINT64 base,
                        Footprints& out) {
    // Emptied first, so a false return leaves no layouts from an earlier use.
    out = Footprints{};
    UINT total_subresources = subresource_count(desc);
    // Comparing with the remainder avoids adding `first` and `count`, which could wrap around.
    if (first >= total_subresources || count > total_subresources - first) return false;
    if (desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
        D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
        fp.Offset = base;
        fp.Footprint.Format = DXGI_FORMAT_UNKNOWN;
        fp.Footprint.Width = static_cast<UINT>(desc.Width);
        fp.Footprint.Height = 1;
        fp.Footprint.Depth = 1;
        fp.Footprint.RowPitch =
            static_cast<UINT>(align_up(desc.Width, D3D12_TEXTURE_DATA_PITCH_ALIGNMENT));
        out.layouts.push_back(fp);
        out.rows.push_back(1);
        out.row_sizes.push_back(desc.Width);
        out.total = desc.Width;
        return true;
    }
    FormatInfo info = format_info(desc.Format);
    if (info.bytes_per_block == 0) return false;
    UINT mips = mip_count(desc);
    // Offsets count from the first subresource asked for, not from the start of the resource: a
    // request beginning at subresource 2 still begins at `base`.
    UINT64 offset = 0;
    for (UINT i = first; i < first + count; ++i) {
        // The mips of one array slice lie together: with 3 mips, subresource 4 is mip 1 of slice
        // 1.
        UINT mip = i % mips;
        UINT64 w = std::max<UINT64>(1, desc.Width >> mip);
        UINT h = std::max<UINT>(1, desc.Height >> mip);
        UINT d = desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D
                     ? std::max<UINT>(1, static_cast<UINT>(desc.DepthOrArraySize) >> mip)
                     : 1;
        // Rounds up to whole blocks: a width of 10 in 4-texel blocks takes 3 blocks, which is 24
        // bytes in BC1, stored at a pitch of 256.
        UINT64 blocks_wide = (w + info.block_size - 1) / info.block_size;
        UINT rows = (h + info.block_size - 1) / info.block_size;
        UINT64 row_size = blocks_wide * info.bytes_per_block;
        UINT64 pitch = align_up(row_size, D3D12_TEXTURE_DATA_PITCH_ALIGNMENT);
        offset = align_up(offset, D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT);
        D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
        fp.Offset = base + offset;
        fp.Footprint.Format = desc.Format;
        // Block-compressed footprints cover whole blocks.
        fp.Footprint.Width = static_cast<UINT>(blocks_wide * info.block_size);
        fp.Footprint.Height = rows * info.block_size;
        fp.Footprint.Depth = d;
        fp.Footprint.RowPitch = static_cast<UINT>(pitch);
        out.layouts.push_back(fp);
        out.rows.push_back(rows);
        out.row_sizes.push_back(row_size);
        // The last row carries no padding. For 100 by 4 texels of 4 bytes, a row is 400 and the
        // pitch 512, so the size is 512 * 3 + 400 = 1936, and the next subresource starts at 2048.
        UINT64 size = pitch * (static_cast<UINT64>(rows) * d - 1) + row_size;
        // Measured without `base`, and ends with the last row's data, not at an aligned offset.
        out.total = offset + size;
        offset += size;
    }
    return true;
}

// ---- ResourceImpl ----
ResourceImpl::ResourceImpl(DeviceImpl* device, const D3D12_HEAP_PROPERTIES& heap,
                           const D3D12_RESOURCE_DESC& desc, D3D12_RESOURCE_STATES initial)
    : DeviceChild(device), heap_(heap), desc_(desc), serial_(address_space().serial++) {
    // The real mip count replaces 0 so that later readers of the description see the number the
    // layout uses.
    if (desc_.MipLevels == 0 && desc_.Dimension != D3D12_RESOURCE_DIMENSION_BUFFER)
        desc_.MipLevels = static_cast<UINT16>(mip_count(desc_));
    if (desc_.SampleDesc.Count == 0) desc_.SampleDesc.Count = 1;
    UINT n = subresource_count(desc_);
    // One state for each subresource; the size of this vector is also the bound that Map and
    // resource_state check against.
    states.assign(n, initial);
    promoted.assign(n, false);
    AddressSpace& a = address_space();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.live[serial_] = this;
}

ResourceImpl::~ResourceImpl() {
    AddressSpace& a = address_space();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.live.erase(serial_);
    // A texture has no address. For a buffer whose allocation failed the erase finds nothing and
    // does no harm.
    if (va_ != 0) a.buffers.erase(va_);
}

// Lets a holder of a serial find out whether the resource still exists: a destroyed one gives
// null, and numbers are not reused. The pointer carries no reference, so the caller must see to it
// that the resource stays alive.
ResourceImpl* resource_by_serial(std::uint64_t serial) {
    AddressSpace& a = address_space();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.live.find(serial);
    return it == a.live.end() ? nullptr : it->second;
}

bool ResourceImpl::allocate() {
    if (is_buffer()) {
        layout_.total = desc_.Width;
        plane_size_ = desc_.Width;
        bytes_ = desc_.Width;
        AddressSpace& a = address_space();
        std::lock_guard<std::mutex> lock(a.mutex);
        va_ = a.next;
        // A 1000-byte buffer moves `next` on by 65536 + 65536, which keeps the following base
        // aligned to 64 KB.
        a.next += align_up(desc_.Width, D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT) +
                  D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT;  // a gap catches overruns
    } else {
        if (!compute_footprints(desc_, 0, subresource_count(desc_), 0, layout_)) return false;
        // Samples are stored as whole planes one after another. Rounding the plane size up keeps
        // subresource offsets aligned in the later planes too: 1936 bytes become 2048, and 4
        // samples take 8192.
        plane_size_ = align_up(layout_.total, D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT);
        bytes_ = plane_size_ * samples();
    }
    // Called without the address-space lock held. The buffer is entered in the table only after
    // this succeeds, so a lookup by address cannot find one that has no memory.
    if (!device()->executor().allocate(*this)) return false;
    if (is_buffer()) {
        AddressSpace& a = address_space();
        std::lock_guard<std::mutex> lock(a.mutex);
        a.buffers[va_] = this;
    }
    return true;
}

bool ResourceImpl::allocate_cpu_memory() {
    try {
        // Fills with zeros, so a new resource reads as 0. Sizes that cannot be had throw, and
        // become false here so that creation can fail in the ordinary way.
        memory_.assign(static_cast<std::size_t>(bytes_), 0);
        host_ = memory_.data();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

std::uint8_t* ResourceImpl::subresource_data(UINT subresource, UINT sample) {
    if (!host_) return nullptr;
    // A buffer is a single run of bytes, so both indices are ignored for it.
    if (is_buffer()) return host_;
    if (subresource >= layout_.layouts.size() || sample >= samples()) return nullptr;
    // Skips the planes of earlier samples, then goes to the subresource inside its own plane.
    return host_ + plane_size_ * sample + layout_.layouts[subresource].Offset;
}

HRESULT ResourceImpl::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (iid_matches<IUnknown, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable, ID3D12Resource>(
            riid)) {
        AddRef();
        *out = static_cast<ID3D12Resource*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT ResourceImpl::Map(UINT subresource, const D3D12_RANGE*, void** data) {
    log_callf("Map", "%u", subresource);
    if (HRESULT hr = injected("ID3D12Resource", "Map"); FAILED(hr)) return hr;
    if (heap_.Type != D3D12_HEAP_TYPE_UPLOAD && heap_.Type != D3D12_HEAP_TYPE_READBACK) {
        report("ID3D12Resource::Map: only resources in UPLOAD and READBACK heaps can be mapped.");
        return E_INVALIDARG;
    }
    if (subresource >= states.size()) {
        reportf("ID3D12Resource::Map: subresource %u does not exist.", subresource);
        return E_INVALIDARG;
    }
    // One count for the whole resource, not one per subresource. A Map with a null `data` counts
    // as well and needs its Unmap.
    ++map_count_;
    if (data) *data = subresource_data(subresource);
    return S_OK;
}

void ResourceImpl::Unmap(UINT subresource, const D3D12_RANGE*) {
    log_callf("Unmap", "%u", subresource);
    // Tested before the decrement so that a stray Unmap does not push the count below zero and
    // hide a later mismatch.
    if (map_count_.load() <= 0) {
        report("ID3D12Resource::Unmap without a matching Map.");
        return;
    }
    --map_count_;
}

void ResourceImpl::on_public_release() {
    // Only reports; it does not delay or refuse the release.
    if (inflight.load() > 0)
        report("ID3D12Resource released while the GPU may still use it: a submitted command list "
               "refers to it and its fence has not been seen complete.");
}

ResourceImpl* resource_at_address(D3D12_GPU_VIRTUAL_ADDRESS address, UINT64* offset) {
    AddressSpace& a = address_space();
    std::lock_guard<std::mutex> lock(a.mutex);
    // upper_bound gives the first buffer that starts after the address, so the one before it is
    // the only candidate. If there is none before it, the address lies below all buffers.
    auto it = a.buffers.upper_bound(address);
    if (it == a.buffers.begin()) return nullptr;
    --it;
    ResourceImpl* r = it->second;
    // Rejects the gap after a buffer: at width 1000, base + 999 is found with offset 999 and base
    // + 1000 gives null. `offset` is written only on success.
    if (address - it->first >= r->desc().Width) return nullptr;
    if (offset) *offset = address - it->first;
    return r;
}

bool Executor::read(ResourceImpl& r, UINT subresource, std::vector<std::uint8_t>& out) {
    // Without memory the CPU can reach there is nothing to copy, and `out` is left as it was.
    if (!r.data()) return false;
    if (r.is_buffer()) {
        out.assign(r.data(), r.data() + r.size());
        return true;
    }
    const auto& fp = r.layout().layouts[subresource];
    // The slices of a 3D texture follow one another at the same pitch, so they can be copied as
    // one long run of rows.
    UINT rows = r.layout().rows[subresource] * fp.Footprint.Depth;
    std::size_t row = static_cast<std::size_t>(r.layout().row_sizes[subresource]);
    out.resize(row * rows);
    const std::uint8_t* src = r.subresource_data(subresource);
    // Drops the row padding: where rows hold 400 bytes at a pitch of 512, the output has them 400
    // apart.
    for (UINT y = 0; y < rows; ++y)
        std::memcpy(out.data() + row * y, src + static_cast<std::size_t>(fp.Footprint.RowPitch) * y,
                    row);
    return true;
}

void Executor::poison(ResourceImpl& r) {
    if (r.data()) std::memset(r.data(), poison_byte, r.size());
}

ResourceImpl* as_resource(ID3D12Resource* resource) {
    return dynamic_cast<ResourceImpl*>(resource);
}

}  // namespace tv::d3d12_layer::detail

namespace tv::d3d12_layer {

// Finds the buffer that holds the address; `bytes_left` runs from there to the buffer's end, so
// offset 200 in a 1000-byte buffer leaves 800. It is set even when null is returned because the
// buffer has no CPU memory.
void* gpu_address_to_cpu(D3D12_GPU_VIRTUAL_ADDRESS address, std::size_t* bytes_left) {
    UINT64 offset = 0;
    detail::ResourceImpl* r = detail::resource_at_address(address, &offset);
    if (!r) return nullptr;
    if (bytes_left) *bytes_left = static_cast<std::size_t>(r->desc().Width - offset);
    return r->data() ? r->data() + offset : nullptr;
}

bool read_subresource(ID3D12Resource* resource, UINT subresource, std::vector<std::uint8_t>& out) {
    detail::ResourceImpl* r = detail::as_resource(resource);
    if (!r) return false;
    std::lock_guard<std::recursive_mutex> gpu(detail::gpu_mutex());
    // Executor::read indexes the layouts without a check of its own, so a bad index has to be
    // stopped here.
    if (!r->is_buffer() && subresource >= r->layout().layouts.size()) return false;
    return r->device()->executor().read(*r, subresource, out);
}

D3D12_RESOURCE_STATES resource_state(ID3D12Resource* resource, UINT subresource) {
    detail::ResourceImpl* r = detail::as_resource(resource);
    std::lock_guard<std::recursive_mutex> gpu(detail::gpu_mutex());
    // An unknown resource or index also answers COMMON, so that value alone does not prove that
    // the subresource exists.
    if (!r || subresource >= r->states.size()) return D3D12_RESOURCE_STATE_COMMON;
    return r->states[subresource];
}

}  // namespace tv::d3d12_layer
