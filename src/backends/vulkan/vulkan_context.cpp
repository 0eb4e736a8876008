// vulkan_context.cpp: instance, surface, device choice and the swap chain of the Vulkan backend.
#include "backends/vulkan/vulkan_context.h"
#include "core/texture_rules.h"

#include "platform_support/software_device.h"

#include <SDL_vulkan.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tv::detail {

namespace {

// Brings Vulkan up for one SDL window and takes it down again. The order is fixed: instance,
// surface, physical device, logical device, then the frame objects, because the device is chosen
// by whether it can present to the surface. Frames are drawn either into swap chain images or,
// when host_present is set, into a host frame image; depth buffer, render passes and framebuffers
// are built the same way for both. recreate_swapchain replaces what depends on size, format and
// vsync, while shutdown also removes the device and instance. Failed creations leave null handles,
// which lets the teardown cope with a half-built state.
constexpr VkPipelineStageFlags attachment_stages = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                                   VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                                   VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;

// A pass of one subpass drawing into `colour` (and resolving into `resolve`, if given) with a
// depth attachment. Passes are ended and begun again many times a frame: the writes of one
// instance must be done before the next instance of the same target loads or clears them.
bool create_one_subpass_pass(VkDevice device, const VkAttachmentDescription* attachments,
                             uint32_t count, const VkAttachmentReference& colour,
                             const VkAttachmentReference& depth,
                             const VkAttachmentReference* resolve, VkRenderPass& out) {
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour;
    // Null when the pass has nothing to resolve.
    subpass.pResolveAttachments = resolve;
    subpass.pDepthStencilAttachment = &depth;
    VkSubpassDependency dep{};
    // The dependency runs from whatever was submitted before the pass to its single subpass.
    dep.srcSubpass = VK_SUBPASS_EXTERNAL;
    dep.dstSubpass = 0;
    dep.srcStageMask = attachment_stages;
    dep.dstStageMask = attachment_stages;
    dep.srcAccessMask =
        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    // Reads stand on this side because load operations, blending and the depth test read the
    // attachments. The source side names writes alone: an earlier read leaves nothing to be made
    // visible.
    dep.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
                        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT;
    VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    info.attachmentCount = count;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 1;
    info.pDependencies = &dep;
    if (!vk_ok(vkCreateRenderPass(device, &info, nullptr, &out))) {
        // The teardown tests the handle, so it must not hold a leftover value after a failure.
        out = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Colour or depth is stored in every case; the stencil operations are chosen apart. An initial
// layout of UNDEFINED lets the driver drop the old contents, so it goes with a clear or don't-care
// load, never with a load that must keep the picture.
VkAttachmentDescription attachment(VkFormat format, VkSampleCountFlagBits samples,
                                   VkAttachmentLoadOp load, VkAttachmentLoadOp stencil_load,
                                   VkAttachmentStoreOp stencil_store, VkImageLayout initial,
                                   VkImageLayout final_layout) {
    VkAttachmentDescription a{};
    a.format = format;
    a.samples = samples;
    a.loadOp = load;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = stencil_load;
    a.stencilStoreOp = stencil_store;
    a.initialLayout = initial;
    a.finalLayout = final_layout;
    return a;
}

// A higher score is better and -1 rules a device out. With "integrated" wanted, an integrated GPU
// gets 3 and a discrete one -1. A null or unknown word falls through to the ranking by type, where
// a CPU device gets 0 and can still be chosen when nothing better is there.
int device_score(VkPhysicalDeviceType type, const char* wanted) {
    if (wanted && std::strcmp(wanted, "discrete") == 0)
        return type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ? 3 : -1;
    if (wanted && std::strcmp(wanted, "integrated") == 0)
        return type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 3 : -1;
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return 3;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return 2;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        return 1;
    default:
        return 0;
    }
}

}  // namespace

// While this is null the present path is automatic, validation is off and the shader compiler
// keeps its built-in path and timeout. The pointer is read at each use, so hooks must be in place
// before initialise to affect it.
VulkanTestHooks* vulkan_test_seam = nullptr;

VulkanContext::~VulkanContext() { shutdown(); }

// Says nothing about the swap chain: a context can be valid while its window has no size to draw
// at.
bool VulkanContext::is_valid() const { return instance && physical_device && device && queue; }

bool VulkanContext::initialise(SDL_Window* window, std::string& error) {
    // A second call starts from nothing, so no handle of an earlier window is overwritten and
    // lost.
    shutdown();
    if (!window || (SDL_GetWindowFlags(window) & SDL_WINDOW_VULKAN) == 0) {
        error = "Vulkan requires an SDL_WINDOW_VULKAN window.";
        return false;
    }
    if (!create_instance(window, error)) return false;
    // The surface comes before the device because choose_physical_device asks each queue family
    // whether it can present to it.
    if (!SDL_Vulkan_CreateSurface(window, instance, &surface)) {
        surface = VK_NULL_HANDLE;
        error = SDL_GetError();
        shutdown();
        return false;
    }
    if (!choose_physical_device(error)) {
        shutdown();
        return false;
    }

    // A frame shown through the window's own surface can be drawn straight into the surface's
    // memory when the device imports host memory.
    const VulkanPresentPath path =
        vulkan_test_seam ? vulkan_test_seam->present_path : VulkanPresentPath::Automatic;
    // HostCopy forces the host path on whatever device was chosen; Automatic takes it for a CPU
    // device only. This is settled before the logical device is made, since it decides which
    // extensions that device is created with.
    const bool host_path =
        path == VulkanPresentPath::HostCopy || (path == VulkanPresentPath::Automatic && cpu_device);
    // scene_prime needs a live device, so it is created second, and for CPU devices alone.
    if (!create_logical_device(host_path, error) ||
        (cpu_device && !scene_prime.create(device, physical_device, error))) {
        shutdown();
        return false;
    }

    // Chosen once: a CPU device shows its frames through the window's own surface, unless the
    // window has none.
    present_window = window;
    // host_path is only the wish. If start_host_present refuses, host_present stays false and
    // create_frame_images makes an ordinary swap chain.
    host_present = host_path && start_host_present(window);

    int width = 0, height = 0;
    // The size is asked in pixels; on a high-density display SDL's window size can be smaller. A
    // failure in the last step does not call shutdown, so the device stays up and
    // recreate_swapchain can be tried again once the window has a size.
    SDL_Vulkan_GetDrawableSize(window, &width, &height);
    return recreate_swapchain(width, height, error);
}

bool VulkanContext::create_instance(SDL_Window* window, std::string& error) {
    unsigned count = 0;
    // The first call, with a null array, gives the count; the second fills the names.
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr)) {
        error = SDL_GetError();
        return false;
    }
    std::vector<const char*> extensions(count);
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, extensions.data())) {
        error = SDL_GetError();
        return false;
    }
    extensions.resize(count);

    uint32_t offered_count = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &offered_count, nullptr);
    std::vector<VkExtensionProperties> offered(offered_count);
    vkEnumerateInstanceExtensionProperties(nullptr, &offered_count, offered.data());
    offered.resize(offered_count);
    // Checked by name so that the message can say which extension is missing; vkCreateInstance
    // would only return an error code.
    for (const char* name : extensions) {
        bool found = std::any_of(offered.begin(), offered.end(), [&](const auto& p) {
            return std::strcmp(p.extensionName, name) == 0;
        });
        if (!found) {
            error = std::string("Missing Vulkan instance extension: ") + name;
            return false;
        }
    }

    const VulkanTestHooks hooks = vulkan_test_seam ? *vulkan_test_seam : VulkanTestHooks{};
    std::vector<const char*> layers;
    VkValidationFeatureEnableEXT sync_validation =
        VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
    // info.pNext may point here, and this structure points to sync_validation, so both must live
    // until vkCreateInstance has returned.
    VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = &sync_validation;
    if (hooks.validation) {
        layers.push_back("VK_LAYER_KHRONOS_validation");
        extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "torvak";
    app.applicationVersion = VK_MAKE_VERSION(1, 0, 0);
    app.pEngineName = "torvak";
    app.engineVersion = VK_MAKE_VERSION(1, 0, 0);
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    // The feature structure is chained only together with the validation layer that understands
    // it.
    info.pNext = hooks.validation ? &features : nullptr;
    info.pApplicationInfo = &app;
    info.enabledLayerCount = static_cast<uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.data();
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    if (!vk_ok(vkCreateInstance(&info, nullptr, &instance), "Unable to create Vulkan instance.",
               error)) {
        instance = VK_NULL_HANDLE;
        return false;
    }
    if (hooks.validation && hooks.messenger_callback) {
        // An extension function is fetched through the instance by name; the result is null when
        // the instance does not provide it.
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
        VkDebugUtilsMessengerCreateInfoEXT m{
            VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        m.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        m.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                        VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                        VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        m.pfnUserCallback = hooks.messenger_callback;
        m.pUserData = hooks.messenger_user_data;
        // Validation goes on without the messenger; its absence shows in no message.
        if (!create || !vk_ok(create(instance, &m, nullptr, &debug_messenger)))
            debug_messenger = VK_NULL_HANDLE;
    }
    return true;
}

// Sets physical_device, queue_family and cpu_device together from the best candidate, so the three
// describe the same device. A device takes part only if one single queue family can both draw and
// present to the surface.
bool VulkanContext::choose_physical_device(std::string& error) {
    uint32_t device_count = 0;
    vkEnumeratePhysicalDevices(instance, &device_count, nullptr);
    std::vector<VkPhysicalDevice> devices(device_count);
    if (device_count) vkEnumeratePhysicalDevices(instance, &device_count, devices.data());
    devices.resize(device_count);
    if (devices.empty()) {
        error = "No Vulkan physical devices are available.";
        return false;
    }

    // Null when the variable is not set, which leaves the ranking to the device type.
    const char* wanted = std::getenv("TORVAK_VULKAN_DEVICE_TYPE");
    int best = -1;
    for (VkPhysicalDevice candidate : devices) {
        uint32_t family_count = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &family_count, nullptr);
        std::vector<VkQueueFamilyProperties> families(family_count);
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &family_count, families.data());
        int family = -1;
        // The first family that fits is taken and the search stops there.
        for (uint32_t i = 0; i < family_count; ++i) {
            if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) continue;
            VkBool32 present = VK_FALSE;
            vkGetPhysicalDeviceSurfaceSupportKHR(candidate, i, surface, &present);
            if (present) {
                family = static_cast<int>(i);
                break;
            }
        }
        if (family < 0) continue;
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(candidate, &props);
        int score = device_score(props.deviceType, wanted);
        // Strictly greater, so the first listed device wins a tie and a score of -1 is never
        // taken. Scores of 2, 3 and 3 end with the second device; a lone CPU device wins with 0
        // against the starting -1.
        if (score > best) {
            best = score;
            physical_device = candidate;
            queue_family = static_cast<uint32_t>(family);
            cpu_device = platform_support::is_software_rasteriser(props.deviceType);
        }
    }
    // Also reached when the environment variable asks for a type that no usable device has, since
    // each candidate then scores -1.
    if (!physical_device) {
        error = "No Vulkan graphics queue with presentation support is available.";
        return false;
    }
    return true;
}

bool VulkanContext::create_logical_device(bool host_path, std::string& error) {
    uint32_t ext_count = 0;
    vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &ext_count, nullptr);
    std::vector<VkExtensionProperties> device_exts(ext_count);
    vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &ext_count, device_exts.data());
    device_exts.resize(ext_count);
    bool has_swapchain = std::any_of(device_exts.begin(), device_exts.end(), [](const auto& p) {
        return std::strcmp(p.extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0;
    });
    if (!has_swapchain) {
        error = "Selected Vulkan device does not support VK_KHR_swapchain.";
        return false;
    }

    VkPhysicalDeviceFeatures offered_features;
    vkGetPhysicalDeviceFeatures(physical_device, &offered_features);
    // Starts with all features off and turns on two, each only if offered: asking for a feature
    // the device lacks makes vkCreateDevice fail. The two flags below record what was granted.
    VkPhysicalDeviceFeatures enabled{};
    enabled.fillModeNonSolid = offered_features.fillModeNonSolid;
    enabled.samplerAnisotropy = offered_features.samplerAnisotropy;
    fill_mode_non_solid = offered_features.fillModeNonSolid == VK_TRUE;
    sampler_anisotropy = offered_features.samplerAnisotropy == VK_TRUE;
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical_device, &props);
    // The lower of the device's limit and the renderer's own; 1 means no anisotropic filtering,
    // for a device without the feature.
    max_anisotropy = sampler_anisotropy
                         ? std::min(props.limits.maxSamplerAnisotropy, max_sampler_anisotropy)
                         : 1.0f;
    std::fprintf(stderr, "Vulkan device: %s (driver %u)\n", props.deviceName, props.driverVersion);

    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    // Stays false without the host path even if the device offers the extension, so it is not
    // enabled for nothing.
    host_memory_import =
        host_path && std::any_of(device_exts.begin(), device_exts.end(), [](const auto& p) {
            return std::strcmp(p.extensionName, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME) == 0;
        });
    // The swap chain extension stands first, so the count below, 1 or 2, is enough to leave the
    // second one out.
    const char* device_exts_enabled[2] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME,
                                          VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME};
    VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.enabledExtensionCount = host_memory_import ? 2 : 1;
    device_info.ppEnabledExtensionNames = device_exts_enabled;
    device_info.pEnabledFeatures = &enabled;
    if (!vk_ok(vkCreateDevice(physical_device, &device_info, nullptr, &device),
               "Unable to create Vulkan logical device.", error)) {
        device = VK_NULL_HANDLE;
        return false;
    }
    // Index 0 is the one queue asked for above. The queue belongs to the device and is not
    // destroyed on its own.
    vkGetDeviceQueue(device, queue_family, 0, &queue);
    return true;
}

// resume keeps the depth of the pass before and load_colour keeps its colour. clear_depth matters
// only when resume is false. The caller's colour_final is the layout the image has after the pass,
// and a loading pass expects to find it in that same layout.
bool VulkanContext::create_base_render_pass(VkImageLayout colour_final, bool resume,
                                            bool load_colour, VkRenderPass& out, bool clear_depth) {
    // Resume gives LOAD whatever clear_depth says. Otherwise true gives CLEAR, and false gives
    // DONT_CARE, whose depth values are undefined at the start, so such a pass must not depend on
    // them.
    const VkAttachmentLoadOp depth_load = resume        ? VK_ATTACHMENT_LOAD_OP_LOAD
                                          : clear_depth ? VK_ATTACHMENT_LOAD_OP_CLEAR
                                                        : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    // When colour is loaded, the initial layout has to be the one the last pass left; UNDEFINED
    // would allow the picture to be thrown away. The same holds for depth in a resumed pass.
    VkAttachmentDescription attachments[2] = {
        attachment(colour_format, VK_SAMPLE_COUNT_1_BIT,
                   load_colour ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR,
                   VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE,
                   load_colour ? colour_final : VK_IMAGE_LAYOUT_UNDEFINED, colour_final),
        attachment(depth_format, VK_SAMPLE_COUNT_1_BIT, depth_load, depth_load,
                   VK_ATTACHMENT_STORE_OP_DONT_CARE,
                   resume ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                          : VK_IMAGE_LAYOUT_UNDEFINED,
                   VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL),
    };
    // A frame image kept in the general layout is drawn in it too: a layout change at every
    // resumed pass is a barrier, and each barrier makes lavapipe finish its binned scene.
    const VkImageLayout colour_drawn = colour_final == VK_IMAGE_LAYOUT_GENERAL
                                           ? VK_IMAGE_LAYOUT_GENERAL
                                           : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkAttachmentReference colour_ref{0, colour_drawn};
    VkAttachmentReference depth_ref{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    return create_one_subpass_pass(device, attachments, 2, colour_ref, depth_ref, nullptr, out);
}

// The first pass on a target clears and a resumed one loads. The multisampled colour is stored as
// well as resolved, so drawing can go on from the samples after an interruption.
bool VulkanContext::create_multisample_pass(int samples, bool resume, VkRenderPass& out) {
    // Vulkan's flag for n samples has the value n, so 4 becomes VK_SAMPLE_COUNT_4_BIT. The count
    // must be one the device supports, as clamp_msaa_samples returns, and above 1, since a resolve
    // needs a multisampled source.
    auto count = static_cast<VkSampleCountFlagBits>(samples);
    VkImageLayout colour = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkImageLayout depth = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    // Colour is 0, depth 1 and the resolve target 2; a framebuffer for this pass must list its
    // views in that order. The resolve target loads nothing because the resolve at the end writes
    // over it.
    VkAttachmentDescription attachments[3] = {
        attachment(colour_format, count,
                   resume ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR,
                   VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE,
                   resume ? colour : VK_IMAGE_LAYOUT_UNDEFINED, colour),
        attachment(
            depth_format, count, resume ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR,
            resume ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR,
            VK_ATTACHMENT_STORE_OP_DONT_CARE, resume ? depth : VK_IMAGE_LAYOUT_UNDEFINED, depth),
        attachment(colour_format, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                   VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE,
                   resume ? colour : VK_IMAGE_LAYOUT_UNDEFINED, colour),
    };
    VkAttachmentReference colour_ref{0, colour};
    VkAttachmentReference depth_ref{1, depth};
    VkAttachmentReference resolve_ref{2, colour};
    return create_one_subpass_pass(device, attachments, 3, colour_ref, depth_ref, &resolve_ref,
                                   out);
}

bool VulkanContext::recreate_swapchain(int width, int height, std::string& error) {
    if (!is_valid() || width <= 0 || height <= 0) {
        error = "Invalid Vulkan swapchain dimensions or context.";
        return false;
    }
    // Nothing to do if size and vsync are those the current images were made for. Changing vsync
    // alone still rebuilds, because the present mode is fixed when a swap chain is created. Which
    // of the two handles is set depends on how frames are shown.
    if ((swapchain || host_frame_image.image) && swapchain_width == static_cast<uint32_t>(width) &&
        swapchain_height == static_cast<uint32_t>(height) && swapchain_vsync == vsync)
        return true;

    // Queried before anything is destroyed: a minimised window keeps its old chain.
    VkSurfaceCapabilitiesKHR caps;
    if (!vk_ok(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_device, surface, &caps),
               "Unable to query Vulkan surface capabilities.", error)) {
        return false;
    }
    VkExtent2D extent = caps.currentExtent;
    // This value means the surface takes its size from the swap chain, so the requested size is
    // used within the limits: a width of 5000 with a maximum of 4096 becomes 4096. Any other value
    // is the surface's real size and replaces the request.
    if (extent.width == 0xFFFFFFFFu) {
        extent.width = std::clamp(static_cast<uint32_t>(width), caps.minImageExtent.width,
                                  caps.maxImageExtent.width);
        extent.height = std::clamp(static_cast<uint32_t>(height), caps.minImageExtent.height,
                                   caps.maxImageExtent.height);
    }
    if (extent.width == 0 || extent.height == 0) {
        error = "The Vulkan surface is not ready: its size is zero.";
        return false;
    }

    // From here on the old images are gone. The order of the steps below matters: the images fix
    // the size and colour format, the depth buffer takes that size, and the passes and
    // framebuffers need both formats and the views.
    destroy_swapchain();
    if (!create_frame_images(caps, extent, error) || !create_depth_buffer(error) ||
        !create_frame_passes(error) || !create_frame_commands(error)) {
        // Takes down the half that was built, so the next call finds no current images and starts
        // afresh instead of returning early.
        destroy_swapchain();
        return false;
    }
    return true;
}

VkPresentModeKHR VulkanContext::choose_present_mode() const {
    // FIFO waits for the refresh and is the one mode each surface must support, so it needs no
    // query and serves as the fallback.
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    if (host_present) {
        // The window surface shows a frame at once; with vsync on it waits for a refresh.
        if (!vsync) mode = VK_PRESENT_MODE_IMMEDIATE_KHR;
    } else if (!vsync) {
        uint32_t mode_count = 0;
        vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device, surface, &mode_count, nullptr);
        std::vector<VkPresentModeKHR> modes(mode_count);
        if (mode_count)
            vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device, surface, &mode_count,
                                                      modes.data());
        modes.resize(mode_count);
        auto offered = [&](VkPresentModeKHR m) {
            return std::find(modes.begin(), modes.end(), m) != modes.end();
        };
        // Mailbox is preferred because it replaces a waiting frame without tearing; immediate may
        // tear. If neither is offered, frames wait for the refresh although vsync is off.
        if (offered(VK_PRESENT_MODE_MAILBOX_KHR))
            mode = VK_PRESENT_MODE_MAILBOX_KHR;
        else if (offered(VK_PRESENT_MODE_IMMEDIATE_KHR))
            mode = VK_PRESENT_MODE_IMMEDIATE_KHR;
    }
    return mode;
}

bool VulkanContext::create_frame_images(const VkSurfaceCapabilitiesKHR& caps, VkExtent2D extent,
                                        std::string& error) {
    uint32_t format_count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, surface, &format_count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(format_count);
    if (format_count)
        vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, surface, &format_count,
                                             formats.data());
    formats.resize(format_count);
    if (formats.empty()) {
        error = "No Vulkan surface formats are available.";
        return false;
    }
    // The first format offered is the fallback. The preferred one is UNORM, so colour values are
    // stored as the shaders write them, with no sRGB encoding added.
    VkSurfaceFormatKHR chosen = formats[0];
    for (const auto& f : formats) {
        if (f.format == VK_FORMAT_B8G8R8A8_UNORM &&
            f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
            chosen = f;
            break;
        }
    }

    const VkPresentModeKHR mode = choose_present_mode();
    // Remembered for the comparison in recreate_swapchain, which decides whether a changed setting
    // needs new images.
    swapchain_vsync = vsync;
    if (host_present) {
        // The surface's format is only a starting point here: the format that counts is read back
        // from the image made, and the passes are built with it.
        if (!create_host_frame(extent, host_frame_format(chosen.format), error)) return false;
        swapchain_readable = true;
        colour_format = host_frame_image.format;
    } else {
        // One above the minimum leaves an image to draw into while the driver holds the others. A
        // maximum of 0 means no limit: a minimum of 2 gives 3 images then, but 2 when the maximum
        // is 2.
        uint32_t image_count = caps.minImageCount + 1;
        if (caps.maxImageCount != 0) image_count = std::min(image_count, caps.maxImageCount);
        VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
        info.surface = surface;
        info.minImageCount = image_count;
        info.imageFormat = chosen.format;
        info.imageColorSpace = chosen.colorSpace;
        info.imageExtent = extent;
        info.imageArrayLayers = 1;
        info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        // Copying a frame out needs the transfer usage, which a surface may not support; it is
        // asked for only if offered, and the flag records the answer.
        swapchain_readable = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
        if (swapchain_readable) info.imageUsage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        // One queue family both draws and presents, so the images are never shared between
        // families.
        info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.preTransform = caps.currentTransform;
        info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        info.presentMode = mode;
        info.clipped = VK_TRUE;
        if (!vk_ok(vkCreateSwapchainKHR(device, &info, nullptr, &swapchain),
                   "Unable to create Vulkan swapchain.", error)) {
            swapchain = VK_NULL_HANDLE;
            return false;
        }
        colour_format = chosen.format;
    }
    present_mode = mode;
    // The host present's frame image stays in the general layout between passes, where the
    // host may read it when it is the window's own memory.
    frame_layout = host_present ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    // The depth buffer and the framebuffers take their size from these two, not from the size the
    // caller asked for.
    swapchain_width = extent.width;
    swapchain_height = extent.height;

    // The host copy draws into its own image, whose view goes with it.
    if (host_present) swapchain_images = {host_frame_image.image};
    if (swapchain) {
        // The driver may make more images than the minimum asked for, so the real count is
        // fetched.
        uint32_t count = 0;
        vkGetSwapchainImagesKHR(device, swapchain, &count, nullptr);
        swapchain_images.resize(count);
        vkGetSwapchainImagesKHR(device, swapchain, &count, swapchain_images.data());
        swapchain_images.resize(count);
        for (VkImage image : swapchain_images) {
            VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
            view.image = image;
            view.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view.format = colour_format;
            view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            VkImageView made = VK_NULL_HANDLE;
            if (!vk_ok(vkCreateImageView(device, &view, nullptr, &made),
                       "Unable to create Vulkan swapchain image view.", error)) {
                return false;
            }
            // Added one at a time: if a later view fails, those already made are in the list and
            // destroy_swapchain frees them.
            swapchain_views.push_back(made);
        }
    }
    return true;
}

bool VulkanContext::create_depth_buffer(std::string& error) {
    // In order of preference. The first that can be a depth attachment with optimal tiling wins;
    // the last is a format Vulkan requires devices to support for this.
    const VkFormat depth_candidates[] = {VK_FORMAT_D32_SFLOAT, VK_FORMAT_D24_UNORM_S8_UINT,
                                         VK_FORMAT_D16_UNORM};
    depth_format = VK_FORMAT_UNDEFINED;
    for (VkFormat f : depth_candidates) {
        VkFormatProperties fp;
        vkGetPhysicalDeviceFormatProperties(physical_device, f, &fp);
        if (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) {
            depth_format = f;
            break;
        }
    }
    // create_image's own message is dropped in favour of one that names the depth buffer.
    std::string ignored;
    if (depth_format == VK_FORMAT_UNDEFINED ||
        !create_image(static_cast<int>(swapchain_width), static_cast<int>(swapchain_height),
                      depth_format, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, depth_image,
                      ignored)) {
        error = "Unable to create the Vulkan depth buffer.";
        return false;
    }
    return true;
}

bool VulkanContext::create_frame_passes(std::string& error) {
    // One row holds the arguments for create_base_render_pass, the member that receives the pass
    // and the message for its failure.
    struct Pass {
        VkImageLayout colour_final;
        bool resume;
        bool load_colour;
        bool clear_depth;
        VkRenderPass* out;
        const char* message;
    };
    const VkImageLayout offscreen = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Each target has a pass that clears and one that resumes. The colour-only pass differs from
    // the first row just in leaving depth undefined instead of clearing it. In the resume rows
    // clear_depth has no effect.
    const Pass passes[] = {
        {frame_layout, false, false, true, &swapchain_pass,
         "Unable to create Vulkan swapchain render pass."},
        {frame_layout, true, true, true, &swapchain_resume_pass,
         "Unable to create Vulkan swapchain resume render pass."},
        {offscreen, false, false, true, &offscreen_pass,
         "Unable to create Vulkan offscreen render pass."},
        {offscreen, true, true, true, &offscreen_resume_pass,
         "Unable to create Vulkan offscreen resume render pass."},
        {frame_layout, false, false, false, &swapchain_colour_pass,
         "Unable to create Vulkan swapchain colour-only render pass."},
    };
    for (const Pass& p : passes) {
        // On a failure the passes of earlier rows stay in their members, where destroy_swapchain
        // finds them.
        if (!create_base_render_pass(p.colour_final, p.resume, p.load_colour, *p.out,
                                     p.clear_depth)) {
            error = p.message;
            return false;
        }
    }

    // A host frame has one view in this list; a swap chain has one for each image. The
    // framebuffers are added in the same order, so an image's index is also its framebuffer's.
    const std::vector<VkImageView> target_views =
        host_present ? std::vector<VkImageView>{host_frame_image.view} : swapchain_views;
    for (VkImageView view : target_views) {
        VkFramebuffer made = VK_NULL_HANDLE;
        if (!make_frame_framebuffer(view, made)) {
            error = "Unable to create Vulkan swapchain framebuffer.";
            return false;
        }
        swapchain_framebuffers.push_back(made);
    }
    // The second host image, when there is one, gets a framebuffer outside the list.
    if (host_frame_spare.view &&
        !make_frame_framebuffer(host_frame_spare.view, host_spare_framebuffer)) {
        error = "Unable to create Vulkan swapchain framebuffer.";
        return false;
    }
    return true;
}

bool VulkanContext::create_frame_commands(std::string& error) {
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets a single command buffer be reset and recorded again without resetting the whole pool.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = queue_family;
    if (!vk_ok(vkCreateCommandPool(device, &pool, nullptr, &command_pool),
               "Unable to create Vulkan command pool.", error)) {
        command_pool = VK_NULL_HANDLE;
        return false;
    }
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if (!vk_ok(vkAllocateCommandBuffers(device, &alloc, &command_buffer),
               "Unable to allocate Vulkan command buffer.", error)) {
        command_buffer = VK_NULL_HANDLE;
        return false;
    }

    // The semaphores and the fence are made whichever way frames are shown. Each handle is nulled
    // if its creation fails, so the teardown skips it and still frees the earlier ones.
    VkSemaphoreCreateInfo sem{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    if (!vk_ok(vkCreateSemaphore(device, &sem, nullptr, &image_available),
               "Unable to create Vulkan frame semaphores.", error)) {
        image_available = VK_NULL_HANDLE;
        return false;
    }
    if (!vk_ok(vkCreateSemaphore(device, &sem, nullptr, &render_finished),
               "Unable to create Vulkan frame semaphores.", error)) {
        render_finished = VK_NULL_HANDLE;
        return false;
    }
    VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Created signalled, so a wait before the first submission returns at once; otherwise it would
    // wait for work that was never handed in.
    fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    if (!vk_ok(vkCreateFence(device, &fence, nullptr, &frame_fence),
               "Unable to create Vulkan frame fence.", error)) {
        frame_fence = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

bool VulkanContext::make_frame_framebuffer(VkImageView view, VkFramebuffer& out) {
    // The order matches the attachment references: colour 0, depth 1. The framebuffers share one
    // depth image, so depth does not carry over from one frame image to another as separate
    // contents.
    VkImageView views[2] = {view, depth_image.view};
    VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    // Vulkan lets a framebuffer be used with any compatible pass, and load operations and layouts
    // do not count for that. The resume and colour-only frame passes have the same formats and
    // sample counts, so this framebuffer serves them too.
    fb.renderPass = swapchain_pass;
    fb.attachmentCount = 2;
    fb.pAttachments = views;
    fb.width = swapchain_width;
    fb.height = swapchain_height;
    fb.layers = 1;
    if (!vk_ok(vkCreateFramebuffer(device, &fb, nullptr, &out))) {
        out = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

void VulkanContext::destroy_swapchain() {
    // Nothing was built, so there is nothing to wait for. The formats and size are reset all the
    // same. Testing several handles catches a build that stopped halfway.
    if (!swapchain && !swapchain_pass && !command_pool && !image_available &&
        !host_frame_image.image) {
        colour_format = depth_format = VK_FORMAT_UNDEFINED;
        swapchain_width = swapchain_height = 0;
        return;
    }
    if (device) {
        std::string ignored;
        // Waiting for idle covers only work already submitted, so draws still held back are handed
        // in first. After the wait the device no longer uses the objects destroyed below.
        flush_pending_draws(ignored);
        vkDeviceWaitIdle(device);
        // The last frame still reaches the window before its image goes.
        show_host_frame();
        destroy_host_frame();
        destroy_image(presented_copy);
        frame_presented = false;
        // A frame in progress is given up: its pass and command buffer are about to go, and code
        // that tests these flags must not carry on with them.
        frame_active = recording = pass_open = pass_deferred = false;
        // Framebuffers go before the views, depth image and passes they refer to.
        for (VkFramebuffer fb : swapchain_framebuffers) vkDestroyFramebuffer(device, fb, nullptr);
        swapchain_framebuffers.clear();
        offscreen_stack.clear();
        destroy_image(depth_image);
        // Held by address so that each member is also set to null, which keeps a second call from
        // destroying it again.
        for (VkRenderPass* pass : {&swapchain_pass, &swapchain_resume_pass, &offscreen_pass,
                                   &offscreen_resume_pass, &swapchain_colour_pass}) {
            if (*pass) vkDestroyRenderPass(device, *pass, nullptr);
            *pass = VK_NULL_HANDLE;
        }
        // An entry may have only one of its two passes, so each is tested.
        for (auto& entry : multisample_passes) {
            if (entry.second.clear_pass)
                vkDestroyRenderPass(device, entry.second.clear_pass, nullptr);
            if (entry.second.resume_pass)
                vkDestroyRenderPass(device, entry.second.resume_pass, nullptr);
        }
        multisample_passes.clear();
        // Only the views are destroyed here. The images belong to the swap chain, or to the host
        // frame, and are merely forgotten.
        for (VkImageView view : swapchain_views) vkDestroyImageView(device, view, nullptr);
        swapchain_views.clear();
        swapchain_images.clear();
        if (swapchain) vkDestroySwapchainKHR(device, swapchain, nullptr);
        if (image_available) vkDestroySemaphore(device, image_available, nullptr);
        if (render_finished) vkDestroySemaphore(device, render_finished, nullptr);
        if (frame_fence) vkDestroyFence(device, frame_fence, nullptr);
        swapchain = VK_NULL_HANDLE;
        image_available = render_finished = VK_NULL_HANDLE;
        frame_fence = VK_NULL_HANDLE;
        // Command buffers are freed along with their pool, so these handles are dropped without a
        // call of their own.
        command_buffer = VK_NULL_HANDLE;
        submitted_command_buffers.clear();
        spare_command_buffers.clear();
        pending_draws.clear();
        destroy_record_workers();
        if (command_pool) vkDestroyCommandPool(device, command_pool, nullptr);
        command_pool = VK_NULL_HANDLE;
    }
    active_pass = resume_pass = VK_NULL_HANDLE;
    pass_framebuffer = VK_NULL_HANDLE;
    // A size of zero cannot match a later request, as recreate_swapchain refuses anything below 1.
    colour_format = depth_format = VK_FORMAT_UNDEFINED;
    swapchain_width = swapchain_height = 0;
}

void VulkanContext::shutdown() {
    // Makes repeated calls harmless, such as the destructor's after an explicit shutdown. With
    // only an instance made, the rest still runs and skips the device part.
    if (!device && !instance) return;
    destroy_swapchain();
    if (device) {
        std::string ignored;
        // destroy_swapchain returns early when there are no frame objects and then neither flushes
        // nor waits, so both are done here as well.
        flush_pending_draws(ignored);
        vkDeviceWaitIdle(device);
        // Whatever was made from the device has to go while the device still exists, and only
        // after the wait above.
        release_deferred_buffers();
        destroy_frame_memory();
        destroy_environment_block();
        destroy_frame_sets();
        scene_prime.destroy();
        vkDestroyDevice(device, nullptr);
        device = VK_NULL_HANDLE;
    }
    if (instance) {
        // The surface is a child of the instance and must go before it; the swap chain that used
        // it went in destroy_swapchain.
        if (surface) vkDestroySurfaceKHR(instance, surface, nullptr);
        surface = VK_NULL_HANDLE;
        // Kept until after the device is destroyed, so validation can still report on that step.
        // Its destroy function is fetched by name, as the create function was.
        if (debug_messenger) {
            auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
            if (destroy) destroy(instance, debug_messenger, nullptr);
            debug_messenger = VK_NULL_HANDLE;
        }
        vkDestroyInstance(instance, nullptr);
        instance = VK_NULL_HANDLE;
    }
    // Neither handle has a destroy call: the one belongs to the instance, the other to the device.
    // choose_physical_device takes a null physical_device to mean that no candidate was chosen, so
    // it must be cleared before another initialise.
    physical_device = VK_NULL_HANDLE;
    queue = VK_NULL_HANDLE;
    queue_family = 0;
    host_present = false;
    host_memory_import = false;
    // The window is the caller's and is only forgotten.
    present_window = nullptr;
}

int VulkanContext::clamp_msaa_samples(int requested) const {
    // Before a device is chosen its limits are unknown, so the answer is 1, no multisampling.
    if (requested <= 1 || !physical_device) return 1;
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical_device, &props);
    // A count must be supported for both colour and depth, because both attachments of a
    // multisampled pass use it.
    VkSampleCountFlags allowed =
        props.limits.framebufferColorSampleCounts & props.limits.framebufferDepthSampleCounts;
    // The largest supported count that does not exceed the request wins. If the device allows 2, 4
    // and 8, a request for 6 passes over 16 and 8 and gives 4, and a request for 16 gives 8.
    for (int n : {16, 8, 4, 2}) {
        if (n <= requested && (allowed & static_cast<VkSampleCountFlags>(n))) return n;
    }
    return 1;
}

void VulkanContext::wait_device_idle() {
    std::string ignored;
    // Draws not yet submitted would be missed by the wait below.
    flush_pending_draws(ignored);
    if (!device) return;
    vkDeviceWaitIdle(device);
    // After the wait all submitted frames are done, so the completed count catches up with the
    // submitted one.
    frames_completed = frames_submitted;
    // The frame goes to the server, which reads it while the next one is drawn into the other
    // image; the device, not the window, is what idle waits for, as on the other backends.
    show_host_frame();
}

}  // namespace tv::detail
