// vulkan_test_hooks.cpp: the Vulkan backend's test hooks, in the testing library only tests link.
#include "backends/vulkan/vulkan_context.h"

namespace tv::detail {

VulkanTestHooks& vulkan_test_hooks() {
    static VulkanTestHooks hooks;
    vulkan_test_seam = &hooks;
    return hooks;
}

}  // namespace tv::detail
