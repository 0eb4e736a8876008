// fences.cpp: fences, command allocators, the command queue and the GPU timeline on which
// submitted lists, signals, waits and presents run (at once, or when a test runs the manual GPU).
// On a device executor a list that runs is only submitted: a signal behind it completes its
// fence when the device's timeline passes the list, and a queue's wait passes once the signal
// it waits for has been submitted to the same device queue, which keeps their order.
#include "backends/d3d12/platform/layer_internal.h"

#include <algorithm>
#include <thread>

namespace tv::d3d12_layer::detail {
namespace {

// One step of the timeline. The raw pointers marked as internal references are taken by the queue
// method that builds the item and given back by release_item once it has run, so copying an item
// takes no reference of its own.
struct WorkItem {
    enum Kind { execute, signal, wait, present } kind = execute;
    QueueImpl* queue = nullptr;  // internal reference
    std::vector<std::shared_ptr<RecordedList>> lists;
    FenceImpl* fence = nullptr;  // internal reference
    UINT64 value = 0;
    SwapChainImpl* swap_chain = nullptr;
    ResourceImpl* buffer = nullptr;  // internal reference
    ResourceImpl* next = nullptr;    // the back buffer after it (internal reference)
    SDL_Window* window = nullptr;
    // For an execute, the submission's own number on its queue; for a signal, the number of the
    // latest submission before it, so observing that signal retires everything up to and including
    // this number.
    UINT64 seq = 0;
};

// Work handed to a queue whose completion has not been observed yet. It keeps the recorded lists
// alive and holds one count on each resource and allocator they name, until retire gives them
// back. The queue pointer carries no reference; forget_queue removes the entries when the queue
// goes.
struct Submission {
    QueueImpl* queue;
    UINT64 seq;
    std::vector<std::shared_ptr<RecordedList>> lists;
};

// Left behind when a signal completes its fence and used up by observe_fence. It links a fence
// value to the queue work that value proves finished.
struct SignalRecord {
    FenceImpl* fence;
    UINT64 value;
    QueueImpl* queue;
    UINT64 seq;  // the queue's submissions up to this one were done when it signalled
};

struct Timeline {
    // Held by drain for its whole run, so items from different threads never run interleaved. It
    // is recursive because running or settling work can lead back into drain on the same thread.
    std::recursive_mutex gpu;  // the GPU timeline itself
    std::mutex mutex;          // the lists below
    std::deque<WorkItem> items;
    std::deque<Submission> inflight;
    std::vector<SignalRecord> signals;
    // The last number given out per queue. An absent queue reads as 0, so the first submission
    // gets 1.
    std::map<QueueImpl*, UINT64> next_seq;
};

Timeline& timeline() {
    // Allocated and never deleted, so fences and queues destroyed late in process exit can still
    // reach it from their destructors.
    static Timeline* t = new Timeline;
    return *t;
}

// Undoes the counts ExecuteCommandLists took, one for one; a list submitted twice was counted
// twice and is retired twice. Callers collect submissions under the timeline mutex and call this
// after letting it go.
void retire(Submission& s) {
    for (auto& list : s.lists) {
        for (ResourceImpl* r : list->resources) --r->inflight;
        if (list->allocator) --list->allocator->inflight;
    }
    s.lists.clear();
}

// Must run without the timeline mutex: dropping the last reference can destroy a fence or queue,
// and their destructors lock that mutex through forget_signals and forget_queue.
void release_item(WorkItem& item) {
    if (item.fence) item.fence->release_internal();
    if (item.buffer) item.buffer->release_internal();
    if (item.next) item.next->release_internal();
    if (item.queue) item.queue->release_internal();
}

// Runs one item on the GPU timeline; false when it must wait (a queue wait not yet satisfied).
bool run_item(WorkItem& item) {
    switch (item.kind) {
    case WorkItem::execute: {
        const bool validating = validation_enabled();
        for (auto& list : item.lists) {
            if (validating) validate_states(*list);
            item.queue->device()->executor().execute(*list);
            if (validating) decay_states(*list);
        }
        return true;
    }
    case WorkItem::signal: {
        Executor& executor = item.queue->device()->executor();
        std::shared_ptr<DeviceTimeline> device = executor.timeline();
        // The signal belongs behind everything submitted so far. With 7 submitted and 5 reached,
        // it is parked at point 7 and update completes it once the device gets there; with no
        // timeline, or nothing outstanding, it completes at once.
        const std::uint64_t point = executor.submitted_point();
        // Behind a signal still on the device it completes after it, never before.
        if (device && (point > device->reached() || item.fence->device_signal_pending(0))) {
            item.fence->signal_at(item.value, point, std::move(device), item.queue, item.seq);
            return true;
        }
        {
            Timeline& t = timeline();
            std::lock_guard<std::mutex> lock(t.mutex);
            // Recorded before the value becomes visible, so whoever sees the fence complete can
            // already find which submissions to retire.
            t.signals.push_back({item.fence, item.value, item.queue, item.seq});
        }
        item.fence->complete(item.value);
        return true;
    }
    case WorkItem::wait:
        // drain tests the same condition before it takes a wait out of the list, so a wait
        // normally gets here only when it can pass.
        return item.fence->passes(item.value, item.queue->device()->executor().timeline().get());
    case WorkItem::present: {
        if (validation_enabled() &&
            (item.buffer->states.empty() || item.buffer->states[0] != D3D12_RESOURCE_STATE_PRESENT))
            reportf("Present: the back buffer is in state %s, not PRESENT.",
                    states_text(item.buffer->states.empty() ? D3D12_RESOURCE_STATE_COMMON
                                                            : item.buffer->states[0])
                        .c_str());
        // The next back buffer starts as the frame just shown, as a window keeps its contents,
        // unless the test asks flip-discard for poison.
        const bool poison = poison_back_buffers() && item.swap_chain->discards();
        // With a single back buffer, next is the buffer itself and there is nothing to carry over,
        // so null is passed just as in the poison case.
        item.queue->device()->executor().present(
            *item.buffer, item.window, poison || item.next == item.buffer ? nullptr : item.next);
        // Comes after the present, so the frame is handed over before its contents are
        // overwritten.
        if (poison) item.queue->device()->executor().poison(*item.buffer);
        return true;
    }
    }
    return true;
}

// Runs queued items in order, each queue stopping at a wait that cannot pass yet.
std::size_t drain(std::size_t max_items) {
    Timeline& t = timeline();
    std::lock_guard<std::recursive_mutex> gpu(t.gpu);
    std::size_t ran = 0;
    bool progress = true;
    // Each pass runs at most one item and then rescans from the front with an empty blocked list.
    // Given A wait, A execute, B signal, the first pass skips both A items and runs B's signal;
    // the next can let A's wait through if that signal satisfied it. The loop ends when a full
    // scan finds nothing runnable or max_items have run.
    while (progress && ran < max_items) {
        progress = false;
        std::vector<QueueImpl*> blocked;
        for (std::size_t i = 0;; ++i) {
            WorkItem item;
            {
                std::lock_guard<std::mutex> lock(t.mutex);
                if (i >= t.items.size()) break;
                WorkItem& candidate = t.items[i];
                // Later items of a blocked queue are passed over too, or they would overtake the
                // wait they were submitted behind.
                if (std::find(blocked.begin(), blocked.end(), candidate.queue) != blocked.end())
                    continue;
                if (candidate.kind == WorkItem::wait &&
                    !candidate.fence->passes(
                        candidate.value, candidate.queue->device()->executor().timeline().get())) {
                    // The wait stays in the list at its place and is tested again on the next pass
                    // or the next drain.
                    blocked.push_back(candidate.queue);
                    continue;
                }
                // Taken out under the lock but run outside it, because a signal locks the same
                // non-recursive mutex to record itself, and releasing references may do so as
                // well.
                item = std::move(candidate);
                t.items.erase(t.items.begin() + static_cast<std::ptrdiff_t>(i));
            }
            run_item(item);
            release_item(item);
            ++ran;
            progress = true;
            break;  // start again: the item may have unblocked an earlier wait
        }
    }
    return ran;
}

// Takes over the references already stored in the item. Unless queue work is held, the item may
// have run and been released before this returns, so callers must do all their bookkeeping first.
void submit(WorkItem item) {
    Timeline& t = timeline();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.items.push_back(std::move(item));
    }
    // The largest size_t, meaning no limit on the number of items.
    if (!queue_work_held()) drain(static_cast<std::size_t>(-1));
}

}  // namespace

std::recursive_mutex& gpu_mutex() { return timeline().gpu; }

// Retires the work that seeing this fence at this value proves finished. It first takes the
// matching signal records and keeps the highest number per queue, then removes that queue's
// submissions up to it. If submissions 1 and 2 came before a signal of 5 and submission 3 after
// it, observing 5 retires 1 and 2 and leaves 3 in flight.
void observe_fence(FenceImpl* fence, UINT64 value) {
    Timeline& t = timeline();
    std::vector<Submission> done;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        std::map<QueueImpl*, UINT64> upto;
        for (auto it = t.signals.begin(); it != t.signals.end();) {
            if (it->fence == fence && it->value <= value) {
                UINT64& u = upto[it->queue];
                u = std::max(u, it->seq);
                it = t.signals.erase(it);
            } else {
                ++it;
            }
        }
        if (upto.empty()) return;
        for (auto it = t.inflight.begin(); it != t.inflight.end();) {
            auto found = upto.find(it->queue);
            if (found != upto.end() && it->seq <= found->second) {
                done.push_back(std::move(*it));
                it = t.inflight.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Done after the lock is dropped, since retiring lets go of recorded lists and whatever they
    // own.
    for (Submission& s : done) retire(s);
}

// Tells whether a signal that would bring the fence to value is still on its way, either parked on
// a device or queued here behind other items.
bool signal_pending(FenceImpl* fence, UINT64 value) {
    if (fence->device_signal_pending(value)) return true;
    Timeline& t = timeline();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const WorkItem& item : t.items)
        if (item.kind == WorkItem::signal && item.fence == fence && item.value >= value)
            return true;
    return false;
}

// Records match fences by address, so a stale one could be taken for a new fence at the same
// place. Submissions only these records covered stay in flight until a later signal of their queue
// is observed or the queue goes.
void forget_signals(FenceImpl* fence) {
    Timeline& t = timeline();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto it = t.signals.begin(); it != t.signals.end();)
        it = it->fence == fence ? t.signals.erase(it) : it + 1;
}

// Called as the queue is destroyed: no later signal can retire its submissions, so all of them are
// retired now, observed or not.
void forget_queue(QueueImpl* queue) {
    Timeline& t = timeline();
    std::vector<Submission> done;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        for (auto it = t.inflight.begin(); it != t.inflight.end();) {
            if (it->queue == queue) {
                done.push_back(std::move(*it));
                it = t.inflight.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = t.signals.begin(); it != t.signals.end();)
            it = it->queue == queue ? t.signals.erase(it) : it + 1;
        // A new queue allocated at the same address must start counting from 1 again.
        t.next_seq.erase(queue);
    }
    for (Submission& s : done) retire(s);
}

// ---- Fence ----
FenceImpl::FenceImpl(DeviceImpl* device, UINT64 initial)
    : DeviceChild(device), completed_(initial) {}

FenceImpl::~FenceImpl() {
    forget_fence(this);
    forget_signals(this);
    // Signals the device never reached, or nobody polled for, still hold the queue reference taken
    // in signal_at.
    for (DeviceSignal& s : device_signals_) s.queue->release_internal();
}

HRESULT FenceImpl::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (iid_matches<IUnknown, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable, ID3D12Fence>(riid)) {
        AddRef();
        *out = static_cast<ID3D12Fence*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

UINT64 FenceImpl::GetCompletedValue() {
    // Device progress reaches the fence by polling, so a finished signal is picked up here before
    // the value is read.
    update();
    UINT64 v = completed_.load();
    // Uses the value about to be returned rather than a fresh read, so exactly what the caller
    // gets to see is what gets retired.
    observe_fence(this, v);
    return v;
}

HRESULT FenceImpl::SetEventOnCompletion(UINT64 value, HANDLE event) {
    log_callf("SetEventOnCompletion", "%llu", static_cast<unsigned long long>(value));
    if (HRESULT hr = injected("ID3D12Fence", "SetEventOnCompletion"); FAILED(hr)) return hr;
    if (!event) {
        // A null event makes the call itself wait: for a device, as long as it takes; for a
        // signal still queued or one from the CPU, until the watchdog gives up.
        auto give_up =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_watchdog_ms());
        for (;;) {
            update();
            if (completed_.load() >= value) break;
            // True means a device signal that reaches the value was found and waited for. The loop
            // then checks the fence again with a fresh watchdog period, so time spent on the
            // device does not count against it.
            if (wait_device(value, std::chrono::nanoseconds::max())) {
                give_up = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(wait_watchdog_ms());
                continue;
            }
            // With no signal on its way and no CPU signal ever made on this fence, nothing known
            // can raise the value, so the call fails now instead of sleeping until the watchdog.
            // One earlier CPU signal is enough to keep it polling, as another may follow.
            if (!signal_pending(this, value) && !cpu_signalled) {
                reportf("SetEventOnCompletion(%llu, null) waits for a value no queued signal "
                        "can reach.",
                        static_cast<unsigned long long>(value));
                return E_FAIL;
            }
            if (std::chrono::steady_clock::now() >= give_up) {
                reportf("SetEventOnCompletion(%llu, null) still waits after %u ms with no signal "
                        "submitted to a device that could end it; it is abandoned as a hang.",
                        static_cast<unsigned long long>(value),
                        static_cast<unsigned>(wait_watchdog_ms()));
                return E_FAIL;
            }
            // Neither a queued item nor a CPU signal wakes this thread, so it polls every
            // millisecond.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Observes the value asked for, not the current one: if the fence is already further on,
        // later work stays in flight until it is observed too.
        observe_fence(this, value);
        return S_OK;
    }
    if (!valid_event(event)) {
        report("SetEventOnCompletion was given a handle that is not an open event.");
        return E_INVALIDARG;
    }
    arm_event(event, this, value);
    return S_OK;
}

HRESULT FenceImpl::Signal(UINT64 value) {
    log_callf("ID3D12Fence::Signal", "%llu", static_cast<unsigned long long>(value));
    if (HRESULT hr = injected("ID3D12Fence", "Signal"); FAILED(hr)) return hr;
    // Never cleared in this function; it tells a blocking SetEventOnCompletion that the CPU may
    // raise this fence.
    cpu_signalled = true;
    complete(value);
    // Queue waits on this fence may pass now, and nothing else would restart them.
    if (!queue_work_held()) drain(static_cast<std::size_t>(-1));
    return S_OK;
}

// Stores the value as given, so a lower one moves the fence back. The store comes before the
// events so that a thread they wake reads the new value.
void FenceImpl::complete(UINT64 value) {
    completed_.store(value);
    fire_events(this, value);
}

void FenceImpl::signal_at(UINT64 value, std::uint64_t point,
                          std::shared_ptr<DeviceTimeline> timeline, QueueImpl* queue, UINT64 seq) {
    // The work item's own reference is dropped as soon as the signal has run, while the parked
    // signal needs the queue until update or the destructor is done with it.
    queue->add_internal();
    std::lock_guard<std::mutex> lock(signals_mutex_);
    device_signals_.push_back({value, point, std::move(timeline), queue, seq});
}

// Moves parked signals whose device has reached their point to completed, then does what follows
// from that: events, settling and queued work. Returns false if nothing finished, and then has no
// side effects.
bool FenceImpl::update() {
    std::vector<DeviceSignal> done;
    {
        std::lock_guard<std::mutex> lock(signals_mutex_);
        // One device's signals finish in the order submitted; a poll reads each device once.
        std::vector<std::pair<DeviceTimeline*, std::uint64_t>> reached;
        while (!device_signals_.empty()) {
            DeviceSignal& s = device_signals_.front();
            auto it = std::find_if(reached.begin(), reached.end(),
                                   [&](const auto& r) { return r.first == s.timeline.get(); });
            if (it == reached.end()) {
                reached.emplace_back(s.timeline.get(), s.timeline->reached());
                it = reached.end() - 1;
            }
            // Stops at the first unfinished signal, even if a later one on another device is done,
            // so values appear in the order they were signalled. With points 4, 6 and 9 on one
            // device that has reached 7, the first two complete.
            if (s.point > it->second) break;
            done.push_back(std::move(s));
            device_signals_.pop_front();
        }
        if (done.empty()) return false;
        // Seen complete by anyone only once what it retires is known, and never as pending
        // and not complete at once.
        Timeline& t = timeline();
        std::lock_guard<std::mutex> timeline_lock(t.mutex);
        for (const DeviceSignal& s : done) {
            t.signals.push_back({this, s.value, s.queue, s.seq});
            completed_.store(s.value);
        }
    }
    // Fired once per finished signal and outside both locks, so an event armed for an intermediate
    // value is served as well.
    for (const DeviceSignal& s : done) fire_events(this, s.value);
    {
        // What waited for the device to get here (frames to show) runs in timeline order.
        std::lock_guard<std::recursive_mutex> gpu(gpu_mutex());
        // Several finished signals can share a device; each timeline is settled once.
        std::vector<DeviceTimeline*> settled;
        for (const DeviceSignal& s : done)
            if (std::find(settled.begin(), settled.end(), s.timeline.get()) == settled.end()) {
                settled.push_back(s.timeline.get());
                s.timeline->settle();
            }
    }
    // Left until last because it may destroy the queue, whose destructor takes the timeline mutex.
    for (DeviceSignal& s : done) s.queue->release_internal();
    // A queue of another device may wait for what completed.
    if (!queue_work_held()) drain(static_cast<std::size_t>(-1));
    return true;
}

// Decides whether a queue wait may go ahead. Besides a completed value, a signal parked on the
// waiting queue's own device is enough, since work submitted later runs behind it there. A signal
// on another device gives no such order and must really complete; a null timeline accepts
// completed values only.
bool FenceImpl::passes(UINT64 value, const DeviceTimeline* timeline) {
    if (completed_.load() >= value) return true;
    std::lock_guard<std::mutex> lock(signals_mutex_);
    for (const DeviceSignal& s : device_signals_)
        if (s.value >= value && timeline && s.timeline.get() == timeline) return true;
    return false;
}

// As values are unsigned, passing 0 asks whether any signal at all is parked.
bool FenceImpl::device_signal_pending(UINT64 value) {
    std::lock_guard<std::mutex> lock(signals_mutex_);
    for (const DeviceSignal& s : device_signals_)
        if (s.value >= value) return true;
    return false;
}

// Waits for the first parked signal that reaches value: with 3, 5 and 8 parked, a wait for 4 stops
// at the point of 5. The result says only that there was such a signal; after a timeout the fence
// may still be short of value, so callers check again.
bool FenceImpl::wait_device(UINT64 value, std::chrono::nanoseconds timeout) {
    std::shared_ptr<DeviceTimeline> device;
    std::uint64_t point = 0;
    {
        std::lock_guard<std::mutex> lock(signals_mutex_);
        for (const DeviceSignal& s : device_signals_)
            if (s.value >= value) {
                device = s.timeline;
                point = s.point;
                break;
            }
    }
    if (!device) return false;
    // Waits on a shared copy with the lock released, so other threads can go on polling the fence
    // and parking signals.
    device->wait(point, timeout);
    update();
    return true;
}

// ---- Allocator ----
HRESULT AllocatorImpl::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (iid_matches<IUnknown, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable,
                    ID3D12CommandAllocator>(riid)) {
        AddRef();
        *out = static_cast<ID3D12CommandAllocator*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT AllocatorImpl::Reset() {
    log_call("ID3D12CommandAllocator::Reset");
    if (HRESULT hr = injected("ID3D12CommandAllocator", "Reset"); FAILED(hr)) return hr;
    if (recording.load() > 0) {
        report("ID3D12CommandAllocator::Reset while a command list is still recording into it.");
        return E_FAIL;
    }
    // This count falls only when the work is retired, which takes an observed fence value or the
    // end of the queue. Finished work nobody has checked for still blocks the reset.
    if (inflight.load() > 0) {
        report("ID3D12CommandAllocator::Reset while the GPU may still execute its commands (its "
               "fence has not been seen complete).");
        return E_FAIL;
    }
    return S_OK;
}

// ---- Queue ----
QueueImpl::QueueImpl(DeviceImpl* device, const D3D12_COMMAND_QUEUE_DESC& desc)
    : DeviceChild(device), desc_(desc) {}

QueueImpl::~QueueImpl() { forget_queue(this); }

HRESULT QueueImpl::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (iid_matches<IUnknown, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable, ID3D12CommandQueue>(
            riid)) {
        AddRef();
        *out = static_cast<ID3D12CommandQueue*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// Checks every entry before anything is numbered, counted or queued, so one bad list drops the
// whole call and leaves nothing to undo.
void QueueImpl::ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) {
    log_callf("ExecuteCommandLists", "%u", count);
    if (count > 0 && !lists) {
        report("ExecuteCommandLists: null list array.");
        return;
    }
    WorkItem item;
    item.kind = WorkItem::execute;
    for (UINT i = 0; i < count; ++i) {
        CommandListImpl* list = as_command_list(lists[i]);
        if (!list) {
            reportf("ExecuteCommandLists: entry %u is not a command list of this layer.", i);
            return;
        }
        if (list->is_open()) {
            reportf("ExecuteCommandLists: command list %u is still open (Close it first); nothing "
                    "is executed.",
                    i);
            return;
        }
        if (list->GetType() != desc_.Type) {
            reportf("ExecuteCommandLists: command list %u has another type than the queue.", i);
            return;
        }
        auto recorded = list->recorded();
        if (!recorded) continue;  // closed after a failed Reset: nothing to run
        for (ResourceImpl* r : recorded->resources) {
            // Only reported; the list is still submitted.
            if (r->publicly_released())
                reportf("ExecuteCommandLists: command list %u uses a resource that was already "
                        "released.",
                        i);
        }
        item.lists.push_back(std::move(recorded));
    }
    Timeline& t = timeline();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        // An empty call takes a number as well, which does no harm because numbers only need to
        // rise.
        item.seq = ++t.next_seq[this];
        // The item and the submission share the recorded lists: the item's share ends once it has
        // run, the submission's when its completion is observed.
        Submission s{this, item.seq, item.lists};
        // Counted before submit, which may run the work and let a later signal retire it; the
        // counts must be there to be taken back.
        for (auto& list : s.lists) {
            for (ResourceImpl* r : list->resources) ++r->inflight;
            if (list->allocator) ++list->allocator->inflight;
        }
        t.inflight.push_back(std::move(s));
    }
    add_internal();
    item.queue = this;
    submit(std::move(item));
}

HRESULT QueueImpl::Signal(ID3D12Fence* fence, UINT64 value) {
    log_callf("Signal", "%llu", static_cast<unsigned long long>(value));
    if (HRESULT hr = injected("ID3D12CommandQueue", "Signal"); FAILED(hr)) return hr;
    auto* f = dynamic_cast<FenceImpl*>(fence);
    if (!f) {
        report("ID3D12CommandQueue::Signal: not a fence of this layer.");
        return E_INVALIDARG;
    }
    WorkItem item;
    item.kind = WorkItem::signal;
    f->add_internal();
    item.fence = f;
    item.value = value;
    {
        Timeline& t = timeline();
        std::lock_guard<std::mutex> lock(t.mutex);
        // Read now rather than when the signal runs, so work submitted later while the queue is
        // held is not counted as covered. After two submissions this is 2; before the first it is
        // 0, which retires nothing.
        item.seq = t.next_seq[this];
    }
    add_internal();
    item.queue = this;
    submit(std::move(item));
    return S_OK;
}

// Does not block the caller. If the value is not there yet, the item stays in the timeline and
// holds back this queue's later items only.
HRESULT QueueImpl::Wait(ID3D12Fence* fence, UINT64 value) {
    log_callf("Wait", "%llu", static_cast<unsigned long long>(value));
    if (HRESULT hr = injected("ID3D12CommandQueue", "Wait"); FAILED(hr)) return hr;
    auto* f = dynamic_cast<FenceImpl*>(fence);
    if (!f) return E_INVALIDARG;
    WorkItem item;
    item.kind = WorkItem::wait;
    f->add_internal();
    item.fence = f;
    item.value = value;
    add_internal();
    item.queue = this;
    submit(std::move(item));
    return S_OK;
}

// Presents share the queue's order, so a frame is shown after the lists submitted before it. A
// null next means there is no following buffer to carry the picture into.
void QueueImpl::enqueue_present(SwapChainImpl* swap_chain, ResourceImpl* buffer, SDL_Window* window,
                                ResourceImpl* next) {
    WorkItem item;
    item.kind = WorkItem::present;
    item.swap_chain = swap_chain;  // the swap chain waits for its presents before it goes
    buffer->add_internal();
    item.buffer = buffer;
    if (next) {
        next->add_internal();
        item.next = next;
    }
    item.window = window;
    add_internal();
    item.queue = this;
    submit(std::move(item));
}

// Runs items even while queue work is held, which is how a manually driven timeline moves on.
// Returns how many ran, which is below max_items when the rest are blocked or the list is empty.
std::size_t run_timeline(std::size_t max_items) { return drain(max_items); }

// Counts waits that are blocked and the items behind them, but not an item that is running, as
// drain removes it first.
std::size_t timeline_items() {
    Timeline& t = timeline();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.items.size();
}

}  // namespace tv::d3d12_layer::detail
