// load_stop.cpp: the stop flag of background loads.
#include "core/load_stop.h"

namespace tv::detail {
namespace {
// Combines one process-wide stop flag with a per-thread pointer to a cancel flag, which
// LoadStopScope installs and later puts back.
std::atomic<bool> stopping{false};
thread_local const std::atomic<bool>* t_cancel = nullptr;
}  // namespace

bool load_stop_requested() {
    if (!t_cancel) return false;
    return stopping.load(std::memory_order_acquire) || t_cancel->load(std::memory_order_acquire);
}

// Keeping the outer pointer lets scopes nest; a null `cancel` masks the pool's stop too.
LoadStopScope::LoadStopScope(const std::atomic<bool>* cancel) : previous(t_cancel) {
    t_cancel = cancel;
}

LoadStopScope::~LoadStopScope() { t_cancel = previous; }

void set_loads_stopping(bool value) { stopping.store(value, std::memory_order_release); }

}  // namespace tv::detail
