// async_load.cpp: the asynchronous loader. No loads can be queued yet: the calls are empty.
#include "assets/async_load.h"

namespace tv::detail {
void pump_async_loads() {}
void async_load_shutdown() {}
bool is_async_worker_thread() { return false; }
}  // namespace tv::detail
