// gl_context_gpu_test.cpp: the OpenGL context, the factory and the frame operations, checked
// against the driver's own state.
#include "core/renderer.h"
#include "support/gpu_fixture.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using tv::detail::RendererOp;

class GLContextTest : public tv::test::GpuTest {};

// glGetString returns null when there is no current context or the name is not accepted. The empty
// string stands in for it, since building a std::string from null is undefined.
std::string gl_string(GLenum name) {
    const GLubyte* s = glGetString(name);
    return s ? reinterpret_cast<const char*>(s) : "";
}

TEST_F(GLContextTest, PrintsTheDriverNamesWhenItOpens) {
    const std::string line =
        "OpenGL renderer: " + gl_string(GL_RENDERER) + " (" + gl_string(GL_VERSION) + ")\n";
    // A substring search, so other text on standard error does not matter; the newline inside the
    // searched line still pins where the message ends.
    EXPECT_NE(tv::test::gpu_open_stderr().find(line), std::string::npos)
        << "standard error was: " << tv::test::gpu_open_stderr();
    // Ties the run to Mesa's software rasteriser: on a hardware driver this expectation fails.
    EXPECT_NE(gl_string(GL_RENDERER).find("llvmpipe"), std::string::npos);
}

TEST_F(GLContextTest, IsACurrentCoreContextOfAtLeast43) {
    EXPECT_EQ(renderer().native_context(), SDL_GL_GetCurrentContext());
    EXPECT_NE(renderer().native_context(), nullptr);
    GLint major = 0, minor = 0, profile = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    // Version 4.3 gives 43 and 4.6 gives 46, while 3.3 gives 33 and fails.
    EXPECT_GE(major * 10 + minor, 43);
    EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
    // Compared as a whole rather than bit by bit, so an additional flag fails as well as a lacking
    // one.
    EXPECT_EQ(renderer().window_flags(), 0x22u);
    // GLEW's loading leaves no error for the first operation to trip over.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GLContextTest, ResizeSetsTheViewportAndRefusesEmptySizes) {
    std::string error;
    EXPECT_FALSE(renderer().resize(0, 600, error));
    EXPECT_EQ(error, "Invalid OpenGL viewport dimensions.");
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], tv::test::gpu_width) << "a refused resize leaves the viewport";
    ASSERT_TRUE(renderer().resize(800, 600, error));
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[0], 0);
    EXPECT_EQ(viewport[1], 0);
    EXPECT_EQ(viewport[2], 800);
    EXPECT_EQ(viewport[3], 600);
    // Goes back to the size that the check after the refused resize takes as its starting point.
    ASSERT_TRUE(renderer().resize(tv::test::gpu_width, tv::test::gpu_height, error));
}

TEST_F(GLContextTest, PresentDrawsThePendingBatchFirst) {
    // Drawn into a render target, so the result can be read after the swap.
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(renderer().create_render_target(8, 8, texture, framebuffer));
    std::string error;
    ASSERT_TRUE(renderer().begin_render_target(framebuffer, 8, 8, error));
    ASSERT_TRUE(renderer().begin_2d(8, 8));
    fill_rect(0, 0, 8, 8, tv::Colour(255, 0, 0));
    renderer().present();
    // Read straight from GL: any renderer read-back would flush by itself.
    uint8_t pixel[4] = {};
    // The render target has not been ended yet, so the read comes from it. Ending it first would
    // leave present() unproven, as the drawing might then be due to the end.
    glReadPixels(4, 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    EXPECT_EQ(pixel[0], 255);
    EXPECT_EQ(pixel[1], 0);
    ASSERT_TRUE(renderer().end_render_target(error));
    renderer().destroy_render_target(texture, framebuffer);
}

TEST_F(GLContextTest, VsyncFollowsTheSwapInterval) {
    // A refusal here means that the interval cannot be controlled, which skips the test instead of
    // failing it.
    if (!renderer().set_vsync(false)) GTEST_SKIP() << "the X server offers no swap control";
    EXPECT_FALSE(renderer().vsync_active());
    // Turning vsync on may be refused even where turning it off worked, so the state is checked
    // only after success.
    if (renderer().set_vsync(true)) {
        EXPECT_TRUE(renderer().vsync_active());
    }
    renderer().set_vsync(false);
}

TEST(GLFactory, BuildsThroughTheOptionalOperationRecord) {
    auto r = tv::detail::create_gl_renderer();
    ASSERT_NE(r, nullptr);
    // Operations of meshes and the sky arrive later; they stay unsupported until then.
    struct Case {
        RendererOp op;
        bool overridden;
    };
    const Case cases[] = {
        {RendererOp::vsync_active, true},
        {RendererOp::wait_idle, true},
        {RendererOp::supports_compressed_format, true},
        {RendererOp::create_texture_compressed, true},
        {RendererOp::create_texture_array, true},
        {RendererOp::create_render_target_3d, true},
        {RendererOp::max_texture_size, true},
        {RendererOp::flush_2d, true},
        {RendererOp::set_clip_rect_2d, true},
        {RendererOp::vulkan_context, false},
        {RendererOp::gui_backend_init, false},
        {RendererOp::warm_up_pipelines, false},
        {RendererOp::supports_parallel_recording, false},
    };
    for (const Case& c : cases) {
        // The cases share one expectation, so the trace is what tells which operation failed.
        SCOPED_TRACE(tv::detail::renderer_op_name(c.op));
        EXPECT_EQ(tv::detail::renderer_overrides(r.get(), c.op), c.overridden);
    }
}

// Without initialisation there is no native context, and each call has to cope with that by
// returning false, null or nothing.
TEST(GLFactory, AnObjectNeverInitialisedShutsDownHarmlessly) {
    auto r = tv::detail::create_gl_renderer();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->native_context(), nullptr);
    EXPECT_FALSE(r->set_vsync(true));
    EXPECT_FALSE(r->vsync_active());
    std::string error;
    EXPECT_FALSE(r->resize(800, 600, error));
    // 800 by 600 is a usable size, so here the same message comes from the unopened renderer and
    // not from the dimensions.
    EXPECT_EQ(error, "Invalid OpenGL viewport dimensions.");
    r->present();
    r->shutdown();
    // The repeated call checks that shutdown can follow a shutdown.
    r->shutdown();
}

}  // namespace
