// d3d12_buffers_test.cpp: meshes, instance buffers and storage buffers of the Direct3D 12
// renderer on the layer: limits, updates inside and outside a frame, growth, read-back ranges
// and retirement while the GPU may still read them.
#include "d3d12_fixture.h"

#include <cstring>
#include <limits>
#include <numeric>

namespace {

using tv::Vertex3D;
using tv::detail::InstanceGpu;

// Vertex i gets x + i as its first coordinate, so one number read back tells both which data was
// written and which vertex it is: 22 can only be vertex 2 of the set starting at 20.
std::vector<Vertex3D> vertices(size_t n, float x) {
    std::vector<Vertex3D> v(n);
    for (size_t i = 0; i < n; ++i) v[i].position[0] = x + static_cast<float>(i);
    return v;
}

// The CPU bytes of a GPU address, as the GPU will read them.
template <typename T> const T* at(D3D12_GPU_VIRTUAL_ADDRESS address) {
    // Gives null once the buffer behind the address has been released, which the retirement test
    // relies on. Other callers read through the result at once, so their buffer must still be
    // alive.
    return static_cast<const T*>(layer::gpu_address_to_cpu(address));
}

class D3D12Buffers : public D3D12Test {
protected:
    // The indices name vertices 0 to 2, so n should be at least 3 for them to stay inside the
    // mesh.
    uint32_t mesh(size_t n = 3, float x = 0) {
        auto v = vertices(n, x);
        std::vector<uint32_t> idx{0, 1, 2};
        uint32_t id = 0;
        EXPECT_TRUE(r().create_mesh(v.data(), v.size(), idx.data(), idx.size(), id));
        return id;
    }
};

TEST_F(D3D12Buffers, MeshLimitsAreRefusedBeforeAnythingIsRead) {
    Vertex3D v[3];
    uint32_t idx[3] = {0, 1, 2};
    // Buffer views hold their size in 32 bits. A vertex takes 80 bytes, so 53687091 of them still
    // fit, while 53687092 come to 2^32 + 64; 1073741824 indices of 4 bytes are exactly 2^32. The
    // arrays hold three elements, so these counts must be refused before any copying.
    struct Case {
        const char* name;
        const Vertex3D* vertices;
        uint64_t vertex_count;
        const uint32_t* indices;
        uint64_t index_count;
    } cases[] = {
        {"no vertices", v, 0, idx, 3},
        {"no indices", v, 3, idx, 0},
        {"null vertices", nullptr, 3, idx, 3},
        {"null indices", v, 3, nullptr, 3},
        {"one vertex past the limit", v, 53687092, idx, 3},
        {"one index past the limit", v, 3, idx, 1073741824},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value no refusal should leave behind, which shows that a failed call sets
        // the id to 0.
        uint32_t id = 99;
        EXPECT_FALSE(r().create_mesh(c.vertices, c.vertex_count, c.indices, c.index_count, id));
        EXPECT_EQ(id, 0u);
    }
    EXPECT_TRUE(r().meshes.empty());
}

TEST_F(D3D12Buffers, MeshBuffersHoldTheDataAndIdsCountFromOne) {
    uint32_t a = mesh(3, 1), b = mesh(4, 5);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    const auto& m = r().meshes.at(b);
    EXPECT_EQ(m.vertex_view.SizeInBytes, 4 * sizeof(Vertex3D));
    EXPECT_EQ(m.vertex_view.StrideInBytes, 80u);
    EXPECT_EQ(m.index_view.Format, DXGI_FORMAT_R32_UINT);
    EXPECT_EQ(m.index_count, 3u);
    // The second mesh starts at 5, so its vertex 3 holds 8.
    EXPECT_EQ(at<Vertex3D>(m.vertex_view.BufferLocation)[3].position[0], 8.0f);
    EXPECT_EQ(at<uint32_t>(m.index_view.BufferLocation)[2], 2u);
}

// The vertex count is fixed when the mesh is made: both fewer and more are refused, and a refused
// update leaves the old data alone.
TEST_F(D3D12Buffers, UpdateNeedsTheMeshVertexCount) {
    uint32_t id = mesh(3, 1);
    for (size_t n : {2u, 4u}) {
        auto v = vertices(n, 50);
        EXPECT_FALSE(r().update_mesh_vertices(id, v.data(), v.size())) << n;
    }
    auto v = vertices(3, 50);
    EXPECT_FALSE(r().update_mesh_vertices(id, nullptr, 3));
    EXPECT_FALSE(r().update_mesh_vertices(id + 7, v.data(), 3));
    // The refused sets start at 50, so a 1 here shows that not even part of them was written.
    EXPECT_EQ(at<Vertex3D>(r().meshes.at(id).vertex_view.BufferLocation)[0].position[0], 1.0f);
}

// Inside a frame, draws recorded earlier may already run (parts of a frame are submitted early):
// an update after them goes to the upload ring and the own buffer keeps what they were recorded
// with until the GPU has passed the frame; then the contents come back into the own buffer.
TEST_F(D3D12Buffers, UpdatesAfterADrawLeaveItsDataInPlace) {
    uint32_t id = mesh(3, 1);
    uint32_t instances = 0;
    ASSERT_TRUE(r().create_instance_buffer(4, instances));
    InstanceGpu first[2]{}, second[2]{};
    first[0].colour[0] = 1;
    second[0].colour[0] = 2;
    ASSERT_TRUE(r().update_instance_buffer(instances, first, 2));
    tv::detail::D3D12Mesh& m = r().meshes.at(id);
    tv::detail::D3D12InstanceBuffer& ib = r().instance_buffers.at(instances);
    // The addresses of the own buffers are noted before any update, because later checks compare
    // what a draw would read with what these buffers still hold.
    const auto mesh_own = m.vertex_view.BufferLocation;
    const auto instances_own = ib.view.BufferLocation;

    // Nothing draws from them: the same buffers are written.
    auto outside = vertices(3, 10);
    ASSERT_TRUE(r().update_mesh_vertices(id, outside.data(), 3));
    EXPECT_EQ(at<Vertex3D>(mesh_own)[0].position[0], 10.0f);

    // From here submitted work waits for gpu_run, so the test decides when the frame counts as
    // finished.
    layer::set_manual_gpu(true);
    ASSERT_TRUE(r().open_frame());
    // Two draws recorded, as draw_mesh_instanced records them.
    EXPECT_EQ(r().contents_view(m.vertex_view, m.vertices).BufferLocation, mesh_own);
    // Asking for the view does more than return it: it also marks the contents as drawn in the
    // open frame. That mark is what sends the updates below to the ring.
    EXPECT_EQ(r().contents_view(ib.view, ib.contents).BufferLocation, instances_own);
    auto inside = vertices(3, 20);
    ASSERT_TRUE(r().update_mesh_vertices(id, inside.data(), 3));
    // Only one instance is written this time, so the view of the ring copy is one element long
    // while the view of the own buffer keeps its capacity of 4.
    ASSERT_TRUE(r().update_instance_buffer(instances, second, 1));
    const auto mesh_after = r().contents_view(m.vertex_view, m.vertices);
    const auto instances_after = r().contents_view(ib.view, ib.contents);
    EXPECT_NE(mesh_after.BufferLocation, mesh_own);
    EXPECT_NE(instances_after.BufferLocation, instances_own);
    EXPECT_EQ(mesh_after.SizeInBytes, 3 * sizeof(Vertex3D));
    EXPECT_EQ(instances_after.SizeInBytes, sizeof(InstanceGpu));
    EXPECT_EQ(at<Vertex3D>(mesh_own)[0].position[0], 10.0f);
    EXPECT_EQ(at<Vertex3D>(mesh_after.BufferLocation)[2].position[0], 22.0f);
    EXPECT_EQ(at<InstanceGpu>(instances_own)[0].colour[0], 1.0f);
    EXPECT_EQ(at<InstanceGpu>(instances_after.BufferLocation)[0].colour[0], 2.0f);
    EXPECT_EQ(ib.view.SizeInBytes, 4 * sizeof(InstanceGpu));
    r().present();
    // The frame has not run: the own buffers stay as its draws were recorded with.
    r().refresh_upload_ring();
    // Present has submitted the frame but the GPU has not run it, so copying the new contents back
    // now would change data its draws still read.
    EXPECT_TRUE(m.vertices.in_ring);
    EXPECT_EQ(at<Vertex3D>(mesh_own)[0].position[0], 10.0f);
    EXPECT_EQ(at<InstanceGpu>(instances_own)[0].colour[0], 1.0f);
    layer::gpu_run();
    // With the frame finished the refresh copies the contents back, and later draws use the
    // original addresses again.
    r().refresh_upload_ring();
    EXPECT_FALSE(m.vertices.in_ring);
    EXPECT_FALSE(ib.contents.in_ring);
    EXPECT_EQ(r().contents_view(m.vertex_view, m.vertices).BufferLocation, mesh_own);
    // 22 is vertex 2 of the set written during the frame, now found in the own buffer.
    EXPECT_EQ(at<Vertex3D>(mesh_own)[2].position[0], 22.0f);
    EXPECT_EQ(at<InstanceGpu>(instances_own)[0].colour[0], 2.0f);
}

// The capacity is set at creation and an update does not extend it. An instance takes 80 bytes, so
// the creation limit is the same as for mesh vertices.
TEST_F(D3D12Buffers, InstanceBufferCountsAndCapacity) {
    uint32_t id = 0;
    EXPECT_FALSE(r().create_instance_buffer(0, id));
    EXPECT_FALSE(r().create_instance_buffer(53687092, id));
    EXPECT_EQ(id, 0u);
    ASSERT_TRUE(r().create_instance_buffer(2, id));
    InstanceGpu data[3]{};
    // An update to no instances reads nothing, so a null pointer is accepted with a count of 0 but
    // not with 1.
    EXPECT_TRUE(r().update_instance_buffer(id, nullptr, 0));
    EXPECT_FALSE(r().update_instance_buffer(id, nullptr, 1));
    EXPECT_FALSE(r().update_instance_buffer(id, data, 3));
    EXPECT_TRUE(r().update_instance_buffer(id, data, 2));
    EXPECT_FALSE(r().update_instance_buffer(id + 1, data, 1));
}

TEST_F(D3D12Buffers, DestroyedBuffersLiveUntilTheirFrameHasRun) {
    uint32_t id = mesh();
    uint32_t instances = 0;
    ASSERT_TRUE(r().create_instance_buffer(2, instances));
    // The address is copied out because the mesh's entry is gone after destroy_mesh, while its
    // memory has to be looked at afterwards.
    const auto vb = r().meshes.at(id).vertex_view.BufferLocation;
    layer::set_manual_gpu(true);
    ASSERT_TRUE(r().open_frame());
    // Only the growth from this point is checked, so anything retired earlier does not matter.
    const uint64_t bytes = r().retired_bytes;
    r().destroy_mesh(id);
    r().destroy_instance_buffer(instances);
    r().destroy_mesh(id);  // unknown now: ignored
    // 240 bytes of vertices, 12 of indices and 160 of instances are 412. Counting the second
    // destroy_mesh would make it more.
    EXPECT_EQ(r().retired_bytes, bytes + 3 * 80 + 3 * 4 + 2 * 80);
    r().present();
    // Called once before and once after the GPU runs: the first call must leave the buffers alone,
    // the second must free them and take their bytes off the total.
    r().release_retired_textures(false);
    EXPECT_NE(layer::gpu_address_to_cpu(vb), nullptr);
    layer::gpu_run();
    r().release_retired_textures(false);
    EXPECT_EQ(layer::gpu_address_to_cpu(vb), nullptr);
    EXPECT_EQ(r().retired_bytes, bytes);
}

// Sizes go up to the next multiple of 16, so 20 becomes 32, and ranges are checked against the
// rounded size: bytes 16 to 31 can be read although only 20 were asked for.
TEST_F(D3D12Buffers, StorageSizesRoundUpAndReadBackRangesCannotWrap) {
    uint32_t id = 0;
    EXPECT_FALSE(r().create_storage_buffer(0, id));
    ASSERT_TRUE(r().create_storage_buffer(20, id));
    EXPECT_EQ(r().storage_buffers.at(id).size, 32u);
    uint8_t out[64];
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    // In the wrapping row the offset plus 16 comes round to 7 in 64 bits, which a plain test of
    // the sum against 32 would let through.
    struct Case {
        const char* name;
        uint64_t offset, size;
        bool ok;
    } cases[] = {
        {"last 16 bytes", 16, 16, true},
        {"past the end", 20, 16, false},
        {"empty", 0, 0, false},
        {"offset that wraps the sum", max - 8, 16, false},
        {"size larger than the buffer", 0, 48, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r().readback_storage_buffer(id, c.offset, c.size, out), c.ok);
    }
    EXPECT_FALSE(r().readback_storage_buffer(id, 0, 16, nullptr));
    EXPECT_FALSE(r().readback_storage_buffer(id + 1, 0, 16, out));
}

TEST_F(D3D12Buffers, UploadsGrowTheBufferAndReadBackTheirBytes) {
    uint32_t id = 0;
    ASSERT_TRUE(r().create_storage_buffer(32, id));
    std::vector<uint8_t> data(100);
    // The bytes count up from 1 to 100, so a shifted or missing part would show in the comparison.
    std::iota(data.begin(), data.end(), uint8_t{1});
    ASSERT_TRUE(r().upload_storage_buffer(id, 0, data.size(), data.data(), false));
    EXPECT_EQ(r().storage_buffers.at(id).size, 112u);
    std::vector<uint8_t> back(100);
    ASSERT_TRUE(r().readback_storage_buffer(id, 0, back.size(), back.data()));
    EXPECT_EQ(back, data);

    // Sizing only, then a write at an offset that keeps what lies before it.
    ASSERT_TRUE(r().upload_storage_buffer(id, 0, 120, nullptr, false));
    // Without data the call only sets the size, 120 rounded up to 128. The bytes are uploaded
    // again below, so the test does not depend on what this step left in the buffer.
    EXPECT_EQ(r().storage_buffers.at(id).size, 128u);
    EXPECT_TRUE(r().upload_storage_buffer(id, 0, 500, nullptr, true));  // keep, no data: nothing
    EXPECT_EQ(r().storage_buffers.at(id).size, 128u);
    ASSERT_TRUE(r().upload_storage_buffer(id, 0, data.size(), data.data(), false));
    const uint8_t tail[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // The write ends at 148, past the current end, so the buffer has to grow to 160 and, with keep
    // set, carry its old bytes across.
    ASSERT_TRUE(r().upload_storage_buffer(id, 140, 8, tail, true));
    EXPECT_EQ(r().storage_buffers.at(id).size, 148u + 12u);
    std::vector<uint8_t> all(148);
    ASSERT_TRUE(r().readback_storage_buffer(id, 0, all.size(), all.data()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), all.begin()));
    // The tail covers bytes 140 to 147, so this is its last one. The gap from 100 to 139 was not
    // written by the test and is not compared.
    EXPECT_EQ(all[147], 9);
    // The offset plus 8 wraps to 3, which would look as if it fitted the buffer.
    EXPECT_FALSE(
        r().upload_storage_buffer(id, std::numeric_limits<uint64_t>::max() - 4, 8, tail, true));
    EXPECT_FALSE(r().upload_storage_buffer(id + 1, 0, 8, tail, false));
}

// Reading back needs finished GPU work, so an open frame is ended first. A caller in the middle of
// a frame therefore has to open a new one before recording more.
TEST_F(D3D12Buffers, ReadBackInsideAFramePresentsIt) {
    uint32_t id = 0;
    ASSERT_TRUE(r().create_storage_buffer(16, id));
    ASSERT_TRUE(r().open_frame());
    layer::set_call_log_enabled(true);
    uint8_t out[16];
    ASSERT_TRUE(r().readback_storage_buffer(id, 0, 16, out));
    EXPECT_FALSE(r().context.frame_open);
    EXPECT_EQ(count(layer::take_call_log(), "Present"), 1);
}

TEST_F(D3D12Buffers, DestroyingAStorageBufferClearsItsSlots) {
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(r().create_storage_buffer(16, a));
    ASSERT_TRUE(r().create_storage_buffer(16, b));
    // One buffer sits in two slots with another between them, so clearing just the first match, or
    // clearing all slots, would both be caught.
    r().storage_buffer_slots[0] = a;
    r().storage_buffer_slots[3] = b;
    r().storage_buffer_slots[9] = a;
    ASSERT_TRUE(r().open_frame());
    r().destroy_storage_buffer(a);  // inside a frame: retired
    // The id is already unknown here, and the repeated call must change nothing.
    r().destroy_storage_buffer(a);
    EXPECT_EQ(r().storage_buffer_slots[0], 0u);
    EXPECT_EQ(r().storage_buffer_slots[3], b);
    EXPECT_EQ(r().storage_buffer_slots[9], 0u);
    r().present();
    r().destroy_storage_buffer(b);  // outside a frame: released at once
    EXPECT_TRUE(r().storage_buffers.empty());
}

TEST_F(D3D12Buffers, StorageBarrierRecordsOneUavBarrierInsideAFrameOnly) {
    layer::set_call_log_enabled(true);
    r().storage_barrier();
    EXPECT_EQ(count(layer::take_call_log(), "ResourceBarrier"), 0);
    ASSERT_TRUE(r().open_frame());
    // Opening a frame may record barriers of its own, so they are dropped before the one under
    // test is counted.
    layer::take_call_log();
    r().storage_barrier();
    auto log = layer::take_call_log();
    ASSERT_EQ(count(log, "ResourceBarrier"), 1);
    r().present();
}

}  // namespace
