// d3d12_no_device_test.cpp: the default backend where the Vulkan loader finds no driver (run with
// VK_ICD_FILENAMES naming a missing file): no device is made, and set_gfx_mode says why.
#include "backends/d3d12/platform/layer.h"
#include "core/display_internal.h"
#include "core/error_internal.h"
#include "core/renderer.h"

#include <dxgi1_4.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

}  // namespace
