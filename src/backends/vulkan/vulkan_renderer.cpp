// vulkan_renderer.cpp: the Vulkan renderer's life: initialisation with its built-in programs,
// shut-down, swap-chain resizing and vsync, frames, and the factory.
#include "backends/vulkan/vulkan_renderer.h"

#include "core/shader_paths.h"

#include <cstring>
#include <filesystem>

namespace tv::detail {

// GPU objects are released by shutdown, which the display calls first; the context shuts
// itself down when it is destroyed.
VulkanRenderer::~VulkanRenderer() = default;

// Must run before window_flags() is read for the window's creation, as the flags are 0 until then.
void VulkanRenderer::configure_window() {
    sdl_window_flags = SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE;
}

uint32_t VulkanRenderer::window_flags() const { return sdl_window_flags; }

// Builds in order of dependence: the context first, then the layouts and the pool, then the
// modules and the pipelines made from them. A false return undoes nothing here; what was already
// made stays in the members.
bool VulkanRenderer::initialise(SDL_Window* w, std::string& error) {
    window = w;
    if (!context.initialise(window, error)) return false;
    if (!context.create_texture_descriptor_layout(texture_layout, error) ||
        !context.create_lighting_descriptor_layout(lighting_layout, error) ||
        !context.create_storage_descriptor_layout(storage_layout, error) ||
        !context.create_descriptor_pool(descriptor_pool, error))
        return false;

    // One known file locates the shader root, and each module loaded through `load` below is then
    // taken from that same root.
    const std::filesystem::path root = find_shader_root("vulkan/vulkan_2d.vert.spv");
    auto load = [&](const char* relative, VulkanShaderModule& out) {
        return context.load_shader_module(root / relative, out, error);
    };
    // The pipelines for one sample come last because they are built from the modules loaded just
    // before. set_vsync later looks for this entry.
    if (!load("vulkan/vulkan_2d.vert.spv", vertex_2d_module) ||
        !load("vulkan/vulkan_2d.frag.spv", fragment_2d_module) ||
        !load("vulkan/vulkan_2d_flat.vert.spv", vertex_2d_flat_module) ||
        !load("vulkan/vulkan_2d_flat.frag.spv", fragment_2d_flat_module) ||
        !load("vulkan/vulkan_2d_normal.frag.spv", fragment_2d_normal_module) ||
        !ensure_2d_pipelines(1, error))
        return false;
    if (!load("vulkan/vulkan_light_cull.comp.spv", light_cull_module) ||
        !context.create_compute_pipeline(light_cull_module, storage_layout, 20, light_cull_pipeline,
                                         error))
        return false;
    if (!load("vulkan/vulkan_fullscreen.vert.spv", fullscreen_vertex_module) ||
        !load("vulkan/vulkan_lighting.frag.spv", lighting_fragment_module) ||
        !load_3d_modules(error))
        return false;
    for (BuiltinEffect& e : effects) {
        // The composite layout has to exist before create_effect_pipelines runs below, and is made
        // only when an effect reads two textures.
        if (e.composite && !context.create_composite_descriptor_layout(composite_layout, error))
            return false;
        if (!load(e.file, e.fragment)) return false;
    }
    if (!create_effect_pipelines(error)) return false;

    // A single opaque white texel stands in where a draw has no texture of its own, since
    // multiplying by white leaves a colour unchanged.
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

// Waits for the GPU before destroying anything it may still read. The device is tested first
// because there is none when the context never came up. Pipelines go before their layouts, and the
// context goes last because the destroy calls work through it.
void VulkanRenderer::shutdown() {
    if (context.device) context.wait_device_idle();
    destroy_3d_resources();
    destroy_compute_resources();
    for (VulkanBuffer& b : vertex_buffer_pool) context.destroy_buffer(b);
    for (VulkanBuffer& b : retired_buffers) context.destroy_buffer(b);
    vertex_buffer_pool.clear();
    retired_buffers.clear();
    vertex_buffer_cursor = 0;

    // Descriptor sets of texture arrays are not freed one by one here, as destroying the pool
    // below releases them.
    auto drop_image = [&](VulkanImage& image, VulkanSampler& sampler) {
        context.destroy_sampler(sampler);
        context.destroy_image(image);
    };
    for (auto& [id, t] : texture_entries) destroy_texture_record(t);
    for (auto& [id, t] : texture_array_entries) drop_image(t.image, t.sampler);
    for (VulkanTexture& t : retired_textures) destroy_texture_record(t);
    for (VulkanTextureArray& t : retired_texture_arrays) drop_image(t.image, t.sampler);
    for (VulkanRenderTarget& t : retired_render_targets) destroy_target_record(t);
    for (auto& [id, t] : render_target_entries) destroy_target_record(t);
    texture_entries.clear();
    texture_array_entries.clear();
    retired_textures.clear();
    retired_texture_arrays.clear();
    retired_render_targets.clear();
    render_target_entries.clear();
    render_target_stack.clear();

    // Each table maps a sample count to its array of pipeline slots, so the inner loop covers all
    // blend and primitive combinations of one count.
    for (auto* table : {&pipelines_2d, &pipelines_2d_smooth, &pipelines_2d_normal}) {
        for (auto& [samples, slots] : *table) {
            for (VulkanGraphicsPipeline& p : slots) context.destroy_graphics_pipeline(p);
        }
        table->clear();
    }
    destroy_all_programs();
    destroy_effect_pipelines();

    context.destroy_shader_module(vertex_2d_module);
    context.destroy_shader_module(fragment_2d_module);
    context.destroy_shader_module(vertex_2d_flat_module);
    context.destroy_shader_module(fragment_2d_flat_module);
    context.destroy_shader_module(fragment_2d_normal_module);
    context.destroy_shader_module(light_cull_module);
    context.destroy_shader_module(fullscreen_vertex_module);
    context.destroy_shader_module(lighting_fragment_module);
    for (BuiltinEffect& e : effects) context.destroy_shader_module(e.fragment);

    // The sets go with their pool.
    composite_set = VK_NULL_HANDLE;
    lighting_storage_set = VK_NULL_HANDLE;
    context.destroy_descriptor_pool(descriptor_pool);
    context.destroy_descriptor_set_layout(texture_layout);
    context.destroy_descriptor_set_layout(lighting_layout);
    context.destroy_descriptor_set_layout(composite_layout);
    context.destroy_storage_descriptor_layout(storage_layout);
    context.shutdown();
    frame_open = false;
    window = nullptr;
}

// The size is stored even while a frame is open, but the swap chain is left alone until that frame
// ends. Two calls within one frame, 800x600 and then 1024x768, lead to one rebuild at 1024x768.
// True then means the request was accepted, not that the rebuild succeeded.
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

// The present mode is fixed when a swap chain is created, so a change needs a rebuild and is
// refused while a frame is open. Asking for the current setting succeeds without one.
bool VulkanRenderer::set_vsync(bool on) {
    if (frame_open) return false;
    if (on == vsync_enabled) return true;
    vsync_enabled = on;
    context.vsync = on;
    if (pending_width <= 0 || pending_height <= 0) return false;
    swapchain_dirty = false;
    if (!context.recreate_swapchain(pending_width, pending_height, error_message)) return false;
    // Looks the entry up with find, because operator[] would insert an empty one for a missing
    // sample count.
    auto entry = pipelines_2d.find(1);
    return context.is_valid() && entry != pipelines_2d.end() && entry->second[0].pipeline;
}

// Tests the mode the context really has as well as the request. FIFO with vsync switched off still
// reports false.
bool VulkanRenderer::vsync_active() const {
    return vsync_enabled && (context.present_mode == VK_PRESENT_MODE_FIFO_KHR ||
                             context.present_mode == VK_PRESENT_MODE_FIFO_RELAXED_KHR);
}

// Clearing the flag before the attempt makes it one try per request. A failure is left in
// error_message only. Callers must have no frame open.
void VulkanRenderer::rebuild_pending_swapchain() {
    if (!swapchain_dirty || pending_width <= 0 || pending_height <= 0) return;
    swapchain_dirty = false;
    context.recreate_swapchain(pending_width, pending_height, error_message);
}

// Called from begin_frame once the context has started the new frame, since the frame recorded
// before may have used these objects.
void VulkanRenderer::release_retired() {
    for (VulkanBuffer& b : retired_buffers) context.destroy_buffer(b);
    for (VulkanTexture& t : retired_textures) destroy_texture_record(t);
    for (VulkanTextureArray& t : retired_texture_arrays) {
        // The pool lives on between frames, so the set must be handed back here, unlike in
        // shutdown, where it goes with the pool.
        context.free_descriptor_set(descriptor_pool, t.descriptor_set);
        context.destroy_sampler(t.sampler);
        context.destroy_image(t.image);
    }
    for (VulkanRenderTarget& t : retired_render_targets) destroy_target_record(t);
    retired_buffers.clear();
    retired_textures.clear();
    retired_texture_arrays.clear();
    retired_render_targets.clear();
    release_retired_programs();
    for (DynamicVulkanComputeProgram& p : retired_compute_programs) destroy_compute_program(p);
    retired_compute_programs.clear();
}

bool VulkanRenderer::begin_frame(std::string& error) {
    if (frame_open) {
        // A frame still being recorded is simply continued. If the flag is set but recording has
        // stopped, the flag is out of date and a new frame is started.
        if (context.recording) return true;
        frame_open = false;
    }
    // Has to happen before the context starts the frame, while no commands depend on the old swap
    // chain.
    rebuild_pending_swapchain();
    frame_open = context.begin_frame(error);
    if (!frame_open) return false;
    // A new frame starts with no offscreen pass open; the stack follows the context's.
    render_target_stack.clear();
    vertex_buffer_cursor = 0;
    release_retired();
    carry_ringed_contents();
    // The frame sets went back with the frame start: the lighting set is written anew.
    lighting_storage_set = VK_NULL_HANDLE;
    lighting_storage_stale = true;
    return true;
}

// Stricter than begin_frame, as it also asks for frame_active. The flag is cleared first, or
// begin_frame could return early on a frame that is recording but not active.
bool VulkanRenderer::ensure_frame_open(std::string& error) {
    if (frame_open && context.frame_active && context.recording) return true;
    frame_open = false;
    return begin_frame(error);
}

bool VulkanRenderer::end_frame(std::string& error) {
    if (!frame_open) {
        rebuild_pending_swapchain();
        return true;
    }
    // Batched 2D vertices must be recorded while the frame is still open. The flag is then cleared
    // before the context ends the frame, so a failed end does not leave it looking open, and the
    // pending rebuild runs either way.
    flush_2d();
    frame_open = false;
    bool ok = context.end_frame(error);
    render_target_stack.clear();
    rebuild_pending_swapchain();
    return ok;
}

// Ends a frame the caller left open, so a separate end_frame call is optional. With no return
// value, errors stay in error_message.
void VulkanRenderer::present() {
    if (frame_open) {
        flush_2d();
        context.end_frame(error_message);
        frame_open = false;
        render_target_stack.clear();
    } else if (context.host_present) {
        // Nothing new was drawn: a host-copy frame still waiting is shown now.
        context.wait_submitted_frame(error_message);
    }
    rebuild_pending_swapchain();
}

void VulkanRenderer::wait_idle() {
    flush_2d();
    if (context.device) context.wait_device_idle();
}

// No native handle is offered for this backend; vulkan_context() gives access to the context
// instead.
void* VulkanRenderer::native_context() const { return nullptr; }

bool VulkanRenderer::software_device() const { return context.cpu_device; }

// Points at a member, so it is non-null even before initialise, stays owned by the renderer and
// must not outlive it.
VulkanContext* VulkanRenderer::vulkan_context() { return &context; }

std::unique_ptr<Renderer> create_vulkan_renderer() { return make_renderer<VulkanRenderer>(); }

}  // namespace tv::detail
