// async_load.h: background loading of bitmaps and models.
#pragma once

namespace tv::detail {
// Uploads finished loads within the frame's byte budget (called by end_frame).
void pump_async_loads();
// Stops the workers; safe when none runs.
void async_load_shutdown();
// The calling thread is a loader worker: it may free bitmaps but touch no renderer.
bool is_async_worker_thread();
}  // namespace tv::detail
