// vk_check.h: the one check of a Vulkan call's result, for the Vulkan backend and the Direct3D 12
// layer's executor, and the result's name for whoever reports it.
#pragma once

#include <vulkan/vulkan.h>

#include <string>
#include <string_view>

namespace tv::platform_support {

// The result's name as the API spells it ("VK_ERROR_DEVICE_LOST"), or "VkResult <n>" for one
// this header's Vulkan does not name.
std::string vk_result_name(VkResult result);

// Every Vulkan result is read here. Without a message the caller handles the failure itself
// (a fallback, best effort, or a message of its own for several calls).
inline bool vk_ok(VkResult result) { return result == VK_SUCCESS; }

// A failed call's text, written once at the call site, becomes `error`; the result is kept in
// `failed` (when given) for a report that names it.
inline bool vk_ok(VkResult result, std::string_view message, std::string& error,
                  VkResult* failed = nullptr) {
    if (vk_ok(result)) return true;
    error = message;
    if (failed) *failed = result;
    return false;
}

// "vkQueueSubmit failed (VK_ERROR_DEVICE_LOST)": a report of the call by its name.
std::string vk_failure(std::string_view call, VkResult result);

}  // namespace tv::platform_support
