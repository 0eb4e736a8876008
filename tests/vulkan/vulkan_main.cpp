// vulkan_main.cpp: main of the Vulkan test programs. They need the real X display that the test
// script starts, and they run under the validation layer. --vulkan-present=swapchain|host forces
// how frames reach the window (by default lavapipe copies them to the window's own surface).
#include "vulkan_fixture.h"

#include "support/vulkan_present_arg.h"

#include <dlfcn.h>

#include <cstdlib>

int main(int argc, char** argv) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    setenv("TORVAK_TEST_OUTPUT", TORVAK_TEST_OUTPUT_DIR, 0);
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (tv::test::parse_vulkan_present_arg(argv[i], tv::test::run_present_path()) < 0) return 2;
    tv::detail::vulkan_test_hooks().present_path = tv::test::run_present_path();
    tv::test::enable_validation();
    // The loader unloads the layer and the driver with the instance; kept mapped, the few
    // objects they keep until exit are attributed to them and suppressed (tests/lsan.supp)
    // rather than reported as leaks of an unknown module.
    dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    return RUN_ALL_TESTS();
}
