// vulkan_renderer.cpp: the Vulkan renderer's life: initialisation with its built-in programs,
// shut-down, swap-chain resizing and vsync, frames, and the factory.
#include "backends/vulkan/vulkan_renderer.h"

#include "core/shader_paths.h"

#include <cstring>
#include <filesystem>

namespace tv::detail {

namespace {

// The screen effects with their files and parameter-block sizes, in the order their pipelines
// are built; bloom composite comes last, after its two-texture layout exists.
struct EffectRow {
    const char* name;
    const char* file;
    uint32_t id;
    uint32_t push_bytes;
};
constexpr EffectRow effect_rows[] = {
    {"vignette", "vulkan/vulkan_vignette.frag.spv", 0x80000002u, 12},
    {"colour-adjust", "vulkan/vulkan_colour_adjust.frag.spv", 0x80000006u, 16},
    {"pixelate", "vulkan/vulkan_pixelate.frag.spv", 0x80000008u, 16},
    {"radial-blur", "vulkan/vulkan_radial_blur.frag.spv", 0x80000009u, 16},
    {"heat-haze", "vulkan/vulkan_heat_haze.frag.spv", 0x8000000Au, 12},
    {"shockwave", "vulkan/vulkan_shockwave.frag.spv", 0x8000000Du, 20},
    {"chromatic-aberration", "vulkan/vulkan_chromatic_aberration.frag.spv", 0x80000007u, 4},
    {"crt", "vulkan/vulkan_crt.frag.spv", 0x8000000Bu, 20},
    {"dither", "vulkan/vulkan_dither.frag.spv", 0x8000000Cu, 16},
    {"film-grain", "vulkan/vulkan_film_grain.frag.spv", 0x8000000Eu, 8},
    {"bloom-bright", "vulkan/vulkan_bright_pass.frag.spv", 0x80000003u, 4},
    {"bloom-blur", "vulkan/vulkan_blur.frag.spv", 0x80000004u, 32},
    {"bloom-composite", "vulkan/vulkan_composite.frag.spv", composite_program_id, 4},
};

uint32_t bits(float f) {
    uint32_t u = 0;
    static_assert(sizeof(u) == sizeof(f), "32-bit floats");
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

// The parameter defaults of each effect, as 32-bit fields in block order.
void set_effect_defaults(BuiltinEffect& e) {
    e.params.fill(0);
    switch (e.id) {
    case 0x80000004u:
        e.params[6] = bits(1.0f);
        break; // bloom blur: opacity
    case 0x80000006u:
        e.params[1] = e.params[2] = bits(1.0f);
        break; // contrast, saturation
    case 0x80000008u:
        e.params[2] = e.params[3] = bits(8.0f);
        break; // pixel size
    case 0x80000009u:
        e.params[0] = e.params[1] = bits(0.5f);
        e.params[2] = bits(0.25f);
        e.params[3] = 8; // samples, an integer
        break;
    case 0x8000000Au:
        e.params[0] = bits(0.008f);
        e.params[1] = bits(24.0f);
        break;
    case 0x8000000Bu:
        e.params[2] = bits(4.0f);
        e.params[3] = bits(0.35f);
        e.params[4] = bits(0.18f);
        break;
    case 0x8000000Cu:
        e.params[2] = bits(1.0f);
        e.params[3] = bits(4.0f);
        break;
    case 0x8000000Du:
        e.params[0] = e.params[1] = bits(0.5f);
        e.params[2] = bits(0.25f);
        e.params[3] = bits(0.08f);
        e.params[4] = bits(0.025f);
        break;
    case 0x8000000Eu:
        e.params[0] = bits(0.08f);
        break;
    default:
        break;
    }
}

} // namespace

VulkanRenderer::VulkanRenderer() {
    for (const EffectRow& row : effect_rows) {
        BuiltinEffect e;
        e.name = row.name;
        e.file = row.file;
        e.id = row.id;
        e.push_bytes = row.push_bytes;
        e.composite = row.id == composite_program_id;
        e.premultiplied = row.id == 0x80000004u;
        set_effect_defaults(e);
        effects.push_back(e);
    }
}

// GPU objects are released by shutdown, which the display calls first; the context shuts
// itself down when it is destroyed.
VulkanRenderer::~VulkanRenderer() = default;

void VulkanRenderer::configure_window() {
    sdl_window_flags = SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE;
}

uint32_t VulkanRenderer::window_flags() const { return sdl_window_flags; }

BuiltinEffect* VulkanRenderer::find_effect(uint32_t id) {
    for (BuiltinEffect& e : effects) {
        if (e.id == id)
            return &e;
    }
    return nullptr;
}

bool VulkanRenderer::initialise(SDL_Window* w, std::string& error) {
    window = w;
    if (!context.initialise(window, error))
        return false;
    if (!context.create_texture_descriptor_layout(texture_layout, error) ||
        !context.create_lighting_descriptor_layout(lighting_layout, error) ||
        !context.create_storage_descriptor_layout(storage_layout, error) ||
        !context.create_descriptor_pool(descriptor_pool, error))
        return false;

    const std::filesystem::path root = find_shader_root("vulkan/vulkan_2d.vert.spv");
    auto load = [&](const char* relative, VulkanShaderModule& out) {
        return context.load_shader_module(root / relative, out, error);
    };
    if (!load("vulkan/vulkan_2d.vert.spv", vertex_2d_module) ||
        !load("vulkan/vulkan_2d.frag.spv", fragment_2d_module) || !ensure_2d_pipelines(1, error))
        return false;
    if (!load("vulkan/vulkan_light_cull.comp.spv", light_cull_module) ||
        !context.create_compute_pipeline(light_cull_module, storage_layout, 20, light_cull_pipeline,
                                         error))
        return false;
    if (!load("vulkan/vulkan_fullscreen.vert.spv", fullscreen_vertex_module) ||
        !load("vulkan/vulkan_lighting.frag.spv", lighting_fragment_module) ||
        !context.create_graphics_pipeline(fullscreen_vertex_module, lighting_fragment_module,
                                          lighting_layout, PrimitiveType::TriangleFan,
                                          lighting_pipeline, error, &storage_layout, 32))
        return false;
    for (BuiltinEffect& e : effects) {
        if (e.composite && !context.create_composite_descriptor_layout(composite_layout, error))
            return false;
        if (!load(e.file, e.fragment))
            return false;
    }
    for (BuiltinEffect& e : effects) {
        const VulkanDescriptorSetLayout& layout = e.composite ? composite_layout : texture_layout;
        if (!context.create_graphics_pipeline(fullscreen_vertex_module, e.fragment, layout,
                                              PrimitiveType::TriangleFan, e.pipeline, error,
                                              nullptr, e.push_bytes, false, e.premultiplied))
            return false;
    }

    TextureDesc white;
    white.width = white.height = 1;
    const uint8_t texel[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ResolvedTexture resolved;
    if (!create_texture(white, default_texture) || !resolve_texture(default_texture, resolved) ||
        !context.upload_image_rgba(*resolved.image, 1, 1, texel, error_message)) {
        error = error_message;
        return false;
    }
    return true;
}

void VulkanRenderer::shutdown() {
    if (context.device)
        context.wait_device_idle();
    for (VulkanBuffer& b : vertex_buffer_pool)
        context.destroy_buffer(b);
    for (VulkanBuffer& b : retired_buffers)
        context.destroy_buffer(b);
    vertex_buffer_pool.clear();
    retired_buffers.clear();
    vertex_buffer_cursor = 0;

    auto drop_image = [&](VulkanImage& image, VulkanSampler& sampler) {
        context.destroy_sampler(sampler);
        context.destroy_image(image);
    };
    for (auto& [id, t] : texture_entries)
        drop_image(t.image, t.sampler);
    for (auto& [id, t] : texture_array_entries)
        drop_image(t.image, t.sampler);
    for (VulkanTexture& t : retired_textures)
        drop_image(t.image, t.sampler);
    for (VulkanTextureArray& t : retired_texture_arrays)
        drop_image(t.image, t.sampler);
    auto drop_target = [&](VulkanRenderTarget& t) {
        context.destroy_sampler(t.sampler);
        context.destroy_framebuffer(t.framebuffer);
        context.destroy_image(t.colour);
        context.destroy_image(t.depth);
        context.destroy_image(t.msaa_colour);
    };
    for (VulkanRenderTarget& t : retired_render_targets)
        drop_target(t);
    for (auto& [id, t] : render_target_entries)
        drop_target(t);
    texture_entries.clear();
    texture_array_entries.clear();
    retired_textures.clear();
    retired_texture_arrays.clear();
    retired_render_targets.clear();
    render_target_entries.clear();
    render_target_stack.clear();

    for (auto& [samples, slots] : pipelines_2d) {
        for (VulkanGraphicsPipeline& p : slots)
            context.destroy_graphics_pipeline(p);
    }
    pipelines_2d.clear();
    for (BuiltinEffect& e : effects) {
        context.destroy_graphics_pipeline(e.pipeline);
        context.destroy_graphics_pipeline(e.additive_pipeline);
    }
    context.destroy_graphics_pipeline(lighting_pipeline);
    context.destroy_compute_pipeline(light_cull_pipeline);

    context.destroy_shader_module(vertex_2d_module);
    context.destroy_shader_module(fragment_2d_module);
    context.destroy_shader_module(light_cull_module);
    context.destroy_shader_module(fullscreen_vertex_module);
    context.destroy_shader_module(lighting_fragment_module);
    for (BuiltinEffect& e : effects)
        context.destroy_shader_module(e.fragment);

    // The sets go with their pool.
    composite_set = VK_NULL_HANDLE;
    context.destroy_descriptor_pool(descriptor_pool);
    context.destroy_descriptor_set_layout(texture_layout);
    context.destroy_descriptor_set_layout(lighting_layout);
    context.destroy_descriptor_set_layout(composite_layout);
    context.destroy_storage_descriptor_layout(storage_layout);
    context.shutdown();
    frame_open = false;
    window = nullptr;
}

bool VulkanRenderer::resize(int width, int height, std::string& error) {
    if (width <= 0 || height <= 0) {
        error = "Invalid Vulkan viewport dimensions.";
        return false;
    }
    pending_width = width;
    pending_height = height;
    if (frame_open) {
        swapchain_dirty = true;
        return true;
    }
    swapchain_dirty = false;
    if (!context.recreate_swapchain(width, height, error_message)) {
        error = error_message;
        return false;
    }
    return true;
}

bool VulkanRenderer::set_vsync(bool on) {
    if (frame_open)
        return false;
    if (on == vsync_enabled)
        return true;
    vsync_enabled = on;
    context.vsync = on;
    if (pending_width <= 0 || pending_height <= 0)
        return false;
    swapchain_dirty = false;
    if (!context.recreate_swapchain(pending_width, pending_height, error_message))
        return false;
    auto entry = pipelines_2d.find(1);
    return context.is_valid() && entry != pipelines_2d.end() && entry->second[0].pipeline;
}

bool VulkanRenderer::vsync_active() const {
    return vsync_enabled && (context.present_mode == VK_PRESENT_MODE_FIFO_KHR ||
                             context.present_mode == VK_PRESENT_MODE_FIFO_RELAXED_KHR);
}

void VulkanRenderer::rebuild_pending_swapchain() {
    if (!swapchain_dirty || pending_width <= 0 || pending_height <= 0)
        return;
    swapchain_dirty = false;
    context.recreate_swapchain(pending_width, pending_height, error_message);
}

void VulkanRenderer::release_retired() {
    for (VulkanBuffer& b : retired_buffers)
        context.destroy_buffer(b);
    for (VulkanTexture& t : retired_textures)
        destroy_texture_record(t);
    for (VulkanTextureArray& t : retired_texture_arrays) {
        context.free_descriptor_set(descriptor_pool, t.descriptor_set);
        context.destroy_sampler(t.sampler);
        context.destroy_image(t.image);
    }
    for (VulkanRenderTarget& t : retired_render_targets)
        destroy_target_record(t);
    retired_buffers.clear();
    retired_textures.clear();
    retired_texture_arrays.clear();
    retired_render_targets.clear();
}

bool VulkanRenderer::begin_frame(std::string& error) {
    if (frame_open) {
        if (context.recording)
            return true;
        frame_open = false;
    }
    rebuild_pending_swapchain();
    frame_open = context.begin_frame(error);
    if (!frame_open)
        return false;
    // A new frame starts with no offscreen pass open; the stack follows the context's.
    render_target_stack.clear();
    vertex_buffer_cursor = 0;
    release_retired();
    return true;
}

bool VulkanRenderer::ensure_frame_open(std::string& error) {
    if (frame_open && context.frame_active && context.recording)
        return true;
    frame_open = false;
    return begin_frame(error);
}

bool VulkanRenderer::end_frame(std::string& error) {
    if (!frame_open) {
        rebuild_pending_swapchain();
        return true;
    }
    flush_2d();
    frame_open = false;
    bool ok = context.end_frame(error);
    render_target_stack.clear();
    rebuild_pending_swapchain();
    return ok;
}

void VulkanRenderer::present() {
    if (frame_open) {
        flush_2d();
        context.end_frame(error_message);
        frame_open = false;
        render_target_stack.clear();
    }
    rebuild_pending_swapchain();
}

void VulkanRenderer::wait_idle() {
    flush_2d();
    if (context.device)
        context.wait_device_idle();
}

void* VulkanRenderer::native_context() const { return nullptr; }

VulkanContext* VulkanRenderer::vulkan_context() { return &context; }

uint64_t VulkanRenderer::pipelines_created() const { return context.graphics_pipeline_count; }

bool VulkanRenderer::supports_parallel_recording() const { return true; }

std::unique_ptr<Renderer> create_vulkan_renderer() { return make_renderer<VulkanRenderer>(); }

} // namespace tv::detail
