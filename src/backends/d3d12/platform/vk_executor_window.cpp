// vk_executor_window.cpp: a CPU device's back buffers in window memory: images shared with the X
// server, or the window surface itself, imported as device memory.
#include "backends/d3d12/platform/vk_executor.h"

#include "platform_support/window_surface.h"
#include "platform_support/x11_shared_images.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

#include <unistd.h>

namespace tv::d3d12_layer::detail::vk {

namespace {

// Whether R8G8B8A8 resources can be kept as B8G8R8A8 and still do all they could: copies in
// and out go through blits that exchange red and blue.
bool can_keep_blue_first(const DeviceState& dev) {
    VkFormatProperties bgra{}, rgba{};
    vkGetPhysicalDeviceFormatProperties(dev.physical, VK_FORMAT_B8G8R8A8_UNORM, &bgra);
    vkGetPhysicalDeviceFormatProperties(dev.physical, VK_FORMAT_R8G8B8A8_UNORM, &rgba);
    const VkFormatFeatureFlags both =
        VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    return (bgra.linearTilingFeatures & rgba.linearTilingFeatures) == rgba.linearTilingFeatures &&
           (bgra.optimalTilingFeatures & rgba.optimalTilingFeatures) ==
               rgba.optimalTilingFeatures &&
           (bgra.linearTilingFeatures & both) == both &&
           (bgra.optimalTilingFeatures & both) == both &&
           (rgba.optimalTilingFeatures & both) == both;
}

}  // namespace

WindowMemory::~WindowMemory() {
    // Shared images go after the memory imported from them, once the server has read them.
    dev->retire([d = dev->device, memory = memory, shm = std::move(shm)]() mutable {
        if (memory) vkFreeMemory(d, memory, nullptr);
        shm.reset();
    });
}

namespace {

// Imports `w.size` bytes at `w.pixels` as device memory of the first type that takes them;
// false when the device will not.
bool import_host_memory(const DeviceState& dev, WindowMemory& w) {
    VkMemoryHostPointerPropertiesEXT pointer{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
    if (dev.host_pointer_properties(dev.device,
                                    VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
                                    w.pixels, &pointer) != VK_SUCCESS ||
        pointer.memoryTypeBits == 0)
        return false;
    w.type = 0;
    while (!(pointer.memoryTypeBits & (1u << w.type))) ++w.type;
    VkImportMemoryHostPointerInfoEXT import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
    import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    import.pHostPointer = w.pixels;
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.pNext = &import;
    mai.allocationSize = w.size;
    mai.memoryTypeIndex = w.type;
    if (vkAllocateMemory(dev.device, &mai, nullptr, &w.memory) != VK_SUCCESS) {
        w.memory = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<WindowImages> open_window_images(const DeviceRef& dev, SDL_Window* window,
                                                 const DXGI_SWAP_CHAIN_DESC1& desc) {
    if (!dev->cpu || !dev->host_import || !window || desc.Width == 0 || desc.Height == 0 ||
        (desc.Format != DXGI_FORMAT_R8G8B8A8_UNORM && desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM))
        return nullptr;
    // The images' rows are as far apart as the device lays out a linear image's, in either
    // byte order (the server's is known once it is asked).
    VkImageCreateInfo probe_info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    probe_info.imageType = VK_IMAGE_TYPE_2D;
    probe_info.format = vk_format(desc.Format);
    probe_info.extent = {desc.Width, desc.Height, 1};
    probe_info.mipLevels = 1;
    probe_info.arrayLayers = 1;
    probe_info.samples = VK_SAMPLE_COUNT_1_BIT;
    probe_info.tiling = VK_IMAGE_TILING_LINEAR;
    probe_info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImage probe = VK_NULL_HANDLE;
    if (vkCreateImage(dev->device, &probe_info, nullptr, &probe) != VK_SUCCESS) return nullptr;
    VkImageSubresource level0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    VkSubresourceLayout layout{};
    vkGetImageSubresourceLayout(dev->device, probe, &level0, &layout);
    vkDestroyImage(dev->device, probe, nullptr);
    if (layout.rowPitch == 0 || layout.rowPitch > (VkDeviceSize{1} << 20)) return nullptr;
    auto images = std::make_shared<platform_support::X11SharedImages>();
    if (!images->open(window, static_cast<int>(desc.BufferCount), static_cast<int>(desc.Width),
                      static_cast<int>(desc.Height), static_cast<int>(layout.rowPitch)))
        return nullptr;
    bool blue_first = false;
    if (desc.Format == DXGI_FORMAT_R8G8B8A8_UNORM && images->blue_first()) {
        if (!can_keep_blue_first(*dev)) return nullptr;
        blue_first = true;
    } else if (desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM && !images->blue_first()) {
        return nullptr;
    }
    const VkDeviceSize align = dev->host_import_alignment;
    auto out = std::make_shared<WindowImages>();
    for (UINT i = 0; i < desc.BufferCount; ++i) {
        std::uint8_t* pixels = images->pixels(static_cast<int>(i));
        if (!pixels || align == 0 || reinterpret_cast<std::uintptr_t>(pixels) % align != 0 ||
            images->bytes() % align != 0)
            return nullptr;
        auto w = std::make_shared<WindowMemory>();
        w->dev = dev;
        w->window = window;
        w->pixels = pixels;
        w->pitch = images->pitch();
        w->width = static_cast<int>(desc.Width);
        w->height = static_cast<int>(desc.Height);
        w->size = images->bytes();
        w->blue_first = blue_first;
        w->order = images->blue_first() ? VK_FORMAT_B8G8R8A8_UNORM : VK_FORMAT_R8G8B8A8_UNORM;
        if (!import_host_memory(*dev, *w)) return nullptr;
        w->shm = images;
        w->slot = static_cast<int>(i);
        out->slots.push_back(std::move(w));
    }
    return out;
}

std::shared_ptr<WindowMemory> live_window_memory(DeviceState& dev, SDL_Window* window) {
    std::lock_guard<std::mutex> lock(dev.mutex);
    for (const auto& w : dev.windows)
        if (auto live = w.lock(); live && live->window == window) return live;
    return nullptr;
}

std::shared_ptr<WindowMemory> import_window(const DeviceRef& dev, SDL_Window* window,
                                            const DXGI_SWAP_CHAIN_DESC1& desc) {
    // An earlier chain's buffers may still lie in the surface: asking SDL for it again could
    // free it under them.
    if (!dev->cpu || !dev->host_import || !window || live_window_memory(*dev, window))
        return nullptr;
    SDL_Surface* surface = platform_support::plain_window_surface(window);
    if (!surface || !surface->pixels || surface->w != static_cast<int>(desc.Width) ||
        surface->h != static_cast<int>(desc.Height) || surface->pitch <= 0)
        return nullptr;
    const bool rgba =
        platform_support::same_colour_layout(SDL_PIXELFORMAT_ABGR8888, surface->format);
    const bool bgra =
        platform_support::same_colour_layout(SDL_PIXELFORMAT_ARGB8888, surface->format);
    bool blue_first = false;
    if (desc.Format == DXGI_FORMAT_R8G8B8A8_UNORM && bgra && can_keep_blue_first(*dev))
        blue_first = true;
    else if (!(desc.Format == DXGI_FORMAT_R8G8B8A8_UNORM && rgba) &&
             !(desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM && bgra))
        return nullptr;
    // The surface's memory is whole pages: what is imported, rounded to the device's
    // alignment, must start and end inside them.
    const VkDeviceSize align = dev->host_import_alignment;
    const long page = sysconf(_SC_PAGESIZE);
    if (align == 0 || page <= 0 || align > static_cast<VkDeviceSize>(page) ||
        reinterpret_cast<std::uintptr_t>(surface->pixels) % align != 0)
        return nullptr;
    const VkDeviceSize used = static_cast<VkDeviceSize>(surface->pitch) * surface->h;
    auto w = std::make_shared<WindowMemory>();
    w->dev = dev;
    w->window = window;
    w->pixels = static_cast<std::uint8_t*>(surface->pixels);
    w->pitch = surface->pitch;
    w->width = surface->w;
    w->height = surface->h;
    w->size = (used + align - 1) / align * align;
    w->blue_first = blue_first;
    w->order = bgra ? VK_FORMAT_B8G8R8A8_UNORM : VK_FORMAT_R8G8B8A8_UNORM;
    if (!import_host_memory(*dev, *w)) return nullptr;
    // New back buffers start zeroed, as committed resources do.
    std::memset(w->pixels, 0, static_cast<std::size_t>(used));
    std::lock_guard<std::mutex> lock(dev->mutex);
    auto& windows = dev->windows;
    windows.erase(std::remove_if(windows.begin(), windows.end(),
                                 [](const std::weak_ptr<WindowMemory>& m) { return m.expired(); }),
                  windows.end());
    windows.push_back(w);
    return w;
}
}  // namespace tv::d3d12_layer::detail::vk
