// vulkan_renderer_3d_test.cpp: what the shared 3D and compute suites cannot see through the
// public API on the Vulkan renderer: mesh and instance-buffer ids and limits, the pipeline
// totals of a warm-up, host writes after present, parallel recording, storage buffers and
// dispatches.
#include "backends/vulkan/vulkan_renderer.h"
#include "fx3d/parallel_record_internal.h"
#include "fx3d/surface3d.h"
#include "fx3d/surface3d_records.h"
#include "vulkan_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tv::test {
namespace {

using namespace detail;

// Width and height in pixels of the window and the default target. A clip coordinate c lands at
// pixel (c + 1) / 2 * 64, so 0 is pixel 32 and -0.5 is pixel 16; the pixel positions the tests
// read follow from this.
constexpr int width = 64, height = 64;

// Gives each test its own renderer on its own window, so ids, pipelines and buffers start afresh.
// The helpers wrap the renderer's calls with checks, and the tests also read its members directly.
// Counters are compared as differences from a value taken inside the test, because start-up has
// already made some objects.
class VulkanRenderer3DTest : public VulkanTest {
protected:
    // The renderer comes before the window because the window's flags are asked from it. A failed
    // ASSERT here leaves only SetUp; gtest then skips the test body but still runs TearDown.
    void SetUp() override {
        VulkanTest::SetUp();
        r = std::make_unique<VulkanRenderer>();
        r->configure_window();
        window = SDL_CreateWindow("torvak vulkan 3d test", SDL_WINDOWPOS_UNDEFINED,
                                  SDL_WINDOWPOS_UNDEFINED, width, height, r->window_flags());
        ASSERT_NE(window, nullptr) << SDL_GetError();
        ::testing::internal::CaptureStderr();
        // The result is held in a variable so that the stderr capture is closed before the ASSERT
        // can return. Asserting directly on the call would leave stderr captured after a failure.
        const bool ok = r->initialise(window, error);
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok) << error;
        ASSERT_TRUE(r->resize(width, height, error)) << error;
    }
    // Tests may end early on a failed ASSERT with GPU work still pending, so the device is waited
    // for before anything is shut down. The renderer is gone before the base class tears down its
    // part.
    void TearDown() override {
        if (r) {
            r->wait_idle();
            r->shutdown();
        }
        r.reset();
        // This switch is not part of the renderer and outlives it. Without the reset, the tests
        // after the parallel one would inherit its recording mode.
        set_parallel_recording(false);
        VulkanTest::TearDown();
    }

    // A square of two triangles over x, y in -s..s at depth z, facing +z.
    uint32_t square(float s, float z = 0.0f) {
        Vertex3D v[4];
        const float xy[4][2] = {{-s, -s}, {s, -s}, {s, s}, {-s, s}};
        for (int i = 0; i < 4; ++i) {
            v[i].position[0] = xy[i][0];
            v[i].position[1] = xy[i][1];
            v[i].position[2] = z;
            v[i].normal[2] = 1.0f;
        }
        // Both triangles share the diagonal from corner 0 to corner 2 and run counter-clockwise as
        // seen from +z.
        const uint32_t idx[6] = {0, 1, 2, 0, 2, 3};
        uint32_t id = 0;
        // EXPECT rather than ASSERT: ASSERT returns without a value, so it does not compile in a
        // function that returns an id. The other helpers with results do the same, so a failure in
        // them does not stop the test.
        EXPECT_TRUE(r->create_mesh(v, 4, idx, 6, id)) << r->error_message;
        return id;
    }
    // Unlit, identity matrix, the colour in the rows' w and as ambient light.
    static MeshDrawParams flat(float red, float green, float blue) {
        MeshDrawParams p;
        // Steps of 5 hit elements 0, 5, 10 and 15, the diagonal of the 4x4 matrix. Positions
        // therefore pass through unchanged and a vertex's z is its depth.
        for (int i = 0; i < 4; ++i) p.mvp[i * 5] = 1.0f;
        p.normal_rows[0][0] = p.normal_rows[1][1] = p.normal_rows[2][2] = 1.0f;
        p.normal_rows[0][3] = red;
        p.normal_rows[1][3] = green;
        p.normal_rows[2][3] = blue;
        p.light[3] = 1.0f;
        p.cull = 2;
        return p;
    }
    // Reads four bytes per pixel, 64 * 64 * 4 = 16384 for the default size. Framebuffer 0 reads
    // the screen.
    std::vector<uint8_t> read(uint32_t framebuffer, int w = width, int h = height) {
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
        EXPECT_TRUE(r->download_render_target(framebuffer, w, h, px.data()));
        return px;
    }
    // Gives one pixel as text, so a failed comparison prints all four channels. Pixel (32, 32)
    // starts at byte (32 * 64 + 32) * 4 = 8320. The width must be that of the image read.
    static std::string rgba(const std::vector<uint8_t>& px, int x, int y, int w = width) {
        const uint8_t* p = px.data() + (static_cast<size_t>(y) * w + x) * 4;
        return std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) +
               " " + std::to_string(p[3]);
    }
    // Uniform layouts are passed only for a program whose uniforms sit in a push constant block;
    // loose uniforms are set by name without one.
    uint32_t compute(const char* text, std::vector<ShaderUniformLayout> uniforms = {}) {
        ShaderSource s;
        s.text = text;
        s.uniforms = std::move(uniforms);
        uint32_t id = 0;
        std::string message;
        EXPECT_TRUE(r->create_compute_shader(s, id, message)) << message;
        return id;
    }
    // Makes a buffer of exactly the values' size, four bytes each, so any later upload past the
    // end has to grow it.
    uint32_t storage(const std::vector<int32_t>& values) {
        uint32_t id = 0;
        EXPECT_TRUE(r->create_storage_buffer(values.size() * 4, id)) << r->error_message;
        EXPECT_TRUE(r->upload_storage_buffer(id, 0, values.size() * 4, values.data(), false));
        return id;
    }
    // The result starts out as -1, a value no test here expects, so elements that a failed
    // readback left alone cannot pass for data.
    std::vector<int32_t> read_storage(uint32_t id, size_t count) {
        std::vector<int32_t> out(count, -1);
        EXPECT_TRUE(r->readback_storage_buffer(id, 0, count * 4, out.data())) << r->error_message;
        return out;
    }

    // Owned by the fixture and released in TearDown after the device is idle. Ids made through it
    // mean nothing to another renderer.
    std::unique_ptr<VulkanRenderer> r;
};

TEST_F(VulkanRenderer3DTest, MeshAndInstanceBufferIdsAndLimits) {
    Vertex3D v[3];
    const uint32_t idx[3] = {0, 1, 2};
    // Starts at a nonzero value so that the check after the first refusal shows that a failed
    // create_mesh writes 0. A failed storage buffer creation behaves differently and leaves the id
    // as it was.
    uint32_t id = 7;
    EXPECT_FALSE(r->create_mesh(v, 0, idx, 3, id));
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(r->create_mesh(v, 3, idx, 0, id));
    EXPECT_FALSE(r->create_mesh(nullptr, 3, idx, 3, id));
    // Counts a draw cannot address, whose byte sizes would also overflow.
    EXPECT_FALSE(r->create_mesh(v, 1ull << 32, idx, 3, id));
    // At four bytes an index, 2^62 + 1 indices are 2^64 + 4 bytes, which wraps to 4 in 64 bits. A
    // check on the computed size alone would accept it, so the count itself has to be tested.
    EXPECT_FALSE(r->create_mesh(v, 3, idx, (1ull << 62) + 1, id));
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(r->create_mesh(v, 3, idx, 3, a));
    ASSERT_TRUE(r->create_mesh(v, 3, idx, 3, b));
    EXPECT_EQ(b, a + 1);
    // An update has to cover the mesh's whole vertex count: 2 is refused and 3 accepted for a mesh
    // made with 3.
    EXPECT_FALSE(r->update_mesh_vertices(a, v, 2));
    EXPECT_TRUE(r->update_mesh_vertices(a, v, 3));
    // Destroying a must not free its number. If a is 1 and b is 2, the next mesh is 3, and the
    // stale id is then refused instead of reaching the new mesh.
    r->destroy_mesh(a);
    uint32_t c = 0;
    ASSERT_TRUE(r->create_mesh(v, 3, idx, 3, c));
    EXPECT_EQ(c, b + 1) << "ids are never reused";
    EXPECT_FALSE(r->update_mesh_vertices(a, v, 3));

    uint32_t ib = 0;
    EXPECT_FALSE(r->create_instance_buffer(0, ib));
    EXPECT_EQ(r->error_message, "Invalid Vulkan buffer request.");
    // A record holds at least 16 matrix and 4 colour floats, 80 bytes, so this count times the
    // record size is about twice 2^64.
    EXPECT_FALSE(r->create_instance_buffer(~0ull / 40, ib)) << "byte size overflows";
    ASSERT_TRUE(r->create_instance_buffer(4, ib));
    std::vector<InstanceGpu> records(5);
    // A null pointer is accepted only with a count of zero. The capacity of 4 set at creation is a
    // hard limit: 4 records fit, 5 are refused, and the buffer does not grow.
    EXPECT_TRUE(r->update_instance_buffer(ib, nullptr, 0));
    EXPECT_FALSE(r->update_instance_buffer(ib, nullptr, 1));
    EXPECT_TRUE(r->update_instance_buffer(ib, records.data(), 4));
    EXPECT_FALSE(r->update_instance_buffer(ib, records.data(), 5));

    const MeshDrawParams p = flat(1, 0, 0);
    // An instanced draw needs at least one instance and no more than the buffer holds, here 4.
    EXPECT_FALSE(r->draw_mesh_instanced(b, p, ib, 0));
    EXPECT_FALSE(r->draw_mesh_instanced(b, p, ib, 5));
    MeshDrawParams terrain = p;
    terrain.terrain_albedo = 1;
    EXPECT_FALSE(r->draw_mesh_instanced(b, terrain, ib, 4)) << "terrain is never instanced";
    r->destroy_instance_buffer(ib);
    r->destroy_mesh(b);
    r->destroy_mesh(c);
}

// One field is wrong at a time and is put right before the next, so each error message belongs to
// a single cause. The draw at the end succeeds in the same pass, which shows that the refusals
// left the pass usable.
TEST_F(VulkanRenderer3DTest, DrawsRefuseBadCullTexturesAndBlendedTerrain) {
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(r->create_render_target(width, height, texture, framebuffer));
    ASSERT_TRUE(r->begin_render_target(framebuffer, width, height, error)) << error;
    ASSERT_TRUE(r->clear_3d(0, 0, 1, 1));
    const uint32_t mesh = square(0.5f);
    MeshDrawParams p = flat(1, 0, 0);
    // The values just outside the accepted range on both sides, and one further away. The value 2
    // that flat() sets is the highest accepted.
    for (int32_t cull : {-1, 3, 9}) {
        SCOPED_TRACE(cull);
        p.cull = cull;
        EXPECT_FALSE(r->draw_mesh(mesh, p));
    }
    p.cull = 2;
    // An id that was never handed out. Zero would not do, as it stands for no texture and is
    // accepted.
    p.texture = 0x7777;
    EXPECT_FALSE(r->draw_mesh(mesh, p));
    EXPECT_EQ(r->error_message, "Vulkan mesh texture handle is not registered.");
    p.texture = 0;
    p.terrain_albedo = 0x7777;
    EXPECT_FALSE(r->draw_mesh(mesh, p));
    EXPECT_EQ(r->error_message, "Vulkan terrain albedo array handle is not registered.");

    TextureArrayDesc desc;
    desc.width = desc.height = 4;
    desc.layers = desc.levels = 1;
    // One layer and one level of 4 * 4 texels at four bytes each: 64 bytes, the size of the texel
    // vector.
    desc.data_size = 64;
    std::vector<uint8_t> texels(64, 255);
    uint32_t array = 0;
    ASSERT_TRUE(r->create_texture_array(desc, texels.data(), array)) << r->error_message;
    p.terrain_albedo = array;
    p.terrain_normals = 0x7777;
    EXPECT_FALSE(r->draw_mesh(mesh, p));
    EXPECT_EQ(r->error_message, "Vulkan terrain normal array handle is not registered.");
    p.terrain_normals = 0;
    // Blending by itself is valid, and other tests draw plain meshes with it. It is the
    // combination with a terrain albedo that is refused.
    p.blend = 1;
    EXPECT_FALSE(r->draw_mesh(mesh, p));
    EXPECT_EQ(r->error_message, "Invalid Vulkan mesh draw state.");
    p.blend = 0;
    EXPECT_TRUE(r->draw_mesh(mesh, p)) << r->error_message;
    ASSERT_TRUE(r->end_render_target(error)) << error;
    r->present();
    r->destroy_texture_array(array);
    r->destroy_mesh(mesh);
    r->destroy_render_target(texture, framebuffer);
}

TEST_F(VulkanRenderer3DTest, WarmUpBuildsEachEntryOnce) {
    // The device may not offer four samples and the request is then lowered, possibly to one. The
    // expected totals below depend on which case applies.
    const int four = r->context.clamp_msaa_samples(4);
    const uint64_t start = r->pipelines_created();
    // 2D 3, mesh 9, instanced 9, terrain 3, sky 1 for a new sample count.
    r->warm_up_pipelines(4);
    // 3 + 9 + 9 + 3 + 1 = 25 for a new sample count. If the count was lowered to one, the three 2D
    // pipelines already exist from start-up and 22 remain.
    EXPECT_EQ(r->pipelines_created() - start, four > 1 ? 25u : 22u);
    r->warm_up_pipelines(4);
    EXPECT_EQ(r->pipelines_created() - start, four > 1 ? 25u : 22u) << "nothing is made twice";
    // One sample: the 2D entry exists from start-up.
    const uint64_t before_one = r->pipelines_created();
    r->warm_up_pipelines(1);
    // With real multisampling the one-sample programs are still to be made, all but the three 2D
    // ones: 25 - 3 = 22. Otherwise the calls above already were the one-sample warm-up and nothing
    // is left.
    EXPECT_EQ(r->pipelines_created() - before_one, four > 1 ? 22u : 0u);
    // The warm-up builds the programs of draws without any of the optional features.
    EXPECT_NE(r->mesh_pipelines.find(mesh_cache_key(1, false, 0)), r->mesh_pipelines.end());
    EXPECT_EQ(r->mesh_pipelines.find(mesh_cache_key(1, true, 0)), r->mesh_pipelines.end())
        << "no wireframe warm-up";
    // Warm-up makes three terrain pipelines, so slot 2 is filled and slot 3 is still empty. The
    // at() call throws if the entry itself is missing.
    const MeshPipelineSlots& terrain = r->terrain_pipelines.at(mesh_cache_key(1, false, 0));
    EXPECT_NE(terrain[2].pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(terrain[3].pipeline, VK_NULL_HANDLE);
}

// A draw makes the one pipeline it needs: its slot, with the fragment program specialised to
// the features it uses, once.
TEST_F(VulkanRenderer3DTest, DrawsMakeThePipelineOfTheirSlotAndFeaturesOnce) {
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(r->create_render_target(width, height, texture, framebuffer));
    const uint32_t mesh = square(0.5f);
    uint32_t ib = 0;
    ASSERT_TRUE(r->create_instance_buffer(1, ib));
    InstanceGpu one;
    one.model[0] = one.model[5] = one.model[10] = one.model[15] = 1.0f;
    one.colour[0] = one.colour[1] = one.colour[2] = one.colour[3] = 1.0f;
    ASSERT_TRUE(r->update_instance_buffer(ib, &one, 1));
    ASSERT_TRUE(r->begin_render_target(framebuffer, width, height, error)) << error;
    ASSERT_TRUE(r->clear_3d(0, 0, 1, 1));
    // The cases depend on their order, because each count assumes the pipelines made by the cases
    // before it. Moving "the same again" to the front would make it cost 1 instead of 0.
    struct Case {
        const char* name;
        void (*set)(MeshDrawParams&);
        bool instanced;
        uint64_t made;
    };
    const Case cases[] = {
        {"a first draw", [](MeshDrawParams&) {}, false, 1},
        {"the same again", [](MeshDrawParams&) {}, false, 0},
        {"another slot", [](MeshDrawParams& p) { p.blend = 1; }, false, 1},
        {"another feature", [](MeshDrawParams& p) { p.fog_beta[0] = 0.01f; }, false, 1},
        {"a feature that changes nothing made",
         [](MeshDrawParams& p) { p.light_colour[3] = -1.0f; }, false, 0},
        {"instanced", [](MeshDrawParams&) {}, true, 1},
        {"instanced again", [](MeshDrawParams&) {}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from fresh parameters, so a change does not carry over: "another
        // feature" draws without the blending of the case before it.
        MeshDrawParams p = flat(1, 0, 0);
        c.set(p);
        // Taken right before the draw, so only pipelines made by this one draw are counted.
        const uint64_t before = r->pipelines_created();
        ASSERT_TRUE(c.instanced ? r->draw_mesh_instanced(mesh, p, ib, 1) : r->draw_mesh(mesh, p))
            << r->error_message;
        EXPECT_EQ(r->pipelines_created() - before, c.made);
    }
    ASSERT_TRUE(r->end_render_target(error)) << error;
    r->present();
    // The square reaches from pixel 16 to 48, so the centre lies inside it. The last draw is plain
    // red, without blend or fog, over a blue clear.
    EXPECT_EQ(rgba(read(framebuffer), 32, 32), "255 0 0 255");
    r->destroy_instance_buffer(ib);
    r->destroy_mesh(mesh);
    r->destroy_render_target(texture, framebuffer);
}

// A frame as the game makes it: instances and mesh vertices updated before their draws and
// again between draws. After the first frames it makes no device allocation: the updates go
// into the buffers in place or into the upload ring.
TEST_F(VulkanRenderer3DTest, ASteadyFrameOfUpdatesAndDrawsAllocatesNothing) {
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(r->create_render_target(width, height, texture, framebuffer));
    const uint32_t mesh = square(0.25f);
    constexpr uint64_t count = 64;
    uint32_t ib = 0;
    ASSERT_TRUE(r->create_instance_buffer(count, ib));
    std::vector<InstanceGpu> left(count), right(count);
    for (uint64_t i = 0; i < count; ++i) {
        // Both sets share an identity matrix and a white colour and differ only in element 12, the
        // x translation: -0.5 puts the squares around pixel 16, 0.5 around pixel 48.
        for (InstanceGpu* g : {&left[i], &right[i]}) {
            g->model[0] = g->model[5] = g->model[10] = g->model[15] = 1.0f;
            g->colour[0] = g->colour[1] = g->colour[2] = g->colour[3] = 1.0f;
        }
        left[i].model[12] = -0.5f;
        right[i].model[12] = 0.5f;
    }
    std::vector<Vertex3D> vertices(4);
    const float xy[4][2] = {{-0.1f, -0.1f}, {0.1f, -0.1f}, {0.1f, 0.1f}, {-0.1f, 0.1f}};
    uint64_t allocations_before = 0;
    for (int frame = 0; frame < 12; ++frame) {
        SCOPED_TRACE(frame);
        // Frames 0 to 3 may still allocate while buffers and rings reach their size. Frames 4 to
        // 11 are the ones that must not.
        if (frame == 4) allocations_before = r->context.memory_allocations;
        ASSERT_TRUE(r->update_instance_buffer(ib, left.data(), count));
        for (int i = 0; i < 4; ++i) {
            vertices[i].position[0] = xy[i][0];
            vertices[i].position[1] = xy[i][1] + 0.01f * static_cast<float>(frame % 3);
            vertices[i].normal[2] = 1.0f;
        }
        ASSERT_TRUE(r->update_mesh_vertices(mesh, vertices.data(), 4));
        ASSERT_TRUE(r->begin_render_target(framebuffer, width, height, error)) << error;
        ASSERT_TRUE(r->clear_3d(0, 0, 1, 1));
        const MeshDrawParams p = flat(1, 1, 1);
        ASSERT_TRUE(r->draw_mesh_instanced(mesh, p, ib, count)) << r->error_message;
        // The first draw is recorded but not yet submitted, and it still needs the left instances.
        // Overwriting the buffer's memory from the host here would move both draws to the right.
        ASSERT_TRUE(r->update_instance_buffer(ib, right.data(), count));
        ASSERT_TRUE(r->draw_mesh_instanced(mesh, p, ib, count)) << r->error_message;
        // The same situation for the mesh: the instanced draws of this frame still use the old
        // vertices. The loop above sets this corner back to -0.1 in the next frame.
        vertices[0].position[0] = -0.2f;
        ASSERT_TRUE(r->update_mesh_vertices(mesh, vertices.data(), 4));
        ASSERT_TRUE(r->draw_mesh(mesh, p)) << r->error_message;
        ASSERT_TRUE(r->end_render_target(error)) << error;
        r->present();
    }
    EXPECT_EQ(r->context.memory_allocations - allocations_before, 0u);
    // Both instanced draws kept their own instances.
    const std::vector<uint8_t> px = read(framebuffer);
    // The instanced squares cover x from about pixel 13 to 19 on the left and 45 to 51 on the
    // right. Had both draws used the right instances, pixel 16 would show the blue clear.
    EXPECT_EQ(rgba(px, 16, 32), "255 255 255 255");
    EXPECT_EQ(rgba(px, 48, 32), "255 255 255 255");
    r->destroy_instance_buffer(ib);
    r->destroy_mesh(mesh);
    r->destroy_render_target(texture, framebuffer);
}

TEST_F(VulkanRenderer3DTest, InstanceUpdateRightAfterPresentKeepsThePreviousFrame) {
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(r->create_render_target(width, height, texture, framebuffer));
    // The square is 0.02 wide in clip space, about 0.64 of a pixel.
    const uint32_t mesh = square(0.01f);
    constexpr uint64_t count = 20000;
    uint32_t ib = 0;
    ASSERT_TRUE(r->create_instance_buffer(count, ib));
    // Many small squares all over the target: a frame that takes the GPU a while.
    std::vector<InstanceGpu> on(count), off(count);
    // Lays the squares out in rows of 141. They stand 2 / 140 = 0.014 apart and are 0.02 wide, so
    // they overlap and leave no gap at the centre pixel.
    for (uint64_t i = 0; i < count; ++i) {
        InstanceGpu& g = on[i];
        g.model[0] = g.model[5] = g.model[10] = g.model[15] = 1.0f;
        g.model[12] = -1.0f + 2.0f * static_cast<float>(i % 141) / 140.0f;
        g.model[13] = -1.0f + 2.0f * static_cast<float>(i / 141) / 140.0f;
        g.colour[0] = g.colour[3] = 1.0f;
        off[i] = g;
        off[i].model[12] = 5.0f;  // outside the target
    }
    ASSERT_TRUE(r->update_instance_buffer(ib, on.data(), count));
    ASSERT_TRUE(r->begin_render_target(framebuffer, width, height, error)) << error;
    ASSERT_TRUE(r->clear_3d(0, 0, 1, 1));
    MeshDrawParams p = flat(1, 1, 1);
    ASSERT_TRUE(r->draw_mesh_instanced(mesh, p, ib, count)) << r->error_message;
    ASSERT_TRUE(r->end_render_target(error)) << error;
    r->present();
    // The presented frame may still be executing and reading its instances. The new records must
    // not reach it, so they cannot simply be written over memory it uses.
    ASSERT_TRUE(r->update_instance_buffer(ib, off.data(), count));
    const std::vector<uint8_t> px = read(framebuffer);
    // The draw's white times the instances' red. If the update had reached the earlier frame, its
    // squares would lie off to the side and the blue clear would show.
    EXPECT_EQ(rgba(px, 32, 32), "255 0 0 255");
    r->destroy_instance_buffer(ib);
    r->destroy_mesh(mesh);
    r->destroy_render_target(texture, framebuffer);
}

// A clear before any drawing becomes the load op of a pass begun with the first command, which
// must still come when nothing is drawn; a colour clear after drawing leaves the depth that
// drawing wrote.
TEST_F(VulkanRenderer3DTest, ClearsBeforeAndAfterDrawing) {
    // With the identity matrix z is the depth and the smaller value is in front, so the square at
    // 0.2 hides the one at 0.6.
    const uint32_t near = square(0.5f, 0.2f), far = square(0.5f, 0.6f);
    struct Case {
        const char* name;
        int samples;  // 0: a plain render target
    };
    const Case cases[] = {{"one sample", 0}, {"four samples", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t texture = 0, framebuffer = 0;
        int samples = c.samples;
        ASSERT_TRUE(c.samples == 0
                        ? r->create_render_target(width, height, texture, framebuffer)
                        : r->create_render_target_3d(width, height, samples, texture, framebuffer));
        ASSERT_TRUE(r->begin_render_target(framebuffer, width, height, error)) << error;
        ASSERT_TRUE(r->clear_3d(0, 0, 0, 1));
        ASSERT_TRUE(r->draw_mesh(near, flat(1, 0, 0))) << r->error_message;
        ASSERT_TRUE(r->clear_frame(0, 0, 1, 1));
        // Behind what was drawn before the clear: hidden by its depth.
        ASSERT_TRUE(r->draw_mesh(far, flat(0, 1, 0))) << r->error_message;
        ASSERT_TRUE(r->end_render_target(error)) << error;
        r->present();
        const std::vector<uint8_t> px = read(framebuffer);
        // The second clear removed the red, and the green square at 0.6 failed against the depth
        // 0.2 left by the red one. Green here would mean that the colour clear had reset the depth
        // too.
        EXPECT_EQ(rgba(px, 32, 32), "0 0 255 255");
        ASSERT_TRUE(r->begin_render_target(framebuffer, width, height, error)) << error;
        ASSERT_TRUE(r->clear_3d(0, 1, 0, 1));
        ASSERT_TRUE(r->end_render_target(error)) << error;
        r->present();
        // The pixel was blue after the first pass, so green proves that the clear ran although its
        // pass held no draw.
        EXPECT_EQ(rgba(read(framebuffer), 5, 60), "0 255 0 255") << "nothing drawn";
        r->destroy_render_target(texture, framebuffer);
    }
    r->destroy_mesh(near);
    r->destroy_mesh(far);
}

// The depth starts over with each frame and each begin of a target, also where only the first
// draw that tests depth clears it: on the screen after 2D drawing, in a target begun with its
// colour kept.
TEST_F(VulkanRenderer3DTest, DepthStartsOverWhenDepthIsFirstNeededLate) {
    // The first square fills the whole target at depth 0. The second lies behind it at 0.5, so any
    // depth carried over from the earlier frame would hide it.
    const uint32_t front = square(1.0f, 0.0f), behind = square(0.5f, 0.5f);
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(r->create_render_target(width, height, texture, framebuffer));
    struct Case {
        const char* name;
        uint32_t framebuffer;  // 0: the screen
    };
    const Case cases[] = {{"screen after 2D", 0}, {"target kept", framebuffer}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs one frame up to but not including its present. An ASSERT that fails in here leaves
        // only the lambda, and the calls after it still run.
        auto frame = [&](bool first) {
            ASSERT_TRUE(r->begin_2d(width, height));  // opens the frame
            if (c.framebuffer) {
                ASSERT_TRUE(r->begin_render_target(c.framebuffer, width, height, error)) << error;
            }
            if (first) {
                // Depth at the very front everywhere, left behind for the next frame.
                ASSERT_TRUE(r->clear_3d(0, 0, 0, 1));
                ASSERT_TRUE(r->draw_mesh(front, flat(1, 0, 0))) << r->error_message;
            } else {
                // The 2D triangle starts the screen's drawing without depth, so the mesh draw is
                // the first to need it. It covers four pixels in a corner, well away from the
                // pixel read.
                if (!c.framebuffer) {
                    Vertex2D quad[3] = {{0, 0, 0, 0, 0, 0, 1, 1},
                                        {4, 0, 0, 0, 0, 0, 1, 1},
                                        {0, 4, 0, 0, 0, 0, 1, 1}};
                    r->submit_2d(PrimitiveType::Triangles, quad, 3, 0);
                }
                ASSERT_TRUE(r->draw_mesh(behind, flat(0, 1, 0))) << r->error_message;
            }
            if (c.framebuffer) {
                ASSERT_TRUE(r->end_render_target(error)) << error;
            }
        };
        frame(true);
        r->present();
        frame(false);
        // The screen is read while its frame is still open, the target after its frame was
        // presented. The present after the check then ends the screen's frame before the next case
        // begins.
        if (c.framebuffer) r->present();
        EXPECT_EQ(rgba(read(c.framebuffer), 32, 32), "0 255 0 255");
        r->present();
    }
    r->destroy_render_target(texture, framebuffer);
    r->destroy_mesh(front);
    r->destroy_mesh(behind);
}

TEST_F(VulkanRenderer3DTest, ParallelRecordingDrawsTheSameBytes) {
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(r->create_render_target(width, height, texture, framebuffer));
    const uint32_t mesh = square(0.02f);
    // Draws the same scene in either mode and returns its pixels. The mode is set before the
    // target is begun, so the whole pass is recorded in it.
    auto draw_all = [&](bool parallel) {
        set_parallel_recording(parallel);
        set_parallel_recording_threads(parallel ? 4 : 1);
        EXPECT_TRUE(r->begin_render_target(framebuffer, width, height, error)) << error;
        EXPECT_TRUE(r->clear_3d(0, 0, 0, 1));
        // 1280 draws form a grid of 40 columns and 32 rows. The colours repeat with periods 7, 5
        // and 3, so neighbours differ.
        for (int i = 0; i < 1280; ++i) {
            MeshDrawParams p =
                flat(static_cast<float>(i % 7) / 6.0f, static_cast<float>(i % 5) / 4.0f,
                     static_cast<float>(i % 3) / 2.0f);
            // Later draws lie over earlier ones: the order must hold.
            p.mvp[12] = -1.0f + 2.0f * static_cast<float>(i % 40) / 39.0f;
            p.mvp[13] = -1.0f + 2.0f * static_cast<float>(i / 40) / 31.0f;
            // Scaling by 3 makes each square 0.12 wide, while columns are 0.051 and rows 0.065
            // apart. Neighbours therefore overlap, and drawing them in another order would change
            // the pixels.
            p.mvp[0] = p.mvp[5] = 3.0f;
            p.blend = 1;
            EXPECT_TRUE(r->draw_mesh(mesh, p)) << r->error_message;
        }
        EXPECT_TRUE(r->end_render_target(error)) << error;
        r->present();
        return read(framebuffer);
    };
    const uint64_t parallel_before = parallel_draws_recorded();
    const std::vector<uint8_t> serial = draw_all(false);
    const std::vector<uint8_t> parallel = draw_all(true);
    EXPECT_GT(parallel_draws_recorded(), parallel_before) << "the queue was recorded in parallel";
    // A plain comparison of the two vectors, so that a mismatch does not print 16384 byte values
    // from each.
    EXPECT_TRUE(serial == parallel);
    r->destroy_mesh(mesh);
    r->destroy_render_target(texture, framebuffer);
}

// Each group handles 64 elements, so n groups double the first 64 * n values. The shader works in
// place, and a second run would double them again.
const char* const doubling = R"(#version 450
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Data { int values[]; };
void main() { values[gl_GlobalInvocationID.x] *= 2; }
)";

// out[i] = in[i] + add.
const char* const adding = R"(#version 450
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer In { int a[]; };
layout(std430, binding = 1) writeonly buffer Out { int b[]; };
layout(push_constant) uniform Push { int add; } push;
void main() { uint i = gl_GlobalInvocationID.x; b[i] = a[i] + push.add; }
)";

// Returns n consecutive values, for instance 1000, 1001, 1002 for n = 3 and from = 1000. Distinct
// values let the checks notice elements that were mixed up.
std::vector<int32_t> iota(size_t n, int32_t from) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<int32_t>(i);
    return v;
}

TEST_F(VulkanRenderer3DTest, ComputeDoublesABuffer) {
    const uint32_t program = compute(doubling);
    const uint32_t buffer = storage(iota(1024, 0));
    ASSERT_TRUE(r->use_shader(program));
    r->bind_storage_buffer(0, buffer);
    // 16 groups of 64 cover the buffer's 1024 values exactly. The readback that follows has to
    // wait for this dispatch, although the frame has not been presented.
    ASSERT_TRUE(r->dispatch_compute(program, 16, 1, 1)) << r->error_message;
    const std::vector<int32_t> out = read_storage(buffer, 1024);
    for (int32_t i = 0; i < 1024; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 2 * i) << i;
    // A group count past the device limit is refused before anything is recorded.
    EXPECT_FALSE(r->dispatch_compute(program, 0xFFFFFFFFu, 1, 1));
    // Zero groups are refused as an error, not treated as an empty success.
    EXPECT_FALSE(r->dispatch_compute(program, 0, 1, 1));
    EXPECT_EQ(r->error_message, "Invalid Vulkan compute dispatch state.");
    EXPECT_FALSE(r->dispatch_compute(0x7777, 1, 1, 1));
    EXPECT_EQ(r->error_message, "The shader is not a Vulkan compute program.");
    r->present();
    r->destroy_shader(program);
    r->destroy_storage_buffer(buffer);
}

TEST_F(VulkanRenderer3DTest, DependentDispatchesAndOneProgramTwiceInAFrame) {
    const uint32_t program = compute(adding, {{"add", 0, 4}});
    // Four groups of 64 fill the 256 values of each buffer. The outputs start at zero, so a
    // dispatch that read its input too early would be noticed.
    const uint32_t a = storage(iota(256, 0)), b = storage(std::vector<int32_t>(256, 0)),
                   c = storage(std::vector<int32_t>(256, 0)), d = storage(iota(256, 1000)),
                   e = storage(std::vector<int32_t>(256, 0));
    ASSERT_TRUE(r->use_shader(program));
    // b = a + 1, then c = b + 10 reads what the first dispatch wrote.
    ASSERT_TRUE(r->set_shader_int(program, "add", 1));
    r->bind_storage_buffer(0, a);
    r->bind_storage_buffer(1, b);
    ASSERT_TRUE(r->dispatch_compute(program, 4, 1, 1)) << r->error_message;
    // The uniform and the bindings change while the first dispatch is only recorded. It must keep
    // the value 1 and its own buffers; had it taken the last value set, b would hold i + 5.
    ASSERT_TRUE(r->set_shader_int(program, "add", 10));
    r->bind_storage_buffer(0, b);
    r->bind_storage_buffer(1, c);
    ASSERT_TRUE(r->dispatch_compute(program, 4, 1, 1)) << r->error_message;
    // The same program again in the same frame, on other buffers: each keeps its own.
    ASSERT_TRUE(r->set_shader_int(program, "add", 5));
    r->bind_storage_buffer(0, d);
    r->bind_storage_buffer(1, e);
    ASSERT_TRUE(r->dispatch_compute(program, 4, 1, 1)) << r->error_message;
    r->storage_barrier();
    const std::vector<int32_t> got_b = read_storage(b, 256), got_c = read_storage(c, 256),
                               got_e = read_storage(e, 256);
    for (int32_t i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(got_b[static_cast<size_t>(i)], i + 1);
        // For i = 3, b is 4, c is 4 + 10 = 14 and e is 1003 + 5 = 1008. If the second dispatch had
        // not waited for the first, c could hold 10, from the zeros b began with.
        ASSERT_EQ(got_c[static_cast<size_t>(i)], i + 11);
        ASSERT_EQ(got_e[static_cast<size_t>(i)], i + 1005);
    }
    r->present();
    r->destroy_shader(program);
    for (uint32_t id : {a, b, c, d, e}) r->destroy_storage_buffer(id);
}

// Loose uniforms, gathered into a block of their own.
const char* const loose_adding = R"(#version 450
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Data { int values[]; };
uniform int uAdd;
void main() { values[gl_GlobalInvocationID.x] += uAdd; }
)";

// The copies of a user program's uniform block are data of the frame like any other: they go
// into the frame's upload ring, so once it has room they need no memory of their own.
TEST_F(VulkanRenderer3DTest, UserUniformBlocksComeFromTheFrameUploadRing) {
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(r->create_render_target(width, height, texture, framebuffer));
    const uint32_t mesh = square(0.25f);
    const uint32_t program = compute(loose_adding);
    const uint32_t buffer = storage(std::vector<int32_t>(64, 0));
    std::vector<Vertex3D> vertices(4);
    for (Vertex3D& v : vertices) v.normal[2] = 1.0f;
    // A frame whose mesh update follows a draw of that mesh: the update goes into the ring.
    ASSERT_TRUE(r->begin_render_target(framebuffer, width, height, error)) << error;
    // The draw has to come first. It still needs the old vertices, which keeps the update from
    // being written in place and makes this frame give the ring its room.
    ASSERT_TRUE(r->draw_mesh(mesh, flat(1, 1, 1))) << r->error_message;
    ASSERT_TRUE(r->update_mesh_vertices(mesh, vertices.data(), 4)) << r->error_message;
    ASSERT_TRUE(r->end_render_target(error)) << error;
    r->present();
    // Taken after that one frame, so the first dispatch with a uniform block is already part of
    // what must not allocate.
    const uint64_t allocations_before = r->context.memory_allocations;
    int32_t expected = 0;
    for (int frame = 0; frame < 4; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(r->use_shader(program));
        r->bind_storage_buffer(0, buffer);
        // Three values of one uniform in one frame. If the dispatches shared a single copy, the
        // last value would count three times: 900 instead of 321 in frame 0.
        for (int add : {1, 20, 300}) {
            ASSERT_TRUE(r->set_shader_int(program, "uAdd", add * (frame + 1)));
            ASSERT_TRUE(r->dispatch_compute(program, 1, 1, 1)) << r->error_message;
            // Each dispatch reads the sums the one before it wrote to the same buffer, so they
            // must run one after the other.
            r->storage_barrier();
            expected += add * (frame + 1);
        }
        r->present();
    }
    EXPECT_EQ(r->context.memory_allocations - allocations_before, 0u);
    const std::vector<int32_t> out = read_storage(buffer, 64);
    // Each frame adds 321 * (frame + 1), in total 321 * (1 + 2 + 3 + 4) = 3210. The first and last
    // elements stand for the single group of 64.
    EXPECT_EQ(out[0], expected);
    EXPECT_EQ(out[63], expected);
    r->destroy_shader(program);
    r->destroy_storage_buffer(buffer);
    r->destroy_mesh(mesh);
    r->destroy_render_target(texture, framebuffer);
}

TEST_F(VulkanRenderer3DTest, StorageUploadsKeepTheirPlaceInTheFrame) {
    const uint32_t program = compute(doubling);
    const uint32_t buffer = storage(iota(64, 1));
    uint32_t id = 5;
    EXPECT_FALSE(r->create_storage_buffer(0, id));
    EXPECT_EQ(id, 5u) << "a failed creation leaves the id";
    EXPECT_EQ(r->error_message, "Invalid Vulkan buffer request.");
    ASSERT_TRUE(r->use_shader(program));
    r->bind_storage_buffer(0, buffer);
    ASSERT_TRUE(r->dispatch_compute(program, 1, 1, 1));
    // Written after the dispatch in the same frame: the dispatch doubled the old values, and
    // the upload then replaced the first four.
    const int32_t four[4] = {100, 101, 102, 103};
    ASSERT_TRUE(r->upload_storage_buffer(buffer, 0, sizeof(four), four, false));
    std::vector<int32_t> out = read_storage(buffer, 64);
    // Element 0 is 100 and not 200, so the upload ran after the doubling. Element 4 lies past the
    // 16 uploaded bytes and shows the doubled 5.
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(out[4], 10);
    // Growing keeps what the buffer held; the range checks cannot wrap.
    const int32_t tail[2] = {7, 8};
    // Byte 256 is the buffer's end, so the write appends two values and the size becomes 264
    // bytes.
    ASSERT_TRUE(r->upload_storage_buffer(buffer, 64 * 4, sizeof(tail), tail, true));
    EXPECT_EQ(r->storage_buffer_entries.at(buffer).buffer.size, 66u * 4);
    out = read_storage(buffer, 66);
    EXPECT_EQ(out[1], 101);
    EXPECT_EQ(out[65], 8);
    // The offset is 2^64 - 4; adding 8 wraps to 4, which a check on the sum alone would take for a
    // small, valid range.
    EXPECT_FALSE(r->upload_storage_buffer(buffer, ~0ull - 3, 8, tail, true));
    int32_t one = 0;
    // Bytes 260 to 263 are the last value and may be read. One byte further the range would end at
    // 265, past the size of 264, and is refused.
    EXPECT_TRUE(r->readback_storage_buffer(buffer, 65 * 4, 4, &one));
    EXPECT_FALSE(r->readback_storage_buffer(buffer, 65 * 4 + 1, 4, &one));
    EXPECT_FALSE(r->readback_storage_buffer(buffer, ~0ull - 1, 4, &one));
    EXPECT_EQ(r->error_message, "Invalid Vulkan buffer download request.");
    r->present();
    r->destroy_shader(program);
    r->destroy_storage_buffer(buffer);
}

TEST_F(VulkanRenderer3DTest, LightingSetFollowsGrownAndDestroyedBuffers) {
    uint32_t ids[4] = {};
    for (uint32_t& id : ids) ASSERT_TRUE(r->create_storage_buffer(64, id));
    // The lighting set is built from the buffers at bindings 2 to 5, and all four must exist for
    // it to be made.
    for (uint32_t i = 0; i < 4; ++i) r->bind_storage_buffer(2 + i, ids[i]);
    // Opens a frame by hand, since this test asks for descriptor sets directly and draws nothing.
    ASSERT_TRUE(r->begin_frame(error)) << error;
    const VkDescriptorSet first = r->lighting_storage_descriptor();
    ASSERT_NE(first, VK_NULL_HANDLE);
    EXPECT_EQ(r->lighting_storage_descriptor(), first) << "unchanged buffers keep the set";
    const VkBuffer old = r->storage_buffer_entries.at(ids[1]).buffer.buffer;
    std::vector<uint8_t> bigger(256, 1);
    // 256 bytes do not fit in the 64 the buffer was made with, so a new Vulkan buffer takes its
    // place under the same id. The existing set still names the old one.
    ASSERT_TRUE(r->upload_storage_buffer(ids[1], 0, bigger.size(), bigger.data(), false));
    EXPECT_NE(r->storage_buffer_entries.at(ids[1]).buffer.buffer, old);
    EXPECT_TRUE(r->lighting_storage_stale) << "the set named the replaced buffer";
    const VkDescriptorSet second = r->lighting_storage_descriptor();
    EXPECT_NE(second, VK_NULL_HANDLE);
    // Commands already recorded in this frame may refer to the first set, so the change needs
    // another set and not an update of that one.
    EXPECT_NE(second, first) << "a set in use is never rewritten";
    // This buffer is bound at 4. With one of the four gone the renderer returns a null handle,
    // which callers must check before binding.
    r->destroy_storage_buffer(ids[2]);
    EXPECT_EQ(r->lighting_storage_descriptor(), VK_NULL_HANDLE) << "no set over a freed buffer";
    // Bindings beyond the layout are refused.
    r->bind_storage_buffer(8, ids[0]);
    EXPECT_EQ(r->storage_buffer_bindings.count(8), 0u);
    r->present();
    // The third id was already destroyed above, so destroying an unknown id has to be harmless.
    for (uint32_t id : ids) r->destroy_storage_buffer(id);
}

}  // namespace
}  // namespace tv::test
