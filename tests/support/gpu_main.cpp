// gpu_main.cpp: main for the GPU test programs: picks the backend from --backend=gl|vulkan|d3d12
// and opens one display for the whole program. --vulkan-present=swapchain|host forces how Vulkan
// frames reach the window (by default a CPU device copies them to the window's own surface).
#include "support/gpu_fixture.h"

#include "support/vulkan_present_arg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tv::test::gpu_internal {
void select_backend(GraphicsBackend backend, const char* name);
bool open_display();
void close_display();
}  // namespace tv::test::gpu_internal

namespace {

class GpuEnvironment : public ::testing::Environment {
public:
    void SetUp() override { tv::test::gpu_internal::open_display(); }
    void TearDown() override { tv::test::gpu_internal::close_display(); }
};

}  // namespace

int main(int argc, char** argv) {
    // The display is real: the X server that scripts/test starts, not SDL's dummy driver.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    setenv("TORVAK_TEST_OUTPUT", TORVAK_TEST_OUTPUT_DIR, 0);
    // Several GPU programs run at once on few cores: llvmpipe's own threads only add contention.
    setenv("LP_NUM_THREADS", "2", 0);

    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--backend=", 10) == 0) {
            const char* name = arg + 10;
            if (std::strcmp(name, "gl") == 0) {
                tv::test::gpu_internal::select_backend(tv::GraphicsBackend::OpenGL, "gl");
            } else if (std::strcmp(name, "vulkan") == 0) {
                tv::test::gpu_internal::select_backend(tv::GraphicsBackend::Vulkan, "vulkan");
            } else if (std::strcmp(name, "d3d12") == 0) {
                tv::test::gpu_internal::select_backend(tv::GraphicsBackend::Direct3D12, "d3d12");
            } else {
                std::fprintf(stderr, "Unknown GPU test backend: %s\n", name);
                return 2;
            }
            continue;
        }
        if (const int present = tv::test::parse_vulkan_present_arg(
                arg, tv::detail::vulkan_test_hooks().present_path)) {
            if (present < 0) return 2;
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new GpuEnvironment);
    return RUN_ALL_TESTS();
}
