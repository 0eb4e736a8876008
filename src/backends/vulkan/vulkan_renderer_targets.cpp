// vulkan_renderer_targets.cpp: render targets of the Vulkan renderer: single- and
// multisampled targets, drawing into them and reading them back.
#include "backends/vulkan/vulkan_renderer.h"

namespace tv::detail {

int VulkanRenderer::active_target_samples() const {
    // The pass being recorded knows its own sample count; a stack of ids can outlive its
    // targets.
    return context.recording && context.pass_samples > 1 ? context.pass_samples : 1;
}

// Also cleans up a target whose creation stopped halfway, so some members may still be empty. The
// descriptor set and framebuffer go before the images they refer to. The caller must make sure the
// GPU has finished with the target.
void VulkanRenderer::destroy_target_record(VulkanRenderTarget& t) {
    if (t.descriptor_set) context.free_descriptor_set(descriptor_pool, t.descriptor_set);
    context.destroy_sampler(t.sampler);
    context.destroy_framebuffer(t.framebuffer);
    context.destroy_image(t.colour);
    context.destroy_image(t.depth);
    context.destroy_image(t.msaa_colour);
}

// Builds the images, sampler, framebuffer and descriptor set of one target, and stores the record
// only when all of them exist. The id pair it hands out names the same target: one id for drawing
// into it, the other for sampling it.
bool VulkanRenderer::create_render_target_samples(int width, int height, uint32_t& texture,
                                                  uint32_t& framebuffer, int samples) {
    texture = framebuffer = 0;
    if (width <= 0 || height <= 0) return false;
    if (samples < 1) samples = 1;
    VulkanRenderTarget t;
    t.samples = samples;
    // The cast works because each VkSampleCountFlagBits value equals its count, for example
    // VK_SAMPLE_COUNT_4_BIT is 4. The count must therefore be a power of two the device supports;
    // create_render_target_3d clamps it beforehand.
    const auto count = static_cast<VkSampleCountFlagBits>(samples);
    // The chain stops at the first failure. The colour image is created without the sample count,
    // as it is the one sampled and downloaded. Depth takes the count because it must match the
    // attachment drawn into, and the extra multisampled colour image exists only from 2 samples
    // up.
    bool ok =
        context.create_image(width, height, context.colour_format,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                 context.storage_usage(context.colour_format),
                             t.colour, error_message) &&
        context.create_image(width, height, context.depth_format,
                             VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, t.depth, error_message,
                             count) &&
        (samples < 2 || context.create_image(width, height, context.colour_format,
                                             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, t.msaa_colour,
                                             error_message, count)) &&
        context.create_sampler(TextureFilter::Linear, t.sampler, error_message, 1.0f, false) &&
        context.create_render_target_framebuffer(t.colour, t.depth, width, height, t.framebuffer,
                                                 error_message,
                                                 samples > 1 ? &t.msaa_colour : nullptr, samples);
    if (ok) {
        framebuffer = next_framebuffer_id++;
        // The added bit keeps target textures apart from the plain ids create_texture hands out.
        // The full value is stored in the record because resolve_texture compares against it.
        texture = framebuffer | render_target_texture_bit;
        t.texture_id = texture;
        ok = context.allocate_texture_descriptor(descriptor_pool, texture_layout, t.colour,
                                                 t.sampler, t.descriptor_set, error_message);
    }
    if (!ok) {
        destroy_target_record(t);
        return false;
    }
    render_target_entries[framebuffer] = t;
    return true;
}

bool VulkanRenderer::create_render_target(int width, int height, uint32_t& texture,
                                          uint32_t& framebuffer) {
    return create_render_target_samples(width, height, texture, framebuffer, 1);
}

bool VulkanRenderer::create_render_target_3d(int width, int height, int& samples, uint32_t& texture,
                                             uint32_t& framebuffer) {
    // The count is passed by reference, so the caller learns how many samples the target really
    // has, which may differ from what it asked for.
    samples = context.clamp_msaa_samples(samples);
    return create_render_target_samples(width, height, texture, framebuffer, samples);
}

void VulkanRenderer::destroy_render_target(uint32_t, uint32_t framebuffer) {
    flush_2d();
    auto it = render_target_entries.find(framebuffer);
    if (it == render_target_entries.end()) return;
    // With a frame open, recorded commands may still use the target, so a copy of its handles is
    // kept in the retired list. Otherwise the device is brought to idle and the handles are
    // destroyed at once. Either way the id stops resolving immediately.
    if (frame_open) {
        retired_render_targets.push_back(it->second);
    } else {
        if (context.device) context.wait_device_idle();
        destroy_target_record(it->second);
    }
    render_target_entries.erase(it);
}

bool VulkanRenderer::begin_render_target(uint32_t framebuffer, int width, int height,
                                         std::string& error) {
    flush_2d();
    auto it = render_target_entries.find(framebuffer);
    if (it == render_target_entries.end()) return false;
    if (!ensure_frame_open(error)) return false;
    VulkanRenderTarget& t = it->second;
    // One-sample targets keep what they hold (uploads, earlier passes); clearing is the
    // caller's, through clear_frame. Multisampled 3D surfaces are always cleared by their users.
    if (!context.begin_offscreen_render_pass(t.framebuffer, t.colour, width, height, error,
                                             t.samples, t.samples <= 1 ? &t.depth : nullptr))
        return false;
    // Pushed only after the pass has begun, so that end_render_target pops the matching id. Passes
    // must be ended in the reverse order of their beginning.
    render_target_stack.push_back(framebuffer);
    // The record follows the layout the image is in during the pass. Later transfers and sampling
    // depend on this value, so it has to change together with the pass.
    t.colour.layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    return true;
}

bool VulkanRenderer::end_render_target(std::string& error) {
    flush_2d();
    bool ok = context.end_offscreen_render_pass(error);
    if (ok && !render_target_stack.empty()) {
        // The target may have been destroyed while its id was still on the stack, so the id is
        // popped in any case and the layout is updated only if the record exists. If ending the
        // pass failed, the stack is left alone.
        auto it = render_target_entries.find(render_target_stack.back());
        render_target_stack.pop_back();
        if (it != render_target_entries.end())
            it->second.colour.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    }
    return ok;
}

bool VulkanRenderer::download_render_target(uint32_t framebuffer, int width, int height,
                                            uint8_t* rgba) {
    flush_2d();
    // Framebuffer 0 stands for the window's swapchain image and has no entry in the map.
    if (framebuffer == 0)
        return context.download_swapchain_rgba(width, height, rgba, error_message);
    auto it = render_target_entries.find(framebuffer);
    if (it == render_target_entries.end()) return false;
    return context.download_image_rgba(it->second.colour, width, height, rgba, error_message);
}

}  // namespace tv::detail
