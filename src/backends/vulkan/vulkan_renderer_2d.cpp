// vulkan_renderer_2d.cpp: the 2D batch of the Vulkan renderer: merging runs, the per-flush
// vertex buffers, the plain 2D pipelines per sample count, the routing to the effects, and the
// clip rectangle as a scissor.
#include "backends/vulkan/vulkan_renderer.h"

#include "core/display_internal.h"
#include "core/gl2d.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tv::detail {

namespace {

struct SlotRecipe {
    PrimitiveType primitive;
    bool additive;
    int blend_2d;
};

// Slots 0 to 4 come with the entry; 5 to 9 on first use.
constexpr SlotRecipe slot_recipes[10] = {
    {PrimitiveType::Points, false, 0},      {PrimitiveType::Lines, false, 0},
    {PrimitiveType::LineLoop, false, 0},    {PrimitiveType::Triangles, false, 0},
    {PrimitiveType::TriangleFan, false, 0}, {PrimitiveType::Points, true, 0},
    {PrimitiveType::Triangles, true, 0},    {PrimitiveType::Triangles, false, 1},
    {PrimitiveType::Triangles, false, 2},   {PrimitiveType::Triangles, false, 3},
};

int slot_for(int batch_class, BlendMode mode) {
    if (batch_class == 0)
        return mode == BlendMode::Additive ? 5 : 0;
    if (batch_class == 1)
        return 1;
    switch (mode) {
    case BlendMode::Additive:
        return 6;
    case BlendMode::Multiply:
        return 7;
    case BlendMode::Screen:
        return 8;
    case BlendMode::Premultiplied:
        return 9;
    default:
        return 3;
    }
}

// Whole points, lines and triangles: a multiple of 6. Half a full batch: each submission is a
// hand-over to the driver's queue thread, so fewer are faster, but a full batch in one piece
// lets the driver's memory go back to the system at each frame's end and fault in again.
constexpr uint32_t cpu_piece_vertices = 32766;

void ortho_2d(int width, int height, float* m) {
    const float ox = screen_offset_x(), oy = screen_offset_y();
    std::fill(m, m + 16, 0.0f);
    m[0] = width > 0 ? 2.0f / static_cast<float>(width) : 0.0f;
    m[5] = height > 0 ? -2.0f / static_cast<float>(height) : 0.0f;
    m[10] = -1.0f;
    m[12] = width > 0 ? (ox + ox) / static_cast<float>(width) - 1.0f : -1.0f;
    m[13] = height > 0 ? 1.0f - (oy + oy) / static_cast<float>(height) : 1.0f;
    m[15] = 1.0f;
}

} // namespace

bool VulkanRenderer::ensure_2d_pipelines(int samples, std::string& error) {
    if (pipelines_2d.count(samples))
        return true;
    std::array<VulkanGraphicsPipeline, 10> slots{};
    for (int i = 0; i < 5; ++i) {
        if (!context.create_graphics_pipeline(vertex_2d_flat_module, fragment_2d_flat_module,
                                              texture_layout, slot_recipes[i].primitive, slots[i],
                                              error, nullptr, 0, false, false, false, false, 0,
                                              samples)) {
            for (VulkanGraphicsPipeline& p : slots)
                context.destroy_graphics_pipeline(p);
            return false;
        }
    }
    pipelines_2d[samples] = slots;
    return true;
}

bool VulkanRenderer::initialise_2d() {
    auto entry = pipelines_2d.find(1);
    return entry != pipelines_2d.end() && entry->second[4].pipeline;
}

void VulkanRenderer::shutdown_2d() {
    flush_2d();
    batch_vertices.clear();
    batch_vertices.shrink_to_fit();
}

bool VulkanRenderer::begin_2d(int width, int height) {
    if (!ensure_frame_open(error_message))
        return false;
    view_width = width;
    view_height = height;
    float m[16];
    ortho_2d(width, height, m);
    if (current_program == 0 && std::equal(m, m + 16, projection_2d))
        return true;
    flush_2d();
    current_program = 0;
    std::memcpy(projection_2d, m, sizeof(m));
    return true;
}

bool VulkanRenderer::begin_shader_2d(uint32_t program, int width, int height) {
    flush_2d();
    if (!ensure_frame_open(error_message))
        return false;
    if (width <= 0 || height <= 0)
        return false;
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
    ortho_2d(width, height, m);
    return set_shader_mat4(program, "uProjection", m);
}

// With the flag on, alpha blending of triangles takes the premultiplied slot, as BlendMode 4.
void VulkanRenderer::set_premultiplied_alpha(bool on) {
    if (on == premultiplied_alpha)
        return;
    flush_2d();
    premultiplied_alpha = on;
}

void VulkanRenderer::set_blend_mode(BlendMode mode) {
    if (mode == blend_mode)
        return;
    flush_2d();
    blend_mode = mode;
}

bool VulkanRenderer::clear_frame(float r, float g, float b, float a) {
    flush_2d();
    if (!frame_open && !ensure_frame_open(error_message))
        return false;
    return context.clear_active_frame(r, g, b, a, error_message);
}

void VulkanRenderer::submit_2d(PrimitiveType type, const Vertex2D* vertices, int count,
                               uint32_t texture) {
    if (!vertices || count <= 0 || !frame_open)
        return;
    if (texture == 0)
        texture = default_texture;
    int cls = 0;
    uint64_t n = static_cast<uint64_t>(count);
    switch (type) {
    case PrimitiveType::Triangles:
        cls = 3;
        break;
    case PrimitiveType::TriangleFan:
        if (count < 3 || count > 715827884)
            return;
        cls = 3;
        n = 3 * (n - 2);
        break;
    case PrimitiveType::Lines:
        cls = 1;
        break;
    case PrimitiveType::LineLoop:
        if (count < 2 || count > 1073741823)
            return;
        cls = 1;
        n = 2 * n;
        break;
    default:
        cls = 0;
        break;
    }
    // A normal pass colours every vertex of a call alike, with alpha -1.
    const bool normal = vertices[0].a < 0.0f;
    const bool fits = !batch_vertices.empty() && batch_texture == texture && batch_class == cls &&
                      batch_program == current_program && batch_normal == normal &&
                      batch_vertices.size() + n <= static_cast<uint64_t>(batch_vertex_limit);
    if (!fits) {
        const bool full = !batch_vertices.empty() &&
                          batch_vertices.size() + n > static_cast<uint64_t>(batch_vertex_limit);
        if (!batch_vertices.empty())
            flush_2d();
        // Drawing goes on past a full batch: the queue starts on it while the next is built,
        // and the driver's per-submission working memory stays the size of one batch.
        if (full)
            context.submit_and_continue(error_message);
        batch_class = cls;
        batch_texture = texture;
        batch_program = current_program;
        batch_smooth = false;
        batch_normal = normal;
    }
    // A batch whose primitives each have one colour is drawn by the flat-colour build.
    if (!batch_smooth)
        batch_smooth = !flat_colours(type, vertices, count);
    PrimitiveType decomposed = PrimitiveType::Points;
    append_decomposed_vertices(type, vertices, count, decomposed, batch_vertices);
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
    if (!ensure_2d_pipelines(samples, error_message))
        return;
    const BlendMode mode = premultiplied_alpha && blend_mode == BlendMode::Alpha
                               ? BlendMode::Premultiplied
                               : blend_mode;
    const int slot = slot_for(batch_class, mode);
    // A normal pass's colour is one per call, so it needs no flat build of its own.
    auto& table = batch_normal   ? pipelines_2d_normal
                  : batch_smooth ? pipelines_2d_smooth
                                 : pipelines_2d;
    VulkanGraphicsPipeline& p = table[samples][slot];
    const SlotRecipe& recipe = slot_recipes[slot];
    const bool flat = !batch_normal && !batch_smooth;
    if (p.pipeline ||
        context.create_graphics_pipeline(
            flat ? vertex_2d_flat_module : vertex_2d_module,
            batch_normal   ? fragment_2d_normal_module
            : batch_smooth ? fragment_2d_module
                           : fragment_2d_flat_module,
            texture_layout, recipe.primitive, p, error_message, nullptr, 0, false, false,
            recipe.additive, false, 0, samples, false, false, recipe.blend_2d)) {
        // A software rasteriser gets a long batch in pieces, each started while the next is
        // recorded; its per-submission memory then stays small enough for the C allocator to
        // keep between frames instead of faulting it in anew each time.
        const uint32_t piece = context.cpu_device ? cpu_piece_vertices : count;
        for (uint32_t first = 0; first < count; first += piece) {
            if (first > 0)
                context.submit_and_continue(error_message);
            context.record_vertex_draw(p.pipeline, p.layout, vertices, set,
                                       std::min(piece, count - first),
                                       static_cast<PrimitiveType>(batch_class), projection_2d,
                                       error_message, first);
        }
    }
}

void VulkanRenderer::flush_2d() {
    if (batch_vertices.empty() || !frame_open)
        return;
    if (clip_rect.enabled) {
        const float ew = static_cast<float>(context.pass_extent.width);
        const float eh = static_cast<float>(context.pass_extent.height);
        const float sx = view_width > 0 ? ew / static_cast<float>(view_width) : 1.0f;
        const float sy = view_height > 0 ? eh / static_cast<float>(view_height) : 1.0f;
        const float ox = screen_offset_x(), oy = screen_offset_y();
        const auto iw = static_cast<int64_t>(context.pass_extent.width);
        const auto ih = static_cast<int64_t>(context.pass_extent.height);
        const int64_t left =
            std::clamp<int64_t>(static_cast<int64_t>((ox + clip_rect.x) * sx), 0, iw);
        const int64_t top =
            std::clamp<int64_t>(static_cast<int64_t>((oy + clip_rect.y) * sy), 0, ih);
        const auto right =
            static_cast<int64_t>(((clip_rect.x + clip_rect.width) + ox) * sx + 0.999f);
        const auto bottom =
            static_cast<int64_t>(((clip_rect.y + clip_rect.height) + oy) * sy + 0.999f);
        const int64_t w = right < left ? 0 : std::min(right, iw) - left;
        const int64_t h = bottom < top ? 0 : std::min(bottom, ih) - top;
        context.scissor = VkRect2D{{static_cast<int32_t>(left), static_cast<int32_t>(top)},
                                   {static_cast<uint32_t>(w), static_cast<uint32_t>(h)}};
        context.scissor_enabled = true;
    }

    const auto count = static_cast<uint32_t>(batch_vertices.size());
    const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(Vertex2D);
    if (vertex_buffer_cursor == vertex_buffer_pool.size())
        vertex_buffer_pool.emplace_back();
    VulkanBuffer& buffer = vertex_buffer_pool[vertex_buffer_cursor++];
    if (buffer.size < bytes) {
        uint64_t size = std::max<uint64_t>(buffer.size, 2048);
        while (size < bytes)
            size *= 2;
        context.destroy_buffer(buffer);
        if (!context.create_buffer(size, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                       VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                   buffer, error_message)) {
            batch_vertices.clear();
            return;
        }
    }
    if (!context.upload_buffer(buffer, batch_vertices.data(), bytes, error_message)) {
        batch_vertices.clear();
        return;
    }

    auto user = program_entries.find(batch_program);
    BuiltinEffect* effect = find_effect(batch_program);
    if (user != program_entries.end()) {
        draw_user_batch(user->second, buffer.buffer, count);
    } else if (batch_program == lighting_program_id) {
        draw_lighting_batch(buffer.buffer, count);
    } else if (effect && effect->composite) {
        draw_composite_batch(*effect, buffer.buffer, count);
    } else {
        // An unknown texture, one that cannot be prepared or one without a set drops the
        // batch without a message.
        const uint32_t texture = batch_texture ? batch_texture : default_texture;
        ResolvedTexture source;
        std::string ignored;
        const bool usable = resolve_texture(texture, source) && source.set &&
                            context.prepare_image_for_sampling(*source.image, ignored);
        if (usable && effect)
            draw_effect_batch(*effect, buffer.buffer, count, source.set);
        else if (usable)
            draw_plain_batch(buffer.buffer, count, source.set);
    }
    batch_vertices.clear();
}

} // namespace tv::detail
