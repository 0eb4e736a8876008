// vulkan_present_arg.h: the test programs' --vulkan-present=swapchain|host option.
#pragma once

#include "backends/vulkan/vulkan_context.h"

#include <cstdio>
#include <cstring>

namespace tv::test {

// 1 when arg is the option and names a path (stored in path), 0 when arg is another argument,
// -1 (after a message) when it names no known path.
inline int parse_vulkan_present_arg(const char* arg, detail::VulkanPresentPath& path) {
    constexpr const char prefix[] = "--vulkan-present=";
    if (std::strncmp(arg, prefix, sizeof prefix - 1) != 0) return 0;
    const char* name = arg + sizeof prefix - 1;
    if (std::strcmp(name, "swapchain") == 0) {
        path = detail::VulkanPresentPath::Swapchain;
    } else if (std::strcmp(name, "host") == 0) {
        path = detail::VulkanPresentPath::HostCopy;
    } else {
        std::fprintf(stderr, "Unknown Vulkan present path: %s\n", name);
        return -1;
    }
    return 1;
}

}  // namespace tv::test
