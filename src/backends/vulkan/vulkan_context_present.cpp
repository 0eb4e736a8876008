// vulkan_context_present.cpp: the host present of CPU devices: the frame image, drawn straight
// into the window surface's memory where the device can import it, else an image of the
// context's own copied into host memory at the end of the frame, and the window surface that
// shows it.
#include "backends/vulkan/vulkan_context.h"

#include "platform_support/window_surface.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

namespace tv::detail {

using platform_support::plain_window_surface;
using platform_support::same_colour_layout;

namespace {

// SDL names a packed 32-bit pixel from its highest byte down, so on a little-endian host ARGB8888
// lies in memory as B, G, R, A, the order of VK_FORMAT_B8G8R8A8. UNORM and SRGB differ only in how
// values are interpreted, not in byte order, so each pair shares a case. UNKNOWN is the answer
// host_frame_format tests for.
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

// The row pitch probe and the real imports share these flags, because a linear image's layout may
// depend on its usage.
constexpr VkImageUsageFlags frame_usage =
    VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;

// A frame image in host memory: linear, so its rows lie where the host has them.
VkImageCreateInfo linear_frame_info(VkExtent2D extent, VkFormat format, VkImageUsageFlags usage) {
    // import_x11_frames probes with this description and import_host_pixels builds the real image
    // from it, so the pitch learned from the probe can be expected of the import. The import adds
    // only its external memory structure through pNext, and still checks the pitch itself.
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {extent.width, extent.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_LINEAR;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
}

}  // namespace

// Returns false, leaving the pacing fields alone, when there is no window or it offers no plain
// surface to show frames in.
bool VulkanContext::start_host_present(SDL_Window* window) {
    if (!window || !plain_window_surface(window)) return false;
    SDL_DisplayMode mode{};
    // A failed query, or a display that reports 0 for its rate, falls back to 60 Hz. The rate is
    // above zero either way, so the division that follows is defined: 60 gives 16,666,666 ns and
    // 144 gives 6,944,444 ns.
    const int rate = SDL_GetWindowDisplayMode(window, &mode) == 0 && mode.refresh_rate > 0
                         ? mode.refresh_rate
                         : 60;
    host_refresh_period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::nanoseconds(1000000000LL / rate));
    // The clock's zero point normally lies far in the past, so the first frame is already due and
    // show_host_frame does not sleep for it.
    host_last_show = {};
    return true;
}

// Keeps the surface's format when SDL has a name for it, which lets frames be shown without
// conversion. Otherwise it picks one that sdl_format_of does know, since showing a frame needs an
// SDL format for its source pixels.
VkFormat VulkanContext::host_frame_format(VkFormat surface_format) {
    return sdl_format_of(surface_format) != SDL_PIXELFORMAT_UNKNOWN ? surface_format
                                                                    : VK_FORMAT_B8G8R8A8_UNORM;
}

// The device draws straight into the SDL surface here, with no later step to scale or reorder
// pixels. The surface must therefore match the frame exactly in width, height and colour layout,
// or the import is refused.
bool VulkanContext::import_window_frame(VkExtent2D extent, VkFormat format) {
    if (!host_memory_import || !present_window) return false;
    SDL_Surface* target = plain_window_surface(present_window);
    if (!target || !target->pixels || target->w != static_cast<int>(extent.width) ||
        target->h != static_cast<int>(extent.height) ||
        !same_colour_layout(sdl_format_of(format), target->format))
        return false;
    // The surface's memory is whole pages.
    const long page = sysconf(_SC_PAGESIZE);
    // The pixel bytes are rounded up to whole pages to give the size of the memory behind them. A
    // 1366x768 surface with a pitch of 5464 has 4,196,352 bytes, which is 1024.5 pages of 4096, so
    // 1025 pages or 4,198,400 bytes are offered to the import.
    const uint64_t bytes = static_cast<uint64_t>(target->pitch) * static_cast<uint64_t>(target->h);
    if (page <= 0 ||
        !import_host_pixels(static_cast<uint8_t*>(target->pixels), target->pitch,
                            (bytes + page - 1) / page * page, extent, format, host_frame_image))
        return false;
    // Set only once the import has succeeded: a non-null pointer is what tells
    // record_host_frame_copy and show_host_frame that the frame image is the window surface
    // itself.
    host_frame_window_pixels = static_cast<uint8_t*>(target->pixels);
    host_frame_window_pitch = target->pitch;
    return true;
}

// Sets up two images over memory that x11_frames provides, so that one can be drawn while the X
// server still reads the other. Both must import; with just one the scheme is dropped and
// create_host_frame tries the next way.
bool VulkanContext::import_x11_frames(VkExtent2D extent, VkFormat format) {
    if (!host_memory_import || !present_window ||
        (vulkan_test_seam && vulkan_test_seam->window_surface_only))
        return false;
    // The images' rows are as far apart as the device lays out a linear image's.
    const VkImageCreateInfo info = linear_frame_info(extent, format, frame_usage);
    // The probe never gets memory: a linear image's layout is fixed when it is created and can be
    // queried before anything is bound. It is destroyed as soon as the pitch is known.
    VkImage probe = VK_NULL_HANDLE;
    if (!vk_ok(vkCreateImage(device, &info, nullptr, &probe))) return false;
    VkImageSubresource level0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    VkSubresourceLayout layout{};
    vkGetImageSubresourceLayout(device, probe, &level0, &layout);
    vkDestroyImage(device, probe, nullptr);
    // The limit of 1 MiB per row, or 262,144 pixels of four bytes, keeps the narrowing of rowPitch
    // to int within range.
    if (layout.rowPitch > static_cast<VkDeviceSize>(1) << 20 ||
        !x11_frames.open(present_window, 2, static_cast<int>(extent.width),
                         static_cast<int>(extent.height), static_cast<int>(layout.rowPitch)))
        return false;
    const bool blue_first = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
    const bool red_first = format == VK_FORMAT_R8G8B8A8_UNORM || format == VK_FORMAT_R8G8B8A8_SRGB;
    const int pitch = x11_frames.pitch();
    const uint64_t bytes = x11_frames.bytes();
    // The X server's channel order decides which formats will do, as nothing converts the pixels
    // on this path. A mismatch, an empty size or a failed import undoes everything, and the images
    // are destroyed before close() because they lie in the memory it gives up.
    if ((x11_frames.blue_first() ? !blue_first : !red_first) || bytes == 0 ||
        !import_host_pixels(x11_frames.pixels(0), pitch, bytes, extent, format, host_frame_image) ||
        !import_host_pixels(x11_frames.pixels(1), pitch, bytes, extent, format, host_frame_spare)) {
        destroy_image(host_frame_image);
        destroy_image(host_frame_spare);
        x11_frames.close();
        return false;
    }
    // Slot 0 goes with host_frame_image and slot 1 with host_frame_spare. next_x11_frame swaps the
    // images and flips the slot together to keep the drawn image and its slot in step.
    host_frame_slot = 0;
    host_frame_shown = false;
    return true;
}

// Wraps existing host memory in a Vulkan image without copying. The memory still belongs to the
// caller and must outlive the image. Refusals in the checks up to the function pointer lookup
// leave "out" untouched; later failures destroy whatever was made.
bool VulkanContext::import_host_pixels(uint8_t* pixels, int pitch, uint64_t available,
                                       VkExtent2D extent, VkFormat format, VulkanImage& out) {
    if (!pixels) return false;
    VkFormatProperties fp{};
    vkGetPhysicalDeviceFormatProperties(physical_device, format, &fp);
    const VkFormatFeatureFlags needed = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT |
                                        VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT |
                                        VK_FORMAT_FEATURE_TRANSFER_SRC_BIT;
    // The linear features are tested, not the optimal ones, because the two sets are reported
    // separately and a device may be able to render to optimal images alone.
    if ((fp.linearTilingFeatures & needed) != needed) return false;
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props.pNext = &host;
    vkGetPhysicalDeviceProperties2(physical_device, &props);
    // What is imported, rounded to the device's alignment, must start and end inside the
    // memory the pixels lie in.
    const uint64_t align = host.minImportedHostPointerAlignment;
    // Both the start and the length must be multiples of the import alignment. With an alignment
    // of 65,536, the 4,198,400 bytes of the 1366x768 example leave a remainder, so the import is
    // refused rather than reaching past the pixels' memory.
    if (align == 0 || available % align != 0 || reinterpret_cast<uintptr_t>(pixels) % align != 0)
        return false;
    const uint64_t bytes =
        (static_cast<uint64_t>(pitch) * static_cast<uint64_t>(extent.height) + align - 1) / align *
        align;
    if (bytes > available) return false;

    const VkImageUsageFlags usage = frame_usage;
    VkPhysicalDeviceExternalImageFormatInfo external_info{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO};
    external_info.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    VkPhysicalDeviceImageFormatInfo2 format_info{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
    format_info.pNext = &external_info;
    format_info.format = format;
    format_info.type = VK_IMAGE_TYPE_2D;
    format_info.tiling = VK_IMAGE_TILING_LINEAR;
    format_info.usage = usage;
    VkExternalImageFormatProperties external_props{
        VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES};
    VkImageFormatProperties2 format_props{VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
    format_props.pNext = &external_props;
    // Asks about this exact combination of format, tiling, usage and handle type, since support
    // for the extension alone does not promise that such an image can be imported. The size limit
    // reported for the combination may also be lower than the device's general one.
    if (!vk_ok(vkGetPhysicalDeviceImageFormatProperties2(physical_device, &format_info,
                                                         &format_props)) ||
        !(external_props.externalMemoryProperties.externalMemoryFeatures &
          VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT) ||
        format_props.imageFormatProperties.maxExtent.width < extent.width ||
        format_props.imageFormatProperties.maxExtent.height < extent.height)
        return false;
    // This is an extension function, so it is fetched from the device by name; a null result means
    // the device does not offer it.
    auto host_pointer_properties = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
        vkGetDeviceProcAddr(device, "vkGetMemoryHostPointerPropertiesEXT"));
    if (!host_pointer_properties) return false;

    // Clears old handles first, so that destroy_image on the failure paths below meets only what
    // this call created.
    out = VulkanImage{};
    VkExternalMemoryImageCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO};
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    VkImageCreateInfo info = linear_frame_info(extent, format, usage);
    info.pNext = &external;
    if (!vk_ok(vkCreateImage(device, &info, nullptr, &out.image))) {
        out = VulkanImage{};
        return false;
    }
    // The rows must lie where the window surface has them.
    VkImageSubresource level0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    VkSubresourceLayout layout{};
    vkGetImageSubresourceLayout(device, out.image, &level0, &layout);
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(device, out.image, &req);
    VkMemoryHostPointerPropertiesEXT pointer{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
    // Keeps the memory types that suit both the host pointer and the image. A failed query gives
    // 0, which the next check treats like having no type in common.
    const uint32_t types =
        vk_ok(host_pointer_properties(
            device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, pixels, &pointer))
            ? pointer.memoryTypeBits & req.memoryTypeBits
            : 0;
    // The device chooses the layout, so it has to be compared with the memory's own. Another
    // offset or pitch would put rows in the wrong place, and a larger requirement would let the
    // image run past the imported range.
    if (layout.offset != 0 || layout.rowPitch != static_cast<VkDeviceSize>(pitch) ||
        req.size > bytes || types == 0) {
        destroy_image(out);
        return false;
    }
    // Takes the lowest set bit as the type index, so a mask of binary 1100 gives 2. The loop ends
    // because a zero mask has already been refused.
    uint32_t type = 0;
    while (!(types & (1u << type))) ++type;
    VkImportMemoryHostPointerInfoEXT import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
    import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    import.pHostPointer = pixels;
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.pNext = &import;
    // The rounded size is used rather than req.size, as an imported allocation must be a multiple
    // of the import alignment.
    alloc.allocationSize = bytes;
    alloc.memoryTypeIndex = type;
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    view.image = out.image;
    // A failed allocation leaves no usable handle, so memory is set to null before destroy_image
    // looks at it. The same is done for the view further down.
    if (!vk_ok(vkAllocateMemory(device, &alloc, nullptr, &out.memory))) {
        out.memory = VK_NULL_HANDLE;
        destroy_image(out);
        return false;
    }
    ++memory_allocations;
    // Memory is bound before the view is created, because Vulkan requires a view's image to have
    // its memory already.
    if (!vk_ok(vkBindImageMemory(device, out.image, out.memory, 0)) ||
        !vk_ok(vkCreateImageView(device, &view, nullptr, &out.view))) {
        out.view = VK_NULL_HANDLE;
        destroy_image(out);
        return false;
    }
    // leave_window_frame reads the format and size back from here to build a replacement, and
    // show_host_frame takes the frame's width and height from here.
    out.format = format;
    out.width = static_cast<int32_t>(extent.width);
    out.height = static_cast<int32_t>(extent.height);
    out.usage = usage;
    return true;
}

// Tries the ways in order of cost: the X11 image pair, then the window surface's own memory, and
// last an image that must be copied out each frame. A failed import is not an error to report;
// "error" is written only when the last way fails too.
bool VulkanContext::create_host_frame(VkExtent2D extent, VkFormat format, std::string& error) {
    if (import_x11_frames(extent, format) || import_window_frame(extent, format)) return true;
    return create_own_host_frame(extent, format, error);
}

bool VulkanContext::create_own_host_frame(VkExtent2D extent, VkFormat format, std::string& error) {
    std::string ignored;
    if (!create_image(static_cast<int>(extent.width), static_cast<int>(extent.height), format,
                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                      host_frame_image, ignored)) {
        error = "Unable to create the Vulkan frame image.";
        return false;
    }
    // Four bytes per pixel with no padding between rows, which is how record_host_frame_copy
    // writes the buffer and show_host_frame reads it.
    const uint64_t bytes = static_cast<uint64_t>(extent.width) * extent.height * 4;
    void* mapped = nullptr;
    // Coherent memory lets the host read the copied pixels without invalidating the mapping first.
    // The buffer stays mapped until destroy_host_frame, so no frame has to map it again.
    if (!create_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                       host_frame_copy, ignored) ||
        !vk_ok(vkMapMemory(device, host_frame_copy.memory, 0, VK_WHOLE_SIZE, 0, &mapped))) {
        // The image already exists at this point, and destroy_host_frame releases it along with
        // whatever part of the buffer was made.
        destroy_host_frame();
        error = "Unable to create the Vulkan frame copy.";
        return false;
    }
    host_frame_mapped = static_cast<uint8_t*>(mapped);
    return true;
}

// Clears the state of all three kinds of frame, whichever was in use. It waits for the X server
// but not for the device, so submitted work that uses these images must have finished before the
// call. The framebuffer in swapchain_framebuffers[0] is not released here.
void VulkanContext::destroy_host_frame() {
    if (device && host_frame_mapped) vkUnmapMemory(device, host_frame_copy.memory);
    host_frame_mapped = nullptr;
    host_frame_pending = false;
    host_frame_window_pixels = nullptr;
    host_frame_window_pitch = 0;
    destroy_buffer(host_frame_copy);
    // The server reads the images until it says it is done; their memory goes after them.
    x11_frames.wait_all();
    destroy_image(host_frame_image);
    destroy_image(host_frame_spare);
    if (device && host_spare_framebuffer)
        vkDestroyFramebuffer(device, host_spare_framebuffer, nullptr);
    host_spare_framebuffer = VK_NULL_HANDLE;
    x11_frames.close();
    host_frame_slot = 0;
    host_frame_shown = false;
}

// Has to run before a frame's commands are recorded, since it decides which image they draw into.
// Does nothing unless the X11 pair is in use.
void VulkanContext::next_x11_frame() {
    if (!x11_frames.is_open()) return;
    // If slot 0 was shown, the spare becomes the frame image and the slot becomes 1. If the last
    // frame was not shown, nothing is swapped and the same image is drawn again.
    if (host_frame_shown) {
        // The frame just shown stays the server's to read; this one is drawn into the other.
        std::swap(host_frame_image, host_frame_spare);
        // The framebuffer and the swapchain entry must move along with the image; otherwise passes
        // would go on drawing into the one the server is reading.
        std::swap(swapchain_framebuffers[0], host_spare_framebuffer);
        swapchain_images[0] = host_frame_image.image;
        host_frame_slot ^= 1;
        host_frame_shown = false;
    }
    // The server may still be reading this image from two frames ago, and drawing before it has
    // finished would show a mix of both frames.
    x11_frames.wait(host_frame_slot);
}

// Moves the frame out of the window surface into an image of the context's own and carries the
// current pixels over. On success the frame is in copied mode, with host_frame_mapped holding what
// show_host_frame should display.
bool VulkanContext::leave_window_frame() {
    // The framebuffer and image replaced below may still be in use by submitted work, and Vulkan
    // does not allow them to be destroyed until it is done.
    vkDeviceWaitIdle(device);
    // The old image's handles are kept aside because create_own_host_frame writes its new image
    // into host_frame_image.
    VulkanImage window_image = host_frame_image;
    uint8_t* const pixels = host_frame_window_pixels;
    const int pitch = host_frame_window_pitch;
    const VkExtent2D extent{static_cast<uint32_t>(window_image.width),
                            static_cast<uint32_t>(window_image.height)};
    std::string ignored;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    if (!create_own_host_frame(extent, window_image.format, ignored) ||
        !make_frame_framebuffer(host_frame_image.view, framebuffer)) {
        // The frame stays where it is, unseen, until the window's new size reaches the context.
        destroy_host_frame();
        host_frame_image = window_image;
        host_frame_window_pixels = pixels;
        host_frame_window_pitch = pitch;
        return false;
    }
    // Copied row by row because the surface's pitch may be wider than its pixels, while the mapped
    // buffer is packed. The old pixels must be read before show_host_frame calls
    // SDL_GetWindowSurface, which frees them.
    for (uint32_t y = 0; y < extent.height; ++y)
        std::memcpy(host_frame_mapped + static_cast<size_t>(y) * extent.width * 4,
                    pixels + static_cast<size_t>(y) * pitch, static_cast<size_t>(extent.width) * 4);
    host_frame_window_pixels = nullptr;
    host_frame_window_pitch = 0;
    // The old framebuffer refers to the window image's view, so the new one takes its place before
    // that image is destroyed.
    vkDestroyFramebuffer(device, swapchain_framebuffers[0], nullptr);
    swapchain_framebuffers[0] = framebuffer;
    swapchain_images[0] = host_frame_image.image;
    destroy_image(window_image);
    return true;
}

void VulkanContext::record_host_frame_copy() {
    if (host_frame_window_pixels || x11_frames.is_open()) {
        // The window reads the frame image itself once the fence has signalled.
        VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        // Waiting on a fence does not by itself make device writes visible to the host; this
        // barrier does. The image keeps its layout, as nothing copies it.
        to_host.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0, nullptr, 0, nullptr);
        return;
    }
    // Between passes the frame image is in the general layout; the copy reads it, the host
    // reads the buffer after the fence, and the next frame's first pass writes the image again.
    VkImageMemoryBarrier to_copy{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    to_copy.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    to_copy.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    to_copy.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
    to_copy.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    to_copy.srcQueueFamilyIndex = to_copy.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_copy.image = host_frame_image.image;
    to_copy.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &to_copy);
    // Leaving bufferRowLength at 0 means tightly packed rows, matching the pitch of width * 4 that
    // show_host_frame uses for the mapped buffer.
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
    // The copy only read the image, so there are no writes to make available; the stage masks
    // alone hold the next pass back until the copy is done.
    back.srcAccessMask = 0;
    back.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    back.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    back.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         0, 0, nullptr, 1, &to_host, 1, &back);
}

// Records a copy of the frame into presented_copy, an image that can be read after the frame
// itself has been handed on. Returns false with no commands recorded if the swapchain images
// cannot be read, the index is out of range or the copy image cannot be made.
bool VulkanContext::record_presented_copy() {
    if (!swapchain_readable || image_index >= swapchain_images.size()) return false;
    // Created on first use and then reused by later frames.
    if (!presented_copy.image) {
        std::string ignored;
        if (!create_image(static_cast<int>(swapchain_width), static_cast<int>(swapchain_height),
                          colour_format,
                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                          presented_copy, ignored))
            return false;
    }
    const VkImage frame = swapchain_images[image_index];
    auto barrier = [](VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                      VkAccessFlags dst) {
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.srcAccessMask = src;
        b.dstAccessMask = dst;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        return b;
    };
    // The whole copy is rewritten: its earlier contents (and the last read of them) go.
    const VkImageMemoryBarrier before[2] = {
        barrier(frame, frame_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                VK_ACCESS_TRANSFER_READ_BIT),
        barrier(presented_copy.image, VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_ACCESS_TRANSFER_WRITE_BIT)};
    // The pass's own final transition ends in no stage of its own: all commands before count.
    vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 2, before);
    VkImageCopy region{};
    region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {swapchain_width, swapchain_height, 1};
    vkCmdCopyImage(command_buffer, frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   presented_copy.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // The frame goes back to frame_layout, the layout it was found in, so whatever uses it next
    // need not know of the copy. presented_copy is left ready to be read by a transfer.
    const VkImageMemoryBarrier after[2] = {
        barrier(frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, frame_layout, 0, 0),
        barrier(presented_copy.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_ACCESS_TRANSFER_READ_BIT)};
    vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0,
                         0, nullptr, 0, nullptr, 2, after);
    // The barrier changes the layout on the device only; this field has to be kept in step by
    // hand.
    presented_copy.layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    return true;
}

// Call it once the frame's fence has signalled, because it hands the pixels on or reads them
// directly. The pending flag is cleared first, so each frame is tried once and a failed show is
// not repeated.
void VulkanContext::show_host_frame() {
    if (!host_frame_pending) return;
    host_frame_pending = false;
    if (!present_window ||
        (!host_frame_mapped && !host_frame_window_pixels && !x11_frames.is_open()))
        return;
    using Clock = std::chrono::steady_clock;
    // Only FIFO is paced, standing in for the wait on vertical blank. At 60 Hz, a frame shown at
    // 100 ms makes the next due at about 116.7 ms: arriving at 105 ms it sleeps some 11.7 ms,
    // arriving at 120 ms it goes straight on.
    if (present_mode == VK_PRESENT_MODE_FIFO_KHR && host_refresh_period.count() > 0) {
        const Clock::time_point due = host_last_show + host_refresh_period;
        if (Clock::now() < due) std::this_thread::sleep_until(due);
    }
    const uint8_t* pixels = host_frame_mapped;
    int pitch = host_frame_image.width * 4;
    if (x11_frames.is_open()) {
        // Sent, and read by the server while the next frame is drawn into the other image.
        if (x11_frames.show(host_frame_slot)) {
            host_frame_shown = true;
            host_last_show = Clock::now();
            return;
        }
        pixels = x11_frames.pixels(host_frame_slot);
        pitch = x11_frames.pitch();
    }
    // SDL's X11 update returns once the server has read the pixels, so the next frame may
    // draw into them. It refuses a surface that a resize has made stale; SDL frees that one at
    // the next SDL_GetWindowSurface, so the frame moves into memory of its own first.
    if (host_frame_window_pixels) {
        // The pixels are already in the surface, so showing them takes no copy.
        if (SDL_UpdateWindowSurface(present_window) == 0) {
            host_last_show = Clock::now();
            return;
        }
        // If the move fails this frame is dropped. After a successful one the pitch set above
        // still holds, because the new image has the same width and its buffer is packed.
        if (!leave_window_frame()) return;
        pixels = host_frame_mapped;
    }
    // A resized window has a new surface; until the frame follows, the common corner is shown.
    SDL_Surface* target = SDL_GetWindowSurface(present_window);
    if (target && target->pixels) {
        // An 800x600 frame in a window now 1024x500 is shown as its top left 800x500; taking the
        // smaller of each side keeps the copy inside both buffers.
        const int w = std::min(host_frame_image.width, target->w);
        const int h = std::min(host_frame_image.height, target->h);
        const Uint32 source = sdl_format_of(colour_format);
        // With equal layouts the rows are copied as they are, each side stepping by its own pitch.
        // Otherwise SDL converts every pixel to the surface's format.
        if (same_colour_layout(source, target->format)) {
            auto* dst = static_cast<uint8_t*>(target->pixels);
            for (int y = 0; y < h; ++y)
                std::memcpy(dst + static_cast<size_t>(y) * target->pitch,
                            pixels + static_cast<size_t>(y) * pitch, static_cast<size_t>(w) * 4);
        } else {
            SDL_ConvertPixels(w, h, source, pixels, pitch, target->format->format, target->pixels,
                              target->pitch);
        }
        SDL_UpdateWindowSurface(present_window);
    }
    // Taken after the update, so a late frame shifts the ones that follow instead of making them
    // hurry to catch up.
    host_last_show = Clock::now();
}

}  // namespace tv::detail
