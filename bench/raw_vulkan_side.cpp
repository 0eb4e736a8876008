// raw_vulkan_side.cpp: the sprite benchmark's raw Vulkan side, the least a plain Vulkan 1.3
// program does for the frame the raw OpenGL side draws: its own window and swap chain, one
// pipeline with the same shaders and blending, a host-visible vertex buffer for each of two
// frames in flight written with every sprite's vertices, and one draw a frame.
#include "sprite_side.h"

#include <SDL_vulkan.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sprite_bench {
namespace {

// Sizes the ring of Frame records: the CPU can fill one while the GPU still reads the other. A
// higher value queues more work ahead and costs one more vertex buffer each.
constexpr uint32_t frames_in_flight = 2;

// The raw OpenGL side's shaders in Vulkan's dialect: the scale is a push constant, and clip
// space has y down, so the offset moves to the top left without a flip.
const char* const vertex_text = R"(#version 450
layout(location = 0) in vec2 p;
layout(location = 1) in vec2 t;
layout(location = 2) in vec4 c;
layout(push_constant) uniform Scale { vec2 scale; } pc;
layout(location = 0) out vec2 vt;
layout(location = 1) out vec4 vc;
void main() {
    vt = t;
    vc = c;
    gl_Position = vec4(p * pc.scale + vec2(-1.0, -1.0), 0.0, 1.0);
}
)";
// The set and binding numbers here must agree with the descriptor set layout in create_pipeline,
// and the two input locations with the outputs of the vertex shader.
const char* const fragment_text = R"(#version 450
layout(location = 0) in vec2 vt;
layout(location = 1) in vec4 vc;
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(location = 0) out vec4 o;
void main() { o = texture(tex, vt) * vc; }
)";

// Turns GLSL text into SPIR-V words in three steps: parse, link, translate. Each failing step puts
// glslang's log into error and returns false with spirv untouched, so the caller must not make a
// module from it then.
bool compile(EShLanguage stage, const char* text, std::vector<uint32_t>& spirv,
             std::string& error) {
    // Counted by glslang, so the library's own start-up of it does not clash with this one.
    static const bool started = glslang::InitializeProcess();
    if (!started) {
        error = "glslang did not start";
        return false;
    }
    // The shader is declared before the program that refers to it, so it is destroyed after it,
    // which is the order glslang requires. setStrings keeps the pointer it is given, so text has
    // to stay alive until parse has run.
    glslang::TShader shader(stage);
    shader.setStrings(&text, 1);
    shader.setEnvInput(glslang::EShSourceGlsl, stage, glslang::EShClientVulkan, 100);
    // The client and target versions match the 1.3 instance and the device filter in
    // create_device; SPIR-V 1.6 is accepted by Vulkan from 1.3 on.
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_3);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_6);
    const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
    if (!shader.parse(GetDefaultResources(), 450, false, messages)) {
        error = std::string("raw Vulkan shader did not compile: ") + shader.getInfoLog();
        return false;
    }
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(messages)) {
        error = std::string("raw Vulkan shader did not link: ") + program.getInfoLog();
        return false;
    }
    // The intermediate tree belongs to program, so the translation has to happen before this
    // function returns.
    glslang::GlslangToSpv(*program.getIntermediate(stage), spirv);
    return true;
}

// Anything but VK_SUCCESS counts as failure, including positive status codes. That is why frame()
// looks at the acquire and present results itself: VK_SUBOPTIMAL_KHR is not an error there.
bool vk_ok(VkResult result, const char* what, std::string& error) {
    if (result == VK_SUCCESS) return true;
    error = std::string(what) + " (VkResult " + std::to_string(result) + ")";
    return false;
}

// A Side that owns its window, device and all Vulkan objects. open() builds them once in
// dependency order, frame() then cycles through the Frame records, and the destructor releases
// whatever exists. Handles start as null, so an object whose open() failed half way can still be
// destroyed.
class RawVulkanSide : public Side {
public:
    ~RawVulkanSide() override {
        if (device) {
            // The GPU may still be reading the last frames' buffers and images, and nothing it
            // uses may be destroyed before it has finished.
            vkDeviceWaitIdle(device);
            for (Frame& f : frames) {
                vkDestroyFence(device, f.done, nullptr);
                vkDestroySemaphore(device, f.acquired, nullptr);
                vkDestroyBuffer(device, f.vertices, nullptr);
                // Freeing the memory also ends its mapping, so there is no separate unmap.
                // Destroying or freeing a null handle does nothing, which covers frames that never
                // got a buffer.
                vkFreeMemory(device, f.memory, nullptr);
            }
            vkDestroyPipeline(device, pipeline, nullptr);
            vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
            // The descriptor set goes with its pool, just as the command buffers go with the
            // command pool further down; neither is freed by itself.
            vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
            vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
            vkDestroySampler(device, sampler, nullptr);
            vkDestroyImageView(device, texture_view, nullptr);
            vkDestroyImage(device, texture, nullptr);
            vkFreeMemory(device, texture_memory, nullptr);
            vkDestroyCommandPool(device, command_pool, nullptr);
            destroy_swapchain_parts();
            // The swap chain must go before the surface it presents to, and the surface before the
            // instance. The window comes after them because the surface refers to it.
            vkDestroySwapchainKHR(device, swapchain, nullptr);
            vkDestroyDevice(device, nullptr);
        }
        if (instance) {
            vkDestroySurfaceKHR(instance, surface, nullptr);
            vkDestroyInstance(instance, nullptr);
        }
        if (vk_window) SDL_DestroyWindow(vk_window);
        // Balances the SDL_InitSubSystem call in open(). SDL counts these calls, so other users of
        // the video subsystem in the process keep it running.
        if (initialised) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    // Must succeed before frame() is called. s is the sprite's edge in pixels, used for both the
    // texture and the quads. On failure error holds the reason and the parts already made stay
    // until the destructor.
    bool open(int s, std::string& error) override {
        size = s;
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return fail(error, SDL_GetError());
        initialised = true;
        vk_window = SDL_CreateWindow("vk", 0, 0, window_w, window_h, SDL_WINDOW_VULKAN);
        if (!vk_window) return fail(error, SDL_GetError());
        // The order matters: the swap chain needs the device, the texture upload borrows the first
        // frame's command buffer, and the pipeline needs the swap chain's format as well as the
        // texture's view and sampler. The chain stops at the first step that fails.
        return create_device(error) && create_swapchain(error) && create_frames(error) &&
               create_texture(error) && create_pipeline(error);
    }

    // Draws one sprite per position and presents the image. The frame's fence is waited for first,
    // then the vertices are written, the commands recorded, submitted and presented. With finish
    // set, the call returns once the GPU has completed this frame; otherwise it may return while
    // the GPU is still drawing.
    void frame(const std::vector<Position>& at, bool finish) override {
        Frame& f = frames[frame_index];
        // Until this fence signals, the GPU may be reading the record's vertex buffer and
        // executing its command buffer, both of which are rewritten below. On the first use of a
        // record the fence was created signalled, so the wait returns at once.
        vkWaitForFences(device, 1, &f.done, VK_TRUE, UINT64_MAX);
        std::string error;
        // Two triangles, so six vertices, for each sprite. With the 32-byte vertex this is 192
        // bytes a sprite: 1,000 sprites need 192,000 bytes. The buffer grows when a frame needs
        // more than it holds and is never shrunk.
        const VkDeviceSize bytes = at.size() * 6 * vertex_floats * sizeof(float);
        // This comes before the acquire and the fence reset. A failed allocation can therefore
        // return with no image held and the fence still signalled, so the next call does not hang
        // in its wait.
        if (bytes > f.capacity && !make_vertex_buffer(f, bytes, error)) {
            std::fprintf(stderr, "vk: %s\n", error.c_str());
            return;
        }
        uint32_t image = 0;
        VkResult r = vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, f.acquired,
                                           VK_NULL_HANDLE, &image);
        // A suboptimal image has still been acquired and its semaphore will signal, so it is drawn
        // and presented as usual; the swap chain is made again after the present if that reports
        // it too. An out-of-date one gives no image, so the swap chain is replaced here and the
        // frame skipped.
        if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
            // The frame is dropped and the fence stays signalled for the next one.
            if (r != VK_ERROR_OUT_OF_DATE_KHR || !create_swapchain(error))
                std::fprintf(stderr, "vk: no image to draw into (VkResult %d) %s\n", r,
                             error.c_str());
            return;
        }
        // Reset as late as this because every return above leaves without a submit. A fence that
        // was reset but never submitted would block the next wait on this record for ever.
        vkResetFences(device, 1, &f.done);
        // The memory is mapped for the buffer's lifetime and host coherent, so plain writes made
        // before the submit are visible to the GPU without a flush.
        write_sprite_vertices(static_cast<float*>(f.mapped), at, size);
        record(f.commands, image, static_cast<uint32_t>(at.size() * 6), f.vertices);

        // The clear is a transfer, so the acquired image is waited for there.
        const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &f.acquired;
        submit.pWaitDstStageMask = &wait_stage;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &f.commands;
        submit.signalSemaphoreCount = 1;
        // Indexed by the acquired image, not by frame_index: the two counts differ, and the image
        // order is the driver's choice. The present below waits on the same semaphore.
        submit.pSignalSemaphores = &rendered[image];
        vkQueueSubmit(queue, 1, &submit, f.done);

        VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        present.waitSemaphoreCount = 1;
        present.pWaitSemaphores = &rendered[image];
        present.swapchainCount = 1;
        present.pSwapchains = &swapchain;
        present.pImageIndices = &image;
        r = vkQueuePresentKHR(queue, &present);
        // The replacement happens after the present, when the image has been handed back. image
        // must not be used as an index after this, since the new swap chain may hold a different
        // number of images.
        if ((r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) && !create_swapchain(error))
            std::fprintf(stderr, "vk: %s\n", error.c_str());
        // f still refers to the record just submitted, so this waits for the present frame and not
        // for the one before it.
        if (finish) vkWaitForFences(device, 1, &f.done, VK_TRUE, UINT64_MAX);
        // The early returns above do not get here, so a dropped frame uses the same record again.
        frame_index = (frame_index + 1) % frames_in_flight;
    }

    SDL_Window* window() const override { return vk_window; }

private:
    // What one frame in flight needs for itself, so that preparing it does not disturb the other.
    // done is the CPU's wait for the GPU, acquired the GPU's wait for the swap chain image. The
    // vertex buffer is made on first need: capacity 0 means there is none, and mapped may be
    // written for at most capacity bytes.
    struct Frame {
        VkCommandBuffer commands = VK_NULL_HANDLE;
        VkFence done = VK_NULL_HANDLE;
        VkSemaphore acquired = VK_NULL_HANDLE;
        VkBuffer vertices = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void* mapped = nullptr;
        VkDeviceSize capacity = 0;
    };

    // Always returns false, so a failing step can store its message and return in one statement.
    bool fail(std::string& error, const std::string& text) {
        error = text;
        return false;
    }

    // Makes the instance, the window's surface, and a device with one queue. The surface has to
    // exist before a GPU is chosen, because whether a queue family can present is asked for that
    // surface.
    bool create_device(std::string& error) {
        unsigned count = 0;
        // The first call gives the number of extensions and the second fills the array. They are
        // the ones SDL needs to make a surface for the current window system.
        if (!SDL_Vulkan_GetInstanceExtensions(vk_window, &count, nullptr))
            return fail(error, SDL_GetError());
        std::vector<const char*> extensions(count);
        if (!SDL_Vulkan_GetInstanceExtensions(vk_window, &count, extensions.data()))
            return fail(error, SDL_GetError());
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.pApplicationName = "sprite_bench raw Vulkan";
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        info.pApplicationInfo = &app;
        info.enabledExtensionCount = count;
        info.ppEnabledExtensionNames = extensions.data();
        if (!vk_ok(vkCreateInstance(&info, nullptr, &instance), "vkCreateInstance failed", error))
            return false;
        if (!SDL_Vulkan_CreateSurface(vk_window, instance, &surface))
            return fail(error, SDL_GetError());

        uint32_t gpu_count = 0;
        vkEnumeratePhysicalDevices(instance, &gpu_count, nullptr);
        std::vector<VkPhysicalDevice> gpus(gpu_count);
        vkEnumeratePhysicalDevices(instance, &gpu_count, gpus.data());
        // Takes the first GPU, in the driver's order, that has Vulkan 1.3 and a queue family able
        // to both draw and present. A GPU with separate families for the two is passed over, since
        // one queue does all the work here. No preference is given to a discrete GPU.
        for (VkPhysicalDevice candidate : gpus) {
            VkPhysicalDeviceProperties props;
            vkGetPhysicalDeviceProperties(candidate, &props);
            if (props.apiVersion < VK_API_VERSION_1_3) continue;
            uint32_t family_count = 0;
            vkGetPhysicalDeviceQueueFamilyProperties(candidate, &family_count, nullptr);
            std::vector<VkQueueFamilyProperties> families(family_count);
            vkGetPhysicalDeviceQueueFamilyProperties(candidate, &family_count, families.data());
            for (uint32_t i = 0; i < family_count && !gpu; ++i) {
                VkBool32 presents = VK_FALSE;
                vkGetPhysicalDeviceSurfaceSupportKHR(candidate, i, surface, &presents);
                if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) && presents) {
                    gpu = candidate;
                    family = i;
                }
            }
            if (gpu) break;
        }
        if (!gpu) return fail(error, "no Vulkan 1.3 device draws to this window");

        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queue_info.queueFamilyIndex = family;
        queue_info.queueCount = 1;
        queue_info.pQueuePriorities = &priority;
        VkPhysicalDeviceVulkan13Features features13{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
        // Core in 1.3, but a feature still has to be switched on to be used. record() and the
        // pipeline depend on it, as there are no render pass or framebuffer objects.
        features13.dynamicRendering = VK_TRUE;
        const char* const swapchain_extension = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
        VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        device_info.pNext = &features13;
        device_info.queueCreateInfoCount = 1;
        device_info.pQueueCreateInfos = &queue_info;
        device_info.enabledExtensionCount = 1;
        device_info.ppEnabledExtensionNames = &swapchain_extension;
        if (!vk_ok(vkCreateDevice(gpu, &device_info, nullptr, &device), "vkCreateDevice failed",
                   error))
            return false;
        vkGetDeviceQueue(device, family, 0, &queue);
        return true;
    }

    // Expects an idle device. The vectors are emptied as well, so a later call, such as the one in
    // the destructor, does not destroy the same handles twice. The images themselves belong to the
    // swap chain.
    void destroy_swapchain_parts() {
        for (VkImageView v : views) vkDestroyImageView(device, v, nullptr);
        for (VkSemaphore s : rendered) vkDestroySemaphore(device, s, nullptr);
        views.clear();
        rendered.clear();
    }

    // Made at start and again when the window's surface changes.
    bool create_swapchain(std::string& error) {
        // Frames in flight may still use the old image views and semaphores that are destroyed
        // below. On the first call there is no work and it returns at once.
        vkDeviceWaitIdle(device);
        VkSurfaceCapabilitiesKHR caps;
        vkGetPhysicalDeviceSurfaceCapabilitiesKHR(gpu, surface, &caps);
        // Images are cleared with vkCmdClearColorImage, which needs this usage. Surfaces have to
        // support colour attachments but not transfers, so it is checked.
        if (!(caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT))
            return fail(error, "the window's images cannot be cleared by a transfer");
        uint32_t format_count = 0;
        vkGetPhysicalDeviceSurfaceFormatsKHR(gpu, surface, &format_count, nullptr);
        std::vector<VkSurfaceFormatKHR> formats(format_count);
        vkGetPhysicalDeviceSurfaceFormatsKHR(gpu, surface, &format_count, formats.data());
        if (formats.empty()) return fail(error, "the window offers no image formats");
        // Unorm like the OpenGL window's default framebuffer: blending happens on stored values.
        VkSurfaceFormatKHR chosen = formats[0];
        // If no entry matches, the first format offered is used, and colours may then be blended
        // or stored differently from the OpenGL window.
        for (const VkSurfaceFormatKHR& f : formats)
            if (f.format == VK_FORMAT_B8G8R8A8_UNORM &&
                f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
                chosen = f;
        format = chosen.format;

        // IMMEDIATE, else MAILBOX, else FIFO: the other sides swap with interval 0, and FIFO
        // waits for a refresh on a real display (Xvfb paces nothing). Lavapipe under Xvfb
        // offers IMMEDIATE.
        uint32_t mode_count = 0;
        vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &mode_count, nullptr);
        std::vector<VkPresentModeKHR> modes(mode_count);
        vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &mode_count, modes.data());
        auto offered = [&](VkPresentModeKHR m) {
            return std::find(modes.begin(), modes.end(), m) != modes.end();
        };
        // FIFO needs no check, because Vulkan requires a surface to support it.
        present_mode = offered(VK_PRESENT_MODE_IMMEDIATE_KHR) ? VK_PRESENT_MODE_IMMEDIATE_KHR
                       : offered(VK_PRESENT_MODE_MAILBOX_KHR) ? VK_PRESENT_MODE_MAILBOX_KHR
                                                              : VK_PRESENT_MODE_FIFO_KHR;

        extent = caps.currentExtent;
        // This width means that the surface has no size of its own and takes that of the swap
        // chain, so the window's constants are used.
        if (extent.width == UINT32_MAX) extent = {uint32_t(window_w), uint32_t(window_h)};
        // One more than the minimum, so that an acquire is less likely to wait for the
        // presentation engine. A maxImageCount of 0 means no limit: minimum 2 and maximum 0 give
        // 3, while minimum 3 and maximum 3 give 3, not 4.
        uint32_t image_count = caps.minImageCount + 1;
        if (caps.maxImageCount) image_count = std::min(image_count, caps.maxImageCount);
        // Kept because the create call overwrites swapchain. Passing the old one lets the driver
        // reuse its resources; on the first call it is null.
        const VkSwapchainKHR old = swapchain;
        VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
        info.surface = surface;
        info.minImageCount = image_count;
        info.imageFormat = chosen.format;
        info.imageColorSpace = chosen.colorSpace;
        info.imageExtent = extent;
        info.imageArrayLayers = 1;
        info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.preTransform = caps.currentTransform;
        info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        info.presentMode = present_mode;
        info.clipped = VK_TRUE;
        info.oldSwapchain = old;
        const VkResult r = vkCreateSwapchainKHR(device, &info, nullptr, &swapchain);
        // The old parts go whether or not the creation worked, since a swap chain passed as
        // oldSwapchain is retired even when the call fails and can give no more images.
        destroy_swapchain_parts();
        vkDestroySwapchainKHR(device, old, nullptr);
        if (!vk_ok(r, "vkCreateSwapchainKHR failed", error)) {
            swapchain = VK_NULL_HANDLE;
            return false;
        }

        uint32_t count = 0;
        // The driver may make more images than were asked for, so the count is read back and the
        // per-image vectors follow it.
        vkGetSwapchainImagesKHR(device, swapchain, &count, nullptr);
        images.resize(count);
        vkGetSwapchainImagesKHR(device, swapchain, &count, images.data());
        // One finished-rendering semaphore an image: a present may still wait on one when the
        // next frame in flight signals.
        for (VkImage image : images) {
            VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
            view.image = image;
            view.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view.format = format;
            view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            // The null entry is added first and then filled in place. If a creation fails, the
            // vectors hold null or valid handles, and destroy_swapchain_parts() accepts both.
            views.push_back(VK_NULL_HANDLE);
            rendered.push_back(VK_NULL_HANDLE);
            const VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
            if (!vk_ok(vkCreateImageView(device, &view, nullptr, &views.back()),
                       "vkCreateImageView failed", error) ||
                !vk_ok(vkCreateSemaphore(device, &semaphore, nullptr, &rendered.back()),
                       "vkCreateSemaphore failed", error))
                return false;
        }
        return true;
    }

    // Finds the first memory type that the resource allows and that has all the wanted properties,
    // or UINT32_MAX. Bit i of bits stands for type i: with bits = 0b0110 types 1 and 2 are
    // allowed, and if type 2 alone has the wanted flags, the result is 2. Vulkan has at most 32
    // types, so the shift stays in range.
    uint32_t memory_type(uint32_t bits, VkMemoryPropertyFlags wanted) const {
        VkPhysicalDeviceMemoryProperties props;
        vkGetPhysicalDeviceMemoryProperties(gpu, &props);
        for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
            if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & wanted) == wanted)
                return i;
        return UINT32_MAX;
    }

    // Makes a buffer with its own host-visible memory and leaves it mapped. On failure the handles
    // made so far stay in the output arguments and the caller releases them: create_texture does
    // so directly, make_vertex_buffer on its next call, or else the destructor does.
    bool make_buffer(VkDeviceSize bytes, VkBufferUsageFlags usage, VkBuffer& buffer,
                     VkDeviceMemory& memory, void*& mapped, std::string& error) {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = bytes;
        info.usage = usage;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        if (!vk_ok(vkCreateBuffer(device, &info, nullptr, &buffer), "vkCreateBuffer failed", error))
            return false;
        VkMemoryRequirements needs;
        vkGetBufferMemoryRequirements(device, buffer, &needs);
        VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        // The driver's size, which can be larger than bytes because of alignment.
        alloc.allocationSize = needs.size;
        alloc.memoryTypeIndex =
            memory_type(needs.memoryTypeBits,
                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        if (alloc.memoryTypeIndex == UINT32_MAX) return fail(error, "no host-visible memory");
        return vk_ok(vkAllocateMemory(device, &alloc, nullptr, &memory), "vkAllocateMemory failed",
                     error) &&
               vk_ok(vkBindBufferMemory(device, buffer, memory, 0), "vkBindBufferMemory failed",
                     error) &&
               vk_ok(vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped),
                     "vkMapMemory failed", error);
    }

    // Called once the frame's fence has signalled, so the old buffer is no longer read.
    bool make_vertex_buffer(Frame& f, VkDeviceSize bytes, std::string& error) {
        // The contents are not copied over, since frame() writes all vertices afresh. Handles and
        // capacity are cleared before the new buffer is made, so if that fails, the next frame
        // sees capacity 0 and tries again instead of writing through the old mapping.
        vkDestroyBuffer(device, f.vertices, nullptr);
        vkFreeMemory(device, f.memory, nullptr);
        f.vertices = VK_NULL_HANDLE;
        f.memory = VK_NULL_HANDLE;
        f.capacity = 0;
        if (!make_buffer(bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, f.vertices, f.memory, f.mapped,
                         error))
            return false;
        f.capacity = bytes;
        return true;
    }

    // Makes the command pool and each frame's command buffer, fence and semaphore. Vertex buffers
    // are left to the first frame(), when the number of sprites is known.
    bool create_frames(std::string& error) {
        VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // Lets record() reset one command buffer by itself. Without the flag the whole pool would
        // have to be reset, including the buffer the GPU may still be executing.
        pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool.queueFamilyIndex = family;
        if (!vk_ok(vkCreateCommandPool(device, &pool, nullptr, &command_pool),
                   "vkCreateCommandPool failed", error))
            return false;
        for (Frame& f : frames) {
            VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
            alloc.commandPool = command_pool;
            alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
            alloc.commandBufferCount = 1;
            VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
            // Nothing has been submitted yet, so an unsignalled fence would make the first wait in
            // frame() last for ever.
            fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
            const VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
            if (!vk_ok(vkAllocateCommandBuffers(device, &alloc, &f.commands),
                       "vkAllocateCommandBuffers failed", error) ||
                !vk_ok(vkCreateFence(device, &fence, nullptr, &f.done), "vkCreateFence failed",
                       error) ||
                !vk_ok(vkCreateSemaphore(device, &semaphore, nullptr, &f.acquired),
                       "vkCreateSemaphore failed", error))
                return false;
        }
        return true;
    }

    // The sprite through a staging buffer into a sampled image, waited for once at start.
    bool create_texture(std::string& error) {
        const std::vector<uint8_t> rgba = sprite_pixels(size);
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {uint32_t(size), uint32_t(size), 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        // Optimal tiling keeps the texels in the driver's own layout, which the CPU cannot write
        // directly; hence the staging buffer.
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        if (!vk_ok(vkCreateImage(device, &info, nullptr, &texture), "vkCreateImage failed", error))
            return false;
        VkMemoryRequirements needs;
        vkGetImageMemoryRequirements(device, texture, &needs);
        VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        alloc.allocationSize = needs.size;
        alloc.memoryTypeIndex =
            memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        if (alloc.memoryTypeIndex == UINT32_MAX) return fail(error, "no memory for the texture");
        if (!vk_ok(vkAllocateMemory(device, &alloc, nullptr, &texture_memory),
                   "vkAllocateMemory failed", error) ||
            !vk_ok(vkBindImageMemory(device, texture, texture_memory, 0),
                   "vkBindImageMemory failed", error))
            return false;

        VkBuffer staging = VK_NULL_HANDLE;
        VkDeviceMemory staging_memory = VK_NULL_HANDLE;
        void* mapped = nullptr;
        // The image copy below reads size * size * 4 bytes from this buffer, 4,096 for a sprite of
        // 32 pixels, so sprite_pixels has to give that many.
        bool ok = make_buffer(rgba.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, staging,
                              staging_memory, mapped, error);
        if (ok) {
            std::memcpy(mapped, rgba.data(), rgba.size());
            // Borrowed for the upload: no frame has been drawn yet, and the queue is idle again
            // before frame() records into it.
            VkCommandBuffer cb = frames[0].commands;
            VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
            begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
            vkBeginCommandBuffer(cb, &begin);
            // The new image has no contents to keep, so its old layout is undefined and there is
            // no earlier access to wait for. The copy needs the transfer layout.
            image_barrier(cb, texture, VK_IMAGE_LAYOUT_UNDEFINED,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                          0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
            // Row length and image height stay 0, which tells Vulkan that the rows are tightly
            // packed.
            VkBufferImageCopy copy{};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = info.extent;
            vkCmdCopyBufferToImage(cb, staging, texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                   &copy);
            // Makes the copied texels visible to the fragment shader and moves the image to the
            // layout named in the descriptor. The texture stays in that layout from here on.
            image_barrier(cb, texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                          VK_ACCESS_SHADER_READ_BIT);
            vkEndCommandBuffer(cb);
            VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &cb;
            // Waiting for the queue takes the place of a fence. It has to finish before the
            // staging buffer, which the copy reads, is destroyed below.
            ok = vk_ok(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE), "vkQueueSubmit failed",
                       error) &&
                 vk_ok(vkQueueWaitIdle(queue), "vkQueueWaitIdle failed", error);
        }
        // Reached on success and failure alike, so the staging buffer does not leak when a step
        // fails; handles that were never made are null and ignored.
        vkDestroyBuffer(device, staging, nullptr);
        vkFreeMemory(device, staging_memory, nullptr);
        if (!ok) return false;

        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = texture;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = info.format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        // Nearest, as the raw OpenGL side samples.
        VkSamplerCreateInfo sampling{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        sampling.magFilter = sampling.minFilter = VK_FILTER_NEAREST;
        sampling.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        sampling.addressModeU = sampling.addressModeV = sampling.addressModeW =
            VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        return vk_ok(vkCreateImageView(device, &view, nullptr, &texture_view),
                     "vkCreateImageView failed", error) &&
               vk_ok(vkCreateSampler(device, &sampling, nullptr, &sampler),
                     "vkCreateSampler failed", error);
    }

    // Records one layout change with its dependency: writes of src_access in src_stage finish
    // before dst_access in dst_stage begins. It covers the single mip level and layer that all
    // images here have. The ignored queue families mean that no ownership passes between queues.
    static void image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from,
                              VkImageLayout to, VkPipelineStageFlags src_stage,
                              VkAccessFlags src_access, VkPipelineStageFlags dst_stage,
                              VkAccessFlags dst_access) {
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.srcAccessMask = src_access;
        barrier.dstAccessMask = dst_access;
        barrier.oldLayout = from;
        barrier.newLayout = to;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    }

    // Builds the descriptor set that points at the sprite, the pipeline layout, the shader
    // modules, and from these the pipeline. Needs texture_view and sampler, so it runs after
    // create_texture.
    bool create_pipeline(std::string& error) {
        VkDescriptorSetLayoutBinding binding{};
        binding.binding = 0;
        binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        binding.descriptorCount = 1;
        binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
        VkDescriptorSetLayoutCreateInfo layout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        layout.bindingCount = 1;
        layout.pBindings = &binding;
        const VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
        VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        // One set is enough for all frames in flight, since the texture never changes and the set
        // is written once, before any command buffer uses it.
        pool.maxSets = 1;
        pool.poolSizeCount = 1;
        pool.pPoolSizes = &pool_size;
        if (!vk_ok(vkCreateDescriptorSetLayout(device, &layout, nullptr, &set_layout),
                   "vkCreateDescriptorSetLayout failed", error) ||
            !vk_ok(vkCreateDescriptorPool(device, &pool, nullptr, &descriptor_pool),
                   "vkCreateDescriptorPool failed", error))
            return false;
        VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        alloc.descriptorPool = descriptor_pool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &set_layout;
        if (!vk_ok(vkAllocateDescriptorSets(device, &alloc, &set),
                   "vkAllocateDescriptorSets failed", error))
            return false;
        const VkDescriptorImageInfo image_info{sampler, texture_view,
                                               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = set;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        write.pImageInfo = &image_info;
        vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);

        // Eight bytes from offset 0, matching the vec2 in the vertex shader and the two floats
        // record() pushes.
        const VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 2 * sizeof(float)};
        VkPipelineLayoutCreateInfo pipeline_layout_info{
            VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        pipeline_layout_info.setLayoutCount = 1;
        pipeline_layout_info.pSetLayouts = &set_layout;
        pipeline_layout_info.pushConstantRangeCount = 1;
        pipeline_layout_info.pPushConstantRanges = &push;
        if (!vk_ok(vkCreatePipelineLayout(device, &pipeline_layout_info, nullptr, &pipeline_layout),
                   "vkCreatePipelineLayout failed", error))
            return false;

        // Starts as null handles, so the clean-up loop below can run over both entries even if the
        // first shader failed.
        std::array<VkShaderModule, 2> modules{};
        const std::array<std::pair<EShLanguage, const char*>, 2> texts = {
            {{EShLangVertex, vertex_text}, {EShLangFragment, fragment_text}}};
        bool ok = true;
        for (size_t i = 0; i < 2 && ok; ++i) {
            std::vector<uint32_t> spirv;
            ok = compile(texts[i].first, texts[i].second, spirv, error);
            if (!ok) break;
            VkShaderModuleCreateInfo module{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
            // Vulkan wants the size in bytes, while the vector counts 32-bit words.
            module.codeSize = spirv.size() * sizeof(uint32_t);
            module.pCode = spirv.data();
            ok = vk_ok(vkCreateShaderModule(device, &module, nullptr, &modules[i]),
                       "vkCreateShaderModule failed", error);
        }
        if (ok) ok = create_graphics_pipeline(modules, error);
        // The pipeline keeps what it needs from the modules, so they can go as soon as it has been
        // created or has failed.
        for (VkShaderModule m : modules) vkDestroyShaderModule(device, m, nullptr);
        return ok;
    }

    bool create_graphics_pipeline(const std::array<VkShaderModule, 2>& modules,
                                  std::string& error) {
        std::array<VkPipelineShaderStageCreateInfo, 2> stages{};
        for (size_t i = 0; i < 2; ++i) {
            stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            // The order follows texts in create_pipeline: index 0 is the vertex shader, index 1
            // the fragment shader.
            stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
            stages[i].module = modules[i];
            stages[i].pName = "main";
        }
        // The raw OpenGL side's 32-byte vertex: position, texture coordinates, colour.
        const VkVertexInputBindingDescription vertex_binding{
            0, uint32_t(vertex_floats * sizeof(float)), VK_VERTEX_INPUT_RATE_VERTEX};
        // Each entry is location, binding, format, byte offset. Two floats end at 8, two more at
        // 16, and four more at 32, the stride above. These must change together with the shader
        // inputs and the layout write_sprite_vertices produces.
        const std::array<VkVertexInputAttributeDescription, 3> attributes = {{
            {0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
            {1, 0, VK_FORMAT_R32G32_SFLOAT, 8},
            {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16},
        }};
        VkPipelineVertexInputStateCreateInfo input{
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        input.vertexBindingDescriptionCount = 1;
        input.pVertexBindingDescriptions = &vertex_binding;
        input.vertexAttributeDescriptionCount = uint32_t(attributes.size());
        input.pVertexAttributeDescriptions = attributes.data();
        VkPipelineInputAssemblyStateCreateInfo assembly{
            VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineViewportStateCreateInfo viewport{
            VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        // The counts are still required although the rectangles are dynamic; the pointers to them
        // stay null, and record() sets both before drawing.
        viewport.viewportCount = 1;
        viewport.scissorCount = 1;
        VkPipelineRasterizationStateCreateInfo raster{
            VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        raster.polygonMode = VK_POLYGON_MODE_FILL;
        // Nothing is culled, so the winding of the quads' triangles does not matter.
        raster.cullMode = VK_CULL_MODE_NONE;
        raster.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo multisample{
            VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        // glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA), for alpha too: straight alpha.
        VkPipelineColorBlendAttachmentState blend{};
        blend.blendEnable = VK_TRUE;
        // The result is source * a + destination * (1 - a). Alpha goes through it too: 0.5 drawn
        // over 1 stores 0.5 * 0.5 + 1 * 0.5 = 0.75. The window stays opaque all the same, because
        // the swap chain is made with opaque compositing.
        blend.srcColorBlendFactor = blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        blend.dstColorBlendFactor = blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        blend.colorBlendOp = blend.alphaBlendOp = VK_BLEND_OP_ADD;
        blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                               VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
        VkPipelineColorBlendStateCreateInfo blending{
            VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        blending.attachmentCount = 1;
        blending.pAttachments = &blend;
        // Viewport and scissor follow the swap chain if it is made again.
        const std::array<VkDynamicState, 2> dynamic_states = {VK_DYNAMIC_STATE_VIEWPORT,
                                                              VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo dynamic{
            VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
        dynamic.dynamicStateCount = uint32_t(dynamic_states.size());
        dynamic.pDynamicStates = dynamic_states.data();
        VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
        rendering.colorAttachmentCount = 1;
        // With dynamic rendering the pipeline is told the attachment format directly instead of
        // through a render pass. It has to equal the format of the views that record() draws into.
        rendering.pColorAttachmentFormats = &format;

        VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        info.pNext = &rendering;
        info.stageCount = uint32_t(stages.size());
        info.pStages = stages.data();
        info.pVertexInputState = &input;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &viewport;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        info.pColorBlendState = &blending;
        info.pDynamicState = &dynamic;
        info.layout = pipeline_layout;
        return vk_ok(
            vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
            "vkCreateGraphicsPipelines failed", error);
    }

    // Records a whole frame for one swap chain image: clear, draw, and the change to the present
    // layout. The command buffer must not be in use by the GPU, which frame() ensures with the
    // fence. vertices may be null when vertex_count is 0.
    void record(VkCommandBuffer cb, uint32_t image, uint32_t vertex_count, VkBuffer vertices) {
        vkResetCommandBuffer(cb, 0);
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &begin);
        // The clear as the library does it on a CPU device: a clear command before a pass that
        // loads, cheaper there than a load-op clear, which runs as a pass of its own. The old
        // contents go; the source stages take in the acquire's wait and the earlier frames'
        // drawing into this image.
        image_barrier(
            cb, images[image], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_TRANSFER_WRITE_BIT);
        // With the unorm format these are stored as the bytes 20, 20, 30 and 255.
        const VkClearColorValue colour{{20 / 255.0f, 20 / 255.0f, 30 / 255.0f, 1.0f}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, images[image], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                             &range);
        // The pass reads the cleared pixels as well as writing them, through its load and through
        // blending, so both kinds of access have to wait for the clear.
        image_barrier(cb, images[image], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                      VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);

        VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        attachment.imageView = views[image];
        attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // Loading keeps the cleared background; the clear has already happened outside the pass.
        attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
        rendering.renderArea = {{0, 0}, extent};
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &attachment;
        vkCmdBeginRendering(cb, &rendering);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        const VkViewport viewport{0, 0, float(extent.width), float(extent.height), 0, 1};
        vkCmdSetViewport(cb, 0, 1, &viewport);
        // Dynamic state does not carry over between command buffers, so the viewport and scissor
        // are set in each one, with the current extent.
        vkCmdSetScissor(cb, 0, 1, &rendering.renderArea);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1, &set, 0,
                                nullptr);
        // Maps pixels to clip space together with the shader's offset of -1: x = 0 gives -1, x =
        // window_w / 2 gives 0 and x = window_w gives 1. It uses the window's constants, not
        // extent, so a surface of another size shows the same scene stretched.
        const float scale[2] = {2.0f / window_w, 2.0f / window_h};
        vkCmdPushConstants(cb, pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof scale, scale);
        const VkDeviceSize offset = 0;
        // Without sprites the vertex buffer may never have been made, and a null buffer must not
        // be bound here. The frame is then the cleared background.
        if (vertex_count) {
            vkCmdBindVertexBuffers(cb, 0, 1, &vertices, &offset);
            vkCmdDraw(cb, vertex_count, 1, 0, 0);
        }
        vkCmdEndRendering(cb);
        // Presentation needs its own layout. No later access is named, because the semaphore the
        // present waits on makes the image's contents available to it.
        image_barrier(
            cb, images[image], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0);
        vkEndCommandBuffer(cb);
    }

    SDL_Window* vk_window = nullptr;
    // Set once SDL's video subsystem has started, so the destructor does not undo a start that
    // failed.
    bool initialised = false;
    int size = 0;
    VkInstance instance = VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkExtent2D extent{};
    VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
    // images, views and rendered run in parallel, indexed by the number the acquire returns. All
    // three are refilled whenever the swap chain is made.
    std::vector<VkImage> images;
    std::vector<VkImageView> views;
    std::vector<VkSemaphore> rendered;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    std::array<Frame, frames_in_flight> frames{};
    // The record the next frame() uses, from 0 to frames_in_flight - 1. It is independent of the
    // swap chain's image index.
    uint32_t frame_index = 0;
    VkImage texture = VK_NULL_HANDLE;
    VkDeviceMemory texture_memory = VK_NULL_HANDLE;
    VkImageView texture_view = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

}  // namespace

// The object holds no window or device yet; the caller has to open() it and check the result
// before drawing.
std::unique_ptr<Side> make_raw_vulkan_side() { return std::make_unique<RawVulkanSide>(); }

}  // namespace sprite_bench
