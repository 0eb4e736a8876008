// vulkan_main.cpp: main of the Vulkan test programs. They need the real X display that the test
// script starts, and they run under the validation layer. --vulkan-present=swapchain|host forces
// how frames reach the window (by default lavapipe copies them to the window's own surface).
#include "vulkan_fixture.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    setenv("TORVAK_TEST_OUTPUT", TORVAK_TEST_OUTPUT_DIR, 0);
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--vulkan-present=", 17) != 0)
            continue;
        const char* path = argv[i] + 17;
        tv::detail::VulkanPresentPath& forced = tv::test::run_present_path();
        if (std::strcmp(path, "swapchain") == 0) {
            forced = tv::detail::VulkanPresentPath::Swapchain;
        } else if (std::strcmp(path, "host") == 0) {
            forced = tv::detail::VulkanPresentPath::HostCopy;
        } else {
            std::fprintf(stderr, "Unknown Vulkan present path: %s\n", path);
            return 2;
        }
    }
    tv::detail::vulkan_test_hooks().present_path = tv::test::run_present_path();
    tv::test::enable_validation();
    // The loader unloads the layer and the driver with the instance; kept mapped, the few
    // objects they keep until exit are attributed to them and suppressed (tests/lsan.supp)
    // rather than reported as leaks of an unknown module.
    dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    return RUN_ALL_TESTS();
}
