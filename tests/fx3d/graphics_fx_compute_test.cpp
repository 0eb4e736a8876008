// graphics_fx_compute_test.cpp: storage buffers, compute sizing, ping-pong targets and the screen
// fade against the recording renderer.
#include "fx3d/fx_recording_fixture.h"

#include <torvak.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

using tv::test::FxRecordingTest;

// Each test drives a wrapper through the public interface, then checks both what it returned and
// what the recording renderer noted: call counts, destroyed handles, dispatches or submitted
// vertices. The renderer's record is shared by all steps of a test, so it is cleared or taken just
// before the step being measured. Failures are forced by putting a call's name in renderer->fail,
// and open() starts another display while wrappers of the earlier one are still alive.
class StorageBufferTest : public FxRecordingTest {};

TEST_F(StorageBufferTest, RangesNeverWrap) {
    tv::StorageBuffer buffer(256);
    ASSERT_TRUE(buffer.is_valid());
    EXPECT_EQ(buffer.size_bytes(), 256u);
    std::vector<uint8_t> data(256, 0xab);
    struct Case {
        const char* name;
        uint64_t size, offset;
        bool accepted;
    };
    // Two rows defeat a plain size + offset <= 256 check. 16 + (UINT64_MAX - 7) wraps to 8 and
    // UINT64_MAX + 2 wraps to 1, so both sums look small although the ranges lie far outside the
    // buffer.
    const Case cases[] = {
        {"upper half", 128, 128, true},
        {"one past the end", 128, 129, false},
        {"whole buffer", 256, 0, true},
        {"larger than the buffer", 257, 0, false},
        {"offset + size wraps to 8", 16, UINT64_MAX - 7, false},
        {"size wraps", UINT64_MAX, 2, false},
        {"empty", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the sizes 257 and UINT64_MAX exceed the 256-byte vector and go to the second
        // branch. The wrapping offset has a size of 16, so it is tried with memory that really is
        // that long.
        const uint8_t* src = c.size <= data.size() ? data.data() : nullptr;
        if (src) {
            EXPECT_EQ(buffer.upload(src, c.size, c.offset), c.accepted);
            EXPECT_EQ(buffer.readback(data.data(), c.size, c.offset), c.accepted);
        } else {
            // Refused before anything would be read from the too-short source.
            renderer->calls.clear();
            EXPECT_FALSE(buffer.upload(data.data(), c.size, c.offset));
            EXPECT_FALSE(buffer.readback(data.data(), c.size, c.offset));
            EXPECT_EQ(renderer->count_calls("upload_storage_buffer"), 0);
            EXPECT_EQ(renderer->count_calls("readback_storage_buffer"), 0);
        }
    }
    // The range 0 to 16 fits, so the null destination alone causes this refusal.
    EXPECT_FALSE(buffer.readback(nullptr, 16, 0));
    EXPECT_EQ(renderer->storage_buffers[buffer.handle()].size(), 256u);
}

TEST_F(StorageBufferTest, LifeCycle) {
    tv::StorageBuffer none(0);
    EXPECT_FALSE(none.is_valid());
    tv::StorageBuffer buffer(32);
    const uint32_t first = buffer.handle();
    // create() gives up the old storage before it looks at the new size, so a refused size leaves
    // the object empty instead of keeping its 32 bytes.
    EXPECT_FALSE(buffer.create(0));
    EXPECT_FALSE(buffer.is_valid());
    EXPECT_EQ(buffer.size_bytes(), 0u);
    // One entry only: the zero-sized buffer never had a handle to release.
    EXPECT_EQ(renderer->destroyed_storage, std::vector<uint32_t>{first});
    ASSERT_TRUE(buffer.create(16));
    EXPECT_TRUE(buffer.bind(3));
    tv::StorageBuffer moved(std::move(buffer));
    EXPECT_FALSE(buffer.is_valid());  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(moved.size_bytes(), 16u);
    renderer->fail.insert("create_storage_buffer");
    // A refusal by the renderer ends the same way as a zero size: the 16-byte buffer is gone as
    // well.
    EXPECT_FALSE(moved.create(8));
    EXPECT_FALSE(moved.is_valid());
}

// A buffer outlives its display only as memory: nothing of it reaches the next renderer, whose
// own ids may be the same numbers.
TEST_F(StorageBufferTest, BuffersOfAnEarlierDisplayAreIgnored) {
    tv::StorageBuffer buffer(64);
    ASSERT_TRUE(buffer.is_valid());
    open(tv::GraphicsBackend::Direct3D12);
    // Gives the new renderer a live buffer, which a stale handle with the same number could hit by
    // mistake.
    tv::StorageBuffer fresh(64);
    EXPECT_FALSE(buffer.is_valid());
    EXPECT_EQ(buffer.size_bytes(), 0u);
    uint8_t bytes[8] = {};
    EXPECT_FALSE(buffer.upload(bytes, 8));
    EXPECT_FALSE(buffer.readback(bytes, 8));
    EXPECT_FALSE(buffer.bind(0));
    renderer->calls.clear();
    buffer.destroy();
    { tv::StorageBuffer moved(std::move(fresh)); }
    // The one release comes from the buffer moved out of fresh, when its block ends. The destroy()
    // call on the stale buffer adds nothing.
    EXPECT_EQ(renderer->destroyed_storage.size(), 1u);
    EXPECT_TRUE(buffer.create(16));
    EXPECT_TRUE(buffer.is_valid());
}

TEST_F(StorageBufferTest, GroupCounts) {
    tv::Shader shader;
    ASSERT_TRUE(shader.load_compute("c"));
    struct Case {
        const char* name;
        uint32_t total[3], local[3];
        bool dispatched;
        uint32_t groups[3];
    };
    // Group counts round up so that a partly filled tile is still covered: 1080 / 16 is 67.5 and
    // gives 68, while 1920 / 16 is exactly 120. A total of zero is a valid dispatch of 0 groups,
    // whereas a local size of zero would be a division by zero and is refused.
    const Case cases[] = {
        {"screen in 16 by 16 tiles", {1920, 1080, 1}, {16, 16, 1}, true, {120, 68, 1}},
        {"exact", {64, 1, 1}, {64, 1, 1}, true, {1, 1, 1}},
        {"zero total", {0, 1, 1}, {8, 1, 1}, true, {0, 1, 1}},
        // (total + local - 1) / local would wrap to 0 groups here.
        {"largest total", {UINT32_MAX, 1, 1}, {256, 1, 1}, true, {16777216, 1, 1}},
        {"local x 0", {1, 1, 1}, {0, 1, 1}, false, {}},
        {"local y 0", {1, 1, 1}, {1, 0, 1}, false, {}},
        {"local z 0", {1, 1, 1}, {1, 1, 0}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renderer->dispatches.clear();
        const bool ok = tv::dispatch_compute_for(shader, c.total[0], c.total[1], c.total[2],
                                                 c.local[0], c.local[1], c.local[2]);
        EXPECT_EQ(ok, c.dispatched);
        // A refused row has no group counts to compare; what matters is that nothing reached the
        // renderer.
        if (!c.dispatched) {
            EXPECT_TRUE(renderer->dispatches.empty());
            continue;
        }
        ASSERT_EQ(renderer->dispatches.size(), 1u);
        EXPECT_EQ(renderer->dispatches[0][0], c.groups[0]);
        EXPECT_EQ(renderer->dispatches[0][1], c.groups[1]);
        EXPECT_EQ(renderer->dispatches[0][2], c.groups[2]);
    }
    renderer->calls.clear();
    tv::compute_barrier();
    EXPECT_EQ(renderer->count_calls("storage_barrier"), 1);
}

class PingPongTest : public FxRecordingTest {};

TEST_F(PingPongTest, BeginHandsOutTheTargetsInTurn) {
    tv::PingPongBuffer p;
    EXPECT_FALSE(p.valid());
    EXPECT_EQ(p.begin(nullptr), nullptr);
    p.initialise(16, 8);
    ASSERT_TRUE(p.valid());
    tv::Bitmap* source = tv::create_bitmap(16, 8);
    // Before any begin, advance makes the first target the source.
    tv::Bitmap* first = p.advance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(p.source(), first);
    // The turn has not moved on yet: advance() named the first target as source, and begin() still
    // hands out that same target while replacing the source with the bitmap given.
    EXPECT_EQ(p.begin(source), first);
    EXPECT_EQ(p.source(), source);
    // advance() makes the target just drawn the new source, so this pass reads first and draws
    // into second. They must differ, because a pass cannot dependably sample the texture it is
    // writing.
    tv::Bitmap* second = p.begin(p.advance());
    EXPECT_NE(second, first);
    EXPECT_EQ(p.source(), first);
    EXPECT_EQ(p.target(), second);
    // The alternation does not depend on the source: with none given, the turn still passes from
    // second back to first.
    EXPECT_EQ(p.begin(nullptr), first);
    EXPECT_EQ(first->w, 16);
    EXPECT_EQ(first->h, 8);
    EXPECT_NE(first->framebuffer, 0u);
    tv::destroy_bitmap(source);

    // Moving hands the targets over; only the new owner destroys them.
    renderer->calls.clear();
    {
        tv::PingPongBuffer moved(std::move(p));
        EXPECT_FALSE(p.valid());  // NOLINT(bugprone-use-after-move): the moved-from state
        EXPECT_TRUE(moved.valid());
        tv::PingPongBuffer assigned;
        assigned = std::move(moved);
        EXPECT_TRUE(assigned.valid());
        // Ownership has gone from p to moved to assigned by now, and neither step may release a
        // target.
        EXPECT_EQ(renderer->count_calls("destroy_render_target"), 0);
    }
    // Both targets go when assigned leaves the block; moved ends there too but owns nothing.
    EXPECT_EQ(renderer->count_calls("destroy_render_target"), 2);
}

TEST_F(PingPongTest, FailedInitialiseLeavesNothing) {
    // Baseline for the texture count, so that a target left behind by a half-finished initialise
    // would show.
    const size_t before = renderer->textures.size();
    renderer->fail.insert("create_render_target");
    tv::PingPongBuffer p;
    p.initialise(16, 8);
    EXPECT_FALSE(p.valid());
    EXPECT_EQ(p.begin(nullptr), nullptr);
    EXPECT_EQ(p.advance(), nullptr);
    EXPECT_EQ(renderer->textures.size(), before);
    p.initialise(0, 8);
    EXPECT_FALSE(p.valid());
}

TEST_F(PingPongTest, TargetsOfAnEarlierDisplayAreOnlyFreed) {
    tv::PingPongBuffer p;
    p.initialise(4, 4);
    ASSERT_TRUE(p.valid());
    open(tv::GraphicsBackend::Direct3D12);
    // A live target on the new renderer, whose ids the stale pair must not release.
    tv::Bitmap* fresh = tv::create_render_target(4, 4);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(p.valid());
    EXPECT_EQ(p.begin(nullptr), nullptr);
    renderer->calls.clear();
    p.shutdown();
    EXPECT_EQ(renderer->count_calls("destroy_render_target"), 0);
    EXPECT_EQ(renderer->count_calls("destroy_texture"), 0);
    tv::destroy_bitmap(fresh);
}

class ScreenFadeTest : public FxRecordingTest {};

TEST_F(ScreenFadeTest, CoversTheDestinationUnlessTransparent) {
    tv::ScreenFade fade;
    fade.set_colour(tv::Colour(255, 255, 255, 0));
    // Drops whatever was submitted earlier, so the next check sees the fade alone.
    renderer->take_submissions();
    fade.apply();
    EXPECT_TRUE(renderer->take_submissions().empty());
    fade.set_colour(tv::Colour(200, 10, 20, 128));
    EXPECT_EQ(fade.colour(), tv::Colour(200, 10, 20, 128));
    fade.apply();
    const auto subs = renderer->take_submissions();
    ASSERT_FALSE(subs.empty());
    // The limits start inverted, so the first vertex replaces all four.
    float min_x = 1e9f, min_y = 1e9f, max_x = -1e9f, max_y = -1e9f;
    for (const auto& s : subs)
        for (const auto& v : s.vertices) {
            min_x = std::min(min_x, v.x);
            min_y = std::min(min_y, v.y);
            max_x = std::max(max_x, v.x);
            max_y = std::max(max_y, v.y);
            // Vertices carry alpha as a fraction: 128 becomes about 0.502.
            EXPECT_NEAR(v.a, 128 / 255.0f, 1e-6);
        }
    // The bounds are one-sided: a quad reaching beyond 320 by 240 passes, one leaving an edge
    // uncovered does not.
    EXPECT_LE(min_x, 0.0f);
    EXPECT_LE(min_y, 0.0f);
    EXPECT_GE(max_x, 320.0f);
    EXPECT_GE(max_y, 240.0f);
}

}  // namespace
