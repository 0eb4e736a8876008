// layer_fixture.h: a device, queue, allocator, list and fence on the Direct3D 12 layer, with
// helpers for buffers, textures and blocking submissions; every layer report fails the test
// unless the test takes it.
#pragma once

#include "backends/d3d12/platform/layer_testing.h"
#include "support/gpu_driver_pin.h"

#include <d3d12.h>
#include <d3dcompiler.h>
#include <dxgi1_4.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace layer = tv::d3d12_layer;

// Owns one COM reference and releases it on destruction. It cannot be copied, since two owners of
// one reference would release it twice. get() adds no reference, so the pointer it gives is good
// only while this object holds it.
template <typename T> struct Com {
    // Open to direct assignment for functions that return an owned pointer, as in target.p =
    // texture(...). Such an assignment releases nothing, so the old value must be null.
    T* p = nullptr;
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() { reset(); }
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }
    // For out parameters. The old object is released and p cleared first, so reuse does not leak,
    // and a call that fails without writing leaves null.
    T** put() {
        reset();
        return &p;
    }
    T* operator->() const { return p; }
    T* get() const { return p; }
};

// Each test gets a fresh layer and device with its list open for recording. Violations are
// gathered in reports, and any still there at the end fail the test; a test that expects one must
// take it.
class LayerTest : public ::testing::Test {
protected:
    // The layer's own tests run on its CPU executor unless a suite asks for another.
    virtual layer::ExecutorChoice executor() const { return layer::ExecutorChoice::cpu; }

    // Validation, the handler and the executor are set before the device is made, so that its
    // creation is covered by them too.
    void SetUp() override {
        layer::reset();
        layer::set_validation(true);
        // The lambda captures this, so it may only be called while the fixture is alive.
        layer::set_violation_handler([this](const std::string& m) { reports.push_back(m); });
        layer::set_executor(executor());
        layer::set_vulkan_validation(true);
        ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(device.put())),
                  S_OK);
        D3D12_COMMAND_QUEUE_DESC qd{};
        ASSERT_EQ(device->CreateCommandQueue(&qd, IID_PPV_ARGS(queue.put())), S_OK);
        ASSERT_EQ(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                 IID_PPV_ARGS(allocator.put())),
                  S_OK);
        ASSERT_EQ(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.get(),
                                            nullptr, IID_PPV_ARGS(list.put())),
                  S_OK);
        ASSERT_EQ(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.put())), S_OK);
        // An unnamed auto-reset event: each successful wait clears it, so wait_idle can use it
        // again and again.
        event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
    }
    // Runs even when SetUp stopped at a failed assertion, so the event may be null and the
    // pointers empty.
    void TearDown() override {
        if (event) CloseHandle(event);
        // The Vulkan driver goes with the last device; its allocations must still be nameable.
        tv::test::pin_gpu_driver_libraries();
        list.reset();
        allocator.reset();
        fence.reset();
        queue.reset();
        device.reset();
        // Checked after the releases, so a report raised while the objects go away counts as well.
        EXPECT_TRUE(reports.empty())
            << "unexpected layer report: " << (reports.empty() ? "" : reports[0]);
        layer::reset();
    }

    // Closes the list, runs it, waits for it and reopens the list.
    void submit_and_wait() {
        // Reset needs a closed list, and the allocator's memory may be reused only once the queue
        // has finished with it; hence close, run, wait, reset allocator, reset list. The reopened
        // list has no bindings, so callers must set their state again.
        ASSERT_EQ(list->Close(), S_OK);
        ID3D12CommandList* lists[] = {list.get()};
        queue->ExecuteCommandLists(1, lists);
        wait_idle();
        ASSERT_EQ(allocator->Reset(), S_OK);
        ASSERT_EQ(list->Reset(allocator.get(), nullptr), S_OK);
    }
    // Signals a value one higher than before, 1 on the first call, and waits until the fence
    // reaches it. If it is already there the event is not armed, so no stale signal is left for a
    // later wait.
    void wait_idle() {
        ASSERT_EQ(queue->Signal(fence.get(), ++fence_value), S_OK);
        if (fence->GetCompletedValue() < fence_value) {
            ASSERT_EQ(fence->SetEventOnCompletion(fence_value, event), S_OK);
            ASSERT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
        }
    }

    // The caller owns the returned reference. A failed creation marks the test as failed but does
    // not stop it, and the result is then null.
    ID3D12Resource* buffer(D3D12_HEAP_TYPE heap, UINT64 size, D3D12_RESOURCE_STATES state,
                           D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE) {
        D3D12_HEAP_PROPERTIES hp{heap, D3D12_CPU_PAGE_PROPERTY_UNKNOWN, D3D12_MEMORY_POOL_UNKNOWN,
                                 1, 1};
        D3D12_RESOURCE_DESC d{};
        d.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
        d.Width = size;
        d.Height = 1;
        d.DepthOrArraySize = 1;
        d.MipLevels = 1;
        d.SampleDesc = {1, 0};
        // Buffers must be row-major with an unknown format, which the zeroed description already
        // has.
        d.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
        d.Flags = flags;
        ID3D12Resource* r = nullptr;
        EXPECT_EQ(device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &d, state, nullptr,
                                                  IID_PPV_ARGS(&r)),
                  S_OK);
        return r;
    }
    static D3D12_RESOURCE_DESC texture_desc(UINT w, UINT h, DXGI_FORMAT f, UINT16 mips = 1,
                                            UINT samples = 1,
                                            D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE) {
        D3D12_RESOURCE_DESC d{};
        d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
        d.Width = w;
        d.Height = h;
        d.DepthOrArraySize = 1;
        d.MipLevels = mips;
        d.Format = f;
        d.SampleDesc = {samples, 0};
        d.Flags = flags;
        return d;
    }
    // Places the texture in a default heap, with the same ownership and failure behaviour as
    // buffer.
    ID3D12Resource* texture(const D3D12_RESOURCE_DESC& d, D3D12_RESOURCE_STATES state) {
        D3D12_HEAP_PROPERTIES hp{D3D12_HEAP_TYPE_DEFAULT, D3D12_CPU_PAGE_PROPERTY_UNKNOWN,
                                 D3D12_MEMORY_POOL_UNKNOWN, 1, 1};
        ID3D12Resource* r = nullptr;
        EXPECT_EQ(device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &d, state, nullptr,
                                                  IID_PPV_ARGS(&r)),
                  S_OK);
        return r;
    }
    static D3D12_RESOURCE_BARRIER transition(ID3D12Resource* r, D3D12_RESOURCE_STATES from,
                                             D3D12_RESOURCE_STATES to) {
        D3D12_RESOURCE_BARRIER b{};
        b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
        b.Transition.pResource = r;
        // Moves all mips and array slices together, so the whole resource must be in the from
        // state.
        b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
        b.Transition.StateBefore = from;
        b.Transition.StateAfter = to;
        return b;
    }
    // Swaps the list out, so reports taken here no longer fail the test and a second call returns
    // just the newer ones.
    std::vector<std::string> take_reports() {
        std::vector<std::string> out;
        out.swap(reports);
        return out;
    }
    // True if at least one report contains the text. Other reports in the list go unnoticed, and
    // an empty list gives false.
    static bool mentions(const std::vector<std::string>& list, const std::string& text) {
        for (const auto& s : list)
            if (s.find(text) != std::string::npos) return true;
        return false;
    }

    Com<ID3D12Device> device;
    Com<ID3D12CommandQueue> queue;
    Com<ID3D12CommandAllocator> allocator;
    Com<ID3D12GraphicsCommandList> list;
    Com<ID3D12Fence> fence;
    HANDLE event = nullptr;
    // The last value signalled. It only grows, because a fence that has passed a value would
    // satisfy a wait for it at once.
    UINT64 fence_value = 0;
    std::vector<std::string> reports;
};

// The layer on the Vulkan executor; skipped where no Vulkan device is.
class LayerOnVulkan : public LayerTest {
protected:
    layer::ExecutorChoice executor() const override { return layer::ExecutorChoice::vulkan; }

    void SetUp() override {
        LayerTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, and the device may be
        // null by now.
        if (HasFatalFailure()) return;
        // Asks the device what it really runs on, since requesting Vulkan does not guarantee
        // getting it.
        if (std::string(layer::device_executor(device.get())) != "vulkan") {
            // TearDown still runs for a skipped test, so reports from the failed attempt would
            // turn the skip into a failure.
            take_reports();
            GTEST_SKIP() << "no Vulkan device";
        }
    }
};
