// d3d12_no_device_test.cpp: the default backend where the Vulkan loader finds no driver (run with
// VK_ICD_FILENAMES naming a missing file): no device is made, and set_gfx_mode says why. And the
// layer's debug switch, read once per process (run with TORVAK_D3D12_DEBUG set).
#include "backends/d3d12/platform/layer_testing.h"
#include "core/display_internal.h"
#include "core/error_internal.h"
#include "core/renderer.h"

#include <dxgi1_4.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace layer = tv::d3d12_layer;

constexpr const char* reason = "No Vulkan device: the Vulkan loader finds no driver.";

TEST(NoVulkanDevice, TheLayerMakesNoDeviceAndSaysWhy) {
    ASSERT_NE(std::getenv("VK_ICD_FILENAMES"), nullptr) << "run with VK_ICD_FILENAMES set";
    // Asked twice: the answer that is kept for a machine without a device keeps its reason.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ID3D12Device* device = nullptr;
        EXPECT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device)),
                  DXGI_ERROR_UNSUPPORTED);
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(layer::device_creation_failure(), reason);
    }
}

TEST(NoVulkanDevice, OnlyATestNamingTheCpuExecutorGetsADevice) {
    layer::set_executor(layer::ExecutorChoice::cpu);
    ID3D12Device* device = nullptr;
    ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device)), S_OK);
    EXPECT_STREQ(layer::device_executor(device), "cpu");
    EXPECT_EQ(layer::device_creation_failure(), "");
    device->Release();
    for (layer::ExecutorChoice choice :
         {layer::ExecutorChoice::automatic, layer::ExecutorChoice::vulkan}) {
        layer::set_executor(choice);
        device = nullptr;
        EXPECT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device)),
                  DXGI_ERROR_UNSUPPORTED);
        EXPECT_EQ(device, nullptr);
    }
    layer::reset();
}

TEST(NoVulkanDevice, SetGfxModeFailsWithTheReasonAndTheWayOut) {
    ASSERT_TRUE(tv::set_graphics_backend(tv::GraphicsBackend::Direct3D12)) << tv::last_error();
    tv::detail::set_error("");
    EXPECT_FALSE(tv::set_gfx_mode(1, 320, 240, 0, 0));
    EXPECT_EQ(tv::last_error(), std::string("Unable to create the D3D12 device (HRESULT "
                                            "0x887A0004). ") +
                                    reason +
                                    " Direct3D 12 runs here on a Vulkan 1.3 device; --gl may "
                                    "work.");
    EXPECT_EQ(tv::get_window(), nullptr);
    EXPECT_EQ(tv::detail::active_renderer(), nullptr);
    tv::display_shutdown();
}

// A transition from the wrong state is what the platform's debug layer reports; the switch in
// the environment turns the layer's validator on without a call of the program's own.
TEST(DebugSwitch, TheEnvironmentSwitchesTheValidatorOn) {
    ASSERT_NE(std::getenv("TORVAK_D3D12_DEBUG"), nullptr) << "run with TORVAK_D3D12_DEBUG set";
    layer::set_executor(layer::ExecutorChoice::cpu);  // this test needs no device that draws
    std::vector<std::string> reports;
    layer::set_violation_handler([&](const std::string& m) { reports.push_back(m); });
    ID3D12Device* device = nullptr;
    ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device)), S_OK);
    D3D12_COMMAND_QUEUE_DESC qd{};
    ID3D12CommandQueue* queue = nullptr;
    ID3D12CommandAllocator* allocator = nullptr;
    ID3D12GraphicsCommandList* list = nullptr;
    ID3D12Resource* buffer = nullptr;
    ASSERT_EQ(device->CreateCommandQueue(&qd, IID_PPV_ARGS(&queue)), S_OK);
    ASSERT_EQ(
        device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator)),
        S_OK);
    ASSERT_EQ(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                        IID_PPV_ARGS(&list)),
              S_OK);
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = 256;
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.SampleDesc = {1, 0};
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    ASSERT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                              D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                              IID_PPV_ARGS(&buffer)),
              S_OK);
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.pResource = buffer;
    b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    b.Transition.StateBefore = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;  // it is in COPY_DEST
    b.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
    list->ResourceBarrier(1, &b);
    ASSERT_EQ(list->Close(), S_OK);
    ID3D12CommandList* lists[] = {list};
    queue->ExecuteCommandLists(1, lists);
    ID3D12Fence* fence = nullptr;
    ASSERT_EQ(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence)), S_OK);
    ASSERT_EQ(queue->Signal(fence, 1), S_OK);
    ASSERT_EQ(fence->SetEventOnCompletion(1, nullptr), S_OK);  // the list has run
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("ResourceBarrier: the buffer is in state COPY_DEST"),
              std::string::npos)
        << reports[0];
    fence->Release();
    buffer->Release();
    list->Release();
    allocator->Release();
    queue->Release();
    device->Release();
    layer::reset();
}

}  // namespace
