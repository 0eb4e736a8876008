// vulkan_context_frame.cpp: frames, the offscreen target stack, clears and the environment ring.
#include "backends/vulkan/vulkan_context.h"

#include <cstring>

namespace tv::detail {

namespace {
// The last offset at which a whole block still fits in the ring. Both descriptor sets of the ring
// cover a full block from the dynamic offset, so the limit holds even when the data written is
// shorter than a block.
constexpr uint32_t environment_last_start =
    static_cast<uint32_t>(VulkanContext::environment_ring_bytes) -
    VulkanContext::environment_block_bytes;
}  // namespace

// Begins a pass at once, whereas begin_deferred_pass decides when the waiting one starts. Must be
// called outside a render pass.
void VulkanContext::begin_pass(VkRenderPass pass, VkFramebuffer framebuffer, VkExtent2D extent,
                               int samples, VkClearColorValue colour, VkSubpassContents contents) {
    // Whatever scene_prime had to record belongs ahead of the frame's first pass, so the chance
    // ends when any pass begins.
    prime_due = false;
    VkClearValue clears[3]{};
    clears[0].color = colour;
    clears[1].depthStencil = {1.0f, 0};
    VkRenderPassBeginInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    info.renderPass = pass;
    info.framebuffer = framebuffer;
    info.renderArea = {{0, 0}, extent};
    // Clear values are matched to attachments by index: colour 0, depth 1, and a third attachment
    // in multisampled passes. The count therefore depends on the sample number, and a wrong
    // pass_samples would give a count that does not suit the pass.
    info.clearValueCount = samples > 1 ? 3 : 2;
    info.pClearValues = clears;
    vkCmdBeginRenderPass(command_buffer, &info, contents);
}

// The pass's load op clears: lavapipe clears each tile on the rasteriser thread that draws
// into it next, which costs a frame less time than one thread filling the image first.
void VulkanContext::begin_deferred_pass(bool depth) {
    // Calling this again after the pass has begun does nothing, so drawing code can call it freely
    // before each command.
    if (!pass_deferred) return;
    pass_deferred = false;
    // If neither the caller nor an earlier clear asked for depth, the swapchain frame starts with
    // the pass that leaves depth uncleared, and depth_unset records that debt. prepare_depth pays
    // it when a draw first needs depth. Offscreen targets do not take this path, as their
    // active_pass differs. The test has to read deferred_depth before it is reset below.
    if (!depth && !deferred_depth && active_pass == swapchain_pass && swapchain_colour_pass) {
        active_pass = swapchain_colour_pass;
        depth_unset = true;
    }
    deferred_depth = false;
    // Recorded before the pass begins and therefore outside any render pass; begin_pass then drops
    // prime_due, so it does not repeat later in the frame.
    if (prime_due) scene_prime.record(command_buffer);
    begin_pass(active_pass, pass_framebuffer, pass_extent, pass_samples, deferred_clear,
               VK_SUBPASS_CONTENTS_INLINE);
}

// To be called before a draw that uses depth. If the pass is still waiting, it begins with its
// depth clear. If it began earlier without one, the depth is cleared now, inside the pass, and
// only the first time.
void VulkanContext::prepare_depth() {
    begin_deferred_pass(true);
    if (!depth_unset || !pass_open) return;
    clear_pass_depth();
}

// The clear is a command within the pass, so the pass must really have begun, not just be waiting.
// It covers the whole target and settles depth_unset, which stops prepare_depth from clearing a
// second time over depth already drawn.
void VulkanContext::clear_pass_depth() {
    depth_unset = false;
    VkClearAttachment clear{};
    clear.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    clear.clearValue.depthStencil = {1.0f, 0};
    VkClearRect rect{{{0, 0}, pass_extent}, 0, 1};
    vkCmdClearAttachments(command_buffer, 1, &clear, 1, &rect);
}

// A pass still waiting is begun and ended here even if nothing was drawn, because its load op is
// what performs the clear. Skipping it would leave old contents in the target. Afterwards commands
// that are forbidden inside a pass, such as the layout barriers below, may be recorded.
void VulkanContext::end_open_pass() {
    if (pass_open) {
        begin_deferred_pass(false);
        vkCmdEndRenderPass(command_buffer);
    }
    pass_open = false;
}

// Picks the current target up again after end_open_pass, using the load variant of its pass so
// that what was drawn so far survives. Framebuffer, extent and samples come from the pass state,
// so those must already describe the target to return to. The pass starts immediately and is never
// deferred.
void VulkanContext::resume_current_pass(VkSubpassContents contents) {
    prime_due = false;
    VkClearValue clears[3]{};
    VkRenderPassBeginInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    info.renderPass = resume_pass;
    info.framebuffer = pass_framebuffer;
    info.renderArea = {{0, 0}, pass_extent};
    info.clearValueCount = pass_samples > 1 ? 3 : 2;
    info.pClearValues = clears;
    vkCmdBeginRenderPass(command_buffer, &info, contents);
    pass_open = true;
    active_pass = resume_pass;
}

// These buffers may still be read by submitted commands, so this belongs after a fence wait, as in
// begin_frame.
void VulkanContext::release_deferred_buffers() {
    for (VulkanBuffer& buffer : deferred_buffers) destroy_buffer(buffer);
    deferred_buffers.clear();
}

// Brings the context back to a state in which begin_frame can run after any failure. The flags are
// cleared first, so they are right even without a device. The acquired image is then given back,
// the device is drained, and the semaphore and, if needed, the fence are replaced.
void VulkanContext::abandon_frame() {
    frame_active = false;
    recording = false;
    pass_open = false;
    pass_deferred = false;
    offscreen_stack.clear();
    if (!device) return;
    vkDeviceWaitIdle(device);
    // The acquired image goes back through an empty submission and present when the device
    // still takes work; either way the semaphore is new and the fence signalled afterwards.
    auto present_image = [&](bool wait) {
        VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        present.waitSemaphoreCount = wait ? 1 : 0;
        present.pWaitSemaphores = &render_finished;
        present.swapchainCount = 1;
        present.pSwapchains = &swapchain;
        present.pImageIndices = &image_index;
        vkQueuePresentKHR(queue, &present);
    };
    // Without a swapchain, or with an index outside its images, there is nothing to give back.
    if (swapchain && image_index < swapchain_images.size()) {
        VkCommandBuffer cb = VK_NULL_HANDLE;
        if (acquire_waited) {
            // A mid-frame submission already consumed the acquire and left the image presentable.
            present_image(false);
        } else if (command_pool && begin_one_shot(cb)) {
            VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            // UNDEFINED drops whatever the image held, which is acceptable because the frame is
            // lost anyway, and it works for any layout the image may be in.
            barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
            barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.image = swapchain_images[image_index];
            barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                 &barrier);
            if (vk_ok(vkEndCommandBuffer(cb))) {
                VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
                VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
                // This submission uses up the wait on the acquire semaphore that the frame's own
                // submission never performed, and signals the semaphore the present waits for.
                submit.waitSemaphoreCount = 1;
                submit.pWaitSemaphores = &image_available;
                submit.pWaitDstStageMask = &stage;
                submit.commandBufferCount = 1;
                submit.pCommandBuffers = &cb;
                submit.signalSemaphoreCount = 1;
                submit.pSignalSemaphores = &render_finished;
                if (vk_ok(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE))) present_image(true);
            }
            vkDeviceWaitIdle(device);
            // The command buffer may be freed only after the wait above, since the device could
            // still be executing it.
            vkFreeCommandBuffers(device, command_pool, 1, &cb);
        }
    }
    vkDeviceWaitIdle(device);
    // With the device idle every submitted frame is done, so the counters can be made equal and
    // the submitted command buffers reused.
    frames_completed = frames_submitted;
    recycle_command_buffers();
    VkSemaphoreCreateInfo sem{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    if (image_available) vkDestroySemaphore(device, image_available, nullptr);
    if (!vk_ok(vkCreateSemaphore(device, &sem, nullptr, &image_available)))
        image_available = VK_NULL_HANDLE;
    // An unsignalled fence (or a lost one) would keep the next frame waiting forever.
    if (frame_fence && !vk_ok(vkGetFenceStatus(device, frame_fence))) {
        vkDestroyFence(device, frame_fence, nullptr);
        VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        if (!vk_ok(vkCreateFence(device, &fence, nullptr, &frame_fence)))
            frame_fence = VK_NULL_HANDLE;
    }
}

// Waits for the previous frame, recycles its resources, obtains a target image and starts
// recording. No render pass is begun yet: the pass is marked open and deferred, so clears issued
// before the first draw cost nothing extra.
bool VulkanContext::begin_frame(std::string& error) {
    if (!is_valid() || !swapchain_pass || !image_available || !frame_fence) {
        error = "Vulkan frame cannot begin in the current state.";
        return false;
    }
    // A second call within a frame succeeds and leaves the running frame untouched.
    if (frame_active) return true;
    if (!vk_ok(vkWaitForFences(device, 1, &frame_fence, VK_TRUE, UINT64_MAX),
               "Unable to synchronize Vulkan frame fence.", error)) {
        return false;
    }
    // Everything down to the ring offsets depends on the fence wait above. Deferred buffers,
    // worker state, descriptor pools, command buffers and the environment ring were all in use by
    // the last frame, and reusing them earlier would change data the device is still reading.
    frames_completed = frames_submitted;
    retire_frame_memory();
    release_deferred_buffers();
    reset_record_workers();
    reset_frame_sets();
    recycle_command_buffers();
    environment_offset = 0;
    environment_last_size = 0;

    if (host_present) {
        // The previous frame's copy is complete: it goes to the window before its buffer and
        // image are used again. The frame image is the context's own, so nothing is acquired.
        show_host_frame();
        next_x11_frame();
        image_index = 0;
        acquire_waited = true;
    } else {
        const VkResult acquired = vkAcquireNextImageKHR(
            device, swapchain, UINT64_MAX, image_available, VK_NULL_HANDLE, &image_index);
        if (!vk_ok_or_suboptimal(acquired, "Unable to acquire a Vulkan swapchain image.", error))
            return false;
        // The first submission of the frame must wait on image_available. The flag records whether
        // that wait has been made, since a binary semaphore can be waited on only once per signal.
        // The host path above sets it to true because it acquires nothing.
        acquire_waited = false;
    }
    // The fence is reset just before the submission that signals it (end_frame), so a failure
    // in between never leaves it unsignalled.
    vkResetCommandBuffer(command_buffer, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    if (!vk_ok(vkBeginCommandBuffer(command_buffer, &begin),
               "Unable to begin Vulkan command buffer.", error)) {
        // An image has been acquired by now, so a plain return would keep it; abandon_frame gives
        // it back.
        abandon_frame();
        return false;
    }
    recording = true;
    prime_due = scene_prime.ready();
    // A command buffer starts without bound state, so remembered bindings from the last one would
    // cause needed binds to be skipped.
    forget_mesh_binds();
    pass_extent = {swapchain_width, swapchain_height};
    // pass_deferred together with pass_open means a pass that exists logically but has no begin
    // command yet. Until a clear replaces it, the colour is opaque black.
    pass_deferred = true;
    deferred_clear = {{0.0f, 0.0f, 0.0f, 1.0f}};
    deferred_depth = false;
    depth_unset = false;
    active_pass = swapchain_pass;
    resume_pass = swapchain_resume_pass;
    pass_framebuffer = swapchain_framebuffers[image_index];
    frame_active = true;
    pass_open = true;
    offscreen_stack.clear();
    // The bottom target is single-sampled; a stale count would give a wrong number of clears.
    pass_samples = 1;
    pass_offscreen = false;
    pass_target_image = VK_NULL_HANDLE;
    return true;
}

// Submits command_buffer in the middle of a frame or, with signal set, at its end. Only the final
// submission resets and signals the fence, so one fence wait covers all the submissions of the
// frame before it on the queue.
bool VulkanContext::submit_frame_commands(bool signal, std::string& error) {
    VulkanTestHooks* hooks = vulkan_test_seam;
    VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    // Only the first submission of a frame waits for the acquired image. Callers set
    // acquire_waited after a successful mid-frame submission, not before, so that abandon_frame
    // still sees an unused semaphore when one fails.
    if (!acquire_waited) {
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &image_available;
        submit.pWaitDstStageMask = &stage;
    }
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command_buffer;
    if (signal) {
        // Nothing presents the host copy's frame, so nothing would wait on the semaphore.
        submit.signalSemaphoreCount = host_present ? 0 : 1;
        submit.pSignalSemaphores = &render_finished;
        if (!vk_ok(vkResetFences(device, 1, &frame_fence),
                   "Unable to synchronize Vulkan frame fence.", error)) {
            return false;
        }
    }
    VkResult result;
    // A test can make the next submissions fail here. It comes after the fence reset, so the path
    // it exercises includes an unsignalled fence.
    if (hooks && hooks->fail_frame_submits > 0) {
        --hooks->fail_frame_submits;
        result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    } else {
        result = vkQueueSubmit(queue, 1, &submit, signal ? frame_fence : VK_NULL_HANDLE);
    }
    if (signal) {
        // Whatever the frame placed in the upload ring is read until this fence has signalled
        // (after a failed submission the frame is abandoned on an idle device).
        upload_ring.close_frame(++frames_submitted);
    }
    return vk_ok(result, "Unable to submit Vulkan command buffer.", error);
}

// Closes the pass and the command buffer, submits with the fence and presents. Every failure
// before the present goes through abandon_frame, so the next begin_frame does not wait on a fence
// that no submission will signal.
bool VulkanContext::end_frame(std::string& error) {
    // Batched draws have to reach the command buffer while the pass can still take them.
    flush_pending_draws(error);
    if (!frame_active) {
        error = "Vulkan frame is not active.";
        return false;
    }
    if (recording) end_open_pass();
    pass_open = false;
    pass_deferred = false;
    if (!recording) {
        // A failed mid-frame submission left nothing to end.
        abandon_frame();
        error = "Unable to end Vulkan command buffer.";
        return false;
    }
    // Both copies are commands in this frame's buffer, so they are recorded after the pass has
    // ended and before the buffer is closed. The result is kept aside and becomes frame_presented
    // only once the submission has succeeded.
    const bool kept = host_present || record_presented_copy();
    if (host_present) record_host_frame_copy();
    if (!vk_ok(vkEndCommandBuffer(command_buffer), "Unable to end Vulkan command buffer.", error)) {
        abandon_frame();
        return false;
    }
    recording = false;
    offscreen_stack.clear();
    if (!submit_frame_commands(true, error)) {
        abandon_frame();
        return false;
    }
    frame_presented = kept;
    if (host_present) {
        // Shown once its fence is seen: the caller goes on while the device finishes it.
        host_frame_pending = true;
        frame_active = false;
        return true;
    }
    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &render_finished;
    present.swapchainCount = 1;
    present.pSwapchains = &swapchain;
    present.pImageIndices = &image_index;
    VkResult result = vkQueuePresentKHR(queue, &present);
    // The frame is over whatever the present returns. A failed present is reported, but the
    // submission itself went through and its fence will signal.
    frame_active = false;
    return vk_ok_or_suboptimal(result, "Unable to present Vulkan swapchain image.", error);
}

// Makes the device finish everything recorded so far, then goes on with the frame. Without an
// active recording there is nothing to do and the call succeeds. It stalls the caller until the
// queue is empty, which is what allows the same command buffer and the record workers to be reset
// and reused at once.
bool VulkanContext::submit_pending_work(std::string& error) {
    flush_pending_draws(error);
    if (!frame_active || !recording) return true;
    end_open_pass();
    if (!vk_ok(vkEndCommandBuffer(command_buffer), "Unable to end Vulkan command buffer.", error)) {
        // With recording off and the frame still active, end_frame takes its abandon path. The
        // same state is left by a failed submission further down.
        recording = false;
        return false;
    }
    recording = false;
    if (!submit_frame_commands(false, error)) return false;
    acquire_waited = true;
    vkQueueWaitIdle(queue);
    reset_record_workers();
    vkResetCommandBuffer(command_buffer, 0);
    return resume_recording(error);
}

// Waits for the last submitted frame without starting another. During a frame it returns at once,
// because that frame's fence is not pending until end_frame. A host-copied frame that is still
// waiting to be shown can go out here, now that its copy is complete.
bool VulkanContext::wait_submitted_frame(std::string& error) {
    if (frame_active || !device || !frame_fence) return true;
    if (!vk_ok(vkWaitForFences(device, 1, &frame_fence, VK_TRUE, UINT64_MAX),
               "Unable to synchronize Vulkan frame fence.", error)) {
        return false;
    }
    frames_completed = frames_submitted;
    show_host_frame();
    return true;
}

// Starts the device on what is recorded so far and lets the caller keep recording. There is no
// wait, unlike in submit_pending_work, so the submitted buffer cannot be reset and recording moves
// to another one.
bool VulkanContext::submit_and_continue(std::string& error) {
    flush_pending_draws(error);
    if (!frame_active || !recording || !pass_open) return true;
    VkCommandBuffer next = VK_NULL_HANDLE;
    // Spare buffers were returned by recycle_command_buffers after their work had completed, so
    // resetting one is allowed. A replacement is obtained before the pass is ended, so a lack of
    // one leaves the current recording undisturbed.
    if (!spare_command_buffers.empty()) {
        next = spare_command_buffers.back();
        spare_command_buffers.pop_back();
        vkResetCommandBuffer(next, 0);
    } else {
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        alloc.commandPool = command_pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        // Without another buffer the frame simply goes on in this one.
        if (!vk_ok(vkAllocateCommandBuffers(device, &alloc, &next))) return true;
    }
    end_open_pass();
    recording = false;
    const bool submitted =
        vk_ok(vkEndCommandBuffer(command_buffer), "Unable to end Vulkan command buffer.", error) &&
        submit_frame_commands(false, error);
    if (!submitted) {
        // The replacement was never used and goes back for later frames. recording stays false,
        // which makes end_frame abandon the frame.
        spare_command_buffers.push_back(next);
        return false;
    }
    // Still executing, so it is parked until recycle_command_buffers runs in begin_frame or
    // abandon_frame.
    submitted_command_buffers.push_back(command_buffer);
    command_buffer = next;
    acquire_waited = true;
    return resume_recording(error);
}

// After a mid-frame submission: the frame goes on in command_buffer, in the pass it was in.
bool VulkanContext::resume_recording(std::string& error) {
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    if (!vk_ok(vkBeginCommandBuffer(command_buffer, &begin),
               "Unable to begin Vulkan command buffer.", error)) {
        abandon_frame();
        return false;
    }
    recording = true;
    forget_mesh_binds();
    resume_current_pass();
    return true;
}

// Only valid when the device has finished these buffers; both callers make sure of that
// beforehand. Nothing is reset here, as submit_and_continue does it on reuse.
void VulkanContext::recycle_command_buffers() {
    spare_command_buffers.insert(spare_command_buffers.end(), submitted_command_buffers.begin(),
                                 submitted_command_buffers.end());
    submitted_command_buffers.clear();
}

// Builds the clearing pass and its resuming counterpart for a sample count on first use and keeps
// them by that count. A pair is stored only when complete: if the second creation fails, the first
// is destroyed, so a later call starts over.
bool VulkanContext::ensure_multisample_passes(int samples, std::string& error) {
    if (multisample_passes.count(samples)) return true;
    MultisamplePasses pair;
    if (!device || !create_multisample_pass(samples, false, pair.clear_pass)) {
        error = "Unable to create Vulkan multisample render pass.";
        return false;
    }
    if (!create_multisample_pass(samples, true, pair.resume_pass)) {
        vkDestroyRenderPass(device, pair.clear_pass, nullptr);
        error = "Unable to create Vulkan multisample resume render pass.";
        return false;
    }
    multisample_passes[samples] = pair;
    return true;
}

// Suspends the current target on offscreen_stack and makes another one current;
// end_offscreen_render_pass reverses this, and calls may nest. Without keep_depth the target is
// cleared when its pass begins. With it, on a single-sampled target, the colour contents are
// loaded and kept.
bool VulkanContext::begin_offscreen_render_pass(VkFramebuffer framebuffer, VulkanImage& colour,
                                                int width, int height, std::string& error,
                                                int samples, VulkanImage* keep_depth) {
    flush_pending_draws(error);
    if (!frame_active || !recording || !framebuffer || width <= 0 || height <= 0) {
        error = "Invalid Vulkan offscreen render-pass state.";
        return false;
    }
    VkRenderPass begin_with = offscreen_pass;
    VkRenderPass resume_with = offscreen_resume_pass;
    if (samples > 1) {
        // Done before the current pass is ended, so a failure leaves the caller's pass as it was.
        if (!ensure_multisample_passes(samples, error)) return false;
        const MultisamplePasses& pair = multisample_passes[samples];
        begin_with = pair.clear_pass;
        resume_with = pair.resume_pass;
    }
    end_open_pass();
    // Saved after end_open_pass because that call may begin the waiting pass and set depth_unset.
    // Saved earlier, the flag would come back as false and the outer target's depth would never
    // receive its clear.
    offscreen_stack.push_back({pass_extent, active_pass, resume_pass, pass_framebuffer,
                               pass_offscreen, pass_target_image, pass_samples, depth_unset});
    VkExtent2D extent{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    const bool keep = keep_depth && samples <= 1 && keep_depth->image;
    if (keep) {
        // The load pass expects attachment layouts: colour keeps its contents on the way there
        // (undefined only when it never had any), depth starts over.
        VkImageMemoryBarrier barriers[2]{};
        for (VkImageMemoryBarrier& b : barriers) {
            b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        }
        barriers[0].dstAccessMask =
            VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        barriers[0].oldLayout = colour.layout;
        barriers[0].newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        barriers[0].image = colour.image;
        barriers[0].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        barriers[1].dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        barriers[1].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barriers[1].newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        barriers[1].image = keep_depth->image;
        // A barrier on a combined depth and stencil format has to name both aspects, unless the
        // device allows separate layouts, so the format decides the mask.
        VkImageAspectFlags depth_aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
        if (depth_format == VK_FORMAT_D24_UNORM_S8_UINT ||
            depth_format == VK_FORMAT_D32_SFLOAT_S8_UINT ||
            depth_format == VK_FORMAT_D16_UNORM_S8_UINT)
            depth_aspect |= VK_IMAGE_ASPECT_STENCIL_BIT;
        barriers[1].subresourceRange = {depth_aspect, 0, 1, 0, 1};
        vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                             VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                 VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                 VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                             0, 0, nullptr, 0, nullptr, 2, barriers);
        // The depth is cleared by the first draw that tests it.
        begin_pass(resume_with, framebuffer, extent, 1, {}, VK_SUBPASS_CONTENTS_INLINE);
        begin_with = resume_with;
    }
    // A cleared target begins with its first command.
    pass_deferred = !keep;
    deferred_clear = {};
    deferred_depth = false;
    // On the kept path depth starts with undefined contents, and prepare_depth clears it at the
    // first draw that needs it. On the other path the deferred begin clears depth itself.
    depth_unset = keep;
    pass_framebuffer = framebuffer;
    pass_extent = extent;
    // Counts of 0 and 1 both mean single-sampled, which keeps the clear value count right in later
    // begins.
    pass_samples = samples > 1 ? samples : 1;
    pass_open = true;
    pass_offscreen = true;
    active_pass = begin_with;
    resume_pass = resume_with;
    // Only the handle is remembered, for the barrier that end_offscreen_render_pass issues.
    pass_target_image = colour.image;
    colour.layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    return true;
}

// Finishes the current offscreen target, makes its colour readable in fragment shaders and returns
// to the target underneath. An offscreen target that was never drawn to still gets its clear,
// through end_open_pass.
bool VulkanContext::end_offscreen_render_pass(std::string& error) {
    flush_pending_draws(error);
    if (!frame_active || !recording || !pass_offscreen || offscreen_stack.empty()) {
        error = "Vulkan offscreen render pass is not active.";
        return false;
    }
    end_open_pass();
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    // The barrier needs the inner target's image, so it is recorded before the saved state
    // overwrites pass_target_image.
    barrier.image = pass_target_image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                         &barrier);
    RenderPassState saved = offscreen_stack.back();
    offscreen_stack.pop_back();
    pass_framebuffer = saved.framebuffer;
    pass_samples = saved.samples;
    pass_extent = saved.extent;
    pass_offscreen = saved.offscreen;
    pass_target_image = saved.target_image;
    depth_unset = saved.depth_unset;
    // active_pass is not copied back: the outer target was already started and must not be cleared
    // again, so resume_current_pass begins the load variant and makes that the active one.
    resume_pass = saved.resume_pass;
    resume_current_pass();
    return true;
}

// Moves an image to the layout shaders read from. An image already there returns early, which
// avoids splitting the render pass. Otherwise the pass is ended for the barrier and resumed after
// it, so it is cheaper to prepare images before drawing starts.
bool VulkanContext::prepare_image_for_sampling(VulkanImage& image, std::string& error) {
    if (!frame_active || !recording || !image.image) {
        error = "Invalid Vulkan sampled-image transition state.";
        return false;
    }
    if (image.layout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL) return true;
    end_open_pass();
    bool attachment = image.layout == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    // An image last used as a colour attachment needs its writes finished and made visible. For
    // other layouts the barrier waits for no earlier work, so such an image must have no writes
    // pending.
    barrier.srcAccessMask = attachment ? VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT : 0;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    barrier.oldLayout = image.layout;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, image.levels, 0, image.layers};
    vkCmdPipelineBarrier(command_buffer,
                         attachment ? VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT
                                    : VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                         &barrier);
    image.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    resume_current_pass();
    return true;
}

// Clears colour over the whole target and leaves depth alone. Pending draws are flushed first,
// since they were issued before the clear and must end up beneath it.
bool VulkanContext::clear_active_frame(float r, float g, float b, float a, std::string& error) {
    flush_pending_draws(error);
    if (!frame_active || !recording || !pass_open) {
        error = "Vulkan frame is not active.";
        return false;
    }
    // Nothing is drawn yet: the waiting begin clears to this colour instead, depth as it would.
    if (pass_deferred) {
        deferred_clear = {{r, g, b, a}};
        return true;
    }
    VkClearAttachment clear{};
    clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    clear.colorAttachment = 0;
    clear.clearValue.color = {{r, g, b, a}};
    VkClearRect rect{{{0, 0}, pass_extent}, 0, 1};
    vkCmdClearAttachments(command_buffer, 1, &clear, 1, &rect);
    return true;
}

// Clears colour and depth together. While the pass is waiting, both are folded into its load op,
// and deferred_depth makes begin_deferred_pass keep the depth-clearing pass instead of the
// colour-only one.
bool VulkanContext::clear_active_frame_3d(float r, float g, float b, float a, std::string& error) {
    flush_pending_draws(error);
    if (!frame_active || !recording || !pass_open) {
        error = "Vulkan frame is not active.";
        return false;
    }
    if (pass_deferred) {
        deferred_clear = {{r, g, b, a}};
        deferred_depth = true;
        return true;
    }
    // The depth clear below settles the debt. Were the flag left set, the next prepare_depth would
    // clear depth again.
    depth_unset = false;
    VkClearAttachment clears[2]{};
    clears[0].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    clears[0].colorAttachment = 0;
    clears[0].clearValue.color = {{r, g, b, a}};
    clears[1].aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    clears[1].clearValue.depthStencil = {1.0f, 0};
    VkClearRect rect{{{0, 0}, pass_extent}, 0, 1};
    vkCmdClearAttachments(command_buffer, 2, clears, 1, &rect);
    return true;
}

// Clears depth only; on a waiting pass the colour stays whatever deferred_clear already holds.
bool VulkanContext::clear_active_depth_3d(std::string& error) {
    flush_pending_draws(error);
    if (!frame_active || !recording || !pass_open) {
        error = "Vulkan frame is not active.";
        return false;
    }
    if (pass_deferred) {
        deferred_depth = true;  // the waiting begin clears it
        return true;
    }
    clear_pass_depth();
    return true;
}

// Creates, on first use, one host-visible ring buffer and two descriptor sets that view it, one as
// a uniform and one as a storage buffer. environment_set doubles as the sign that everything
// exists, so it is assigned only after the last step that can fail.
bool VulkanContext::ensure_environment_block(std::string& error) {
    if (environment_set) return true;
    if (!is_valid()) {
        error = "Invalid Vulkan environment block request.";
        return false;
    }
    // Emptied so that the test further down can tell whether create_buffer left its own message or
    // a layout or pool failure needs the general one.
    error.clear();
    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutBinding storage = binding;
    storage.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1},
                                           {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1}};
    bool made = make_set_layout({binding}, environment_layout) &&
                make_set_layout({storage}, storage_environment_layout) &&
                make_pool(sizes, 2, 2, 0, environment_pool);
    if (made)
        made = create_buffer(
            environment_ring_bytes,
            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
            environment_buffer, error);
    if (!made) {
        if (error.empty()) error = "Unable to create the Vulkan environment block.";
        destroy_environment_block();
        return false;
    }
    const VkDescriptorSetLayout layouts[2] = {environment_layout, storage_environment_layout};
    VkDescriptorSet sets[2] = {};
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = environment_pool;
    alloc.descriptorSetCount = 2;
    alloc.pSetLayouts = layouts;
    void* mapped = nullptr;
    const char* failed = "Unable to create the Vulkan environment block.";
    if (!vk_ok(vkAllocateDescriptorSets(device, &alloc, sets), failed, error) ||
        !vk_ok(vkMapMemory(device, environment_buffer.memory, 0, VK_WHOLE_SIZE, 0, &mapped), failed,
               error)) {
        destroy_environment_block();
        return false;
    }
    environment_set = sets[0];
    storage_environment_set = sets[1];
    // The buffer stays mapped until destroy_environment_block. Its memory is host-coherent, so
    // write_environment can copy into it without explicit flushes.
    environment_mapped = static_cast<uint8_t*>(mapped);
    // The range is one block, not the ring. The sets are written once, and each draw selects its
    // block by the dynamic offset that write_environment returns.
    VkDescriptorBufferInfo buffer_info{environment_buffer.buffer, 0, environment_block_bytes};
    VkWriteDescriptorSet writes[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                      {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
    for (int i = 0; i < 2; ++i) {
        writes[i].dstSet = sets[i];
        writes[i].dstBinding = 0;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC
                                          : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
        writes[i].pBufferInfo = &buffer_info;
    }
    vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);
    return true;
}

// Copies one block into the ring and returns its offset for use as the dynamic offset. Blocks are
// never overwritten within a frame, because draws recorded earlier still refer to them;
// begin_frame rewinds the ring once the device is done.
bool VulkanContext::write_environment(const void* data, uint64_t size, uint32_t& offset,
                                      std::string& error) {
    if (size > environment_block_bytes) {
        error = "Vulkan environment block is too large.";
        return false;
    }
    if (!environment_mapped || (!data && size > 0)) {
        error = "Invalid Vulkan environment block request.";
        return false;
    }
    // A nonzero offset means a block was written in this frame, so there is a previous one to
    // compare with. If the data is identical its offset is returned again, and repeated draws with
    // the same environment use no further space.
    if (environment_offset != 0) {
        if (size == environment_last_size &&
            std::memcmp(environment_mapped + environment_last_offset, data, size) == 0) {
            offset = environment_last_offset;
            return true;
        }
        // The first block of a frame starts at 0 and skips this test. A full ring is reported as
        // an error, since wrapping round would overwrite blocks the frame still needs.
        if (environment_offset > environment_last_start) {
            error = "Vulkan environment block is full for this frame.";
            return false;
        }
    }
    offset = environment_offset;
    if (size > 0) std::memcpy(environment_mapped + offset, data, size);
    environment_last_offset = offset;
    environment_last_size = size;
    // Rounds up to the next multiple of 256, the largest offset alignment Vulkan lets a device
    // demand for uniform and storage buffers. A block of 300 bytes at offset 256 ends at 556, and
    // (556 + 255) / 256 * 256 gives 768 for the next.
    environment_offset = static_cast<uint32_t>((offset + size + 255) / 256 * 256);
    return true;
}

// Also serves as the clean-up for a partly built block, so each handle is tested before it is
// destroyed. Unmapping comes before the buffer's memory is released. The two sets are not freed
// singly: they go with their pool, and nulling environment_set lets ensure_environment_block build
// everything anew.
void VulkanContext::destroy_environment_block() {
    if (!device) return;
    if (environment_mapped && environment_buffer.memory)
        vkUnmapMemory(device, environment_buffer.memory);
    environment_mapped = nullptr;
    destroy_buffer(environment_buffer);
    if (environment_pool) vkDestroyDescriptorPool(device, environment_pool, nullptr);
    if (environment_layout) vkDestroyDescriptorSetLayout(device, environment_layout, nullptr);
    if (storage_environment_layout)
        vkDestroyDescriptorSetLayout(device, storage_environment_layout, nullptr);
    environment_pool = VK_NULL_HANDLE;
    environment_layout = VK_NULL_HANDLE;
    storage_environment_layout = VK_NULL_HANDLE;
    environment_set = VK_NULL_HANDLE;
    storage_environment_set = VK_NULL_HANDLE;
    environment_offset = 0;
    environment_last_offset = 0;
    environment_last_size = 0;
}

}  // namespace tv::detail
