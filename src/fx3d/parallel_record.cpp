// parallel_record.cpp: parallel recording. Until the pool exists nothing records in parallel.
#include "fx3d/parallel_record.h"

namespace tv {
bool parallel_recording_enabled() { return false; }
int parallel_recording_threads() { return 1; }

namespace detail {
void parallel_record_shutdown() {}
uint64_t parallel_draws_recorded() { return 0; }
}  // namespace detail
}  // namespace tv
