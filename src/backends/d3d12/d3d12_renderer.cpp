// d3d12_renderer.cpp: the Direct3D 12 renderer's lifecycle, descriptor heaps, constant ring and
// retire lists, and its factory.
#include "backends/d3d12/d3d12_renderer.h"

#ifndef _WIN32
#include "backends/d3d12/platform/layer.h"
#endif

#include "core/error_internal.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace tv::detail {

namespace {

// On failure the caller's pointer is set to null, so the null tests in ensure_descriptor_heaps
// stay a reliable sign of which heaps exist.
bool create_heap(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type, UINT count,
                 bool shader_visible, ID3D12DescriptorHeap** heap) {
    D3D12_DESCRIPTOR_HEAP_DESC desc{type, count,
                                    shader_visible ? D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE
                                                   : D3D12_DESCRIPTOR_HEAP_FLAG_NONE,
                                    0};
    if (FAILED(device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(heap)))) {
        *heap = nullptr;
        return false;
    }
    return true;
}

}  // namespace

D3D12Renderer::D3D12Renderer() {
    for (auto* map : {&sampler_cache}) {
        map->rehash(1);
        map->max_load_factor(1.0f);
    }
    textures.max_load_factor(1.0f);
    render_targets.max_load_factor(1.0f);
}

// COM objects are shutdown's to release; the context's destructor releases its own.
D3D12Renderer::~D3D12Renderer() = default;

void D3D12Renderer::configure_window() {}

uint32_t D3D12Renderer::window_flags() const { return SDL_WINDOW_RESIZABLE; }

bool D3D12Renderer::initialise(SDL_Window* new_window, std::string& error) {
    window = new_window;
    // Only the variable's presence counts, whatever its value. The filter goes in before the
    // context starts, so a crash while the device is being set up is reported too.
    if (std::getenv("TORVAK_D3D12_TRACE")) d3d12_install_crash_filter();
    if (!context.initialise(new_window, error)) return false;
    return compile_builtin_stages(error);
}

bool D3D12Renderer::resize(int width, int height, std::string& error) {
    // Batched vertices are recorded while the old size still applies.
    flush_2d();
    return context.resize(width, height, error);
}

bool D3D12Renderer::set_vsync(bool on) {
    // Only stored here: the next present passes it to the context, so a change made during a frame
    // applies to that frame's own present.
    vsync = on;
    return true;
}

bool D3D12Renderer::vsync_active() const { return vsync; }

void* D3D12Renderer::native_context() const { return nullptr; }

bool D3D12Renderer::software_device() const {
#ifdef _WIN32
    return false;
#else
    return context.device && d3d12_layer::device_is_software_rasteriser(context.device);
#endif
}

// Does nothing when a frame is already open. A failure is kept in error_message as well as in the
// thread's error, since begin_frame hands the member's text to its caller.
bool D3D12Renderer::open_frame() {
    if (context.frame_open) return true;
    if (!context.begin_frame()) {
        error_message = "Unable to begin the D3D12 frame.";
        if (!context.failure.empty()) error_message += " " + context.failure;
        set_error(error_message);
        return false;
    }
    // Reached only by the call that really opened the frame, so the ring is refreshed once per
    // frame however often open_frame is called.
    refresh_upload_ring();
    return true;
}

// Covers submitted work only. Commands still being recorded in an open frame are not waited for,
// which is why wait_idle presents first and retire_object submits first.
bool D3D12Renderer::wait_for_device() {
    if (context.wait_idle()) return true;
    error_message = "Unable to wait for the D3D12 GPU. " + context.failure;
    set_error(error_message);
    return false;
}

bool D3D12Renderer::begin_frame(std::string& error) {
    if (!context.frame_open && !open_frame()) {
        error = error_message;
        return false;
    }
    direct_draw_count = 0;
    release_retired_textures(false);
    return true;
}

void D3D12Renderer::present() {
    flush_2d();
    // A frame that drew nothing shows the picture shown before (black before the first) and,
    // with vsync, waits for its vertical blank like any other: a loop left to vsync is paced
    // whether or not it drew.
    if (!context.frame_open && context.swap_chain) {
        // A negative index means that no frame has been shown yet. The flag is read before
        // open_frame, and carry_pending is set before it too, so that begin_frame finds it in
        // place.
        const bool shown_before = context.shown_index >= 0;
        context.carry_pending = shown_before;
        if (open_frame() && !shown_before) context.clear(0, 0, 0, 1);
    }
    const int traced = traced_presents.load();
    if (traced < 3) d3d12_trace("present %d: suspend render target", traced);
    // A frame may end with a render target still bound. Its texture is made readable while the
    // list can still take the barrier, before the submission below. The frame is tested again
    // because open_frame may have failed, and both lookups tolerate ids that are gone.
    if (active_target != 0 && context.frame_open) {
        auto target = render_targets.find(active_target);
        if (target != render_targets.end()) {
            auto texture = textures.find(target->second.texture_id);
            if (texture != textures.end()) make_target_readable(target->second, texture->second);
        }
    }
    if (traced < 3) {
        d3d12_trace("present %d: submit and flip", traced);
        context.present(vsync);
        ++traced_presents;
        d3d12_trace("present %d: done", traced);
    } else {
        context.present(vsync);
    }
    // Has to follow the present: entries retired during this frame can take a fence value only
    // once its list is submitted.
    release_retired_textures(false);
    // A 2D teardown put off while a frame was open is carried out here, where the frame's commands
    // have been submitted and can be waited for.
    if (teardown_2d_pending) {
        wait_for_device();
        release_2d_resources();
    }
}

// Unlike present, this opens no frame when none is open, and it leaves a pending 2D teardown for
// present to carry out.
void D3D12Renderer::end_frame_early() {
    flush_2d();
    if (!context.frame_open) return;
    if (active_target != 0) {
        auto target = render_targets.find(active_target);
        if (target != render_targets.end()) {
            auto texture = textures.find(target->second.texture_id);
            if (texture != textures.end()) make_target_readable(target->second, texture->second);
        }
    }
    context.present_keeping(vsync);
    release_retired_textures(false);
}

bool D3D12Renderer::end_frame(std::string&) {
    // Without an open frame nothing is shown, whereas a direct call to present would open one and
    // repeat the last picture.
    if (!context.frame_open) return true;
    present();
    return true;
}

void D3D12Renderer::wait_idle() {
    // Presenting submits the open frame's list; without it the wait below would miss that work.
    if (context.frame_open) present();
    wait_for_device();
    release_retired_textures(false);
}

// Recorded work is submitted and waited for before anything it may refer to is released. The
// renderer's own objects go next and the context last.
void D3D12Renderer::shutdown() {
    if (gui_initialised) gui_backend_shutdown();
    if (context.frame_open) {
        flush_2d();
        context.present(vsync);
    }
    context.wait_idle();
    release_3d_resources();
    if (context.frame_open) {
        flush_2d();
    } else {
        context.wait_idle();
        release_2d_resources();
    }
    teardown_2d_pending = context.frame_open;
    release_programs();
    for (auto& [id, texture] : textures) {
        release(texture.resource);
        free_srv_slots.push_back(texture.srv_slot);
    }
    textures.clear();
    for (auto& [id, target] : render_targets) {
        release(target.depth);
        release(target.msaa_colour);
    }
    // Passing true skips the fence tests and frees the whole list, which relies on the waits
    // above.
    release_retired_textures(true);
    release_upload_ring();
    if (constant_ring) {
        constant_ring->Unmap(0, nullptr);
        constant_ring_data = nullptr;
    }
    release(constant_ring);
    release(sampler_heap);
    release(srv_heap);
    release(sampler_cpu_heap);
    release(srv_cpu_heap);
    release(rtv_heap);
    release(dsv_heap);
    sampler_cache.clear();
    render_targets.clear();
    target_stack.clear();
    active_target = 0;
    context.shutdown();
    window = nullptr;
}

// All four heaps exist or none does: a failure releases those already made, so a later call starts
// afresh. The shader-visible heaps hold the persistent slots first and the transient ones after
// them: 4096 + 8192 = 12288 views and 128 + 1024 = 1152 samplers. The two CPU heaps cover the
// persistent slots alone, because Direct3D 12 copies descriptors only from heaps that are not
// shader visible.
bool D3D12Renderer::ensure_descriptor_heaps() {
    if (srv_heap && sampler_heap && srv_cpu_heap && sampler_cpu_heap) return true;
    ID3D12Device* device = context.device;
    if (!device) return false;
    if (!create_heap(device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV,
                     transient_srv_base + transient_srv_capacity, true, &srv_heap))
        return false;
    if (!create_heap(device, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER,
                     transient_sampler_base + transient_sampler_capacity, true, &sampler_heap)) {
        release(srv_heap);
        return false;
    }
    if (!create_heap(device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, persistent_srv_slots, false,
                     &srv_cpu_heap) ||
        !create_heap(device, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, persistent_sampler_slots, false,
                     &sampler_cpu_heap)) {
        release(srv_heap);
        release(sampler_heap);
        release(srv_cpu_heap);
        release(sampler_cpu_heap);
        return false;
    }
    // Descriptor sizes differ between devices, so slot offsets must be computed with these values.
    srv_increment =
        device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    sampler_increment =
        device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
    return true;
}

// The ring is created at the first call and stays mapped until shutdown. An address is good for
// the current frame only, because the first call of another frame starts again at offset 0.
uint64_t D3D12Renderer::allocate_constants(const void* data, uint64_t size, uint64_t extent) {
    if (!constant_ring) {
        if (!context.device) return 0;
        if (FAILED(d3d12_create_buffer(context.device, D3D12_HEAP_TYPE_UPLOAD, constant_ring_size,
                                       D3D12_RESOURCE_STATE_GENERIC_READ, &constant_ring)))
            return 0;
        // An empty read range tells the driver that the CPU will not read the buffer.
        D3D12_RANGE none{0, 0};
        void* mapped = nullptr;
        if (FAILED(constant_ring->Map(0, &none, &mapped))) {
            release(constant_ring);
            return 0;
        }
        constant_ring_data = static_cast<uint8_t*>(mapped);
    }
    if (constant_ring_serial != context.frame_serial) {
        constant_ring_serial = context.frame_serial;
        constant_ring_used = 0;
    }
    // Constant buffer views need 256-byte alignment, so sizes round up to it: 300 gives 555 / 256
    // = 2 blocks, or 512 bytes, and 0 still takes 256.
    uint64_t block = (std::max<uint64_t>(size, 16) + 255) / 256 * 256;
    const uint64_t reach = std::max(block, extent);
    // The size is tested by itself because rounding a huge one would wrap to a small block. Reach
    // is tested before the sum so that the sum cannot wrap either.
    if (size > constant_ring_size || reach > constant_ring_size ||
        constant_ring_used + reach > constant_ring_size) {
        error_message = "The D3D12 shader constant buffer is full for this frame.";
        return 0;
    }
    // With no data the block is still reserved, but its bytes keep whatever they held.
    if (size > 0 && data) std::memcpy(constant_ring_data + constant_ring_used, data, size);
    uint64_t address = constant_ring->GetGPUVirtualAddress() + constant_ring_used;
    // Advances by the block, not by the extent. A size of 300 with an extent of 1024 needs 1024
    // bytes left but uses up 512, so later blocks may lie within that extent.
    constant_ring_used += block;
    return address;
}

bool D3D12Renderer::allocate_transient_srv(uint32_t count, uint32_t& first) {
    if (transient_srv_serial != context.frame_serial) {
        transient_srv_serial = context.frame_serial;
        transient_srv_used = 0;
    }
    // Subtracting avoids overflow with a large count, as the used number never exceeds the
    // capacity. With 8190 used, 2 remain: a request for 3 fails and takes nothing.
    if (count > transient_srv_capacity - transient_srv_used) {
        error_message = "The D3D12 transient descriptor heap is full for this frame.";
        return false;
    }
    first = transient_srv_base + transient_srv_used;
    transient_srv_used += count;
    return true;
}

// Works like allocate_transient_srv with a serial and counter of its own; the first slot of a
// frame is 128.
bool D3D12Renderer::allocate_transient_samplers(uint32_t count, uint32_t& first) {
    if (transient_sampler_serial != context.frame_serial) {
        transient_sampler_serial = context.frame_serial;
        transient_sampler_used = 0;
    }
    if (count > transient_sampler_capacity - transient_sampler_used) {
        error_message = "The D3D12 transient descriptor heap is full for this frame.";
        return false;
    }
    first = transient_sampler_base + transient_sampler_used;
    transient_sampler_used += count;
    return true;
}

// The entry takes over the record's resource reference and its view slot. Both are given up in
// release_retired_textures, so the caller must not release them.
void D3D12Renderer::retire_texture(const D3D12Texture& texture) {
    RetiredTexture entry;
    entry.texture = texture;
    entry.frame_serial = context.frame_serial;
    entry.fence_value = context.frame_open ? unassigned_fence : context.fence_value + 1;
    retired_textures.push_back(entry);
}

// Takes over the caller's reference. Past the byte limit it frees in steps of rising cost: first
// what the GPU has finished with, then everything, after a submission and a full wait. Objects
// retired with 0 bytes never trigger this.
void D3D12Renderer::retire_object(IUnknown* object, uint64_t bytes, bool used_by_open_frame) {
    if (!object) return;
    RetiredObject entry;
    entry.object = object;
    entry.bytes = bytes;
    entry.frame_serial = context.frame_serial;
    entry.fence_value =
        context.frame_open && used_by_open_frame ? unassigned_fence : context.fence_value + 1;
    retired_objects.push_back(entry);
    retired_bytes += bytes;
    if (bytes == 0 || retired_bytes <= retired_bytes_limit) return;
    release_retired_textures(false);
    if (retired_bytes <= retired_bytes_limit) return;
    // What the open frame recorded still refers to some of them: submit it before waiting.
    if (context.frame_open && !submit_recorded_work()) return;
    // True is right only after a successful wait: it also frees entries of the open frame, whose
    // fence value is still unassigned.
    if (wait_for_device()) release_retired_textures(true);
}

// Handles retired objects as well as textures. Each entry is given a fence value if it can have
// one, then released once the completed value reaches it: with 7 completed, 7 goes and 8 stays.
void D3D12Renderer::release_retired_textures(bool all) {
    const uint64_t completed =
        all ? std::numeric_limits<uint64_t>::max() : context.completed_value();
    // An entry of a frame that has been submitted since takes the value that covers that
    // submission (or a later one, which is only later, never too early).
    auto settle = [&](uint64_t& fence_value, uint64_t serial) {
        if (fence_value != unassigned_fence) return;
        // Work submitted in mid-frame does not settle an entry, since the same frame may go on
        // recording; it waits until that frame has ended.
        if (context.frame_open && serial == context.frame_serial) return;
        fence_value = context.submitted_value;
    };
    auto done = [&](uint64_t fence_value) {
        return all || (fence_value != unassigned_fence && fence_value <= completed);
    };
    // Survivors move down in place and keep their order. If B of A, B, C is done, C moves to index
    // 1 and the list shrinks to 2.
    size_t kept = 0;
    for (size_t i = 0; i < retired_textures.size(); ++i) {
        RetiredTexture& entry = retired_textures[i];
        settle(entry.fence_value, entry.frame_serial);
        if (!done(entry.fence_value)) {
            retired_textures[kept++] = entry;
            continue;
        }
        release(entry.texture.resource);
        // The slot becomes free only now, because a new texture given it earlier could replace a
        // descriptor the GPU still needs.
        free_srv_slots.push_back(entry.texture.srv_slot);
    }
    retired_textures.resize(kept);
    kept = 0;
    for (size_t i = 0; i < retired_objects.size(); ++i) {
        RetiredObject& entry = retired_objects[i];
        settle(entry.fence_value, entry.frame_serial);
        if (!done(entry.fence_value)) {
            retired_objects[kept++] = entry;
            continue;
        }
        retired_bytes -= entry.bytes;
        release(entry.object);
    }
    retired_objects.resize(kept);
}

// The frame stays open, but a command list inherits no bindings from the one before, so the target
// is bound again. False can therefore also mean that the work was submitted and the rebinding
// failed.
bool D3D12Renderer::submit_recorded_work() {
    if (!context.execute_with(nullptr, 0)) return false;
    if (active_target != 0) return bind_active_render_target();
    // The back buffer's viewport is the whole window, which the 2D projection stretches its
    // size over: a logical screen keeps covering the window after a mid-frame upload.
    context.bind_backbuffer();
    return true;
}

// Only records the barrier, for all subresources at once. `from` must be the state the resource is
// really in, and a caller that tracks the state must update its own record. A null list means the
// main one.
void D3D12Renderer::transition(ID3D12Resource* resource, D3D12_RESOURCE_STATES from,
                               D3D12_RESOURCE_STATES to, ID3D12GraphicsCommandList* list) {
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.pResource = resource;
    b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    b.Transition.StateBefore = from;
    b.Transition.StateAfter = to;
    (list ? list : context.command_list)->ResourceBarrier(1, &b);
}

std::unique_ptr<Renderer> create_d3d12_renderer() { return make_renderer<D3D12Renderer>(); }

}  // namespace tv::detail
