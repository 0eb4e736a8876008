// vulkan_renderer_programs.cpp: compute programs and storage buffers of the Vulkan renderer. The
// built-in light culling is dispatched here; user compute programs and storage buffers are not
// on this backend yet and report so.
#include "backends/vulkan/vulkan_renderer.h"

namespace tv::detail {

namespace {

constexpr const char* not_available = "Vulkan renderer resources are not implemented yet.";

} // namespace

bool VulkanRenderer::create_compute_shader(const ShaderSource& source, uint32_t& id,
                                           std::string& error) {
    if (source.name == "light-cull" && light_cull_pipeline.pipeline) {
        id = light_cull_program_id;
        return true;
    }
    error = "Vulkan tiled-lighting compute pipeline is unavailable.";
    return false;
}

bool VulkanRenderer::dispatch_compute(uint32_t program, uint32_t x, uint32_t y, uint32_t z) {
    flush_2d();
    if (!frame_open && !ensure_frame_open(error_message))
        return false;
    if (program == light_cull_program_id)
        return dispatch_light_cull(x, y, z);
    error_message = not_available;
    return false;
}

bool VulkanRenderer::create_storage_buffer(uint64_t, uint32_t& id) {
    id = 0;
    error_message = not_available;
    return false;
}

void VulkanRenderer::destroy_storage_buffer(uint32_t) {}

bool VulkanRenderer::upload_storage_buffer(uint32_t, uint64_t, uint64_t, const void*, bool) {
    error_message = not_available;
    return false;
}

bool VulkanRenderer::readback_storage_buffer(uint32_t, uint64_t, uint64_t, void*) {
    error_message = not_available;
    return false;
}

void VulkanRenderer::bind_storage_buffer(uint32_t, uint32_t) {}

void VulkanRenderer::bind_storage_texture(uint32_t, uint32_t) {}

void VulkanRenderer::storage_barrier() { flush_2d(); }

bool VulkanRenderer::release_compute_program(uint32_t id) {
    return compute_program_entries.erase(id) > 0;
}

VkDescriptorSet VulkanRenderer::lighting_storage_descriptor() { return lighting_storage_set; }

} // namespace tv::detail
