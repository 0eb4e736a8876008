// vulkan_context_record.cpp: mesh-draw recording, the draw queue and the recording workers.
#include "backends/vulkan/vulkan_context.h"

namespace tv::detail {

void VulkanContext::set_full_viewport(VkCommandBuffer cb, bool flip) {
    const float w = static_cast<float>(pass_extent.width);
    const float h = static_cast<float>(pass_extent.height);
    // The negative height flips y, so clip space points up as the library's matrices expect.
    VkViewport viewport{0.0f, flip ? h : 0.0f, w, flip ? -h : h, 0.0f, 1.0f};
    VkRect2D rect{{0, 0}, pass_extent};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    vkCmdSetScissor(cb, 0, 1, &rect);
}

void VulkanContext::record_mesh_commands(VkCommandBuffer cb, const MeshDrawRecord& record,
                                         bool set_viewport) {
    if (set_viewport) set_full_viewport(cb, true);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, record.pipeline);
    VkDescriptorSet sets[3] = {record.set0, record.set1, environment_set};
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, record.layout, 0, 3, sets, 1,
                            &record.environment_offset);
    const VkDescriptorSet extra[3] = {record.set3, record.set4, record.set5};
    for (uint32_t i = 0; i < 3; ++i) {
        if (extra[i])
            vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, record.layout, 3 + i, 1,
                                    &extra[i], 0, nullptr);
    }
    vkCmdPushConstants(cb, record.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, mesh_vertex_push_bytes,
                       record.vertex_push);
    vkCmdPushConstants(cb, record.layout, VK_SHADER_STAGE_FRAGMENT_BIT, mesh_vertex_push_bytes,
                       mesh_fragment_push_bytes, record.fragment_push);
    VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cb, 0, 1, &record.vertex_buffer, &zero);
    if (record.instance_buffer) vkCmdBindVertexBuffers(cb, 1, 1, &record.instance_buffer, &zero);
    vkCmdBindIndexBuffer(cb, record.index_buffer, 0, VK_INDEX_TYPE_UINT32);
    vkCmdDrawIndexed(cb, record.index_count, record.instance_buffer ? record.instance_count : 1, 0,
                     0, 0);
}

bool VulkanContext::ensure_record_workers(uint32_t count) {
    VulkanTestHooks& hooks = vulkan_test_hooks();
    while (record_workers.size() < count) {
        if (hooks.fail_worker_pools > 0) {
            --hooks.fail_worker_pools;
            return false;
        }
        VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        info.queueFamilyIndex = queue_family;
        RecordWorker worker;
        if (!device || vkCreateCommandPool(device, &info, nullptr, &worker.pool) != VK_SUCCESS)
            return false;
        record_workers.push_back(std::move(worker));
    }
    return true;
}

bool VulkanContext::record_mesh_secondary(uint32_t worker, const MeshDrawRecord* records,
                                          uint64_t count, VkCommandBuffer& out) {
    out = VK_NULL_HANDLE;
    if (worker >= record_workers.size()) return false;
    RecordWorker& w = record_workers[worker];
    if (w.used == w.buffers.size()) {
        VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        alloc.commandPool = w.pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
        alloc.commandBufferCount = 1;
        VkCommandBuffer made = VK_NULL_HANDLE;
        if (vkAllocateCommandBuffers(device, &alloc, &made) != VK_SUCCESS) return false;
        w.buffers.push_back(made);
    }
    VkCommandBuffer cb = w.buffers[w.used];
    ++w.used;
    VkCommandBufferInheritanceInfo inherit{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO};
    inherit.renderPass = resume_pass;
    inherit.subpass = 0;
    inherit.framebuffer = pass_framebuffer;
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT |
                  VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
    begin.pInheritanceInfo = &inherit;
    if (vkBeginCommandBuffer(cb, &begin) != VK_SUCCESS) return false;
    for (uint64_t i = 0; i < count; ++i) record_mesh_commands(cb, records[i], i == 0);
    if (vkEndCommandBuffer(cb) != VK_SUCCESS) return false;
    out = cb;
    return true;
}

void VulkanContext::reset_record_workers() {
    for (RecordWorker& w : record_workers) {
        if (w.used != 0 && device) vkResetCommandPool(device, w.pool, 0);
        w.used = 0;
    }
}

void VulkanContext::destroy_record_workers() {
    for (RecordWorker& w : record_workers) {
        if (device && w.pool) vkDestroyCommandPool(device, w.pool, nullptr);
    }
    record_workers.clear();
}

bool VulkanContext::flush_pending_draws(std::string& error) {
    (void)error;
    inline_draws = 0;
    if (pending_draws.empty()) return true;
    if (!frame_active || !recording) {
        pending_draws.clear();
        return true;
    }
    for (const MeshDrawRecord& record : pending_draws)
        record_mesh_commands(command_buffer, record, true);
    pending_draws.clear();
    return true;
}

}  // namespace tv::detail
