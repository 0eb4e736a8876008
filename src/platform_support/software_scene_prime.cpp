// software_scene_prime.cpp: the 1 x 1 target and the vertex-only pipeline of the scene prime.
#include "platform_support/software_scene_prime.h"

#include "platform_support/spirv_check.h"
#include "platform_support/vk_pipeline_states.h"
#include "platform_support/vk_check.h"

#include <cstdint>
#include <iterator>

namespace tv::platform_support {
namespace {

// glslangValidator -V -g0 of: #version 450  void main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }
const uint32_t prime_vertex_words[] = {
    0x07230203, 0x00010000, 0x0008000b, 0x00000015, 0x00000000, 0x00020011, 0x00000001, 0x0006000b,
    0x00000001, 0x4c534c47, 0x6474732e, 0x3035342e, 0x00000000, 0x0003000e, 0x00000000, 0x00000001,
    0x0006000f, 0x00000000, 0x00000004, 0x6e69616d, 0x00000000, 0x0000000d, 0x00050048, 0x0000000b,
    0x00000000, 0x0000000b, 0x00000000, 0x00050048, 0x0000000b, 0x00000001, 0x0000000b, 0x00000001,
    0x00050048, 0x0000000b, 0x00000002, 0x0000000b, 0x00000003, 0x00050048, 0x0000000b, 0x00000003,
    0x0000000b, 0x00000004, 0x00030047, 0x0000000b, 0x00000002, 0x00020013, 0x00000002, 0x00030021,
    0x00000003, 0x00000002, 0x00030016, 0x00000006, 0x00000020, 0x00040017, 0x00000007, 0x00000006,
    0x00000004, 0x00040015, 0x00000008, 0x00000020, 0x00000000, 0x0004002b, 0x00000008, 0x00000009,
    0x00000001, 0x0004001c, 0x0000000a, 0x00000006, 0x00000009, 0x0006001e, 0x0000000b, 0x00000007,
    0x00000006, 0x0000000a, 0x0000000a, 0x00040020, 0x0000000c, 0x00000003, 0x0000000b, 0x0004003b,
    0x0000000c, 0x0000000d, 0x00000003, 0x00040015, 0x0000000e, 0x00000020, 0x00000001, 0x0004002b,
    0x0000000e, 0x0000000f, 0x00000000, 0x0004002b, 0x00000006, 0x00000010, 0x00000000, 0x0004002b,
    0x00000006, 0x00000011, 0x3f800000, 0x0007002c, 0x00000007, 0x00000012, 0x00000010, 0x00000010,
    0x00000010, 0x00000011, 0x00040020, 0x00000013, 0x00000003, 0x00000007, 0x00050036, 0x00000002,
    0x00000004, 0x00000000, 0x00000003, 0x000200f8, 0x00000005, 0x00050041, 0x00000013, 0x00000014,
    0x0000000d, 0x0000000f, 0x0003003e, 0x00000014, 0x00000012, 0x000100fd, 0x00010038};

// Image, view and attachment must agree on the format. Vulkan requires every device to support
// this one as a colour attachment with optimal tiling.
constexpr VkFormat prime_format = VK_FORMAT_R8G8B8A8_UNORM;

}  // namespace

// Makes the objects in dependency order, each later one naming earlier ones. Returns true only
// when the pipeline, the last of them, exists; otherwise `error` is set and everything made so far
// is released. Calling it again first drops the earlier set.
bool ScenePrime::create(VkDevice device, VkPhysicalDevice physical_device, std::string& error) {
    destroy();
    // Set before anything is made, because destroy() does nothing without a device and the failure
    // paths rely on it.
    device_ = device;
    // Always returns false, so a failing step can report, clean up and leave in one statement.
    auto fail = [&](const char* call, VkResult result) {
        error = "Unable to create the software scene prime: " + vk_failure(call, result) + ".";
        destroy();
        return false;
    };
    // A failed call's handle is not destroyed: the driver need not have left it null.
    auto made = [&](VkResult result, auto& handle, const char* call) {
        // The handle comes by reference, so the member can be nulled before fail() runs destroy().
        // If the view fails, say, view_ is nulled and only the memory and image are released.
        if (result == VK_SUCCESS) return true;
        handle = VK_NULL_HANDLE;
        return fail(call, result);
    };

    VkImageCreateInfo image{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = prime_format;
    image.extent = {1, 1, 1};
    image.mipLevels = 1;
    image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Colour attachment is the sole use: the image is never sampled or copied.
    image.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (!made(vkCreateImage(device, &image, nullptr, &image_), image_, "vkCreateImage"))
        return false;
    // The image's size and allowed memory types are known only after it is created. Bit n of
    // memoryTypeBits permits type n, so a mask of binary 100 skips types 0 and 1 and takes 2.
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, image_, &req);
    VkPhysicalDeviceMemoryProperties props;
    vkGetPhysicalDeviceMemoryProperties(physical_device, &props);
    // Never read or shown: any type the image takes will do.
    uint32_t type = 0;
    while (type < props.memoryTypeCount && !(req.memoryTypeBits & (1u << type))) ++type;
    // No type matched, so no allocation was tried; the failure is reported as if vkAllocateMemory
    // had run out of device memory.
    if (type == props.memoryTypeCount)
        return fail("vkAllocateMemory", VK_ERROR_OUT_OF_DEVICE_MEMORY);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = type;
    if (!made(vkAllocateMemory(device, &alloc, nullptr, &memory_), memory_, "vkAllocateMemory"))
        return false;
    // Binding makes no handle, so it goes straight to fail(). It must come before the view, which
    // needs an image with memory behind it.
    if (VkResult r = vkBindImageMemory(device, image_, memory_, 0); r != VK_SUCCESS)
        return fail("vkBindImageMemory", r);
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = image_;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = prime_format;
    // Colour aspect, one mip level from 0, one array layer from 0: the whole image.
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (!made(vkCreateImageView(device, &view, nullptr, &view_), view_, "vkCreateImageView"))
        return false;

    VkAttachmentDescription attachment{};
    attachment.format = prime_format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    // Nothing is loaded or stored, as the pixel's content is never used.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // An undefined initial layout lets every recording start the pass without a barrier, whatever
    // layout the last one left; the old content may be lost.
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Index 0 refers to the single entry in the pass's attachment list. Its layout equals the
    // final layout, so the end of the pass needs no transition.
    VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour;
    VkRenderPassCreateInfo pass{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    pass.attachmentCount = 1;
    pass.pAttachments = &attachment;
    pass.subpassCount = 1;
    pass.pSubpasses = &subpass;
    if (!made(vkCreateRenderPass(device, &pass, nullptr, &pass_), pass_, "vkCreateRenderPass"))
        return false;
    VkFramebufferCreateInfo fb{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fb.renderPass = pass_;
    fb.attachmentCount = 1;
    fb.pAttachments = &view_;
    // Must match the 1 x 1 single-layer image behind the view.
    fb.width = fb.height = fb.layers = 1;
    if (!made(vkCreateFramebuffer(device, &fb, nullptr, &framebuffer_), framebuffer_,
              "vkCreateFramebuffer"))
        return false;

    // Left empty: the shader reads no descriptors or push constants, but a pipeline still needs a
    // layout.
    VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    if (!made(vkCreatePipelineLayout(device, &layout, nullptr, &layout_), layout_,
              "vkCreatePipelineLayout"))
        return false;
    // Needed only while the pipeline is built, so it stays a local and not a member that destroy()
    // would release.
    VkShaderModule module = VK_NULL_HANDLE;
    std::string reason;
    VkResult r = VK_SUCCESS;
    if (!make_checked_module(device, prime_vertex_words, std::size(prime_vertex_words), module,
                             reason, r)) {
        // Two kinds of failure: a result other than success means the Vulkan call failed, while
        // success here means the words were refused before it and `reason` says why.
        if (r != VK_SUCCESS) return fail("vkCreateShaderModule", r);
        error = "Unable to create the software scene prime: " + reason + ".";
        destroy();
        return false;
    }
    // The only stage; there is no fragment shader.
    VkPipelineShaderStageCreateInfo stage{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stage.stage = VK_SHADER_STAGE_VERTEX_BIT;
    stage.module = module;
    stage.pName = "main";
    // Every state as the shared defaults have it, but a fixed 1 x 1 viewport: the prime sets no
    // dynamic state.
    GraphicsPipelineStates states;
    states.assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // `states` keeps pointers to these locals, so they must live until the pipeline has been
    // created.
    const VkViewport viewport{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {1, 1}};
    states.viewport.pViewports = &viewport;
    states.viewport.pScissors = &scissor;
    // Zero-filled, so blending is off and the write mask is empty: no colour can be written. The
    // count of one must match the subpass's colour attachments.
    const VkPipelineColorBlendAttachmentState blend_attachment{};
    states.blend.attachmentCount = 1;
    states.blend.pAttachments = &blend_attachment;
    VkGraphicsPipelineCreateInfo info = states.create_info(&stage, 1, layout_);
    info.renderPass = pass_;
    r = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline_);
    // Destroyed before the result is looked at, so success and failure both release it. Vulkan
    // lets a module go once pipeline creation returns.
    vkDestroyShaderModule(device, module, nullptr);
    return made(r, pipeline_, "vkCreateGraphicsPipelines");
}

// Releases users before what they use, skipping handles never made, so it serves a half-built set
// too. No submitted command buffer may still be using these objects.
void ScenePrime::destroy() {
    if (!device_) return;
    if (pipeline_) vkDestroyPipeline(device_, pipeline_, nullptr);
    if (layout_) vkDestroyPipelineLayout(device_, layout_, nullptr);
    if (framebuffer_) vkDestroyFramebuffer(device_, framebuffer_, nullptr);
    if (pass_) vkDestroyRenderPass(device_, pass_, nullptr);
    if (view_) vkDestroyImageView(device_, view_, nullptr);
    // The image goes before the memory bound to it.
    if (image_) vkDestroyImage(device_, image_, nullptr);
    if (memory_) vkFreeMemory(device_, memory_, nullptr);
    // Nulling everything makes a second call a no-op and lets create() start afresh.
    device_ = VK_NULL_HANDLE;
    image_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
    view_ = VK_NULL_HANDLE;
    pass_ = VK_NULL_HANDLE;
    framebuffer_ = VK_NULL_HANDLE;
    layout_ = VK_NULL_HANDLE;
    pipeline_ = VK_NULL_HANDLE;
}

// The pipeline is made last, so a non-null one means the pass and framebuffer exist too; without
// it this records nothing. Call it outside any render pass, as it begins its own.
void ScenePrime::record(VkCommandBuffer command_buffer) const {
    if (!pipeline_) return;
    // No clear values are given because the attachment's load operation does not clear.
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = pass_;
    begin.framebuffer = framebuffer_;
    begin.renderArea = {{0, 0}, {1, 1}};
    vkCmdBeginRenderPass(command_buffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
    // Zero vertices in one instance: the pipeline is bound and a draw recorded, but no vertex is
    // shaded and no pixel touched.
    vkCmdDraw(command_buffer, 0, 1, 0, 0);
    vkCmdEndRenderPass(command_buffer);
}

}  // namespace tv::platform_support
