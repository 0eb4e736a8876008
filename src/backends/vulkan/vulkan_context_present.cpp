// vulkan_context_present.cpp: the host-copy present of CPU devices: the frame's own colour image,
// its copy into host memory at the end of the frame and the window surface that shows it.
#include "backends/vulkan/vulkan_context.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

namespace tv::detail {

namespace {

// Only the window system's own framebuffer shares memory with the X server. SDL's accelerated
// one would put an OpenGL renderer on the window, which recreates the window without Vulkan.
// SDL decides once per video session, at the first window surface, so the hint is needed then.
SDL_Surface* plain_window_surface(SDL_Window* window) {
    const char* previous = SDL_GetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION);
    const std::string kept = previous ? previous : "";
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_Surface* surface = SDL_GetWindowSurface(window);
    if (previous)
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, kept.c_str());
    else
        SDL_ResetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION);
    return surface;
}

Uint32 sdl_format_of(VkFormat format) {
    switch (format) {
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
        return SDL_PIXELFORMAT_ARGB8888;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB:
        return SDL_PIXELFORMAT_ABGR8888;
    default:
        return SDL_PIXELFORMAT_UNKNOWN;
    }
}

// Same colour bytes at the same places: rows are copied as they are, alpha landing in the
// window's unused byte.
bool same_colour_layout(Uint32 source, const SDL_PixelFormat* target) {
    int bpp = 0;
    Uint32 r = 0, g = 0, b = 0, a = 0;
    return target->BytesPerPixel == 4 && SDL_PixelFormatEnumToMasks(source, &bpp, &r, &g, &b, &a) &&
           target->Rmask == r && target->Gmask == g && target->Bmask == b;
}

} // namespace

bool VulkanContext::start_host_present(SDL_Window* window) {
    if (!window || !plain_window_surface(window))
        return false;
    SDL_DisplayMode mode{};
    const int rate = SDL_GetWindowDisplayMode(window, &mode) == 0 && mode.refresh_rate > 0
                         ? mode.refresh_rate
                         : 60;
    host_refresh_period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::nanoseconds(1000000000LL / rate));
    host_last_show = {};
    return true;
}

VkFormat VulkanContext::host_frame_format(VkFormat surface_format) {
    return sdl_format_of(surface_format) != SDL_PIXELFORMAT_UNKNOWN ? surface_format
                                                                    : VK_FORMAT_B8G8R8A8_UNORM;
}

bool VulkanContext::create_host_frame(VkExtent2D extent, VkFormat format, std::string& error) {
    std::string ignored;
    if (!create_image(static_cast<int>(extent.width), static_cast<int>(extent.height), format,
                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                      host_frame_image, ignored)) {
        error = "Unable to create the Vulkan frame image.";
        return false;
    }
    const uint64_t bytes = static_cast<uint64_t>(extent.width) * extent.height * 4;
    void* mapped = nullptr;
    if (!create_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                       host_frame_copy, ignored) ||
        vkMapMemory(device, host_frame_copy.memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
        destroy_host_frame();
        error = "Unable to create the Vulkan frame copy.";
        return false;
    }
    host_frame_mapped = static_cast<uint8_t*>(mapped);
    return true;
}

void VulkanContext::destroy_host_frame() {
    if (device && host_frame_mapped)
        vkUnmapMemory(device, host_frame_copy.memory);
    host_frame_mapped = nullptr;
    host_frame_pending = false;
    destroy_buffer(host_frame_copy);
    destroy_image(host_frame_image);
}

void VulkanContext::record_host_frame_copy() {
    // Between passes the frame image is a colour attachment; the copy reads it, the host reads
    // the buffer after the fence, and the next frame's first pass writes the image again.
    VkImageMemoryBarrier to_copy{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    to_copy.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    to_copy.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    to_copy.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    to_copy.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    to_copy.srcQueueFamilyIndex = to_copy.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_copy.image = host_frame_image.image;
    to_copy.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &to_copy);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {static_cast<uint32_t>(host_frame_image.width),
                          static_cast<uint32_t>(host_frame_image.height), 1};
    vkCmdCopyImageToBuffer(command_buffer, host_frame_image.image,
                           VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host_frame_copy.buffer, 1,
                           &region);
    VkBufferMemoryBarrier to_host{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    to_host.srcQueueFamilyIndex = to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_host.buffer = host_frame_copy.buffer;
    to_host.size = VK_WHOLE_SIZE;
    VkImageMemoryBarrier back = to_copy;
    back.srcAccessMask = 0;
    back.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    back.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    back.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         0, 0, nullptr, 1, &to_host, 1, &back);
}

void VulkanContext::show_host_frame() {
    if (!host_frame_pending)
        return;
    host_frame_pending = false;
    if (!present_window || !host_frame_mapped)
        return;
    using Clock = std::chrono::steady_clock;
    if (present_mode == VK_PRESENT_MODE_FIFO_KHR && host_refresh_period.count() > 0) {
        const Clock::time_point due = host_last_show + host_refresh_period;
        if (Clock::now() < due)
            std::this_thread::sleep_until(due);
    }
    // A resized window has a new surface; until the frame follows, the common corner is shown.
    SDL_Surface* target = SDL_GetWindowSurface(present_window);
    if (target && target->pixels) {
        const int w = std::min(host_frame_image.width, target->w);
        const int h = std::min(host_frame_image.height, target->h);
        const Uint32 source = sdl_format_of(colour_format);
        const int pitch = host_frame_image.width * 4;
        if (same_colour_layout(source, target->format)) {
            auto* dst = static_cast<uint8_t*>(target->pixels);
            for (int y = 0; y < h; ++y)
                std::memcpy(dst + static_cast<size_t>(y) * target->pitch,
                            host_frame_mapped + static_cast<size_t>(y) * pitch,
                            static_cast<size_t>(w) * 4);
        } else {
            SDL_ConvertPixels(w, h, source, host_frame_mapped, pitch, target->format->format,
                              target->pixels, target->pitch);
        }
        SDL_UpdateWindowSurface(present_window);
    }
    host_last_show = Clock::now();
}

} // namespace tv::detail
