// swap_chain.cpp: the DXGI factory and a flip-model swap chain on an SDL window (off Windows the
// window handle is the SDL_Window* itself).
#include "backends/d3d12/platform/layer_internal.h"

#include <SDL.h>

#include <thread>

namespace tv::d3d12_layer::detail {
namespace {

// A display whose refresh rate SDL does not know (Xvfb among them) refreshes at 60 Hz.
constexpr int default_refresh_hz = 60;

// Asks SDL on each call, so a window moved to another display gets that display's rate. A failed
// lookup or a rate of 0 keeps the default, which also keeps the division valid; 60 Hz gives about
// 16.7 ms.
std::chrono::steady_clock::duration refresh_period(SDL_Window* window) {
    SDL_DisplayMode mode{};
    const int display = SDL_GetWindowDisplayIndex(window);
    int hz = default_refresh_hz;
    if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0)
        hz = mode.refresh_rate;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / hz));
}

// Creates swap chains for a command queue. It keeps no list of them: a chain belongs to the caller
// once returned.
class FactoryImpl final : public ComObject<IDXGIFactory4> {
public:
    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (iid_matches<IUnknown, IDXGIObject, IDXGIFactory, IDXGIFactory1, IDXGIFactory2,
                        IDXGIFactory3, IDXGIFactory4>(riid)) {
            AddRef();
            *out = static_cast<IDXGIFactory4*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Accepts the request and does nothing with it.
    HRESULT MakeWindowAssociation(HWND, UINT) override { return S_OK; }
    // Arguments are checked before anything is allocated, and out stays null on each failure.
    HRESULT CreateSwapChainForHwnd(IUnknown* device, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                                   const DXGI_SWAP_CHAIN_FULLSCREEN_DESC*, IDXGIOutput*,
                                   IDXGISwapChain1** out) override {
        log_call("CreateSwapChainForHwnd");
        if (out) *out = nullptr;
        if (HRESULT hr = injected("IDXGIFactory2", "CreateSwapChainForHwnd"); FAILED(hr)) return hr;
        // Applications used to Direct3D 11 pass the device here. The cast gives null for that, and
        // for a null argument, so both end in the same message.
        auto* queue = dynamic_cast<QueueImpl*>(device);
        if (!queue) {
            report("CreateSwapChainForHwnd: Direct3D 12 swap chains take the command queue, not "
                   "the device.");
            return DXGI_ERROR_INVALID_CALL;
        }
        if (!desc || !out || !window) return DXGI_ERROR_INVALID_CALL;
        if (desc->SwapEffect != DXGI_SWAP_EFFECT_FLIP_DISCARD &&
            desc->SwapEffect != DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL) {
            report("CreateSwapChainForHwnd: Direct3D 12 needs a flip-model swap effect.");
            return DXGI_ERROR_INVALID_CALL;
        }
        // Flip-model chains need at least two buffers, cannot be multisampled, and here take only
        // the two 8-bit UNORM formats.
        if (desc->BufferCount < 2 || desc->BufferCount > 16 || desc->SampleDesc.Count != 1 ||
            (desc->Format != DXGI_FORMAT_R8G8B8A8_UNORM &&
             desc->Format != DXGI_FORMAT_B8G8R8A8_UNORM))
            return DXGI_ERROR_INVALID_CALL;
        // Works on a copy, as the caller's description is const. Each zero dimension is filled in
        // separately: 0 x 720 on a 1280 x 800 window becomes 1280 x 720.
        DXGI_SWAP_CHAIN_DESC1 d = *desc;
        auto* sdl = reinterpret_cast<SDL_Window*>(window);
        if (d.Width == 0 || d.Height == 0) {
            int w = 0, h = 0;
            SDL_GetWindowSize(sdl, &w, &h);
            if (d.Width == 0) d.Width = static_cast<UINT>(w);
            if (d.Height == 0) d.Height = static_cast<UINT>(h);
        }
        auto* chain = new SwapChainImpl(queue, sdl, d);
        // On failure Release drops the only reference, and the destructor in turn gives back the
        // queue.
        if (!chain->create_buffers()) {
            chain->Release();
            return E_OUTOFMEMORY;
        }
        *out = chain;
        return S_OK;
    }
};

}  // namespace

// Treats blanks as multiples of the period since the clock's epoch, not as times read from the
// display. With period 16 and now 100, the next blank is (100 / 16 + 1) * 16 = 112, and interval 2
// gives 128.
std::chrono::steady_clock::time_point
vertical_blank_after(std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::duration period, UINT sync_interval,
                     std::chrono::steady_clock::time_point previous) {
    using Clock = std::chrono::steady_clock;
    // Keeps a zero period out of the division and a zero interval out of the unsigned subtraction
    // below.
    if (period <= Clock::duration::zero() || sync_interval == 0) return now;
    const auto since_epoch = now.time_since_epoch();
    // Strictly after now: a call made exactly at 96 gets 112, not 96.
    const Clock::time_point next{(since_epoch / period + 1) * period};
    Clock::time_point blank = next + (sync_interval - 1) * period;
    // Two presents in one refresh are shown a refresh apart, as a flip queue shows them.
    const Clock::time_point earliest = previous + sync_interval * period;
    // A default time point means no earlier present. Otherwise the wait is rounded up to a blank:
    // with next 112 and previous 112, earliest is 128 and so is the result. An earliest of 130,
    // possible after the period changed, gives 144.
    if (previous != Clock::time_point{} && blank < earliest)
        blank = next + ((earliest - next + period - Clock::duration(1)) / period) * period;
    return blank;
}

// Holds a reference on the queue but doesn't own the window, which must outlive the chain. Buffers
// are made separately by create_buffers, whose result callers can test.
SwapChainImpl::SwapChainImpl(QueueImpl* queue, SDL_Window* window,
                             const DXGI_SWAP_CHAIN_DESC1& desc)
    : queue_(queue), window_(window), desc_(desc) {
    queue_->AddRef();
}

// Buffers go first, while the queue through which their device was reached is still held.
SwapChainImpl::~SwapChainImpl() {
    release_buffers();
    queue_->Release();
}

// Makes all buffers or none. Expects buffers_ to be empty, since it appends.
bool SwapChainImpl::create_buffers() {
    // Fetched once and offered to each buffer, so all of them are allocated against the same
    // window memory object.
    std::shared_ptr<ExecutorObject> shared =
        queue_->device()->executor().window_memory(window_, desc_);
    for (UINT i = 0; i < desc_.BufferCount; ++i) {
        D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_DEFAULT, D3D12_CPU_PAGE_PROPERTY_UNKNOWN,
                                   D3D12_MEMORY_POOL_UNKNOWN, 1, 1};
        D3D12_RESOURCE_DESC d{};
        d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
        d.Width = desc_.Width;
        d.Height = desc_.Height;
        d.DepthOrArraySize = 1;
        d.MipLevels = 1;
        d.Format = desc_.Format;
        d.SampleDesc = {1, 0};
        d.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
        auto* r = new ResourceImpl(queue_->device(), heap, d, D3D12_RESOURCE_STATE_PRESENT);
        r->is_back_buffer = true;
        r->back_buffer_slot = i;
        r->window_memory = shared;
        const bool made = r->allocate();
        // The resource holds this pointer only during allocate.
        r->window_memory.reset();
        if (!made) {
            // This resource isn't in buffers_ yet, so release_buffers would miss it.
            r->Release();
            release_buffers();
            return false;
        }
        buffers_.push_back(r);
    }
    // New buffers restart the rotation at slot 0.
    index_ = 0;
    return true;
}

// Clearing the list makes a second call harmless, as when the destructor runs after a failed
// create_buffers.
void SwapChainImpl::release_buffers() {
    for (ResourceImpl* r : buffers_) r->Release();
    buffers_.clear();
}

HRESULT SwapChainImpl::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (iid_matches<IUnknown, IDXGIObject, IDXGISwapChain, IDXGISwapChain1, IDXGISwapChain2,
                    IDXGISwapChain3>(riid)) {
        AddRef();
        *out = static_cast<IDXGISwapChain3*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// Queues the current buffer, moves to the next and only then waits, so the wait doesn't hold back
// the queued work.
HRESULT SwapChainImpl::Present(UINT sync_interval, UINT flags) {
    log_callf("Present", "%u, %u", sync_interval, flags);
    if (HRESULT hr = injected("IDXGISwapChain", "Present"); FAILED(hr)) return hr;
    if (sync_interval > 4) return DXGI_ERROR_INVALID_CALL;
    // A test present checks the arguments but neither queues, rotates nor waits.
    if (flags & DXGI_PRESENT_TEST) return S_OK;
    // The list can be empty after a failed resize; this also keeps the modulo below from dividing
    // by zero.
    if (buffers_.empty()) return DXGI_ERROR_INVALID_CALL;
    // The queue is also given the buffer that becomes current next; with three buffers, slot 2 is
    // followed by slot 0.
    queue_->enqueue_present(this, buffers_[index_], window_,
                            buffers_[(index_ + 1) % static_cast<UINT>(buffers_.size())]);
    index_ = (index_ + 1) % static_cast<UINT>(buffers_.size());
    wait_for_vertical_blank(sync_interval);
    return S_OK;
}

// A present with a sync interval returns at the vertical blank that shows it, which is what
// holds a program that leaves pacing to vertical sync at the display's rate; interval 0 shows
// at once.
void SwapChainImpl::wait_for_vertical_blank(UINT sync_interval) {
    if (sync_interval == 0) return;
    const auto now = std::chrono::steady_clock::now();
    // The chosen blank is remembered so that the next present lands at least its own interval
    // later, even if it comes within the same refresh.
    last_blank_ = vertical_blank_after(now, refresh_period(window_), sync_interval, last_blank_);
    std::this_thread::sleep_until(last_blank_);
}

// The reference returned belongs to the caller, and ResizeBuffers fails until it is released.
HRESULT SwapChainImpl::GetBuffer(UINT buffer, REFIID riid, void** out) {
    log_callf("GetBuffer", "%u", buffer);
    if (out) *out = nullptr;
    if (HRESULT hr = injected("IDXGISwapChain", "GetBuffer"); FAILED(hr)) return hr;
    if (buffer >= buffers_.size() || !out) return DXGI_ERROR_INVALID_CALL;
    return buffers_[buffer]->QueryInterface(riid, out);
}

// All refusals come before the first change, so a rejected call leaves the chain as it was.
HRESULT SwapChainImpl::ResizeBuffers(UINT count, UINT width, UINT height, DXGI_FORMAT format,
                                     UINT) {
    log_callf("ResizeBuffers", "%u, %u, %u", count, width, height);
    if (HRESULT hr = injected("IDXGISwapChain", "ResizeBuffers"); FAILED(hr)) return hr;
    for (ResourceImpl* r : buffers_) {
        // A count of 1 is the chain's own reference; more means someone else still holds the
        // buffer.
        if (r->public_count() > 1) {
            report(
                "ResizeBuffers: a back buffer is still referenced outside the swap chain; release "
                "every GetBuffer reference first.");
            return DXGI_ERROR_INVALID_CALL;
        }
        if (r->inflight.load() > 0) {
            report(
                "ResizeBuffers: the GPU may still use a back buffer (wait for the fence first).");
            return DXGI_ERROR_INVALID_CALL;
        }
    }
    // 0 means keep the current count, as DXGI_FORMAT_UNKNOWN keeps the format.
    if (count != 0 && (count < 2 || count > 16)) return DXGI_ERROR_INVALID_CALL;
    // Saved for the rollback below, because create_buffers reads its sizes from desc_.
    DXGI_SWAP_CHAIN_DESC1 old = desc_;
    if (count) desc_.BufferCount = count;
    if (format != DXGI_FORMAT_UNKNOWN) desc_.Format = format;
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    desc_.Width = width ? width : static_cast<UINT>(w);
    desc_.Height = height ? height : static_cast<UINT>(h);
    release_buffers();
    if (!create_buffers()) {
        // Goes back to the old description and makes fresh buffers from it; the earlier contents
        // are gone. If this fails too, the chain has no buffers and Present and GetBuffer return
        // DXGI_ERROR_INVALID_CALL.
        desc_ = old;
        create_buffers();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Reports the sizes in use, so a dimension requested as 0 comes back as the window size chosen for
// it.
HRESULT SwapChainImpl::GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) {
    if (!desc) return E_INVALIDARG;
    *desc = desc_;
    return S_OK;
}

}  // namespace tv::d3d12_layer::detail

using namespace tv::d3d12_layer::detail;

HRESULT CreateDXGIFactory2(UINT, REFIID riid, void** out) {
    log_call("CreateDXGIFactory2");
    if (out) *out = nullptr;
    if (HRESULT hr = injected("DXGI", "CreateDXGIFactory2"); FAILED(hr)) return hr;
    if (!out) return E_POINTER;
    auto* f = new FactoryImpl;
    // QueryInterface takes the caller's reference and the Release after it drops the one from
    // creation. For an unsupported interface that Release destroys the factory, so nothing leaks.
    HRESULT hr = f->QueryInterface(riid, out);
    f->Release();
    return hr;
}
