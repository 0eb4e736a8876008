// parallel_record.h: parallel mesh-draw recording settings and the worker pool.
#pragma once

#include <cstdint>
#include <functional>

namespace tv {
// Whether a backend that can record mesh draws on several threads may do so (default true).
void set_parallel_recording(bool enabled);
bool parallel_recording_enabled();
// Queued draws below which a list is recorded on one thread; 0 is stored as 1 (default 256).
void set_parallel_recording_threshold(uint64_t draws);
uint64_t parallel_recording_threshold();
// Requested recording threads, 0 for automatic; stored as given, capped at 16 when read.
void set_parallel_recording_threads(uint32_t threads);
// The effective count.
uint32_t parallel_recording_threads();

}  // namespace tv
