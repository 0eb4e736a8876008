// win32_events.cpp: Win32 events and waits for the layer; fence completions arm and set them.
#include "backends/d3d12/platform/layer_internal.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

namespace tv::d3d12_layer::detail {
namespace {

// Win32 events are built here from a mutex and a condition variable each, with one registry that
// knows which handles are open and which events wait for a fence value. arm_event ties an event to
// a fence value, fire_events sets the events whose value has been reached, and WaitForSingleObject
// waits on the event while also waiting on the device behind its last armed fence. Where both
// locks are held, the registry's mutex is taken before the event's.
struct Event {
    std::mutex mutex;
    std::condition_variable cv;
    // A manual-reset event stays signalled until ResetEvent; otherwise a successful wait clears
    // it.
    bool manual_reset = false;
    bool signalled = false;
    FenceImpl* armed_fence = nullptr;  // the last fence value armed on this event
    UINT64 armed_value = 0;
};

// One event can have several entries, since arming it again adds one and leaves the earlier ones
// pending.
struct Armed {
    Event* event;
    FenceImpl* fence;
    UINT64 value;
};

struct Registry {
    std::mutex mutex;
    std::unordered_set<Event*> events;
    std::vector<Armed> armed;
};

Registry& registry() {
    // Allocated and never destroyed, so calls made while statics are being torn down still find
    // it.
    static Registry* r = new Registry;
    return *r;
}

thread_local DWORD last_error = 0;

// The handle is only looked up by address, not dereferenced, so a closed or foreign one gives
// null.
Event* find_event(HANDLE handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto* event = static_cast<Event*>(handle);
    return r.events.count(event) ? event : nullptr;
}

void set_event(Event* event) {
    {
        // The flag changes under the mutex, so a waiter cannot test it, miss the change and then
        // sleep through the notification. The caller must not already hold this mutex.
        std::lock_guard<std::mutex> lock(event->mutex);
        event->signalled = true;
    }
    event->cv.notify_all();
}

}  // namespace

bool valid_event(HANDLE handle) { return find_event(handle) != nullptr; }

void arm_event(HANDLE handle, FenceImpl* fence, UINT64 value) {
    Registry& r = registry();
    Event* event = static_cast<Event*>(handle);
    bool now = false;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.events.count(event)) return;
        {
            std::lock_guard<std::mutex> event_lock(event->mutex);
            event->armed_fence = fence;
            event->armed_value = value;
        }
        // Tested under the registry's mutex, which fire_events also takes, so a completion cannot
        // slip between the test and the push. With the fence at 5, arming 5 sets the event at
        // once, while arming 6 leaves an entry for fire_events.
        if (fence->value() >= value)
            now = true;
        else
            r.armed.push_back({event, fence, value});
    }
    if (now) set_event(event);
}

void fire_events(FenceImpl* fence, UINT64 value) {
    Registry& r = registry();
    std::vector<Event*> due;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Each entry fires once and is removed. With entries for 3, 5 and 8, reaching 5 fires the
        // first two and keeps 8.
        for (auto it = r.armed.begin(); it != r.armed.end();) {
            if (it->fence == fence && it->value <= value) {
                due.push_back(it->event);
                it = r.armed.erase(it);
            } else {
                ++it;
            }
        }
        // The registry stays locked here because CloseHandle needs that lock before it deletes an
        // event, so no due pointer can go stale.
        for (Event* event : due) set_event(event);
    }
}

// A fence that goes away takes its armed events' hopes with it.
void forget_fence(FenceImpl* fence) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.armed.begin(); it != r.armed.end();)
        it = it->fence == fence ? r.armed.erase(it) : it + 1;
    // Events whose entry has already fired still point at the fence, so each open event is
    // checked; a later wait would otherwise call into a fence that is gone.
    for (Event* event : r.events) {
        std::lock_guard<std::mutex> event_lock(event->mutex);
        if (event->armed_fence == fence) event->armed_fence = nullptr;
    }
}

}  // namespace tv::d3d12_layer::detail

using namespace tv::d3d12_layer::detail;

HANDLE CreateEventA(const SECURITY_ATTRIBUTES*, BOOL manual_reset, BOOL initial_state, LPCSTR) {
    log_call("CreateEventA");
    if (FAILED(injected("Win32", "CreateEventA"))) {
        last_error = 8;  // not enough memory
        return nullptr;
    }
    auto* event = new Event;
    event->manual_reset = manual_reset != 0;
    event->signalled = initial_state != 0;
    Registry& r = registry();
    // The event must be registered before its handle is returned, as the other calls accept only
    // registered ones.
    std::lock_guard<std::mutex> lock(r.mutex);
    r.events.insert(event);
    return event;
}

BOOL SetEvent(HANDLE handle) {
    Event* event = find_event(handle);
    if (!event) return FALSE;
    set_event(event);
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    Event* event = find_event(handle);
    if (!event) return FALSE;
    std::lock_guard<std::mutex> lock(event->mutex);
    // Armed entries stay pending, so a fence can set the event again after this.
    event->signalled = false;
    return TRUE;
}

// Polls the armed fence, takes the event if it is set, and otherwise loops at `wait` until it is
// set or time runs out. A successful wait passes the last armed fence and value to observe_fence.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    Event* event = find_event(handle);
    if (!event) {
        report("WaitForSingleObject was given a handle that is not an open event.");
        last_error = 6;  // invalid handle
        return WAIT_FAILED;
    }
    FenceImpl* fence = nullptr;
    UINT64 value = 0;
    {
        // A device that has finished the work sets the event now, even for a wait of no time.
        FenceImpl* armed = nullptr;
        {
            std::lock_guard<std::mutex> lock(event->mutex);
            armed = event->signalled ? nullptr : event->armed_fence;
        }
        // Called with the event's mutex released, because a completion found here sets the event
        // and set_event locks that mutex.
        if (armed) armed->update();
    }
    {
        std::lock_guard<std::mutex> lock(event->mutex);
        if (event->signalled) {
            if (!event->manual_reset) event->signalled = false;
            fence = event->armed_fence;
            value = event->armed_value;
        } else if (milliseconds == 0) {
            return WAIT_TIMEOUT;
        } else {
            fence = event->armed_fence;
            value = event->armed_value;
            goto wait;
        }
    }
    if (fence) observe_fence(fence, value);
    return WAIT_OBJECT_0;

wait:
    // A wait for a fence value that nothing queued will ever reach would hang the program.
    if (milliseconds == INFINITE && fence && fence->value() < value && !fence->cpu_signalled &&
        !signal_pending(fence, value)) {
        reportf("WaitForSingleObject waits for fence value %llu, which no queued signal can "
                "reach (the fence has completed %llu).",
                static_cast<unsigned long long>(value),
                static_cast<unsigned long long>(fence->value()));
        last_error = 1460;  // timeout: it would never end
        return WAIT_FAILED;
    }
    // Without a time-out, a fence value a device is working towards is waited for however long
    // the device takes (a lost device completes it); the watchdog counts only the time spent
    // with nothing submitted that could set the event.
    DWORD limit = milliseconds;
    const bool watchdog = milliseconds == INFINITE;
    if (watchdog) limit = wait_watchdog_ms();
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    std::unique_lock<std::mutex> lock(event->mutex);
    bool got = event->signalled;
    while (!got) {
        // Read again on each pass: the lock is dropped during device waits, when another thread
        // may arm the event anew or forget_fence may clear the pointer.
        FenceImpl* armed = event->armed_fence;
        const UINT64 armed_value = event->armed_value;
        if (watchdog && armed) {
            lock.unlock();
            const bool on_device = armed->wait_device(armed_value, std::chrono::nanoseconds::max());
            lock.lock();
            if (on_device) {
                got = event->signalled;
                // Time spent on the device does not count. With a limit of 5000 ms, a device wait
                // of 20 seconds still leaves the full 5000 ms afterwards.
                give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
                continue;
            }
        }
        const auto left = give_up - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        // A fence that a device completes is waited for on the device; it sets the event.
        lock.unlock();
        const bool on_device = armed && armed->wait_device(armed_value, left);
        lock.lock();
        if (on_device) {
            got = event->signalled;
            continue;
        }
        // Sleeps at most 10 ms at a time, so the loop can notice a newly armed fence or newly
        // submitted work. With 25 ms left and no signal, it sleeps about 10, 10 and 5 ms before
        // giving up.
        got = event->cv.wait_for(
            lock,
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)),
            [event] { return event->signalled; });
    }
    if (!got) {
        lock.unlock();
        if (watchdog) {
            reportf("WaitForSingleObject without a time-out still waits after %u ms with no "
                    "signal submitted to a device that could end it; it is abandoned as a hang.",
                    static_cast<unsigned>(limit));
            last_error = 1460;  // timeout
            return WAIT_FAILED;
        }
        return WAIT_TIMEOUT;
    }
    // The lock has been held since the flag was seen set, so one signal of an auto-reset event
    // releases only one waiter.
    if (!event->manual_reset) event->signalled = false;
    fence = event->armed_fence;
    value = event->armed_value;
    lock.unlock();
    if (fence) observe_fence(fence, value);
    return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE handle) {
    Registry& r = registry();
    Event* event = static_cast<Event*>(handle);
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Erasing is both the validity test and the claim to delete, so of two threads closing the
        // same handle only one goes on.
        if (!r.events.erase(event)) {
            last_error = 6;
            return FALSE;
        }
        // Entries go under the same lock, before the delete, or fire_events would set a freed
        // event.
        for (auto it = r.armed.begin(); it != r.armed.end();)
            it = it->event == event ? r.armed.erase(it) : it + 1;
    }
    delete event;
    return TRUE;
}

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD error) { last_error = error; }
