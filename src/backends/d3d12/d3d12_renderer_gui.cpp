// d3d12_renderer_gui.cpp: the GUI overlay hook over Dear ImGui's Direct3D 12 renderer. The
// Dear ImGui that Debian ships (1.86) takes the device, the frame count, the target format, a
// heap and one font descriptor at initialisation; the font descriptor comes from the GUI heap.
#include "backends/d3d12/d3d12_renderer.h"

#include <backends/imgui_impl_dx12.h>
#include <imgui.h>

namespace tv::detail {

// Takes one slot from the free list and gives its address in both the CPU and the GPU view of the
// same heap. On failure both handles are zero, which gui_free_descriptor ignores.
bool D3D12Renderer::gui_allocate_descriptor(D3D12_CPU_DESCRIPTOR_HANDLE& cpu,
                                            D3D12_GPU_DESCRIPTOR_HANDLE& gpu) {
    cpu = {0};
    gpu = {0};
    if (!gui_heap || gui_free_slots.empty()) {
        error_message = "The D3D12 GUI descriptor heap is full.";
        return false;
    }
    uint32_t index = gui_free_slots.back();
    gui_free_slots.pop_back();
    cpu = gui_heap->GetCPUDescriptorHandleForHeapStart();
    cpu.ptr += static_cast<SIZE_T>(index) * gui_descriptor_increment;
    gpu = gui_heap->GetGPUDescriptorHandleForHeapStart();
    gpu.ptr += static_cast<UINT64>(index) * gui_descriptor_increment;
    return true;
}

// Recovers the slot number from the handle and returns it to the list; handles outside the heap
// are ignored. A slot must be given back once, since the list is not searched for duplicates.
void D3D12Renderer::gui_free_descriptor(D3D12_CPU_DESCRIPTOR_HANDLE cpu) {
    if (!gui_heap || gui_descriptor_increment == 0 || cpu.ptr == 0) return;
    SIZE_T start = gui_heap->GetCPUDescriptorHandleForHeapStart().ptr;
    if (cpu.ptr < start) return;
    // With an increment of 32, a handle 96 bytes past the start is slot 3.
    SIZE_T index = (cpu.ptr - start) / gui_descriptor_increment;
    if (index < gui_descriptors) gui_free_slots.push_back(static_cast<uint32_t>(index));
}

// Creates the heap and free list first because the font descriptor Dear ImGui needs is taken from
// them. Repeated calls succeed at once, and a failure undoes the heap so that a later call can
// start over.
bool D3D12Renderer::gui_backend_init() {
    if (gui_initialised) return true;
    if (!context.device) return false;
    D3D12_DESCRIPTOR_HEAP_DESC desc{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, gui_descriptors,
                                    D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    if (FAILED(context.device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&gui_heap)))) {
        gui_heap = nullptr;
        return false;
    }
    gui_descriptor_increment =
        context.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    gui_free_slots.clear();
    // Pushed in descending order so that the back of the list, taken first, is slot 0. Testing
    // before the decrement lets the unsigned counter end at 0 without wrapping.
    for (uint32_t i = gui_descriptors; i-- > 0;) gui_free_slots.push_back(i);
    D3D12_CPU_DESCRIPTOR_HANDLE font_cpu;
    D3D12_GPU_DESCRIPTOR_HANDLE font_gpu;
    if (!gui_allocate_descriptor(font_cpu, font_gpu) ||
        !ImGui_ImplDX12_Init(context.device, 1, DXGI_FORMAT_R8G8B8A8_UNORM, gui_heap, font_cpu,
                             font_gpu)) {
        gui_heap->Release();
        gui_heap = nullptr;
        gui_free_slots.clear();
        return false;
    }
    gui_font_cpu = font_cpu;
    gui_initialised = true;
    return true;
}

void D3D12Renderer::gui_backend_new_frame() {
    if (gui_initialised) ImGui_ImplDX12_NewFrame();
}

void D3D12Renderer::gui_backend_render() {
    if (!gui_initialised || !ImGui::GetCurrentContext() || !ImGui::GetDrawData()) return;
    if (!open_frame()) return;
    if (active_target != 0 && !bind_active_render_target()) return;
    // Queued 2D quads are recorded first so that the overlay lands on top of them.
    flush_2d();
    context.flush_pending();
    ID3D12DescriptorHeap* heaps[] = {gui_heap};
    // This replaces the heaps bound for the renderer's own draws; work recorded afterwards must
    // bind its heaps again.
    context.command_list->SetDescriptorHeaps(1, heaps);
    ImGui_ImplDX12_RenderDrawData(ImGui::GetDrawData(), context.command_list);
}

void D3D12Renderer::gui_backend_shutdown() {
    if (!gui_initialised) return;
    // The GPU may still be reading the font texture and the heap, so both wait for it.
    wait_for_device();
    ImGui_ImplDX12_Shutdown();
    // The slot is returned while the heap still exists, because its start address is needed to
    // find the index.
    gui_free_descriptor(gui_font_cpu);
    gui_font_cpu = {0};
    if (gui_heap) {
        gui_heap->Release();
        gui_heap = nullptr;
    }
    gui_initialised = false;
}

}  // namespace tv::detail
