// d3d12_renderer_targets.cpp: render targets of the Direct3D 12 renderer: colour textures with
// their views, depth and multisampled buffers of 3D targets, the target stack and read-backs.
#include "backends/d3d12/d3d12_renderer.h"

#include <cstring>

namespace tv::detail {

namespace {

// Gives out a descriptor slot, reusing the last one returned before touching a new one. With limit
// 4, next at 2 and slot 0 on the free list, calls give 0, 2, 3 and then false.
bool take_slot(std::vector<uint32_t>& free_slots, uint32_t& next, uint32_t limit, uint32_t& slot) {
    if (!free_slots.empty()) {
        slot = free_slots.back();
        free_slots.pop_back();
        return true;
    }
    if (next >= limit) return false;
    slot = next++;
    return true;
}

// A format supports a sample count when the device reports at least one quality level for it; a
// failed query counts as unsupported.
bool samples_supported(ID3D12Device* device, DXGI_FORMAT format, UINT samples) {
    D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS levels{};
    levels.Format = format;
    levels.SampleCount = samples;
    levels.Flags = D3D12_MULTISAMPLE_QUALITY_LEVELS_FLAG_NONE;
    return SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS, &levels,
                                                 sizeof levels)) &&
           levels.NumQualityLevels > 0;
}

// One mip level and a fixed clear value. Clears that use this same value can take the fast path,
// so it should match what the target is cleared to.
HRESULT create_target_buffer(ID3D12Device* device, int width, int height, DXGI_FORMAT format,
                             int samples, D3D12_RESOURCE_FLAGS flags, D3D12_RESOURCE_STATES state,
                             const D3D12_CLEAR_VALUE& clear, ID3D12Resource** out) {
    return d3d12_create_texture_2d(device, width, height, format, 1, samples, flags, state, &clear,
                                   out);
}

}  // namespace

// The view's address is the heap start plus slot times increment; with an increment of 32, slot 3
// lies 96 bytes in. The increment differs between devices, so it is queried when the heap is made.
D3D12_CPU_DESCRIPTOR_HANDLE D3D12Renderer::target_rtv(const D3D12RenderTarget& target) const {
    D3D12_CPU_DESCRIPTOR_HANDLE h = rtv_heap->GetCPUDescriptorHandleForHeapStart();
    h.ptr += static_cast<SIZE_T>(target.rtv_slot) * rtv_increment;
    return h;
}

// Meaningful only for targets with a depth buffer: dsv_heap is first made by
// create_render_target_3d, and callers check target.depth beforehand.
D3D12_CPU_DESCRIPTOR_HANDLE D3D12Renderer::target_dsv(const D3D12RenderTarget& target) const {
    D3D12_CPU_DESCRIPTOR_HANDLE h = dsv_heap->GetCPUDescriptorHandleForHeapStart();
    h.ptr += static_cast<SIZE_T>(target.dsv_slot) * dsv_increment;
    return h;
}

// Gives 1 for the window and for a target that no longer exists, so the caller always has a usable
// sample count.
int D3D12Renderer::active_sample_count() const {
    if (active_target == 0) return 1;
    auto found = render_targets.find(active_target);
    return found == render_targets.end() ? 1 : found->second.samples;
}

// Makes a single-sampled colour target: an RGBA8 texture that can also be sampled, plus a view in
// the shared heap. Both ids stay 0 unless everything succeeds.
bool D3D12Renderer::create_render_target(int width, int height, uint32_t& texture_id,
                                         uint32_t& framebuffer_id) {
    texture_id = framebuffer_id = 0;
    if (width <= 0 || height <= 0 || !context.device) return false;
    // The heap is made on first use with room for target_slots views and then kept for later
    // targets.
    if (!rtv_heap) {
        D3D12_DESCRIPTOR_HEAP_DESC desc{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, target_slots,
                                        D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
        if (FAILED(context.device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&rtv_heap)))) {
            rtv_heap = nullptr;
            return false;
        }
        rtv_increment =
            context.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
    }
    uint32_t slot;
    // The slot is taken before the texture is made, so a full heap fails without creating
    // anything. Every failure after this must give the slot back.
    if (!take_slot(free_rtv_slots, next_rtv_slot, target_slots, slot)) return false;
    TextureDesc desc;
    desc.width = width;
    desc.height = height;
    desc.filter = TextureFilter::Linear;
    desc.render_target = true;
    desc.anisotropy = 1.0f;
    desc.mipmaps = false;
    uint32_t texture = 0;
    if (!create_texture_impl(desc, DXGI_FORMAT_R8G8B8A8_UNORM, 1, true, texture)) {
        free_rtv_slots.push_back(slot);
        return false;
    }
    auto record = textures.find(texture);
    if (record == textures.end()) {
        free_rtv_slots.push_back(slot);
        return false;
    }
    D3D12RenderTarget target;
    target.texture_id = texture;
    target.rtv_slot = slot;
    target.width = width;
    target.height = height;
    // With no description the view takes its format and size from the resource itself.
    context.device->CreateRenderTargetView(record->second.resource, nullptr, target_rtv(target));
    framebuffer_id = next_render_target_id++;
    // Id 0 stands for the window, so the counter skips it when it wraps.
    if (next_render_target_id == 0) next_render_target_id = 1;
    render_targets[framebuffer_id] = target;
    texture_id = texture;
    return true;
}

// Builds on create_render_target, adding a depth buffer and, for two or more samples, a
// multisampled colour buffer. samples is both request and answer: it comes back as the count used.
bool D3D12Renderer::create_render_target_3d(int width, int height, int& samples,
                                            uint32_t& texture_id, uint32_t& framebuffer_id) {
    texture_id = framebuffer_id = 0;
    // Finds the largest power of two within the request, at most 8: 6 gives 1, 2, 4 and stops
    // because 8 exceeds 6, while 16 stops at 8. Zero or less gives 1.
    int s = 1;
    while (s * 2 <= samples && s < 8) s *= 2;
    // Colour and depth must share one sample count, so it is halved until both formats support it.
    // From 2 it drops to 1, which ends the loop and needs no query.
    while (s >= 2 && context.device &&
           !(samples_supported(context.device, DXGI_FORMAT_R8G8B8A8_UNORM, s) &&
             samples_supported(context.device, DXGI_FORMAT_D32_FLOAT, s)))
        s /= 2;
    samples = s;
    uint32_t texture = 0, framebuffer = 0;
    if (!create_render_target(width, height, texture, framebuffer)) return false;
    // Removes the half-built target through the normal destroy path. That path frees a depth slot
    // only when target.depth is set, so failures before that point return the slot themselves.
    auto undo = [&] {
        destroy_render_target(texture, framebuffer);
        return false;
    };
    if (!dsv_heap) {
        D3D12_DESCRIPTOR_HEAP_DESC desc{D3D12_DESCRIPTOR_HEAP_TYPE_DSV, target_slots,
                                        D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
        if (FAILED(context.device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&dsv_heap)))) {
            dsv_heap = nullptr;
            return undo();
        }
        dsv_increment =
            context.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_DSV);
    }
    uint32_t dsv_slot;
    if (!take_slot(free_dsv_slots, next_dsv_slot, target_slots, dsv_slot)) return undo();
    D3D12_CLEAR_VALUE depth_clear{};
    depth_clear.Format = DXGI_FORMAT_D32_FLOAT;
    // The depth buffer's fast clear value is 1, the far end of the viewport's 0 to 1 range.
    depth_clear.DepthStencil.Depth = 1.0f;
    depth_clear.DepthStencil.Stencil = 0;
    ID3D12Resource* depth = nullptr;
    if (FAILED(create_target_buffer(context.device, width, height, DXGI_FORMAT_D32_FLOAT, s,
                                    D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL,
                                    D3D12_RESOURCE_STATE_DEPTH_WRITE, depth_clear, &depth))) {
        // The target has no depth yet, so destroying it would not return this slot.
        free_dsv_slots.push_back(dsv_slot);
        return undo();
    }
    D3D12RenderTarget& target = render_targets[framebuffer];
    target.dsv_slot = dsv_slot;
    D3D12_DEPTH_STENCIL_VIEW_DESC dsv{};
    dsv.Format = DXGI_FORMAT_D32_FLOAT;
    // The view's dimension must match the resource: a multisampled depth buffer needs the MS kind,
    // a plain one the ordinary kind.
    dsv.ViewDimension = s > 1 ? D3D12_DSV_DIMENSION_TEXTURE2DMS : D3D12_DSV_DIMENSION_TEXTURE2D;
    dsv.Flags = D3D12_DSV_FLAG_NONE;
    dsv.Texture2D.MipSlice = 0;
    context.device->CreateDepthStencilView(depth, &dsv, target_dsv(target));
    if (s >= 2) {
        D3D12_CLEAR_VALUE colour_clear{};
        colour_clear.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        ID3D12Resource* msaa = nullptr;
        if (FAILED(create_target_buffer(context.device, width, height, DXGI_FORMAT_R8G8B8A8_UNORM,
                                        s, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
                                        D3D12_RESOURCE_STATE_RENDER_TARGET, colour_clear, &msaa))) {
            // depth is still held only by this local variable, so it must be released here; the
            // undo below knows nothing of it.
            depth->Release();
            free_dsv_slots.push_back(dsv_slot);
            // An index one past the heap's last slot, so the record no longer names a slot that is
            // back on the free list.
            target.dsv_slot = target_slots;
            return undo();
        }
        // Overwrites the texture's view in the same slot. Drawing then goes to the multisampled
        // buffer, and the texture receives pixels only when make_target_readable resolves into it.
        context.device->CreateRenderTargetView(msaa, nullptr, target_rtv(target));
        target.msaa_colour = msaa;
        target.samples = s;
    }
    // Set only once nothing more can fail, since from here on destroy_render_target owns both the
    // depth buffer and its slot.
    target.depth = depth;
    texture_id = texture;
    framebuffer_id = framebuffer;
    return true;
}

// Brings a target's texture into the state in which pixel shaders can sample it. Multisampled
// targets are resolved into it; single-sampled ones only need a transition, skipped if they are
// not in the render-target state.
void D3D12Renderer::make_target_readable(const D3D12RenderTarget& target, D3D12Texture& texture) {
    if (target.samples >= 2 && target.msaa_colour) {
        // Pending draws must be recorded before the barriers, or they would be missing from the
        // resolved picture.
        context.flush_pending();
        transition(target.msaa_colour, D3D12_RESOURCE_STATE_RENDER_TARGET,
                   D3D12_RESOURCE_STATE_RESOLVE_SOURCE);
        if (texture.state != D3D12_RESOURCE_STATE_RESOLVE_DEST)
            transition(texture.resource, texture.state, D3D12_RESOURCE_STATE_RESOLVE_DEST);
        context.command_list->ResolveSubresource(texture.resource, 0, target.msaa_colour, 0,
                                                 DXGI_FORMAT_R8G8B8A8_UNORM);
        transition(texture.resource, D3D12_RESOURCE_STATE_RESOLVE_DEST,
                   D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
        // The multisampled buffer rests in RENDER_TARGET between calls. Its state is not tracked
        // in the record, so it must be put back before leaving.
        transition(target.msaa_colour, D3D12_RESOURCE_STATE_RESOLVE_SOURCE,
                   D3D12_RESOURCE_STATE_RENDER_TARGET);
        texture.state = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
    } else if (texture.state == D3D12_RESOURCE_STATE_RENDER_TARGET) {
        context.flush_pending();
        transition(texture.resource, texture.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
        texture.state = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
    }
}

// Sets the views, viewport and scissor of a target without changing resource states. With no list
// given it flushes pending draws and uses the context's list; a list passed in is used as it is.
void D3D12Renderer::bind_render_target_state(const D3D12RenderTarget& target, int width, int height,
                                             ID3D12GraphicsCommandList* list) {
    if (!list) {
        context.flush_pending();
        list = context.command_list;
    }
    D3D12_CPU_DESCRIPTOR_HANDLE rtv = target_rtv(target);
    // Targets from create_render_target have no depth buffer, so a null depth view is bound for
    // them.
    D3D12_CPU_DESCRIPTOR_HANDLE dsv{0};
    if (target.depth) dsv = target_dsv(target);
    list->OMSetRenderTargets(1, &rtv, FALSE, target.depth ? &dsv : nullptr);
    D3D12_VIEWPORT viewport{0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1};
    list->RSSetViewports(1, &viewport);
    // D3D12 clips to the scissor at all times, so it is set to the full target; one left by the
    // previous target could cut off drawing.
    D3D12_RECT scissor{0, 0, width, height};
    list->RSSetScissorRects(1, &scissor);
}

// Binds the active target again, for instance before a flush in a newly opened frame. False means
// there is no such target or its texture is gone.
bool D3D12Renderer::bind_active_render_target() {
    auto target = render_targets.find(active_target);
    if (target == render_targets.end()) return false;
    auto texture = textures.find(target->second.texture_id);
    if (texture == textures.end()) return false;
    // A multisampled target draws into its own buffer, which is already in RENDER_TARGET; its
    // texture is left alone until the resolve.
    if (target->second.samples < 2 && texture->second.state != D3D12_RESOURCE_STATE_RENDER_TARGET) {
        context.flush_pending();
        transition(texture->second.resource, texture->second.state,
                   D3D12_RESOURCE_STATE_RENDER_TARGET);
        texture->second.state = D3D12_RESOURCE_STATE_RENDER_TARGET;
    }
    bind_render_target_state(target->second, target->second.width, target->second.height, nullptr);
    return true;
}

// Makes a target current and remembers the one it interrupts. Width and height must equal the
// target's own, and failures report through error.
bool D3D12Renderer::begin_render_target(uint32_t framebuffer_id, int width, int height,
                                        std::string& error) {
    auto target = render_targets.find(framebuffer_id);
    if (target == render_targets.end() ||
        textures.find(target->second.texture_id) == textures.end() ||
        width != target->second.width || height != target->second.height) {
        error = "Invalid D3D12 render target.";
        return false;
    }
    if (!open_frame()) {
        error = error_message;
        return false;
    }
    // Drawing still queued belongs to the target active until now, so that one is bound again
    // before the flush; otherwise it would end up elsewhere.
    if (active_target != 0 && !bind_active_render_target()) {
        error = "Invalid D3D12 render target.";
        return false;
    }
    flush_2d();
    context.flush_pending();
    // The flushes run other renderer code, so both records are looked up afresh before their
    // states are changed.
    target = render_targets.find(framebuffer_id);
    auto texture =
        target == render_targets.end() ? textures.end() : textures.find(target->second.texture_id);
    if (texture == textures.end()) {
        error = "Invalid D3D12 render target.";
        return false;
    }
    if (target->second.samples < 2 && texture->second.state != D3D12_RESOURCE_STATE_RENDER_TARGET) {
        context.flush_pending();
        transition(texture->second.resource, texture->second.state,
                   D3D12_RESOURCE_STATE_RENDER_TARGET);
        texture->second.state = D3D12_RESOURCE_STATE_RENDER_TARGET;
    }
    // Nesting works as a stack: beginning B while A is active pushes A, and ending B pops it and
    // binds it again. With the window active nothing is pushed.
    if (active_target != 0) target_stack.push_back(active_target);
    bind_render_target_state(target->second, width, height, nullptr);
    active_target = framebuffer_id;
    return true;
}

// Finishes the active target, leaves its texture readable, and returns to the enclosing target or
// the window.
bool D3D12Renderer::end_render_target(std::string& error) {
    if (active_target == 0) {
        error = "No D3D12 render target is active.";
        return false;
    }
    if (!open_frame()) {
        error = error_message;
        return false;
    }
    auto target = render_targets.find(active_target);
    if (target == render_targets.end()) {
        active_target = 0;
        error = "The active D3D12 render target no longer exists.";
        return false;
    }
    if (textures.find(target->second.texture_id) == textures.end()) {
        active_target = 0;
        error = "The active D3D12 render-target texture no longer exists.";
        return false;
    }
    // Opening the frame may have started a fresh command list with nothing bound, so the target is
    // bound before its queued drawing is flushed into it.
    bind_active_render_target();
    flush_2d();
    context.flush_pending();
    target = render_targets.find(active_target);
    if (target != render_targets.end()) {
        auto texture = textures.find(target->second.texture_id);
        // This comes after the flushes, so the texture holds everything drawn to the target.
        if (texture != textures.end()) make_target_readable(target->second, texture->second);
    }
    active_target = 0;
    while (!target_stack.empty()) {
        uint32_t previous = target_stack.back();
        target_stack.pop_back();
        auto found = render_targets.find(previous);
        // If the enclosing target is gone, drawing falls back to the window.
        if (found == render_targets.end()) break;
        bind_render_target_state(found->second, found->second.width, found->second.height, nullptr);
        active_target = previous;
        return true;
    }
    context.bind_backbuffer();
    return true;
}

// Reads a target's pixels, or the window's when framebuffer_id is 0, as four bytes per pixel. The
// size must match exactly.
bool D3D12Renderer::download_render_target(uint32_t framebuffer_id, int width, int height,
                                           uint8_t* rgba) {
    if (framebuffer_id != 0) {
        auto target = render_targets.find(framebuffer_id);
        if (target == render_targets.end()) return false;
        auto texture = textures.find(target->second.texture_id);
        if (texture == textures.end() || width != target->second.width ||
            height != target->second.height)
            return false;
        flush_2d();
        // A target still bound is read as drawn so far: the frame ends here, which leaves it
        // readable (resolved), and the next drawing binds it again.
        if (context.frame_open) end_frame_early();
        // Ending the frame can change the texture's tracked state, and the read-back must start
        // from the current one.
        texture = textures.find(target->second.texture_id);
        if (texture == textures.end()) return false;
        return readback_resource(texture->second.resource, texture->second.state, width, height,
                                 rgba);
    }
    // The window: what the screen shows is the buffer last presented, which the swap chain
    // keeps as it was.
    if (!rgba || width != context.width || height != context.height || width <= 0 || height <= 0 ||
        !context.device)
        return false;
    // Queued drawing is flushed and the frame ended first, so that no list is being recorded while
    // the buffer is read.
    flush_2d();
    if (context.frame_open) end_frame_early();
    ID3D12Resource* shown = context.shown_back_buffer();
    if (!shown || !readback_resource(shown, D3D12_RESOURCE_STATE_PRESENT, width, height, rgba))
        return false;
    // The window is opaque whatever alpha the drawing left.
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    // Alpha is the fourth byte of each pixel: for pixel 2 that is byte 2 * 4 + 3 = 11.
    for (uint64_t i = 0; i < pixels; ++i) rgba[i * 4 + 3] = 255;
    return true;
}

// Destroys a target with its views, buffers and texture; an unknown id does nothing. It waits for
// the GPU, so it stalls the caller.
void D3D12Renderer::destroy_render_target(uint32_t, uint32_t framebuffer_id) {
    auto target = render_targets.find(framebuffer_id);
    if (target == render_targets.end()) return;
    // Ending it first binds the enclosing target or the window, so later drawing does not go to a
    // target that is gone. The error text is of no use here and is dropped.
    if (framebuffer_id == active_target) {
        std::string scratch;
        end_render_target(scratch);
    }
    end_frame_early();
    // The GPU may still be drawing to these resources. If the wait fails, nothing is released and
    // the target stays registered.
    if (!wait_for_device()) return;
    target = render_targets.find(framebuffer_id);
    if (target == render_targets.end()) return;
    // The target's own texture goes with it, whatever id the caller passed beside it.
    uint32_t texture = target->second.texture_id;
    free_rtv_slots.push_back(target->second.rtv_slot);
    // The depth slot is returned only along with a depth buffer; colour-only targets never took
    // one, and a failed creation has already given its own back.
    if (target->second.depth) {
        release(target->second.depth);
        free_dsv_slots.push_back(target->second.dsv_slot);
    }
    release(target->second.msaa_colour);
    render_targets.erase(target);
    // Walks backwards so that erasing does not shift entries still to be checked. A target may be
    // stacked more than once: removing 5 from 5, 7, 5 leaves 7.
    for (size_t i = target_stack.size(); i-- > 0;)
        if (target_stack[i] == framebuffer_id)
            target_stack.erase(target_stack.begin() + static_cast<std::ptrdiff_t>(i));
    // Comes last, using the id saved before the record was erased.
    destroy_texture(texture);
}

}  // namespace tv::detail
