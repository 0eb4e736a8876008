// layer_swap_chain_test.cpp: the DXGI factory and flip-model swap chain on an SDL window, on
// both executors: a cleared frame reaches the window surface, presents flip buffers, resizes
// need released buffers, each back buffer starts as the frame shown, and flip-discard buffers
// can be poisoned after presentation, every channel keeps its place through copies in and
// out of a back buffer stored in the window's byte order, and what the window shows is each
// frame presented, with any number of buffers and across a resize.
#include "layer_fixture.h"
#include "layer_window_image.h"

#include "backends/d3d12/platform/layer_internal.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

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

// An executor, and the SDL video driver of the window: the dummy one's surface is plain memory,
// an X11 window's is shared with the X server, and back buffers may draw straight into it.
struct SwapChainSetting {
    layer::ExecutorChoice executor;
    const char* video_driver;
};
void PrintTo(const SwapChainSetting& s, std::ostream* os) {
    *os << (s.executor == layer::ExecutorChoice::cpu ? "cpu" : "vulkan") << " executor, "
        << s.video_driver << " window";
}

// Where a test's X11 window goes: a place of its own along the right and bottom edges of the
// screen, which the other programs' windows (centred, 960x720 at most, or at the origin) leave
// free. No other window then hides the pixels the test reads back from the server.
SDL_Point own_place(const SDL_Rect& screen) {
    constexpr int cell_w = 80, cell_h = 64;
    const auto* unit = ::testing::UnitTest::GetInstance();
    // The test's place among all the program's tests, whatever the filter runs.
    const auto position = [unit] {
        int index = 0;
        for (int i = 0; i < unit->total_test_suite_count(); ++i)
            for (int j = 0; j < unit->GetTestSuite(i)->total_test_count(); ++j, ++index)
                if (unit->GetTestSuite(i)->GetTestInfo(j) == unit->current_test_info())
                    return index;
        return 0;
    };
    int index = position();
    const int rows = screen.h / cell_h, columns = screen.w / cell_w;
    const int right = 2 * rows, bottom = 2 * (columns - 2);
    index %= std::max(1, right + bottom);
    if (index < right)
        return {screen.x + screen.w - cell_w * (1 + index % 2), screen.y + cell_h * (index / 2)};
    index -= right;
    return {screen.x + cell_w * (index / 2), screen.y + screen.h - cell_h * (1 + index % 2)};
}

class LayerSwapChain : public LayerTest, public ::testing::WithParamInterface<SwapChainSetting> {
protected:
    layer::ExecutorChoice executor() const override { return GetParam().executor; }
    bool on_x11() const { return std::string(GetParam().video_driver) == "x11"; }
    virtual DXGI_SWAP_EFFECT swap_effect() const { return DXGI_SWAP_EFFECT_FLIP_DISCARD; }

    void SetUp() override {
        LayerTest::SetUp();
        if (HasFatalFailure()) return;
        if (GetParam().executor == layer::ExecutorChoice::vulkan &&
            std::string(layer::device_executor(device.get())) != "vulkan") {
            take_reports();
            GTEST_SKIP() << "no Vulkan device";
        }
        SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, GetParam().video_driver, SDL_HINT_OVERRIDE);
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            SDL_ResetHint(SDL_HINT_VIDEODRIVER);
            ASSERT_TRUE(on_x11()) << SDL_GetError();
            GTEST_SKIP() << "no X display: " << SDL_GetError();
        }
        video = true;
        SDL_Rect screen{};
        SDL_Point at{0, 0};
        if (on_x11() && SDL_GetDisplayBounds(0, &screen) == 0) at = own_place(screen);
        window = SDL_CreateWindow("layer", at.x, at.y, 64, 48, 0);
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
        D3D12_DESCRIPTOR_HEAP_DESC hd{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, max_buffers,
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
        if (video) SDL_QuitSubSystem(SDL_INIT_VIDEO);
        SDL_ResetHint(SDL_HINT_VIDEODRIVER);
        LayerTest::TearDown();
    }
    void bind_buffers(UINT count = 2) {
        UINT inc = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
        for (UINT i = 0; i < count; ++i) {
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
    // The window surface's pixels as 0xRRGGBB (SDL's dummy driver shows nothing else).
    std::vector<std::uint32_t> surface_pixels(int& w, int& h) {
        SDL_Surface* s = SDL_GetWindowSurface(window);
        std::vector<std::uint32_t> out;
        if (!s) return out;
        w = s->w;
        h = s->h;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) out.push_back(window_pixel(x, y));
        return out;
    }
    // What the window shows at (x, y): read from the X server on X11, once it has every frame.
    std::uint32_t shown_pixel(int x, int y) {
        if (!on_x11()) return window_pixel(x, y);
        int w = 0, h = 0;
        const std::vector<std::uint32_t> px = server_pixels(w, h);
        return x < w && y < h ? px[static_cast<std::size_t>(y) * w + x] : 0xDEADu;
    }
    // A present returns before the window system has the frame, as on the platform.
    std::vector<std::uint32_t> server_pixels(int& w, int& h) {
        layer::wait_for_presents();
        return layer_test::shown_pixels(window, w, h);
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

    static constexpr UINT max_buffers = 3;
    bool video = false;
    SDL_Window* window = nullptr;
    Com<IDXGIFactory4> factory;
    Com<IDXGISwapChain3> chain;
    Com<ID3D12DescriptorHeap> rtv_heap;
    Com<ID3D12Resource> buffers[max_buffers];
    D3D12_CPU_DESCRIPTOR_HANDLE rtv[max_buffers]{};
};

TEST_P(LayerSwapChain, ClearedFramesReachTheWindowAndFlip) {
    const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
    EXPECT_EQ(chain->GetCurrentBackBufferIndex(), 0u);
    frame(red);
    EXPECT_EQ(chain->GetCurrentBackBufferIndex(), 1u);
    EXPECT_EQ(shown_pixel(10, 10), 0xFF0000u);
    frame(blue);
    EXPECT_EQ(chain->GetCurrentBackBufferIndex(), 0u);
    EXPECT_EQ(shown_pixel(63, 47), 0x0000FFu);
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
    EXPECT_EQ(shown_pixel(10, 10), 0xFF0000u);
    const D3D12_RECT corner{0, 0, 8, 8};
    frame(green, true, &corner);
    EXPECT_EQ(shown_pixel(2, 2), 0x00FF00u);
    EXPECT_EQ(shown_pixel(40, 40), 0xFF0000u);
    frame(blue);
    EXPECT_EQ(shown_pixel(2, 2), 0x0000FFu);
    EXPECT_EQ(shown_pixel(40, 40), 0x0000FFu);
    frame(red, true, &corner);
    EXPECT_EQ(shown_pixel(2, 2), 0xFF0000u);
    EXPECT_EQ(shown_pixel(40, 40), 0x0000FFu);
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
    EXPECT_EQ(shown_pixel(1, 1), 0x00FF00u);  // what was shown is the frame
    std::vector<std::uint8_t> px;
    ASSERT_TRUE(layer::read_subresource(buffers[0].get(), 0, px));
    EXPECT_EQ(px[0], layer::poison_byte);  // what is left in the buffer is not
    EXPECT_EQ(px[px.size() - 1], layer::poison_byte);
}

// A back buffer may be stored in the window surface's byte order; every copy into and out of it
// and the window itself still see each channel where Direct3D puts it.
TEST_P(LayerSwapChain, ChannelsKeepTheirPlacesThroughCopiesAndPresent) {
    constexpr UINT w = 64, h = 48, pitch = w * 4;
    Com<ID3D12Resource> upload, direct, through, plain;
    upload.p = buffer(D3D12_HEAP_TYPE_UPLOAD, pitch * h, D3D12_RESOURCE_STATE_GENERIC_READ);
    direct.p = buffer(D3D12_HEAP_TYPE_READBACK, pitch * h, D3D12_RESOURCE_STATE_COPY_DEST);
    through.p = buffer(D3D12_HEAP_TYPE_READBACK, pitch * h, D3D12_RESOURCE_STATE_COPY_DEST);
    plain.p =
        texture(texture_desc(w, h, DXGI_FORMAT_R8G8B8A8_UNORM), D3D12_RESOURCE_STATE_COPY_DEST);
    ASSERT_TRUE(upload.get() && direct.get() && through.get() && plain.get());
    void* mapped = nullptr;
    ASSERT_EQ(upload->Map(0, nullptr, &mapped), S_OK);
    for (UINT i = 0; i < w * h; ++i) {
        const std::uint8_t texel[4] = {10, 20, 30, 255};
        std::memcpy(static_cast<std::uint8_t*>(mapped) + i * 4, texel, 4);
    }
    upload->Unmap(0, nullptr);
    auto footprint = [&](ID3D12Resource* r) {
        D3D12_TEXTURE_COPY_LOCATION l{};
        l.pResource = r;
        l.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
        l.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, w, h, 1, pitch};
        return l;
    };
    auto subresource = [](ID3D12Resource* r) {
        D3D12_TEXTURE_COPY_LOCATION l{};
        l.pResource = r;
        l.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
        return l;
    };

    const UINT i = chain->GetCurrentBackBufferIndex();
    ID3D12Resource* back = buffers[i].get();
    D3D12_RESOURCE_BARRIER b =
        transition(back, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_RENDER_TARGET);
    list->ResourceBarrier(1, &b);
    const float colour[4] = {0.2f, 0.4f, 0.8f, 1.0f};
    list->ClearRenderTargetView(rtv[i], colour, 0, nullptr);
    b = transition(back, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_DEST);
    list->ResourceBarrier(1, &b);
    const D3D12_TEXTURE_COPY_LOCATION from_upload = footprint(upload.get());
    const D3D12_TEXTURE_COPY_LOCATION into_back = subresource(back);
    const D3D12_BOX corner{0, 0, 0, 8, 8, 1};
    list->CopyTextureRegion(&into_back, 0, 0, 0, &from_upload, &corner);
    b = transition(back, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE);
    list->ResourceBarrier(1, &b);
    const D3D12_TEXTURE_COPY_LOCATION into_direct = footprint(direct.get());
    list->CopyTextureRegion(&into_direct, 0, 0, 0, &into_back, nullptr);
    list->CopyResource(plain.get(), back);
    D3D12_RESOURCE_BARRIER after[] = {
        transition(back, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_PRESENT),
        transition(plain.get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE)};
    list->ResourceBarrier(2, after);
    const D3D12_TEXTURE_COPY_LOCATION from_plain = subresource(plain.get());
    const D3D12_TEXTURE_COPY_LOCATION into_through = footprint(through.get());
    list->CopyTextureRegion(&into_through, 0, 0, 0, &from_plain, nullptr);
    ASSERT_EQ(list->Close(), S_OK);
    ID3D12CommandList* lists[] = {list.get()};
    queue->ExecuteCommandLists(1, lists);
    ASSERT_EQ(chain->Present(0, 0), S_OK);
    wait_idle();

    EXPECT_EQ(shown_pixel(2, 2), 0x0A141Eu);
    EXPECT_EQ(shown_pixel(40, 40), 0x3366CCu);
    struct Case {
        const char* name;
        ID3D12Resource* readback;
    };
    const Case cases[] = {{"back buffer to buffer", direct.get()},
                          {"back buffer to texture to buffer", through.get()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const D3D12_RANGE all{0, pitch * h};
        ASSERT_EQ(c.readback->Map(0, &all, &mapped), S_OK);
        const auto* px = static_cast<const std::uint8_t*>(mapped);
        EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{10, 20, 30, 255}));
        const std::uint8_t* far = px + 40 * pitch + 40 * 4;
        EXPECT_EQ(std::vector<int>(far, far + 4), (std::vector<int>{51, 102, 204, 255}));
        c.readback->Unmap(0, nullptr);
    }
    std::vector<std::uint8_t> px;
    ASSERT_TRUE(layer::read_subresource(back, 0, px));
    EXPECT_EQ(std::vector<int>(px.begin(), px.begin() + 4), (std::vector<int>{10, 20, 30, 255}));
}

// Whatever memory the buffers of a chain share with the window, each present shows its own
// frame: a frame that clears only a corner keeps the rest of the frame before it, one that
// clears nothing shows that frame again, and every buffer of the chain takes its turn. The
// buffers made again for a resized window show at the new size. The pixels are read from the
// X server, so a present that never reached the window fails.
TEST_P(LayerSwapChain, EveryPresentReachesTheWindow) {
    struct Colour {
        float rgba[4];
        std::uint32_t rgb;
    };
    const Colour red{{1, 0, 0, 1}, 0xFF0000u}, green{{0, 1, 0, 1}, 0x00FF00u},
        blue{{0, 0, 1, 1}, 0x0000FFu}, mauve{{0.8f, 0.4f, 0.6f, 1}, 0xCC6699u},
        teal{{0.2f, 0.6f, 0.4f, 1}, 0x339966u};
    const Colour cycle[] = {blue, mauve, teal};
    struct Case {
        const char* name;
        UINT buffers;
        int width, height;
    };
    const Case cases[] = {
        {"two buffers", 2, 64, 48},
        {"three buffers, resized larger", 3, 80, 60},
        {"two buffers, resized smaller", 2, 48, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SDL_SetWindowSize(window, c.width, c.height);
        for (auto& b : buffers) b.reset();
        ASSERT_EQ(chain->ResizeBuffers(c.buffers, 0, 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0), S_OK);
        bind_buffers(c.buffers);
        ASSERT_EQ(buffers[0]->GetDesc().Width, static_cast<UINT64>(c.width));
        // Whether the window shows `corner` in its top-left 8x8 square and `rest` elsewhere.
        auto shows = [&](std::uint32_t corner, std::uint32_t rest) {
            int w = 0, h = 0;
            const std::vector<std::uint32_t> px =
                on_x11() ? server_pixels(w, h) : surface_pixels(w, h);
            if (px.empty() || w != c.width || h != c.height)
                return ::testing::AssertionFailure() << "no window image of the chain's size";
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const std::uint32_t want = x < 8 && y < 8 ? corner : rest;
                    const std::uint32_t got = px[static_cast<std::size_t>(y) * w + x];
                    if (got != want)
                        return ::testing::AssertionFailure()
                               << std::hex << "pixel (" << std::dec << x << ", " << y << ") is "
                               << std::hex << got << ", not " << want;
                }
            return ::testing::AssertionSuccess();
        };
        const D3D12_RECT corner{0, 0, 8, 8};
        frame(red.rgba);
        EXPECT_TRUE(shows(red.rgb, red.rgb));
        frame(green.rgba, true, &corner);
        EXPECT_TRUE(shows(green.rgb, red.rgb));
        frame(blue.rgba, true, nullptr, false);
        EXPECT_TRUE(shows(green.rgb, red.rgb));
        for (const Colour& colour : cycle) {
            frame(colour.rgba);
            EXPECT_TRUE(shows(colour.rgb, colour.rgb));
        }
        frame(red.rgba, true, &corner);
        EXPECT_TRUE(shows(red.rgb, teal.rgb));
        EXPECT_EQ(chain->GetCurrentBackBufferIndex(), 7 % c.buffers);
    }
}

// A copy from the buffer shown into the next one reads the frame shown, whatever memory the
// two share: the whole buffer, or its corner put elsewhere.
TEST_P(LayerSwapChain, CopiesBetweenBackBuffersReadTheFrameShown) {
    const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
    const D3D12_RECT corner{0, 0, 8, 8};
    struct Case {
        const char* name;
        bool whole;
    };
    const Case cases[] = {{"the whole buffer", true}, {"its corner, moved", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frame(red);
        frame(green, true, &corner);
        const UINT next = chain->GetCurrentBackBufferIndex(), shown = 1 - next;
        D3D12_RESOURCE_BARRIER before[] = {
            transition(buffers[next].get(), D3D12_RESOURCE_STATE_PRESENT,
                       D3D12_RESOURCE_STATE_COPY_DEST),
            transition(buffers[shown].get(), D3D12_RESOURCE_STATE_PRESENT,
                       D3D12_RESOURCE_STATE_COPY_SOURCE)};
        list->ResourceBarrier(2, before);
        if (c.whole) {
            list->CopyResource(buffers[next].get(), buffers[shown].get());
        } else {
            D3D12_TEXTURE_COPY_LOCATION to{}, from{};
            to.pResource = buffers[next].get();
            from.pResource = buffers[shown].get();
            to.Type = from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
            const D3D12_BOX box{0, 0, 0, 8, 8, 1};
            list->CopyTextureRegion(&to, 16, 16, 0, &from, &box);
        }
        D3D12_RESOURCE_BARRIER after[] = {
            transition(buffers[next].get(), D3D12_RESOURCE_STATE_COPY_DEST,
                       D3D12_RESOURCE_STATE_PRESENT),
            transition(buffers[shown].get(), D3D12_RESOURCE_STATE_COPY_SOURCE,
                       D3D12_RESOURCE_STATE_PRESENT)};
        list->ResourceBarrier(2, after);
        ASSERT_EQ(list->Close(), S_OK);
        ID3D12CommandList* lists[] = {list.get()};
        queue->ExecuteCommandLists(1, lists);
        ASSERT_EQ(chain->Present(0, 0), S_OK);
        wait_idle();
        ASSERT_EQ(allocator->Reset(), S_OK);
        ASSERT_EQ(list->Reset(allocator.get(), nullptr), S_OK);
        EXPECT_EQ(shown_pixel(2, 2), 0x00FF00u);
        EXPECT_EQ(shown_pixel(20, 20), c.whole ? 0xFF0000u : 0x00FF00u);
        EXPECT_EQ(shown_pixel(30, 30), 0xFF0000u);
    }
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
    EXPECT_EQ(shown_pixel(1, 1), 0x0000FFu);
}

const SwapChainSetting settings[] = {{layer::ExecutorChoice::cpu, "dummy"},
                                     {layer::ExecutorChoice::vulkan, "dummy"},
                                     {layer::ExecutorChoice::cpu, "x11"},
                                     {layer::ExecutorChoice::vulkan, "x11"}};
const auto setting_name = [](const ::testing::TestParamInfo<SwapChainSetting>& info) {
    const std::string executor =
        info.param.executor == layer::ExecutorChoice::cpu ? "cpu" : "vulkan";
    return std::string(info.param.video_driver) == "x11" ? executor + "_x11" : executor;
};
INSTANTIATE_TEST_SUITE_P(Executors, LayerSwapChain, ::testing::ValuesIn(settings), setting_name);
INSTANTIATE_TEST_SUITE_P(Executors, LayerSequentialSwapChain, ::testing::ValuesIn(settings),
                         setting_name);

}  // namespace
