// d3d12_context.cpp: device, queue, main list, swap chain and fence of the Direct3D 12 backend.
#include "backends/d3d12/d3d12_context.h"

#ifdef _WIN32
#include <SDL_syswm.h>
#else
#include "backends/d3d12/platform/layer.h"
#endif

#include <cstdio>
#include <utility>

namespace tv::detail {

namespace {

// Owns the Direct3D 12 objects behind one window and takes each frame from begin_frame to present.
// A single allocator and command list serve every frame, so begin_frame first waits until the GPU
// has passed fence_value, the last value taken for a signal. execute_with can submit part of an
// open frame early; submitted_value then notes the fence value that will cover it. Drawing queued
// in the pending hook is flushed before steps that must follow it. resize and shutdown wait for
// the GPU before they release buffers it may still be using.
D3D12_RESOURCE_BARRIER transition(ID3D12Resource* resource, D3D12_RESOURCE_STATES from,
                                  D3D12_RESOURCE_STATES to) {
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
    b.Transition.pResource = resource;
    b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    b.Transition.StateBefore = from;
    b.Transition.StateAfter = to;
    return b;
}

}  // namespace

D3D12Context::~D3D12Context() {
    shutdown();
    // A hook still queued is destroyed here without being run, since the objects it would draw
    // with are gone; shutdown does not flush it either.
    std::function<void()> dropped = std::move(pending);
}

// Creates the objects in the order they depend on each other. Once creation has begun, each
// failure goes through shutdown, so a failed call leaves no half-built context. Nothing is
// released at the start: the context must not already hold objects.
bool D3D12Context::initialise(SDL_Window* new_window, std::string& error) {
    if (!new_window) {
        error = "D3D12 context requires a valid window.";
        return false;
    }
#ifdef _WIN32
    SDL_SysWMinfo info;
    // SDL reads the version from the structure to know its layout, so it must be filled in before
    // the call.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(new_window, &info)) {
        error = SDL_GetError();
        return false;
    }
    HWND hwnd = info.win.window;
#else
    // Off Windows the platform layer presents into the SDL window itself.
    HWND hwnd = reinterpret_cast<HWND>(new_window);
#endif
    int w = 0, h = 0;
    SDL_GetWindowSize(new_window, &w, &h);
    // Tested before any member changes, so a refusal here has nothing to undo.
    if (w < 1 || h < 1) {
        error = "D3D12 context requires a non-zero window size.";
        return false;
    }
    window = new_window;
    width = w;
    height = h;

    // Composes the text, then releases whatever exists so far; shutdown copes with a partly built
    // context because release skips null pointers.
    auto fail = [&](const char* message, HRESULT hr) {
        error = hresult_error(message, hr);
        shutdown();
        return false;
    };
    HRESULT hr = D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device));
#ifndef _WIN32
    // The layer names what is missing beneath it; OpenGL may still have a driver.
    if (FAILED(hr)) {
        // Asked for before fail runs shutdown. The text is then appended afterwards, because fail
        // overwrites error.
        std::string reason = d3d12_layer::device_creation_failure();
        if (!reason.empty()) {
            fail("Unable to create the D3D12 device", hr);
            error += " " + reason + " Direct3D 12 runs here on a Vulkan 1.3 device; --gl may work.";
            return false;
        }
    }
#endif
    if (FAILED(hr)) return fail("Unable to create the D3D12 device", hr);
    // The zeroed description means a direct queue of normal priority, matching the direct command
    // list created below.
    D3D12_COMMAND_QUEUE_DESC queue_desc{};
    hr = device->CreateCommandQueue(&queue_desc, IID_PPV_ARGS(&queue));
    if (FAILED(hr)) return fail("Unable to create the D3D12 command queue", hr);
    hr = device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator));
    if (FAILED(hr)) return fail("Unable to create the D3D12 command allocator", hr);
    hr = device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                   IID_PPV_ARGS(&command_list));
    if (FAILED(hr)) return fail("Unable to create the D3D12 command list", hr);
    // A new command list starts out open, while begin_frame resets it, which is only valid on a
    // closed list.
    command_list->Close();
    // Starts at 0 like fence_value, so the first begin_frame has nothing to wait for.
    hr = device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence));
    if (FAILED(hr)) return fail("Unable to create the D3D12 fence", hr);
    // Auto-reset and initially unsignalled: each successful wait consumes the signal, so the next
    // wait does not return early on an old one.
    fence_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!fence_event) {
        error = "Unable to create the D3D12 fence event.";
        shutdown();
        return false;
    }
    IDXGIFactory4* factory = nullptr;
    hr = CreateDXGIFactory2(0, IID_PPV_ARGS(&factory));
    if (FAILED(hr)) return fail("Unable to create the D3D12 swap chain", hr);
    DXGI_SWAP_CHAIN_DESC1 desc{};
    desc.Width = static_cast<UINT>(w);
    desc.Height = static_cast<UINT>(h);
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.Stereo = FALSE;
    // Flip-model swap chains do not take multisampled buffers.
    desc.SampleDesc = {1, 0};
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    // Two is assumed elsewhere as well: in the size of the render-target heap, the loops over
    // back_buffers, the index masks and ResizeBuffers.
    desc.BufferCount = 2;
    desc.Scaling = DXGI_SCALING_STRETCH;
    // Sequential: the buffer last presented stays as shown, so the screen can be read back
    // between frames without a copy of every frame.
    desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
    desc.AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
    desc.Flags = 0;
    IDXGISwapChain1* first = nullptr;
    // For Direct3D 12 the first argument is the queue, not the device, because presenting is
    // ordered with the work on that queue.
    hr = factory->CreateSwapChainForHwnd(queue, hwnd, &desc, nullptr, nullptr, &first);
    if (FAILED(hr)) {
        factory->Release();
        return fail("Unable to create the D3D12 swap chain", hr);
    }
    // The first interface lacks GetCurrentBackBufferIndex, so another is queried. It holds its own
    // reference, which lets the first one and the factory go at once.
    hr = first->QueryInterface(IID_PPV_ARGS(&swap_chain));
    first->Release();
    factory->Release();
    if (FAILED(hr)) {
        swap_chain = nullptr;
        return fail("Unable to create the D3D12 swap chain", hr);
    }
    if (!create_backbuffers(error)) {
        shutdown();
        return false;
    }
    back_buffer_index = swap_chain->GetCurrentBackBufferIndex();
    return true;
}

// Makes everything that depends on the window's size: both render-target views, the depth buffer
// and its view. It needs the device and swap chain, and is called again after a resize. On failure
// it releases what it had made and leaves the reason in error.
bool D3D12Context::create_backbuffers(std::string& error) {
    D3D12_DESCRIPTOR_HEAP_DESC desc{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 2,
                                    D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    HRESULT hr = device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&rtv_heap));
    if (FAILED(hr)) {
        rtv_heap = nullptr;
        error = hresult_error("Unable to create the D3D12 render-target heap", hr);
        return false;
    }
    rtv_increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
    for (UINT i = 0; i < 2; ++i) {
        hr = swap_chain->GetBuffer(i, IID_PPV_ARGS(&back_buffers[i]));
        if (FAILED(hr)) {
            back_buffers[i] = nullptr;
            error = hresult_error("Unable to retrieve a D3D12 swap-chain buffer", hr);
            release_backbuffers();
            return false;
        }
        D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
        // The descriptor size depends on the device, so the second view lies rtv_increment bytes
        // after the heap's start, not at a fixed offset.
        rtv.ptr += static_cast<SIZE_T>(i) * rtv_increment;
        device->CreateRenderTargetView(back_buffers[i], nullptr, rtv);
    }
    desc = {D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 1, D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    hr = device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&dsv_heap));
    if (FAILED(hr)) {
        dsv_heap = nullptr;
        error = hresult_error("Unable to create the D3D12 depth-stencil heap", hr);
        release_backbuffers();
        return false;
    }
    // The depth buffer takes the size the swap chain gave its buffers.
    const D3D12_RESOURCE_DESC back = back_buffers[0]->GetDesc();
    // Clearing the depth buffer is fastest with the value named at creation, here 1, the far end
    // of the depth range.
    D3D12_CLEAR_VALUE clear{};
    clear.Format = depth_format;
    clear.DepthStencil.Depth = 1.0f;
    hr =
        d3d12_create_texture_2d(device, static_cast<int>(back.Width), static_cast<int>(back.Height),
                                depth_format, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL,
                                D3D12_RESOURCE_STATE_DEPTH_WRITE, &clear, &depth_buffer);
    if (FAILED(hr)) {
        error = hresult_error("Unable to create the D3D12 screen depth buffer", hr);
        release_backbuffers();
        return false;
    }
    device->CreateDepthStencilView(depth_buffer, nullptr, depth_dsv());
    return true;
}

// Both the carry flag and shown_index refer to the buffers that go away here, so they are reset
// with them. The GPU must have finished with the buffers: resize and shutdown wait before calling
// this.
void D3D12Context::release_backbuffers() {
    carry_pending = false;
    shown_index = -1;
    release(back_buffers[0]);
    release(back_buffers[1]);
    release(rtv_heap);
    release(depth_buffer);
    release(dsv_heap);
}

// The fence and its event are not part of the test; begin_frame checks them separately.
bool D3D12Context::is_valid() const {
    return device && queue && allocator && command_list && swap_chain && rtv_heap && depth_buffer;
}

// Gives a zero handle when there is no heap. Otherwise the view follows back_buffer_index, so a
// handle kept across a present may name the other buffer.
D3D12_CPU_DESCRIPTOR_HANDLE D3D12Context::current_rtv() const {
    D3D12_CPU_DESCRIPTOR_HANDLE rtv{0};
    if (rtv_heap) {
        rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
        rtv.ptr += static_cast<SIZE_T>(back_buffer_index) * rtv_increment;
    }
    return rtv;
}

D3D12_CPU_DESCRIPTOR_HANDLE D3D12Context::depth_dsv() const {
    D3D12_CPU_DESCRIPTOR_HANDLE dsv{0};
    if (dsv_heap) dsv = dsv_heap->GetCPUDescriptorHandleForHeapStart();
    return dsv;
}

ID3D12Resource* D3D12Context::current_back_buffer() const {
    return back_buffers[back_buffer_index & 1];
}

// Null until a frame has been presented into the present set of buffers; shown_index is -1 until
// then.
ID3D12Resource* D3D12Context::shown_back_buffer() const {
    return shown_index < 0 ? nullptr : back_buffers[shown_index & 1];
}

// Only records the barrier, so the list must be open, and from must be the state the buffer is
// really in at that point of the list.
void D3D12Context::transition_back_buffer(D3D12_RESOURCE_STATES from, D3D12_RESOURCE_STATES to) {
    D3D12_RESOURCE_BARRIER b = transition(current_back_buffer(), from, to);
    command_list->ResourceBarrier(1, &b);
}

// Waits as long as the GPU takes; false with the reason when the wait itself fails or the
// device was removed (its fences then complete without the work being done).
bool D3D12Context::wait_for(uint64_t value) {
    failure.clear();
    // A value already reached skips the event altogether, so nothing is left signalled for a later
    // wait.
    if (fence->GetCompletedValue() < value) {
        if (HRESULT hr = fence->SetEventOnCompletion(value, fence_event); FAILED(hr)) {
            failure = hresult_error("Unable to wait for the D3D12 frame fence", hr);
            return false;
        }
        if (WaitForSingleObject(fence_event, INFINITE) != WAIT_OBJECT_0) {
            failure = "The wait for the D3D12 GPU to reach fence value " + std::to_string(value) +
                      " failed (Win32 error " + std::to_string(GetLastError()) + ").";
            return false;
        }
    }
    // Checked after the wait, since a removed device would otherwise look like finished work.
    if (HRESULT hr = device->GetDeviceRemovedReason(); FAILED(hr)) {
        failure = hresult_error("The D3D12 device was removed", hr);
        return false;
    }
    return true;
}

// Opens a frame with the back buffer as render target, already bound. On failure the frame stays
// closed and failure holds the reason.
bool D3D12Context::begin_frame() {
    failure.clear();
    if (!is_valid() || !fence || !fence_event) {
        failure = "The D3D12 context is not initialised.";
        return false;
    }
    if (frame_open) {
        failure = "A D3D12 frame is already open.";
        return false;
    }
    // The allocator's memory may be reused only when the GPU has finished every list recorded from
    // it. The allocator is therefore reset after this wait, and the list after the allocator.
    if (!wait_for(fence_value)) return false;
    if (HRESULT hr = allocator->Reset(); FAILED(hr)) {
        failure = hresult_error("Unable to reset the D3D12 command allocator", hr);
        return false;
    }
    if (HRESULT hr = command_list->Reset(allocator, nullptr); FAILED(hr)) {
        failure = hresult_error("Unable to reset the D3D12 command list", hr);
        return false;
    }
    ID3D12Resource* shown = shown_back_buffer();
    // With nothing shown yet, or with the same buffer current again, there is nothing to copy and
    // the plain transition is enough.
    if (carry_pending && shown && shown != current_back_buffer()) {
        // Carry the picture of a frame that ended early into this one: its back buffer is the
        // other one of the pair, which still holds the frame before.
        D3D12_RESOURCE_BARRIER before[] = {
            transition(current_back_buffer(), D3D12_RESOURCE_STATE_PRESENT,
                       D3D12_RESOURCE_STATE_COPY_DEST),
            transition(shown, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_COPY_SOURCE)};
        command_list->ResourceBarrier(2, before);
        command_list->CopyResource(current_back_buffer(), shown);
        D3D12_RESOURCE_BARRIER after[] = {
            transition(current_back_buffer(), D3D12_RESOURCE_STATE_COPY_DEST,
                       D3D12_RESOURCE_STATE_RENDER_TARGET),
            transition(shown, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_PRESENT)};
        // The shown buffer returns to the present state, which the next frame to draw into it
        // expects as its starting state.
        command_list->ResourceBarrier(2, after);
    } else {
        transition_back_buffer(D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_RENDER_TARGET);
    }
    carry_pending = false;
    // Set before bind_backbuffer, which does nothing while no frame is open.
    frame_open = true;
    ++frame_serial;
    bind_backbuffer();
    return true;
}

// Makes the window the target again, with viewport and scissor covering all of it. Resetting the
// list forgets these bindings, so they are needed anew in each frame. Queued drawing is flushed
// first, while the target it was meant for is still bound.
void D3D12Context::bind_backbuffer() {
    flush_pending();
    if (!frame_open || !rtv_heap) return;
    D3D12_CPU_DESCRIPTOR_HANDLE rtv = current_rtv();
    D3D12_CPU_DESCRIPTOR_HANDLE dsv = depth_dsv();
    command_list->OMSetRenderTargets(1, &rtv, FALSE, &dsv);
    D3D12_VIEWPORT viewport{0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1};
    command_list->RSSetViewports(1, &viewport);
    D3D12_RECT scissor{0, 0, width, height};
    command_list->RSSetScissorRects(1, &scissor);
}

// Clears the whole colour buffer whatever the scissor, and leaves depth untouched. Drawing queued
// earlier is recorded first, so the clear covers it and not the other way round.
void D3D12Context::clear(float r, float g, float b, float a) {
    flush_pending();
    if (!frame_open || !rtv_heap) return;
    const float colour[4] = {r, g, b, a};
    command_list->ClearRenderTargetView(current_rtv(), colour, 0, nullptr);
}

// Ends the frame: the back buffer goes back to the present state, the list is closed, submitted
// and shown, and the fence is signalled behind it. The frame counts as ended even when the list
// cannot be closed, so begin_frame can open another.
void D3D12Context::present(bool vsync) {
    flush_pending();
    if (!swap_chain || !frame_open) return;
    transition_back_buffer(D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_PRESENT);
    const bool closed = SUCCEEDED(command_list->Close());
    if (closed) {
        ID3D12CommandList* lists[] = {command_list};
        queue->ExecuteCommandLists(1, lists);
        ++submissions;
        swap_chain->Present(vsync ? 1 : 0, 0);
    }
    // Parts of the frame submitted earlier need the frame's signal even when its last part
    // could not be closed: the next frame resets their allocator behind it.
    if (closed || submitted_value > fence_value) {
        ++fence_value;
        submitted_value = fence_value;
        // A failed signal leaves fence_value unreached; wait_for_gpu tries one value higher, which
        // would satisfy waits for this one too.
        if (FAILED(queue->Signal(fence, fence_value))) wait_for_gpu();
    }
    if (closed) {
        // The current index is recorded as shown before the swap chain is asked for the next one.
        shown_index = static_cast<int>(back_buffer_index);
        back_buffer_index = swap_chain->GetCurrentBackBufferIndex();
    }
    ++frames_ended;
    // Read after the possible increment above, so it is the value whose completion covers this
    // frame's work.
    frame_end_value = fence_value;
    frame_open = false;
}

// Creates a texture in GPU memory with a heap of its own, in the given starting state. Direct3D
// accepts a clear value only for render targets and depth buffers, so clear must be null for other
// textures.
HRESULT d3d12_create_texture_2d(ID3D12Device* device, int width, int height, DXGI_FORMAT format,
                                int levels, int samples, D3D12_RESOURCE_FLAGS flags,
                                D3D12_RESOURCE_STATES state, const D3D12_CLEAR_VALUE* clear,
                                ID3D12Resource** out) {
    D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_DEFAULT, D3D12_CPU_PAGE_PROPERTY_UNKNOWN,
                               D3D12_MEMORY_POOL_UNKNOWN, 1, 1};
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = static_cast<UINT64>(width);
    desc.Height = static_cast<UINT>(height);
    desc.DepthOrArraySize = 1;
    desc.MipLevels = static_cast<UINT16>(levels);
    desc.Format = format;
    desc.SampleDesc = {static_cast<UINT>(samples), 0};
    desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
    desc.Flags = flags;
    HRESULT hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, clear,
                                                 IID_PPV_ARGS(out));
    // Leaves the caller a null pointer, which release skips.
    if (FAILED(hr)) *out = nullptr;
    return hr;
}

// Presents like present, but has the next begin_frame copy the shown picture into its own back
// buffer, so drawing can go on from it.
void D3D12Context::present_keeping(bool vsync) {
    // Flushed before the count is read, so that a submission made by the hook is not taken for the
    // present's.
    flush_pending();
    if (!swap_chain || !frame_open) return;
    const uint64_t before = submissions;
    present(vsync);
    // A list that failed to close showed nothing new to carry.
    carry_pending = submissions != before;
}

// Submits what the frame has recorded so far, followed by the caller's lists in the same call,
// then reopens the command list for the rest. The reset list has no targets, viewport or other
// state, so the caller must bind them again. The given lists and their allocators must be left
// alone until the GPU has passed submitted_value.
bool D3D12Context::execute_with(ID3D12CommandList* const* lists, uint32_t count) {
    if (!frame_open) return false;
    // Draws queued for the pending hook were issued before what follows the submission: they
    // are recorded first, into the part submitted now.
    flush_pending();
    if (FAILED(command_list->Close())) {
        // Nothing of the part ran; the rest of the frame is recorded afresh, not onto a closed
        // list.
        command_list->Reset(allocator, nullptr);
        return false;
    }
    std::vector<ID3D12CommandList*> all;
    all.reserve(count + 1);
    // The frame's own part goes first, because lists execute in array order.
    all.push_back(command_list);
    for (uint32_t i = 0; i < count; ++i) all.push_back(lists[i]);
    queue->ExecuteCommandLists(static_cast<UINT>(all.size()), all.data());
    ++submissions;
    // No signal is sent here: this is the next value to be signalled, normally by present, and it
    // covers this submission as well.
    submitted_value = fence_value + 1;
    // A list may be reset as soon as it is submitted, but its allocator may not, so the allocator
    // keeps growing until the next begin_frame. False here means the reopening failed, although
    // the lists were submitted.
    return SUCCEEDED(command_list->Reset(allocator, nullptr));
}

// Signals a new value behind everything submitted so far and waits for it. Commands merely
// recorded in an open list are not submitted, and so not waited for.
bool D3D12Context::wait_for_gpu() {
    if (!queue || !fence || !fence_event) {
        failure = "The D3D12 context is not initialised.";
        return false;
    }
    if (HRESULT hr = queue->Signal(fence, fence_value + 1); FAILED(hr)) {
        // No value is taken that nothing will signal: the next frame would wait for it.
        failure = hresult_error("Unable to signal the D3D12 frame fence", hr);
        return false;
    }
    ++fence_value;
    return wait_for(fence_value);
}

// Waits only for the last value taken, without a new signal. Parts that execute_with submitted
// since then are not covered; wait_for_gpu covers them.
bool D3D12Context::wait_frame() {
    if (!fence || !fence_event) {
        failure = "The D3D12 context is not initialised.";
        return false;
    }
    return wait_for(fence_value);
}

// Runs the hook first, so that whatever it submits is included in the wait.
bool D3D12Context::wait_idle() {
    flush_pending();
    return wait_for_gpu();
}

uint64_t D3D12Context::completed_value() const { return fence ? fence->GetCompletedValue() : 0; }

// A missing swap chain or a size below 1 is refused without a text in error, and an open frame is
// ended and shown first.
bool D3D12Context::resize(int new_width, int new_height, std::string& error) {
    if (!swap_chain || new_width < 1 || new_height < 1) return false;
    if (frame_open) present(true);
    if (!wait_for_gpu()) {
        error = "Unable to wait for the D3D12 GPU before resizing. " + failure;
        return false;
    }
    // ResizeBuffers fails while any reference to the old buffers is held, and the GPU must be done
    // with them, hence the wait above.
    release_backbuffers();
    HRESULT hr =
        swap_chain->ResizeBuffers(2, static_cast<UINT>(new_width), static_cast<UINT>(new_height),
                                  DXGI_FORMAT_R8G8B8A8_UNORM, 0);
    if (SUCCEEDED(hr)) {
        width = new_width;
        height = new_height;
        if (!create_backbuffers(error)) return false;
        // Resizing can change which buffer is current, so the index is read again.
        back_buffer_index = swap_chain->GetCurrentBackBufferIndex();
        return true;
    }
    error = hresult_error("Unable to resize the D3D12 swap chain", hr);
    // The swap chain still has its old buffers, so their views are rebuilt at the old width and
    // height. The separate string keeps the resize error from being overwritten.
    std::string scratch;
    create_backbuffers(scratch);
    back_buffer_index = swap_chain->GetCurrentBackBufferIndex();
    return false;
}

// Can be called on a partly built context, and again after it has run, as the pointers are cleared
// on release.
void D3D12Context::shutdown() {
    // The GPU may still be using the objects below; the result is ignored, because they are
    // released either way.
    if (queue && fence && fence_event) wait_for_gpu();
    release_backbuffers();
    if (fence_event) {
        CloseHandle(fence_event);
        fence_event = nullptr;
    }
    release(fence);
    release(command_list);
    release(allocator);
    release(queue);
    release(swap_chain);
    release(device);
    window = nullptr;
    // Back to 0 to match the fence that a later initialise creates.
    fence_value = 0;
    submitted_value = 0;
    back_buffer_index = 0;
    shown_index = -1;
    width = height = 0;
    frame_open = false;
}

void D3D12Context::flush_pending() const {
    if (!pending) return;
    // The hook is moved out and the member cleared before it runs. Functions it calls here, such
    // as bind_backbuffer, flush as well and would otherwise run it again without end. It may also
    // queue a new hook, which stays for the next flush.
    std::function<void()> hook = std::move(pending);
    pending = nullptr;
    hook();
}

}  // namespace tv::detail
