// batch2d_test.cpp: the 2D submission plan every backend follows (run classes, the caps, batch
// breaks, the program build of a batch) and the numbering of the 2D pipelines.
#include "core/batch2d.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

using tv::detail::Batch2D;
using tv::detail::Blend2D;
using tv::detail::Plan2D;
using tv::detail::PrimitiveType;
using tv::detail::Program2D;
using tv::detail::Step2D;
using tv::detail::Vertex2D;

namespace {

// All n vertices are identical: position, texture coordinates, green and blue stay 0, and callers
// vary just the red and the alpha. An alpha of -1 makes the run a normal pass. n must not be
// negative, since the cast to size_t would turn it into a huge length.
std::vector<Vertex2D> coloured(int n, float r = 1, float a = 1) {
    return std::vector<Vertex2D>(static_cast<size_t>(n), Vertex2D{0, 0, 0, 0, r, 0, 0, a});
}

}  // namespace

// Fans and loops are counted as the lists they expand to: a fan of n becomes 3 * (n - 2) triangle
// vertices, so 4 gives 6, and a loop of n becomes 2 * n line vertices, so 2 gives 4.
TEST(Run2D, ClassesAndCapsOfEveryPrimitive) {
    struct Case {
        const char* name;
        PrimitiveType type;
        int count;
        PrimitiveType primitive;
        uint64_t vertices;  // 0: the call draws nothing
    };
    using P = PrimitiveType;
    // Each cap is tried from both sides: the cap itself still draws in full, one more vertex gives
    // 0 instead of a shortened run. The ull factors keep the expected products in 64 bits.
    const Case cases[] = {
        {"points", P::Points, 5, P::Points, 5},
        {"lines", P::Lines, 4, P::Lines, 4},
        {"triangles", P::Triangles, 6, P::Triangles, 6},
        {"fan of three", P::TriangleFan, 3, P::Triangles, 3},
        {"fan of four", P::TriangleFan, 4, P::Triangles, 6},
        {"fan of two", P::TriangleFan, 2, P::Triangles, 0},
        {"largest fan", P::TriangleFan, tv::detail::max_fan_vertices, P::Triangles,
         3ull * (tv::detail::max_fan_vertices - 2)},
        {"fan past the cap", P::TriangleFan, tv::detail::max_fan_vertices + 1, P::Triangles, 0},
        {"loop of two", P::LineLoop, 2, P::Lines, 4},
        {"loop of one", P::LineLoop, 1, P::Lines, 0},
        {"largest loop", P::LineLoop, tv::detail::max_loop_vertices, P::Lines,
         2ull * tv::detail::max_loop_vertices},
        {"loop past the cap", P::LineLoop, tv::detail::max_loop_vertices + 1, P::Lines, 0},
        {"unknown type", static_cast<P>(7), 3, P::Points, 0},
        {"no vertices", P::Triangles, 0, P::Points, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = tv::detail::classify_run_2d(c.type, c.count);
        EXPECT_EQ(run.vertices, c.vertices);
        // A run that draws nothing has no meaningful primitive, so the primitive column of the
        // zero rows is a filler and is not compared.
        if (c.vertices != 0) {
            EXPECT_EQ(run.primitive, c.primitive);
        }
        // Whatever a run adds fits in the int a draw call takes.
        EXPECT_LE(run.vertices, static_cast<uint64_t>(INT_MAX));
    }
}

// One batch in a known state, one run planned against it.
TEST(Plan2D, WhenARunStartsANewBatch) {
    struct Case {
        const char* name;
        size_t pending;  // triangles vertices already in the batch, texture 5, program 1
        PrimitiveType type;
        int count;
        uint32_t texture, program;
        float alpha;  // -1: a normal-pass run
        // Vertices a batch may hold. Passing it explicitly lets a row reach the limit with about a
        // hundred vertices; the later tests leave the argument out.
        uint64_t limit;
        Step2D step;
    };
    using P = PrimitiveType;
    // The rows pin which rule wins. 97 + 3 = 100 still appends, 98 + 3 = 101 is StartFull, even
    // when the key differs too. An empty batch gives a plain Start although 300 exceeds 100, as
    // there is nothing pending to flush. A run that draws nothing is ignored before its different
    // texture can break the batch.
    const Case cases[] = {
        {"empty batch", 0, P::Triangles, 3, 5, 1, 1, 100, Step2D::Start},
        {"same key appends", 6, P::TriangleFan, 4, 5, 1, 1, 100, Step2D::Append},
        {"another texture", 6, P::Triangles, 3, 6, 1, 1, 100, Step2D::Start},
        {"another primitive class", 6, P::Lines, 2, 5, 1, 1, 100, Step2D::Start},
        {"a loop is lines", 6, P::LineLoop, 3, 5, 1, 1, 100, Step2D::Start},
        {"another program", 6, P::Triangles, 3, 5, 2, 1, 100, Step2D::Start},
        {"a normal pass", 6, P::Triangles, 3, 5, 1, -1, 100, Step2D::Start},
        {"exactly full", 97, P::Triangles, 3, 5, 1, 1, 100, Step2D::Append},
        {"past full", 98, P::Triangles, 3, 5, 1, 1, 100, Step2D::StartFull},
        {"past full with another key", 98, P::Points, 3, 6, 1, 1, 100, Step2D::StartFull},
        {"a run larger than a batch", 0, P::Triangles, 300, 5, 1, 1, 100, Step2D::Start},
        {"a degenerate fan", 6, P::TriangleFan, 2, 6, 1, 1, 100, Step2D::Ignore},
        {"an unknown type", 6, static_cast<P>(9), 3, 6, 1, 1, 100, Step2D::Ignore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Batch2D batch;
        batch.key = {P::Triangles, 5, 1, false};
        // The vertices are put in directly, without apply_run_2d, so pending counts such as 97 or
        // 98 need not form whole triangles.
        batch.vertices = coloured(static_cast<int>(c.pending));
        const auto run = coloured(c.count, 1, c.alpha);
        const Plan2D plan = tv::detail::plan_run_2d(batch, c.type, run.data(), c.count, c.texture,
                                                    c.program, c.limit);
        EXPECT_EQ(plan.step, c.step);
    }
}

// The fan of 4 arrives as 6 triangle vertices, and the 3 of the second run bring the batch to 9.
// The second plan has to be made after the first is applied, because a plan holds for the batch
// state it was computed from.
TEST(Plan2D, AppliedRunsKeepSubmissionOrderAndTheirKey) {
    Batch2D batch;
    const auto quad = coloured(4);
    Plan2D plan = tv::detail::plan_run_2d(batch, PrimitiveType::TriangleFan, quad.data(), 4, 3, 0);
    EXPECT_TRUE(tv::detail::apply_run_2d(batch, plan, PrimitiveType::TriangleFan, quad.data(), 4));
    EXPECT_EQ(batch.vertices.size(), 6u);
    EXPECT_EQ(batch.key.primitive, PrimitiveType::Triangles);
    EXPECT_EQ(batch.key.texture, 3u);
    plan = tv::detail::plan_run_2d(batch, PrimitiveType::Triangles, quad.data(), 3, 3, 0);
    ASSERT_EQ(plan.step, Step2D::Append);
    EXPECT_TRUE(tv::detail::apply_run_2d(batch, plan, PrimitiveType::Triangles, quad.data(), 3));
    EXPECT_EQ(batch.vertices.size(), 9u);
}

// Start expects the caller to have flushed and cleared the batch before applying. Here the 6
// triangle vertices are deliberately left in place, as after a failed flush.
TEST(Plan2D, ABatchTheFlushCouldNotDrawIsGivenUp) {
    // The run would otherwise be drawn with the pending batch's texture and topology.
    Batch2D batch;
    batch.key = {PrimitiveType::Triangles, 5, 0, false};
    batch.vertices = coloured(6);
    const auto line = coloured(2);
    const Plan2D plan = tv::detail::plan_run_2d(batch, PrimitiveType::Lines, line.data(), 2, 7, 0);
    ASSERT_EQ(plan.step, Step2D::Start);
    // False reports that pending vertices were dropped, not that the run was refused: the batch
    // then holds the 2 line vertices, not 8, under the new run's key.
    EXPECT_FALSE(tv::detail::apply_run_2d(batch, plan, PrimitiveType::Lines, line.data(), 2));
    EXPECT_EQ(batch.vertices.size(), 2u);
    EXPECT_EQ(batch.key.primitive, PrimitiveType::Lines);
    EXPECT_EQ(batch.key.texture, 7u);
}

TEST(Plan2D, TheProgramBuildOfABatch) {
    Vertex2D red{0, 0, 0, 0, 1, 0, 0, 1}, blue{0, 0, 0, 0, 0, 0, 1, 1};
    Vertex2D normal{0, 0, 0, 0, 0.5f, 0.5f, 1, -1};
    struct Case {
        const char* name;
        std::vector<std::vector<Vertex2D>> runs;  // triangles, one after another
        Program2D build;
    };
    // Flat needs one colour within each triangle, not across the batch, so a red triangle followed
    // by a blue one qualifies. One mixed triangle makes the whole batch smooth, and later flat
    // runs do not undo that.
    const Case cases[] = {
        {"one colour per triangle", {{red, red, red}, {blue, blue, blue}}, Program2D::Flat},
        {"a triangle mixing colours", {{red, red, red}, {red, blue, red}}, Program2D::Smooth},
        {"mixed then flat stays smooth", {{red, blue, red}, {red, red, red}}, Program2D::Smooth},
        {"a normal pass", {{normal, normal, normal}}, Program2D::Normal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Batch2D batch;
        for (const auto& run : c.runs) {
            // Every run of a row uses the same texture and program, so they gather in one batch.
            // Were a second run to start a new batch, the row would no longer test how runs
            // combine.
            const Plan2D plan =
                tv::detail::plan_run_2d(batch, PrimitiveType::Triangles, run.data(), 3, 1, 0);
            ASSERT_NE(plan.step, Step2D::Ignore);
            tv::detail::apply_run_2d(batch, plan, PrimitiveType::Triangles, run.data(), 3);
        }
        EXPECT_EQ(tv::detail::program_2d_for(batch), c.build);
        // A new batch starts flat again.
        batch.clear();
        EXPECT_FALSE(batch.smooth);
    }
}

// One numbering of the 2D pipelines on every backend, sized from the counts it numbers.
static_assert(tv::detail::pipeline_slot_2d_count == tv::detail::sample_bucket_count *
                                                        tv::detail::blend_2d_count *
                                                        tv::detail::topology_2d_count,
              "a slot for every bucket, blend equation and topology");
// Screen, Triangles and the last bucket are the highest value of each dimension. Adding a blend or
// topology after them raises the count, and this stops compiling until it names the new last
// value.
static_assert(tv::detail::pipeline_slot_2d(Blend2D::Screen, tv::detail::Topology2D::Triangles,
                                           tv::detail::sample_bucket_count - 1) ==
                  tv::detail::pipeline_slot_2d_count - 1,
              "the last slot ends the table");

TEST(PipelineSlot2D, EverySlotOnceAndTheOutOfRangeRefused) {
    using tv::detail::Topology2D;
    std::vector<int> seen(tv::detail::pipeline_slot_2d_count, 0);
    for (int bucket = 0; bucket < tv::detail::sample_bucket_count; ++bucket) {
        for (int b = 0; b < tv::detail::blend_2d_count; ++b) {
            for (int t = 0; t < tv::detail::topology_2d_count; ++t) {
                const auto blend = static_cast<Blend2D>(b);
                const auto topology = static_cast<Topology2D>(t);
                const int slot = tv::detail::pipeline_slot_2d(blend, topology, bucket);
                // These two are ASSERTs because the slot indexes seen right below; a value out of
                // range must end the test first.
                ASSERT_GE(slot, 0);
                ASSERT_LT(slot, tv::detail::pipeline_slot_2d_count);
                ++seen[static_cast<size_t>(slot)];
                const auto parts = tv::detail::pipeline_slot_2d_parts(slot);
                EXPECT_EQ(parts.bucket, bucket);
                EXPECT_EQ(parts.blend, blend);
                EXPECT_EQ(parts.topology, topology);
            }
        }
    }
    // With every slot in range, a count of exactly 1 shows there are neither gaps nor two
    // combinations sharing a pipeline.
    for (int n : seen) EXPECT_EQ(n, 1);
    EXPECT_EQ(tv::detail::pipeline_slot_2d(static_cast<Blend2D>(5), Topology2D::Points), -1);
    EXPECT_EQ(tv::detail::pipeline_slot_2d(Blend2D::Alpha, static_cast<Topology2D>(3)), -1);
    // The argument is a bucket, not a sample count: 4 samples belong to bucket 2, while a raw 4 is
    // refused.
    EXPECT_EQ(tv::detail::pipeline_slot_2d(Blend2D::Alpha, Topology2D::Points, 4), -1);
    EXPECT_EQ(tv::detail::pipeline_slot_2d(Blend2D::Alpha, Topology2D::Points, -1), -1);

    struct Case {
        const char* name;
        PrimitiveType primitive;
        Topology2D topology;
    };
    const Case primitives[] = {
        {"points", PrimitiveType::Points, Topology2D::Points},
        {"lines", PrimitiveType::Lines, Topology2D::Lines},
        {"a loop draws lines", PrimitiveType::LineLoop, Topology2D::Lines},
        {"triangles", PrimitiveType::Triangles, Topology2D::Triangles},
        {"a fan draws triangles", PrimitiveType::TriangleFan, Topology2D::Triangles},
    };
    for (const Case& c : primitives) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tv::detail::topology_2d(c.primitive), c.topology);
    }
    // Pairs of sample count and bucket. Counts round down to a power of two, so 3 shares bucket 1
    // with 2 and 7 shares bucket 2 with 4. Anything below 1 falls into bucket 0, and 16 stays in
    // bucket 3 with 8.
    const int buckets[][2] = {{-1, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 1},
                              {4, 2},  {7, 2}, {8, 3}, {16, 3}};
    for (const auto& b : buckets) EXPECT_EQ(tv::detail::sample_bucket(b[0]), b[1]) << b[0];
}
