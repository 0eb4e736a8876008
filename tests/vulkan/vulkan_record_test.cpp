// vulkan_record_test.cpp: 2D draws, scissors and parallel mesh recording on real pixels.
#include "vulkan_fixture.h"
#include "vulkan_programs.h"

#include "fx3d/parallel_record_internal.h"

#include <array>
#include <cstring>

namespace tv::test {
namespace {

using namespace detail;
using Rgba = std::array<uint8_t, 4>;

// Records draws into real frames, reads the swapchain image back and compares bytes. The base
// fixture supplies a white texture and its descriptor set, so sampling leaves colours unchanged;
// the mesh fixture adds a pipeline, a quad and helpers that draw a fixed sequence. A picture
// follows one order: begin the frame, clear, draw, read back, end the frame. The parallel
// recording tests first make a reference image inline, then require the same bytes from the worker
// threads. Their settings are global, so TearDown puts them back.
constexpr uint32_t host_memory =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
// Matrices are column-major, so elements 12 and 13 hold the x and y translation that the mesh
// draws overwrite.
const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

class VulkanRecordTest : public VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        ASSERT_TRUE(open()) << error;
        ASSERT_TRUE(ctx.create_texture_descriptor_layout(texture_layout, error)) << error;
        ASSERT_TRUE(ctx.create_descriptor_pool(pool, error)) << error;
        ASSERT_TRUE(ctx.create_image(1, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                     VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                     white, error))
            << error;
        const uint8_t pixel[4] = {255, 255, 255, 255};
        ASSERT_TRUE(ctx.upload_image_rgba(white, 1, 1, pixel, error)) << error;
        ASSERT_TRUE(ctx.create_sampler(TextureFilter::Nearest, sampler, error)) << error;
        ASSERT_TRUE(
            ctx.allocate_texture_descriptor(pool, texture_layout, white, sampler, white_set, error))
            << error;
    }
    void TearDown() override {
        // The GPU may still be using these objects from the last submitted frame, and destroying
        // them before it finishes is invalid.
        ctx.wait_device_idle();
        ctx.destroy_graphics_pipeline(pipeline);
        for (VulkanBuffer* b : {&vertices, &indices}) ctx.destroy_buffer(*b);
        for (VulkanShaderModule* m : {&vert, &frag}) ctx.destroy_shader_module(*m);
        // Releases white_set too, which is why it is never freed on its own.
        ctx.destroy_descriptor_pool(pool);
        ctx.destroy_sampler(sampler);
        ctx.destroy_image(white);
        ctx.destroy_descriptor_set_layout(texture_layout);
        // These switches live outside ctx, so a value left by one test would change how the next
        // one records.
        set_parallel_recording(true);
        set_parallel_recording_threads(0);
        set_parallel_recording_threshold(256);
        VulkanTest::TearDown();
    }

    std::vector<uint8_t> read_swapchain() {
        std::vector<uint8_t> pixels(ctx.swapchain_width * ctx.swapchain_height * 4);
        // A non-fatal check, because ASSERT cannot be used in a function that returns a value.
        // After a failure the pixels stay zero.
        EXPECT_TRUE(ctx.download_swapchain_rgba(static_cast<int>(ctx.swapchain_width),
                                                static_cast<int>(ctx.swapchain_height),
                                                pixels.data(), error))
            << error;
        return pixels;
    }
    Rgba at(const std::vector<uint8_t>& pixels, int x, int y) {
        // Rows are tightly packed at four bytes a pixel: with a width of 160, pixel (10, 10)
        // starts at byte (10 * 160 + 10) * 4 = 6440. The caller must keep x and y inside the
        // image.
        const uint8_t* p = &pixels[(static_cast<size_t>(y) * ctx.swapchain_width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }

    VulkanDescriptorSetLayout texture_layout;
    VulkanDescriptorPool pool;
    VulkanImage white;
    VulkanSampler sampler;
    VkDescriptorSet white_set = VK_NULL_HANDLE;
    VulkanShaderModule vert, frag;
    VulkanGraphicsPipeline pipeline;
    VulkanBuffer vertices, indices;
};

TEST_F(VulkanRecordTest, TriangleFillsTheTargetAndTheScissorClipsIt) {
    ASSERT_TRUE(ctx.load_shader_module("shaders/vulkan/vulkan_2d.vert.spv", vert, error)) << error;
    ASSERT_TRUE(ctx.load_shader_module("shaders/vulkan/vulkan_2d.frag.spv", frag, error)) << error;
    VulkanPipelineDesc d;
    d.vertex = &vert;
    d.fragment = &frag;
    d.set_layout = texture_layout.layout;
    ASSERT_TRUE(ctx.create_graphics_pipeline(d, pipeline, error)) << error;
    // Two full-target triangles in clip space: red, then green.
    Vertex2D tri[6];
    // The long edge from (3,-1) to (-1,3) passes through (1,1), so one triangle covers the whole
    // clip square with no seam.
    const float corners[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
    for (int i = 0; i < 6; ++i) {
        tri[i].x = corners[i % 3][0];
        tri[i].y = corners[i % 3][1];
        tri[i].r = i < 3 ? 1.0f : 0.0f;
        tri[i].g = i < 3 ? 0.0f : 1.0f;
        tri[i].b = 0.0f;
    }
    ASSERT_TRUE(ctx.create_buffer(sizeof tri, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, host_memory,
                                  vertices, error));
    ASSERT_TRUE(ctx.upload_buffer(vertices, tri, sizeof tri, error)) << error;
    // Holds only the last three vertices, because the draw call below is given a vertex count but
    // no first vertex.
    VulkanBuffer green;
    ASSERT_TRUE(ctx.create_buffer(sizeof tri / 2, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, host_memory,
                                  green, error));
    ASSERT_TRUE(ctx.upload_buffer(green, tri + 3, sizeof tri / 2, error)) << error;

    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    ASSERT_TRUE(ctx.clear_active_frame(0, 0, 0, 1, error)) << error;
    ASSERT_TRUE(ctx.record_vertex_draw(pipeline.pipeline, pipeline.layout, vertices.buffer,
                                       white_set, 3, PrimitiveType::Triangles, identity, error))
        << error;
    // The frame is still open here. Reading back must show the draws so far and still let
    // recording go on afterwards.
    std::vector<uint8_t> pixels = read_swapchain();
    EXPECT_EQ(at(pixels, 10, 10), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(at(pixels, 159, 119), (Rgba{255, 0, 0, 255}));

    ctx.scissor_enabled = true;
    // Offset 5 and extent 10 cover pixels 5 to 14 on each axis; 15 is already outside.
    ctx.scissor = {{5, 5}, {10, 10}};
    ASSERT_TRUE(ctx.record_vertex_draw(pipeline.pipeline, pipeline.layout, green.buffer, white_set,
                                       3, PrimitiveType::Triangles, identity, error))
        << error;
    // The scissor is context state that draws pick up when recorded, so it would otherwise also
    // clip later ones.
    ctx.scissor_enabled = false;
    pixels = read_swapchain();
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 30; ++x) {
            bool inside = x >= 5 && x < 15 && y >= 5 && y < 15;
            // Of the 900 pixels, 100 must be green and 800 still red, which also shows that the
            // first readback did not lose the earlier draw. The fatal check stops at the first
            // wrong pixel instead of reporting hundreds.
            ASSERT_EQ(at(pixels, x, y), inside ? (Rgba{0, 255, 0, 255}) : (Rgba{255, 0, 0, 255}))
                << x << ", " << y;
        }
    }
    // A draw of zero vertices is refused, and the refusal must not spoil the frame, which still
    // ends normally below.
    EXPECT_FALSE(ctx.record_vertex_draw(pipeline.pipeline, pipeline.layout, vertices.buffer,
                                        white_set, 0, PrimitiveType::Triangles, identity, error));
    EXPECT_EQ(error, "Invalid Vulkan vertex draw state.");
    EXPECT_TRUE(ctx.end_frame(error)) << error;
    // green is local to this test, so TearDown's wait would come too late for it.
    ctx.wait_device_idle();
    ctx.destroy_buffer(green);
}

// 1280 overlapping quads; order decides every covered pixel.
class VulkanMeshRecordTest : public VulkanRecordTest {
protected:
    void SetUp() override {
        VulkanRecordTest::SetUp();
        // An ASSERT in the base SetUp returns only from that function, so without this test the
        // code would go on with a context that failed to open.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(make_test_module(ctx, "mesh.vert", vert, error)) << error;
        ASSERT_TRUE(make_test_module(ctx, "mesh.frag", frag, error)) << error;
        VulkanPipelineDesc d;
        d.form = VulkanPipelineForm::Mesh;
        d.vertex = &vert;
        d.fragment = &frag;
        d.set_layout = texture_layout.layout;
        // All the quads lie at the same depth. Without depth writes no quad can hide a later one,
        // so the last recorded wins and a change of order shows in the image.
        d.depth_write = false;
        ASSERT_TRUE(ctx.create_graphics_pipeline(d, pipeline, error)) << error;
        // 20 floats is the sum of mesh.vert's inputs: 3 + 3 + 4 + 2 + 4 + 4. Only the position is
        // filled in; the rest stay zero.
        float quad[4][20] = {};
        const float corners[4][2] = {
            {-0.15f, -0.15f}, {0.15f, -0.15f}, {0.15f, 0.15f}, {-0.15f, 0.15f}};
        for (int i = 0; i < 4; ++i) {
            quad[i][0] = corners[i][0];
            quad[i][1] = corners[i][1];
            quad[i][2] = 0.5f;
        }
        const uint32_t order[6] = {0, 1, 2, 0, 2, 3};
        ASSERT_TRUE(ctx.create_buffer(sizeof quad, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, host_memory,
                                      vertices, error));
        ASSERT_TRUE(ctx.upload_buffer(vertices, quad, sizeof quad, error));
        ASSERT_TRUE(ctx.create_buffer(sizeof order, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, host_memory,
                                      indices, error));
        ASSERT_TRUE(ctx.upload_buffer(indices, order, sizeof order, error));
    }

    bool draw(uint32_t i) {
        // 28 floats are 112 bytes: the matrix, then the three rows, which stay zero because the
        // test shader does not read them.
        float vertex_push[28] = {};
        std::memcpy(vertex_push, identity, sizeof identity);
        // Spreads the quads from -0.9 to just under 0.9. Draw 1 lands at about (-0.213, 0.334). 97
        // and 89 are both prime, so a position repeats only after 97 * 89 = 8633 draws, far more
        // than a frame here uses.
        vertex_push[12] = -0.9f + 1.8f * static_cast<float>((i * 37) % 97) / 97.0f;
        vertex_push[13] = -0.9f + 1.8f * static_cast<float>((i * 61) % 89) / 89.0f;
        // The three periods give a colour that repeats only after 7 * 11 * 13 = 1001 draws, so
        // neighbours in the sequence differ and a swap is visible. Draw 8 gives (1/6, 8/10, 8/12).
        const float colour[4] = {static_cast<float>(i % 7) / 6.0f,
                                 static_cast<float>(i % 11) / 10.0f,
                                 static_cast<float>(i % 13) / 12.0f, 1.0f};
        // The 16 bytes of the shader's Environment block. Being all ones, like the texture, they
        // leave the pushed colour as it is.
        const float tint[4] = {1, 1, 1, 1};
        return ctx.record_mesh_draw(pipeline.pipeline, pipeline.layout, vertices.buffer,
                                    indices.buffer, 6, white_set, white_set, vertex_push, colour,
                                    tint, sizeof tint, error);
    }

    // One frame of `count` draws; the image read back before the frame ends.
    std::vector<uint8_t> frame(uint32_t count) {
        EXPECT_TRUE(ctx.begin_frame(error)) << error;
        EXPECT_TRUE(ctx.clear_active_frame(0, 0, 0, 1, error)) << error;
        for (uint32_t i = 0; i < count; ++i) EXPECT_TRUE(draw(i)) << error;
        // Draws may still be queued for the workers at this point, so the readback has to bring
        // them in before it copies the image.
        std::vector<uint8_t> pixels = read_swapchain();
        EXPECT_TRUE(ctx.end_frame(error)) << error;
        return pixels;
    }
};

TEST_F(VulkanMeshRecordTest, ParallelRecordingMatchesInlineRecording) {
    set_parallel_recording_threads(4);
    set_parallel_recording_threshold(256);

    set_parallel_recording(false);
    // The reference image, made without workers.
    std::vector<uint8_t> inline_image = frame(1280);
    EXPECT_TRUE(ctx.record_workers.empty()) << "nothing is queued with parallel recording off";

    set_parallel_recording(true);
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    // One draw short of the threshold of 256, so nothing may be queued yet. The counters are
    // checked before end_frame, while they still describe this frame.
    for (uint32_t i = 0; i < 255; ++i) ASSERT_TRUE(draw(i)) << error;
    EXPECT_TRUE(ctx.pending_draws.empty()) << "the first draws are recorded inline";
    EXPECT_EQ(ctx.inline_draws, 255u);
    ASSERT_TRUE(ctx.end_frame(error)) << error;

    uint64_t before = parallel_draws_recorded();
    std::vector<uint8_t> parallel_image = frame(1280);
    // The first 256 of the 1280 draws are recorded inline and the other 1024 go to the workers.
    EXPECT_EQ(parallel_draws_recorded() - before, 1024u);
    EXPECT_EQ(ctx.record_workers.size(), 4u);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both images byte by byte.
    EXPECT_TRUE(parallel_image == inline_image) << "parallel recording changed the image";

    // Enough pixels are covered for the comparison to mean something.
    size_t lit = 0;
    // Steps one pixel at a time and ignores alpha, which the clear already sets; a pixel is lit if
    // red, green or blue is not zero.
    for (size_t i = 0; i < inline_image.size(); i += 4)
        lit += (inline_image[i] | inline_image[i + 1] | inline_image[i + 2]) != 0;
    // The size is in bytes, four a pixel, so an eighth of it is half the pixel count: more than
    // half the image must be lit.
    EXPECT_GT(lit, inline_image.size() / 8);

    // 300 draws: 256 inline and 44 queued, too few for chunks.
    before = parallel_draws_recorded();
    frame(300);
    EXPECT_EQ(parallel_draws_recorded(), before);
}

TEST_F(VulkanMeshRecordTest, AFailedWorkerPoolFallsBackToInlineRecording) {
    set_parallel_recording_threads(4);
    set_parallel_recording_threshold(256);
    // Recording the reference with parallel mode off also keeps the context from creating workers,
    // so the hook below meets the first attempt.
    set_parallel_recording(false);
    std::vector<uint8_t> inline_image = frame(1280);
    set_parallel_recording(true);
    // Makes one creation of the worker pools fail. The count is used up by the first parallel
    // frame, so the second can succeed.
    vulkan_test_hooks().fail_worker_pools = 1;
    uint64_t before = parallel_draws_recorded();
    std::vector<uint8_t> fallback = frame(1280);
    // No draw went through the workers, yet the frame must be complete and equal to the reference.
    EXPECT_EQ(parallel_draws_recorded(), before);
    EXPECT_TRUE(fallback == inline_image);
    // The next frame creates the workers and records in parallel.
    before = parallel_draws_recorded();
    EXPECT_TRUE(frame(1280) == inline_image);
    EXPECT_EQ(parallel_draws_recorded() - before, 1024u);
}

TEST_F(VulkanMeshRecordTest, DrawStateIsChecked) {
    ASSERT_TRUE(ctx.begin_frame(error)) << error;
    // One zeroed array stands in for the vertex block, the colour and the environment bytes, so
    // the index count of 0 is what gets the call refused.
    float push[28] = {};
    EXPECT_FALSE(ctx.record_mesh_draw(pipeline.pipeline, pipeline.layout, vertices.buffer,
                                      indices.buffer, 0, white_set, white_set, push, push, push, 16,
                                      error));
    EXPECT_EQ(error, "Invalid Vulkan mesh draw state.");
    // A null push pointer together with a size of 16 is a contradiction and must be refused before
    // it is read.
    EXPECT_FALSE(ctx.record_postprocess_draw(pipeline.pipeline, pipeline.layout, vertices.buffer,
                                             white_set, 3, identity, nullptr, 16, error));
    EXPECT_EQ(error, "Invalid Vulkan post-process draw state.");
    EXPECT_FALSE(ctx.record_sky_draw(pipeline.pipeline, pipeline.layout, nullptr, error));
    EXPECT_EQ(error, "Invalid Vulkan sky draw state.");
    // The pipeline handle is null while the group counts are valid.
    EXPECT_FALSE(ctx.record_compute_dispatch(VK_NULL_HANDLE, pipeline.layout, white_set, nullptr, 0,
                                             1, 1, 1, error));
    EXPECT_EQ(error, "Invalid Vulkan compute dispatch state.");
    // Four refused calls must leave the frame fit to end.
    EXPECT_TRUE(ctx.end_frame(error)) << error;
    // The same draw succeeds inside a frame; here it is refused only because no frame is open.
    EXPECT_FALSE(draw(0));
    EXPECT_EQ(error, "Invalid Vulkan mesh draw state.");
}

}  // namespace
}  // namespace tv::test
