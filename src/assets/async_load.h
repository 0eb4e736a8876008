// async_load.h: background loading of bitmaps and models. Workers read and decode; the main
// thread uploads the results a little every frame, under a byte budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tv {

struct Bitmap;
struct Model;

struct AsyncBitmapOptions {
    bool filter = true;  // linear filtering
    bool mipmaps = false;
    float anisotropy = 1.0f;
    bool invert = false;   // red, green and blue become 255 - value ...
    int invert_floor = 0;  // ... but no lower than this (clamped to 0..255)
};

class AsyncHandle;
namespace detail {
struct AsyncJob;
std::shared_ptr<AsyncJob> async_job_of(const AsyncHandle& handle);
}  // namespace detail

// Owns one pending load. Destroying or reassigning it cancels the load; results that were not
// taken are destroyed. Use it on the thread that runs the frame loop.
class AsyncHandle {
public:
    AsyncHandle() = default;
    explicit AsyncHandle(std::shared_ptr<detail::AsyncJob> job);
    ~AsyncHandle();
    AsyncHandle(AsyncHandle&& other) noexcept;
    AsyncHandle& operator=(AsyncHandle&& other) noexcept;
    AsyncHandle(const AsyncHandle&) = delete;
    AsyncHandle& operator=(const AsyncHandle&) = delete;

    // A load is held and its result has not been taken or discarded.
    bool valid() const;
    bool ready() const;
    bool failed() const;
    // Why the load failed; empty unless failed().
    std::string error() const;
    // The result once ready (a Bitmap* or a Model*, by the kind of load), owned by the caller
    // from then on; the handle becomes empty. Null, changing nothing, when not ready.
    void* take_result();
    // Typed forms: null, changing nothing, for a load of the other kind.
    Bitmap* take_bitmap();
    Model* take_model();
    // Drops the load (destroying a ready result); the handle becomes empty.
    void cancel();
    // Pumps uploads without a budget until the load is ready (true) or failed (false).
    bool wait();

private:
    friend std::shared_ptr<detail::AsyncJob> detail::async_job_of(const AsyncHandle& handle);
    std::shared_ptr<detail::AsyncJob> job;
};

AsyncHandle load_bitmap_async(const std::string& path, const AsyncBitmapOptions& options = {});
// Meshes keep their CPU copies when the calling thread asked for that (mesh_cpu_data_retained).
AsyncHandle load_model_async(const std::string& path);
// Loads queued, loading, or loaded and waiting for their uploads.
uint64_t async_loads_pending();
// Bytes uploaded per frame, 8 MiB at start; a pump always makes at least one upload.
void set_async_upload_budget(uint64_t bytes);

namespace detail {
// Uploads finished loads within the frame's byte budget (called by end_frame).
void pump_async_loads();
void pump_async_loads(uint64_t budget);
// The pump of a paced frame: as above, but after the pump's first upload an upload expected
// to run past `deadline` (at the rate recent uploads took) waits for the next frame.
void pump_async_loads_until(std::chrono::steady_clock::time_point deadline);
// Stops the workers and fails everything in flight; safe when none runs.
void async_load_shutdown();
// The calling thread is a loader worker: it may free bitmaps but touch no renderer.
bool is_async_worker_thread();
// Workers started for a machine with `hardware_threads` threads: one less, 1 to 4.
int async_worker_count(unsigned hardware_threads);
}  // namespace detail
}  // namespace tv
