// renderer_test.cpp: the renderer interface's defaults, optional-operation detection and factory.
#include "core/renderer.h"
#include "support/recording_renderer.h"

#include <gtest/gtest.h>

namespace {

using tv::detail::RendererOp;

// Overrides a few optional operations, one of them through an intermediate class.
class Middle : public tv::test::RecordingRenderer {
public:
    // Partial inherits this without declaring it, and detection must still count it as overridden
    // for Partial.
    void wait_idle() override {}
};

class Partial : public Middle {
public:
    bool draw_mesh(uint32_t, const tv::detail::MeshDrawParams&) override { return true; }
    int max_texture_size() const override { return 4096; }
};

// Adds nothing of its own; what sets it apart is that the test constructs it directly instead of
// through make_renderer.
class Unregistered : public tv::test::RecordingRenderer {};

TEST(RendererOps, DetectsOverriddenOptionalOperations) {
    auto r = tv::detail::make_renderer<Partial>();
    // The first comes from Middle and the next two from Partial; flush_2d and set_clip_rect_2d are
    // already overridden by RecordingRenderer, so they count for every class derived from it.
    const RendererOp overridden[] = {RendererOp::wait_idle, RendererOp::draw_mesh,
                                     RendererOp::max_texture_size, RendererOp::flush_2d,
                                     RendererOp::set_clip_rect_2d};
    // Walks every operation below count, so those outside the list are checked to be reported as
    // not overridden. If RecordingRenderer gains another optional override, the list above has to
    // gain it too.
    for (int i = 0; i < static_cast<int>(RendererOp::count); ++i) {
        const auto op = static_cast<RendererOp>(i);
        SCOPED_TRACE(tv::detail::renderer_op_name(op));
        const bool expected =
            std::find(std::begin(overridden), std::end(overridden), op) != std::end(overridden);
        EXPECT_EQ(tv::detail::renderer_overrides(r.get(), op), expected);
    }
}

TEST(RendererOps, NullAndUnregisteredRenderersSupportNothing) {
    EXPECT_FALSE(tv::detail::renderer_overrides(nullptr, RendererOp::flush_2d));
    Unregistered u;
    // The inherited flush_2d override is there, but an object not built by make_renderer is
    // reported as supporting nothing.
    EXPECT_FALSE(tv::detail::renderer_overrides(&u, RendererOp::flush_2d));
    auto r = tv::detail::make_renderer<tv::test::RecordingRenderer>();
    // This renderer is registered, so the false comes from count being one past the last
    // operation.
    EXPECT_FALSE(tv::detail::renderer_overrides(r.get(), RendererOp::count));
    EXPECT_STREQ(tv::detail::renderer_op_name(RendererOp::draw_sky), "draw_sky");
}

TEST(RendererDefaults, OptionalOperationsReportUnsupported) {
    tv::test::RecordingRenderer r;
    // Starts non-zero so that the write is visible: the compressed texture default sets the id to
    // 0 when it refuses, unlike create_texture_array further down, which keeps the caller's 9.
    uint32_t id = 77;
    tv::detail::CompressedTextureDesc cdesc;
    EXPECT_FALSE(r.create_texture_compressed(cdesc, nullptr, id));
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(r.supports_compressed_format(tv::detail::CompressedFormat::BC7));
    EXPECT_EQ(r.max_texture_size(), 16384);
    EXPECT_EQ(r.max_texture_array_layers(), 0);
    int samples = 4;
    uint32_t tex = 5, fb = 6;
    EXPECT_FALSE(r.create_render_target_3d(64, 64, samples, tex, fb));
    id = 9;
    tv::detail::TextureArrayDesc adesc;
    EXPECT_FALSE(r.create_texture_array(adesc, nullptr, id));
    EXPECT_EQ(id, 9u);  // left untouched
    EXPECT_FALSE(r.create_mesh(nullptr, 0, nullptr, 0, id));
    EXPECT_FALSE(r.create_instance_buffer(8, id));
    EXPECT_FALSE(r.clear_3d(0, 0, 0, 1));
    EXPECT_FALSE(r.vsync_active());
    EXPECT_FALSE(r.gui_backend_init());
    EXPECT_EQ(r.vulkan_context(), nullptr);
    EXPECT_EQ(r.pipelines_created(), 0u);
    EXPECT_FALSE(r.supports_parallel_recording());
}

TEST(RendererFactory, OutOfRangeBackendsGiveNothing) {
    // The casts let numbers without an enumerator reach the factory, which must return null and
    // not fall back to some backend.
    for (int b : {3, -1, 100}) {
        SCOPED_TRACE(b);
        EXPECT_EQ(tv::detail::create_renderer(static_cast<tv::GraphicsBackend>(b)), nullptr);
    }
}

TEST(RendererFactory, TestSeamHandsOutTheRecordingRenderer) {
    {
        tv::test::RecordingRendererScope scope;
        // OpenGL is asked for, but while the scope lives the factory returns the recording
        // renderer, and still through a path that registers its overrides.
        auto r = tv::detail::create_renderer(tv::GraphicsBackend::OpenGL);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r.get(), tv::test::RecordingRendererScope::last);
        EXPECT_TRUE(tv::detail::renderer_overrides(r.get(), RendererOp::flush_2d));
    }
    // Locals die in reverse order, so r goes before scope; last must not be left pointing at the
    // destroyed renderer.
    EXPECT_EQ(tv::test::RecordingRendererScope::last, nullptr);
}

TEST(RecordingRenderer, LogsSubmissionsWithTheirState) {
    tv::test::RecordingRenderer r;
    tv::detail::Vertex2D v[3];
    // Null vertices and a zero count are each dropped without a log entry, which is why the real
    // draw below is submissions[0].
    r.submit_2d(tv::detail::PrimitiveType::Triangles, nullptr, 3, 0);
    r.submit_2d(tv::detail::PrimitiveType::Triangles, v, 0, 0);
    EXPECT_TRUE(r.submissions.empty());

    uint32_t tex = 0, fb = 0;
    ASSERT_TRUE(r.create_render_target(8, 8, tex, fb));
    std::string error;
    ASSERT_TRUE(r.begin_render_target(fb, 8, 8, error));
    // State has to be set before submit_2d, since the entry records what is in force at that
    // moment: blend mode, premultiplied flag, clip and bound target.
    r.set_blend_mode(tv::BlendMode::Additive);
    r.set_premultiplied_alpha(true);
    // Four different numbers, so a mixed-up field would show; height is the last, 4.
    tv::detail::ClipRect2D clip{true, 1, 2, 3, 4};
    r.set_clip_rect_2d(clip);
    r.submit_2d(tv::detail::PrimitiveType::Triangles, v, 3, tex);
    ASSERT_EQ(r.submissions.size(), 1u);
    const auto& s = r.submissions[0];
    EXPECT_EQ(s.vertices.size(), 3u);
    EXPECT_EQ(s.texture, tex);
    EXPECT_EQ(s.blend, tv::BlendMode::Additive);
    EXPECT_TRUE(s.premultiplied);
    EXPECT_TRUE(s.clip.enabled);
    EXPECT_EQ(s.clip.height, 4.0f);
    EXPECT_EQ(s.target, fb);
}

}  // namespace
