// vulkan_renderer_storage.cpp: storage buffers, user compute programs, the binding tables and
// the dispatches of the Vulkan renderer (the built-in light culling among them), with the
// lighting effect's storage set.
#include "backends/vulkan/vulkan_renderer.h"

#include "backends/vulkan/vulkan_compile.h"
#include "backends/vulkan/vulkan_reflect.h"

#include <cstring>
#include <limits>

namespace tv::detail {

namespace {

constexpr uint32_t host_memory =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr uint32_t storage_usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                   VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                   VK_BUFFER_USAGE_TRANSFER_DST_BIT;
// The binding table's reach: storage buffers 0 to 7, storage images at units 0 to 7.
constexpr uint32_t storage_binding_limit = 8;
constexpr uint32_t storage_image_base = 8;
constexpr const char* unknown_program = "Vulkan renderer resources are not implemented yet.";

bool write_mapped(VkDevice device, const VulkanBuffer& buffer, uint64_t offset, const void* data,
                  uint64_t size, std::string& error) {
    void* mapped = nullptr;
    if (!vk_ok(vkMapMemory(device, buffer.memory, offset, size, 0, &mapped),
               "Unable to map Vulkan buffer memory.", error)) {
        return false;
    }
    std::memcpy(mapped, data, size);
    vkUnmapMemory(device, buffer.memory);
    return true;
}

}  // namespace

bool VulkanRenderer::create_storage_buffer(uint64_t size, uint32_t& id) {
    VulkanStorageBuffer entry;
    if (!context.create_buffer(size, storage_usage, host_memory, entry.buffer, error_message)) {
        context.destroy_buffer(entry.buffer);
        return false;
    }
    id = next_storage_buffer_id++;
    storage_buffer_entries[id] = entry;
    return true;
}

void VulkanRenderer::destroy_storage_buffer(uint32_t id) {
    auto it = storage_buffer_entries.find(id);
    if (it == storage_buffer_entries.end()) return;
    flush_2d();
    retire_buffer(it->second.buffer);
    storage_buffer_entries.erase(it);
    // The lighting set may name the freed buffer; it is rewritten before its next use.
    lighting_storage_stale = true;
}

bool VulkanRenderer::upload_storage_buffer(uint32_t id, uint64_t offset, uint64_t size,
                                           const void* data, bool keep) {
    flush_2d();
    auto it = storage_buffer_entries.find(id);
    if (it == storage_buffer_entries.end()) return false;
    if (size > std::numeric_limits<uint64_t>::max() - offset) return false;
    if (keep && !data) return true;
    VulkanBuffer& buffer = it->second.buffer;
    const bool in_frame = context.frame_active && context.recording;
    if (!in_frame && !wait_for_gpu_reads()) return false;

    const uint64_t end = offset + size;
    if (end > buffer.size) {
        // Grown into a new buffer that keeps the old contents, copied in order when a frame
        // is being recorded (its earlier dispatches may still write them).
        VulkanBuffer grown;
        if (!context.create_buffer(end, storage_usage, host_memory, grown, error_message)) {
            context.destroy_buffer(grown);
            return false;
        }
        bool copied = true;
        if (buffer.size > 0) {
            if (in_frame) {
                copied = context.record_buffer_copy(buffer.buffer, grown.buffer, buffer.size,
                                                    error_message);
            } else {
                std::vector<uint8_t> old(buffer.size);
                copied = context.download_buffer(buffer, old.data(), buffer.size, 0,
                                                 error_message) &&
                         write_mapped(context.device, grown, 0, old.data(), old.size(),
                                      error_message);
            }
        }
        if (!copied) {
            context.destroy_buffer(grown);
            return false;
        }
        retire_buffer(buffer);
        buffer = grown;
        lighting_storage_stale = true;
    }
    if (!data || size == 0) return true;
    if (!in_frame) return write_mapped(context.device, buffer, offset, data, size, error_message);
    // Inside a frame the write takes its place among the recorded work, so what was recorded
    // before it keeps the old bytes.
    VulkanBuffer staging;
    const bool small = size <= 65536 && size % 4 == 0 && offset % 4 == 0;
    if (!small) {
        if (!context.create_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, host_memory, staging,
                                   error_message) ||
            !write_mapped(context.device, staging, 0, data, size, error_message)) {
            context.destroy_buffer(staging);
            return false;
        }
        retired_buffers.push_back(staging);
    }
    return context.record_buffer_write(buffer.buffer, offset, data, size, staging.buffer,
                                       error_message);
}

bool VulkanRenderer::readback_storage_buffer(uint32_t id, uint64_t offset, uint64_t size,
                                             void* out) {
    flush_2d();
    auto it = storage_buffer_entries.find(id);
    if (it == storage_buffer_entries.end()) return false;
    if (frame_open && context.frame_active && context.recording &&
        !context.submit_pending_work(error_message))
        return false;
    return context.download_buffer(it->second.buffer, out, size, offset, error_message);
}

bool VulkanRenderer::create_compute_shader(const ShaderSource& source, uint32_t& id,
                                           std::string& error) {
    if (source.name == "light-cull") {
        if (!light_cull_pipeline.pipeline) {
            error = "Vulkan tiled-lighting compute pipeline is unavailable.";
            return false;
        }
        id = light_cull_program_id;
        return true;
    }
    std::vector<uint32_t> words;
    if (!compile_glsl_to_spirv(ShaderStage::Compute, source.text, words, error, source.file)) return false;
    SpirvReflection reflection;
    if (!reflect_spirv(words, reflection, error)) return false;

    DynamicVulkanComputeProgram program;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    auto declare = [&](const SpirvBinding& b, VkDescriptorType type, bool image) {
        const uint32_t unit = image && b.binding >= storage_image_base
                                  ? b.binding - storage_image_base
                                  : b.binding;
        if (b.set != 0 || unit >= storage_binding_limit || program.declared.count(b.binding)) {
            error = "Invalid Vulkan compute program: " + std::string(image ? "image" : "buffer") +
                    " binding " + std::to_string(b.binding) + " of set " +
                    std::to_string(b.set) + " is outside the storage layout.";
            return false;
        }
        program.declared[b.binding] = type;
        if (image) program.image_bindings[b.name] = b.binding;
        VkDescriptorSetLayoutBinding layout_binding{};
        layout_binding.binding = b.binding;
        layout_binding.descriptorType = type;
        layout_binding.descriptorCount = 1;
        layout_binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        bindings.push_back(layout_binding);
        return true;
    };
    if (!reflection.samplers.empty() || !reflection.uniform_buffers.empty()) {
        error = "Invalid Vulkan compute program: only storage buffers and storage images can be "
                "bound.";
        return false;
    }
    for (const SpirvBinding& b : reflection.storage_buffers)
        if (!declare(b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, false)) return false;
    for (const SpirvBinding& b : reflection.storage_images)
        if (!declare(b, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, true)) return false;

    // Bounds in 64 bits: no entry may wrap past the push block.
    uint64_t push = reflection.push_end;
    for (const ShaderUniformLayout& u : source.uniforms)
        push = std::max<uint64_t>(push, uint64_t{u.offset} + u.size);
    if (push > context.max_push_constant_bytes()) {
        error = "Invalid Vulkan compute push-constant block: " + std::to_string(push) +
                " bytes exceed the device's " +
                std::to_string(context.max_push_constant_bytes()) + ".";
        return false;
    }
    program.push_size = static_cast<uint32_t>(push);
    program.uniform_bytes.assign((program.push_size + 3u) & ~3u, 0);
    program.uniforms = source.uniforms;

    if (!context.create_shader_module(words, program.module, error)) return false;
    if (!context.make_set_layout(bindings, program.descriptor_layout.layout)) {
        context.destroy_shader_module(program.module);
        error = "Unable to create Vulkan compute descriptor layout.";
        return false;
    }
    if (!context.create_compute_pipeline(program.module, program.descriptor_layout,
                                         program.push_size, program.pipeline, error)) {
        context.destroy_storage_descriptor_layout(program.descriptor_layout);
        context.destroy_shader_module(program.module);
        return false;
    }
    id = next_program_id++;
    compute_program_entries[id] = std::move(program);
    return true;
}

void VulkanRenderer::destroy_compute_program(DynamicVulkanComputeProgram& p) {
    context.destroy_compute_pipeline(p.pipeline);
    context.destroy_storage_descriptor_layout(p.descriptor_layout);
    context.destroy_shader_module(p.module);
}

bool VulkanRenderer::release_compute_program(uint32_t id) {
    auto it = compute_program_entries.find(id);
    if (it == compute_program_entries.end()) return false;
    // A dispatch recorded in this frame still uses the pipeline.
    if (context.frame_active)
        retired_compute_programs.push_back(std::move(it->second));
    else
        destroy_compute_program(it->second);
    compute_program_entries.erase(it);
    return true;
}

void VulkanRenderer::bind_storage_buffer(uint32_t binding, uint32_t buffer) {
    flush_2d();
    if (binding >= storage_binding_limit) {
        error_message = "Invalid Vulkan storage-buffer binding " + std::to_string(binding) + ".";
        return;
    }
    if (binding >= 2 && binding <= 5) {
        lighting_storage_buffers[binding - 2] = buffer;
        lighting_storage_stale = true;
    }
    storage_buffer_bindings[binding] = buffer;
    auto program = compute_program_entries.find(current_program);
    if (program != compute_program_entries.end())
        program->second.storage_buffer_bindings[binding] = buffer;
}

void VulkanRenderer::bind_storage_texture(uint32_t unit, uint32_t texture) {
    flush_2d();
    auto program = compute_program_entries.find(current_program);
    if (program == compute_program_entries.end()) return;
    if (unit >= storage_binding_limit) {
        error_message = "Invalid Vulkan storage-texture unit " + std::to_string(unit) + ".";
        return;
    }
    program->second.storage_texture_bindings[unit] = texture;
}

void VulkanRenderer::storage_barrier() {
    flush_2d();
    context.record_storage_barrier(error_message);
}

VkDescriptorSet VulkanRenderer::lighting_storage_descriptor() {
    VulkanBuffer buffers[4];
    for (size_t i = 0; i < 4; ++i) {
        auto it = storage_buffer_entries.find(lighting_storage_buffers[i]);
        if (it == storage_buffer_entries.end() || !it->second.buffer.buffer) return VK_NULL_HANDLE;
        buffers[i] = it->second.buffer;
    }
    if (!lighting_storage_stale && lighting_storage_set) return lighting_storage_set;
    // A set a recorded command still binds is never rewritten: a new one is taken instead.
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!context.allocate_frame_set(storage_layout.layout, DescriptorCounts{0, 4, 0}, set,
                                    error_message) ||
        !context.update_storage_descriptor(set, buffers, 4, error_message))
        return VK_NULL_HANDLE;
    lighting_storage_set = set;
    lighting_storage_stale = false;
    return set;
}

bool VulkanRenderer::dispatch_compute(uint32_t program, uint32_t x, uint32_t y, uint32_t z) {
    flush_2d();
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(context.physical_device, &props);
    const uint32_t groups[3] = {x, y, z};
    for (int i = 0; i < 3; ++i) {
        if (groups[i] > props.limits.maxComputeWorkGroupCount[i]) {
            error_message = "Invalid Vulkan compute dispatch: " + std::to_string(groups[i]) +
                            " groups exceed the device's " +
                            std::to_string(props.limits.maxComputeWorkGroupCount[i]) + ".";
            return false;
        }
    }
    if (!ensure_frame_open(error_message)) return false;
    if (program == light_cull_program_id) return dispatch_light_cull(x, y, z);
    auto it = compute_program_entries.find(program);
    if (it == compute_program_entries.end()) {
        error_message = unknown_program;
        return false;
    }
    DynamicVulkanComputeProgram& p = it->second;

    std::map<uint32_t, uint32_t> merged = storage_buffer_bindings;
    for (const auto& [binding, buffer] : p.storage_buffer_bindings) merged[binding] = buffer;

    // Each dispatch writes a set of its own: one recorded earlier keeps its bindings.
    DescriptorCounts counts;
    for (const auto& [binding, type] : p.declared)
        ++(type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER ? counts.storage_buffers
                                                     : counts.storage_images);
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!context.allocate_frame_set(p.descriptor_layout.layout, counts, set, error_message))
        return false;
    std::vector<VkDescriptorBufferInfo> buffer_infos;
    std::vector<VkDescriptorImageInfo> image_infos;
    std::vector<VulkanImage*> images;
    buffer_infos.reserve(p.declared.size());
    image_infos.reserve(p.declared.size());
    std::vector<VkWriteDescriptorSet> writes;
    for (const auto& [binding, type] : p.declared) {
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = set;
        w.dstBinding = binding;
        w.descriptorCount = 1;
        w.descriptorType = type;
        if (type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
            auto bound = merged.find(binding);
            auto buffer = bound == merged.end() ? storage_buffer_entries.end()
                                                : storage_buffer_entries.find(bound->second);
            if (buffer == storage_buffer_entries.end() || !buffer->second.buffer.buffer) {
                error_message = "Invalid Vulkan compute dispatch: storage binding " +
                                std::to_string(binding) + " names no storage buffer.";
                return false;
            }
            buffer_infos.push_back({buffer->second.buffer.buffer, 0, buffer->second.buffer.size});
            w.pBufferInfo = &buffer_infos.back();
        } else {
            auto named = p.image_units.find(binding);
            const uint32_t unit = named != p.image_units.end() ? named->second
                                  : binding >= storage_image_base ? binding - storage_image_base
                                                                  : binding;
            auto bound = p.storage_texture_bindings.find(unit);
            ResolvedTexture t;
            if (bound == p.storage_texture_bindings.end() || !resolve_texture(bound->second, t) ||
                !t.image || !t.image->view || !storage_image_ready(*t.image)) {
                error_message = "Invalid Vulkan compute dispatch: storage-image unit " +
                                std::to_string(unit) + " names no storage texture.";
                return false;
            }
            image_infos.push_back({VK_NULL_HANDLE, t.image->view, VK_IMAGE_LAYOUT_GENERAL});
            w.pImageInfo = &image_infos.back();
            images.push_back(t.image);
        }
        writes.push_back(w);
    }
    if (!writes.empty())
        vkUpdateDescriptorSets(context.device, static_cast<uint32_t>(writes.size()),
                               writes.data(), 0, nullptr);
    return context.record_compute_dispatch(
        p.pipeline.pipeline, p.pipeline.layout, set,
        p.push_size > 0 ? p.uniform_bytes.data() : nullptr,
        static_cast<uint32_t>(p.uniform_bytes.size()), x, y, z, error_message, images);
}

bool VulkanRenderer::storage_image_ready(const VulkanImage& image) const {
    return image.usage & VK_IMAGE_USAGE_STORAGE_BIT;
}

void VulkanRenderer::destroy_compute_resources() {
    for (auto& [id, p] : compute_program_entries) destroy_compute_program(p);
    compute_program_entries.clear();
    for (DynamicVulkanComputeProgram& p : retired_compute_programs) destroy_compute_program(p);
    retired_compute_programs.clear();
    for (auto& [id, b] : storage_buffer_entries) context.destroy_buffer(b.buffer);
    storage_buffer_entries.clear();
    lighting_storage_set = VK_NULL_HANDLE;
}

}  // namespace tv::detail
