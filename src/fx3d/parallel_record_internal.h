// parallel_record_internal.h: the recording pool the backends split mesh-draw lists over.
#pragma once

#include "fx3d/parallel_record.h"

#include <cstdint>
#include <functional>

namespace tv {
namespace detail {
struct ParallelRecordSettings {
    bool enabled = true;
    uint64_t threshold = 256;
    uint32_t threads = 1;
};

// The automatic thread count for a machine reporting `hardware` threads: 1..4, 0 gives 1.
uint32_t parallel_auto_threads_for(unsigned hardware);

ParallelRecordSettings parallel_record_settings();
// Chunks a list of `draws` queued draws is split into (1 = record on the calling thread).
uint32_t parallel_record_chunks(uint64_t draws);
// Calls fn(0) .. fn(count - 1), each once, on the pool and the calling thread; returns when all
// have returned. Called from inside a running chunk it runs the chunks inline instead. An
// exception thrown by fn is rethrown on the calling thread once every chunk has finished.
void parallel_record_run(uint32_t count, const std::function<void(unsigned)>& fn);
void parallel_draws_add(uint64_t n);
// Mesh draws recorded on the pool since start-up.
uint64_t parallel_draws_recorded();
// Stops and joins the workers; safe when none runs. A later run starts them again.
void parallel_record_shutdown();

// Workers the pool holds now, and threads it has started since the process began.
uint32_t parallel_record_worker_count();
uint64_t parallel_record_threads_started();
// Test seam: while set, the pool behaves as if no thread could be started.
void parallel_record_refuse_thread_starts(bool refuse);
}  // namespace detail
}  // namespace tv
