// load_stop.h: lets the library's own decoders give up a background load that nobody waits
// for any more (the loader is shutting down, or the load was cancelled).
#pragma once

#include <atomic>

namespace tv::detail {

// The text a decoder that gave up leaves as the last error.
constexpr const char* load_stopped_text = "The load was stopped before it finished";

// True on a loader worker whose load was cancelled or whose pool is stopping; always false on
// other threads, so a load called directly always runs to its end. Cheap: decoders call it
// between primitives, objects, levels and rows.
bool load_stop_requested();

// Worker side: while it lives, the calling thread's loads watch `cancel` and the pool's stop.
class LoadStopScope {
public:
    explicit LoadStopScope(const std::atomic<bool>* cancel);
    ~LoadStopScope();
    LoadStopScope(const LoadStopScope&) = delete;
    LoadStopScope& operator=(const LoadStopScope&) = delete;

private:
    const std::atomic<bool>* previous;
};

// The pool raises this when it starts to shut down and lowers it once its workers are gone.
void set_loads_stopping(bool stopping);

}  // namespace tv::detail
