// async_load.cpp: the asynchronous loader: a small pool of workers that read files into memory,
// and the main-thread pump that moves their results to the GPU under a per-frame byte budget.
#include "assets/async_load.h"
#include "assets/async_job.h"

#include "assets/dds.h"
#include "assets/model3d.h"
#include "core/error_internal.h"
#include "core/load_stop.h"
#include "core/resource.h"
#include "fx3d/surface3d.h"
#include "fx3d/surface3d_internal.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tv {
namespace detail {

namespace {
using JobPtr = std::shared_ptr<AsyncJob>;

thread_local bool t_worker = false;

struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::thread> workers;
    std::deque<JobPtr> queue;
    std::vector<JobPtr> loaded;
    std::vector<JobPtr> uploading;  // main thread only
    std::vector<JobPtr> registry;
    bool stopping = false;
    uint64_t upload_budget = 8388608;
    // Main thread only: how long recent uploads took per byte, smoothed; 0 until one is timed.
    double upload_ns_per_byte = 0.0;

    // Threads still running at exit would end the process; their results are left to the OS.
    ~Pool() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            threads.swap(workers);
        }
        set_loads_stopping(true);
        wake.notify_all();
        for (std::thread& t : threads) t.join();
    }
};

Pool& pool() {
    static Pool p;
    return p;
}

void unregister(Pool& p, const AsyncJob* job) {
    p.registry.erase(std::remove_if(p.registry.begin(), p.registry.end(),
                                    [job](const JobPtr& j) { return j.get() == job; }),
                     p.registry.end());
}

// Main thread, under the pool lock where the job is shared.
void destroy_results(AsyncJob& job) {
    destroy_model(job.model);
    job.model = nullptr;
    destroy_bitmap(job.bitmap);
    job.bitmap = nullptr;
    job.meshes.clear();
}

void invert_pixels(Bitmap& b, int floor_value) {
    const int floor_byte = std::clamp(floor_value, 0, 255);
    for (size_t i = 0; i + 3 < b.pixels.size(); i += 4)
        for (size_t c = 0; c < 3; ++c)
            b.pixels[i + c] = static_cast<uint8_t>(std::max(255 - b.pixels[i + c], floor_byte));
}

bool has_dds_name(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.size() - dot != 4) return false;
    std::string ext = path.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext == ".dds";
}

// Reads the job's file into memory; no renderer call.
void load_job(AsyncJob& job) {
    if (job.is_model) {
        set_mesh_cpu_data_retained(job.retain_mesh_cpu_data);
        DeferredMeshScope scope(job.meshes);
        job.model = load_model(job.path);
        return;
    }
    if (has_dds_name(job.path)) {
        DdsOptions dds;
        dds.max_size = 0;
        dds.filter = true;
        dds.anisotropy = 1.0f;
        dds.keep_compressed = false;
        job.bitmap = load_dds(job.path, dds);
    } else {
        job.bitmap = load_bitmap(job.path);
    }
    if (!job.bitmap) return;
    // A third-party decode cannot be stopped midway; what follows it can.
    if (load_stop_requested()) {
        destroy_bitmap(job.bitmap);
        job.bitmap = nullptr;
        set_error(load_stopped_text);
        return;
    }
    if (job.options.invert && !job.bitmap->pixels.empty())
        invert_pixels(*job.bitmap, job.options.invert_floor);
    job.bitmap->filter = job.options.filter ? 1 : 0;
    job.bitmap->anisotropy = job.options.anisotropy;
    job.bitmap->mipmaps = job.options.mipmaps ? 1 : 0;
}

void worker_loop() {
    Pool& p = pool();
    for (;;) {
        JobPtr job;
        {
            std::unique_lock<std::mutex> lock(p.mutex);
            p.wake.wait(lock, [&p] { return p.stopping || !p.queue.empty(); });
            if (p.stopping) return;
            job = std::move(p.queue.front());
            p.queue.pop_front();
            if (job->cancel_requested.load(std::memory_order_acquire)) {
                job->fail("The load was cancelled");
                unregister(p, job.get());
                continue;
            }
        }
        job->state.store(AsyncJob::Loading, std::memory_order_release);
        clear_error();
        std::string caught;
        // An exception escaping a worker would end the process.
        try {
            // The library's own decoders give up once the job is cancelled or the pool stops.
            LoadStopScope stop_scope(&job->cancel_requested);
            load_job(*job);
        } catch (const std::bad_alloc&) {
            caught = "Out of memory";
        } catch (const std::exception& e) {
            caught = e.what();
        } catch (...) {
            caught = "Unable to load " + job->path;
        }
        if (!caught.empty()) {
            // What the loader made before it threw is unreachable from here; the meshes it
            // recorded may already be freed.
            job->model = nullptr;
            job->bitmap = nullptr;
        }
        std::lock_guard<std::mutex> lock(p.mutex);
        if (job->model || job->bitmap) {
            job->state.store(AsyncJob::Loaded, std::memory_order_release);
            p.loaded.push_back(std::move(job));
            continue;
        }
        job->meshes.clear();
        std::string message = !caught.empty() ? caught : last_error();
        if (message.empty()) message = "Unable to load " + job->path;
        // A decoder that gave up says why the load ended, as a job that never started would.
        if (message == load_stopped_text)
            message = p.stopping ? "Graphics shut down before the load finished"
                                 : "The load was cancelled";
        job->fail(message);
        unregister(p, job.get());
    }
}

void worker_main() {
    t_worker = true;
#ifdef __linux__
    // Below the frame loop's priority: decoding in the background must not take its time.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
#endif
    worker_loop();
    // SDL keeps each thread's error text in storage it frees only for threads it started.
    SDL_TLSCleanup();
}

AsyncHandle submit(JobPtr job) {
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.workers.empty()) {
            const int n = async_worker_count(std::thread::hardware_concurrency());
            try {
                for (int i = 0; i < n; ++i) p.workers.emplace_back(worker_main);
            } catch (const std::exception&) {
                // Fewer workers still serve the queue; none cannot.
                if (p.workers.empty()) {
                    job->fail("Unable to start the loader threads");
                    return AsyncHandle(std::move(job));
                }
            }
        }
        p.registry.push_back(job);
        p.queue.push_back(job);
    }
    p.wake.notify_one();
    return AsyncHandle(std::move(job));
}

// Takes `cost` from what is left of the pump's budget.
void charge(uint64_t& left, uint64_t cost) { left = cost >= left ? 0 : left - cost; }

using Clock = std::chrono::steady_clock;

// The time side of a pump: with a deadline, an upload after the first waits for a later pump
// when it is expected to end past the deadline. A driver's upload can cost far more than a
// copy (fresh texture memory, page faults): several in one frame made it miss its period.
struct PumpClock {
    bool timed = false;
    Clock::time_point deadline;
    double& ns_per_byte;

    // Whether an upload of `cost` bytes may still start in this pump.
    bool fits(uint64_t cost) const {
        if (!timed) return true;
        const auto expected = std::chrono::nanoseconds(
            static_cast<int64_t>(std::min(static_cast<double>(cost) * ns_per_byte, 1e15)));
        return Clock::now() + expected <= deadline;
    }
    // Learns from an upload of `cost` bytes that started at `start`.
    void record(uint64_t cost, Clock::time_point start) {
        if (cost == 0) return;
        const double ns = static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        const double rate = ns / static_cast<double>(cost);
        ns_per_byte = ns_per_byte == 0.0 ? rate : 0.75 * ns_per_byte + 0.25 * rate;
    }
};

uint64_t bitmap_cost(const Bitmap* b) {
    return b ? static_cast<uint64_t>(std::max(b->w, 0)) * static_cast<uint64_t>(std::max(b->h, 0)) *
                   4
             : 0;
}

// Skinning computed on the worker could not be uploaded there: send it now that the meshes
// exist, so the model shows the same pose as one loaded on the main thread.
void upload_skinned_vertices(Model& m) {
    for (const ModelSkinBinding& binding : m.skin_bindings) {
        if (binding.part < 0 || static_cast<size_t>(binding.part) >= m.parts.size()) continue;
        Mesh* mesh = m.parts[static_cast<size_t>(binding.part)].mesh;
        if (!mesh || binding.skinned_vertices.empty()) continue;
        update_mesh_vertices(mesh, binding.skinned_vertices);
    }
}

// Uploads what the budget allows of one model job. False when the walk must stop.
bool pump_model(AsyncJob& job, uint64_t& left, bool& uploaded, PumpClock& clock) {
    Model& m = *job.model;
    bool first = true;
    while (job.mesh_cursor < job.meshes.size()) {
        if (first && left == 0 && uploaded) return false;
        first = false;
        const DeferredMesh& d = job.meshes[static_cast<size_t>(job.mesh_cursor)];
        const uint64_t cost = d.mesh ? static_cast<uint64_t>(d.mesh->vertices.size()) * 80 +
                                           static_cast<uint64_t>(d.mesh->indices.size()) * 4
                                     : 0;
        if (uploaded && !clock.fits(cost)) return false;
        charge(left, cost);
        uploaded = true;
        const Clock::time_point start = Clock::now();
        const bool ok = upload_deferred_mesh(d);
        clock.record(cost, start);
        if (!ok) {
            const std::string message = last_error();
            destroy_results(job);
            job.fail(message);
            job.finished = true;
            return true;
        }
        ++job.mesh_cursor;
        if (job.mesh_cursor == job.meshes.size()) upload_skinned_vertices(m);
        if (job.mesh_cursor < job.meshes.size() && left == 0) return false;
    }
    first = true;
    while (job.texture_cursor < m.textures.size()) {
        if (first && left == 0 && uploaded) return false;
        first = false;
        Bitmap* t = m.textures[static_cast<size_t>(job.texture_cursor)];
        const uint64_t cost = bitmap_cost(t);
        if (uploaded && !clock.fits(cost)) return false;
        charge(left, cost);
        uploaded = true;
        const Clock::time_point start = Clock::now();
        const bool ok = upload_bitmap(t);
        clock.record(cost, start);
        if (!ok) {
            destroy_results(job);
            job.fail("Unable to upload a model texture to the graphics backend");
            job.finished = true;
            return true;
        }
        ++job.texture_cursor;
        if (job.texture_cursor < m.textures.size() && left == 0) return false;
    }
    job.state.store(AsyncJob::Ready, std::memory_order_release);
    job.finished = true;
    return true;
}
}  // namespace

std::shared_ptr<AsyncJob> async_job_of(const AsyncHandle& handle) { return handle.job; }

size_t async_loads_in_memory() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.loaded.size();
}

int async_worker_count(unsigned hardware_threads) {
    const long long n = static_cast<long long>(hardware_threads) - 1;
    return static_cast<int>(std::clamp<long long>(n, 1, 4));
}

bool is_async_worker_thread() { return t_worker; }

namespace {
void pump(uint64_t budget, PumpClock& clock) {
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.loaded.empty() && p.uploading.empty()) return;
        p.uploading.insert(p.uploading.end(), p.loaded.begin(), p.loaded.end());
        p.loaded.clear();
    }
    uint64_t left = budget;
    bool uploaded = false;
    for (const JobPtr& jp : p.uploading) {
        AsyncJob& job = *jp;
        if (job.cancel_requested.load(std::memory_order_acquire)) {
            {
                std::lock_guard<std::mutex> lock(p.mutex);
                destroy_results(job);
            }
            job.fail("The load was cancelled");
            job.finished = true;
            continue;
        }
        if (!job.is_model) {
            if (left == 0 && uploaded) break;
            const uint64_t cost = bitmap_cost(job.bitmap);
            if (uploaded && !clock.fits(cost)) break;
            charge(left, cost);
            uploaded = true;
            const Clock::time_point start = Clock::now();
            const bool ok = upload_bitmap(job.bitmap);
            clock.record(cost, start);
            if (ok) {
                job.state.store(AsyncJob::Ready, std::memory_order_release);
            } else {
                std::lock_guard<std::mutex> lock(p.mutex);
                destroy_results(job);
                job.fail("Unable to upload the texture to the graphics backend");
            }
            job.finished = true;
            continue;
        }
        if (!pump_model(job, left, uploaded, clock)) break;
    }
    std::lock_guard<std::mutex> lock(p.mutex);
    for (const JobPtr& jp : p.uploading)
        if (jp->finished && jp->state.load(std::memory_order_relaxed) == AsyncJob::Failed)
            unregister(p, jp.get());
    p.uploading.erase(std::remove_if(p.uploading.begin(), p.uploading.end(),
                                     [](const JobPtr& j) { return j->finished; }),
                      p.uploading.end());
}

uint64_t current_budget() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.upload_budget;
}
}  // namespace

void pump_async_loads() { pump_async_loads(current_budget()); }

void pump_async_loads(uint64_t budget) {
    PumpClock clock{false, Clock::time_point(), pool().upload_ns_per_byte};
    pump(budget, clock);
}

void pump_async_loads_until(std::chrono::steady_clock::time_point deadline) {
    PumpClock clock{true, deadline, pool().upload_ns_per_byte};
    pump(current_budget(), clock);
}

void async_load_shutdown() {
    Pool& p = pool();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.workers.empty() && p.registry.empty()) return;
        p.stopping = true;
        threads.swap(p.workers);
    }
    // Decodes in flight stop at their next check; each worker then finishes no other job.
    set_loads_stopping(true);
    p.wake.notify_all();
    for (std::thread& t : threads) t.join();
    set_loads_stopping(false);

    std::lock_guard<std::mutex> lock(p.mutex);
    for (const JobPtr& job : p.registry) {
        destroy_results(*job);
        if (job->state.load(std::memory_order_relaxed) != AsyncJob::Failed)
            job->fail("Graphics shut down before the load finished");
    }
    p.registry.clear();
    p.queue.clear();
    p.loaded.clear();
    p.uploading.clear();
    p.stopping = false;
}
}  // namespace detail

using detail::AsyncJob;

AsyncHandle::AsyncHandle(std::shared_ptr<AsyncJob> j) : job(std::move(j)) {}

AsyncHandle::~AsyncHandle() { cancel(); }

AsyncHandle::AsyncHandle(AsyncHandle&& other) noexcept : job(std::move(other.job)) {}

AsyncHandle& AsyncHandle::operator=(AsyncHandle&& other) noexcept {
    if (this != &other) {
        cancel();
        job = std::move(other.job);
    }
    return *this;
}

bool AsyncHandle::valid() const {
    return job && job->state.load(std::memory_order_acquire) != AsyncJob::Released;
}

bool AsyncHandle::ready() const {
    return job && job->state.load(std::memory_order_acquire) == AsyncJob::Ready;
}

bool AsyncHandle::failed() const {
    return job && job->state.load(std::memory_order_acquire) == AsyncJob::Failed;
}

std::string AsyncHandle::error() const {
    // The acquire pairs with the release that published Failed after the text was written.
    if (!failed()) return std::string();
    return job->error;
}

void* AsyncHandle::take_result() {
    if (!ready()) return nullptr;
    detail::Pool& p = detail::pool();
    void* result = nullptr;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        result = job->is_model ? static_cast<void*>(job->model) : static_cast<void*>(job->bitmap);
        job->model = nullptr;
        job->bitmap = nullptr;
        job->meshes.clear();
        job->state.store(AsyncJob::Released, std::memory_order_release);
        detail::unregister(p, job.get());
    }
    job.reset();
    return result;
}

Bitmap* AsyncHandle::take_bitmap() {
    if (!job || job->is_model) return nullptr;
    return static_cast<Bitmap*>(take_result());
}

Model* AsyncHandle::take_model() {
    if (!job || !job->is_model) return nullptr;
    return static_cast<Model*>(take_result());
}

void AsyncHandle::cancel() {
    if (!job) return;
    job->cancel_requested.store(true, std::memory_order_release);
    if (job->state.load(std::memory_order_acquire) == AsyncJob::Ready) {
        detail::Pool& p = detail::pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        detail::destroy_results(*job);
        job->state.store(AsyncJob::Released, std::memory_order_release);
        detail::unregister(p, job.get());
    }
    job.reset();
}

bool AsyncHandle::wait() {
    if (!job) return false;
    for (;;) {
        if (ready()) return true;
        if (failed()) return false;
        detail::pump_async_loads(std::numeric_limits<uint64_t>::max());
        if (ready()) return true;
        if (failed()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

AsyncHandle load_bitmap_async(const std::string& path, const AsyncBitmapOptions& options) {
    auto job = std::make_shared<AsyncJob>();
    job->path = path;
    job->options = options;
    return detail::submit(std::move(job));
}

AsyncHandle load_model_async(const std::string& path) {
    auto job = std::make_shared<AsyncJob>();
    job->is_model = true;
    job->path = path;
    job->retain_mesh_cpu_data = mesh_cpu_data_retained();
    return detail::submit(std::move(job));
}

uint64_t async_loads_pending() {
    detail::Pool& p = detail::pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    uint64_t n = 0;
    for (const auto& job : p.registry) {
        const int s = job->state.load(std::memory_order_acquire);
        if (s == AsyncJob::Queued || s == AsyncJob::Loading || s == AsyncJob::Loaded) ++n;
    }
    return n;
}

void set_async_upload_budget(uint64_t bytes) {
    detail::Pool& p = detail::pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.upload_budget = bytes;
}
}  // namespace tv
