// frame_memory_gpu_test.cpp: a steady frame of about 1,800 textured draws makes no device
// allocation and leaves the process's heap where it was, on every backend: the Vulkan calls that
// make memory, objects, descriptor sets and command buffers are counted over the frames, and
// the heap in use is read before and after them (a driver that compiles and keeps a program per
// draw grows it by hundreds of megabytes a frame).
#include "support/gpu_fixture.h"
#include "support/many_draws_scene.h"
#include "support/vulkan_call_counts.h"

#include "core/system.h"
#include "fx3d/parallel_record.h"

#include <ostream>

namespace tv::test {
namespace {

// How the scene's mesh draws are recorded.
struct Recording {
    const char* name;
    uint64_t threshold;
    uint32_t threads;
    bool chunks;  // the frame's queued draws reach the recording threads
};

void PrintTo(const Recording& r, std::ostream* os) { *os << r.name; }

constexpr int warm_frames = 6;  // programs built, rings and pools grown to the frame's size
constexpr int steady_frames = 6;
// Readings of a steady loop move by tens of megabytes (the sanitizer merges its threads' counts
// in steps, the C library maps the rasteriser's large blocks and gives them back); a program
// compiled and kept per draw takes over a gigabyte a frame.
constexpr uint64_t heap_slack = 256u << 20;

class SteadyFrame : public GpuTest, public ::testing::WithParamInterface<Recording> {
protected:
    void TearDown() override {
        scene.destroy();
        set_parallel_recording_threads(0);
        set_parallel_recording_threshold(256);
        GpuTest::TearDown();
    }

    ManyDrawsScene scene;
};

TEST_P(SteadyFrame, ManyTexturedDrawsAllocateNothing) {
    const Recording& r = GetParam();
    set_parallel_recording_threads(r.threads);
    ASSERT_TRUE(scene.create(r.threshold)) << scene.error;
    for (int i = 0; i < warm_frames; ++i) ASSERT_TRUE(scene.frame()) << scene.error;

    const VulkanCallCounts before = vulkan_call_counts();
    const uint64_t heap_before = heap_bytes_in_use();
    uint32_t parallel_draws = 0;
    for (int i = 0; i < steady_frames; ++i) {
        ASSERT_TRUE(scene.frame()) << scene.error;
        parallel_draws += get_frame_stats().parallel_draws;
        // Checked every frame, so a leaking driver is stopped before it takes the machine's
        // memory.
        const uint64_t heap = heap_bytes_in_use();
        ASSERT_LT(heap > heap_before ? heap - heap_before : 0, heap_slack)
            << "the heap grew by " << heap - heap_before << " bytes in " << i + 1 << " frames";
    }
    const VulkanCallCounts made = vulkan_call_counts() - before;

    EXPECT_EQ(scene.draws_per_frame(), 1802u);
    if (r.chunks && renderer().supports_parallel_recording()) {
        EXPECT_GT(parallel_draws, 0u) << "the queued draws never reached the recording threads";
    }
    EXPECT_EQ(made.memory, 0u) << describe(made);
    EXPECT_EQ(made.objects, 0u) << describe(made);
    // The Direct3D 12 layer takes each table's set and each list's command buffer from pools it
    // resets once their fence has passed; the Vulkan backend keeps them across frames.
    if (gpu_backend() == GraphicsBackend::Vulkan) {
        EXPECT_EQ(made.descriptor_sets, 0u) << describe(made);
        EXPECT_EQ(made.command_buffers, 0u) << describe(made);
    }
}

// At 1,000 the frame's draws are recorded on one thread; at 64 its queued tail goes to four.
INSTANTIATE_TEST_SUITE_P(Recordings, SteadyFrame,
                         ::testing::Values(Recording{"threshold1000", 1000, 0, false},
                                           Recording{"chunks", 64, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tv::test
