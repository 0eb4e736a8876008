// vk_check_test.cpp: a failed Vulkan call reported by the result's name.
#include "platform_support/vk_check.h"

#include <gtest/gtest.h>

namespace {

using namespace tv::platform_support;

TEST(VkCheck, AFailureIsNamedAsTheApiSpellsIt) {
    EXPECT_EQ(vk_failure("vkQueueSubmit", VK_ERROR_DEVICE_LOST),
              "vkQueueSubmit failed (VK_ERROR_DEVICE_LOST)");
    EXPECT_EQ(vk_result_name(VK_ERROR_OUT_OF_DATE_KHR), "VK_ERROR_OUT_OF_DATE_KHR");
    EXPECT_EQ(vk_result_name(static_cast<VkResult>(-12345)), "VkResult -12345");
}

TEST(VkCheck, TheCallersTextIsItsMessageAndTheResultIsKept) {
    std::string error = "earlier";
    VkResult failed = VK_SUCCESS;
    EXPECT_TRUE(vk_ok(VK_SUCCESS, "Unable to create the fence.", error, &failed));
    EXPECT_EQ(error, "earlier");
    EXPECT_FALSE(
        vk_ok(VK_ERROR_OUT_OF_DEVICE_MEMORY, "Unable to create the fence.", error, &failed));
    EXPECT_EQ(error, "Unable to create the fence.");
    EXPECT_EQ(failed, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    // Any other code than success is a failure, the positive ones included.
    EXPECT_FALSE(vk_ok(VK_TIMEOUT));
}

}  // namespace
