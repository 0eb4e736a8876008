// parallel_record.h: parallel mesh-draw recording settings and the worker pool.
#pragma once

#include <cstdint>

namespace tv {
bool parallel_recording_enabled();
int parallel_recording_threads();

namespace detail {
// Stops the worker pool; safe when none runs.
void parallel_record_shutdown();
// Mesh draws recorded on the pool since start-up.
uint64_t parallel_draws_recorded();
}  // namespace detail
}  // namespace tv
