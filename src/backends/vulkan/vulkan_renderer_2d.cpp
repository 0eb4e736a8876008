// vulkan_renderer_2d.cpp: the 2D batch of the Vulkan renderer: merging runs, the per-flush
// vertex buffers, the plain 2D pipelines per sample count, the routing to the effects, and the
// clip rectangle as a scissor.
#include "backends/vulkan/vulkan_renderer.h"

#include "core/batch2d.h"
#include "core/display_internal.h"
#include "core/gl2d.h"
#include "core/scissor.h"
#include "platform_support/software_device.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tv::detail {

namespace {

// A pipeline entry holds every blend equation for points, lines and triangles, in core's slot
// numbering. The alpha-blended three come with the entry, the others on first use.
constexpr int slots_made_with_entry = topology_2d_count;
static_assert(pipeline_slot_2d(Blend2D::Alpha, Topology2D::Triangles) == slots_made_with_entry - 1,
              "the alpha-blended slots come first");

int slot_for(PrimitiveType primitive, Blend2D blend) {
    return pipeline_slot_2d(blend, topology_2d(primitive));
}

PrimitiveType slot_primitive(int slot) {
    return topology_primitive(pipeline_slot_2d_parts(slot).topology);
}

// A 2D pipeline of the slot's primitive class and blend equation.
VulkanPipelineDesc pipeline_2d(const VulkanShaderModule& vertex, const VulkanShaderModule& fragment,
                               VkDescriptorSetLayout layout, int slot, int samples) {
    VulkanPipelineDesc d;
    d.vertex = &vertex;
    d.fragment = &fragment;
    d.set_layout = layout;
    d.primitive = slot_primitive(slot);
    d.samples = samples;
    d.blend = blend_2d_factors(pipeline_slot_2d_parts(slot).blend);
    return d;
}

}  // namespace

bool VulkanRenderer::ensure_2d_pipelines(int samples, std::string& error) {
    if (pipelines_2d.count(samples)) return true;
    Pipelines2D slots{};
    for (int i = 0; i < slots_made_with_entry; ++i) {
        if (!context.create_graphics_pipeline(pipeline_2d(vertex_2d_flat_module,
                                                          fragment_2d_flat_module,
                                                          texture_layout.layout, i, samples),
                                              slots[i], error)) {
            for (VulkanGraphicsPipeline& p : slots) context.destroy_graphics_pipeline(p);
            return false;
        }
    }
    pipelines_2d[samples] = slots;
    return true;
}

bool VulkanRenderer::initialise_2d() {
    auto entry = pipelines_2d.find(1);
    return entry != pipelines_2d.end() && entry->second[slots_made_with_entry - 1].pipeline;
}

void VulkanRenderer::shutdown_2d() {
    flush_2d();
    batch.clear();
    batch.vertices.shrink_to_fit();
}

bool VulkanRenderer::begin_2d(int width, int height) {
    if (!ensure_frame_open(error_message)) return false;
    // Called before every sprite: while nothing changed, a few compares.
    if (current_program == 0 && width == view_width && height == view_height &&
        projection_2d.matches(width, height))
        return true;
    // The pending batch is drawn under the projection and view it was gathered under.
    flush_2d();
    view_width = width;
    view_height = height;
    current_program = 0;
    projection_2d.set(width, height);
    return true;
}

bool VulkanRenderer::begin_shader_2d(uint32_t program, int width, int height) {
    flush_2d();
    if (!ensure_frame_open(error_message)) return false;
    if (width <= 0 || height <= 0) return false;
    if (!program_entries.count(program) && !compute_program_entries.count(program) &&
        !is_builtin_program(program))
        return false;
    if (program != current_program) {
        flush_2d();
        current_program = program;
    }
    view_width = width;
    view_height = height;
    float m[16];
    gl2d_ortho_matrix(width, height, m);
    return set_shader_mat4(program, "uProjection", m);
}

// With the flag on, alpha blending takes the premultiplied slot, as BlendMode 4.
void VulkanRenderer::set_premultiplied_alpha(bool on) {
    if (on == premultiplied_alpha) return;
    flush_2d();
    premultiplied_alpha = on;
}

void VulkanRenderer::set_blend_mode(BlendMode mode) {
    if (mode == blend_mode) return;
    flush_2d();
    blend_mode = mode;
}

bool VulkanRenderer::clear_frame(float r, float g, float b, float a) {
    flush_2d();
    if (!frame_open && !ensure_frame_open(error_message)) return false;
    return context.clear_active_frame(r, g, b, a, error_message);
}

void VulkanRenderer::submit_2d(PrimitiveType type, const Vertex2D* vertices, int count,
                               uint32_t texture) {
    if (!vertices || count <= 0 || !frame_open) return;
    const Plan2D plan =
        plan_run_2d(batch, type, vertices, count, texture != 0 ? texture : default_texture,
                    current_program, batch_vertex_limit);
    if (plan.step == Step2D::Ignore) return;
    if (plan.step != Step2D::Append) {
        flush_2d();
        // Drawing goes on past a full batch: the queue starts on it while the next is built,
        // and the driver's per-submission working memory stays the size of one batch.
        if (plan.step == Step2D::StartFull) context.submit_and_continue(error_message);
    }
    apply_run_2d(batch, plan, type, vertices, count);
}

void VulkanRenderer::set_clip_rect_2d(const ClipRect2D& rect) {
    flush_2d();
    clip_rect = rect;
    if (!rect.enabled) {
        context.scissor_enabled = false;
        context.scissor = VkRect2D{{0, 0}, {0, 0}};
    }
}

void VulkanRenderer::draw_plain_batch(VkBuffer vertices, uint32_t count, VkDescriptorSet set) {
    const int samples = active_target_samples();
    if (!ensure_2d_pipelines(samples, error_message)) return;
    const int slot = slot_for(batch.key.primitive, blend_2d(blend_mode, premultiplied_alpha));
    const Program2D build = program_2d_for(batch);
    // A normal pass's colour is one per call, so it needs no flat build of its own.
    auto& table = build == Program2D::Normal   ? pipelines_2d_normal
                  : build == Program2D::Smooth ? pipelines_2d_smooth
                                               : pipelines_2d;
    VulkanGraphicsPipeline& p = table[samples][slot];
    if (p.pipeline ||
        context.create_graphics_pipeline(
            pipeline_2d(build == Program2D::Flat ? vertex_2d_flat_module : vertex_2d_module,
                        build == Program2D::Normal   ? fragment_2d_normal_module
                        : build == Program2D::Smooth ? fragment_2d_module
                                                     : fragment_2d_flat_module,
                        texture_layout.layout, slot, samples),
            p, error_message)) {
        // A software rasteriser gets a long batch in pieces, each started while the next is
        // recorded; its per-submission memory then stays small enough for the C allocator to
        // keep between frames instead of faulting it in anew each time.
        const uint32_t piece =
            context.cpu_device ? platform_support::software_piece_vertices : count;
        for (uint32_t first = 0; first < count; first += piece) {
            if (first > 0) context.submit_and_continue(error_message);
            context.record_vertex_draw(p.pipeline, p.layout, vertices, set,
                                       std::min(piece, count - first), batch.key.primitive,
                                       projection_2d.m, error_message, first);
        }
    }
}

void VulkanRenderer::flush_2d() {
    if (batch.empty() || !frame_open) return;
    if (clip_rect.enabled) {
        const Scissor2D box =
            clip_scissor_2d(clip_rect, screen_offset_x(), screen_offset_y(), view_width,
                            view_height, static_cast<int>(context.pass_extent.width),
                            static_cast<int>(context.pass_extent.height));
        context.scissor = VkRect2D{
            {box.x, box.y}, {static_cast<uint32_t>(box.width), static_cast<uint32_t>(box.height)}};
        context.scissor_enabled = true;
    }

    const auto count = static_cast<uint32_t>(batch.vertices.size());
    const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(Vertex2D);
    if (vertex_buffer_cursor == vertex_buffer_pool.size()) vertex_buffer_pool.emplace_back();
    VulkanBuffer& buffer = vertex_buffer_pool[vertex_buffer_cursor++];
    if (buffer.size < bytes) {
        uint64_t size = std::max<uint64_t>(buffer.size, 2048);
        while (size < bytes) size *= 2;
        context.destroy_buffer(buffer);
        if (!context.create_buffer(size, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                       VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                   buffer, error_message)) {
            batch.clear();
            return;
        }
    }
    if (!context.upload_buffer(buffer, batch.vertices.data(), bytes, error_message)) {
        batch.clear();
        return;
    }

    auto user = program_entries.find(batch.key.program);
    BuiltinEffect* effect = find_effect(batch.key.program);
    if (user != program_entries.end()) {
        draw_user_batch(user->second, buffer.buffer, count);
    } else if (batch.key.program == lighting_program_id) {
        draw_lighting_batch(buffer.buffer, count);
    } else if (effect && effect->composite) {
        draw_composite_batch(*effect, buffer.buffer, count);
    } else {
        // An unknown texture, one that cannot be prepared or one without a set drops the
        // batch without a message.
        const uint32_t texture = batch.key.texture ? batch.key.texture : default_texture;
        ResolvedTexture source;
        std::string ignored;
        const bool usable = resolve_texture(texture, source) && source.set &&
                            context.prepare_image_for_sampling(*source.image, ignored);
        if (usable && effect)
            draw_effect_batch(*effect, buffer.buffer, count, source.set);
        else if (usable)
            draw_plain_batch(buffer.buffer, count, source.set);
    }
    batch.clear();
}

}  // namespace tv::detail
