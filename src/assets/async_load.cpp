// async_load.cpp: the asynchronous loader. No loads can be queued yet, so both calls are empty.
#include "assets/async_load.h"

namespace tv::detail {
void pump_async_loads() {}
void async_load_shutdown() {}
}  // namespace tv::detail
