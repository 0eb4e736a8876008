// d3d12_mesh_draw_test.cpp: mesh, sky and clear recording of the Direct3D 12 renderer on the
// layer's call log: direct and queued draws, worker lists, the fragment constant block, the
// texture and blend rules, and retirement of what a queued draw still reads.
#include "d3d12_fixture.h"

#include "fx3d/parallel_record_internal.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using tv::Vertex3D;
using tv::detail::InstanceGpu;
using tv::detail::MeshDrawParams;

class D3D12MeshDraw : public D3D12Test {
protected:
    void SetUp() override {
        D3D12Test::SetUp();
        recording(true, 256, 4);
        Vertex3D v[3];
        uint32_t idx[3] = {0, 1, 2};
        ASSERT_TRUE(r().create_mesh(v, 3, idx, 3, mesh));
    }
    void TearDown() override {
        recording(true, 256, 0);
        D3D12Test::TearDown();
    }
    static void recording(bool on, uint64_t threshold, uint32_t threads) {
        tv::set_parallel_recording(on);
        tv::set_parallel_recording_threshold(threshold);
        tv::set_parallel_recording_threads(threads);
    }
    void begin_target(int samples = 1) {
        int s = samples;
        ASSERT_TRUE(r().create_render_target_3d(64, 48, s, target_texture, target));
        ASSERT_EQ(s, samples);
        std::string error;
        ASSERT_TRUE(r().begin_render_target(target, 64, 48, error)) << error;
    }
    void draw(int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(r().draw_mesh(mesh, params)) << i << ": " << r().error_message;
    }

    MeshDrawParams params{};
    uint32_t mesh = 0, target = 0, target_texture = 0;
};

TEST_F(D3D12MeshDraw, DrawsPastTheThresholdAreQueuedAndRecordedInChunks) {
    struct Case {
        const char* name;
        bool enabled;
        uint32_t threads;
        int draws;
        int direct;  // recorded before the frame ends
        int lists;   // lists of the joint submission, 0 for none
        uint64_t parallel;
    } cases[] = {
        {"1000 draws on 4 threads", true, 4, 1000, 256, 5, 744},
        {"300 draws: 44 replayed on the main list", true, 4, 300, 256, 0, 0},
        {"600 draws on 8 threads: 2 chunks", true, 8, 600, 256, 3, 344},
        {"one thread", true, 1, 600, 600, 0, 0},
        {"recording off", false, 4, 600, 600, 0, 0},
    };
    begin_target();
    layer::set_call_log_enabled(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recording(c.enabled, 256, c.threads);
        std::string error;
        ASSERT_TRUE(r().begin_frame(error)) << error;
        layer::take_call_log();
        const uint64_t parallel_before = tv::detail::parallel_draws_recorded();
        draw(c.draws);
        EXPECT_EQ(count(layer::take_call_log(), "DrawIndexedInstanced"), c.direct);
        EXPECT_EQ(static_cast<bool>(r().context.pending), c.direct < c.draws);
        r().present();
        auto log = layer::take_call_log();
        EXPECT_EQ(count(log, "DrawIndexedInstanced"), c.draws - c.direct);
        std::vector<std::string> executions;
        for (const auto& call : log)
            if (call.method == "ExecuteCommandLists") executions.push_back(call.detail);
        // The main list with the worker lists behind it, then the frame's own end.
        std::vector<std::string> expected;
        if (c.lists) expected.push_back(std::to_string(c.lists));
        expected.push_back("1");
        EXPECT_EQ(executions, expected);
        EXPECT_EQ(tv::detail::parallel_draws_recorded() - parallel_before, c.parallel);
        EXPECT_TRUE(r().queued_draws.empty());
        // One pooled worker list per chunk, handed out in this frame.
        if (c.lists) {
            EXPECT_EQ(r().worker_lists_serial, r().context.frame_serial);
            EXPECT_EQ(r().worker_lists_used, static_cast<uint64_t>(c.lists - 1));
        }
    }
    // The pool grew to the largest frame's need and was reused after that.
    EXPECT_EQ(r().worker_lists.size(), 4u);
}

// A frame opened lazily by a draw does not reset the count of direct draws.
TEST_F(D3D12MeshDraw, DirectCountCarriesIntoALazilyOpenedFrame) {
    begin_target();
    layer::set_call_log_enabled(true);
    draw(200);
    r().present();
    layer::take_call_log();
    draw(200);
    EXPECT_EQ(count(layer::take_call_log(), "DrawIndexedInstanced"), 56);
    EXPECT_EQ(r().queued_draws.size(), 144u);
    r().present();
    EXPECT_EQ(count(layer::take_call_log(), "DrawIndexedInstanced"), 144);
}

// The queued draws still read the mesh after it is destroyed; the layer reports any buffer
// released before the GPU has passed them.
TEST_F(D3D12MeshDraw, MeshDestroyedUnderQueuedDrawsLivesUntilTheFence) {
    begin_target();
    recording(true, 1, 4);
    layer::set_manual_gpu(true);
    draw(300);  // one direct, 299 queued in 2 chunks
    ASSERT_EQ(r().queued_draws.size(), 299u);
    const uint64_t retired = r().retired_bytes;
    r().destroy_mesh(mesh);
    EXPECT_EQ(r().retired_bytes, retired + 3 * 80 + 3 * 4);
    r().present();
    r().release_retired_textures(false);
    EXPECT_EQ(r().retired_bytes, retired + 3 * 80 + 3 * 4);
    layer::gpu_run();
    r().release_retired_textures(false);
    EXPECT_EQ(r().retired_bytes, 0u);
}

// A storage read-back between draws ends the frame, queued draws first; the next draw opens a
// new frame on the same target.
TEST_F(D3D12MeshDraw, StorageReadBackBetweenDrawsPresentsTheFrame) {
    begin_target();
    recording(true, 1, 4);
    uint32_t storage = 0;
    ASSERT_TRUE(r().create_storage_buffer(16, storage));
    const uint8_t bytes[16] = {7};
    ASSERT_TRUE(r().upload_storage_buffer(storage, 0, 16, bytes, false));
    draw(300);
    const uint64_t serial = r().context.frame_serial;
    layer::set_call_log_enabled(true);
    uint8_t out[16] = {};
    ASSERT_TRUE(r().readback_storage_buffer(storage, 0, 16, out));
    EXPECT_EQ(out[0], 7);
    auto log = layer::take_call_log();
    EXPECT_EQ(count(log, "DrawIndexedInstanced"), 299);
    EXPECT_EQ(count(log, "Present"), 1);
    EXPECT_FALSE(r().context.frame_open);
    draw(1);
    EXPECT_TRUE(r().context.frame_open);
    EXPECT_EQ(r().context.frame_serial, serial + 1);
    r().present();
}

TEST_F(D3D12MeshDraw, FragmentBlockFollowsTheLocalLightAndShadowCounts) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float lights;
        uint32_t atlas;
        float shadows;
        uint64_t bytes;
    } cases[] = {
        {"3.7 lights", 3.7f, 0, 0, 176 + 16 * 12},
        {"3.7 lights, an atlas and 2 shadows", 3.7f, 9, 2, 1968},
        {"more lights than there are", 40, 0, 0, 176 + 16 * 64},
        {"negative and NaN counts", -2, 9, nan, 176 + 16 * 64},
        {"every shadow", 0, 9, 4, 2736},
        {"no lights", nan, 0, 3, 176},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshDrawParams p{};
        p.camera_position[3] = c.lights;
        p.local_shadow_atlas = c.atlas;
        p.shadow[3] = c.shadows;
        EXPECT_EQ(tv::detail::d3d12_fragment_block_size(p), c.bytes);
    }

    // One draw copies the fixed part and exactly its entries into the ring.
    begin_target();
    params.camera_position[3] = 3.7f;
    params.local_shadow_atlas = 9;
    params.shadow[3] = 2;
    params.style = 7;
    params.camera_forward[0] = 0.5f;
    params.shadow_matrix[15] = 3;
    float* entries = &params.locals[0][0];
    for (int i = 0; i < 160 * 4; ++i) entries[i] = static_cast<float>(i + 1);
    draw(1);  // opens the frame and the ring
    const uint64_t used = r().constant_ring_used;
    draw(1);
    EXPECT_EQ(r().constant_ring_used - used, 2048u);
    const auto* block = static_cast<const float*>(
        layer::gpu_address_to_cpu(r().constant_ring->GetGPUVirtualAddress() + used));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[16], 0.5f);
    EXPECT_EQ(block[19], 7.0f);  // the render style in the forward vector's w
    EXPECT_EQ(block[20 + 3], 3.7f);
    EXPECT_EQ(block[28 + 15], 3.0f);
    EXPECT_EQ(std::memcmp(block + 44, entries, 112 * 16), 0);
    EXPECT_EQ(block[44 + 112 * 4], 0.0f);  // entry 113 was not copied
    r().present();
}

// The ring keeps the whole block a shader declares inside itself, even for a short block.
TEST_F(D3D12MeshDraw, FragmentBlocksNeverReachPastTheRingsEnd) {
    begin_target();
    draw(1);
    const uint64_t ring = D3D12Renderer::constant_ring_size;
    // Leave less than the declared block (2,736 bytes) but more than this draw's 256.
    r().constant_ring_used = ring - 1024;
    EXPECT_FALSE(r().draw_mesh(mesh, params));
    EXPECT_EQ(r().constant_ring_used, ring - 1024);
    r().constant_ring_used = ring - 2816;
    EXPECT_TRUE(r().draw_mesh(mesh, params));
    r().present();
}

TEST_F(D3D12MeshDraw, BlendsAboveAdditiveAndUnknownCullsTakeTheLastPipeline) {
    begin_target();
    for (int blend : {5, -1}) {
        params.blend = blend;
        params.cull = 9;
        draw(1);
    }
    const auto& plain = r().mesh_pipelines[0];
    const int additive_no_cull = tv::detail::d3d12_mesh_pipeline_index(2, 1, 2, false);
    for (int i = 0; i < 72; ++i) EXPECT_EQ(plain[i] != nullptr, i == additive_no_cull) << i;
    r().present();
}

TEST_F(D3D12MeshDraw, DrawsNeedAnActive3DTargetWithDepth) {
    layer::set_call_log_enabled(true);
    tv::detail::SkyDrawParams sky{};
    EXPECT_FALSE(r().draw_mesh(mesh, params));
    EXPECT_FALSE(r().clear_3d(0, 0, 0, 1));
    EXPECT_FALSE(r().clear_depth_3d());
    EXPECT_FALSE(r().draw_sky(sky));
    EXPECT_TRUE(layer::take_call_log().empty());
    EXPECT_FALSE(r().context.frame_open);

    // A 2D target has no depth buffer.
    uint32_t texture = 0, flat = 0;
    ASSERT_TRUE(r().create_render_target(16, 16, texture, flat));
    std::string error;
    ASSERT_TRUE(r().begin_render_target(flat, 16, 16, error)) << error;
    EXPECT_FALSE(r().draw_mesh(mesh, params));
    EXPECT_FALSE(r().clear_3d(0, 0, 0, 1));
    EXPECT_FALSE(r().draw_sky(sky));
    ASSERT_TRUE(r().end_render_target(error));
    r().present();
}

TEST_F(D3D12MeshDraw, InstancedDrawsCheckCountCapacityAndTerrain) {
    begin_target();
    uint32_t instances = 0;
    ASSERT_TRUE(r().create_instance_buffer(4, instances));
    InstanceGpu data[4]{};
    ASSERT_TRUE(r().update_instance_buffer(instances, data, 4));
    EXPECT_FALSE(r().draw_mesh_instanced(mesh, params, instances, 0));
    EXPECT_FALSE(r().draw_mesh_instanced(mesh, params, instances, 5));
    EXPECT_FALSE(r().draw_mesh_instanced(mesh, params, instances + 1, 1));
    EXPECT_FALSE(r().draw_mesh_instanced(mesh + 1, params, instances, 1));
    MeshDrawParams terrain = params;
    terrain.terrain_albedo = 3;
    EXPECT_FALSE(r().draw_mesh_instanced(mesh, terrain, instances, 1));
    layer::set_call_log_enabled(true);
    ASSERT_TRUE(r().draw_mesh_instanced(mesh, params, instances, 4)) << r().error_message;
    auto log = layer::take_call_log();
    std::vector<std::string> details;
    for (const auto& call : log)
        if (call.method == "IASetVertexBuffers" || call.method == "DrawIndexedInstanced")
            details.push_back(call.method + " " + call.detail);
    EXPECT_EQ(details, (std::vector<std::string>{"IASetVertexBuffers 0, 2",
                                                 "DrawIndexedInstanced 3, 4, 0, 0, 0"}));
    r().present();
}

// A frame as the game makes it: instances and mesh vertices updated before their draws and
// again between them. After the first frames the layer's device creates no resource: updates go
// into the buffers in place or into the upload ring, which the frames reuse.
TEST_F(D3D12MeshDraw, ASteadyFrameOfUpdatesAndDrawsCreatesNoResource) {
    begin_target();
    std::string error;
    ASSERT_TRUE(r().end_render_target(error)) << error;
    r().present();
    uint32_t instances = 0;
    ASSERT_TRUE(r().create_instance_buffer(64, instances));
    std::vector<InstanceGpu> a(64), b(64);
    b[0].colour[0] = 1;
    std::vector<Vertex3D> v(3);
    for (int frame = 0; frame < 10; ++frame) {
        SCOPED_TRACE(frame);
        if (frame == 3) {
            layer::set_call_log_enabled(true);
            layer::take_call_log();
        }
        v[0].position[0] = static_cast<float>(frame);
        ASSERT_TRUE(r().update_instance_buffer(instances, a.data(), 64));
        ASSERT_TRUE(r().update_mesh_vertices(mesh, v.data(), 3));
        ASSERT_TRUE(r().begin_render_target(target, 64, 48, error)) << error;
        ASSERT_TRUE(r().clear_3d(0, 0, 0, 1));
        ASSERT_TRUE(r().draw_mesh_instanced(mesh, params, instances, 64)) << r().error_message;
        ASSERT_TRUE(r().update_instance_buffer(instances, b.data(), 64));
        ASSERT_TRUE(r().draw_mesh_instanced(mesh, params, instances, 64)) << r().error_message;
        ASSERT_TRUE(r().update_mesh_vertices(mesh, v.data(), 3));
        ASSERT_TRUE(r().draw_mesh(mesh, params)) << r().error_message;
        ASSERT_TRUE(r().end_render_target(error)) << error;
        r().present();
    }
    EXPECT_EQ(count(layer::take_call_log(), "CreateCommittedResource"), 0);
    r().destroy_instance_buffer(instances);
}

// Queued draws show what the main thread prepared: the target's own colour texture and
// textures that are not readable sample the white texture.
TEST_F(D3D12MeshDraw, TheTargetsOwnTextureSamplesWhite) {
    begin_target();
    recording(true, 1, 4);
    draw(1);
    params.texture = target_texture;
    params.normal_map = 12345;
    draw(1);
    ASSERT_EQ(r().queued_draws.size(), 1u);
    const auto& white = r().textures.at(r().white_texture);
    const uint64_t white_srv = r().srv_heap->GetGPUDescriptorHandleForHeapStart().ptr +
                               uint64_t{white.srv_slot} * r().srv_increment;
    const auto& queued = r().queued_draws.back();
    for (int table : {0, 2, 4}) EXPECT_EQ(queued.tables[table].ptr, white_srv) << table;
    EXPECT_EQ(queued.shadow_tables[0].ptr, white_srv);
    EXPECT_EQ(queued.shadow_tables[1].ptr, white_srv);
    r().present();
}

TEST_F(D3D12MeshDraw, ClearsAndTheSkyRecordOnTheTarget) {
    begin_target();
    layer::set_call_log_enabled(true);
    ASSERT_TRUE(r().clear_3d(0.0f, 1.0f, 0.0f, 1.0f));
    ASSERT_TRUE(r().clear_depth_3d());
    tv::detail::SkyDrawParams sky{};
    ASSERT_TRUE(r().draw_sky(sky)) << r().error_message;
    const std::vector<std::string> keep{"ClearRenderTargetView", "ClearDepthStencilView",
                                        "SetGraphicsRootConstantBufferView", "DrawInstanced",
                                        "IASetVertexBuffers"};
    EXPECT_EQ(methods(layer::take_call_log(), keep),
              (std::vector<std::string>{"ClearRenderTargetView", "ClearDepthStencilView",
                                        "ClearDepthStencilView",
                                        "SetGraphicsRootConstantBufferView", "DrawInstanced"}));
    std::string error;
    ASSERT_TRUE(r().end_render_target(error)) << error;
    std::vector<uint8_t> pixels(64 * 48 * 4);
    ASSERT_TRUE(r().download_render_target(target, 64, 48, pixels.data()));
    EXPECT_EQ(pixels[0], 0);
    EXPECT_EQ(pixels[1], 255);
    EXPECT_EQ(pixels[4 * (64 * 48 - 1) + 1], 255);
}

}  // namespace
