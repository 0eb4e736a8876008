// heaps.cpp: descriptor heaps with linear CPU and GPU handles, and the descriptors in them.
#include "backends/d3d12/platform/layer_internal.h"

namespace tv::d3d12_layer::detail {
namespace {

// Hands out address-like handles for descriptor heaps and turns a handle back into a heap and a
// slot index. A new heap takes its start from rising counters, enters itself in the registry under
// that start and leaves on destruction; the addresses are lookup keys and point at no memory.
// Reads and writes share one lookup, which holds the registry's mutex, and then touch the heap's
// own descriptor array under the heap's mutex.
struct HeapRegistry {
    std::mutex mutex;
    std::map<SIZE_T, HeapImpl*> by_cpu;
    std::map<UINT64, HeapImpl*> by_gpu;
    SIZE_T next_cpu = 0x0000200000000000ull;
    UINT64 next_gpu = 0x0000300000000000ull;
};

HeapRegistry& heaps() {
    // Allocated once and not deleted, so a heap released during static destruction can still
    // remove itself.
    static HeapRegistry* r = new HeapRegistry;
    return *r;
}

const char* heap_type_name(D3D12_DESCRIPTOR_HEAP_TYPE type) {
    switch (type) {
    case D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV:
        return "CBV_SRV_UAV";
    case D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER:
        return "SAMPLER";
    case D3D12_DESCRIPTOR_HEAP_TYPE_RTV:
        return "RTV";
    case D3D12_DESCRIPTOR_HEAP_TYPE_DSV:
        return "DSV";
    default:
        return "unknown";
    }
}

}  // namespace

// Distinct increments per type, so that a handle stepped with the wrong one is caught.
UINT descriptor_increment(D3D12_DESCRIPTOR_HEAP_TYPE type) {
    switch (type) {
    case D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV:
        return 32;
    case D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER:
        return 16;
    case D3D12_DESCRIPTOR_HEAP_TYPE_RTV:
        return 64;
    case D3D12_DESCRIPTOR_HEAP_TYPE_DSV:
        return 8;
    default:
        return 0;
    }
}

HeapImpl::HeapImpl(DeviceImpl* device, const D3D12_DESCRIPTOR_HEAP_DESC& desc)
    : DeviceChild(device), desc_(desc) {
    descriptors.resize(desc.NumDescriptors);
    HeapRegistry& r = heaps();
    std::lock_guard<std::mutex> lock(r.mutex);
    UINT64 span = static_cast<UINT64>(desc.NumDescriptors) * descriptor_increment(desc.Type);
    cpu_ = r.next_cpu;
    // Leaves more than 64 KiB unused after the last slot, so a handle that runs a little past the
    // end does not land in the next heap: 1000 RTVs span 64000 bytes and take 0x20000. The counter
    // only rises, so a destroyed heap's range is not given out again.
    r.next_cpu += static_cast<SIZE_T>((span / 0x10000 + 2) * 0x10000);
    r.by_cpu[cpu_] = this;
    if (shader_visible()) {
        gpu_ = r.next_gpu;
        r.next_gpu += (span / 0x10000 + 2) * 0x10000;
        r.by_gpu[gpu_] = this;
    }
}

HeapImpl::~HeapImpl() {
    HeapRegistry& r = heaps();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.by_cpu.erase(cpu_);
    // Zero means that no GPU range was taken; the GPU counter starts above zero, so no real start
    // is mistaken for it.
    if (gpu_) r.by_gpu.erase(gpu_);
}

HRESULT HeapImpl::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (iid_matches<IUnknown, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable,
                    ID3D12DescriptorHeap>(riid)) {
        AddRef();
        *out = static_cast<ID3D12DescriptorHeap*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

template <typename Map, typename Key>
static HeapImpl* find_heap(Map& map, Key ptr, UINT* index, bool gpu) {
    // upper_bound gives the first heap starting after ptr, so the one before it is the only
    // candidate. In an RTV heap, offset 192 is slot 3 and offset 200 lies between slots.
    auto it = map.upper_bound(ptr);
    if (it == map.begin()) return nullptr;
    --it;
    HeapImpl* heap = it->second;
    UINT inc = descriptor_increment(heap->desc().Type);
    UINT64 offset = static_cast<UINT64>(ptr - it->first);
    if (offset % inc != 0 || offset / inc >= heap->desc().NumDescriptors) {
        // Reports near misses, under 64 slots past the end. A handle further off has probably
        // nothing to do with this heap, so it gives null without a message.
        if (offset / inc < heap->desc().NumDescriptors + 64)
            reportf("A %s descriptor handle lies %s a %s heap of %u descriptors (offset %llu, "
                    "increment %u).",
                    gpu ? "GPU" : "CPU", offset % inc ? "between the slots of" : "past the end of",
                    heap_type_name(heap->desc().Type), heap->desc().NumDescriptors,
                    static_cast<unsigned long long>(offset), inc);
        return nullptr;
    }
    if (index) *index = static_cast<UINT>(offset / inc);
    return heap;
}

HeapImpl* heap_of_cpu_handle(D3D12_CPU_DESCRIPTOR_HANDLE handle, UINT* index) {
    HeapRegistry& r = heaps();
    std::lock_guard<std::mutex> lock(r.mutex);
    return find_heap(r.by_cpu, handle.ptr, index, false);
}

HeapImpl* heap_of_gpu_handle(D3D12_GPU_DESCRIPTOR_HANDLE handle, UINT* index) {
    HeapRegistry& r = heaps();
    std::lock_guard<std::mutex> lock(r.mutex);
    return find_heap(r.by_gpu, handle.ptr, index, true);
}

bool read_descriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, Descriptor& out) {
    UINT index = 0;
    HeapImpl* heap = heap_of_cpu_handle(handle, &index);
    if (!heap) return false;
    std::lock_guard<std::mutex> lock(heap->mutex);
    out = heap->descriptors[index];
    return true;
}

void write_descriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle, const Descriptor& descriptor,
                      D3D12_DESCRIPTOR_HEAP_TYPE expected, const char* method) {
    UINT index = 0;
    HeapImpl* heap = heap_of_cpu_handle(handle, &index);
    if (!heap) {
        reportf("%s: the destination is not a descriptor of any heap.", method);
        return;
    }
    if (heap->desc().Type != expected) {
        reportf("%s: the destination lies in a %s heap, not a %s heap.", method,
                heap_type_name(heap->desc().Type), heap_type_name(expected));
        return;
    }
    std::lock_guard<std::mutex> lock(heap->mutex);
    heap->descriptors[index] = descriptor;
}

ResourceImpl* live_resource(const Descriptor& descriptor) {
    // The stored pointer only tells whether a resource was set; the result comes from the serial
    // lookup.
    if (!descriptor.resource) return nullptr;
    return resource_by_serial(descriptor.resource_serial);
}

}  // namespace tv::d3d12_layer::detail
