// imgui_dx12_test.cpp: Dear ImGui's own Direct3D 12 renderer, built from the library's source
// against the layer, initialises, uploads its font and records a frame the validator accepts.
#include "layer_fixture.h"

#include <backends/imgui_impl_dx12.h>
#include <imgui.h>

namespace {

using ImGuiDx12 = LayerTest;

TEST_F(ImGuiDx12, InitialisesAndRecordsIndexedDraws) {
    Com<ID3D12DescriptorHeap> srv_heap, rtv_heap;
    D3D12_DESCRIPTOR_HEAP_DESC sd{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 1,
                                  D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ASSERT_EQ(device->CreateDescriptorHeap(&sd, IID_PPV_ARGS(srv_heap.put())), S_OK);
    D3D12_DESCRIPTOR_HEAP_DESC rd{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1,
                                  D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    ASSERT_EQ(device->CreateDescriptorHeap(&rd, IID_PPV_ARGS(rtv_heap.put())), S_OK);
    Com<ID3D12Resource> target;
    target.p = texture(texture_desc(320, 200, DXGI_FORMAT_R8G8B8A8_UNORM, 1, 1,
                                    D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET),
                       D3D12_RESOURCE_STATE_RENDER_TARGET);
    D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
    device->CreateRenderTargetView(target.get(), nullptr, rtv);

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(320, 200);
    io.IniFilename = nullptr;  // no settings file: every run starts alike
    ASSERT_TRUE(ImGui_ImplDX12_Init(device.get(), 1, DXGI_FORMAT_R8G8B8A8_UNORM, srv_heap.get(),
                                    srv_heap->GetCPUDescriptorHandleForHeapStart(),
                                    srv_heap->GetGPUDescriptorHandleForHeapStart()));
    // Two frames: a new window may stay hidden for its first frame while it measures itself.
    layer::set_call_log_enabled(true);
    for (int frame = 0; frame < 2; ++frame) {
        ImGui_ImplDX12_NewFrame();  // the first one makes the pipeline and the font texture
        ImGui::NewFrame();
        ImGui::Text("Hello from the layer");
        ImGui::Render();
        list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
        ID3D12DescriptorHeap* heaps[] = {srv_heap.get()};
        list->SetDescriptorHeaps(1, heaps);
        ImGui_ImplDX12_RenderDrawData(ImGui::GetDrawData(), list.get());
        submit_and_wait();
    }
    int draws = 0;
    for (const auto& call : layer::take_call_log()) draws += call.method == "DrawIndexedInstanced";
    EXPECT_GT(draws, 0);

    ImGui_ImplDX12_Shutdown();
    ImGui::DestroyContext();
}

}  // namespace
