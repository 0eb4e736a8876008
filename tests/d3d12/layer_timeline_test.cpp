// layer_timeline_test.cpp: the layer's Vulkan executor runs a list while the program goes on:
// ExecuteCommandLists returns before the device has finished, the next list is recorded
// meanwhile, and fences, events and waits between queues complete when the device's work does.
// The Vulkan validation layer with synchronisation validation watches every step.
#include "layer_fixture.h"

#include <chrono>
#include <cstring>

namespace {

// Each thread steps its element through `rounds` turns of a linear congruential generator, which
// no compiler folds: the device stays busy for as long as the test asks.
const char* busy_text = R"(
RWStructuredBuffer<uint> data : register(u0);
cbuffer Rounds : register(b0) { uint rounds; };
[numthreads(64, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) {
    uint v = data[id.x];
    for (uint i = 0; i < rounds; ++i) v = v * 1664525u + 1013904223u;
    data[id.x] = v;
}
)";

std::uint32_t stepped(std::uint32_t v, std::uint32_t rounds) {
    for (std::uint32_t i = 0; i < rounds; ++i) v = v * 1664525u + 1013904223u;
    return v;
}

class LayerTimeline : public LayerOnVulkan {
protected:
    void SetUp() override {
        LayerOnVulkan::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        Com<ID3DBlob> cs, errors, blob;
        ASSERT_EQ(D3DCompile(busy_text, std::strlen(busy_text), nullptr, nullptr, nullptr, "main",
                             "cs_5_0", 0, 0, cs.put(), errors.put()),
                  S_OK)
            << (errors.get() ? static_cast<const char*>(errors->GetBufferPointer()) : "");
        D3D12_ROOT_PARAMETER params[2]{};
        params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
        params[0].Descriptor = {0, 0};
        params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
        params[1].Constants = {0, 0, 1};
        D3D12_ROOT_SIGNATURE_DESC rd{2, params, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
        ASSERT_EQ(D3D12SerializeRootSignature(&rd, D3D_ROOT_SIGNATURE_VERSION_1, blob.put(),
                                              errors.put()),
                  S_OK);
        ASSERT_EQ(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                              IID_PPV_ARGS(root.put())),
                  S_OK);
        D3D12_COMPUTE_PIPELINE_STATE_DESC cd{};
        cd.pRootSignature = root.get();
        cd.CS = {cs->GetBufferPointer(), cs->GetBufferSize()};
        ASSERT_EQ(device->CreateComputePipelineState(&cd, IID_PPV_ARGS(pso.put())), S_OK);
        D3D12_COMMAND_QUEUE_DESC qd{};
        ASSERT_EQ(device->CreateCommandQueue(&qd, IID_PPV_ARGS(second_queue.put())), S_OK);
        ASSERT_EQ(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                 IID_PPV_ARGS(second_allocator.put())),
                  S_OK);
        ASSERT_EQ(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                            second_allocator.get(), nullptr,
                                            IID_PPV_ARGS(second_list.put())),
                  S_OK);
        ASSERT_EQ(second_list->Close(), S_OK);
    }
    void TearDown() override {
        copy_from.reset();
        copy_to.reset();
        second_list.reset();
        second_allocator.reset();
        second_queue.reset();
        pso.reset();
        root.reset();
        LayerTest::TearDown();
    }

    // A small copy executed and signalled: work the device does before the value it returns.
    UINT64 submit_copy() {
        if (!copy_from.get()) {
            copy_from.p = buffer(D3D12_HEAP_TYPE_UPLOAD, 256, D3D12_RESOURCE_STATE_GENERIC_READ);
            copy_to.p = buffer(D3D12_HEAP_TYPE_READBACK, 256, D3D12_RESOURCE_STATE_COPY_DEST);
        }
        list->CopyBufferRegion(copy_to.get(), 0, copy_from.get(), 0, 256);
        EXPECT_EQ(list->Close(), S_OK);
        ID3D12CommandList* lists[] = {list.get()};
        queue->ExecuteCommandLists(1, lists);
        EXPECT_EQ(queue->Signal(fence.get(), ++fence_value), S_OK);
        return fence_value;
    }

    static constexpr UINT count = 1024;
    Com<ID3D12Resource> copy_from, copy_to;
    Com<ID3D12RootSignature> root;
    Com<ID3D12PipelineState> pso;
    Com<ID3D12CommandQueue> second_queue;
    Com<ID3D12CommandAllocator> second_allocator;
    Com<ID3D12GraphicsCommandList> second_list;
};

// List N keeps the device busy; list N+1 is recorded while it runs and goes to another queue
// that waits for N's fence value. Neither value completes before the device gets there; the
// event for the last one then completes, and the read-back buffer holds what N computed.
TEST_F(LayerTimeline, TheNextListIsRecordedWhileTheLastOneRuns) {
    Com<ID3D12Resource> upload, data, out;
    upload.p = buffer(D3D12_HEAP_TYPE_UPLOAD, count * 4, D3D12_RESOURCE_STATE_GENERIC_READ);
    data.p = buffer(D3D12_HEAP_TYPE_DEFAULT, count * 4, D3D12_RESOURCE_STATE_COPY_DEST,
                    D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    out.p = buffer(D3D12_HEAP_TYPE_READBACK, count * 4, D3D12_RESOURCE_STATE_COPY_DEST);
    ASSERT_TRUE(upload.get() && data.get() && out.get());
    std::uint32_t* p = nullptr;
    ASSERT_EQ(upload->Map(0, nullptr, reinterpret_cast<void**>(&p)), S_OK);
    for (UINT i = 0; i < count; ++i) p[i] = i + 1;
    upload->Unmap(0, nullptr);

    // However fast the device, some number of rounds outlasts the recording of the next list.
    bool overlapped = false;
    std::uint32_t rounds = 1u << 14;
    D3D12_RESOURCE_STATES data_state = D3D12_RESOURCE_STATE_COPY_DEST;
    for (int attempt = 0; attempt < 6 && !overlapped; ++attempt, rounds *= 4) {
        SCOPED_TRACE(::testing::Message() << rounds << " rounds");
        if (data_state != D3D12_RESOURCE_STATE_COPY_DEST) {
            D3D12_RESOURCE_BARRIER b =
                transition(data.get(), data_state, D3D12_RESOURCE_STATE_COPY_DEST);
            list->ResourceBarrier(1, &b);
        }
        list->CopyBufferRegion(data.get(), 0, upload.get(), 0, count * 4);
        D3D12_RESOURCE_BARRIER b = transition(data.get(), D3D12_RESOURCE_STATE_COPY_DEST,
                                              D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
        list->ResourceBarrier(1, &b);
        list->SetComputeRootSignature(root.get());
        list->SetPipelineState(pso.get());
        list->SetComputeRootUnorderedAccessView(0, data->GetGPUVirtualAddress());
        list->SetComputeRoot32BitConstant(1, rounds, 0);
        list->Dispatch(count / 64, 1, 1);
        b = transition(data.get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                       D3D12_RESOURCE_STATE_COPY_SOURCE);
        list->ResourceBarrier(1, &b);
        data_state = D3D12_RESOURCE_STATE_COPY_SOURCE;
        ASSERT_EQ(list->Close(), S_OK);
        ID3D12CommandList* first[] = {list.get()};
        queue->ExecuteCommandLists(1, first);
        const UINT64 computed = ++fence_value;
        ASSERT_EQ(queue->Signal(fence.get(), computed), S_OK);
        const bool busy_after_execute = fence->GetCompletedValue() < computed;

        ASSERT_EQ(second_allocator->Reset(), S_OK);
        ASSERT_EQ(second_list->Reset(second_allocator.get(), nullptr), S_OK);
        second_list->CopyBufferRegion(out.get(), 0, data.get(), 0, count * 4);
        ASSERT_EQ(second_list->Close(), S_OK);
        overlapped = busy_after_execute && fence->GetCompletedValue() < computed;

        ASSERT_EQ(second_queue->Wait(fence.get(), computed), S_OK);
        ID3D12CommandList* second[] = {second_list.get()};
        second_queue->ExecuteCommandLists(1, second);
        const UINT64 copied = ++fence_value;
        ASSERT_EQ(second_queue->Signal(fence.get(), copied), S_OK);
        if (overlapped) {
            EXPECT_LT(fence->GetCompletedValue(), copied);
        }
        ASSERT_EQ(fence->SetEventOnCompletion(copied, event), S_OK);
        ASSERT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(fence->GetCompletedValue(), copied);

        ASSERT_EQ(out->Map(0, nullptr, reinterpret_cast<void**>(&p)), S_OK);
        EXPECT_EQ(p[0], stepped(1, rounds));
        EXPECT_EQ(p[count - 1], stepped(count, rounds));
        out->Unmap(0, nullptr);
        ASSERT_EQ(allocator->Reset(), S_OK);
        ASSERT_EQ(list->Reset(allocator.get(), nullptr), S_OK);
    }
    EXPECT_TRUE(overlapped)
        << "ExecuteCommandLists waited for the device: its fence value had completed before "
           "the next list was recorded";
}

// A device slower than the watchdog: each way of waiting without a time-out waits for the
// device however long it takes, and comes back with the value reached and nothing reported.
TEST_F(LayerTimeline, WaitsWithoutATimeOutOutlastTheWatchdogOnASlowDevice) {
    layer::set_wait_watchdog(20);
    layer::set_device_delay(std::chrono::milliseconds(120));
    struct Case {
        const char* name;
        bool null_event;
    } cases[] = {{"an event", false}, {"a null event", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UINT64 value = submit_copy();
        EXPECT_LT(fence->GetCompletedValue(), value) << "the device is slowed";
        if (c.null_event) {
            EXPECT_EQ(fence->SetEventOnCompletion(value, nullptr), S_OK);
        } else {
            ASSERT_EQ(fence->SetEventOnCompletion(value, event), S_OK);
            EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
        }
        EXPECT_EQ(fence->GetCompletedValue(), value);
        ASSERT_EQ(allocator->Reset(), S_OK);
        ASSERT_EQ(list->Reset(allocator.get(), nullptr), S_OK);
    }
    layer::set_device_delay(std::chrono::milliseconds(0));
    EXPECT_TRUE(take_reports().empty());
}

// A lost device finishes nothing more: a wait for its work ends instead of hanging, the device
// says it was removed, and the loss is reported once.
TEST_F(LayerTimeline, ALostDeviceEndsItsWaitsAndSaysItWasRemoved) {
    layer::set_device_delay(std::chrono::milliseconds(200));
    const UINT64 value = submit_copy();
    EXPECT_EQ(device->GetDeviceRemovedReason(), S_OK);
    layer::lose_devices();
    ASSERT_EQ(fence->SetEventOnCompletion(value, event), S_OK);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_REMOVED);
    const std::vector<std::string> lost = take_reports();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NE(lost[0].find("was lost"), std::string::npos) << lost[0];
}

}  // namespace
