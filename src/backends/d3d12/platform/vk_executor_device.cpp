// vk_executor_device.cpp: the Vulkan executor's headless device, the memory behind the three heap
// types, buffers and images for resources, their views, and samplers.
#include "backends/d3d12/platform/vk_executor.h"

#include "backends/d3d12/platform/x11_images.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include <unistd.h>

namespace tv::d3d12_layer::detail::vk {

bool SamplerKey::operator<(const SamplerKey& o) const {
    return std::tie(filter, u, v, w, bias, anisotropy, compare, white_border, min_lod, max_lod) <
           std::tie(o.filter, o.u, o.v, o.w, o.bias, o.anisotropy, o.compare, o.white_border,
                    o.min_lod, o.max_lod);
}

namespace {

VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
        report(std::string("Vulkan validation: ") +
               (data && data->pMessage ? data->pMessage : "(no message)"));
    return VK_FALSE;
}

bool has_layer(const char* name) {
    std::uint32_t n = 0;
    vkEnumerateInstanceLayerProperties(&n, nullptr);
    std::vector<VkLayerProperties> layers(n);
    vkEnumerateInstanceLayerProperties(&n, layers.data());
    for (const auto& l : layers)
        if (std::strcmp(l.layerName, name) == 0) return true;
    return false;
}

bool has_device_extension(VkPhysicalDevice physical, const char* name) {
    std::uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> extensions(n);
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, extensions.data());
    for (const auto& e : extensions)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

std::string version_text(std::uint32_t version) {
    return strf("%u.%u", VK_API_VERSION_MAJOR(version), VK_API_VERSION_MINOR(version));
}

// Why no device can be had is written to `reason`, one sentence the user can act on.
DeviceRef create_device(bool validation, std::string& reason) {
    std::uint32_t loader_version = VK_API_VERSION_1_0;
    vkEnumerateInstanceVersion(&loader_version);
    if (loader_version < VK_API_VERSION_1_3) {
        reason = "The Vulkan loader offers Vulkan " + version_text(loader_version) +
                 "; Direct3D 12 needs 1.3.";
        return nullptr;
    }
    auto dev = std::make_shared<DeviceState>();
    const char* layer_name = "VK_LAYER_KHRONOS_validation";
    validation = validation && has_layer(layer_name);
    dev->validation = validation;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "torvak d3d12 layer";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkValidationFeatureEnableEXT enables[] = {
        VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
    VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = enables;
    if (validation) {
        ici.enabledLayerCount = 1;
        ici.ppEnabledLayerNames = &layer_name;
        ici.enabledExtensionCount = 1;
        ici.ppEnabledExtensionNames = extensions;
        ici.pNext = &features;
    }
    if (VkResult r = vkCreateInstance(&ici, nullptr, &dev->instance); r != VK_SUCCESS) {
        dev->instance = VK_NULL_HANDLE;
        // The loader's answer when it finds no driver at all (VK_ICD_FILENAMES naming nothing,
        // no driver package installed).
        reason = r == VK_ERROR_INCOMPATIBLE_DRIVER
                     ? "No Vulkan device: the Vulkan loader finds no driver."
                     : strf("Unable to create a Vulkan instance (VkResult %d).", r);
        return nullptr;
    }
    if (validation) {
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(dev->instance, "vkCreateDebugUtilsMessengerEXT"));
        VkDebugUtilsMessengerCreateInfoEXT mci{
            VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        mci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
        mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        mci.pfnUserCallback = on_message;
        if (create) create(dev->instance, &mci, nullptr, &dev->messenger);
    }
    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(dev->instance, &count, nullptr);
    std::vector<VkPhysicalDevice> physicals(count);
    vkEnumeratePhysicalDevices(dev->instance, &count, physicals.data());
    physicals.resize(count);
    if (physicals.empty()) {
        reason = "No Vulkan device: the Vulkan loader lists none.";
        return nullptr;
    }
    int best_rank = -1;
    std::string older;  // a device passed over for its version, for the reason
    for (VkPhysicalDevice p : physicals) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(p, &props);
        if (props.apiVersion < VK_API_VERSION_1_3) {
            if (older.empty())
                older = std::string(props.deviceName) + " offers Vulkan " +
                        version_text(props.apiVersion);
            continue;
        }
        std::uint32_t qn = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(p, &qn, nullptr);
        std::vector<VkQueueFamilyProperties> families(qn);
        vkGetPhysicalDeviceQueueFamilyProperties(p, &qn, families.data());
        for (std::uint32_t i = 0; i < qn; ++i) {
            VkQueueFlags need = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
            if ((families[i].queueFlags & need) != need) continue;
            int rank = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? 3
                       : props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 2
                                                                                    : 1;
            if (rank > best_rank) {
                best_rank = rank;
                dev->physical = p;
                dev->family = i;
                dev->limits = props.limits;
                dev->name = props.deviceName;
                dev->cpu = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
            }
            break;
        }
    }
    if (!dev->physical) {
        reason = older.empty() ? "No Vulkan 1.3 device with a graphics and compute queue."
                               : "No Vulkan 1.3 device: " + older + ".";
        return nullptr;
    }
    // The two 1.3 features every list's recording relies on.
    VkPhysicalDeviceVulkan13Features have13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceFeatures2 have2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    have2.pNext = &have13;
    vkGetPhysicalDeviceFeatures2(dev->physical, &have2);
    const char* missing = !have13.dynamicRendering   ? "dynamic rendering"
                          : !have13.synchronization2 ? "synchronization2"
                                                     : nullptr;
    if (missing) {
        reason = "The Vulkan 1.3 device " + dev->name + " lacks the feature " + missing + ".";
        return nullptr;
    }
    vkGetPhysicalDeviceMemoryProperties(dev->physical, &dev->memory);
    VkPhysicalDeviceFeatures have{};
    vkGetPhysicalDeviceFeatures(dev->physical, &have);
    VkPhysicalDeviceFeatures& want = dev->features;
    want.fillModeNonSolid = have.fillModeNonSolid;
    want.depthClamp = have.depthClamp;
    want.samplerAnisotropy = have.samplerAnisotropy;
    want.textureCompressionBC = have.textureCompressionBC;
    want.independentBlend = have.independentBlend;
    want.fragmentStoresAndAtomics = have.fragmentStoresAndAtomics;
    want.vertexPipelineStoresAndAtomics = have.vertexPipelineStoresAndAtomics;
    want.imageCubeArray = have.imageCubeArray;
    want.shaderStorageImageWriteWithoutFormat = have.shaderStorageImageWriteWithoutFormat;
    want.shaderStorageImageReadWithoutFormat = have.shaderStorageImageReadWithoutFormat;
    want.sampleRateShading = have.sampleRateShading;
    want.depthBiasClamp = have.depthBiasClamp;
    want.alphaToOne = have.alphaToOne;
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    v12.timelineSemaphore = VK_TRUE;
    VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    v13.pNext = &v12;
    v13.dynamicRendering = VK_TRUE;
    v13.synchronization2 = VK_TRUE;
    // A CPU device can draw straight into a window surface's memory.
    dev->host_import =
        dev->cpu && has_device_extension(dev->physical, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
    const char* device_extensions[] = {VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME};
    float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = dev->family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.pNext = &v13;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.pEnabledFeatures = &want;
    dci.enabledExtensionCount = dev->host_import ? 1 : 0;
    dci.ppEnabledExtensionNames = device_extensions;
    if (VkResult r = vkCreateDevice(dev->physical, &dci, nullptr, &dev->device); r != VK_SUCCESS) {
        dev->device = VK_NULL_HANDLE;
        reason =
            strf("Unable to create the Vulkan device on %s (VkResult %d).", dev->name.c_str(), r);
        return nullptr;
    }
    vkGetDeviceQueue(dev->device, dev->family, 0, &dev->queue);
    VkSemaphoreTypeCreateInfo timeline{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    timeline.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    sci.pNext = &timeline;
    if (vkCreateSemaphore(dev->device, &sci, nullptr, &dev->progress) != VK_SUCCESS) {
        dev->progress = VK_NULL_HANDLE;
        return nullptr;
    }
    if (dev->host_import) {
        VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
        VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
        props.pNext = &host;
        vkGetPhysicalDeviceProperties2(dev->physical, &props);
        dev->host_import_alignment = host.minImportedHostPointerAlignment;
        dev->host_pointer_properties = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
            vkGetDeviceProcAddr(dev->device, "vkGetMemoryHostPointerPropertiesEXT"));
        dev->host_import = dev->host_pointer_properties && dev->host_import_alignment;
    }
    return dev;
}

VkFilter filter(bool linear) { return linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST; }

VkSamplerAddressMode address(D3D12_TEXTURE_ADDRESS_MODE m) {
    switch (m) {
    case D3D12_TEXTURE_ADDRESS_MODE_MIRROR:
        return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case D3D12_TEXTURE_ADDRESS_MODE_CLAMP:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case D3D12_TEXTURE_ADDRESS_MODE_BORDER:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    default:
        return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    }
}

VkSampler make_sampler(DeviceState& dev, D3D12_FILTER f, D3D12_TEXTURE_ADDRESS_MODE u,
                       D3D12_TEXTURE_ADDRESS_MODE v, D3D12_TEXTURE_ADDRESS_MODE w, FLOAT bias,
                       UINT anisotropy, D3D12_COMPARISON_FUNC cmp, bool white_border, FLOAT min_lod,
                       FLOAT max_lod) {
    SamplerKey key;
    key.filter = f;
    key.u = u;
    key.v = v;
    key.w = w;
    std::memcpy(&key.bias, &bias, sizeof bias);
    key.anisotropy = anisotropy;
    key.compare = cmp;
    key.white_border = white_border;
    std::memcpy(&key.min_lod, &min_lod, sizeof min_lod);
    std::memcpy(&key.max_lod, &max_lod, sizeof max_lod);
    std::lock_guard<std::mutex> lock(dev.mutex);
    auto it = dev.samplers.find(key);
    if (it != dev.samplers.end()) return it->second;
    VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // The filter bits: mip in bit 0, mag in bit 2, min in bit 4, anisotropy in bit 6,
    // comparison in bit 7.
    bool aniso = (static_cast<unsigned>(f) & 0x40) != 0;
    sci.mipmapMode =
        (aniso || (f & 0x1)) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sci.magFilter = filter(aniso || (f & 0x4));
    sci.minFilter = filter(aniso || (f & 0x10));
    sci.addressModeU = address(u);
    sci.addressModeV = address(v);
    sci.addressModeW = address(w);
    sci.mipLodBias = bias;
    sci.anisotropyEnable = aniso && dev.features.samplerAnisotropy ? VK_TRUE : VK_FALSE;
    sci.maxAnisotropy =
        std::clamp(static_cast<float>(anisotropy), 1.0f, dev.limits.maxSamplerAnisotropy);
    sci.compareEnable = (f & 0x80) ? VK_TRUE : VK_FALSE;
    sci.compareOp = compare_op(cmp);
    sci.minLod = min_lod;
    sci.maxLod = max_lod;
    sci.borderColor =
        white_border ? VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE : VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    VkSampler s = VK_NULL_HANDLE;
    if (!vk_ok(vkCreateSampler(dev.device, &sci, nullptr, &s), "vkCreateSampler"))
        return VK_NULL_HANDLE;
    dev.samplers[key] = s;
    return s;
}

// Whether an image made as `ici` can be bound to imported host memory.
bool importable(const DeviceState& dev, const VkImageCreateInfo& ici) {
    VkPhysicalDeviceExternalImageFormatInfo external{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO};
    external.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    VkPhysicalDeviceImageFormatInfo2 info{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
    info.pNext = &external;
    info.format = ici.format;
    info.type = ici.imageType;
    info.tiling = ici.tiling;
    info.usage = ici.usage;
    info.flags = ici.flags;
    VkExternalImageFormatProperties external_props{
        VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES};
    VkImageFormatProperties2 props{VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
    props.pNext = &external_props;
    return vkGetPhysicalDeviceImageFormatProperties2(dev.physical, &info, &props) == VK_SUCCESS &&
           (external_props.externalMemoryProperties.externalMemoryFeatures &
            VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT) &&
           props.imageFormatProperties.maxExtent.width >= ici.extent.width &&
           props.imageFormatProperties.maxExtent.height >= ici.extent.height;
}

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

// Whether the surface keeps the colour bytes of `source` at the same places (its fourth byte
// may go unused).
bool same_colour_bytes(Uint32 source, const SDL_Surface* target) {
    int bpp = 0;
    Uint32 r = 0, g = 0, b = 0, a = 0;
    const SDL_PixelFormat* f = target->format;
    return f->BytesPerPixel == 4 && SDL_PixelFormatEnumToMasks(source, &bpp, &r, &g, &b, &a) &&
           f->Rmask == r && f->Gmask == g && f->Bmask == b;
}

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
    std::shared_ptr<X11Images> images(
        X11Images::open(window, static_cast<int>(desc.BufferCount), static_cast<int>(desc.Width),
                        static_cast<int>(desc.Height), static_cast<int>(layout.rowPitch)));
    if (!images) return nullptr;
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
    SDL_Surface* surface = window_surface(window);
    if (!surface || !surface->pixels || surface->w != static_cast<int>(desc.Width) ||
        surface->h != static_cast<int>(desc.Height) || surface->pitch <= 0)
        return nullptr;
    const bool rgba = same_colour_bytes(SDL_PIXELFORMAT_ABGR8888, surface);
    const bool bgra = same_colour_bytes(SDL_PIXELFORMAT_ARGB8888, surface);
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

VkCompareOp compare_op(D3D12_COMPARISON_FUNC f) {
    switch (f) {
    case D3D12_COMPARISON_FUNC_NEVER:
        return VK_COMPARE_OP_NEVER;
    case D3D12_COMPARISON_FUNC_LESS:
        return VK_COMPARE_OP_LESS;
    case D3D12_COMPARISON_FUNC_EQUAL:
        return VK_COMPARE_OP_EQUAL;
    case D3D12_COMPARISON_FUNC_LESS_EQUAL:
        return VK_COMPARE_OP_LESS_OR_EQUAL;
    case D3D12_COMPARISON_FUNC_GREATER:
        return VK_COMPARE_OP_GREATER;
    case D3D12_COMPARISON_FUNC_NOT_EQUAL:
        return VK_COMPARE_OP_NOT_EQUAL;
    case D3D12_COMPARISON_FUNC_GREATER_EQUAL:
        return VK_COMPARE_OP_GREATER_OR_EQUAL;
    default:
        return VK_COMPARE_OP_ALWAYS;
    }
}

bool vk_ok(VkResult result, const char* what) {
    if (result == VK_SUCCESS) return true;
    reportf("Vulkan executor: %s failed (VkResult %d).", what, static_cast<int>(result));
    return false;
}

int DeviceState::memory_type(std::uint32_t bits, VkMemoryPropertyFlags want,
                             VkMemoryPropertyFlags fallback) const {
    for (VkMemoryPropertyFlags flags : {want, fallback})
        for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i)
            if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & flags) == flags)
                return static_cast<int>(i);
    return -1;
}

DeviceRef shared_device(bool validation, std::string& reason) {
    // Shared while anything of the layer uses it and released with the last user, as a driver
    // lets its device go with the last reference: its threads and memory do not outlive the
    // application's devices, and a device made afterwards makes a new one.
    static std::mutex mutex;
    static std::weak_ptr<DeviceState> kept[2];
    // A machine without a usable device is not asked again at every device.
    static bool failed[2] = {false, false};
    static std::string failure[2];
    std::lock_guard<std::mutex> lock(mutex);
    if (DeviceRef d = kept[validation].lock()) return d;
    if (failed[validation]) {
        reason = failure[validation];
        return nullptr;
    }
    DeviceRef d = create_device(validation, reason);
    failed[validation] = !d;
    if (!d) failure[validation] = reason;
    kept[validation] = d;
    return d;
}

VkFormat vk_format(DXGI_FORMAT f) {
    switch (f) {
    case DXGI_FORMAT_R32G32B32A32_TYPELESS:
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    case DXGI_FORMAT_R32G32B32A32_UINT:
        return VK_FORMAT_R32G32B32A32_UINT;
    case DXGI_FORMAT_R32G32B32A32_SINT:
        return VK_FORMAT_R32G32B32A32_SINT;
    case DXGI_FORMAT_R32G32B32_FLOAT:
        return VK_FORMAT_R32G32B32_SFLOAT;
    case DXGI_FORMAT_R32G32B32_UINT:
        return VK_FORMAT_R32G32B32_UINT;
    case DXGI_FORMAT_R32G32B32_SINT:
        return VK_FORMAT_R32G32B32_SINT;
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
        return VK_FORMAT_R16G16B16A16_SFLOAT;
    case DXGI_FORMAT_R16G16B16A16_UNORM:
        return VK_FORMAT_R16G16B16A16_UNORM;
    case DXGI_FORMAT_R16G16B16A16_UINT:
        return VK_FORMAT_R16G16B16A16_UINT;
    case DXGI_FORMAT_R32G32_FLOAT:
        return VK_FORMAT_R32G32_SFLOAT;
    case DXGI_FORMAT_R32G32_UINT:
        return VK_FORMAT_R32G32_UINT;
    case DXGI_FORMAT_R32G32_SINT:
        return VK_FORMAT_R32G32_SINT;
    case DXGI_FORMAT_R10G10B10A2_UNORM:
        return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    case DXGI_FORMAT_R11G11B10_FLOAT:
        return VK_FORMAT_B10G11R11_UFLOAT_PACK32;
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
        return VK_FORMAT_R8G8B8A8_UNORM;
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
        return VK_FORMAT_R8G8B8A8_SRGB;
    case DXGI_FORMAT_R8G8B8A8_UINT:
        return VK_FORMAT_R8G8B8A8_UINT;
    case DXGI_FORMAT_R8G8B8A8_SNORM:
        return VK_FORMAT_R8G8B8A8_SNORM;
    case DXGI_FORMAT_R8G8B8A8_SINT:
        return VK_FORMAT_R8G8B8A8_SINT;
    case DXGI_FORMAT_R16G16_FLOAT:
        return VK_FORMAT_R16G16_SFLOAT;
    case DXGI_FORMAT_R16G16_UNORM:
        return VK_FORMAT_R16G16_UNORM;
    case DXGI_FORMAT_R32_TYPELESS:
    case DXGI_FORMAT_R32_FLOAT:
        return VK_FORMAT_R32_SFLOAT;
    case DXGI_FORMAT_R32_UINT:
        return VK_FORMAT_R32_UINT;
    case DXGI_FORMAT_R32_SINT:
        return VK_FORMAT_R32_SINT;
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8X8_UNORM:
        return VK_FORMAT_B8G8R8A8_UNORM;
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
        return VK_FORMAT_B8G8R8A8_SRGB;
    case DXGI_FORMAT_D32_FLOAT:
        return VK_FORMAT_D32_SFLOAT;
    case DXGI_FORMAT_D24_UNORM_S8_UINT:
        return VK_FORMAT_D24_UNORM_S8_UINT;
    case DXGI_FORMAT_D16_UNORM:
        return VK_FORMAT_D16_UNORM;
    case DXGI_FORMAT_R8G8_UNORM:
        return VK_FORMAT_R8G8_UNORM;
    case DXGI_FORMAT_R16_FLOAT:
        return VK_FORMAT_R16_SFLOAT;
    case DXGI_FORMAT_R16_UNORM:
        return VK_FORMAT_R16_UNORM;
    case DXGI_FORMAT_R16_UINT:
        return VK_FORMAT_R16_UINT;
    case DXGI_FORMAT_R8_UNORM:
        return VK_FORMAT_R8_UNORM;
    case DXGI_FORMAT_R8_UINT:
        return VK_FORMAT_R8_UINT;
    case DXGI_FORMAT_BC1_TYPELESS:
    case DXGI_FORMAT_BC1_UNORM:
        return VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    case DXGI_FORMAT_BC1_UNORM_SRGB:
        return VK_FORMAT_BC1_RGBA_SRGB_BLOCK;
    case DXGI_FORMAT_BC2_UNORM:
        return VK_FORMAT_BC2_UNORM_BLOCK;
    case DXGI_FORMAT_BC3_TYPELESS:
    case DXGI_FORMAT_BC3_UNORM:
        return VK_FORMAT_BC3_UNORM_BLOCK;
    case DXGI_FORMAT_BC3_UNORM_SRGB:
        return VK_FORMAT_BC3_SRGB_BLOCK;
    case DXGI_FORMAT_BC4_UNORM:
        return VK_FORMAT_BC4_UNORM_BLOCK;
    case DXGI_FORMAT_BC5_UNORM:
        return VK_FORMAT_BC5_UNORM_BLOCK;
    case DXGI_FORMAT_BC7_TYPELESS:
    case DXGI_FORMAT_BC7_UNORM:
        return VK_FORMAT_BC7_UNORM_BLOCK;
    case DXGI_FORMAT_BC7_UNORM_SRGB:
        return VK_FORMAT_BC7_SRGB_BLOCK;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

VkImageAspectFlags aspect_of(VkFormat f) {
    switch (f) {
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D16_UNORM:
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    default:
        return VK_IMAGE_ASPECT_COLOR_BIT;
    }
}

// What the device may still use goes once it has finished the work submitted before.
BufferObject::~BufferObject() {
    dev->retire([d = dev->device, views = std::move(views), buffer = buffer, memory = memory] {
        for (auto& v : views) vkDestroyBufferView(d, v.second, nullptr);
        if (buffer) vkDestroyBuffer(d, buffer, nullptr);
        if (memory) vkFreeMemory(d, memory, nullptr);
    });
}

ImageObject::~ImageObject() {
    {
        std::lock_guard<std::mutex> lock(dev->mutex);
        auto& u = dev->uninitialised;
        u.erase(std::remove(u.begin(), u.end(), this), u.end());
    }
    // The window's memory, if the image lies in it, is retired after it (see ~WindowMemory).
    dev->retire([d = dev->device, views = std::move(views), image = image, memory = memory] {
        for (auto& v : views) vkDestroyImageView(d, v.second, nullptr);
        if (image) vkDestroyImage(d, image, nullptr);
        if (memory) vkFreeMemory(d, memory, nullptr);
    });
}

BufferObject* buffer_of(ResourceImpl* r) {
    return r ? dynamic_cast<BufferObject*>(r->backing.get()) : nullptr;
}
ImageObject* image_of(ResourceImpl* r) {
    return r ? dynamic_cast<ImageObject*>(r->backing.get()) : nullptr;
}

std::unique_ptr<BufferObject> make_buffer(const DeviceRef& dev, VkDeviceSize size,
                                          D3D12_HEAP_TYPE heap) {
    auto b = std::make_unique<BufferObject>();
    b->dev = dev;
    b->size = std::max<VkDeviceSize>(size, 4);
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = b->size;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT |
                VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(dev->device, &bci, nullptr, &b->buffer) != VK_SUCCESS) {
        b->buffer = VK_NULL_HANDLE;
        return nullptr;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(dev->device, b->buffer, &req);
    const VkMemoryPropertyFlags host =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    int type = -1;
    switch (heap) {
    case D3D12_HEAP_TYPE_UPLOAD:
        type = dev->memory_type(req.memoryTypeBits, host, host);
        break;
    case D3D12_HEAP_TYPE_READBACK:
        type =
            dev->memory_type(req.memoryTypeBits, host | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, host);
        break;
    default:
        type = dev->memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
        break;
    }
    if (type < 0) return nullptr;
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<std::uint32_t>(type);
    if (vkAllocateMemory(dev->device, &mai, nullptr, &b->memory) != VK_SUCCESS) {
        b->memory = VK_NULL_HANDLE;
        return nullptr;
    }
    if (vkBindBufferMemory(dev->device, b->buffer, b->memory, 0) != VK_SUCCESS) return nullptr;
    VkMemoryPropertyFlags flags = dev->memory.memoryTypes[type].propertyFlags;
    // Memory the CPU sees stays mapped: the heap's bytes for Map, and the layer's own reads.
    if ((flags & host) == host) {
        if (vkMapMemory(dev->device, b->memory, 0, VK_WHOLE_SIZE, 0, &b->mapped) != VK_SUCCESS)
            return nullptr;
        std::memset(b->mapped, 0, static_cast<std::size_t>(b->size));
    } else if (heap != D3D12_HEAP_TYPE_DEFAULT) {
        return nullptr;
    }
    return b;
}

bool create_buffer_object(const DeviceRef& dev, ResourceImpl& r) {
    std::unique_ptr<BufferObject> b = make_buffer(dev, r.desc().Width, r.heap_type());
    if (!b) return false;
    r.set_host_memory(static_cast<std::uint8_t*>(b->mapped));
    r.backing = std::move(b);
    return true;
}

VkFormat red_blue_exchanged(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM:
        return VK_FORMAT_B8G8R8A8_UNORM;
    case VK_FORMAT_R8G8B8A8_SRGB:
        return VK_FORMAT_B8G8R8A8_SRGB;
    case VK_FORMAT_B8G8R8A8_UNORM:
        return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_B8G8R8A8_SRGB:
        return VK_FORMAT_R8G8B8A8_SRGB;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

VkFormat stored_format(const ImageObject& image, VkFormat format) {
    if (!image.swapped || (format != VK_FORMAT_R8G8B8A8_UNORM && format != VK_FORMAT_R8G8B8A8_SRGB))
        return format;
    return red_blue_exchanged(format);
}

std::unique_ptr<ImageObject> make_image(const DeviceRef& dev, const D3D12_RESOURCE_DESC& d,
                                        bool back_buffer,
                                        const std::shared_ptr<WindowMemory>& window) {
    auto img = std::make_unique<ImageObject>();
    img->dev = dev;
    img->format = vk_format(d.Format);
    if (img->format == VK_FORMAT_UNDEFINED) {
        reportf("Vulkan executor: no Vulkan format for DXGI format %d.", d.Format);
        return nullptr;
    }
    // A window surface that keeps blue first holds an R8G8B8A8 chain as B8G8R8A8: the same
    // colours, through views and pipelines of that format.
    const bool in_window = window && back_buffer && dev->cpu && d.MipLevels <= 1 &&
                           d.DepthOrArraySize == 1 && d.SampleDesc.Count <= 1 &&
                           static_cast<int>(d.Width) == window->width &&
                           static_cast<int>(d.Height) == window->height;
    if (in_window && window->blue_first) {
        img->format = VK_FORMAT_B8G8R8A8_UNORM;
        img->swapped = true;
    }
    img->aspect = aspect_of(img->format);
    img->levels = mip_count(d);
    img->layers = std::max<UINT>(1, d.DepthOrArraySize);
    img->samples = static_cast<VkSampleCountFlagBits>(std::max<UINT>(1, d.SampleDesc.Count));
    img->extent = {static_cast<std::uint32_t>(d.Width), d.Height, 1};
    img->compressed = format_info(d.Format).block_size > 1;
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(dev->physical, img->format, &fp);
    // A software device keeps every image in plain memory, linear or not: a linear back buffer
    // costs nothing to draw and can be read where it is.
    const VkFormatFeatureFlags drawn =
        VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT |
        VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    const bool linear =
        (back_buffer && dev->cpu) && img->levels == 1 && img->layers == 1 &&
        img->samples == VK_SAMPLE_COUNT_1_BIT && !img->compressed &&
        (fp.linearTilingFeatures & drawn) == drawn &&
        (fp.linearTilingFeatures & fp.optimalTilingFeatures) == fp.optimalTilingFeatures;
    VkFormatFeatureFlags ff = linear ? fp.linearTilingFeatures : fp.optimalTilingFeatures;
    VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = img->format;
    ici.extent = img->extent;
    ici.mipLevels = img->levels;
    ici.arrayLayers = img->layers;
    ici.samples = img->samples;
    ici.tiling = linear ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL;
    ici.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (ff & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) ici.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if ((d.Flags & D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET) &&
        (ff & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT))
        ici.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT)
        ici.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if ((d.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) &&
        (ff & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT))
        ici.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    // Views may read the other colour space of the same bytes (typeless and sRGB resources).
    if (!img->compressed && !(img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT))
        ici.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    if (img->layers >= 6 && d.Width == d.Height && img->samples == VK_SAMPLE_COUNT_1_BIT)
        ici.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkExternalMemoryImageCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO};
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    if (in_window) {
        if (!linear || !importable(*dev, ici)) return make_image(dev, d, back_buffer);
        ici.pNext = &external;
    }
    if (vkCreateImage(dev->device, &ici, nullptr, &img->image) != VK_SUCCESS) {
        img->image = VK_NULL_HANDLE;
        return nullptr;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(dev->device, img->image, &req);
    if (in_window) {
        // Its rows must lie exactly where the window surface has them.
        VkImageSubresource level0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
        VkSubresourceLayout layout{};
        vkGetImageSubresourceLayout(dev->device, img->image, &level0, &layout);
        if (layout.offset != 0 || layout.rowPitch != static_cast<VkDeviceSize>(window->pitch) ||
            req.size > window->size || !(req.memoryTypeBits & (1u << window->type)) ||
            vkBindImageMemory(dev->device, img->image, window->memory, 0) != VK_SUCCESS)
            return make_image(dev, d, back_buffer);
        img->mapped = window->pixels;
        img->row_pitch = layout.rowPitch;
        img->window = window;
        // Zeroed once, on the CPU, when the surface was imported.
        std::lock_guard<std::mutex> lock(dev->mutex);
        dev->uninitialised.push_back(img.get());
        return img;
    }
    const VkMemoryPropertyFlags host =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    int type = linear ? dev->memory_type(req.memoryTypeBits,
                                         host | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, host)
                      : -1;
    const bool mappable = type >= 0;
    if (!mappable)
        type = dev->memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    if (type < 0) return nullptr;
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<std::uint32_t>(type);
    if (vkAllocateMemory(dev->device, &mai, nullptr, &img->memory) != VK_SUCCESS) {
        img->memory = VK_NULL_HANDLE;
        return nullptr;
    }
    if (vkBindImageMemory(dev->device, img->image, img->memory, 0) != VK_SUCCESS) return nullptr;
    if (mappable) {
        VkImageSubresource level0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
        VkSubresourceLayout layout{};
        vkGetImageSubresourceLayout(dev->device, img->image, &level0, &layout);
        void* at = nullptr;
        if (vkMapMemory(dev->device, img->memory, 0, VK_WHOLE_SIZE, 0, &at) == VK_SUCCESS) {
            img->mapped = static_cast<const std::uint8_t*>(at) + layout.offset;
            img->row_pitch = layout.rowPitch;
        }
    }
    {
        // Moved to GENERAL and zeroed (as committed resources are) before its first use.
        std::lock_guard<std::mutex> lock(dev->mutex);
        dev->uninitialised.push_back(img.get());
    }
    return img;
}

bool create_image_object(const DeviceRef& dev, ResourceImpl& r) {
    std::shared_ptr<WindowMemory> window = std::dynamic_pointer_cast<WindowMemory>(r.window_memory);
    if (auto images = std::dynamic_pointer_cast<WindowImages>(r.window_memory);
        images && r.back_buffer_slot < images->slots.size())
        window = images->slots[r.back_buffer_slot];
    std::unique_ptr<ImageObject> img = make_image(dev, r.desc(), r.is_back_buffer, window);
    if (!img) return false;
    r.backing = std::move(img);
    return true;
}

VkImageView image_view(ImageObject& image, VkFormat format, VkImageViewType type,
                       std::uint32_t base_level, std::uint32_t levels, std::uint32_t base_layer,
                       std::uint32_t layers, VkImageAspectFlags aspect) {
    base_level = std::min(base_level, image.levels - 1);
    levels = std::max<std::uint32_t>(1, std::min(levels, image.levels - base_level));
    base_layer = std::min(base_layer, image.layers - 1);
    layers = std::max<std::uint32_t>(1, std::min(layers, image.layers - base_layer));
    if (type == VK_IMAGE_VIEW_TYPE_CUBE && layers < 6) type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    format = stored_format(image, format);
    std::uint64_t key =
        static_cast<std::uint64_t>(format) | (static_cast<std::uint64_t>(type) << 20) |
        (static_cast<std::uint64_t>(base_level) << 24) |
        (static_cast<std::uint64_t>(levels) << 29) |
        (static_cast<std::uint64_t>(base_layer) << 34) |
        (static_cast<std::uint64_t>(layers) << 45) | (static_cast<std::uint64_t>(aspect) << 56);
    auto it = image.views.find(key);
    if (it != image.views.end()) return it->second;
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = image.image;
    vci.viewType = type;
    vci.format = format;
    vci.subresourceRange = {aspect, base_level, levels, base_layer, layers};
    VkImageView view = VK_NULL_HANDLE;
    if (!vk_ok(vkCreateImageView(image.dev->device, &vci, nullptr, &view), "vkCreateImageView"))
        return VK_NULL_HANDLE;
    image.views[key] = view;
    return view;
}

VkBufferView buffer_view(BufferObject& buffer, VkFormat format, VkDeviceSize offset,
                         VkDeviceSize range) {
    std::string key = strf("%d/%llu/%llu", format, static_cast<unsigned long long>(offset),
                           static_cast<unsigned long long>(range));
    auto it = buffer.views.find(key);
    if (it != buffer.views.end()) return it->second;
    VkBufferViewCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
    bci.buffer = buffer.buffer;
    bci.format = format;
    bci.offset = offset;
    bci.range = range;
    VkBufferView view = VK_NULL_HANDLE;
    if (!vk_ok(vkCreateBufferView(buffer.dev->device, &bci, nullptr, &view), "vkCreateBufferView"))
        return VK_NULL_HANDLE;
    buffer.views[key] = view;
    return view;
}

VkSampler sampler(DeviceState& dev, const D3D12_SAMPLER_DESC& d) {
    bool white = d.BorderColor[0] > 0.5f && d.BorderColor[3] > 0.5f;
    return make_sampler(dev, d.Filter, d.AddressU, d.AddressV, d.AddressW, d.MipLODBias,
                        d.MaxAnisotropy, d.ComparisonFunc, white, d.MinLOD, d.MaxLOD);
}

VkSampler static_sampler(DeviceState& dev, const D3D12_STATIC_SAMPLER_DESC& d) {
    bool white = d.BorderColor != D3D12_STATIC_BORDER_COLOR_TRANSPARENT_BLACK &&
                 d.BorderColor != D3D12_STATIC_BORDER_COLOR_OPAQUE_BLACK;
    return make_sampler(dev, d.Filter, d.AddressU, d.AddressV, d.AddressW, d.MipLODBias,
                        d.MaxAnisotropy, d.ComparisonFunc, white, d.MinLOD, d.MaxLOD);
}

}  // namespace tv::d3d12_layer::detail::vk
