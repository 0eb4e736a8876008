// vulkan_context_resources.cpp: memory, buffers, images, uploads and read-backs of the Vulkan
// backend.
#include "backends/vulkan/vulkan_context.h"

#include "core/gl2d.h"
#include "core/texture_rules.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tv::detail {

namespace {

// Marks that no memory type fits. It cannot clash with a real index, because Vulkan has at most 32
// memory types.
constexpr uint32_t no_memory_type = 0xFFFFFFFFu;

// Tells uploads and downloads whether the image stores blue first, in which case their RGBA bytes
// need swapping.
bool is_bgra(VkFormat format) {
    return format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
}

// Swaps bytes 0 and 2 of each four-byte pixel, so 10, 20, 30, 255 becomes 30, 20, 10, 255. Doing
// it twice restores the input, so one helper serves both directions.
void swap_red_blue(uint8_t* pixels, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) std::swap(pixels[i * 4], pixels[i * 4 + 2]);
}

uint32_t level_extent(int size, uint32_t level) {
    return static_cast<uint32_t>(mip_level_side(size, static_cast<int>(level)));
}

// The stages and accesses that last touched an image in a layout, as the first half of a barrier.
void layout_source(VkImageLayout layout, VkPipelineStageFlags& stage, VkAccessFlags& access) {
    switch (layout) {
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
        stage = VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
        access = VK_ACCESS_SHADER_READ_BIT;
        break;
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
        // Waiting for the attachment output stage ensures that rendering into the target is
        // finished before the copy overwrites it.
        stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        access = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        break;
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        access = VK_ACCESS_TRANSFER_WRITE_BIT;
        break;
    default:
        // An undefined image has no earlier contents or accesses to wait for, so the barrier
        // starts at the top of the pipe with no access.
        stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
        access = 0;
        break;
    }
}

// Moves the first levels and layers of a colour image to another layout. It works on the raw
// handle and does not update the layout kept in VulkanImage, so the caller must do that or the
// next barrier will start from the wrong layout.
void image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to,
                   VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src,
                   VkPipelineStageFlags dst, uint32_t levels, uint32_t layers) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    // Ignored families mean that the image stays with its queue family and just its layout and
    // visibility change.
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, layers};
    vkCmdPipelineBarrier(cb, src, dst, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

constexpr VkPipelineStageFlags sampling_stages =
    VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;

}  // namespace

// Returns the first memory type that the resource allows and that has all requested properties.
// With type_bits 0110 in binary and the property missing from type 1 but present in type 2, the
// result is 2.
uint32_t VulkanContext::find_memory_type(uint32_t type_bits, uint32_t properties) const {
    if (!physical_device) return no_memory_type;
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physical_device, &memory);
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        // Bit i of type_bits allows type i. A type with more properties than requested is still
        // accepted.
        if ((type_bits & (1u << i)) &&
            (memory.memoryTypes[i].propertyFlags & properties) == properties)
            return i;
    }
    return no_memory_type;
}

namespace {
// Shared by the plain and the compressed image upload; the texture-array upload passes a set of
// its own.
const VulkanContext::UploadMessages image_upload_messages = {
    "Unable to allocate Vulkan image upload command buffer.",
    "Unable to submit Vulkan image upload.", "Unable to submit Vulkan image upload."};
}  // namespace

// Creates a buffer, finds memory for it and binds the two. After any failure out is empty, with
// everything made so far released.
bool VulkanContext::create_buffer(uint64_t size, uint32_t usage, uint32_t memory_properties,
                                  VulkanBuffer& out, std::string& error) {
    // The old contents are overwritten without being released, so the caller must not pass a
    // buffer that is still alive.
    out = VulkanBuffer{};
    if (!is_valid() || size == 0) {
        error = "Invalid Vulkan buffer request.";
        return false;
    }
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (!vk_ok(vkCreateBuffer(device, &info, nullptr, &out.buffer),
               "Unable to create Vulkan buffer.", error)) {
        out = VulkanBuffer{};
        return false;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, out.buffer, &req);
    uint32_t type = find_memory_type(req.memoryTypeBits, memory_properties);
    if (type == no_memory_type) {
        destroy_buffer(out);
        error = "Unable to find Vulkan buffer memory type.";
        return false;
    }
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The driver may need more than the requested size, for alignment for instance, so its own
    // figure is allocated.
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = type;
    if (!vk_ok(vkAllocateMemory(device, &alloc, nullptr, &out.memory),
               "Unable to allocate Vulkan buffer memory.", error)) {
        // After a failed allocation the handle must not be relied on; clearing it keeps
        // destroy_buffer from freeing it.
        out.memory = VK_NULL_HANDLE;
        destroy_buffer(out);
        return false;
    }
    if (!vk_ok(vkBindBufferMemory(device, out.buffer, out.memory, 0),
               "Unable to allocate Vulkan buffer memory.", error)) {
        destroy_buffer(out);
        return false;
    }
    // Keeps the requested size, not the larger allocated one, because upload_buffer and
    // download_buffer check their ranges against it.
    out.size = size;
    return true;
}

// Releases whichever handles are set, so a half-built buffer is fine, and a second call does
// nothing. The GPU must no longer use the buffer, which is why uploads inside a frame hand their
// staging buffer over for later release.
void VulkanContext::destroy_buffer(VulkanBuffer& buffer) {
    if (device) {
        if (buffer.buffer) vkDestroyBuffer(device, buffer.buffer, nullptr);
        if (buffer.memory) vkFreeMemory(device, buffer.memory, nullptr);
    }
    buffer = VulkanBuffer{};
}

// Copies to the start of the buffer through a mapping. The memory must be host-visible, and also
// host-coherent, because the written range is not flushed. Nothing here waits for the GPU.
bool VulkanContext::upload_buffer(const VulkanBuffer& buffer, const void* data, uint64_t size,
                                  std::string& error) {
    if (!device || !data || !buffer.memory || size > buffer.size) {
        error = "Invalid Vulkan buffer upload.";
        return false;
    }
    // Vulkan does not allow mapping zero bytes, so an empty upload ends here. It still had to pass
    // the checks above, including the one for a null pointer.
    if (size == 0) return true;
    void* mapped = nullptr;
    if (!vk_ok(vkMapMemory(device, buffer.memory, 0, size, 0, &mapped),
               "Unable to map Vulkan buffer memory.", error)) {
        return false;
    }
    std::memcpy(mapped, data, size);
    vkUnmapMemory(device, buffer.memory);
    return true;
}

// Reads size bytes starting at offset from host-visible memory. For a 64-byte buffer and a size of
// 16, the greatest accepted offset is 48; testing size first keeps the subtraction from going
// below zero.
bool VulkanContext::download_buffer(const VulkanBuffer& buffer, void* dst, uint64_t size,
                                    uint64_t offset, std::string& error) {
    // Written so that offset + size cannot wrap.
    if (!device || !dst || !buffer.memory || size > buffer.size || offset > buffer.size - size) {
        error = "Invalid Vulkan buffer download request.";
        return false;
    }
    std::string ignored;
    flush_pending_draws(ignored);
    // The mapping itself does not synchronize with the GPU, so submitted work has to finish before
    // the bytes are read.
    vkDeviceWaitIdle(device);
    if (size == 0) return true;
    void* mapped = nullptr;
    if (!vk_ok(vkMapMemory(device, buffer.memory, offset, size, 0, &mapped),
               "Unable to map Vulkan buffer memory for readback.", error)) {
        return false;
    }
    std::memcpy(dst, mapped, size);
    vkUnmapMemory(device, buffer.memory);
    return true;
}

// Shared second half of image creation: makes the image, its device-local memory and a view over
// all levels and layers. The caller has already filled in the size and format fields of out; on
// failure those are cleared too, as the whole structure is reset.
bool VulkanContext::make_image(const VkImageCreateInfo& info, VkImageViewType view_type,
                               VkImageAspectFlags aspect, const ImageMessages& messages,
                               VulkanImage& out, std::string& error) {
    if (!vk_ok(vkCreateImage(device, &info, nullptr, &out.image), messages.create, error)) {
        out = VulkanImage{};
        return false;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, out.image, &req);
    // Device-local memory is generally not mappable, so pixels reach and leave images through
    // staging buffers.
    uint32_t type = find_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type == no_memory_type) {
        destroy_image(out);
        error = messages.memory_type;
        return false;
    }
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = type;
    // Allocation and binding share one message, so the caller cannot tell from the text which of
    // them failed.
    if (vkAllocateMemory(device, &alloc, nullptr, &out.memory) != VK_SUCCESS ||
        vkBindImageMemory(device, out.image, out.memory, 0) != VK_SUCCESS) {
        destroy_image(out);
        error = messages.memory;
        return false;
    }
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = out.image;
    view.viewType = view_type;
    view.format = info.format;
    view.subresourceRange = {aspect, 0, info.mipLevels, 0, info.arrayLayers};
    if (!vk_ok(vkCreateImageView(device, &view, nullptr, &out.view), messages.view, error)) {
        // Cleared so that destroy_image releases just the image and its memory, not a view that
        // was not made.
        out.view = VK_NULL_HANDLE;
        destroy_image(out);
        return false;
    }
    return true;
}

// Creates a single-layer 2D image with its view. The contents of out are overwritten without being
// released, so it must not hold a live image.
bool VulkanContext::create_image(int width, int height, VkFormat format, uint32_t usage,
                                 VulkanImage& out, std::string& error,
                                 VkSampleCountFlagBits samples, uint32_t levels) {
    out = VulkanImage{};
    if (!is_valid() || width <= 0 || height <= 0) {
        error = "Unable to create Vulkan image.";
        return false;
    }
    out.format = format;
    out.width = width;
    out.height = height;
    // Zero levels is taken as one, since Vulkan requires at least one. The adjusted number goes
    // both to Vulkan and to the later uploads.
    out.levels = levels == 0 ? 1 : levels;
    out.usage = usage;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1};
    info.mipLevels = out.levels;
    info.arrayLayers = 1;
    info.samples = samples;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The usage, not the format, decides the view's aspect: an image usable as a depth attachment
    // gets a depth view, any other a colour view.
    const VkImageAspectFlags aspect = (usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)
                                          ? VK_IMAGE_ASPECT_DEPTH_BIT
                                          : VK_IMAGE_ASPECT_COLOR_BIT;
    static const ImageMessages messages{
        "Unable to create Vulkan image.", "Unable to find Vulkan image memory type.",
        "Unable to allocate Vulkan image memory.", "Unable to create Vulkan image view."};
    return make_image(info, VK_IMAGE_VIEW_TYPE_2D, aspect, messages, out, error);
}

// Returns the storage usage bit if the format supports it with optimal tiling, and zero otherwise,
// so the result can be combined directly into an image's usage flags.
uint32_t VulkanContext::storage_usage(VkFormat format) const {
    if (!physical_device) return 0;
    VkFormatProperties fp{};
    vkGetPhysicalDeviceFormatProperties(physical_device, format, &fp);
    return (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)
               ? VK_IMAGE_USAGE_STORAGE_BIT
               : 0;
}

// The view goes before the image it refers to, and the memory last. Null handles are skipped, so
// it also cleans up after a creation that stopped halfway.
void VulkanContext::destroy_image(VulkanImage& image) {
    if (device) {
        if (image.view) vkDestroyImageView(device, image.view, nullptr);
        if (image.image) vkDestroyImage(device, image.image, nullptr);
        if (image.memory) vkFreeMemory(device, image.memory, nullptr);
    }
    image = VulkanImage{};
}

// Zero means that texture arrays cannot be used, either because there is no device or because
// RGBA8 lacks linear filtering.
uint32_t VulkanContext::max_texture_array_layers() const {
    if (!physical_device) return 0;
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(physical_device, VK_FORMAT_R8G8B8A8_UNORM, &fp);
    const VkFormatFeatureFlags needed =
        VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    if ((fp.optimalTilingFeatures & needed) != needed) return 0;
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical_device, &props);
    // The device limit is capped at 2048: a device offering 4096 layers reports 2048, and one
    // offering 256 reports 256.
    return std::min(props.limits.maxImageArrayLayers, 2048u);
}

// Returns zero without a physical device, and against that limit create_texture_array_image
// refuses every size.
uint32_t VulkanContext::max_texture_size() const {
    if (!physical_device) return 0;
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical_device, &props);
    return props.limits.maxImageDimension2D;
}

bool VulkanContext::compressed_format_supported(VkFormat format) const {
    if (!physical_device) return false;
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(physical_device, format, &fp);
    // The format must allow sampling, linear filtering and being the target of a copy, because
    // upload_image_compressed fills the image from a staging buffer.
    const VkFormatFeatureFlags needed = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                        VK_FORMAT_FEATURE_TRANSFER_DST_BIT |
                                        VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    return (fp.optimalTilingFeatures & needed) == needed;
}

// Validates the description against the device limits before making an RGBA8 array image. The
// layer and level numbers stored in out are the ones upload_image_array_rgba later requires its
// description to match.
bool VulkanContext::create_texture_array_image(const TextureArrayDesc& desc, VulkanImage& out,
                                               std::string& error) {
    out = VulkanImage{};
    const char* invalid = "Invalid Vulkan texture-array dimensions or unsupported format.";
    if (desc.width <= 0 || desc.height <= 0 || desc.layers <= 0 || desc.levels <= 0 ||
        !is_valid()) {
        error = invalid;
        return false;
    }
    const int full_chain = full_mip_chain_levels(desc.width, desc.height);
    uint32_t layer_limit = max_texture_array_layers();
    // Widened to a signed 64-bit value, so the comparisons with the signed width and height do not
    // mix signed and unsigned types.
    const auto side_limit = static_cast<int64_t>(max_texture_size());
    if (desc.levels > full_chain || layer_limit == 0 || desc.width > side_limit ||
        desc.height > side_limit || static_cast<uint32_t>(desc.layers) > layer_limit) {
        error = invalid;
        return false;
    }
    out.format = VK_FORMAT_R8G8B8A8_UNORM;
    out.levels = static_cast<uint32_t>(desc.levels);
    out.layers = static_cast<uint32_t>(desc.layers);
    out.width = desc.width;
    out.height = desc.height;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = out.format;
    info.extent = {static_cast<uint32_t>(desc.width), static_cast<uint32_t>(desc.height), 1};
    info.mipLevels = out.levels;
    info.arrayLayers = out.layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // The image can just be filled by copies and sampled; it has no transfer-source usage, so it
    // cannot be read back.
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    static const ImageMessages messages{"Unable to create Vulkan texture-array image.",
                                        "Unable to find Vulkan texture-array memory type.",
                                        "Unable to allocate Vulkan texture-array memory.",
                                        "Unable to create Vulkan texture-array view."};
    // An array view is requested even for a single layer, so shaders can declare the texture as an
    // array in every case.
    return make_image(info, VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_IMAGE_ASPECT_COLOR_BIT, messages, out,
                      error);
}

// Makes the sampler with trilinear filtering. The old handle in out is dropped without being
// destroyed, so out must not own a sampler yet.
bool VulkanContext::create_terrain_sampler(VulkanSampler& out, std::string& error) {
    out.sampler = VK_NULL_HANDLE;
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = info.minFilter = VK_FILTER_LINEAR;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    // Coordinates repeat across the surface, so a texture can tile, while the third direction is
    // clamped.
    info.addressModeU = info.addressModeV = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // High enough that no real mip chain is cut short.
    info.maxLod = 1000.0f;
    info.anisotropyEnable = sampler_anisotropy ? VK_TRUE : VK_FALSE;
    // The value 1.0 goes with anisotropy switched off; the device feature must be enabled before a
    // larger one may be used.
    info.maxAnisotropy = sampler_anisotropy ? max_anisotropy : 1.0f;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    if (!device || vkCreateSampler(device, &info, nullptr, &out.sampler) != VK_SUCCESS) {
        out.sampler = VK_NULL_HANDLE;
        error = "Unable to create Vulkan terrain texture sampler.";
        return false;
    }
    return true;
}

// Builds a framebuffer for drawing into an image, with or without multisampling. The attachment
// order must match the chosen render pass: colour then depth for the plain pass.
bool VulkanContext::create_render_target_framebuffer(const VulkanImage& colour,
                                                     const VulkanImage& depth, int width,
                                                     int height, VkFramebuffer& out,
                                                     std::string& error,
                                                     const VulkanImage* msaa_colour, int samples) {
    out = VK_NULL_HANDLE;
    if (!swapchain_pass || !colour.view || !depth.view || width <= 0 || height <= 0) {
        error = "Vulkan render-target framebuffer requires an active render pass and image view.";
        return false;
    }
    VkRenderPass pass = offscreen_pass;
    std::vector<VkImageView> views{colour.view, depth.view};
    // Multisampling needs both a sample number above one and a multisampled image; if either is
    // missing, the plain offscreen pass is used.
    if (samples > 1 && msaa_colour) {
        if (!msaa_colour->view) {
            error =
                "Vulkan render-target framebuffer requires an active render pass and image view.";
            return false;
        }
        // The passes for this sample number are made on demand, and this has to succeed before
        // their entry is read on the next line.
        if (!ensure_multisample_passes(samples, error)) return false;
        pass = multisample_passes[samples].clear_pass;
        // The multisampled view takes the first place, where drawing goes, and the plain colour
        // view moves to the end.
        views = {msaa_colour->view, depth.view, colour.view};
    }
    VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    info.renderPass = pass;
    info.attachmentCount = static_cast<uint32_t>(views.size());
    info.pAttachments = views.data();
    info.width = static_cast<uint32_t>(width);
    info.height = static_cast<uint32_t>(height);
    info.layers = 1;
    if (!vk_ok(vkCreateFramebuffer(device, &info, nullptr, &out),
               "Unable to create Vulkan render-target framebuffer.", error)) {
        out = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Clears the caller's handle in any case, so calling it again does nothing.
void VulkanContext::destroy_framebuffer(VkFramebuffer& framebuffer) {
    if (device && framebuffer) vkDestroyFramebuffer(device, framebuffer, nullptr);
    framebuffer = VK_NULL_HANDLE;
}

// Starts a command buffer for work outside a frame. After success it must be passed to
// end_one_shot, which submits and frees it; after failure nothing is left to free and out is null.
bool VulkanContext::begin_one_shot(VkCommandBuffer& out) {
    out = VK_NULL_HANDLE;
    if (!device || !command_pool) return false;
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(device, &alloc, &out) != VK_SUCCESS) {
        out = VK_NULL_HANDLE;
        return false;
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(out, &begin) != VK_SUCCESS) {
        vkFreeCommandBuffers(device, command_pool, 1, &out);
        out = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Submits the buffer, waits for the queue and frees the buffer whether or not that worked. Because
// of the wait, the caller may destroy its staging buffer right after a successful return. The
// ended flag tells a failure to finish recording from a failure to submit or wait.
bool VulkanContext::end_one_shot(VkCommandBuffer cb, bool& ended) {
    ended = vkEndCommandBuffer(cb) == VK_SUCCESS;
    bool ok = ended;
    if (ok) {
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        ok = vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE) == VK_SUCCESS &&
             vkQueueWaitIdle(queue) == VK_SUCCESS;
    }
    vkFreeCommandBuffers(device, command_pool, 1, &cb);
    return ok;
}

// Uploads RGBA pixels to the image's top-left corner. An upload of the full size also rebuilds the
// smaller mip levels; a partial one writes level 0 and leaves the others as they were.
bool VulkanContext::upload_image_rgba(VulkanImage& image, int width, int height,
                                      const uint8_t* pixels, std::string& error) {
    std::string ignored;
    flush_pending_draws(ignored);
    // The rectangle must lie inside the image: the copy may never run past it.
    if (!image.image || !pixels || width <= 0 || height <= 0 || width > image.width ||
        height > image.height) {
        error = "Invalid Vulkan image upload.";
        return false;
    }
    const uint64_t pixel_count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    // A private copy is made because the channel swap and the appended mip levels must not change
    // the caller's pixels.
    std::vector<uint8_t> copy(pixels, pixels + pixel_count * 4);
    // Swapped before the mip chain is built, so the smaller levels come out in the image's channel
    // order as well.
    if (is_bgra(image.format)) swap_red_blue(copy.data(), pixel_count);
    uint32_t levels = 1;
    if (image.levels > 1 && width == image.width && height == image.height) {
        std::vector<uint8_t> chain = build_mip_chain(copy.data(), width, height);
        // The chain holds the levels below the full-size one, so appending it puts all levels one
        // after another in a single staging buffer.
        copy.insert(copy.end(), chain.begin(), chain.end());
        levels = image.levels;
    }
    std::vector<VkBufferImageCopy> regions;
    uint64_t offset = 0;
    for (uint32_t i = 0; i < levels; ++i) {
        uint32_t w = level_extent(width, i), h = level_extent(height, i);
        // Levels are packed without gaps. A 4 by 4 image has 64 bytes at offset 0, then 16 bytes
        // at 64 and 4 bytes at 80, which makes 84 in all.
        uint64_t bytes = static_cast<uint64_t>(w) * h * 4;
        if (offset + bytes > copy.size()) break;  // a chain shorter than the image's levels
        VkBufferImageCopy region{};
        region.bufferOffset = offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        region.imageExtent = {w, h, 1};
        regions.push_back(region);
        offset += bytes;
    }
    VulkanBuffer staging;
    // After the loop offset is the total of the accepted levels, so the staging buffer is no
    // larger than what the regions read.
    if (!create_buffer(offset, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                       staging, error))
        return false;
    if (!upload_buffer(staging, copy.data(), offset, error)) {
        destroy_buffer(staging);
        return false;
    }
    // The staging buffer is handed over here: record_image_upload releases it or defers its
    // release on every path, so it must not be destroyed again.
    return record_image_upload(image, staging, regions, error, image_upload_messages);
}

// Uploads ready-made compressed levels, stored from largest to smallest without gaps. The
// description must list exactly as many levels as the image has, since no levels are generated
// here.
bool VulkanContext::upload_image_compressed(VulkanImage& image, const CompressedTextureDesc& desc,
                                            const uint8_t* data, std::string& error) {
    std::string ignored;
    flush_pending_draws(ignored);
    const char* invalid = "Invalid Vulkan compressed image upload.";
    if (desc.width <= 0 || desc.height <= 0 || desc.levels <= 0 || !image.image || !data ||
        static_cast<uint32_t>(desc.levels) != image.levels || desc.width > image.width ||
        desc.height > image.height || desc.levels > 32) {
        error = invalid;
        return false;
    }
    const uint64_t block = compressed_block_bytes(desc.format);
    std::vector<VkBufferImageCopy> regions;
    uint64_t total = 0;
    for (uint32_t i = 0; i < static_cast<uint32_t>(desc.levels); ++i) {
        uint32_t w = level_extent(desc.width, i), h = level_extent(desc.height, i);
        VkBufferImageCopy region{};
        region.bufferOffset = total;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        // The extent is given in pixels, even where a small level does not fill a whole block;
        // Vulkan allows this at the edge of a level.
        region.imageExtent = {w, h, 1};
        regions.push_back(region);
        // Compressed levels are stored in whole blocks, so their size comes from the block size
        // and not from four bytes per pixel.
        total += compressed_level_bytes(desc.width, desc.height, static_cast<int>(i), block);
    }
    // Never read past what the caller said lies at the pointer.
    if (total == 0 || desc.data_size < total) {
        error = invalid;
        return false;
    }
    VulkanBuffer staging;
    if (!create_buffer(total, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                       staging, error))
        return false;
    if (!upload_buffer(staging, data, total, error)) {
        destroy_buffer(staging);
        return false;
    }
    return record_image_upload(image, staging, regions, error, image_upload_messages);
}

// Copies a filled staging buffer into an image and takes ownership of that buffer. Inside a frame
// the copy joins the frame's commands, in order with the draws; otherwise it runs at once in a
// command buffer of its own and is complete on return.
bool VulkanContext::record_image_upload(VulkanImage& image, VulkanBuffer& staging,
                                        const std::vector<VkBufferImageCopy>& regions,
                                        std::string& error, const UploadMessages& messages) {
    const bool in_frame = frame_active && recording;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (in_frame) {
        cb = command_buffer;
        // Copies and these layout changes are not allowed inside the render pass; it is resumed
        // once they are recorded.
        end_open_pass();
    } else if (!begin_one_shot(cb)) {
        destroy_buffer(staging);
        error = messages.allocate;
        return false;
    }
    VkPipelineStageFlags src_stage;
    VkAccessFlags src_access;
    layout_source(image.layout, src_stage, src_access);
    // All levels and layers change layout, even if the regions cover a part, so the image keeps a
    // single layout. Starting from the tracked layout instead of undefined preserves the pixels
    // that the copy does not touch.
    image_barrier(cb, image.image, image.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, src_access,
                  VK_ACCESS_TRANSFER_WRITE_BIT, src_stage, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  image.levels, image.layers);
    vkCmdCopyBufferToImage(cb, staging.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           static_cast<uint32_t>(regions.size()), regions.data());
    // A render target's image goes back to being one, since the pass resumed below may be
    // drawing into it (pixels written into the bound target); any other image is sampled next.
    const bool attachment = image.layout == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    const VkImageLayout after = attachment ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                                           : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    const VkAccessFlags after_access =
        attachment ? VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT
                   : VK_ACCESS_SHADER_READ_BIT;
    const VkPipelineStageFlags after_stages =
        attachment ? VkPipelineStageFlags{VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT}
                   : VkPipelineStageFlags{sampling_stages};
    image_barrier(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, after,
                  VK_ACCESS_TRANSFER_WRITE_BIT, after_access, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  after_stages, image.levels, image.layers);
    if (in_frame) {
        resume_current_pass();
        // The copy has been recorded but not run, so the staging buffer must outlive this call. It
        // moves to the deferred list, and the caller's copy is cleared so that it cannot be
        // destroyed twice.
        deferred_buffers.push_back(staging);
        staging = VulkanBuffer{};
        // Updated at recording time, because later commands in this frame run after the barrier.
        image.layout = after;
        return true;
    }
    bool ended = false;
    bool ok = end_one_shot(cb, ended);
    // The one-shot path has waited for the queue, so the buffer can go at once.
    destroy_buffer(staging);
    if (!ok) {
        error = ended ? messages.submit : messages.finish;
        return false;
    }
    // Reached just after success; on failure the tracked layout keeps its earlier value.
    image.layout = after;
    return true;
}

// Uploads all levels of all layers of a texture array at once. The numbers of layers and levels
// must equal the image's.
bool VulkanContext::upload_image_array_rgba(VulkanImage& image, const TextureArrayDesc& desc,
                                            const uint8_t* data, std::string& error) {
    std::string ignored;
    flush_pending_draws(ignored);
    const char* invalid = "Invalid Vulkan texture-array upload.";
    if (!image.image || !data || desc.width <= 0 || desc.height <= 0 || desc.layers <= 0 ||
        desc.levels <= 0 || static_cast<uint32_t>(desc.layers) != image.layers ||
        static_cast<uint32_t>(desc.levels) != image.levels || desc.width > image.width ||
        desc.height > image.height) {
        error = invalid;
        return false;
    }
    std::vector<VkBufferImageCopy> regions;
    uint64_t total = 0;
    for (uint32_t l = 0; l < image.levels; ++l) {
        uint32_t w = level_extent(desc.width, l), h = level_extent(desc.height, l);
        uint64_t layer_bytes = static_cast<uint64_t>(w) * h * 4;
        // The data is ordered by level first, then by layer. For 2 by 2 pixels, 3 layers and 2
        // levels, level 0 lies at 0, 16 and 32, level 1 at 48, 52 and 56, and the total is 60
        // bytes.
        for (uint32_t k = 0; k < image.layers; ++k) {
            VkBufferImageCopy region{};
            region.bufferOffset = total + k * layer_bytes;
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, k, 1};
            region.imageExtent = {w, h, 1};
            regions.push_back(region);
        }
        total += layer_bytes * image.layers;
    }
    // The caller's stated size must cover all regions, as the upload below reads total bytes from
    // data. Extra bytes at the end are ignored.
    if (desc.data_size < total) {
        error = invalid;
        return false;
    }
    VulkanBuffer staging;
    if (!create_buffer(total, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                       staging, error))
        return false;
    if (!upload_buffer(staging, data, total, error)) {
        destroy_buffer(staging);
        return false;
    }
    static const UploadMessages messages = {
        "Unable to allocate Vulkan texture-array upload command buffer.",
        "Unable to submit Vulkan texture-array upload.",
        "Unable to finish Vulkan texture-array upload command buffer."};
    return record_image_upload(image, staging, regions, error, messages);
}

// Reads the top-left part of level 0, layer 0 into tightly packed RGBA bytes. It blocks until the
// GPU is idle, so it is slow. The image must have been created with transfer-source usage, and dst
// must hold width * height * 4 bytes.
bool VulkanContext::download_image_rgba(VulkanImage& image, int width, int height, uint8_t* dst,
                                        std::string& error) {
    if (!image.image || !dst || width <= 0 || height <= 0 || width > image.width ||
        height > image.height || !device) {
        error = "Invalid Vulkan image download parameters.";
        return false;
    }
    // Inside a frame the work recorded so far is submitted first, so the copy sees it.
    if (frame_active && recording) {
        if (!submit_pending_work(error)) return false;
    } else {
        std::string ignored;
        flush_pending_draws(ignored);
    }
    // Lets all submitted work finish, so the image is no longer in use when the separate copy
    // runs.
    vkDeviceWaitIdle(device);
    const uint64_t pixel_count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    VulkanBuffer staging;
    if (!create_buffer(pixel_count * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                       staging, error))
        return false;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (!begin_one_shot(cb)) {
        destroy_buffer(staging);
        error = "Unable to allocate Vulkan download command buffer.";
        return false;
    }
    // A never-written image has no contents to keep; afterwards it is ready for sampling.
    const VkImageLayout from = image.layout;
    const VkImageLayout back =
        from == VK_IMAGE_LAYOUT_UNDEFINED ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : from;
    // Chosen for the layout the image returns to, and used in both barriers: what to wait for
    // before the copy and what may follow it.
    const VkAccessFlags access = back == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                                     ? VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT
                                     : VK_ACCESS_SHADER_READ_BIT;
    // The barriers cover one level and one layer, exactly what is copied. From an undefined layout
    // there are no earlier writes to make visible, so the source access is zero.
    image_barrier(cb, image.image, from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  from == VK_IMAGE_LAYOUT_UNDEFINED ? 0 : access | VK_ACCESS_MEMORY_WRITE_BIT,
                  VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, 1, 1);
    // The row length and image height stay zero, which tells Vulkan that the rows in the buffer
    // are tightly packed, as dst expects.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1};
    vkCmdCopyImageToBuffer(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging.buffer, 1,
                           &region);
    image_barrier(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, back,
                  VK_ACCESS_TRANSFER_READ_BIT, access | VK_ACCESS_MEMORY_READ_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 1, 1);
    bool ended = false;
    // On success the queue has been waited for, so the staging memory already holds the pixels
    // when it is mapped below.
    if (!end_one_shot(cb, ended)) {
        destroy_buffer(staging);
        error = ended ? "Unable to submit Vulkan download commands."
                      : "Unable to end Vulkan download command buffer.";
        return false;
    }
    void* mapped = nullptr;
    if (!vk_ok(vkMapMemory(device, staging.memory, 0, pixel_count * 4, 0, &mapped),
               "Unable to map Vulkan staging buffer for download.", error)) {
        destroy_buffer(staging);
        return false;
    }
    std::memcpy(dst, mapped, pixel_count * 4);
    vkUnmapMemory(device, staging.memory);
    destroy_buffer(staging);
    // Swapped in the caller's memory after the copy, so the result is RGBA whatever the image's
    // channel order.
    if (is_bgra(image.format)) swap_red_blue(dst, pixel_count);
    // This differs from the earlier value just for an image that was undefined, which is now in
    // the sampling layout.
    image.layout = back;
    return true;
}

// Reads back what the window shows by choosing the right image and passing it to
// download_image_rgba. During a frame that is the image being drawn; between frames it is the last
// one presented, and before the first presentation the call fails.
bool VulkanContext::download_swapchain_rgba(int width, int height, uint8_t* dst,
                                            std::string& error) {
    // The index is checked against the list before it is used, and an active frame that is not
    // recording is refused.
    if (swapchain_images.empty() || image_index >= swapchain_images.size() || !dst || width <= 0 ||
        height <= 0 || (frame_active && !recording)) {
        error = "Invalid Vulkan swapchain download state.";
        return false;
    }
    if (!swapchain_readable) {
        error = "The Vulkan swapchain images cannot be read back on this surface.";
        return false;
    }
    // Between frames the screen shows the last frame presented: a presented swap-chain image is
    // no longer ours, so its copy is read; the host present's frame image stays ours.
    VulkanImage temp;
    // Points to temp unless the presented copy is chosen below. temp just borrows the swap chain's
    // image handle, so it is not passed to destroy_image.
    VulkanImage* source = &temp;
    if (frame_active || host_present) {
        if (!frame_active && !frame_presented) {
            error = "No Vulkan frame has been presented yet.";
            return false;
        }
        // Describes the frame image well enough for the download: the layout is needed for its
        // barriers, the format for the channel swap and the size for its range check.
        temp.image = swapchain_images[image_index];
        temp.layout = frame_layout;
        temp.format = colour_format;
        temp.width = static_cast<int32_t>(swapchain_width);
        temp.height = static_cast<int32_t>(swapchain_height);
    } else if (frame_presented && presented_copy.image) {
        // Passed by pointer and not copied, so a layout change made by the download is kept in
        // presented_copy.
        source = &presented_copy;
    } else {
        error = "No Vulkan frame has been presented yet.";
        return false;
    }
    if (!download_image_rgba(*source, width, height, dst, error)) return false;
    // The window is opaque whatever alpha the drawing left (the swap chain composites opaque).
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    // Alpha is the fourth byte of each pixel, so bytes 3, 7, 11 and so on are set to 255.
    for (uint64_t i = 0; i < pixels; ++i) dst[i * 4 + 3] = 255;
    return true;
}

}  // namespace tv::detail
