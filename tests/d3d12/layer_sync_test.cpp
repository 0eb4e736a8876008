// layer_sync_test.cpp: fences, events, the manual GPU, waits that can never end, lifetimes of
// lists, allocators and resources in flight, and injected failures.
#include "layer_fixture.h"

#include <thread>

namespace {

using LayerSync = LayerTest;

TEST_F(LayerSync, FencesAndAutoResetEvents) {
    EXPECT_EQ(fence->GetCompletedValue(), 0u);
    ASSERT_EQ(queue->Signal(fence.get(), 3), S_OK);
    EXPECT_EQ(fence->GetCompletedValue(), 3u);
    // An event armed for a value already reached is set at once; auto-reset clears it on a wait.
    ASSERT_EQ(fence->SetEventOnCompletion(2, event), S_OK);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // A CPU signal completes a fence too.
    ASSERT_EQ(fence->SetEventOnCompletion(5, event), S_OK);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_EQ(fence->Signal(5), S_OK);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    // Manual-reset events stay set.
    HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(manual));
    EXPECT_FALSE(CloseHandle(manual));
}

TEST_F(LayerSync, ManualGpuCompletesOnlyWhenTheTestSays) {
    layer::set_manual_gpu(true);
    ASSERT_EQ(list->Close(), S_OK);
    ID3D12CommandList* lists[] = {list.get()};
    queue->ExecuteCommandLists(1, lists);
    ASSERT_EQ(queue->Signal(fence.get(), 1), S_OK);
    EXPECT_EQ(layer::gpu_pending(), 2u);
    EXPECT_EQ(fence->GetCompletedValue(), 0u);
    ASSERT_EQ(fence->SetEventOnCompletion(1, event), S_OK);
    EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_TIMEOUT);
    // Resetting the allocator now would pull the commands from under the GPU.
    EXPECT_EQ(allocator->Reset(), E_FAIL);
    EXPECT_TRUE(mentions(take_reports(), "ID3D12CommandAllocator::Reset while the GPU"));
    // A list may be reset while in flight, on another allocator.
    Com<ID3D12CommandAllocator> second;
    ASSERT_EQ(
        device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(second.put())),
        S_OK);
    EXPECT_EQ(list->Reset(second.get(), nullptr), S_OK);
    EXPECT_EQ(list->Close(), S_OK);

    EXPECT_EQ(layer::gpu_run(1), 1u);
    EXPECT_EQ(fence->GetCompletedValue(), 0u);
    // A wait on another thread ends when the GPU gets there.
    std::thread gpu([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        layer::gpu_run();
    });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    gpu.join();
    EXPECT_EQ(fence->GetCompletedValue(), 1u);
    EXPECT_EQ(allocator->Reset(), S_OK);
}

TEST_F(LayerSync, WaitThatCanNeverCompleteFailsWithADiagnostic) {
    ASSERT_EQ(queue->Signal(fence.get(), 1), S_OK);
    ASSERT_EQ(fence->SetEventOnCompletion(2, event), S_OK);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_FAILED);
    auto r = take_reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].find("fence value 2, which no queued signal can reach"), std::string::npos)
        << r[0];

    // Waiting on an event nothing arms ends at the watchdog instead of hanging.
    layer::set_wait_watchdog(30);
    HANDLE lonely = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(lonely, INFINITE), WAIT_FAILED);
    EXPECT_TRUE(mentions(take_reports(), "abandoned as a hang"));
    CloseHandle(lonely);
}

TEST_F(LayerSync, ResourceReleasedWhileInFlightIsReported) {
    layer::set_manual_gpu(true);
    ID3D12Resource* src = buffer(D3D12_HEAP_TYPE_UPLOAD, 64, D3D12_RESOURCE_STATE_GENERIC_READ);
    ID3D12Resource* dst = buffer(D3D12_HEAP_TYPE_DEFAULT, 64, D3D12_RESOURCE_STATE_COPY_DEST);
    list->CopyBufferRegion(dst, 0, src, 0, 64);
    ASSERT_EQ(list->Close(), S_OK);
    ID3D12CommandList* lists[] = {list.get()};
    queue->ExecuteCommandLists(1, lists);
    ASSERT_EQ(queue->Signal(fence.get(), 1), S_OK);
    src->Release();  // too early: the fence has not been seen complete
    auto r = take_reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].find("released while the GPU may still use it"), std::string::npos);
    layer::gpu_run();  // the copy still runs safely on the object the layer kept
    EXPECT_EQ(fence->GetCompletedValue(), 1u);
    dst->Release();  // after the fence was seen: silent
    EXPECT_TRUE(take_reports().empty());

    // Released after recording but before execution: reported at execution.
    ASSERT_EQ(allocator->Reset(), S_OK);
    ASSERT_EQ(list->Reset(allocator.get(), nullptr), S_OK);
    src = buffer(D3D12_HEAP_TYPE_UPLOAD, 64, D3D12_RESOURCE_STATE_GENERIC_READ);
    dst = buffer(D3D12_HEAP_TYPE_DEFAULT, 64, D3D12_RESOURCE_STATE_COPY_DEST);
    list->CopyBufferRegion(dst, 0, src, 0, 64);
    ASSERT_EQ(list->Close(), S_OK);
    src->Release();
    EXPECT_TRUE(take_reports().empty());
    queue->ExecuteCommandLists(1, lists);
    EXPECT_TRUE(mentions(take_reports(), "uses a resource that was already released"));
    layer::gpu_run();
    wait_idle();
    layer::gpu_run();
    dst->Release();
    // A list that is reset instead of executed lets its resources go quietly.
    ASSERT_EQ(list->Reset(allocator.get(), nullptr), S_OK);
    src = buffer(D3D12_HEAP_TYPE_UPLOAD, 64, D3D12_RESOURCE_STATE_GENERIC_READ);
    list->CopyBufferRegion(src, 0, src, 0, 0);
    take_reports();
    src->Release();
    ASSERT_EQ(list->Close(), E_INVALIDARG);  // the copy into an UPLOAD buffer was an error
    EXPECT_TRUE(take_reports().empty());
    ASSERT_EQ(list->Reset(allocator.get(), nullptr), S_OK);
}

TEST_F(LayerSync, InjectedFailuresSurfaceAsTheirHresult) {
    struct Case {
        const char* method;
        unsigned nth;
        HRESULT hr;
    };
    const Case cases[] = {
        {"CreateCommittedResource", 1, E_OUTOFMEMORY},
        {"ID3D12Device::CreateCommittedResource", 2, static_cast<HRESULT>(0x887A0005u)},
        {"CreateFence", 1, E_FAIL},
        {"Close", 1, E_INVALIDARG},
        {"ID3D12CommandAllocator::Reset", 1, E_FAIL},
        {"Signal", 1, static_cast<HRESULT>(0x887A0006u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        layer::inject_failure(c.method, c.nth, c.hr);
        HRESULT got = S_OK;
        std::string m = c.method;
        for (unsigned i = 0; i < c.nth; ++i) {
            if (m.find("CreateCommittedResource") != std::string::npos) {
                D3D12_HEAP_PROPERTIES hp{D3D12_HEAP_TYPE_UPLOAD, D3D12_CPU_PAGE_PROPERTY_UNKNOWN,
                                         D3D12_MEMORY_POOL_UNKNOWN, 1, 1};
                D3D12_RESOURCE_DESC d{D3D12_RESOURCE_DIMENSION_BUFFER,
                                      0,
                                      16,
                                      1,
                                      1,
                                      1,
                                      DXGI_FORMAT_UNKNOWN,
                                      {1, 0},
                                      D3D12_TEXTURE_LAYOUT_ROW_MAJOR,
                                      D3D12_RESOURCE_FLAG_NONE};
                Com<ID3D12Resource> r;
                got = device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &d,
                                                      D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                                      IID_PPV_ARGS(r.put()));
            } else if (m == "CreateFence") {
                Com<ID3D12Fence> f;
                got = device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(f.put()));
            } else if (m == "Close") {
                got = list->Close();
                ASSERT_EQ(list->Reset(allocator.get(), nullptr), S_OK);
            } else if (m == "ID3D12CommandAllocator::Reset") {
                got = allocator->Reset();
            } else {
                got = queue->Signal(fence.get(), 1);
            }
        }
        EXPECT_EQ(got, c.hr);
    }
    // The injection is spent: the next call succeeds.
    EXPECT_EQ(queue->Signal(fence.get(), 1), S_OK);
}

// A program that never takes the reports keeps only the latest of them, however many it causes.
TEST_F(LayerSync, KeptReportsAreBoundedToTheLatest) {
    Com<IDXGIFactory4> factory;
    ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.put())), S_OK);
    DXGI_SWAP_CHAIN_DESC1 d{};
    const int calls = 1500;
    for (int i = 0; i < calls; ++i) {
        Com<IDXGISwapChain1> chain;
        // The device where the queue belongs: refused with a report every time.
        EXPECT_EQ(factory->CreateSwapChainForHwnd(device.get(), nullptr, &d, nullptr, nullptr,
                                                  chain.put()),
                  DXGI_ERROR_INVALID_CALL);
    }
    EXPECT_EQ(take_reports().size(), static_cast<std::size_t>(calls)) << "the handler sees all";
    std::vector<std::string> kept = layer::take_violations();
    EXPECT_EQ(kept.size(), 1024u);
    EXPECT_TRUE(layer::take_violations().empty());
}

TEST_F(LayerSync, ListAndAllocatorMisuseIsRefused) {
    EXPECT_EQ(list->Reset(allocator.get(), nullptr), E_FAIL);  // still open
    EXPECT_EQ(allocator->Reset(), E_FAIL);                     // a list records into it
    ASSERT_EQ(list->Close(), S_OK);
    EXPECT_EQ(list->Close(), E_FAIL);
    list->ClearState(nullptr);
    EXPECT_EQ(take_reports().size(), 4u);
    ASSERT_EQ(list->Reset(allocator.get(), nullptr), S_OK);
}

}  // namespace
