// targets_gpu_test.cpp: render targets, their stack, multisampled 3D targets and read-back,
// on every backend.
#include "support/gpu_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tv::Colour;
using tv::test::gpu_height;
using tv::test::gpu_width;
using tv::test::Image;
using tv::test::images_match;

// The tests talk to the renderer directly, so each one destroys the targets it makes. The two
// helpers pair every change of target with a begin_2d of matching size, since the drawing
// coordinates have to follow the surface being drawn on.
class Targets : public tv::test::GpuTest {
protected:
    // Both ids stay 0 until the renderer fills them. The size is kept beside them because
    // begin_render_target takes it again together with the framebuffer.
    struct Target {
        uint32_t texture = 0, framebuffer = 0;
        int width = 0, height = 0;
    };

    // EXPECT is used because ASSERT cannot stand in a function that returns a value; after a
    // failed creation the test goes on with whatever ids came back.
    Target make_target(int w, int h) {
        Target t;
        t.width = w;
        t.height = h;
        EXPECT_TRUE(renderer().create_render_target(w, h, t.texture, t.framebuffer));
        return t;
    }

    // The logical 2D size is set to the target's own, so one unit is one pixel of the target. A
    // failed ASSERT leaves only this helper, not the test that called it.
    void begin(const Target& t) {
        std::string error;
        ASSERT_TRUE(renderer().begin_render_target(t.framebuffer, t.width, t.height, error));
        ASSERT_TRUE(renderer().begin_2d(t.width, t.height));
    }

    // The defaults suit a return to the screen. When the end uncovers an outer target instead, the
    // caller must pass that target's size, or later rectangles would be scaled for the screen.
    void end(int logical_w = gpu_width, int logical_h = gpu_height) {
        std::string error;
        ASSERT_TRUE(renderer().end_render_target(error));
        ASSERT_TRUE(renderer().begin_2d(logical_w, logical_h));
    }
};

TEST_F(Targets, ATargetDrawnOnTheScreenIsUpright) {
    // Red in the target's top-left quarter, green along its bottom row.
    Target t = make_target(16, 12);
    begin(t);
    ASSERT_TRUE(renderer().clear_frame(0, 0, 1, 1));
    fill_rect(0, 0, 8, 6, Colour(255, 0, 0));
    fill_rect(0, 11, 16, 1, Colour(0, 255, 0));
    end();
    // The marks differ in both directions: a vertical flip would move green to row 0 and red to
    // rows 6 to 11, and a mirror in x would move red to columns 8 to 15.
    Image target_expected(16, 12, Colour(0, 0, 255));
    target_expected.fill(0, 0, 8, 6, Colour(255, 0, 0));
    target_expected.fill(0, 11, 16, 1, Colour(0, 255, 0));
    // The target is checked by itself before it is drawn on the screen, so a failure here points
    // at drawing into it and a failure only further down at sampling it.
    EXPECT_TRUE(images_match(read_target(t.framebuffer, 16, 12), target_expected, "target"));

    // OpenGL keeps a target's bottom row first in its texture, so the sprite functions flip v
    // there; drawn the same way, the target shows upright.
    tv::detail::Vertex2D quad[6];
    quad_vertices(100, 50, 16, 12, Colour(255, 255, 255), quad);
    if (tv::test::gpu_backend() == tv::GraphicsBackend::OpenGL) {
        // This swaps the two ends of the range: v 0 becomes 1 and v 1 becomes 0.
        for (auto& v : quad) v.v = 1.0f - v.v;
    }
    renderer().submit_2d(tv::detail::PrimitiveType::Triangles, quad, 6, t.texture);
    Image expected(gpu_width, gpu_height, Colour(0, 0, 0));
    expected.fill(100, 50, 16, 12, Colour(0, 0, 255));
    expected.fill(100, 50, 8, 6, Colour(255, 0, 0));
    // Row 11 of the target lands at 50 + 11 = 61 on the screen.
    expected.fill(100, 61, 16, 1, Colour(0, 255, 0));
    EXPECT_TRUE(images_match(read_screen(), expected, "screen"));
    renderer().destroy_render_target(t.texture, t.framebuffer);
}

// Three rows of different colours show a reversed order, and the 2x3 shape shows swapped sides. A
// row is only 8 bytes, far less than the 256-byte row alignment of Direct3D 12 copies, so padding
// left in the result would show too.
TEST_F(Targets, ReadBackPutsTheTopRowFirst) {
    Target t = make_target(2, 3);
    begin(t);
    fill_rect(0, 0, 2, 1, Colour(255, 0, 0));
    fill_rect(0, 1, 2, 1, Colour(0, 255, 0));
    fill_rect(0, 2, 2, 1, Colour(0, 0, 255));
    end();
    Image expected(2, 3);
    expected.fill(0, 0, 2, 1, Colour(255, 0, 0));
    expected.fill(0, 1, 2, 1, Colour(0, 255, 0));
    expected.fill(0, 2, 2, 1, Colour(0, 0, 255));
    EXPECT_TRUE(images_match(read_target(t.framebuffer, 2, 3), expected, "rows"));
    uint8_t pixel[4];
    // Both calls must be refused without writing: the first has an empty width, the second no
    // destination.
    EXPECT_FALSE(renderer().download_render_target(t.framebuffer, 0, 3, pixel));
    EXPECT_FALSE(renderer().download_render_target(t.framebuffer, 1, 1, nullptr));
    renderer().destroy_render_target(t.texture, t.framebuffer);
}

// The three surfaces differ in size, so a viewport or projection left over from the wrong one
// misplaces the next rectangle.
TEST_F(Targets, NestedTargetsRestoreInReverseOrder) {
    Target outer = make_target(32, 32);
    Target inner = make_target(8, 8);
    begin(outer);
    ASSERT_TRUE(renderer().clear_frame(1, 0, 0, 1));
    begin(inner);
    ASSERT_TRUE(renderer().clear_frame(0, 1, 0, 1));
    fill_rect(0, 0, 4, 4, Colour(255, 255, 255));
    end(32, 32);
    // Back on the outer target, with its own 32x32 viewport.
    fill_rect(16, 16, 16, 16, Colour(0, 0, 255));
    end();
    fill_rect(0, 0, 2, 2, Colour(255, 255, 0));

    // The window first: on Direct3D 12 reading a target ends the frame without a window copy.
    Image screen_expected(gpu_width, gpu_height, Colour(0, 0, 0));
    // The yellow square is 2x2 only if the last end() brought back the screen's own size; under
    // the 32x32 projection it would be stretched.
    screen_expected.fill(0, 0, 2, 2, Colour(255, 255, 0));
    EXPECT_TRUE(images_match(read_screen(), screen_expected, "screen"));
    Image inner_expected(8, 8, Colour(0, 255, 0));
    inner_expected.fill(0, 0, 4, 4, Colour(255, 255, 255));
    EXPECT_TRUE(images_match(read_target(inner.framebuffer, 8, 8), inner_expected, "inner"));
    Image outer_expected(32, 32, Colour(255, 0, 0));
    outer_expected.fill(16, 16, 16, 16, Colour(0, 0, 255));
    EXPECT_TRUE(images_match(read_target(outer.framebuffer, 32, 32), outer_expected, "outer"));

    // An end without a begin returns to the screen on OpenGL; Vulkan refuses it, having no pass
    // to end, and Direct3D 12 having no active target.
    std::string error;
    // This comes after all pictures are read, because its outcome differs by backend and it must
    // not disturb them.
    EXPECT_EQ(renderer().end_render_target(error),
              tv::test::gpu_backend() == tv::GraphicsBackend::OpenGL);
    renderer().destroy_render_target(inner.texture, inner.framebuffer);
    renderer().destroy_render_target(outer.texture, outer.framebuffer);
}

TEST_F(Targets, BeginRefusesNoTargetAndEmptySizes) {
    std::string error;
    EXPECT_FALSE(renderer().begin_render_target(0, 8, 8, error));
    Target t = make_target(8, 8);
    EXPECT_FALSE(renderer().begin_render_target(t.framebuffer, 0, 8, error));
    EXPECT_FALSE(renderer().begin_render_target(t.framebuffer, 8, -1, error));
    // The ids start at 7 so that the zeros below prove the refused call wrote them.
    uint32_t texture = 7, framebuffer = 7;
    EXPECT_FALSE(renderer().create_render_target(0, 8, texture, framebuffer));
    EXPECT_EQ(texture, 0u);
    EXPECT_EQ(framebuffer, 0u);
    // Still on the screen.
    fill_rect(0, 0, 1, 1, Colour(255, 0, 0));
    // No end() comes before this, so the pixel is red only if none of the refused begins changed
    // the current surface.
    EXPECT_EQ(read_screen().at(0, 0), Colour(255, 0, 0));
    renderer().destroy_render_target(t.texture, t.framebuffer);
}

TEST_F(Targets, DestroyingATargetDrawsPendingWorkFirst) {
    Target t = make_target(4, 4);
    // This rectangle samples the texture that is destroyed two lines on. Nothing was ever drawn
    // into that target, so its colours are not checked, only the green rectangle queued after it.
    fill_rect(0, 0, 4, 4, Colour(255, 255, 255), t.texture);
    fill_rect(10, 0, 4, 4, Colour(0, 255, 0));
    renderer().destroy_render_target(t.texture, t.framebuffer);
    EXPECT_EQ(read_screen().at(11, 1), Colour(0, 255, 0));
}

// Work that needs the GPU idle may end the frame early (Direct3D 12 presents to destroy a target
// or to read the window or a texture): the drawing that follows goes on over what was drawn
// before.
TEST_F(Targets, DrawingGoesOnOverWhatWasDrawnBeforeTheFrameEndedEarly) {
    enum class Step { destroy_target, read_window, read_texture };
    struct Case {
        const char* name;
        Step step;
    };
    const Case cases[] = {{"destroying a target", Step::destroy_target},
                          {"reading the window", Step::read_window},
                          {"reading a texture", Step::read_texture}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing in each round keeps the rectangles of the round before from satisfying the
        // checks.
        ASSERT_TRUE(renderer().clear_frame(0, 0, 0, 1));
        Target t = make_target(4, 4);
        fill_rect(0, 0, 4, 4, Colour(255, 0, 0));
        // The step falls between the red and the green rectangle, so the frame may end with one
        // drawn and the other still to come.
        if (c.step == Step::destroy_target)
            renderer().destroy_render_target(t.texture, t.framebuffer);
        else if (c.step == Step::read_window)
            EXPECT_EQ(read_screen().at(1, 1), Colour(255, 0, 0));
        else
            read_texture(t.texture, 4, 4);
        fill_rect(10, 0, 4, 4, Colour(0, 255, 0));
        const Image screen = read_screen();
        EXPECT_EQ(screen.at(1, 1), Colour(255, 0, 0)) << "drawn before";
        EXPECT_EQ(screen.at(11, 1), Colour(0, 255, 0)) << "drawn after";
        // Column 6 lies between the rectangles, which cover columns 0 to 3 and 10 to 13, so it
        // shows that the clear survived as well.
        EXPECT_EQ(screen.at(6, 1), Colour(0, 0, 0)) << "cleared";
        // The first case has already destroyed its target in the middle of the round.
        if (c.step != Step::destroy_target)
            renderer().destroy_render_target(t.texture, t.framebuffer);
    }
}

TEST_F(Targets, MultisampledTargetsResolveIntoTheirTexture) {
    struct Case {
        const char* name;
        int requested;
    };
    const Case cases[] = {{"eight samples", 8}, {"four samples", 4}, {"one sample", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count goes in as a request and comes back as what was granted, which may be lower
        // but never below 1.
        int samples = c.requested;
        Target t;
        t.width = 24;
        t.height = 16;
        ASSERT_TRUE(renderer().create_render_target_3d(24, 16, samples, t.texture, t.framebuffer));
        EXPECT_GE(samples, 1);
        EXPECT_LE(samples, c.requested);
        begin(t);
        ASSERT_TRUE(renderer().clear_frame(0, 0, 0, 1));
        // The edge at x = 12 falls between two pixels, so all samples of a pixel agree and the
        // resolved colours are exact at any sample count.
        fill_rect(0, 0, 12, 16, Colour(255, 128, 0));
        end();
        Image expected(24, 16, Colour(0, 0, 0));
        expected.fill(0, 0, 12, 16, Colour(255, 128, 0));
        EXPECT_TRUE(images_match(read_target(t.framebuffer, 24, 16), expected, c.name));
        renderer().destroy_render_target(t.texture, t.framebuffer);
    }
}

}  // namespace
