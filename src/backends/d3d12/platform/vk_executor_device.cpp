// vk_executor_device.cpp: the Vulkan executor's headless device: its choice and creation, shared
// by the devices of a process, and its timeline (submissions, waits and what is retired by them).
#include "backends/d3d12/platform/vk_executor.h"

#include "platform_support/software_device.h"
#include "platform_support/vk_check.h"

#include <algorithm>
#include <cstring>

namespace tv::d3d12_layer::detail::vk {

namespace {

// Only errors reach the layer's report. The messenger made in `create_device` also asks for
// warnings, and those are dropped here by the severity test.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
        report(std::string("Vulkan validation: ") +
               (data && data->pMessage ? data->pMessage : "(no message)"));
    // VK_TRUE would make the Vulkan call that raised the message fail, so validation would change
    // how the application runs.
    return VK_FALSE;
}

// Asks for the count first, then fills a list of that size. Entries the second call leaves
// unwritten stay zeroed, so their empty names match no layer; with no layers at all the loop does
// nothing and the answer is false.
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

// The patch number is left out, since the checks here turn only on major and minor: 1.2.198 reads
// as "1.2".
std::string version_text(std::uint32_t version) {
    return strf("%u.%u", VK_API_VERSION_MAJOR(version), VK_API_VERSION_MINOR(version));
}

// Why no device can be had is written to `reason`, one sentence the user can act on.
DeviceRef create_device(bool validation, std::string& reason) {
    // Packed versions hold the major number in higher bits than the minor and the patch, so they
    // compare as plain integers: any 1.2 patch is below 1.3.0, and 1.3.0 itself passes.
    std::uint32_t loader_version = VK_API_VERSION_1_0;
    vkEnumerateInstanceVersion(&loader_version);
    if (loader_version < VK_API_VERSION_1_3) {
        reason = "The Vulkan loader offers Vulkan " + version_text(loader_version) +
                 "; Direct3D 12 needs 1.3.";
        return nullptr;
    }
    // Every early return from here on drops the only reference, so the destructor runs on a partly
    // built device. Handles not made yet are still null then, and a failed create call has its
    // handle set back to null, because Vulkan doesn't define the output of a failed call.
    auto dev = std::make_shared<DeviceState>();
    const char* layer_name = "VK_LAYER_KHRONOS_validation";
    // A missing validation layer is no failure: the device is made without it, and
    // `dev->validation` records what was enabled rather than what was asked for.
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
        // An extension's function has to be fetched from the instance. If it can't be found, the
        // messenger stays null and creation goes on without messages.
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
    // The second call may write fewer devices than the first one counted, and it updates `count`;
    // without the trim, null handles would be queried below.
    physicals.resize(count);
    if (physicals.empty()) {
        reason = "No Vulkan device: the Vulkan loader lists none.";
        return nullptr;
    }
    // Starts below the lowest rank, so the first usable device is taken whatever its type. Later
    // ones must rank strictly higher: with an integrated (2), a discrete (3) and another discrete
    // (3) device, the first discrete one is kept. Software rasterisers share rank 1 with all other
    // types, so they win only when no discrete or integrated GPU is usable.
    int best_rank = -1;
    std::string older;  // a device passed over for its version, for the reason
    for (VkPhysicalDevice p : physicals) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(p, &props);
        if (props.apiVersion < VK_API_VERSION_1_3) {
            // Only the first device that is too old is remembered, and its text is used only if no
            // device gets picked at all.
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
            // One family must do both kinds of work, because the device gets a single queue for
            // all submissions.
            VkQueueFlags need = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
            if ((families[i].queueFlags & need) != need) continue;
            int rank = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? 3
                       : props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 2
                                                                                    : 1;
            if (rank > best_rank) {
                best_rank = rank;
                // These fields are replaced together, so they always describe the same physical
                // device, even after a better one takes over.
                dev->physical = p;
                dev->family = i;
                dev->limits = props.limits;
                dev->name = props.deviceName;
                dev->cpu = platform_support::is_software_rasteriser(props.deviceType);
            }
            // The rank depends on the device alone, so a later family of the same device could
            // never win; the first suitable one is used.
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
    // Each feature is copied from what the device offers, since asking for one it lacks would make
    // vkCreateDevice fail. As `want` refers to `dev->features`, that field afterwards tells
    // exactly which of these core features are enabled; those not listed here stay off.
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
    // Needed by the `progress` semaphore. It is not queried first because every Vulkan 1.2 or
    // later device must support it.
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
    // Core features go in through this pointer, so the pNext chain must not also hold a
    // VkPhysicalDeviceFeatures2; Vulkan forbids giving both.
    dci.pEnabledFeatures = &want;
    // With a count of 0 the name array is ignored, so it can be set either way.
    dci.enabledExtensionCount = dev->host_import ? 1 : 0;
    dci.ppEnabledExtensionNames = device_extensions;
    if (VkResult r = vkCreateDevice(dev->physical, &dci, nullptr, &dev->device); r != VK_SUCCESS) {
        dev->device = VK_NULL_HANDLE;
        reason =
            strf("Unable to create the Vulkan device on %s (VkResult %d).", dev->name.c_str(), r);
        return nullptr;
    }
    vkGetDeviceQueue(dev->device, dev->family, 0, &dev->queue);
    // The initial value is left at 0, which matches `submitted`, so point 0 counts as reached
    // before any work is submitted.
    VkSemaphoreTypeCreateInfo timeline{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    timeline.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    sci.pNext = &timeline;
    if (vkCreateSemaphore(dev->device, &sci, nullptr, &dev->progress) != VK_SUCCESS) {
        dev->progress = VK_NULL_HANDLE;
        return nullptr;
    }
    if (dev->cpu && !dev->scene_prime.create(dev->device, dev->physical, reason)) return nullptr;
    if (dev->host_import) {
        VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
        VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
        props.pNext = &host;
        vkGetPhysicalDeviceProperties2(dev->physical, &props);
        dev->host_import_alignment = host.minImportedHostPointerAlignment;
        dev->host_pointer_properties = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
            vkGetDeviceProcAddr(dev->device, "vkGetMemoryHostPointerPropertiesEXT"));
        // Host import stays on only if the entry point was found and the alignment is not zero.
        // Otherwise it is switched off here and the device is still usable, even though the
        // extension was enabled.
        dev->host_import = dev->host_pointer_properties && dev->host_import_alignment;
    }
    return dev;
}
}  // namespace

// Passes the outcome on as a bool, so a caller can test a Vulkan call and have its failure
// reported in one expression.
bool vk_ok_or_report(VkResult result, const char* what) {
    if (platform_support::vk_ok(result)) return true;
    report("Vulkan executor: " + platform_support::vk_failure(what, result) + ".");
    return false;
}

// All types are tried against `want` before any is tried against `fallback`. Say `bits` is 0b110,
// `want` is host-visible plus device-local and `fallback` is host-visible: if type 1 is only
// host-visible and type 2 is both, the result is 2, and without such a type 2 it is 1. A
// `fallback` of 0 accepts any type in `bits`. The result can be -1, so check it before using it as
// an index.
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
    // Indexed by the setting asked for, 0 or 1. When the validation layer is missing, the two
    // slots can still hold two separate devices, both without validation.
    static std::weak_ptr<DeviceState> kept[2];
    // A machine without a usable device is not asked again at every device.
    static bool failed[2] = {false, false};
    static std::string failure[2];
    // Held during creation too, so two threads asking at once get the same device instead of
    // making one each.
    std::lock_guard<std::mutex> lock(mutex);
    // A live device is handed out before anything else is looked at. Once its last user is gone,
    // lock() gives null and the call falls through to make a new one.
    if (DeviceRef d = kept[validation].lock()) return d;
    if (failed[validation]) {
        reason = failure[validation];
        return nullptr;
    }
    DeviceRef d = create_device(validation, reason);
    // A failure is final for this setting while the process runs, because the early return above
    // keeps later calls from getting here. The stored text gives them the same reason.
    failed[validation] = !d;
    if (!d) failure[validation] = reason;
    kept[validation] = d;
    return d;
}

}  // namespace tv::d3d12_layer::detail::vk
