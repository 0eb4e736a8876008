// vulkan_fixture.h: a real window and Vulkan context per test, under the validation layer with
// synchronisation validation; any error or hazard it reports fails the test.
#pragma once

#include "backends/vulkan/vulkan_context.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <string>
#include <vector>

namespace tv::test {

// Messages of error severity the validation layer reported since the last reset.
std::vector<std::string>& validation_errors();
// Starts the validation seam for every context made afterwards.
void enable_validation();
// The present path of the program's run (--vulkan-present=swapchain|host); a test that forces
// another one gets this one back when it ends.
detail::VulkanPresentPath& run_present_path();

class VulkanTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the window and initialises the context; false (with the reason) on failure.
    bool open(int width = 160, int height = 120);

    SDL_Window* window = nullptr;
    detail::VulkanContext ctx;
    std::string error;
};

}  // namespace tv::test
