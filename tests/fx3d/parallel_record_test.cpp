// parallel_record_test.cpp: the recording switches, the chunk rule and the worker pool.
#include "fx3d/parallel_record_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {
using namespace tv;
using namespace tv::detail;

// Puts the switches back to their start-up values around every test.
class ParallelRecord : public ::testing::Test {
protected:
    void SetUp() override { restore(); }
    // Stopping the pool here keeps one test's workers out of the next test's counts.
    void TearDown() override {
        restore();
        parallel_record_shutdown();
    }
    // The switches outlive a test, so they are reset both before and after it. A thread setting of
    // 0 means the automatic count.
    static void restore() {
        set_parallel_recording(true);
        set_parallel_recording_threshold(256);
        set_parallel_recording_threads(0);
    }
};

TEST_F(ParallelRecord, SettingsAndChunkRule) {
    struct Case {
        const char* name;
        bool enabled;
        uint64_t threshold;  // as set
        uint32_t threads;    // as set
        uint64_t draws;
        uint64_t want_threshold;
        uint32_t want_threads;
        uint32_t want_chunks;
    };
    // The cases follow one rule: 1 chunk when recording is disabled or the draws are below the
    // threshold, otherwise draws / 128 rounded down, at least 1 and at most the thread count. For
    // 1000 draws, 1000 / 128 gives 7, which 8 threads allow and 4 threads cut to 4.
    const Case cases[] = {
        {"threshold 0 is stored as 1", true, 0, 4, 100, 1, 4, 1},
        {"threshold 1 still needs 128 draws a chunk", true, 1, 4, 300, 1, 4, 2},
        {"40 threads give 16", true, 256, 40, 10000, 256, 16, 16},
        {"16 threads stay 16", true, 256, 16, 4096, 256, 16, 16},
        {"255 draws stay on one thread", true, 256, 4, 255, 256, 4, 1},
        {"256 draws make two chunks", true, 256, 4, 256, 256, 4, 2},
        {"384 draws make three chunks", true, 256, 4, 384, 256, 4, 3},
        {"1000 draws with 4 threads", true, 256, 4, 1000, 256, 4, 4},
        {"1000 draws with 8 threads make 7", true, 256, 8, 1000, 256, 8, 7},
        {"one thread never splits", true, 256, 1, 100000, 256, 1, 1},
        {"disabled gives 1", false, 256, 8, 100000, 256, 8, 1},
        {"below a raised threshold", true, 1000, 8, 999, 1000, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_parallel_recording(c.enabled);
        set_parallel_recording_threshold(c.threshold);
        set_parallel_recording_threads(c.threads);
        EXPECT_EQ(parallel_recording_enabled(), c.enabled);
        EXPECT_EQ(parallel_recording_threshold(), c.want_threshold);
        EXPECT_EQ(parallel_recording_threads(), c.want_threads);
        // The settings read as one struct must agree with the single getters, including the
        // adjusted values: threshold 0 becomes 1 and 40 threads become 16.
        const ParallelRecordSettings s = parallel_record_settings();
        EXPECT_EQ(s.enabled, c.enabled);
        EXPECT_EQ(s.threshold, c.want_threshold);
        EXPECT_EQ(s.threads, c.want_threads);
        EXPECT_EQ(parallel_record_chunks(c.draws), c.want_chunks);
    }
}

TEST_F(ParallelRecord, AutomaticThreadCount) {
    struct Case {
        unsigned hardware;
        uint32_t want;
    };
    // hardware_concurrency() may return 0 when the count is unknown, which must still give one
    // thread. Larger machines are capped at 4.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{4, 4}, Case{8, 4}, Case{64, 4}}) {
        SCOPED_TRACE(c.hardware);
        EXPECT_EQ(parallel_auto_threads_for(c.hardware), c.want);
    }
    set_parallel_recording_threads(0);
    EXPECT_EQ(parallel_recording_threads(),
              parallel_auto_threads_for(std::thread::hardware_concurrency()));
    // With the automatic count, 256 draws give min(T, 2) chunks and 1000 give min(T, 7).
    const uint32_t t = parallel_recording_threads();
    // 256 draws just meet the start-up threshold of 256 that SetUp restored, so the split is
    // allowed.
    EXPECT_EQ(parallel_record_chunks(256), std::min<uint32_t>(t, 2));
    EXPECT_EQ(parallel_record_chunks(1000), std::min<uint32_t>(t, 7));
}

TEST_F(ParallelRecord, SingleChunkRunsOnTheCaller) {
    parallel_record_shutdown();
    // Shutdown does not reset this counter, so tests compare differences from a starting value.
    const uint64_t started = parallel_record_threads_started();
    std::thread::id ran_on;
    int calls = 0;
    // The callback writes plain variables, which is sound only because a single chunk stays on the
    // calling thread.
    parallel_record_run(1, [&](unsigned i) {
        EXPECT_EQ(i, 0u);
        ran_on = std::this_thread::get_id();
        ++calls;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // Zero chunks is a valid request that never calls the function.
    parallel_record_run(0, [&](unsigned) { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(parallel_record_worker_count(), 0u);
    EXPECT_EQ(parallel_record_threads_started(), started);
}

TEST_F(ParallelRecord, WorkersStartOnceAndRestartAfterShutdown) {
    parallel_record_shutdown();
    const uint64_t started = parallel_record_threads_started();
    std::atomic<int> calls{0};
    const auto count = [&](unsigned) { calls.fetch_add(1); };
    parallel_record_run(4, count);
    parallel_record_run(4, count);
    EXPECT_EQ(calls.load(), 8);
    // The caller takes part in the work, so 4 chunks need only 3 workers. The second run reuses
    // them, which is why 3 threads were started and not 6.
    EXPECT_EQ(parallel_record_worker_count(), 3u);
    EXPECT_EQ(parallel_record_threads_started(), started + 3);

    parallel_record_shutdown();
    EXPECT_EQ(parallel_record_worker_count(), 0u);
    parallel_record_shutdown();  // twice is harmless

    parallel_record_run(4, count);
    EXPECT_EQ(calls.load(), 12);
    EXPECT_EQ(parallel_record_worker_count(), 3u);
    // Three threads from before the shutdown and three new ones after it.
    EXPECT_EQ(parallel_record_threads_started(), started + 6);
}

TEST_F(ParallelRecord, EveryIndexRunsExactlyOnce) {
    // The fixed seed repeats the same sequence of counts, so a failing run number can be
    // reproduced.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<uint32_t> pick(0, 40);
    // The distribution includes both ends, 0 and 40, so 41 slots cover the largest run.
    std::vector<std::atomic<int>> hits(41);
    for (int run = 0; run < 10000; ++run) {
        const uint32_t n = pick(rng);
        for (uint32_t i = 0; i < n; ++i) hits[i].store(0, std::memory_order_relaxed);
        // Relaxed counting is enough as long as the run returns only after its chunks are done and
        // visible to the caller, which the check below depends on.
        parallel_record_run(n,
                            [&](unsigned i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_EQ(hits[i].load(std::memory_order_relaxed), 1)
                << "run " << run << " index " << i;
    }
}

TEST_F(ParallelRecord, LargeCountsShareACappedPool) {
    std::atomic<uint32_t> calls{0};
    parallel_record_run(5000, [&](unsigned) { calls.fetch_add(1); });
    EXPECT_EQ(calls.load(), 5000u);
    // 15 workers and the caller make 16 threads, the same cap as the thread setting, so threads
    // must take many indices each.
    EXPECT_LE(parallel_record_worker_count(), 15u);
}

TEST_F(ParallelRecord, ThreadsThatCannotStartLeaveTheWorkToTheCaller) {
    // Workers left running could take chunks although new starts are refused, so the pool has to
    // be empty first.
    parallel_record_shutdown();
    parallel_record_refuse_thread_starts(true);
    // Each chunk writes only its own slot, so no lock is needed.
    std::vector<std::thread::id> ran_on(6);
    parallel_record_run(6, [&](unsigned i) { ran_on[i] = std::this_thread::get_id(); });
    // Lifted before the checks, since the refusal would otherwise carry over into later tests.
    parallel_record_refuse_thread_starts(false);
    for (const std::thread::id& id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(parallel_record_worker_count(), 0u);
}

TEST_F(ParallelRecord, RunInsideAChunkRunsInline) {
    std::atomic<int> inner{0};
    std::atomic<int> outer{0};
    parallel_record_run(4, [&](unsigned) {
        const std::thread::id self = std::this_thread::get_id();
        // A nested run must not wait for pool workers that may be busy with the outer chunks, so
        // it stays on its thread: 4 outer chunks of 3 calls give 12.
        parallel_record_run(3, [&](unsigned) {
            EXPECT_EQ(std::this_thread::get_id(), self);
            inner.fetch_add(1);
        });
        parallel_record_shutdown();  // refused: the chunk's own pool
        outer.fetch_add(1);
    });
    EXPECT_EQ(outer.load(), 4);
    EXPECT_EQ(inner.load(), 12);
    // The 3 workers are still there, which shows that the shutdown calls from inside the chunks
    // did nothing.
    EXPECT_EQ(parallel_record_worker_count(), 3u);
}

TEST_F(ParallelRecord, ChunkExceptionReachesTheCaller) {
    std::atomic<int> calls{0};
    EXPECT_THROW(parallel_record_run(8,
                                     [&](unsigned i) {
                                         // Counted before the throw, so the failing chunk is
                                         // included in the total of 8.
                                         calls.fetch_add(1);
                                         if (i == 5) throw std::runtime_error("chunk failed");
                                     }),
                 std::runtime_error);
    // An exception in chunk 5 does not cancel the others: all 8 have run by the time it reaches
    // the caller.
    EXPECT_EQ(calls.load(), 8);
    // The pool is still usable.
    parallel_record_run(4, [&](unsigned) { calls.fetch_add(1); });
    EXPECT_EQ(calls.load(), 12);
}

TEST_F(ParallelRecord, ConcurrentCallersAndSettings) {
    std::atomic<int> calls{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&] {
            for (int r = 0; r < 200; ++r) {
                parallel_record_run(4, [&](unsigned) { calls.fetch_add(1); });
                // Runs through 0 to 19, so the automatic value and values above the cap of 16 are
                // set while other callers are running. The runs pass their own chunk count of 4,
                // so the total does not depend on this.
                set_parallel_recording_threads(static_cast<uint32_t>(r % 20));
                (void)parallel_record_chunks(1000);
            }
        });
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(calls.load(), 3 * 200 * 4);
}

TEST_F(ParallelRecord, DrawCounterAdds) {
    // The counter keeps earlier draws, so only the difference is checked: 4 threads * 1000 calls *
    // 3 draws = 12000. A lost update would make it smaller.
    const uint64_t before = parallel_draws_recorded();
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t)
        adders.emplace_back([] {
            for (int i = 0; i < 1000; ++i) parallel_draws_add(3);
        });
    for (std::thread& t : adders) t.join();
    EXPECT_EQ(parallel_draws_recorded() - before, 12000u);
}
}  // namespace
