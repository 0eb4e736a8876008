// parallel_record.cpp: the parallel-recording switches, the chunk rule and the worker pool.
#include "fx3d/parallel_record_internal.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tv {
namespace {
constexpr uint32_t max_threads = 16;
constexpr uint64_t min_chunk_draws = 128;
// The largest run records on the caller and fifteen workers; longer runs share them.
constexpr uint32_t max_workers = max_threads - 1;

std::atomic<bool> g_enabled{true};
std::atomic<uint64_t> g_threshold{256};
std::atomic<uint32_t> g_max_threads{0};
std::atomic<uint64_t> g_parallel_draws{0};
std::atomic<uint64_t> g_threads_started{0};
std::atomic<bool> g_refuse_thread_starts{false};

// Set while this thread runs a chunk of a pooled run: a run started there would wait on the
// run lock its own run holds, so it runs inline.
thread_local bool t_in_chunk = false;

uint32_t auto_threads() {
    static const uint32_t cached =
        detail::parallel_auto_threads_for(std::thread::hardware_concurrency());
    return cached;
}

struct Pool {
    std::mutex run_mutex;
    std::mutex state_mutex;
    std::condition_variable work;
    std::condition_variable done;
    std::vector<std::thread> workers;
    const std::function<void(unsigned)>* job = nullptr;
    uint32_t job_count = 0;
    uint32_t next = 0;
    uint32_t remaining = 0;
    uint64_t generation = 0;
    bool stop = false;
    std::exception_ptr failure;  // the first exception a chunk threw in the current run

    ~Pool() { stop_workers(); }

    void chunk_loop() {
        std::unique_lock<std::mutex> lock(state_mutex);
        for (;;) {
            if (!job || next >= job_count) return;
            const unsigned i = next++;
            const std::function<void(unsigned)>* fn = job;
            lock.unlock();
            t_in_chunk = true;
            try {
                (*fn)(i);
            } catch (...) {
                lock.lock();
                if (!failure) failure = std::current_exception();
                lock.unlock();
            }
            t_in_chunk = false;
            lock.lock();
            if (--remaining == 0) done.notify_all();
        }
    }

    void worker_loop() {
        uint64_t served = 0;
        for (;;) {
            uint64_t seen;
            {
                std::unique_lock<std::mutex> lock(state_mutex);
                work.wait(lock, [&] { return stop || generation != served; });
                if (stop) return;
                seen = generation;
            }
            chunk_loop();
            served = seen;
        }
    }

    // Starts workers up to `wanted`; a thread that cannot be started leaves its chunks to the
    // threads already running (the caller at least).
    void grow(uint32_t wanted) {
        while (workers.size() < wanted) {
            if (g_refuse_thread_starts.load()) return;
            try {
                workers.emplace_back([this] { worker_loop(); });
            } catch (...) {
                return;
            }
            g_threads_started.fetch_add(1, std::memory_order_relaxed);
        }
    }

    void stop_workers() {
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            stop = true;
        }
        work.notify_all();
        for (std::thread& t : workers)
            if (t.joinable()) t.join();
        workers.clear();
        std::lock_guard<std::mutex> lock(state_mutex);
        stop = false;
    }
};

Pool& pool() {
    static Pool instance;
    return instance;
}
}  // namespace

void set_parallel_recording(bool enabled) { g_enabled.store(enabled); }
bool parallel_recording_enabled() { return g_enabled.load(); }

void set_parallel_recording_threshold(uint64_t draws) { g_threshold.store(draws == 0 ? 1 : draws); }
uint64_t parallel_recording_threshold() { return g_threshold.load(); }

void set_parallel_recording_threads(uint32_t threads) { g_max_threads.store(threads); }
uint32_t parallel_recording_threads() {
    const uint32_t requested = g_max_threads.load();
    return requested != 0 ? std::min(requested, max_threads) : auto_threads();
}

namespace detail {
uint32_t parallel_auto_threads_for(unsigned hardware) {
    return static_cast<uint32_t>(std::clamp(hardware, 1u, 4u));
}

ParallelRecordSettings parallel_record_settings() {
    ParallelRecordSettings s;
    s.enabled = parallel_recording_enabled();
    s.threshold = parallel_recording_threshold();
    s.threads = parallel_recording_threads();
    return s;
}

uint32_t parallel_record_chunks(uint64_t draws) {
    const ParallelRecordSettings s = parallel_record_settings();
    if (s.threads <= 1 || !s.enabled || draws < s.threshold || draws < min_chunk_draws) return 1;
    return static_cast<uint32_t>(std::min<uint64_t>(s.threads, draws / min_chunk_draws));
}

void parallel_record_run(uint32_t count, const std::function<void(unsigned)>& fn) {
    Pool& p = pool();
    if (count == 0) return;
    if (count == 1 || t_in_chunk) {
        for (uint32_t i = 0; i < count; ++i) fn(i);
        return;
    }

    std::lock_guard<std::mutex> run_lock(p.run_mutex);
    p.grow(std::min(count - 1, max_workers));
    {
        std::lock_guard<std::mutex> lock(p.state_mutex);
        p.generation += 1;
        p.job_count = count;
        p.job = &fn;
        p.next = 0;
        p.remaining = count;
    }
    p.work.notify_all();
    p.chunk_loop();

    std::exception_ptr failure;
    {
        std::unique_lock<std::mutex> lock(p.state_mutex);
        p.done.wait(lock, [&] { return p.remaining == 0; });
        p.job = nullptr;
        failure = p.failure;
        p.failure = nullptr;
    }
    if (failure) std::rethrow_exception(failure);
}

void parallel_draws_add(uint64_t n) { g_parallel_draws.fetch_add(n, std::memory_order_relaxed); }
uint64_t parallel_draws_recorded() { return g_parallel_draws.load(std::memory_order_relaxed); }

void parallel_record_shutdown() {
    // A chunk cannot join the pool it runs on.
    if (t_in_chunk) return;
    Pool& p = pool();
    std::lock_guard<std::mutex> run_lock(p.run_mutex);
    p.stop_workers();
}

uint32_t parallel_record_worker_count() {
    Pool& p = pool();
    std::lock_guard<std::mutex> run_lock(p.run_mutex);
    return static_cast<uint32_t>(p.workers.size());
}

void parallel_record_refuse_thread_starts(bool refuse) { g_refuse_thread_starts.store(refuse); }

uint64_t parallel_record_threads_started() {
    return g_threads_started.load(std::memory_order_relaxed);
}
}  // namespace detail
}  // namespace tv
