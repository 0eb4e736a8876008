// vulkan_context_test.cpp: device choice, the swap chain and its rebuilds on lavapipe, and the
// host copy that shows a CPU device's frames through the window's own surface.
#include "vulkan_fixture.h"

#include <SDL_vulkan.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tv::test {
namespace {

using VulkanContextTest = VulkanTest;

TEST_F(VulkanContextTest, PrintsTheChosenDevice) {
    ::testing::internal::CaptureStderr();
    bool ok = open();
    std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << error;
    EXPECT_NE(printed.find("Vulkan device: llvmpipe ("), std::string::npos) << printed;
    EXPECT_NE(printed.find(") (driver 1)\n"), std::string::npos) << printed;
    EXPECT_TRUE(ctx.is_valid());
    EXPECT_EQ(ctx.swapchain_width, 160u);
    EXPECT_EQ(ctx.swapchain_height, 120u);
    EXPECT_EQ(ctx.colour_format, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_NE(ctx.depth_format, VK_FORMAT_UNDEFINED);
    EXPECT_EQ(ctx.swapchain_framebuffers.size(), ctx.swapchain_images.size());
    EXPECT_EQ(ctx.present_mode, VK_PRESENT_MODE_FIFO_KHR);
}

TEST_F(VulkanContextTest, DiscreteOnlyFindsNoDevice) {
    setenv("TORVAK_VULKAN_DEVICE_TYPE", "discrete", 1);
    bool ok = open();
    unsetenv("TORVAK_VULKAN_DEVICE_TYPE");
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "No Vulkan graphics queue with presentation support is available.");
    EXPECT_FALSE(ctx.is_valid());
    EXPECT_EQ(ctx.instance, VK_NULL_HANDLE);
}

TEST_F(VulkanContextTest, RefusesAWindowWithoutVulkan) {
    window = SDL_CreateWindow("plain", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    EXPECT_FALSE(ctx.initialise(window, error));
    EXPECT_EQ(error, "Vulkan requires an SDL_WINDOW_VULKAN window.");
    EXPECT_FALSE(ctx.initialise(nullptr, error));
}

TEST_F(VulkanContextTest, ClampsSampleCountsToTheDevice) {
    ASSERT_TRUE(open()) << error;
    struct Case {
        int requested, expected;
    };
    for (Case c :
         {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 4}, Case{8, 4}, Case{16, 4}}) {
        EXPECT_EQ(ctx.clamp_msaa_samples(c.requested), c.expected) << c.requested;
    }
}

TEST_F(VulkanContextTest, SwapchainRebuildRules) {
    detail::vulkan_test_hooks().present_path = detail::VulkanPresentPath::Swapchain;
    ASSERT_TRUE(open()) << error;
    ASSERT_NE(ctx.swapchain, VK_NULL_HANDLE);
    VkSwapchainKHR first = ctx.swapchain;
    EXPECT_TRUE(ctx.recreate_swapchain(160, 120, error)) << error;
    EXPECT_EQ(ctx.swapchain, first) << "same size and vsync must be a no-op";

    EXPECT_FALSE(ctx.recreate_swapchain(0, 600, error));
    EXPECT_EQ(error, "Invalid Vulkan swapchain dimensions or context.");
    EXPECT_EQ(ctx.swapchain, first);
    EXPECT_NE(ctx.swapchain_pass, VK_NULL_HANDLE);

    ctx.vsync = false;
    ASSERT_TRUE(ctx.recreate_swapchain(160, 120, error)) << error;
    EXPECT_EQ(ctx.present_mode, VK_PRESENT_MODE_MAILBOX_KHR);
    EXPECT_FALSE(ctx.swapchain_vsync);
    ctx.vsync = true;
    ASSERT_TRUE(ctx.recreate_swapchain(160, 120, error)) << error;
    EXPECT_EQ(ctx.present_mode, VK_PRESENT_MODE_FIFO_KHR);

    // A frame still works on the rebuilt chain.
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    EXPECT_TRUE(ctx.end_frame(error)) << error;
}

TEST_F(VulkanContextTest, FollowsAResizedWindow) {
    ASSERT_TRUE(open()) << error;
    SDL_SetWindowSize(window, 200, 150);
    SDL_PumpEvents();
    int w = 0, h = 0;
    SDL_Vulkan_GetDrawableSize(window, &w, &h);
    ASSERT_TRUE(ctx.recreate_swapchain(w, h, error)) << error;
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    EXPECT_EQ(ctx.pass_extent.width, ctx.swapchain_width);
    EXPECT_TRUE(ctx.end_frame(error)) << error;
}

TEST_F(VulkanContextTest, ShutdownIsRepeatable) {
    ASSERT_TRUE(open()) << error;
    ctx.shutdown();
    EXPECT_FALSE(ctx.is_valid());
    ctx.shutdown();
    EXPECT_FALSE(ctx.recreate_swapchain(160, 120, error));
    EXPECT_EQ(error, "Invalid Vulkan swapchain dimensions or context.");
    EXPECT_FALSE(ctx.begin_frame(error));
    EXPECT_EQ(error, "Vulkan frame cannot begin in the current state.");
    // A second initialisation starts from nothing.
    ASSERT_TRUE(ctx.initialise(window, error)) << error;
    EXPECT_TRUE(ctx.is_valid());
}

// The seam itself: a plain error and a synchronisation hazard both reach the messenger.
TEST_F(VulkanContextTest, ValidationReportsErrorsAndHazards) {
    ASSERT_TRUE(open()) << error;
    detail::VulkanBuffer staging;
    detail::VulkanImage image;
    ASSERT_TRUE(ctx.create_buffer(
        64, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, staging, error))
        << error;
    ASSERT_TRUE(ctx.create_image(4, 4, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                 image, error))
        << error;
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = ctx.command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateCommandBuffers(ctx.device, &alloc, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cb, &begin);
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                         0, nullptr, 0, nullptr, 1, &barrier);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {4, 4, 1};
    vkCmdCopyBufferToImage(cb, staging.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region);
    vkCmdCopyBufferToImage(cb, staging.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region);
    vkEndCommandBuffer(cb);
    bool hazard = false;
    for (const std::string& m : validation_errors())
        hazard = hazard || m.find("WRITE_AFTER_WRITE") != std::string::npos;
    EXPECT_TRUE(hazard) << "synchronisation validation is not on";
    validation_errors().clear();

    VkBufferCreateInfo bad{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bad.size = 0;
    bad.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer never = VK_NULL_HANDLE;
    vkCreateBuffer(ctx.device, &bad, nullptr, &never);
    EXPECT_FALSE(validation_errors().empty()) << "the validation layer is not on";
    if (never) vkDestroyBuffer(ctx.device, never, nullptr);
    validation_errors().clear();

    vkFreeCommandBuffers(ctx.device, ctx.command_pool, 1, &cb);
    ctx.destroy_image(image);
    ctx.destroy_buffer(staging);
}

// What the window's own surface shows at a pixel, as RGB.
std::array<uint8_t, 3> window_pixel(SDL_Window* window, int x, int y) {
    SDL_Surface* s = SDL_GetWindowSurface(window);
    if (!s || x >= s->w || y >= s->h) return {0, 0, 0};
    Uint32 value = 0;
    std::memcpy(&value, static_cast<const uint8_t*>(s->pixels) + y * s->pitch + x * 4, 4);
    std::array<uint8_t, 3> rgb{};
    SDL_GetRGB(value, s->format, &rgb[0], &rgb[1], &rgb[2]);
    return rgb;
}

// The pixel of the X11 image last sent to the window, as RGB. The screen itself is not read:
// the tests' windows overlap on one server, and a covered part shows another window.
std::array<uint8_t, 3> sent_pixel(const detail::VulkanContext& ctx, int x, int y) {
    const int image = ctx.x11_frames.last_shown();
    const uint8_t* p = image < 0 ? nullptr
                                 : ctx.x11_frames.pixels(image) +
                                       static_cast<size_t>(y) * ctx.x11_frames.pitch() + x * 4;
    if (!p) return {0, 0, 0};
    return ctx.x11_frames.blue_first() ? std::array<uint8_t, 3>{p[2], p[1], p[0]}
                                       : std::array<uint8_t, 3>{p[0], p[1], p[2]};
}

TEST_F(VulkanContextTest, PresentPathIsChosenOnceAtStartUp) {
    struct Case {
        const char* name;
        detail::VulkanPresentPath path;
        bool host;
    };
    // lavapipe is a CPU device: by default its frames take the host copy.
    const Case cases[] = {{"automatic", detail::VulkanPresentPath::Automatic, true},
                          {"swap chain", detail::VulkanPresentPath::Swapchain, false},
                          {"host copy", detail::VulkanPresentPath::HostCopy, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detail::vulkan_test_hooks().present_path = c.path;
        // One window for every case: the choice is the context's, made again by each start.
        ASSERT_TRUE(window ? ctx.initialise(window, error) : open()) << error;
        EXPECT_TRUE(ctx.cpu_device);
        EXPECT_EQ(ctx.host_present, c.host);
        EXPECT_EQ(ctx.swapchain == VK_NULL_HANDLE, c.host);
        EXPECT_EQ(ctx.host_frame_image.image != VK_NULL_HANDLE, c.host);
        // lavapipe imports host memory, and a 160-pixel row is as long as its own rows: the
        // frames are drawn in memory shared with the X server.
        EXPECT_EQ(ctx.x11_frames.is_open(), c.host);
        EXPECT_EQ(ctx.swapchain_framebuffers.size(), ctx.swapchain_images.size());
        EXPECT_TRUE(ctx.swapchain_readable);
        EXPECT_EQ(ctx.present_mode, VK_PRESENT_MODE_FIFO_KHR) << "vsync is on";
        ASSERT_TRUE(ctx.begin_frame(error)) << error;
        EXPECT_TRUE(ctx.end_frame(error)) << error;
        ctx.shutdown();
        EXPECT_FALSE(ctx.host_present);
    }
}

TEST_F(VulkanContextTest, HostCopyShowsEachFrameInTheWindow) {
    detail::vulkan_test_hooks().present_path = detail::VulkanPresentPath::HostCopy;
    // Through SDL's own surface, whose memory is what the window is sent.
    detail::vulkan_test_hooks().window_surface_only = true;
    ASSERT_TRUE(open()) << error;
    ctx.vsync = false;
    ASSERT_TRUE(ctx.recreate_swapchain(160, 120, error)) << error;
    EXPECT_EQ(ctx.present_mode, VK_PRESENT_MODE_IMMEDIATE_KHR);
    struct Case {
        const char* name;
        float r, g, b;
        std::array<uint8_t, 3> shown;
    };
    const Case cases[] = {{"red", 1, 0, 0, {255, 0, 0}}, {"blue", 0, 0, 1, {0, 0, 255}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ctx.begin_frame(error)) << error;
        ASSERT_TRUE(ctx.clear_active_frame(c.r, c.g, c.b, 1, error)) << error;
        ASSERT_TRUE(ctx.end_frame(error)) << error;
        // Submitted, not yet seen: the window shows it once the frame's fence is.
        EXPECT_TRUE(ctx.host_frame_pending);
        ASSERT_TRUE(ctx.wait_submitted_frame(error)) << error;
        EXPECT_FALSE(ctx.host_frame_pending);
        EXPECT_EQ(window_pixel(window, 10, 10), c.shown);
        EXPECT_EQ(window_pixel(window, 159, 119), c.shown);
    }

    // A bigger window: the frame image follows it, and the next frame starts by showing the
    // last one.
    SDL_SetWindowSize(window, 200, 150);
    SDL_PumpEvents();
    ASSERT_TRUE(ctx.recreate_swapchain(200, 150, error)) << error;
    EXPECT_EQ(ctx.host_frame_image.width, 200);
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    ASSERT_TRUE(ctx.clear_active_frame(0, 1, 0, 1, error)) << error;
    ASSERT_TRUE(ctx.end_frame(error)) << error;
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    EXPECT_EQ(window_pixel(window, 199, 149), (std::array<uint8_t, 3>{0, 255, 0}));
    EXPECT_TRUE(ctx.end_frame(error)) << error;
    // Shut-down shows the frame still waiting.
    ctx.shutdown();
    EXPECT_EQ(window_pixel(window, 5, 5), (std::array<uint8_t, 3>{0, 0, 0}));
}

TEST_F(VulkanContextTest, FrameInTheWindowSurfaceOutlivesAResizeSdlSeesFirst) {
    detail::vulkan_test_hooks().present_path = detail::VulkanPresentPath::HostCopy;
    // SDL's own surface is where frames go when the server's shared images cannot be had.
    detail::vulkan_test_hooks().window_surface_only = true;
    ASSERT_TRUE(open()) << error;
    ctx.vsync = false;
    ASSERT_TRUE(ctx.recreate_swapchain(160, 120, error)) << error;
    ASSERT_NE(ctx.host_frame_window_pixels, nullptr);
    EXPECT_EQ(ctx.host_frame_window_pixels, SDL_GetWindowSurface(window)->pixels);
    using Rgb = std::array<uint8_t, 3>;
    auto frame = [&](float r, float g, float b) {
        ASSERT_TRUE(ctx.begin_frame(error)) << error;
        ASSERT_TRUE(ctx.clear_active_frame(r, g, b, 1, error)) << error;
        ASSERT_TRUE(ctx.end_frame(error)) << error;
        ASSERT_TRUE(ctx.wait_submitted_frame(error)) << error;
    };
    frame(1, 0, 0);
    EXPECT_EQ(window_pixel(window, 159, 119), (Rgb{255, 0, 0}));

    // SDL lets the old surface go at the next SDL_GetWindowSurface; the frame waiting when the
    // window changes size moves out of it first and is shown in the corner of the new one.
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    ASSERT_TRUE(ctx.clear_active_frame(0, 0, 1, 1, error)) << error;
    ASSERT_TRUE(ctx.end_frame(error)) << error;
    SDL_SetWindowSize(window, 192, 144);
    SDL_PumpEvents();
    ASSERT_TRUE(ctx.wait_submitted_frame(error)) << error;
    EXPECT_EQ(ctx.host_frame_window_pixels, nullptr);
    EXPECT_EQ(window_pixel(window, 159, 119), (Rgb{0, 0, 255}));
    // Drawing goes on at the old size until the context follows the window.
    frame(0, 1, 0);
    EXPECT_EQ(window_pixel(window, 10, 10), (Rgb{0, 255, 0}));
    ASSERT_TRUE(ctx.recreate_swapchain(192, 144, error)) << error;
    EXPECT_NE(ctx.host_frame_window_pixels, nullptr);
    frame(1, 1, 1);
    EXPECT_EQ(window_pixel(window, 191, 143), (Rgb{255, 255, 255}));
    // The frame image reads back what the window shows.
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    ASSERT_TRUE(ctx.clear_active_frame(1, 0, 1, 1, error)) << error;
    std::vector<uint8_t> px(192 * 144 * 4);
    ASSERT_TRUE(ctx.download_swapchain_rgba(192, 144, px.data(), error)) << error;
    EXPECT_EQ(px[(143 * 192 + 191) * 4 + 1], 0);
    EXPECT_EQ(px[(143 * 192 + 191) * 4 + 2], 255);
    ASSERT_TRUE(ctx.end_frame(error)) << error;
    ASSERT_TRUE(ctx.wait_submitted_frame(error)) << error;
    EXPECT_EQ(window_pixel(window, 0, 0), (Rgb{255, 0, 255}));
}

TEST_F(VulkanContextTest, X11FramesTakeTurnsAndTheWindowIsSentEach) {
    detail::vulkan_test_hooks().present_path = detail::VulkanPresentPath::HostCopy;
    ASSERT_TRUE(open()) << error;
    ctx.vsync = false;
    ASSERT_TRUE(ctx.recreate_swapchain(160, 120, error)) << error;
    ASSERT_TRUE(ctx.x11_frames.is_open());
    using Rgb = std::array<uint8_t, 3>;
    struct Case {
        const char* name;
        float r, g, b;
        Rgb shown;
    };
    const Case cases[] = {{"red", 1, 0, 0, {255, 0, 0}},
                          {"green", 0, 1, 0, {0, 255, 0}},
                          {"blue", 0, 0, 1, {0, 0, 255}},
                          {"white", 1, 1, 1, {255, 255, 255}}};
    VkImage last = VK_NULL_HANDLE;
    std::vector<VkImage> drawn;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ctx.begin_frame(error)) << error;
        // Each frame is drawn into the image the server is not showing.
        const VkImage image = ctx.swapchain_images[0];
        EXPECT_NE(image, last);
        last = image;
        if (std::find(drawn.begin(), drawn.end(), image) == drawn.end()) drawn.push_back(image);
        ASSERT_TRUE(ctx.clear_active_frame(c.r, c.g, c.b, 1, error)) << error;
        ASSERT_TRUE(ctx.end_frame(error)) << error;
        ctx.wait_device_idle();
        EXPECT_EQ(sent_pixel(ctx, 0, 0), c.shown);
        EXPECT_EQ(sent_pixel(ctx, 159, 119), c.shown);
        // Between frames the screen reads back as the frame shown.
        std::vector<uint8_t> px(160 * 120 * 4);
        ASSERT_TRUE(ctx.download_swapchain_rgba(160, 120, px.data(), error)) << error;
        EXPECT_EQ((Rgb{px[0], px[1], px[2]}), c.shown);
    }
    EXPECT_EQ(drawn.size(), 2u);

    // A bigger window gets images of its size.
    SDL_SetWindowSize(window, 200, 150);
    SDL_PumpEvents();
    ASSERT_TRUE(ctx.recreate_swapchain(200, 150, error)) << error;
    ASSERT_TRUE(ctx.x11_frames.is_open());
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    ASSERT_TRUE(ctx.clear_active_frame(1, 1, 0, 1, error)) << error;
    ASSERT_TRUE(ctx.end_frame(error)) << error;
    ctx.wait_device_idle();
    EXPECT_EQ(sent_pixel(ctx, 199, 149), (Rgb{255, 255, 0}));
}

TEST_F(VulkanContextTest, HostCopyWithVsyncShowsFramesARefreshApart) {
    detail::vulkan_test_hooks().present_path = detail::VulkanPresentPath::HostCopy;
    ASSERT_TRUE(open()) << error;
    ASSERT_GT(ctx.host_refresh_period.count(), 0);
    const auto start = std::chrono::steady_clock::now();
    constexpr int frames = 5;
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(ctx.begin_frame(error)) << error;
        ASSERT_TRUE(ctx.end_frame(error)) << error;
        ASSERT_TRUE(ctx.wait_submitted_frame(error)) << error;
    }
    // The first is shown at once, each later one a refresh after the one before.
    EXPECT_GE(std::chrono::steady_clock::now() - start, (frames - 1) * ctx.host_refresh_period);
}

}  // namespace
}  // namespace tv::test
