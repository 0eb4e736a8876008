// parallel_record_bench.cpp: dispatch cost of a run of four empty chunks on the recording pool,
// against starting and joining threads for the same chunks, and against a plain loop.
#include "fx3d/parallel_record_internal.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {
constexpr unsigned chunks = 4;
std::atomic<unsigned> sink{0};

void empty_chunk(unsigned i) { sink.fetch_add(i, std::memory_order_relaxed); }

void BM_PoolRun4(benchmark::State& state) {
    const std::function<void(unsigned)> fn = empty_chunk;
    tv::detail::parallel_record_run(chunks, fn);  // workers start outside the timing
    for (auto _ : state) tv::detail::parallel_record_run(chunks, fn);
    tv::detail::parallel_record_shutdown();
}
BENCHMARK(BM_PoolRun4)->UseRealTime();

// The caller records one chunk, as on the pool, and three fresh threads the others.
void BM_ThreadsCreateJoin4(benchmark::State& state) {
    for (auto _ : state) {
        std::thread threads[chunks - 1];
        for (unsigned i = 1; i < chunks; ++i) threads[i - 1] = std::thread(empty_chunk, i);
        empty_chunk(0);
        for (std::thread& t : threads) t.join();
    }
}
BENCHMARK(BM_ThreadsCreateJoin4)->UseRealTime();

void BM_PlainLoop4(benchmark::State& state) {
    const std::function<void(unsigned)> fn = empty_chunk;
    for (auto _ : state)
        for (unsigned i = 0; i < chunks; ++i) fn(i);
}
BENCHMARK(BM_PlainLoop4)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
