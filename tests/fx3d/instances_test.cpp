// instances_test.cpp: instance buffers, the transient pool and render queues on the recording
// renderer.
#include "fx3d/fx3d_fixture.h"

#include "core/system.h"

#include <glm/gtc/matrix_transform.hpp>

namespace tv::test {
namespace {

// Follows instance data from creation and update, through direct draws, the transient pool and
// render queues, to the buffers and mesh draws the renderer records. SetUp opens a 3D surface and
// zeroes the frame counters, since the draws need an open surface; TearDown closes it and frees
// both objects. A test that closes or replaces the surface must therefore leave a live, open one
// behind. Pool buffers count as taken until end_frame(), so the tests separate frames with that
// call.
class InstancesTest : public Fx3dTest {
protected:
    void SetUp() override {
        Fx3dTest::SetUp();
        cube = create_cube_mesh(1, Colour());
        surface = create_surface_3d(32, 32, 1);
        ASSERT_TRUE(begin_surface_3d(surface, Camera()));
        *detail::frame_counters() = FrameCounters{};
    }
    void TearDown() override {
        end_surface_3d();
        destroy_surface_3d(surface);
        destroy_mesh(cube);
        Fx3dTest::TearDown();
    }
    // Counts buffers made by the transient pool as well as those made explicitly, so pool growth
    // shows up as a change in this number.
    int created() const { return renderer->count_calls("create_instance_buffer"); }

    Mesh* cube = nullptr;
    Surface3D* surface = nullptr;
};

TEST_F(InstancesTest, UpdateConvertsColoursAndChecksTheCapacity) {
    InstanceBuffer* b = create_instance_buffer(2);
    ASSERT_NE(b, nullptr) << last_error();
    EXPECT_EQ(b->capacity, 2u);
    EXPECT_EQ(b->count, 0u);
    std::vector<InstanceData3D> two(2);
    two[1].model = glm::translate(glm::mat4(1), {1, 2, 3});
    two[1].colour = Colour(255, 0, 51, 102);
    ASSERT_TRUE(update_instance_buffer(b, two));
    EXPECT_EQ(b->count, 2u);
    const auto& records = renderer->instance_buffers[b->id].records;
    ASSERT_EQ(records.size(), 2u);
    // The matrix is stored by columns, which puts the translation in elements 12 to 14: x is 1 and
    // z is 3.
    EXPECT_EQ(records[1].model[12], 1.0f);
    EXPECT_EQ(records[1].model[14], 3.0f);
    EXPECT_FLOAT_EQ(records[1].colour[0], 1.0f);
    // Byte colours become fractions of 255: 51 gives 0.2 and an alpha of 102 gives 0.4.
    EXPECT_FLOAT_EQ(records[1].colour[2], 0.2f);
    EXPECT_FLOAT_EQ(records[1].colour[3], 0.4f);

    // Three records do not fit a capacity of two. The call is refused before the renderer is
    // asked, so the update count below stays at 1.
    EXPECT_FALSE(update_instance_buffer(b, std::vector<InstanceData3D>(3)));
    EXPECT_EQ(last_error(), "Instance buffer is too small for the instances given");
    EXPECT_EQ(renderer->count_calls("update_instance_buffer"), 1);
    renderer->fail.insert("update_instance_buffer");
    EXPECT_FALSE(update_instance_buffer(b, std::vector<InstanceData3D>(1)));
    EXPECT_EQ(last_error(), "Unable to update the instance buffer");
    // Neither failed update touched the count, so the buffer still describes the two records
    // written earlier.
    EXPECT_EQ(b->count, 2u);
    EXPECT_FALSE(update_instance_buffer(nullptr, two));
    EXPECT_EQ(last_error(), "update_instance_buffer requires an instance buffer");
    destroy_instance_buffer(b);
    EXPECT_TRUE(renderer->instance_buffers.empty());
}

TEST_F(InstancesTest, CapacitiesAreBounded) {
    const char* unsupported = "Instance buffers are not supported by the active graphics backend";
    // Zero and two sizes that are too large in bytes: 2^60 records of even 16 bytes each would
    // already need 2^64 bytes, which no longer fits in 64 bits.
    for (uint64_t capacity : {0ull, 1ull << 60, ~0ull}) {
        SCOPED_TRACE(capacity);
        EXPECT_EQ(create_instance_buffer(capacity), nullptr);
        EXPECT_EQ(last_error(), unsupported);
    }
    EXPECT_EQ(created(), 0);
}

TEST_F(InstancesTest, DrawsThroughTheRecord) {
    InstanceBuffer* b = create_instance_buffer(8);
    // The cast selects the overload that takes a buffer, as there is another one taking a vector
    // of instances.
    EXPECT_FALSE(
        draw_mesh_instanced(cube, static_cast<const InstanceBuffer*>(nullptr), Material()));
    EXPECT_EQ(last_error(), "draw_mesh_instanced requires an instance buffer");
    EXPECT_TRUE(draw_mesh_instanced(cube, b, Material()));  // nothing written yet
    EXPECT_TRUE(renderer->mesh_draws.empty());
    ASSERT_TRUE(update_instance_buffer(b, std::vector<InstanceData3D>(5)));
    Material m;
    m.blend = 1;
    ASSERT_TRUE(draw_mesh_instanced(cube, b, m));
    ASSERT_EQ(renderer->mesh_draws.size(), 1u);
    EXPECT_EQ(renderer->mesh_draws[0].instance_buffer, b->id);
    // The draw uses the 5 records written, not the capacity of 8.
    EXPECT_EQ(renderer->mesh_draws[0].instance_count, 5u);
    const FrameCounters* c = detail::frame_counters();
    // One call counts as one instanced draw, while its 5 records are added to instances. It is
    // left out of the plain mesh count but does count as blended.
    EXPECT_EQ(c->instanced_draws, 1u);
    EXPECT_EQ(c->instances, 5u);
    EXPECT_EQ(c->meshes, 0u);
    EXPECT_EQ(c->blended_draws, 1u);
    destroy_instance_buffer(b);
}

TEST_F(InstancesTest, TransientPoolGrowsByDoublingAndIsReusedNextFrame) {
    const std::vector<InstanceData3D> big(300), small(100);
    ASSERT_TRUE(draw_mesh_instanced(cube, big, Material())) << last_error();
    ASSERT_TRUE(draw_mesh_instanced(cube, small, Material()));
    ASSERT_EQ(renderer->instance_buffers.size(), 2u);
    std::vector<uint64_t> capacities;
    for (const auto& [id, b] : renderer->instance_buffers) capacities.push_back(b.capacity);
    // Capacities start at 256 and double until the batch fits, so 300 needs 512 and 100 stays at
    // 256. The small batch cannot share the 512 buffer, which is already taken in this frame.
    EXPECT_EQ(capacities, (std::vector<uint64_t>{512, 256}));
    EXPECT_EQ(created(), 2);

    end_frame();
    ASSERT_TRUE(draw_mesh_instanced(cube, big, Material()));
    ASSERT_TRUE(draw_mesh_instanced(cube, small, Material()));
    EXPECT_EQ(created(), 2);
    // Draws 0 and 1 belong to the first frame, 2 and 3 to the second. The same batches in the same
    // order get the same buffers back.
    EXPECT_EQ(renderer->mesh_draws[2].instance_buffer, renderer->mesh_draws[0].instance_buffer);
    EXPECT_EQ(renderer->mesh_draws[3].instance_buffer, renderer->mesh_draws[1].instance_buffer);

    // In the same frame every buffer is taken: a third batch makes a third buffer.
    ASSERT_TRUE(draw_mesh_instanced(cube, std::vector<InstanceData3D>(2000), Material()));
    EXPECT_EQ(created(), 3);
    // 2000 instances take three doublings: 256, 512, 1024, 2048.
    EXPECT_EQ(renderer->instance_buffers.rbegin()->second.capacity, 2048u);
    EXPECT_TRUE(draw_mesh_instanced(cube, std::vector<InstanceData3D>(), Material()));
    // Two draws in each frame plus the large batch make 5; the empty batch succeeds without
    // drawing.
    EXPECT_EQ(renderer->mesh_draws.size(), 5u);
}

TEST_F(InstancesTest, DestroyedPoolBufferIsNeverHandedOut) {
    ASSERT_TRUE(draw_mesh_instanced(cube, std::vector<InstanceData3D>(10), Material()));
    std::vector<InstanceBuffer*> pool = detail::transient_instance_buffer_list();
    ASSERT_EQ(pool.size(), 1u);
    // The id is read now because the buffer object must not be touched once it is destroyed.
    const uint32_t first = pool[0]->id;
    destroy_instance_buffer(pool[0]);
    end_frame();
    ASSERT_TRUE(draw_mesh_instanced(cube, std::vector<InstanceData3D>(10), Material()));
    EXPECT_NE(renderer->mesh_draws.back().instance_buffer, first);
    EXPECT_EQ(created(), 2);
    pool = detail::transient_instance_buffer_list();
    // The destroyed buffer's slot stays in the list as null and the replacement is added behind
    // it, so code walking the pool has to expect null entries.
    ASSERT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool[0], nullptr);
    EXPECT_NE(pool[1], nullptr);
}

TEST_F(InstancesTest, ReleaseDestroysThePoolAtShutdown) {
    ASSERT_TRUE(draw_mesh_instanced(cube, std::vector<InstanceData3D>(10), Material()));
    ASSERT_TRUE(draw_mesh_instanced(cube, std::vector<InstanceData3D>(10), Material()));
    end_surface_3d();
    const int destroyed = renderer->count_calls("destroy_instance_buffer");
    detail::release_transient_instance_buffers();
    // Both draws fell in one frame, so the pool had to make two buffers and now releases two.
    EXPECT_EQ(renderer->count_calls("destroy_instance_buffer"), destroyed + 2);
    EXPECT_TRUE(renderer->instance_buffers.empty());
    // An empty pool starts again from 256.
    ASSERT_TRUE(begin_surface_3d(surface, Camera()));
    ASSERT_TRUE(draw_mesh_instanced(cube, std::vector<InstanceData3D>(1), Material()));
    EXPECT_EQ(renderer->instance_buffers.begin()->second.capacity, 256u);
}

TEST_F(InstancesTest, RenderQueueReplaysInOrderAndSkipsEmptyBuffers) {
    InstanceBuffer* empty = create_instance_buffer(4);
    InstanceBuffer* full = create_instance_buffer(4);
    RenderQueue3D queue;
    queue.draw_mesh(cube, glm::translate(glm::mat4(1), {1, 0, 0}), Material());
    queue.draw_mesh_instanced(cube, empty, Material());
    queue.draw_mesh_instanced(cube, full, Material());
    // Updated after recording: the queue reads the buffer again at submission.
    ASSERT_TRUE(update_instance_buffer(full, std::vector<InstanceData3D>(3)));
    ASSERT_TRUE(submit_render_queue(queue));
    // Three entries give two draws, as the empty buffer is passed over without making the
    // submission fail.
    ASSERT_EQ(renderer->mesh_draws.size(), 2u);
    // Buffer id 0 marks the ordinary mesh draw.
    EXPECT_EQ(renderer->mesh_draws[0].instance_buffer, 0u);
    EXPECT_EQ(renderer->mesh_draws[1].instance_buffer, full->id);
    EXPECT_EQ(renderer->mesh_draws[1].instance_count, 3u);
    // Submitting leaves the entries in place, so the same queue can be submitted again.
    EXPECT_EQ(queue.entries.size(), 3u);
    EXPECT_TRUE(submit_render_queue(RenderQueue3D()));

    // A failing entry does not stop the walk.
    RenderQueue3D failing;
    failing.draw_mesh(nullptr, glm::mat4(1), Material());
    failing.draw_mesh(cube, glm::mat4(1), Material());
    // The null mesh makes the whole result false, yet the second entry is still drawn and raises
    // the total from 2 to 3.
    EXPECT_FALSE(submit_render_queue(failing));
    EXPECT_EQ(renderer->mesh_draws.size(), 3u);
    destroy_instance_buffer(empty);
    destroy_instance_buffer(full);
}

TEST_F(InstancesTest, BufferFromAnEarlierDisplayIsIgnored) {
    InstanceBuffer* old = create_instance_buffer(4);
    ASSERT_TRUE(update_instance_buffer(old, std::vector<InstanceData3D>(2)));
    end_surface_3d();
    destroy_surface_3d(surface);
    destroy_mesh(cube);
    ASSERT_TRUE(set_gfx_mode(1, 320, 240, 0, 0));
    // The mode change brings a new recorder, so the pointer has to be fetched again before
    // anything is checked through it.
    renderer = RecordingRendererScope::last_3d();
    // Replaces the fixture's mesh and surface, which went with the old display and which TearDown
    // will free.
    cube = create_cube_mesh(1, Colour());
    surface = create_surface_3d(32, 32, 1);
    ASSERT_TRUE(begin_surface_3d(surface, Camera()));
    // A live buffer of the new display, which calls through the old one must not reach even if the
    // ids are equal.
    InstanceBuffer* mine = create_instance_buffer(4);
    EXPECT_FALSE(update_instance_buffer(old, std::vector<InstanceData3D>(1)));
    EXPECT_FALSE(draw_mesh_instanced(cube, old, Material()));
    destroy_instance_buffer(old);
    EXPECT_EQ(renderer->count_calls("destroy_instance_buffer"), 0);
    EXPECT_EQ(renderer->count_calls("update_instance_buffer"), 0);
    EXPECT_TRUE(renderer->mesh_draws.empty());
    // Comes after the checks, because this release does reach the renderer and would be counted.
    destroy_instance_buffer(mine);
}

}  // namespace
}  // namespace tv::test
