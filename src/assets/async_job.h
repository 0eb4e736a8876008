// async_job.h: one asynchronous load, shared by its handle, the queue and the pool's lists.
#pragma once

#include "assets/async_load.h"
#include "fx3d/surface3d_internal.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace tv::detail {

struct AsyncJob {
    enum State : int { Queued = 0, Loading = 1, Loaded = 2, Ready = 3, Failed = 4, Released = 5 };

    bool is_model = false;
    std::string path;
    AsyncBitmapOptions options;
    bool retain_mesh_cpu_data = false;
    std::atomic<int> state{Queued};
    std::atomic<bool> cancel_requested{false};
    std::string error;  // written once, before `state` becomes Failed (release)
    Bitmap* bitmap = nullptr;
    Model* model = nullptr;
    std::vector<DeferredMesh> meshes;
    uint64_t mesh_cursor = 0;
    uint64_t texture_cursor = 0;
    bool finished = false;  // the pump is done with it (main thread only)

    void fail(const std::string& message) {
        error = message;
        state.store(Failed, std::memory_order_release);
    }
};

// The job a handle holds (null for an empty handle): lets tests watch a job after its handle
// let go of it.
std::shared_ptr<AsyncJob> async_job_of(const AsyncHandle& handle);
// Jobs loaded by a worker that no pump has taken over yet.
size_t async_loads_in_memory();

}  // namespace tv::detail
