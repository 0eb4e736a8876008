// bloom_test.cpp: the glow post-process's parameters, targets, programs and passes against the
// recording renderer.
#include "fx3d/fx_recording_fixture.h"

#include <torvak.h>

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <utility>

namespace {

using tv::test::FxRecordingTest;

// Drives the glow effect against a renderer that records calls instead of drawing. Each test
// builds a Bloom, and those that draw call initialise before apply, then read back the programs,
// submissions, uniforms and call counts the recorder kept. Taking the submissions also empties the
// list, so tests take them once before apply to drop earlier draws and once after it to see only
// the effect's own. Tests that name a backend call open first, which puts a new recorder in place.
// Programs and targets belong to the renderer they were created on, so the order of open,
// initialise and apply matters throughout.
class BloomTest : public FxRecordingTest {};

// Threshold is held to 0..1, downsample to at least 1, and radius and intensity to at least 0. The
// limits are compared exactly because a clamped value is the limit itself.
TEST_F(BloomTest, ParametersAreClamped) {
    tv::Bloom bloom;
    EXPECT_FLOAT_EQ(bloom.threshold(), 0.7f);
    EXPECT_FLOAT_EQ(bloom.intensity(), 0.9f);
    EXPECT_FLOAT_EQ(bloom.radius(), 1.5f);
    EXPECT_EQ(bloom.downsample(), 2);
    bloom.set_threshold(1.5f);
    EXPECT_EQ(bloom.threshold(), 1.0f);
    bloom.set_threshold(-0.2f);
    EXPECT_EQ(bloom.threshold(), 0.0f);
    bloom.set_threshold(0.22f);
    EXPECT_FLOAT_EQ(bloom.threshold(), 0.22f);
    bloom.set_downsample(0);
    EXPECT_EQ(bloom.downsample(), 1);
    bloom.set_downsample(-4);
    EXPECT_EQ(bloom.downsample(), 1);
    bloom.set_radius(-3.0f);
    EXPECT_EQ(bloom.radius(), 0.0f);
    bloom.set_intensity(-1.0f);
    EXPECT_EQ(bloom.intensity(), 0.0f);
}

// A refused value leaves the previous setting in place and is not clamped: infinity must not turn
// a threshold of 0.3 into 1. NaN needs its own handling because every ordering comparison with it
// is false.
TEST_F(BloomTest, ValuesThatAreNotFiniteAreRefused) {
    const float values[] = {NAN, INFINITY, -INFINITY};
    for (const float v : values) {
        SCOPED_TRACE(v);
        tv::Bloom bloom;
        bloom.set_threshold(0.3f);
        bloom.set_intensity(1.25f);
        bloom.set_radius(2.5f);
        bloom.set_threshold(v);
        bloom.set_intensity(v);
        bloom.set_radius(v);
        EXPECT_EQ(bloom.threshold(), 0.3f);
        EXPECT_EQ(bloom.intensity(), 1.25f);
        EXPECT_EQ(bloom.radius(), 2.5f);
    }
}

TEST_F(BloomTest, InitialiseLoadsTheThreeNamedProgramsOnce) {
    tv::Bloom bloom;
    ASSERT_TRUE(bloom.initialise()) << bloom.error();
    EXPECT_TRUE(bloom.is_valid());
    // Stops here if the count is wrong, since the loop below indexes all three entries.
    ASSERT_EQ(renderer->programs.size(), 3u);
    const char* names[3] = {"bloom-bright", "bloom-blur", "bloom-composite"};
    // One word from each fragment source, in creation order, so that a program loaded under the
    // right name but with another's text is caught.
    const char* marks[3] = {"threshold", "direction", "bloomTex"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(renderer->programs[i].vertex.name, names[i]);
        EXPECT_EQ(renderer->programs[i].fragment.name, names[i]);
        EXPECT_NE(renderer->programs[i].vertex.text.find("uProjection"), std::string::npos);
        EXPECT_NE(renderer->programs[i].fragment.text.find(marks[i]), std::string::npos);
    }
    // A repeated call succeeds without creating anything, so the count stays at 3.
    EXPECT_TRUE(bloom.initialise());
    EXPECT_EQ(renderer->programs.size(), 3u);

    // After a shut-down the files are loaded again.
    bloom.shutdown();
    EXPECT_FALSE(bloom.is_valid());
    EXPECT_EQ(renderer->destroyed_shaders.size(), 3u);
    ASSERT_TRUE(bloom.initialise());
    // The recorder's list keeps destroyed programs, so the reload takes it from 3 to 6.
    EXPECT_EQ(renderer->programs.size(), 6u);
}

TEST_F(BloomTest, InitialiseReportsTheFirstInvalidProgram) {
    renderer->fail.insert("create_shader");
    tv::Bloom bloom;
    EXPECT_FALSE(bloom.initialise());
    EXPECT_EQ(bloom.error(), "Recording renderer create_shader failed");
    // The failed attempt is recorded too, so a count of 1 shows that the remaining two programs
    // were not tried.
    EXPECT_EQ(renderer->programs.size(), 1u);
}

TEST_F(BloomTest, TargetsAtTheGlowSize) {
    struct Case {
        const char* name;
        int w, h, downsample;
        int tw, th;
    };
    // The glow size is the drawn size divided by downsample, rounded down but never below 1: 65 /
    // 4 gives 16, 33 / 4 gives 8, and 1 / 2 would give 0 but is raised to 1.
    const Case cases[] = {
        {"game size", 960, 720, 2, 480, 360},
        {"one pixel", 1, 1, 2, 1, 1},
        {"odd size", 65, 33, 4, 16, 8},
    };
    // One Bloom serves all cases, so each change of size also replaces the targets of the case
    // before.
    tv::Bloom bloom;
    ASSERT_TRUE(bloom.initialise());
    tv::Bitmap* source = tv::create_bitmap(8, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bloom.set_downsample(c.downsample);
        bloom.apply(source, 0, 0, c.w, c.h);
        ASSERT_NE(bloom.glow_target(), nullptr);
        EXPECT_EQ(bloom.glow_target()->w, c.tw);
        EXPECT_EQ(bloom.glow_target()->h, c.th);
        EXPECT_EQ(bloom.blur_target()->w, c.tw);
        EXPECT_EQ(bloom.blur_target()->h, c.th);
    }
    // The same size again re-uses them.
    tv::Bitmap* a = bloom.glow_target();
    tv::Bitmap* b = bloom.blur_target();
    // Counting starts afresh here, so the totals below leave out the targets made in the loop.
    renderer->calls.clear();
    // Downsample is still 4 from the last case, so 65 by 33 again needs 16 by 8.
    bloom.apply(source, 0, 0, 65, 33);
    EXPECT_EQ(bloom.glow_target(), a);
    EXPECT_EQ(bloom.blur_target(), b);
    EXPECT_EQ(renderer->count_calls("create_render_target"), 0);
    // ensure_targets takes the glow size itself, with no division by downsample.
    EXPECT_TRUE(bloom.ensure_targets(16, 8));
    EXPECT_EQ(bloom.glow_target(), a);
    // A different size replaces both targets: two are created and the two old ones destroyed.
    EXPECT_TRUE(bloom.ensure_targets(3, 2));
    EXPECT_EQ(renderer->count_calls("create_render_target"), 2);
    EXPECT_EQ(renderer->count_calls("destroy_render_target"), 2);
    // A size of 0 takes the current target's: the 320 by 240 screen.
    bloom.set_downsample(1);
    bloom.apply(source, 0, 0, 0, 0);
    EXPECT_EQ(bloom.glow_target()->w, 320);
    EXPECT_EQ(bloom.glow_target()->h, 240);
    // Each dimension is replaced on its own: the width of 100 is kept and only the height of 0
    // becomes 240.
    bloom.apply(source, 0, 0, 100, 0);
    EXPECT_EQ(bloom.glow_target()->w, 100);
    EXPECT_EQ(bloom.glow_target()->h, 240);
    tv::destroy_bitmap(source);
}

// Three reasons to draw nothing: programs not yet loaded, no source bitmap, and targets that
// cannot be created.
TEST_F(BloomTest, NothingIsDrawnWhenNotReady) {
    tv::Bloom bloom;
    tv::Bitmap* source = tv::create_bitmap(8, 8);
    renderer->take_submissions();
    bloom.apply(source, 0, 0, 8, 8);
    EXPECT_TRUE(renderer->take_submissions().empty());
    EXPECT_EQ(bloom.glow_target(), nullptr);
    ASSERT_TRUE(bloom.initialise());
    bloom.apply(nullptr, 0, 0, 8, 8);
    EXPECT_TRUE(renderer->take_submissions().empty());
    renderer->fail.insert("create_render_target");
    bloom.apply(source, 0, 0, 8, 8);
    EXPECT_TRUE(renderer->take_submissions().empty());
    tv::destroy_bitmap(source);
}

// The passes, their programs, targets and uniforms, on the backends that run the GLSL programs
// (which scale radius and intensity) and on Vulkan (whose built-in programs scale them).
TEST_F(BloomTest, PassesAndUniforms) {
    struct Case {
        const char* name;
        tv::GraphicsBackend backend;
        float radius, intensity;
    };
    const Case cases[] = {
        {"OpenGL", tv::GraphicsBackend::OpenGL, 4.2f * 0.45f, 2.4f * 0.12f},
        {"Vulkan", tv::GraphicsBackend::Vulkan, 4.2f, 2.4f},
        {"Direct3D 12", tv::GraphicsBackend::Direct3D12, 4.2f * 0.45f, 2.4f * 0.12f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the Bloom, so that its programs are entries 0 to 2 of the new
        // recorder's list.
        open(c.backend);
        tv::Bloom bloom;
        ASSERT_TRUE(bloom.initialise());
        bloom.set_threshold(0.22f);
        bloom.set_intensity(2.4f);
        bloom.set_radius(4.2f);
        tv::Bitmap* source = tv::create_render_target(64, 48);
        ASSERT_NE(source, nullptr);
        const uint32_t bright = renderer->programs[0].id;
        const uint32_t blur = renderer->programs[1].id;
        const uint32_t composite = renderer->programs[2].id;
        // Drops whatever creating the source submitted, so that index 0 below is the bright pass.
        renderer->take_submissions();
        renderer->uniforms.clear();
        bloom.apply(source, 5, 6, 64, 48);
        const auto subs = renderer->take_submissions();
        ASSERT_EQ(subs.size(), 10u);  // bright, 4 x 2 blur, composite
        const uint32_t a = bloom.glow_target()->framebuffer;
        const uint32_t b = bloom.blur_target()->framebuffer;
        EXPECT_EQ(subs[0].shader, bright);
        EXPECT_EQ(subs[0].target, a);
        EXPECT_EQ(subs[0].texture, source->texture);
        EXPECT_FALSE(subs[0].premultiplied);
        // Each round blurs from the glow target into the blur target and back: round 0 is
        // submissions 1 and 2, round 3 is 7 and 8. The result therefore ends in the glow target,
        // which the composite reads.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(subs[1 + 2 * i].shader, blur);
            EXPECT_EQ(subs[1 + 2 * i].target, b);
            EXPECT_EQ(subs[1 + 2 * i].texture, bloom.glow_target()->texture);
            EXPECT_EQ(subs[2 + 2 * i].target, a);
            EXPECT_EQ(subs[2 + 2 * i].texture, bloom.blur_target()->texture);
            EXPECT_TRUE(subs[2 + 2 * i].premultiplied);
        }
        const auto& last = subs[9];
        EXPECT_EQ(last.shader, composite);
        EXPECT_EQ(last.target, 0u);
        EXPECT_EQ(last.texture, source->texture);
        EXPECT_TRUE(last.premultiplied);
        EXPECT_EQ(last.vertices[0].x, 5);
        // The lower edge is the y offset plus the height: 6 + 48 = 54.
        EXPECT_EQ(last.vertices[2].y, 54);
        // The glow sits on unit 1, which must agree with the value given to bloomTex.
        EXPECT_EQ(renderer->texture_units[1], bloom.glow_target()->texture);
        EXPECT_EQ(renderer->current_shader, 0u);  // stopped
        EXPECT_TRUE(renderer->premultiplied);     // left on

        // Checked before the lines below dereference the same lookup.
        ASSERT_NE(renderer->last_uniform(blur, "radius"), nullptr);
        EXPECT_NEAR(renderer->last_uniform(blur, "radius")->values[0], c.radius, 1e-5);
        EXPECT_NEAR(renderer->last_uniform(composite, "intensity")->values[0], c.intensity, 1e-5);
        EXPECT_NEAR(renderer->last_uniform(bright, "threshold")->values[0], 0.22f, 1e-6);
        // One texel of the glow, not of the source: 64 by 48 at the default downsample of 2 is 32
        // by 24.
        EXPECT_NEAR(renderer->last_uniform(blur, "texel")->values[0], 1.0f / 32, 1e-7);
        EXPECT_NEAR(renderer->last_uniform(blur, "texel")->values[1], 1.0f / 24, 1e-7);
        // The last blur of a round is the vertical one.
        EXPECT_EQ(renderer->last_uniform(blur, "direction")->values[1], 1.0f);
        EXPECT_EQ(renderer->last_uniform(composite, "bloomTex")->values[0], 1.0f);
        // The glow passes project onto the 32 by 24 glow, the composite onto the screen.
        EXPECT_NEAR(renderer->last_uniform(bright, "uProjection")->values[0], 2.0f / 32, 1e-7);
        EXPECT_NEAR(renderer->last_uniform(composite, "uProjection")->values[0], 2.0f / 320, 1e-7);
        for (const auto& u : renderer->uniforms) EXPECT_TRUE(u.result) << u.name;
        tv::destroy_bitmap(source);
    }
}

// The glow is stored as its source is, and both are read at the source's coordinates: v is
// flipped for OpenGL render targets only (memory bitmaps are upright everywhere). The bright
// pass always flips on OpenGL: rendering into a bottom-up target turns the rows back.
TEST_F(BloomTest, OrientationOfTheReads) {
    struct Case {
        const char* name;
        tv::GraphicsBackend backend;
        bool render_target;
        float bright_top_v, blur_top_v, composite_top_v;
    };
    // Each pass gives a bitmap's coordinates as the 2D calls do: turned over for OpenGL
    // targets (the glow targets among them), which the backend hands the program top down.
    const Case cases[] = {
        {"OpenGL render target", tv::GraphicsBackend::OpenGL, true, 1, 1, 1},
        {"OpenGL memory bitmap", tv::GraphicsBackend::OpenGL, false, 0, 1, 0},
        {"Vulkan render target", tv::GraphicsBackend::Vulkan, true, 0, 0, 0},
        {"Vulkan memory bitmap", tv::GraphicsBackend::Vulkan, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.backend);
        tv::Bloom bloom;
        ASSERT_TRUE(bloom.initialise());
        tv::Bitmap* source =
            c.render_target ? tv::create_render_target(16, 16) : tv::create_bitmap(16, 16);
        renderer->take_submissions();
        bloom.apply(source, 0, 0, 16, 16);
        const auto subs = renderer->take_submissions();
        ASSERT_EQ(subs.size(), 10u);
        EXPECT_EQ(subs[0].vertices[0].v, c.bright_top_v);
        // The first blur reads the glow target, so its orientation follows the backend and not the
        // kind of source.
        EXPECT_EQ(subs[1].vertices[0].v, c.blur_top_v);
        EXPECT_EQ(subs[9].vertices[0].v, c.composite_top_v);
        // The lower corner takes the opposite end of v, so the full height is read whichever way
        // up it is.
        EXPECT_EQ(subs[9].vertices[3].v, 1.0f - c.composite_top_v);
        tv::destroy_bitmap(source);
    }
}

TEST_F(BloomTest, MovesAndDisplayChanges) {
    tv::Bloom bloom;
    ASSERT_TRUE(bloom.initialise());
    tv::Bitmap* source = tv::create_bitmap(8, 8);
    bloom.apply(source, 0, 0, 8, 8);
    tv::Bitmap* a = bloom.glow_target();
    tv::Bloom moved(std::move(bloom));
    EXPECT_FALSE(bloom.is_valid());  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(bloom.glow_target(), nullptr);
    EXPECT_TRUE(moved.is_valid());
    EXPECT_EQ(moved.glow_target(), a);
    // Released while the display it was created on is still open.
    tv::destroy_bitmap(source);

    // Programs and targets of the first display never reach the second renderer.
    open(tv::GraphicsBackend::Direct3D12);
    // Gives the second renderer a program of its own, which a stale id from the first could
    // otherwise hit.
    tv::Shader fresh("v", "f");
    EXPECT_FALSE(moved.is_valid());
    // Lets go of the old programs and targets without asking the new renderer to destroy them, as
    // the empty counts below show.
    moved.shutdown();
    EXPECT_TRUE(renderer->destroyed_shaders.empty());
    EXPECT_EQ(renderer->count_calls("destroy_render_target"), 0);
    EXPECT_EQ(renderer->count_calls("destroy_texture"), 0);
    // The same object can be used again on the new display, and draws the full ten passes.
    ASSERT_TRUE(moved.initialise());
    source = tv::create_bitmap(8, 8);
    moved.apply(source, 0, 0, 8, 8);
    EXPECT_NE(moved.glow_target(), nullptr);
    EXPECT_EQ(renderer->take_submissions().size(), 10u);
    tv::destroy_bitmap(source);
}

}  // namespace
