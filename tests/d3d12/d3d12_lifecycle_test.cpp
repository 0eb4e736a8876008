// d3d12_lifecycle_test.cpp: the Direct3D 12 context and renderer lifecycle on the platform
// layer: a frame's commands in order, HRESULT texts, failed resizes, the screen's depth buffer,
// repeated shut-downs, the constant ring, the transient descriptor regions and the retire lists.
#include "d3d12_fixture.h"

#include "core/error.h"

#include <cstring>
#include <functional>

namespace {

using tv::detail::hresult_error;

TEST(D3D12HresultError, WritesEightHexDigits) {
    struct Case {
        const char* name;
        long hr;
        const char* expected;
    } cases[] = {
        {"small", 5, "X (HRESULT 0x00000005)."},
        {"negative 32-bit", static_cast<long>(static_cast<int32_t>(0x887A0005u)),
         "X (HRESULT 0x887A0005)."},
        {"E_FAIL", E_FAIL, "X (HRESULT 0x80004005)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hresult_error("X", c.hr), c.expected);
    }
}

using D3D12Lifecycle = D3D12Test;

TEST_F(D3D12Lifecycle, OneFrameRecordsThePartsInOrder) {
    layer::set_call_log_enabled(true);
    ASSERT_TRUE(r().clear_frame(0.25f, 0.5f, 0.75f, 1.0f));
    r().present();
    auto log = layer::take_call_log();
    // No copy of the frame: the flip-sequential buffer stays readable once presented.
    std::vector<std::string> expected = {"ResourceBarrier",
                                         "OMSetRenderTargets",
                                         "RSSetViewports",
                                         "RSSetScissorRects",
                                         "ClearRenderTargetView",
                                         "ResourceBarrier",
                                         "Close",
                                         "ExecuteCommandLists",
                                         "Present",
                                         "Signal"};
    EXPECT_EQ(methods(log, {"ResourceBarrier", "OMSetRenderTargets", "RSSetViewports",
                            "RSSetScissorRects", "ClearRenderTargetView", "CopyResource", "Close",
                            "ExecuteCommandLists", "Present", "Signal"}),
              expected);
    EXPECT_FALSE(r().context.frame_open);
    EXPECT_EQ(r().context.frame_serial, 1u);
}

TEST_F(D3D12Lifecycle, WindowFlagsAndFormatsBeforeAndAfterInitialise) {
    EXPECT_EQ(r().window_flags(), 0x20u);
    EXPECT_TRUE(r().supports_compressed_format(tv::detail::CompressedFormat::BC7));
    D3D12Renderer fresh;
    EXPECT_FALSE(fresh.supports_compressed_format(tv::detail::CompressedFormat::BC1));
    EXPECT_EQ(fresh.native_context(), nullptr);
    EXPECT_TRUE(fresh.vsync_active());
}

TEST_F(D3D12Lifecycle, SecondBeginFrameFailsAndChangesNothing) {
    ASSERT_TRUE(r().context.begin_frame());
    uint64_t serial = r().context.frame_serial;
    EXPECT_FALSE(r().context.begin_frame());
    EXPECT_EQ(r().context.frame_serial, serial);
    // The renderer's own begin_frame with a frame open only resets its per-frame counts.
    std::string error;
    EXPECT_TRUE(r().begin_frame(error));
    EXPECT_EQ(r().context.frame_serial, serial);
    EXPECT_TRUE(r().end_frame(error));
    EXPECT_FALSE(r().context.frame_open);
    EXPECT_TRUE(r().end_frame(error));  // no frame: nothing to present
}

TEST_F(D3D12Lifecycle, FailedResizeKeepsTheOldSizeAndUsableBuffers) {
    layer::inject_failure("ResizeBuffers", 1, E_FAIL);
    std::string error;
    EXPECT_FALSE(r().resize(100, 80, error));
    EXPECT_EQ(error, "Unable to resize the D3D12 swap chain (HRESULT 0x80004005).");
    EXPECT_EQ(r().context.width, window_width);
    EXPECT_EQ(r().context.height, window_height);
    ASSERT_NE(r().context.back_buffers[0], nullptr);
    ASSERT_NE(r().context.back_buffers[1], nullptr);
    EXPECT_TRUE(r().clear_frame(1, 0, 0, 1));
    r().present();

    error = "untouched";
    EXPECT_FALSE(r().resize(0, 80, error));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(r().resize(100, 80, error)) << error;
    EXPECT_EQ(r().context.width, 100);
}

// The screen's depth buffer has the back buffers' size, in the depth format, and is remade with
// them; a resize that fails keeps both at the old size.
TEST_F(D3D12Lifecycle, TheScreenDepthBufferFollowsTheBackBuffers) {
    struct Case {
        const char* name;
        const char* failing;  // the injected failure, or null
        int width, height;    // asked for
        UINT64 kept_width;
        UINT kept_height;
    } cases[] = {
        {"start-up", nullptr, 0, 0, window_width, window_height},
        {"resize", nullptr, 100, 80, 100, 80},
        {"failed resize", "ResizeBuffers", 30, 20, 100, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        if (c.failing) layer::inject_failure(c.failing, 1, E_FAIL);
        if (c.width > 0) {
            EXPECT_EQ(r().resize(c.width, c.height, error), !c.failing) << error;
        }
        ASSERT_NE(r().context.depth_buffer, nullptr);
        const D3D12_RESOURCE_DESC depth = r().context.depth_buffer->GetDesc();
        const D3D12_RESOURCE_DESC back = r().context.back_buffers[0]->GetDesc();
        EXPECT_EQ(depth.Format, DXGI_FORMAT_D32_FLOAT);
        EXPECT_NE(depth.Flags & D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL, 0);
        EXPECT_EQ(depth.SampleDesc.Count, 1u);
        EXPECT_EQ(depth.Width, c.kept_width);
        EXPECT_EQ(depth.Height, c.kept_height);
        EXPECT_EQ(back.Width, depth.Width);
        EXPECT_EQ(back.Height, depth.Height);
        EXPECT_TRUE(r().clear_frame(0, 0, 1, 1));
        r().present();
    }
}

// A screen depth buffer or heap that cannot be made fails start-up or the resize with the
// reason and keeps none of the screen's buffers; the next start-up or resize makes them all.
TEST_F(D3D12Lifecycle, AScreenDepthBufferThatCannotBeMadeSaysWhy) {
    struct Case {
        const char* name;
        bool at_start_up;
        const char* method;
        unsigned nth;  // the heaps are made render-target first
        const char* message;
    } cases[] = {
        {"heap at start-up", true, "CreateDescriptorHeap", 2,
         "Unable to create the D3D12 depth-stencil heap (HRESULT 0x8007000E)."},
        {"buffer at start-up", true, "CreateCommittedResource", 1,
         "Unable to create the D3D12 screen depth buffer (HRESULT 0x8007000E)."},
        {"heap on resize", false, "CreateDescriptorHeap", 2,
         "Unable to create the D3D12 depth-stencil heap (HRESULT 0x8007000E)."},
        {"buffer on resize", false, "CreateCommittedResource", 1,
         "Unable to create the D3D12 screen depth buffer (HRESULT 0x8007000E)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        if (c.at_start_up) {
            r().shutdown();
            layer::inject_failure(c.method, c.nth, E_OUTOFMEMORY);
            EXPECT_FALSE(r().initialise(window, error));
            EXPECT_EQ(error, c.message);
            EXPECT_EQ(r().context.device, nullptr);
            EXPECT_EQ(r().context.swap_chain, nullptr);
            ASSERT_TRUE(r().initialise(window, error)) << error;
        } else {
            layer::inject_failure(c.method, c.nth, E_OUTOFMEMORY);
            EXPECT_FALSE(r().resize(90, 70, error));
            EXPECT_EQ(error, c.message);
            EXPECT_FALSE(r().context.is_valid());
            EXPECT_EQ(r().context.rtv_heap, nullptr);
            EXPECT_EQ(r().context.back_buffers[0], nullptr);
            EXPECT_EQ(r().context.dsv_heap, nullptr);
            EXPECT_EQ(r().context.depth_buffer, nullptr);
            EXPECT_FALSE(r().clear_frame(0, 0, 1, 1));
            ASSERT_TRUE(r().resize(90, 70, error)) << error;
        }
        EXPECT_NE(r().context.depth_buffer, nullptr);
        EXPECT_TRUE(r().clear_frame(0, 0, 1, 1));
        r().present();
    }
}

// Wherever the back buffer is bound, its depth buffer is bound with it: at the frame's start,
// back from a render target and after a submission inside the frame.
TEST_F(D3D12Lifecycle, TheBackBufferIsBoundWithItsDepthBuffer) {
    uint32_t texture = 0, target = 0;
    ASSERT_TRUE(r().create_render_target(8, 8, texture, target));
    layer::set_call_log_enabled(true);
    std::string error;
    ASSERT_TRUE(r().begin_frame(error)) << error;
    ASSERT_TRUE(r().begin_render_target(target, 8, 8, error)) << error;
    ASSERT_TRUE(r().end_render_target(error)) << error;
    ASSERT_TRUE(r().submit_recorded_work());
    r().present();
    std::vector<std::string> bound;
    for (const auto& call : layer::take_call_log())
        if (call.method == "OMSetRenderTargets") bound.push_back(call.detail);
    // The target is bound again before its end, as it is after any work recorded inside it.
    const std::vector<std::string> expected = {"1, depth", "1", "1", "1, depth", "1, depth"};
    EXPECT_EQ(bound, expected);
    r().destroy_render_target(texture, target);
}

// A frame whose wait for the one before cannot end (nothing will run its signal) fails with the
// reason, in the renderer's error and the thread's; the same happens to a wait for the GPU and
// to a render target begun in that state. Once the GPU runs, frames begin again.
TEST_F(D3D12Lifecycle, AnAbandonedWaitSaysWhy) {
    uint32_t texture = 0, target = 0;
    ASSERT_TRUE(r().create_render_target(8, 8, texture, target));
    ASSERT_TRUE(r().clear_frame(0, 0, 0, 1));
    layer::set_manual_gpu(true);
    r().present();
    layer::set_wait_watchdog(20);
    const std::string abandoned = "The wait for the D3D12 GPU to reach fence value ";
    struct Case {
        const char* name;
        std::function<bool(std::string&)> step;
        const char* message;
    } cases[] = {
        {"a frame", [&](std::string& e) { return r().begin_frame(e); },
         "Unable to begin the D3D12 frame. "},
        {"a render target",
         [&](std::string& e) { return r().begin_render_target(target, 8, 8, e); },
         "Unable to begin the D3D12 frame. "},
        {"a wait for the GPU",
         [&](std::string& e) {
             r().wait_idle();
             e = tv::last_error();
             return false;
         },
         "Unable to wait for the D3D12 GPU. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::clear_error();
        std::string error;
        EXPECT_FALSE(c.step(error));
        EXPECT_EQ(error.rfind(std::string(c.message) + abandoned, 0), 0u) << error;
        EXPECT_NE(error.find("(Win32 error 1460)."), std::string::npos) << error;
        EXPECT_EQ(tv::last_error(), error);
        EXPECT_FALSE(take_reports().empty()) << "the layer reports the abandoned wait";
    }
    layer::set_manual_gpu(false);
    layer::gpu_run();
    std::string error;
    EXPECT_TRUE(r().begin_frame(error)) << error;
    r().present();
    r().destroy_render_target(texture, target);
}

TEST_F(D3D12Lifecycle, ResizeInsideAFramePresentsItWithVsync) {
    r().set_vsync(false);
    ASSERT_TRUE(r().clear_frame(0, 0, 0, 1));
    layer::set_call_log_enabled(true);
    std::string error;
    ASSERT_TRUE(r().resize(80, 60, error)) << error;
    bool presented_with_sync = false;
    for (const auto& call : layer::take_call_log())
        if (call.method == "Present")
            presented_with_sync = call.detail.find('1') != std::string::npos;
    EXPECT_TRUE(presented_with_sync);
    EXPECT_FALSE(r().context.frame_open);
}

TEST_F(D3D12Lifecycle, ShutdownTwiceIsHarmlessAndTheSerialKeepsCounting) {
    ASSERT_TRUE(r().clear_frame(0, 0, 0, 1));
    r().present();
    EXPECT_EQ(r().context.frame_serial, 1u);
    r().shutdown();
    r().shutdown();
    EXPECT_EQ(r().context.device, nullptr);
    std::string error;
    ASSERT_TRUE(r().initialise(window, error)) << error;
    ASSERT_TRUE(r().clear_frame(0, 0, 0, 1));
    EXPECT_EQ(r().context.frame_serial, 2u);
    r().present();
}

TEST_F(D3D12Lifecycle, PendingHookRunsOnceBeforeTheNextCommand) {
    int runs = 0;
    r().context.pending = [&] { ++runs; };
    r().context.present(true);  // no frame: the hook still runs, nothing else happens
    EXPECT_EQ(runs, 1);
    r().context.pending = [&] { ++runs; };
    EXPECT_FALSE(r().context.execute_with(nullptr, 0));  // outside a frame
    EXPECT_EQ(runs, 1);
    ASSERT_TRUE(r().context.begin_frame());  // begin_frame binds, so the hook runs
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(r().context.execute_with(nullptr, 0));
    r().present();
}

TEST_F(D3D12Lifecycle, ConstantRingBlocksAndFrames) {
    std::vector<uint8_t> data(512, 7);
    std::string error;
    ASSERT_TRUE(r().begin_frame(error));
    uint64_t base = r().allocate_constants(data.data(), 1);
    ASSERT_NE(base, 0u);
    EXPECT_EQ(r().allocate_constants(data.data(), 256), base + 256);
    EXPECT_EQ(r().allocate_constants(data.data(), 257), base + 512);
    EXPECT_EQ(r().allocate_constants(data.data(), 16), base + 1024);
    // The bytes land where the address says.
    size_t left = 0;
    auto* cpu = static_cast<uint8_t*>(layer::gpu_address_to_cpu(base + 512, &left));
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu[256], 7);
    r().present();

    ASSERT_TRUE(r().begin_frame(error));
    EXPECT_EQ(r().allocate_constants(data.data(), 256), base);  // a new frame starts over
    for (int i = 1; i < 16384; ++i)
        ASSERT_EQ(r().allocate_constants(data.data(), 256), base + uint64_t(i) * 256) << i;
    EXPECT_EQ(r().allocate_constants(data.data(), 1), 0u);
    EXPECT_EQ(r().error_message, "The D3D12 shader constant buffer is full for this frame.");
    r().present();
    ASSERT_TRUE(r().begin_frame(error));
    EXPECT_EQ(r().allocate_constants(data.data(), 64), base);
    r().present();
}

TEST_F(D3D12Lifecycle, TransientRegionsTakeExactlyTheirSize) {
    std::string error;
    ASSERT_TRUE(r().begin_frame(error));
    struct Region {
        const char* name;
        bool (D3D12Renderer::*allocate)(uint32_t, uint32_t&);
        uint32_t base, capacity;
    } regions[] = {
        {"cbv/srv/uav", &D3D12Renderer::allocate_transient_srv, 4096, 8192},
        {"sampler", &D3D12Renderer::allocate_transient_samplers, 128, 1024},
    };
    for (const auto& region : regions) {
        SCOPED_TRACE(region.name);
        uint32_t first = 0;
        r().error_message.clear();
        ASSERT_TRUE((r().*region.allocate)(region.capacity, first));
        EXPECT_EQ(first, region.base);
        EXPECT_FALSE((r().*region.allocate)(1, first));
        EXPECT_EQ(r().error_message, "The D3D12 transient descriptor heap is full for this frame.");
    }
    r().present();
    ASSERT_TRUE(r().begin_frame(error));
    uint32_t first = 0;
    ASSERT_TRUE(r().allocate_transient_srv(3, first));
    EXPECT_EQ(first, 4096u);
    r().present();
}

// A buffer the open frame's list reads, for the retirement tests.
struct RecordedUse {
    ID3D12Resource* source = nullptr;
    ID3D12Resource* target = nullptr;
};

ID3D12Resource* make_buffer(ID3D12Device* device, D3D12_HEAP_TYPE type, uint64_t size,
                            D3D12_RESOURCE_STATES state) {
    D3D12_HEAP_PROPERTIES heap{type, D3D12_CPU_PAGE_PROPERTY_UNKNOWN, D3D12_MEMORY_POOL_UNKNOWN, 1,
                               1};
    D3D12_RESOURCE_DESC d{};
    d.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    d.Width = size;
    d.Height = 1;
    d.DepthOrArraySize = 1;
    d.MipLevels = 1;
    d.SampleDesc = {1, 0};
    d.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    ID3D12Resource* out = nullptr;
    EXPECT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &d, state, nullptr,
                                              IID_PPV_ARGS(&out)),
              S_OK);
    return out;
}

RecordedUse record_copy(D3D12Renderer& r) {
    RecordedUse use;
    use.source = make_buffer(r.context.device, D3D12_HEAP_TYPE_UPLOAD, 256,
                             D3D12_RESOURCE_STATE_GENERIC_READ);
    use.target =
        make_buffer(r.context.device, D3D12_HEAP_TYPE_DEFAULT, 256, D3D12_RESOURCE_STATE_COPY_DEST);
    r.context.command_list->CopyBufferRegion(use.target, 0, use.source, 0, 256);
    return use;
}

TEST_F(D3D12Lifecycle, RetiredBytesOverTheLimitInOneFrameSubmitBeforeReleasing) {
    std::string error;
    ASSERT_TRUE(r().begin_frame(error));
    RecordedUse use = record_copy(r());
    r().retire_object(use.source, 0);
    // A small object standing for 300 MiB of retired upload buffers pushes over the limit.
    ID3D12Resource* big = make_buffer(r().context.device, D3D12_HEAP_TYPE_UPLOAD, 256,
                                      D3D12_RESOURCE_STATE_GENERIC_READ);
    r().retire_object(big, 300ull << 20);
    EXPECT_TRUE(take_reports().empty());
    EXPECT_TRUE(r().retired_objects.empty());
    EXPECT_EQ(r().retired_bytes, 0u);
    EXPECT_TRUE(r().context.frame_open);
    r().retire_object(use.target, 0);
    r().present();
}

TEST_F(D3D12Lifecycle, MidFrameWaitDoesNotReleaseWhatTheFrameStillUses) {
    std::string error;
    ASSERT_TRUE(r().begin_frame(error));
    RecordedUse use = record_copy(r());
    r().retire_object(use.source, 0);
    r().retire_object(use.target, 0);
    ASSERT_TRUE(r().context.wait_for_gpu());  // passes every value signalled so far
    r().release_retired_textures(false);
    EXPECT_EQ(r().retired_objects.size(), 2u);
    r().present();
    r().context.wait_frame();
    r().release_retired_textures(false);
    EXPECT_TRUE(r().retired_objects.empty());
}

TEST_F(D3D12Lifecycle, DestroyedTextureKeepsItsSlotUntilTheFencePasses) {
    tv::detail::TextureDesc desc;
    desc.width = desc.height = 4;
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(r().create_texture(desc, a));
    uint32_t slot_a = r().textures[a].srv_slot;
    layer::set_manual_gpu(true);
    ASSERT_TRUE(r().clear_frame(0, 0, 0, 1));
    r().destroy_texture(a);
    r().present();
    ASSERT_TRUE(r().create_texture(desc, b));
    EXPECT_NE(r().textures[b].srv_slot, slot_a);
    r().release_retired_textures(false);  // the GPU has not run the frame yet
    ASSERT_TRUE(r().create_texture(desc, c));
    EXPECT_NE(r().textures[c].srv_slot, slot_a);
    layer::gpu_run();
    r().release_retired_textures(false);
    uint32_t d = 0;
    ASSERT_TRUE(r().create_texture(desc, d));
    EXPECT_EQ(r().textures[d].srv_slot, slot_a);
    layer::set_manual_gpu(false);
}

// A loop that shows without drawing is still paced by vsync: the present opens a frame, showing
// black before any frame was shown and the frame shown before after one.
TEST_F(D3D12Lifecycle, AShowWithNothingDrawnStillPresents) {
    r().set_vsync(false);  // this test is not about the wait
    struct Case {
        const char* name;
        bool shown_before;
        int clears;
    };
    const Case cases[] = {{"nothing shown yet", false, 1}, {"after a shown frame", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.shown_before) {
            ASSERT_TRUE(r().clear_frame(1, 0, 0, 1));
            r().present();
        }
        layer::set_call_log_enabled(true);
        r().present();
        const auto log = layer::take_call_log();
        EXPECT_EQ(count(log, "Present"), 1);
        EXPECT_EQ(count(log, "ClearRenderTargetView"), c.clears);
        EXPECT_FALSE(r().context.frame_open);
        layer::set_call_log_enabled(false);
    }
}

TEST_F(D3D12Lifecycle, WaitIdleWithAnOpenFramePresentsIt) {
    ASSERT_TRUE(r().clear_frame(0, 0, 0, 1));
    layer::set_call_log_enabled(true);
    r().wait_idle();
    EXPECT_EQ(count(layer::take_call_log(), "Present"), 1);
    EXPECT_FALSE(r().context.frame_open);
}

}  // namespace
