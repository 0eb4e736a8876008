// layer_swap_chain_test.cpp: the DXGI factory and flip-model swap chain on an SDL window, on
// both executors: a cleared frame reaches the window surface, presents flip buffers, resizes
// need released buffers, each back buffer starts as the frame shown, and flip-discard buffers
// can be poisoned after presentation.
#include "layer_fixture.h"

#include "backends/d3d12/platform/layer_internal.h"

#include <SDL.h>

#include <chrono>
#include <string>

namespace {

// When a present with a sync interval shows, on a display of a 10 ms refresh (blanks at every
// multiple of 10 ms of the clock).
TEST(LayerVerticalBlank, APresentShowsAtTheBlankItsIntervalNames) {
    using Clock = std::chrono::steady_clock;
    using ms = std::chrono::milliseconds;
    const auto at = [](long m) { return Clock::time_point(ms(m)); };
    struct Case {
        const char* name;
        long now;
        UINT interval;
        long previous;  // -1: no present before
        long shown;
    };
    const Case cases[] = {
        {"interval 0 shows at once", 43, 0, -1, 43},
        {"the next blank", 43, 1, -1, 50},
        {"on a blank, the one after", 50, 1, -1, 60},
        {"interval 2 skips one blank", 43, 2, -1, 60},
        {"interval 4", 41, 4, -1, 80},
        {"a present soon after the last waits its interval", 51, 1, 50, 60},
        {"a late present takes the next blank", 87, 1, 50, 90},
        {"interval 2 after a present on this blank", 50, 2, 50, 70},
        {"two presents before one blank are shown a refresh apart", 43, 1, 50, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point previous = c.previous < 0 ? Clock::time_point{} : at(c.previous);
        const Clock::time_point shown = layer::detail::vertical_blank_after(
            at(c.now), std::chrono::duration_cast<Clock::duration>(ms(10)), c.interval, previous);
        EXPECT_EQ(std::chrono::duration_cast<ms>(shown.time_since_epoch()).count(), c.shown);
    }
}

class LayerSwapChain : public LayerTest,
                       public ::testing::WithParamInterface<layer::ExecutorChoice> {
protected:
    layer::ExecutorChoice executor() const override { return GetParam(); }
    virtual DXGI_SWAP_EFFECT swap_effect() const { return DXGI_SWAP_EFFECT_FLIP_DISCARD; }

    void SetUp() override {
        LayerTest::SetUp();
        if (HasFatalFailure()) return;
        if (GetParam() == layer::ExecutorChoice::vulkan &&
            std::string(layer::device_executor(device.get())) != "vulkan") {
            take_reports();
            GTEST_SKIP() << "no Vulkan device";
        }
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window = SDL_CreateWindow("layer", 0, 0, 64, 48, 0);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.put())), S_OK);
        DXGI_SWAP_CHAIN_DESC1 d{};
        d.Width = 64;
        d.Height = 48;
        d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.SampleDesc = {1, 0};
        d.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
        d.BufferCount = 2;
        d.SwapEffect = swap_effect();
        Com<IDXGISwapChain1> first;
        ASSERT_EQ(factory->CreateSwapChainForHwnd(queue.get(), reinterpret_cast<HWND>(window), &d,
                                                  nullptr, nullptr, first.put()),
                  S_OK);
        ASSERT_EQ(first->QueryInterface(IID_PPV_ARGS(chain.put())), S_OK);
        D3D12_DESCRIPTOR_HEAP_DESC hd{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 2,
                                      D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
        ASSERT_EQ(device->CreateDescriptorHeap(&hd, IID_PPV_ARGS(rtv_heap.put())), S_OK);
        bind_buffers();
    }
    void TearDown() override {
        for (auto& b : buffers) b.reset();
        rtv_heap.reset();
        chain.reset();
        factory.reset();
        if (window) SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        LayerTest::TearDown();
    }
    void bind_buffers() {
        UINT inc = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
        for (UINT i = 0; i < 2; ++i) {
            ASSERT_EQ(chain->GetBuffer(i, IID_PPV_ARGS(buffers[i].put())), S_OK);
            rtv[i] = {rtv_heap->GetCPUDescriptorHandleForHeapStart().ptr + i * inc};
            device->CreateRenderTargetView(buffers[i].get(), nullptr, rtv[i]);
        }
    }
    // One frame: to RENDER_TARGET, clear (whole, within `rect`, or not at all), back to
    // PRESENT (unless told otherwise), present.
    void frame(const float colour[4], bool back_to_present = true, const D3D12_RECT* rect = nullptr,
               bool clear = true) {
        UINT i = chain->GetCurrentBackBufferIndex();
        D3D12_RESOURCE_BARRIER b = transition(buffers[i].get(), D3D12_RESOURCE_STATE_PRESENT,
                                              D3D12_RESOURCE_STATE_RENDER_TARGET);
        list->ResourceBarrier(1, &b);
        if (clear) list->ClearRenderTargetView(rtv[i], colour, rect ? 1 : 0, rect);
        if (back_to_present) {
            b = transition(buffers[i].get(), D3D12_RESOURCE_STATE_RENDER_TARGET,
                           D3D12_RESOURCE_STATE_PRESENT);
            list->ResourceBarrier(1, &b);
        }
        ASSERT_EQ(list->Close(), S_OK);
        ID3D12CommandList* lists[] = {list.get()};
        queue->ExecuteCommandLists(1, lists);
        ASSERT_EQ(chain->Present(1, 0), S_OK);
        wait_idle();
        ASSERT_EQ(allocator->Reset(), S_OK);
        ASSERT_EQ(list->Reset(allocator.get(), nullptr), S_OK);
    }
    Uint32 window_pixel(int x, int y) {
        SDL_Surface* s = SDL_GetWindowSurface(window);
        SDL_LockSurface(s);
        Uint32 p = *reinterpret_cast<Uint32*>(static_cast<std::uint8_t*>(s->pixels) + y * s->pitch +
                                              x * 4);
        SDL_UnlockSurface(s);
        Uint8 r, g, b, a;
        SDL_GetRGBA(p, s->format, &r, &g, &b, &a);
        return (static_cast<Uint32>(r) << 16) | (static_cast<Uint32>(g) << 8) | b;
    }

    SDL_Window* window = nullptr;
    Com<IDXGIFactory4> factory;
    Com<IDXGISwapChain3> chain;
    Com<ID3D12DescriptorHeap> rtv_heap;
    Com<ID3D12Resource> buffers[2];
    D3D12_CPU_DESCRIPTOR_HANDLE rtv[2]{};
};

TEST_P(LayerSwapChain, ClearedFramesReachTheWindowAndFlip) {
    const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
    EXPECT_EQ(chain->GetCurrentBackBufferIndex(), 0u);
    frame(red);
    EXPECT_EQ(chain->GetCurrentBackBufferIndex(), 1u);
    EXPECT_EQ(window_pixel(10, 10), 0xFF0000u);
    frame(blue);
    EXPECT_EQ(chain->GetCurrentBackBufferIndex(), 0u);
    EXPECT_EQ(window_pixel(63, 47), 0x0000FFu);
}

// The window keeps its contents: each back buffer starts as the frame shown before it, and a
// frame that clears only part of it, or not at all, shows the rest of that frame.
TEST_P(LayerSwapChain, TheNextBackBufferStartsAsTheFrameShown) {
    const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1}, green[4] = {0, 1, 0, 1};
    frame(red);
    std::vector<std::uint8_t> px;
    ASSERT_TRUE(layer::read_subresource(buffers[1].get(), 0, px));  // before any list touches it
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[2], 0);
    frame(blue, true, nullptr, false);
    EXPECT_EQ(window_pixel(10, 10), 0xFF0000u);
    const D3D12_RECT corner{0, 0, 8, 8};
    frame(green, true, &corner);
    EXPECT_EQ(window_pixel(2, 2), 0x00FF00u);
    EXPECT_EQ(window_pixel(40, 40), 0xFF0000u);
    frame(blue);
    EXPECT_EQ(window_pixel(2, 2), 0x0000FFu);
    EXPECT_EQ(window_pixel(40, 40), 0x0000FFu);
    frame(red, true, &corner);
    EXPECT_EQ(window_pixel(2, 2), 0xFF0000u);
    EXPECT_EQ(window_pixel(40, 40), 0x0000FFu);
}

TEST_P(LayerSwapChain, PresentingARenderTargetIsReported) {
    const float red[4] = {1, 0, 0, 1};
    frame(red, false);
    EXPECT_TRUE(mentions(take_reports(), "back buffer is in state RENDER_TARGET, not PRESENT"));
}

TEST_P(LayerSwapChain, ResizeNeedsEveryBufferReleased) {
    EXPECT_EQ(chain->ResizeBuffers(2, 32, 16, DXGI_FORMAT_R8G8B8A8_UNORM, 0),
              DXGI_ERROR_INVALID_CALL);
    EXPECT_TRUE(mentions(take_reports(), "still referenced"));
    for (auto& b : buffers) b.reset();
    ASSERT_EQ(chain->ResizeBuffers(2, 32, 16, DXGI_FORMAT_R8G8B8A8_UNORM, 0), S_OK);
    bind_buffers();
    EXPECT_EQ(buffers[0]->GetDesc().Width, 32u);
    EXPECT_EQ(buffers[1]->GetDesc().Height, 16u);
    // An injected failure keeps the old buffers usable.
    for (auto& b : buffers) b.reset();
    layer::inject_failure("ResizeBuffers", 1, E_OUTOFMEMORY);
    EXPECT_EQ(chain->ResizeBuffers(2, 64, 64, DXGI_FORMAT_R8G8B8A8_UNORM, 0), E_OUTOFMEMORY);
    bind_buffers();
    EXPECT_EQ(buffers[0]->GetDesc().Width, 32u);
}

TEST_P(LayerSwapChain, PresentedBuffersCanBePoisoned) {
    layer::set_poison_back_buffers(true);
    const float green[4] = {0, 1, 0, 1};
    frame(green);
    EXPECT_EQ(window_pixel(1, 1), 0x00FF00u);  // what was shown is the frame
    std::vector<std::uint8_t> px;
    ASSERT_TRUE(layer::read_subresource(buffers[0].get(), 0, px));
    EXPECT_EQ(px[0], layer::poison_byte);  // what is left in the buffer is not
    EXPECT_EQ(px[px.size() - 1], layer::poison_byte);
}

class LayerSequentialSwapChain : public LayerSwapChain {
protected:
    DXGI_SWAP_EFFECT swap_effect() const override { return DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL; }
};

TEST_P(LayerSequentialSwapChain, PresentedBuffersKeepTheirFrame) {
    layer::set_poison_back_buffers(true);
    const float green[4] = {0, 1, 0, 1}, blue[4] = {0, 0, 1, 1};
    frame(green);
    frame(blue);
    std::vector<std::uint8_t> px;
    ASSERT_TRUE(layer::read_subresource(buffers[1].get(), 0, px));
    EXPECT_EQ(px[2], 255);
    EXPECT_EQ(px[px.size() - 2], 255);
    EXPECT_EQ(window_pixel(1, 1), 0x0000FFu);
}

const auto executor_name = [](const ::testing::TestParamInfo<layer::ExecutorChoice>& info) {
    return std::string(info.param == layer::ExecutorChoice::cpu ? "cpu" : "vulkan");
};
INSTANTIATE_TEST_SUITE_P(Executors, LayerSwapChain,
                         ::testing::Values(layer::ExecutorChoice::cpu,
                                           layer::ExecutorChoice::vulkan),
                         executor_name);
INSTANTIATE_TEST_SUITE_P(Executors, LayerSequentialSwapChain,
                         ::testing::Values(layer::ExecutorChoice::cpu,
                                           layer::ExecutorChoice::vulkan),
                         executor_name);

}  // namespace
