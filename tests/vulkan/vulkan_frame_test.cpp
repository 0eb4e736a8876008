// vulkan_frame_test.cpp: frames, render targets, clears and the environment ring on lavapipe.
#include "vulkan_fixture.h"

#include <array>
#include <cstring>

namespace tv::test {
namespace {

using detail::VulkanContext;
using detail::VulkanImage;

// The tests drive the context through whole frames and judge it by return values, exact error
// texts, its public state and pixels read back. The fixture opens a window and context before each
// test, and targets are made and destroyed by hand around the frames that use them. Work is
// recorded between begin_frame and end_frame, offscreen passes nest on a stack inside a frame, and
// once such a pass has ended the test itself notes the colour image's new layout.
class VulkanFrameTest : public VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        ASSERT_TRUE(open()) << error;
    }

    // An offscreen target of the swap chain's colour format, as render targets are made.
    struct Target {
        VulkanImage colour, depth, msaa;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
    };
    // The depth image takes the sample count, and so does the extra msaa image made when samples
    // is above 1; the colour image is created without one and receives the resolved result. With
    // samples at 1 the msaa image stays empty and the framebuffer gets a null pointer in its
    // place.
    void make_target(Target& t, int w, int h, int samples) {
        auto count = static_cast<VkSampleCountFlagBits>(samples);
        ASSERT_TRUE(
            ctx.create_image(w, h, ctx.colour_format,
                             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                 VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                             t.colour, error))
            << error;
        ASSERT_TRUE(ctx.create_image(w, h, ctx.depth_format,
                                     VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, t.depth, error,
                                     count))
            << error;
        if (samples > 1) {
            ASSERT_TRUE(ctx.create_image(w, h, ctx.colour_format,
                                         VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, t.msaa, error, count))
                << error;
        }
        ASSERT_TRUE(ctx.create_render_target_framebuffer(t.colour, t.depth, w, h, t.framebuffer,
                                                         error, samples > 1 ? &t.msaa : nullptr,
                                                         samples))
            << error;
    }
    // Submitted work may still use the images and the framebuffer, so the device has to be idle
    // before they go. The msaa image is passed on even for a single-sampled target, where it was
    // never created.
    void destroy_target(Target& t) {
        ctx.wait_device_idle();
        ctx.destroy_framebuffer(t.framebuffer);
        ctx.destroy_image(t.colour);
        ctx.destroy_image(t.depth);
        ctx.destroy_image(t.msaa);
    }

    // Downloads the whole window image at its own size and picks one pixel, so x and y must lie
    // inside it. Rows are swapchain_width * 4 bytes apart: at a width of 160, pixel (10, 10)
    // starts at byte (10 * 160 + 10) * 4 = 6440.
    std::array<uint8_t, 4> swapchain_pixel(int x, int y) {
        std::vector<uint8_t> pixels(ctx.swapchain_width * ctx.swapchain_height * 4);
        EXPECT_TRUE(ctx.download_swapchain_rgba(static_cast<int>(ctx.swapchain_width),
                                                static_cast<int>(ctx.swapchain_height),
                                                pixels.data(), error))
            << error;
        const uint8_t* p = &pixels[(static_cast<size_t>(y) * ctx.swapchain_width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

using Rgba = std::array<uint8_t, 4>;

TEST_F(VulkanFrameTest, ManyFramesAndTheFrameRules) {
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(ctx.begin_frame(error)) << i << ": " << error;
        ASSERT_TRUE(ctx.end_frame(error)) << i << ": " << error;
    }
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    // Kept to show that the second begin_frame does not acquire another image: the index has to
    // stay the same.
    uint32_t acquired = ctx.image_index;
    EXPECT_TRUE(ctx.begin_frame(error)) << "a second begin continues the frame";
    EXPECT_EQ(ctx.image_index, acquired);
    EXPECT_TRUE(ctx.end_frame(error)) << error;
    // Two begins made one frame, so the end above already closed it and this one finds nothing
    // active.
    EXPECT_FALSE(ctx.end_frame(error));
    EXPECT_EQ(error, "Vulkan frame is not active.");
    EXPECT_FALSE(ctx.clear_active_frame(0, 0, 0, 1, error));
    EXPECT_EQ(error, "Vulkan frame is not active.");
}

TEST_F(VulkanFrameTest, AFailedSubmissionDoesNotHangTheNextFrame) {
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(ctx.begin_frame(error)) << error;
        ASSERT_TRUE(ctx.clear_active_frame(0, 0, 1, 1, error)) << error;
        // Makes one frame submission fail. It is armed again in each round, and the plain
        // end_frame that follows must succeed, which shows that the count was used up and that the
        // failed frame left nothing behind to block the next.
        detail::vulkan_test_hooks().fail_frame_submits = 1;
        EXPECT_FALSE(ctx.end_frame(error));
        EXPECT_EQ(error, "Unable to submit Vulkan command buffer.");
        EXPECT_FALSE(ctx.frame_active);
        ASSERT_TRUE(ctx.begin_frame(error)) << error;
        EXPECT_TRUE(ctx.end_frame(error)) << error;
    }
    // The same after a mid-frame submission already consumed the acquire.
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    // Sends the commands recorded so far but leaves the frame active, so the end_frame below makes
    // a second submission, and that is the one that fails.
    ASSERT_TRUE(ctx.submit_pending_work(error)) << error;
    detail::vulkan_test_hooks().fail_frame_submits = 1;
    EXPECT_FALSE(ctx.end_frame(error));
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    EXPECT_TRUE(ctx.end_frame(error)) << error;
    // And a failed mid-frame submission: the frame can only be ended, which fails cleanly.
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    detail::vulkan_test_hooks().fail_frame_submits = 1;
    EXPECT_FALSE(ctx.submit_pending_work(error));
    // The single armed failure was meant for the submission above, so this end fails because of
    // that loss and not through another injected one. It still closes the frame, or the next
    // begin_frame would merely continue it.
    EXPECT_FALSE(ctx.end_frame(error));
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    EXPECT_TRUE(ctx.end_frame(error)) << error;
}

TEST_F(VulkanFrameTest, ClearedSwapchainReadsBackInsideTheFrame) {
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    ASSERT_TRUE(ctx.clear_active_frame(1, 0, 0, 1, error)) << error;
    // Clear colours are floats from 0 to 1 and come back as bytes, so (1, 0, 0, 1) reads as 255,
    // 0, 0, 255.
    EXPECT_EQ(swapchain_pixel(10, 10), (Rgba{255, 0, 0, 255}));
    // Work after the read-back lands in the same frame.
    ASSERT_TRUE(ctx.clear_active_frame_3d(0, 0, 1, 1, error)) << error;
    // The read-back needed the first clear to have run, so a submission has already gone out and
    // waited for the acquired image. The flag has to stay set while more work is recorded, so that
    // a later submission does not wait for the same acquire again.
    EXPECT_TRUE(ctx.acquire_waited);
    EXPECT_EQ(swapchain_pixel(0, 0), (Rgba{0, 0, 255, 255}));
    // A depth clear must leave the colour alone: the reads after the frame's end still expect
    // blue.
    ASSERT_TRUE(ctx.clear_active_depth_3d(error)) << error;
    EXPECT_TRUE(ctx.end_frame(error)) << error;

    // Between frames the frame last presented reads back, whichever way it reached the window.
    EXPECT_EQ(swapchain_pixel(0, 0), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(swapchain_pixel(10, 10), (Rgba{0, 0, 255, 255}));
}

// How the frame's first pass begins, seen from the target stack when an offscreen target
// interrupts it: a colour-only start is the colour pass's own clear, a start that needs depth
// the full pass's.
TEST_F(VulkanFrameTest, TheFrameStartClearsOnceWhicheverWayItBegins) {
    struct Case {
        const char* name;
        bool clear;     // a colour clear before the first pass begins
        bool clear_3d;  // a colour and depth clear instead
        Rgba expected;
    };
    const Case cases[] = {
        {"colour clear", true, false, {0, 255, 0, 255}},
        {"colour and depth clear", false, true, {0, 255, 0, 255}},
        {"no clear: the frame's own black", false, false, {0, 0, 0, 255}},
    };
    Target t;
    make_target(t, 8, 8, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Something else in the image first: the clear must replace it.
        ASSERT_TRUE(ctx.begin_frame(error)) << error;
        // Magenta is none of the expected colours, so reading 255, 0, 255, 255 later would mean
        // that old contents survived the frame's start.
        ASSERT_TRUE(ctx.clear_active_frame(1, 0, 1, 1, error)) << error;
        ASSERT_TRUE(ctx.end_frame(error)) << error;

        ASSERT_TRUE(ctx.begin_frame(error)) << error;
        if (c.clear) {
            ASSERT_TRUE(ctx.clear_active_frame(0, 1, 0, 1, error)) << error;
        }
        if (c.clear_3d) {
            ASSERT_TRUE(ctx.clear_active_frame_3d(0, 1, 0, 1, error)) << error;
        }
        // Opening an offscreen pass makes the window's own pass begin, if it has not yet, and
        // suspends it on the stack, where the test can see which render pass was chosen.
        ASSERT_TRUE(ctx.begin_offscreen_render_pass(t.framebuffer, t.colour, 8, 8, error)) << error;
        ASSERT_EQ(ctx.offscreen_stack.size(), 1u);
        // A colour clear and no clear at all both start with swapchain_colour_pass; the start that
        // also clears depth takes swapchain_pass.
        EXPECT_EQ(ctx.offscreen_stack.back().render_pass,
                  c.clear_3d ? ctx.swapchain_pass : ctx.swapchain_colour_pass);
        ASSERT_TRUE(ctx.end_offscreen_render_pass(error)) << error;
        // end_offscreen_render_pass is not given the image, so the caller records the layout the
        // pass left it in. Later transitions start from this field, and a stale value would
        // describe the image wrongly.
        t.colour.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        EXPECT_EQ(swapchain_pixel(3, 3), c.expected);
        ASSERT_TRUE(ctx.end_frame(error)) << error;
        EXPECT_EQ(swapchain_pixel(5, 5), c.expected);
    }
    destroy_target(t);
}

TEST_F(VulkanFrameTest, NothingPresentedHasNothingToReadBetweenFrames) {
    // A 2 by 2 read-back at four bytes a pixel needs 16 bytes.
    std::vector<uint8_t> pixels(4 * 4);
    EXPECT_FALSE(ctx.download_swapchain_rgba(2, 2, pixels.data(), error));
    EXPECT_EQ(error, "No Vulkan frame has been presented yet.");
}

TEST_F(VulkanFrameTest, OffscreenTargetsNestAndResolve) {
    struct Case {
        const char* name;
        int samples;
    };
    for (Case c : {Case{"single", 1}, Case{"four samples", 4}}) {
        SCOPED_TRACE(c.name);
        Target outer, inner;
        make_target(outer, 32, 16, c.samples);
        make_target(inner, 8, 8, 1);
        ASSERT_TRUE(ctx.begin_frame(error)) << error;
        ASSERT_TRUE(ctx.clear_active_frame(0, 0, 1, 1, error)) << error;
        ASSERT_TRUE(ctx.begin_offscreen_render_pass(outer.framebuffer, outer.colour, 32, 16, error,
                                                    c.samples))
            << error;
        EXPECT_EQ(ctx.pass_samples, c.samples);
        ASSERT_TRUE(ctx.clear_active_frame(0, 1, 0, 1, error)) << error;
        // The inner pass interrupts the outer one, which had interrupted the window's, so two
        // suspended passes are on the stack.
        ASSERT_TRUE(ctx.begin_offscreen_render_pass(inner.framebuffer, inner.colour, 8, 8, error))
            << error;
        EXPECT_EQ(ctx.offscreen_stack.size(), 2u);
        ASSERT_TRUE(ctx.clear_active_frame(1, 1, 0, 1, error)) << error;
        ASSERT_TRUE(ctx.end_offscreen_render_pass(error)) << error;
        inner.colour.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        // Ending the inner pass resumes the outer one, so the extent is 32 wide again and not the
        // inner target's 8.
        EXPECT_EQ(ctx.pass_extent.width, 32u);
        ASSERT_TRUE(ctx.end_offscreen_render_pass(error)) << error;
        outer.colour.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        // Two begins have been matched by two ends, so a third has no pass to close. The refusal
        // must not disturb the window's pass, whose extent is current again.
        EXPECT_FALSE(ctx.end_offscreen_render_pass(error));
        EXPECT_EQ(error, "Vulkan offscreen render pass is not active.");
        EXPECT_EQ(ctx.pass_extent.width, ctx.swapchain_width);

        // Sized for the larger target, 32 * 16 * 4 = 2048 bytes; the 8 by 8 read-back further down
        // uses the first 256 of them.
        std::vector<uint8_t> pixels(32 * 16 * 4);
        ASSERT_TRUE(ctx.download_image_rgba(outer.colour, 32, 16, pixels.data(), error)) << error;
        // The outer target was cleared to green before the inner pass interrupted it, so the
        // colour had to survive the interruption. With four samples it also had to be resolved
        // into the single-sampled colour image that is read here.
        EXPECT_EQ((Rgba{pixels[0], pixels[1], pixels[2], pixels[3]}), (Rgba{0, 255, 0, 255}));
        ASSERT_TRUE(ctx.download_image_rgba(inner.colour, 8, 8, pixels.data(), error)) << error;
        EXPECT_EQ((Rgba{pixels[0], pixels[1], pixels[2], pixels[3]}), (Rgba{255, 255, 0, 255}));
        EXPECT_EQ(swapchain_pixel(5, 5), (Rgba{0, 0, 255, 255}));
        EXPECT_TRUE(ctx.end_frame(error)) << error;
        if (c.samples > 1) {
            EXPECT_EQ(ctx.multisample_passes.count(c.samples), 1u);
        }
        destroy_target(outer);
        destroy_target(inner);
    }
}

TEST_F(VulkanFrameTest, ATargetCanBeSampledAndRedrawnInOneFrame) {
    Target t;
    make_target(t, 16, 16, 1);
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    // Each round after the first writes an image that the round before prepared for sampling, all
    // within one frame. A missing barrier between the two uses would be reported by
    // synchronisation validation and fail the test in TearDown.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(ctx.begin_offscreen_render_pass(t.framebuffer, t.colour, 16, 16, error))
            << error;
        ASSERT_TRUE(ctx.clear_active_frame(0, 0, 0, 1, error)) << error;
        ASSERT_TRUE(ctx.end_offscreen_render_pass(error)) << error;
        t.colour.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        EXPECT_TRUE(ctx.prepare_image_for_sampling(t.colour, error)) << error;
        // The image is already in the sampling layout, so the window's pass, resumed when the
        // offscreen one ended, does not have to stay closed.
        EXPECT_TRUE(ctx.pass_open);
    }
    // A never-drawn image is moved to the sampling layout, and the pass resumes.
    Target fresh;
    make_target(fresh, 4, 4, 1);
    // This image's layout cannot be changed inside the window's render pass, so the pass has to
    // stop for the barrier. It comes back as swapchain_resume_pass, which continues the frame
    // instead of starting it afresh.
    EXPECT_TRUE(ctx.prepare_image_for_sampling(fresh.colour, error)) << error;
    EXPECT_EQ(fresh.colour.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(ctx.active_pass, ctx.swapchain_resume_pass);
    ASSERT_TRUE(ctx.submit_pending_work(error)) << error;
    EXPECT_TRUE(ctx.end_frame(error)) << error;
    destroy_target(t);
    destroy_target(fresh);

    // An image that was never created and a null framebuffer are both refused, and the refusals
    // leave the frame able to end normally.
    VulkanImage none;
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    EXPECT_FALSE(ctx.prepare_image_for_sampling(none, error));
    EXPECT_EQ(error, "Invalid Vulkan sampled-image transition state.");
    VkFramebuffer null_fb = VK_NULL_HANDLE;
    EXPECT_FALSE(ctx.begin_offscreen_render_pass(null_fb, none, 4, 4, error));
    EXPECT_EQ(error, "Invalid Vulkan offscreen render-pass state.");
    EXPECT_TRUE(ctx.end_frame(error)) << error;
}

TEST_F(VulkanFrameTest, EnvironmentRingPlacesAndSharesBlocks) {
    ASSERT_TRUE(ctx.ensure_environment_block(error)) << error;
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    std::vector<uint8_t> block(VulkanContext::environment_block_bytes);
    uint32_t offset = 0;
    // Fills the ring completely: the last block starts at 8191 * 3072 = 25162752, so one frame
    // holds 8192 * 3072 = 25165824 bytes, which is 24 MiB.
    for (uint32_t i = 0; i < 8192; ++i) {
        // The index in the first four bytes makes each block differ from the one before it. Equal
        // neighbours would share a slot, and the offset would stop advancing.
        std::memcpy(block.data(), &i, sizeof i);
        ASSERT_TRUE(ctx.write_environment(block.data(), block.size(), offset, error))
            << i << ": " << error;
        ASSERT_EQ(offset, i * 3072u);
    }
    uint32_t extra = 8192;
    // The extra block has to differ as well: a copy of block 8191 could share its slot and succeed
    // although the ring is full.
    std::memcpy(block.data(), &extra, sizeof extra);
    EXPECT_FALSE(ctx.write_environment(block.data(), block.size(), offset, error));
    EXPECT_EQ(error, "Vulkan environment block is full for this frame.");
    EXPECT_TRUE(ctx.end_frame(error)) << error;

    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    // A block of 448 bytes takes up 512 in the ring, so consecutive different blocks start at 0,
    // 512 and 1024.
    std::vector<uint8_t> a(448, 1), b(448, 2);
    uint32_t o1 = 0, o2 = 0, o3 = 0;
    ASSERT_TRUE(ctx.write_environment(a.data(), a.size(), o1, error));
    ASSERT_TRUE(ctx.write_environment(a.data(), a.size(), o2, error));
    ASSERT_TRUE(ctx.write_environment(a.data(), a.size(), o3, error));
    EXPECT_EQ(o1, 0u);
    EXPECT_EQ(o2, 0u);
    EXPECT_EQ(o3, 0u);
    EXPECT_EQ(ctx.environment_offset, 512u) << "A, A, A takes one slot";
    ASSERT_TRUE(ctx.write_environment(b.data(), b.size(), o2, error));
    // The same bytes already lie at offset 0, but the block just before is now b, so this one gets
    // a slot of its own.
    ASSERT_TRUE(ctx.write_environment(a.data(), a.size(), o3, error));
    EXPECT_EQ(o2, 512u);
    EXPECT_EQ(o3, 1024u) << "only the block just before is shared";
    // One byte over the 3072 that a block may hold.
    std::vector<uint8_t> big(3073);
    EXPECT_FALSE(ctx.write_environment(big.data(), big.size(), o1, error));
    EXPECT_EQ(error, "Vulkan environment block is too large.");
    EXPECT_TRUE(ctx.end_frame(error)) << error;

    // A new frame starts from the front and compares nothing with the last frame.
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    // These bytes were also the last block written in the previous frame, at 1024. Getting 0 shows
    // that they were placed anew and not matched with that one.
    ASSERT_TRUE(ctx.write_environment(a.data(), a.size(), o1, error));
    EXPECT_EQ(o1, 0u);
    EXPECT_EQ(ctx.environment_offset, 512u);
    EXPECT_TRUE(ctx.end_frame(error)) << error;
}

}  // namespace
}  // namespace tv::test
