// vulkan_renderer_test.cpp: the Vulkan renderer object itself, what the shared GPU suite cannot
// see through the public API: its start-up, id scheme, pipeline counts, batching and targets.
#include "vulkan_renderer_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace tv::test {
namespace {

using namespace detail;

TEST_F(VulkanRendererTest, StartsWithItsPipelinesFlagsAndDeviceLine) {
    EXPECT_EQ(r->window_flags(), 0x10000020u);
    // Three plain 2D slots (alpha-blended points, lines and triangles), the lighting pass and
    // thirteen screen effects.
    EXPECT_EQ(r->pipelines_created(), 17u);
    EXPECT_NE(opening_stderr.find("Vulkan device: "), std::string::npos) << opening_stderr;
    EXPECT_TRUE(r->initialise_2d());
    EXPECT_EQ(r->native_context(), nullptr);
    EXPECT_EQ(r->vulkan_context(), &r->context);
    EXPECT_TRUE(r->supports_parallel_recording());

    std::string message;
    EXPECT_FALSE(r->resize(0, 600, message));
    EXPECT_EQ(message, "Invalid Vulkan viewport dimensions.");
    EXPECT_EQ(r->pending_width, width);

    // Vsync is on from the start; asking again rebuilds nothing.
    const uint64_t before = r->pipelines_created();
    EXPECT_TRUE(r->set_vsync(true));
    EXPECT_TRUE(r->vsync_active());
    ASSERT_TRUE(r->begin_frame(error)) << error;
    EXPECT_FALSE(r->set_vsync(false)) << "refused inside a frame";
    EXPECT_TRUE(r->vsync_enabled);
    // A resize inside a frame waits for its end.
    EXPECT_TRUE(r->resize(width / 2, height / 2, error));
    EXPECT_TRUE(r->swapchain_dirty);
    EXPECT_TRUE(r->end_frame(error)) << error;
    EXPECT_FALSE(r->swapchain_dirty) << "rebuilt at the frame's end";
    EXPECT_EQ(r->pending_width, width / 2);
    EXPECT_EQ(r->pipelines_created(), before);
}

TEST_F(VulkanRendererTest, TexturesTakeIdsLevelsAndLimits) {
    struct Case {
        const char* name;
        int w, h;
        bool mipmaps;
        uint32_t levels;
    };
    const Case cases[] = {
        {"1x1", 1, 1, true, 1},
        {"256x64", 256, 64, true, 9},
        {"300x5", 300, 5, true, 9},
        {"without mipmaps", 256, 64, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextureDesc desc;
        desc.width = c.w;
        desc.height = c.h;
        desc.mipmaps = c.mipmaps;
        uint32_t id = 0;
        ASSERT_TRUE(r->create_texture(desc, id));
        EXPECT_EQ(r->texture_entries.at(id).image.levels, c.levels);
        r->destroy_texture(id);
    }
    TextureDesc empty;
    uint32_t id = 0;
    EXPECT_FALSE(r->create_texture(empty, id)) << "no empty images reach the device";

    // Many textures at once: the descriptor pools grow past their first 256 sets.
    std::vector<uint32_t> ids;
    TextureDesc small;
    small.width = small.height = 2;
    for (int i = 0; i < 300; ++i) {
        uint32_t t = 0;
        ASSERT_TRUE(r->create_texture(small, t)) << "texture " << i << ": " << r->error_message;
        ids.push_back(t);
    }
    for (uint32_t t : ids) r->destroy_texture(t);

    // Uploads beyond the image are refused, whatever the product of the sizes.
    ASSERT_TRUE(r->create_texture(small, id));
    std::vector<uint8_t> px(16 * 4, 0xAB);
    EXPECT_FALSE(r->upload_texture(id, 4, 4, px.data()));
    EXPECT_FALSE(r->upload_texture(id, 65536, 65536, px.data()));
    EXPECT_FALSE(r->download_texture(id, 3, 2, px.data()));
    EXPECT_TRUE(r->upload_texture(id, 2, 2, px.data()));
    r->destroy_texture(id);
}

TEST_F(VulkanRendererTest, TargetsTakeTheirIdsAndSampleCounts) {
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(r->create_render_target(16, 16, texture, framebuffer));
    EXPECT_EQ(texture, framebuffer | 0x40000000u);
    struct Case {
        int asked, given;
    };
    // lavapipe offers 1 and 4 samples.
    for (Case c : {Case{8, 4}, Case{2, 1}, Case{0, 1}, Case{4, 4}}) {
        SCOPED_TRACE(c.asked);
        int samples = c.asked;
        uint32_t t = 0, f = 0;
        ASSERT_TRUE(r->create_render_target_3d(16, 16, samples, t, f));
        EXPECT_EQ(samples, c.given);
        EXPECT_EQ(r->render_target_entries.at(f).msaa_colour.image != VK_NULL_HANDLE, c.given > 1);
        r->destroy_render_target(t, f);
    }
    r->destroy_render_target(texture, framebuffer);
}

TEST_F(VulkanRendererTest, TargetsKeepWhatTheyHoldAcrossBegins) {
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(r->create_render_target(32, 32, texture, framebuffer));
    // Pixels uploaded before the first begin stay, as on OpenGL.
    std::vector<uint8_t> blue(32 * 32 * 4);
    for (size_t i = 0; i < blue.size(); i += 4) {
        blue[i + 2] = 255;
        blue[i + 3] = 255;
    }
    ASSERT_TRUE(r->upload_texture(texture, 32, 32, blue.data()));
    ASSERT_TRUE(r->begin_render_target(framebuffer, 32, 32, error)) << error;
    ASSERT_TRUE(r->begin_2d(32, 32));
    quad(0, 0, 8, 8, red);
    ASSERT_TRUE(r->end_render_target(error)) << error;
    ASSERT_TRUE(r->begin_render_target(framebuffer, 32, 32, error)) << error;
    quad(24, 24, 8, 8, green);
    ASSERT_TRUE(r->end_render_target(error)) << error;
    std::vector<uint8_t> px = read(framebuffer, 32, 32);
    EXPECT_EQ(rgba(at(px, 32, 2, 2)), "255 0 0 255");
    EXPECT_EQ(rgba(at(px, 32, 28, 28)), "0 255 0 255");
    EXPECT_EQ(rgba(at(px, 32, 16, 16)), "0 0 255 255");
    r->present();

    // The texture side reads the same image, red and blue in place on a BGRA swap chain.
    std::vector<uint8_t> again(32 * 32 * 4);
    ASSERT_TRUE(r->download_texture(texture, 32, 32, again.data()));
    EXPECT_EQ(again, px);
    r->destroy_render_target(texture, framebuffer);
}

TEST_F(VulkanRendererTest, BatchesMergeUpToTheirLimitAndBreakOnTextureChanges) {
    ASSERT_TRUE(r->begin_2d(width, height));
    auto flushes = [&] { return r->vertex_buffer_cursor; };
    std::vector<Vertex2D> run(70000, Vertex2D{1, 1, 0, 0, 1, 1, 1, 0});
    const uint64_t start = flushes();
    r->submit_2d(PrimitiveType::Triangles, run.data(), 40000, 0);
    r->submit_2d(PrimitiveType::Triangles, run.data(), 30000, 0);
    r->flush_2d();
    EXPECT_EQ(flushes() - start, 2u) << "40k + 30k vertices pass the batch limit";
    r->submit_2d(PrimitiveType::Triangles, run.data(), 70000, 0);
    r->flush_2d();
    EXPECT_EQ(flushes() - start, 3u) << "one run is drawn whole";

    TextureDesc desc;
    desc.width = desc.height = 1;
    uint32_t texture = 0;
    ASSERT_TRUE(r->create_texture(desc, texture));
    const uint8_t green_texel[4] = {0, 255, 0, 255};
    ASSERT_TRUE(r->upload_texture(texture, 1, 1, green_texel));
    ASSERT_TRUE(r->clear_frame(0, 0, 0, 1));
    const uint64_t before = flushes();
    quad(0, 0, 10, 10, white);
    quad(10, 0, 10, 10, white);
    EXPECT_EQ(flushes(), before) << "same texture: one batch";
    quad(20, 0, 10, 10, white, texture);
    EXPECT_EQ(flushes(), before + 1) << "a texture change draws the batch";
    r->flush_2d();
    std::vector<uint8_t> px = read(0, width, height);
    EXPECT_EQ(rgba(at(px, width, 5, 5)), "255 255 255 255") << "texture 0 is white";
    EXPECT_EQ(rgba(at(px, width, 25, 5)), "0 255 0 255");
    r->present();
    r->destroy_texture(texture);
}

// Past a full batch (and, on a CPU device, between the pieces of a long one) the frame goes to
// the queue and recording resumes the pass in another command buffer: what came before stays,
// on the screen and in one- and four-sample targets, and the handed-over command buffers are
// used again in later frames.
TEST_F(VulkanRendererTest, DrawingPastAFullBatchKeepsWhatCameBefore) {
    struct Case {
        const char* name;
        int samples;  // 0: the screen
    };
    auto run_of = [](float x, const float c[4]) {
        // Ten thousand copies of one quad over a 16-pixel-wide column: 60000 vertices.
        const float xs[6] = {x, x + 16, x + 16, x, x + 16, x};
        const float ys[6] = {0, 0, 32, 0, 32, 32};
        std::vector<Vertex2D> v(60000);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = Vertex2D{xs[i % 6], ys[i % 6], 0, 0, c[0], c[1], c[2], c[3]};
        return v;
    };
    const std::vector<Vertex2D> left = run_of(0, red), right = run_of(16, green);
    for (Case c : {Case{"screen", 0}, Case{"one-sample target", 1}, Case{"4-sample target", 4}}) {
        SCOPED_TRACE(c.name);
        uint32_t texture = 0, framebuffer = 0;
        if (c.samples == 1) {
            ASSERT_TRUE(r->create_render_target(32, 32, texture, framebuffer));
        } else if (c.samples == 4) {
            int samples = 4;
            ASSERT_TRUE(r->create_render_target_3d(32, 32, samples, texture, framebuffer));
        }
        size_t buffers = 0;
        for (int frame = 0; frame < 3; ++frame) {
            ASSERT_TRUE(r->clear_frame(0, 0, 1, 1));
            if (framebuffer) {
                ASSERT_TRUE(r->begin_render_target(framebuffer, 32, 32, error)) << error;
                ASSERT_TRUE(r->clear_frame(0, 0, 1, 1));
            }
            ASSERT_TRUE(r->begin_2d(framebuffer ? 32 : width, framebuffer ? 32 : height));
            r->submit_2d(PrimitiveType::Triangles, left.data(), 60000, 0);
            r->submit_2d(PrimitiveType::Triangles, right.data(), 60000, 0);
            r->submit_2d(PrimitiveType::Triangles, left.data(), 60000, 0);
            // At least one hand-over per full batch; lavapipe also takes each batch in pieces.
            EXPECT_GE(r->context.submitted_command_buffers.size(), 2u);
            if (framebuffer) {
                ASSERT_TRUE(r->end_render_target(error)) << error;
            }
            std::vector<uint8_t> px = read(framebuffer, 32, 32);
            EXPECT_EQ(rgba(at(px, 32, 4, 20)), "255 0 0 255");
            EXPECT_EQ(rgba(at(px, 32, 28, 20)), "0 255 0 255");
            r->present();
            const size_t now = r->context.submitted_command_buffers.size() +
                               r->context.spare_command_buffers.size();
            if (frame > 0) {
                EXPECT_EQ(now, buffers) << "no new command buffers after the first";
            }
            buffers = now;
        }
        if (framebuffer) r->destroy_render_target(texture, framebuffer);
    }
}

TEST_F(VulkanRendererTest, AStaleTargetIdDrawsWithOneSamplePipelines) {
    int samples = 4;
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(r->create_render_target_3d(16, 16, samples, texture, framebuffer));
    ASSERT_EQ(samples, 4);
    ASSERT_TRUE(r->begin_render_target(framebuffer, 16, 16, error)) << error;
    ASSERT_TRUE(r->begin_2d(16, 16));
    EXPECT_EQ(r->active_target_samples(), 4);
    quad(0, 0, 16, 16, red);
    ASSERT_TRUE(r->end_render_target(error)) << error;
    EXPECT_EQ(r->active_target_samples(), 1);
    std::vector<uint8_t> px = read(framebuffer, 16, 16);
    EXPECT_EQ(rgba(at(px, 16, 8, 8)), "255 0 0 255") << "resolved into the texture";
    // Destroyed while still begun: drawing goes on into the pass being recorded.
    ASSERT_TRUE(r->begin_render_target(framebuffer, 16, 16, error)) << error;
    r->destroy_render_target(texture, framebuffer);
    ASSERT_TRUE(r->end_render_target(error)) << error;
    ASSERT_TRUE(r->begin_2d(width, height));
    EXPECT_EQ(r->active_target_samples(), 1);
    quad(0, 0, 4, 4, red);
    r->flush_2d();
    r->present();
}

}  // namespace
}  // namespace tv::test
