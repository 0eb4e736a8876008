// d3d12_gui_test.cpp: the GUI overlay hook over Dear ImGui's Direct3D 12 renderer: one heap per
// initialisation, descriptors handed out and taken back, a full heap refused, and a frame of
// GUI draws recorded on the main list.
#include "d3d12_fixture.h"

#include <imgui.h>

namespace {

class D3D12Gui : public D3D12Test {
protected:
    void SetUp() override {
        D3D12Test::SetUp();
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(window_width, window_height);
        io.IniFilename = nullptr;
    }
    void TearDown() override {
        if (renderer) renderer->gui_backend_shutdown();
        ImGui::DestroyContext();
        D3D12Test::TearDown();
    }
};

TEST_F(D3D12Gui, SecondInitialisationMakesNoNewHeap) {
    layer::set_call_log_enabled(true);
    ASSERT_TRUE(r().gui_backend_init());
    ID3D12DescriptorHeap* heap = r().gui_heap;
    EXPECT_EQ(count(layer::take_call_log(), "CreateDescriptorHeap"), 1);
    EXPECT_TRUE(r().gui_backend_init());
    EXPECT_EQ(r().gui_heap, heap);
    EXPECT_EQ(count(layer::take_call_log(), "CreateDescriptorHeap"), 0);
}

TEST_F(D3D12Gui, DescriptorsAreReusedAndAFullHeapIsRefused) {
    ASSERT_TRUE(r().gui_backend_init());  // the font took index 0
    D3D12_CPU_DESCRIPTOR_HANDLE cpu, again;
    D3D12_GPU_DESCRIPTOR_HANDLE gpu;
    ASSERT_TRUE(r().gui_allocate_descriptor(cpu, gpu));
    SIZE_T start = r().gui_heap->GetCPUDescriptorHandleForHeapStart().ptr;
    EXPECT_EQ((cpu.ptr - start) / r().gui_descriptor_increment, 1u);
    r().gui_free_descriptor(cpu);
    ASSERT_TRUE(r().gui_allocate_descriptor(again, gpu));
    EXPECT_EQ(again.ptr, cpu.ptr);
    for (int i = 2; i < 64; ++i) ASSERT_TRUE(r().gui_allocate_descriptor(cpu, gpu)) << i;
    EXPECT_FALSE(r().gui_allocate_descriptor(cpu, gpu));
    EXPECT_EQ(cpu.ptr, 0u);
    EXPECT_EQ(gpu.ptr, 0u);
    EXPECT_EQ(r().error_message, "The D3D12 GUI descriptor heap is full.");
}

TEST_F(D3D12Gui, RenderingDrawsTheGuiWithItsOwnHeap) {
    ASSERT_TRUE(r().gui_backend_init());
    layer::set_call_log_enabled(true);
    for (int frame = 0; frame < 2; ++frame) {  // a new window may stay hidden in its first frame
        r().gui_backend_new_frame();
        ImGui::NewFrame();
        ImGui::Text("Hello from the backend");
        ImGui::Render();
        r().gui_backend_render();
        r().present();
    }
    auto log = layer::take_call_log();
    bool gui_heap_set = false;
    for (const auto& call : log) gui_heap_set |= call.method == "SetDescriptorHeaps";
    EXPECT_TRUE(gui_heap_set);
    EXPECT_GT(count(log, "DrawIndexedInstanced"), 0);
}

}  // namespace
