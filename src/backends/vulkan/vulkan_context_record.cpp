// vulkan_context_record.cpp: mesh-draw recording, the draw queue and the recording workers.
#include "backends/vulkan/vulkan_context.h"

#include "fx3d/parallel_record_internal.h"

#include <algorithm>
#include <cstring>

namespace tv::detail {

namespace {

// A global memory dependency: transfers recorded between passes need no more than this.
void memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags src_stage, VkAccessFlags src_access,
                    VkPipelineStageFlags dst_stage, VkAccessFlags dst_access) {
    // The barrier names no buffer or image, so it changes no image layout and applies to whatever
    // memory the given stages and accesses touch.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// Later shader, transfer and host access sees what a transfer wrote.
void after_transfer(VkCommandBuffer cb) {
    memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                   VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                       VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT |
                       VK_ACCESS_HOST_READ_BIT);
}

}  // namespace

// Sets viewport and scissor to the whole pass, so a caller with its own scissor must set it
// afterwards. With flip and an 800 by 600 pass, y starts at 600 with height -600, so clip y = 1
// lands on row 0 and clip y = -1 on row 600.
void VulkanContext::set_full_viewport(VkCommandBuffer cb, bool flip) {
    const float w = static_cast<float>(pass_extent.width);
    const float h = static_cast<float>(pass_extent.height);
    // The negative height flips y, so clip space points up as the library's matrices expect.
    VkViewport viewport{0.0f, flip ? h : 0.0f, w, flip ? -h : h, 0.0f, 1.0f};
    VkRect2D rect{{0, 0}, pass_extent};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    vkCmdSetScissor(cb, 0, 1, &rect);
}

// Records one mesh draw, skipping binds that the command buffer already holds. The bound argument
// must describe exactly this command buffer: stale contents would make a needed bind be skipped.
// The recording workers run this at the same time, so apart from its arguments it may read context
// state such as the pass extent but must not write any.
void VulkanContext::record_mesh_commands(VkCommandBuffer cb, const MeshDrawRecord& record,
                                         bool set_viewport, MeshBinds& bound) {
    if (set_viewport) set_full_viewport(cb, true);
    // Each pipeline has a layout of its own, and another layout may disturb what was bound.
    if (bound.layout != record.layout) {
        // Starting again from a default MeshBinds drops what was remembered under the other
        // layout, so the comparisons below bind again for the new one.
        bound = MeshBinds();
        bound.layout = record.layout;
    }
    if (bound.pipeline != record.pipeline) {
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, record.pipeline);
        bound.pipeline = record.pipeline;
    }
    // Sets 0 and 1 go out in one call, so a change in either one rebinds both.
    if (bound.sets[0] != record.set0 || bound.sets[1] != record.set1) {
        const VkDescriptorSet textures[2] = {record.set0, record.set1};
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, record.layout, 0, 2, textures,
                                0, nullptr);
        bound.sets[0] = record.set0;
        bound.sets[1] = record.set1;
    }
    // The environment set has a dynamic offset: many draws can share one set and differ just in
    // where their block starts. The offset is therefore compared as well as the handle, or a draw
    // would read the previous draw's environment.
    if (bound.sets[2] != record.environment ||
        bound.environment_offset != record.environment_offset) {
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, record.layout, 2, 1,
                                &record.environment, 1, &record.environment_offset);
        bound.sets[2] = record.environment;
        bound.environment_offset = record.environment_offset;
    }
    const VkDescriptorSet extra[3] = {record.set3, record.set4, record.set5};
    for (uint32_t i = 0; i < 3; ++i) {
        // A null optional set is left alone, so whatever was bound at that number stays bound and
        // remembered. Index i maps to set 3 + i, for example set4 at i = 1 goes to set number 4.
        if (extra[i] && bound.sets[3 + i] != extra[i]) {
            vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, record.layout, 3 + i, 1,
                                    &extra[i], 0, nullptr);
            bound.sets[3 + i] = extra[i];
        }
    }
    // The vertex constants are pushed for every draw without a comparison. They fill the start of
    // the push range, and the fragment constants follow directly after them.
    vkCmdPushConstants(cb, record.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, mesh_vertex_push_bytes,
                       record.vertex_push);
    // The flag is needed besides the comparison, because before the first push the remembered
    // bytes describe nothing that was sent to this command buffer.
    if (!bound.fragment_pushed ||
        std::memcmp(bound.fragment_push, record.fragment_push, mesh_fragment_push_bytes) != 0) {
        vkCmdPushConstants(cb, record.layout, VK_SHADER_STAGE_FRAGMENT_BIT, mesh_vertex_push_bytes,
                           mesh_fragment_push_bytes, record.fragment_push);
        std::memcpy(bound.fragment_push, record.fragment_push, mesh_fragment_push_bytes);
        bound.fragment_pushed = true;
    }
    vkCmdBindVertexBuffers(cb, 0, 1, &record.vertex_buffer, &record.vertex_offset);
    // Binding 1 carries the per-instance data and is left untouched for a draw without an instance
    // buffer.
    if (record.instance_buffer)
        vkCmdBindVertexBuffers(cb, 1, 1, &record.instance_buffer, &record.instance_offset);
    vkCmdBindIndexBuffer(cb, record.index_buffer, 0, VK_INDEX_TYPE_UINT32);
    // Without an instance buffer the record's instance_count is ignored and one instance is drawn.
    vkCmdDrawIndexed(cb, record.index_count, record.instance_buffer ? record.instance_count : 1, 0,
                     0, 0);
}

// Grows the worker list to at least count, one command pool per worker, and does not shrink it. A
// command pool may be used by one thread at a time, so this must finish before the parallel run
// starts. On failure the workers made so far are kept, and the caller falls back to recording in
// the primary buffer.
bool VulkanContext::ensure_record_workers(uint32_t count) {
    VulkanTestHooks* hooks = vulkan_test_seam;
    while (record_workers.size() < count) {
        // The test hook makes this many pool creations fail, counting down by one for each
        // failure, so the fallback path can be exercised.
        if (hooks && hooks->fail_worker_pools > 0) {
            --hooks->fail_worker_pools;
            return false;
        }
        VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        info.queueFamilyIndex = queue_family;
        RecordWorker worker;
        if (!device || !vk_ok(vkCreateCommandPool(device, &info, nullptr, &worker.pool)))
            return false;
        record_workers.push_back(std::move(worker));
    }
    return true;
}

// Records a run of draws into a secondary command buffer taken from one worker's pool. Two threads
// must not pass the same worker index at once, because neither the pool nor its used counter is
// locked. On failure out stays null, and nothing has been added to the primary buffer.
bool VulkanContext::record_mesh_secondary(uint32_t worker, const MeshDrawRecord* records,
                                          uint64_t count, VkCommandBuffer& out) {
    out = VK_NULL_HANDLE;
    if (worker >= record_workers.size()) return false;
    RecordWorker& w = record_workers[worker];
    // Buffers are kept and reused after a pool reset, with used as the index of the next free one.
    // With two buffers, used = 1 hands out the second, and used = 2 allocates a third.
    if (w.used == w.buffers.size()) {
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        alloc.commandPool = w.pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
        alloc.commandBufferCount = 1;
        VkCommandBuffer made = VK_NULL_HANDLE;
        if (!vk_ok(vkAllocateCommandBuffers(device, &alloc, &made))) return false;
        w.buffers.push_back(made);
    }
    VkCommandBuffer cb = w.buffers[w.used];
    // Counted before recording begins, so a buffer whose recording fails is not handed out again
    // until the pool is reset.
    ++w.used;
    VkCommandBufferInheritanceInfo inherit{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO};
    // A secondary buffer that runs inside a render pass must name a pass compatible with the one
    // it is executed in, which is why the resumed pass and its framebuffer are given here.
    inherit.renderPass = resume_pass;
    inherit.subpass = 0;
    inherit.framebuffer = pass_framebuffer;
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    // The continue flag states that the buffer lies entirely within a render pass; without it the
    // inheritance information above would be ignored and the draws would be illegal.
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT |
                  VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
    begin.pInheritanceInfo = &inherit;
    if (!vk_ok(vkBeginCommandBuffer(cb, &begin))) return false;
    // A secondary buffer inherits neither bindings nor dynamic state from the primary. It starts
    // with an empty MeshBinds, and its first draw sets the viewport and scissor; later draws in
    // the same buffer keep them.
    MeshBinds bound;
    for (uint64_t i = 0; i < count; ++i) record_mesh_commands(cb, records[i], i == 0, bound);
    if (!vk_ok(vkEndCommandBuffer(cb))) return false;
    out = cb;
    return true;
}

// Makes each worker's buffers available again. The GPU must have finished with them, since Vulkan
// forbids resetting a pool while one of its buffers is pending.
void VulkanContext::reset_record_workers() {
    for (RecordWorker& w : record_workers) {
        // Resetting the pool returns all its buffers to their initial state without freeing them,
        // so the handles stay valid for reuse. Pools that were not used are skipped.
        if (w.used != 0 && device) vkResetCommandPool(device, w.pool, 0);
        w.used = 0;
    }
}

// Destroying a pool also frees the command buffers allocated from it, so they need no separate
// release. As with a reset, the GPU must be done with them.
void VulkanContext::destroy_record_workers() {
    for (RecordWorker& w : record_workers) {
        if (device && w.pool) vkDestroyCommandPool(device, w.pool, nullptr);
    }
    record_workers.clear();
}

// Moves the queued mesh draws into the primary command buffer, in parallel if it pays and
// otherwise one by one. The other recording methods call it first so that their commands land
// after the mesh draws requested earlier. Each path returns true and leaves error untouched.
bool VulkanContext::flush_pending_draws(std::string& error) {
    (void)error;
    // Starts the inline count afresh, so after any flush the next mesh draws are recorded directly
    // until the threshold is reached again.
    inline_draws = 0;
    if (pending_draws.empty()) return true;
    // Outside a recording frame there is no command buffer to receive the draws, so they are
    // dropped, and this still counts as success.
    if (!frame_active || !recording) {
        pending_draws.clear();
        return true;
    }
    prepare_depth();
    const uint64_t count = pending_draws.size();
    const uint32_t n = parallel_record_chunks(count);
    bool recorded = false;
    // The order of the tests matters: worker pools are created just when there is more than one
    // chunk and a pass is open to execute the buffers in.
    if (n > 1 && pass_open && ensure_record_workers(n)) {
        // Rounds up so that n chunks cover every draw. Ten draws over four chunks give a chunk
        // size of 3 and the ranges 0-3, 3-6, 6-9 and 9-10.
        const uint64_t chunk = (count + n - 1) / n;
        // Both vectors have their full size before the run, so each task writes its own element
        // and nothing is reallocated. The flags are bytes because elements of a vector of bool can
        // share a byte, which would be a data race.
        std::vector<VkCommandBuffer> buffers(n, VK_NULL_HANDLE);
        std::vector<uint8_t> ok(n, 0);
        parallel_record_run(n, [&](unsigned i) {
            const uint64_t begin = std::min<uint64_t>(i * chunk, count);
            const uint64_t end = std::min<uint64_t>(begin + chunk, count);
            // Rounding up can leave the last chunks empty. Five draws over four chunks use a size
            // of 2, so chunk 3 begins and ends at 5; it counts as a success with a null buffer.
            if (begin == end) {
                ok[i] = 1;
                return;
            }
            ok[i] = record_mesh_secondary(i, pending_draws.data() + begin, end - begin, buffers[i])
                        ? 1
                        : 0;
        });
        // The primary buffer is touched just when all chunks succeeded. After a partial failure
        // the finished secondary buffers go unused and the loop further down records every draw
        // itself, so none is lost or drawn twice.
        if (std::all_of(ok.begin(), ok.end(), [](uint8_t v) { return v != 0; })) {
            // A subpass begun for inline commands cannot execute secondary buffers, so the pass is
            // ended and resumed with secondary contents.
            vkCmdEndRenderPass(command_buffer);
            resume_current_pass(VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS);
            std::vector<VkCommandBuffer> executed;
            // The buffers are gathered in chunk order, not in the order the threads finished,
            // which keeps the draws in the order they were requested.
            for (VkCommandBuffer cb : buffers) {
                if (cb) executed.push_back(cb);
            }
            if (!executed.empty())
                vkCmdExecuteCommands(command_buffer, static_cast<uint32_t>(executed.size()),
                                     executed.data());
            // The secondary buffers leave the primary's bindings undefined.
            forget_mesh_binds();
            // The pass is switched back to inline contents, because the commands that follow are
            // recorded straight into the primary buffer.
            vkCmdEndRenderPass(command_buffer);
            resume_current_pass();
            parallel_draws_add(count);
            recorded = true;
        }
    }
    if (!recorded) {
        // The viewport is set for each draw here, since other draws in the primary buffer may have
        // left a different viewport or scissor.
        for (const MeshDrawRecord& record : pending_draws)
            record_mesh_commands(command_buffer, record, true, mesh_binds);
    }
    pending_draws.clear();
    return true;
}

// Draws unindexed vertices with the flipped viewport and the optional user scissor. The projection
// and the descriptor set may both be null, in which case they are not sent. The queue is flushed
// even if the state check then fails.
bool VulkanContext::record_vertex_draw(VkPipeline pipeline, VkPipelineLayout layout,
                                       VkBuffer vertex_buffer, VkDescriptorSet set,
                                       uint32_t vertex_count, PrimitiveType primitive,
                                       const float* projection, std::string& error,
                                       uint32_t first_vertex) {
    (void)primitive;  // the pipeline fixes the topology
    flush_pending_draws(error);
    if (!frame_active || !recording || !pass_open || !pipeline || !layout || !vertex_buffer ||
        vertex_count == 0) {
        error = "Invalid Vulkan vertex draw state.";
        return false;
    }
    begin_deferred_pass(false);
    set_full_viewport(command_buffer, true);
    // Must follow set_full_viewport, which has just reset the scissor to the whole pass.
    if (scissor_enabled) vkCmdSetScissor(command_buffer, 0, 1, &scissor);
    // This draw binds its own pipeline and sets behind the back of mesh_binds, so the remembered
    // state is discarded and the next mesh draw binds everything again.
    forget_mesh_binds();
    vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // The 64 bytes are sixteen floats, a 4 by 4 matrix, at the start of the push range.
    if (projection)
        vkCmdPushConstants(command_buffer, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 64, projection);
    VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(command_buffer, 0, 1, &vertex_buffer, &zero);
    if (set)
        vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set,
                                0, nullptr);
    vkCmdDraw(command_buffer, vertex_count, 1, first_vertex, 0);
    return true;
}

// Draws unindexed 3D vertices with one required matrix. Unlike the other draws here it uses the
// viewport without the y flip, so the matrix must already produce y pointing down.
bool VulkanContext::record_3d_draw(VkPipeline pipeline, VkPipelineLayout layout,
                                   VkBuffer vertex_buffer, uint32_t vertex_count,
                                   const float* matrix, std::string& error) {
    flush_pending_draws(error);
    if (!frame_active || !recording || !pass_open || !pipeline || !layout || !vertex_buffer ||
        !matrix || vertex_count == 0) {
        error = "Invalid Vulkan 3D draw state.";
        return false;
    }
    prepare_depth();
    set_full_viewport(command_buffer, false);
    forget_mesh_binds();
    vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdPushConstants(command_buffer, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 64, matrix);
    VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(command_buffer, 0, 1, &vertex_buffer, &zero);
    vkCmdDraw(command_buffer, vertex_count, 1, 0, 0);
    return true;
}

// Copies everything a mesh draw needs into a record, then either records it at once or queues it.
// It does not flush the queue on entry, as it is the method that fills it. The handles are stored
// as they are, so buffers and sets must stay alive until the draw has been flushed and executed.
bool VulkanContext::record_mesh_draw(
    VkPipeline pipeline, VkPipelineLayout layout, VkBuffer vertex_buffer, VkBuffer index_buffer,
    uint32_t index_count, VkDescriptorSet set0, VkDescriptorSet set1, const float* vertex_push,
    const float* fragment_push, const float* environment, uint64_t environment_bytes,
    std::string& error, VkBuffer instance_buffer, uint32_t instance_count, VkDescriptorSet set3,
    VkDescriptorSet set4, VkDescriptorSet set5, VkDeviceSize vertex_offset,
    VkDeviceSize instance_offset, bool storage_environment) {
    if (!frame_active || !recording || !pass_open || !pipeline || !layout || !vertex_buffer ||
        !index_buffer || !set0 || !set1 || !vertex_push || !fragment_push || !environment ||
        index_count == 0) {
        error = "Invalid Vulkan mesh draw state.";
        return false;
    }
    prepare_depth();
    MeshDrawRecord record;
    record.pipeline = pipeline;
    record.layout = layout;
    record.vertex_buffer = vertex_buffer;
    record.index_buffer = index_buffer;
    record.instance_buffer = instance_buffer;
    record.vertex_offset = vertex_offset;
    record.instance_offset = instance_offset;
    record.set0 = set0;
    record.set1 = set1;
    record.set3 = set3;
    record.set4 = set4;
    record.set5 = set5;
    record.index_count = index_count;
    record.instance_count = instance_count;
    // The environment data is written now and the record keeps just its offset, so the caller's
    // array need not outlive this call even if the draw is queued.
    if (!ensure_environment_block(error)) return false;
    if (!write_environment(environment, environment_bytes, record.environment_offset, error))
        return false;
    record.environment = storage_environment ? storage_environment_set : environment_set;
    // Both push blocks are copied whole, so the caller's arrays must hold at least
    // mesh_vertex_push_bytes and mesh_fragment_push_bytes.
    std::memcpy(record.vertex_push, vertex_push, mesh_vertex_push_bytes);
    std::memcpy(record.fragment_push, fragment_push, mesh_fragment_push_bytes);

    const ParallelRecordSettings settings = parallel_record_settings();
    if (settings.enabled && settings.threads > 1) {
        // Few draws are not worth the threads, so the first ones are recorded inline. With a
        // threshold of 3, draws one to three go straight in and the fourth starts the queue. Once
        // the queue holds a draw, later ones must join it to keep their order.
        if (!pending_draws.empty() || inline_draws >= settings.threshold) {
            pending_draws.push_back(record);
            return true;
        }
    } else if (!pending_draws.empty()) {
        // Parallel recording was switched off while draws were waiting; they go first so that this
        // one does not overtake them.
        flush_pending_draws(error);
    }
    ++inline_draws;
    record_mesh_commands(command_buffer, record, true, mesh_binds);
    return true;
}

// Draws the sky from a parameter block of 448 bytes, so sky_params must point to at least 112
// floats. The block goes through the same environment storage as the mesh draws and is selected by
// its dynamic offset.
bool VulkanContext::record_sky_draw(VkPipeline pipeline, VkPipelineLayout layout,
                                    const float* sky_params, std::string& error) {
    flush_pending_draws(error);
    if (!frame_active || !recording || !pass_open || !pipeline || !layout || !sky_params) {
        error = "Invalid Vulkan sky draw state.";
        return false;
    }
    prepare_depth();
    uint32_t offset = 0;
    if (!ensure_environment_block(error)) return false;
    if (!write_environment(sky_params, 448, offset, error)) return false;
    set_full_viewport(command_buffer, true);
    forget_mesh_binds();
    vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1,
                            &environment_set, 1, &offset);
    // Three vertices with no vertex buffer bound: the vertex shader has to derive the positions
    // from the vertex index.
    vkCmdDraw(command_buffer, 3, 1, 0, 0);
    return true;
}

// Draws with two texture sets and optional fragment parameters. The params pointer must not be
// null even when params_bytes is zero.
bool VulkanContext::record_lighting_draw(VkPipeline pipeline, VkPipelineLayout layout,
                                         VkBuffer vertex_buffer, VkDescriptorSet set0,
                                         VkDescriptorSet set1, uint32_t vertex_count,
                                         const float* projection, const void* params,
                                         uint32_t params_bytes, std::string& error) {
    flush_pending_draws(error);
    if (!frame_active || !recording || !pass_open || !pipeline || !layout || !vertex_buffer ||
        !set0 || !set1 || !projection || !params || vertex_count == 0) {
        error = "Invalid Vulkan lighting draw state.";
        return false;
    }
    begin_deferred_pass(false);
    set_full_viewport(command_buffer, true);
    forget_mesh_binds();
    vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    VkDescriptorSet sets[2] = {set0, set1};
    vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 2, sets, 0,
                            nullptr);
    vkCmdPushConstants(command_buffer, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 64, projection);
    // The fragment parameters start at byte 64, right behind the projection matrix, and the
    // pipeline layout must declare its ranges to match. Vulkan also requires the size to be a
    // multiple of 4.
    if (params_bytes > 0)
        vkCmdPushConstants(command_buffer, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 64, params_bytes,
                           params);
    VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(command_buffer, 0, 1, &vertex_buffer, &zero);
    vkCmdDraw(command_buffer, vertex_count, 1, 0, 0);
    return true;
}

// Draws one post-process step. A null params is accepted if params_bytes is zero, and block_set is
// an optional second set for parameters kept in a buffer.
bool VulkanContext::record_postprocess_draw(VkPipeline pipeline, VkPipelineLayout layout,
                                            VkBuffer vertex_buffer, VkDescriptorSet set,
                                            uint32_t vertex_count, const float* projection,
                                            const void* params, uint32_t params_bytes,
                                            std::string& error, VkDescriptorSet block_set,
                                            uint32_t block_offset) {
    flush_pending_draws(error);
    if (!frame_active || !recording || !pass_open || !pipeline || !layout || !vertex_buffer ||
        !set || !projection || (params_bytes > 0 && !params) || vertex_count == 0) {
        error = "Invalid Vulkan post-process draw state.";
        return false;
    }
    begin_deferred_pass(false);
    set_full_viewport(command_buffer, true);
    forget_mesh_binds();
    vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0,
                            nullptr);
    // Set 1 has one dynamic offset, so several steps can share a set and each select its own
    // block.
    if (block_set)
        vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 1, 1,
                                &block_set, 1, &block_offset);
    vkCmdPushConstants(command_buffer, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 64, projection);
    if (params_bytes > 0)
        vkCmdPushConstants(command_buffer, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 64, params_bytes,
                           params);
    VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(command_buffer, 0, 1, &vertex_buffer, &zero);
    vkCmdDraw(command_buffer, vertex_count, 1, 0, 0);
    return true;
}

// Records a compute dispatch between two halves of the current pass. An open pass is not required,
// and a zero group count in any direction is refused as an error. The listed images are in the
// general layout during the dispatch and end up ready for sampling, whatever layout they had
// before.
bool VulkanContext::record_compute_dispatch(VkPipeline pipeline, VkPipelineLayout layout,
                                            VkDescriptorSet set, const void* push,
                                            uint32_t push_bytes, uint32_t x, uint32_t y, uint32_t z,
                                            std::string& error,
                                            const std::vector<VulkanImage*>& images,
                                            VkDescriptorSet block_set, uint32_t block_offset) {
    flush_pending_draws(error);
    if (!frame_active || !recording || !pipeline || !layout || !set || x == 0 || y == 0 || z == 0) {
        error = "Invalid Vulkan compute dispatch state.";
        return false;
    }
    // Vulkan does not allow a dispatch inside a render pass, so the pass is closed here and
    // resumed at the end.
    end_open_pass();
    // Builds one barrier per image and issues them together. It is called twice, to the general
    // layout before the dispatch and to the sampling layout after it.
    auto transition = [&](bool to_general) {
        std::vector<VkImageMemoryBarrier> barriers;
        for (VulkanImage* image : images) {
            VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT;
            b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
            b.oldLayout = to_general ? image->layout : VK_IMAGE_LAYOUT_GENERAL;
            b.newLayout =
                to_general ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = image->image;
            b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, image->levels, 0, image->layers};
            barriers.push_back(b);
            // The tracked layout changes as the barrier is recorded, so later commands recorded
            // for this image start from the right layout.
            image->layout = b.newLayout;
        }
        // A dispatch that writes just buffers has no images, and then there is no barrier to
        // issue.
        if (barriers.empty()) return;
        vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr,
                             static_cast<uint32_t>(barriers.size()), barriers.data());
    };
    transition(true);
    forget_mesh_binds();
    vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0,
                            nullptr);
    if (block_set)
        vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 1, 1,
                                &block_set, 1, &block_offset);
    if (push && push_bytes > 0)
        vkCmdPushConstants(command_buffer, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes,
                           push);
    vkCmdDispatch(command_buffer, x, y, z);
    // Makes the shader's buffer writes visible to later work; the image barriers that follow cover
    // the listed images.
    storage_barrier(command_buffer);
    transition(false);
    resume_current_pass();
    return true;
}

// Writes into a buffer in command order, either with data embedded in the command buffer or by
// copying from staging. A staging buffer must already hold the data from its byte 0 on, and must
// live until the commands have run. The data pointer must be non-null in both cases.
bool VulkanContext::record_buffer_write(VkBuffer dst, uint64_t offset, const void* data,
                                        uint64_t size, VkBuffer staging, std::string& error) {
    flush_pending_draws(error);
    // These are the limits of vkCmdUpdateBuffer: at most 65536 bytes, with size and offset
    // multiples of 4. For example, 256 bytes at offset 8 can go inline, but 6 bytes need a staging
    // buffer.
    const bool inline_update = !staging && size <= 65536 && size % 4 == 0 && offset % 4 == 0;
    if (!frame_active || !recording || !dst || !data || size == 0 || (!inline_update && !staging)) {
        error = "Invalid Vulkan buffer write state.";
        return false;
    }
    // Copies and buffer updates are not allowed inside a render pass.
    end_open_pass();
    // Earlier shader and transfer access to the buffer finishes before the write...
    memory_barrier(command_buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                   VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                       VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    if (inline_update) {
        vkCmdUpdateBuffer(command_buffer, dst, offset, size, data);
    } else {
        VkBufferCopy region{0, offset, size};
        vkCmdCopyBuffer(command_buffer, staging, dst, 1, &region);
    }
    // ...and later work sees it.
    after_transfer(command_buffer);
    resume_current_pass();
    return true;
}

// Copies the first size bytes of src to the start of dst. A size of zero succeeds without a
// command, but just after the state check.
bool VulkanContext::record_buffer_copy(VkBuffer src, VkBuffer dst, uint64_t size,
                                       std::string& error) {
    flush_pending_draws(error);
    if (!frame_active || !recording || !src || !dst) {
        error = "Invalid Vulkan buffer write state.";
        return false;
    }
    if (size == 0) return true;
    end_open_pass();
    // Waits for earlier shader and transfer writes, so the copy reads finished data from src.
    memory_barrier(command_buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                   VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
    VkBufferCopy region{0, 0, size};
    vkCmdCopyBuffer(command_buffer, src, dst, 1, &region);
    after_transfer(command_buffer);
    resume_current_pass();
    return true;
}

// Makes earlier compute writes visible to later work. Outside a recording frame there is nothing
// to order, so it succeeds without recording.
bool VulkanContext::record_storage_barrier(std::string& error) {
    flush_pending_draws(error);
    if (!frame_active || !recording) return true;
    end_open_pass();
    storage_barrier(command_buffer);
    resume_current_pass();
    return true;
}

void VulkanContext::bind_storage_descriptor(VkCommandBuffer cb, VkPipelineLayout layout,
                                            VkDescriptorSet set, VkPipelineBindPoint bind_point) {
    // mesh_binds describes the primary buffer alone, so binding into another command buffer leaves
    // it valid.
    if (cb == command_buffer) forget_mesh_binds();
    if (set) vkCmdBindDescriptorSets(cb, bind_point, layout, 0, 1, &set, 0, nullptr);
}

// Issues the barrier into whichever command buffer is given. It must be called outside a render
// pass, which is why its callers in the frame close the pass first.
void VulkanContext::storage_barrier(VkCommandBuffer cb) {
    // Compute writes reach later dispatches (read or write), fragment and vertex shaders,
    // transfers (read-backs and growing copies) and the host.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                            VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT |
                            VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT |
                             VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                             VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT |
                             VK_PIPELINE_STAGE_HOST_BIT,
                         0, 1, &barrier, 0, nullptr, 0, nullptr);
}

}  // namespace tv::detail
