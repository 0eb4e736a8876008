// vk_executor_timeline.cpp: the Vulkan executor's device timeline: submissions in order, waits
// for a point, the loss of the device, and what is retired or shown once a point is reached.
#include "backends/d3d12/platform/vk_executor.h"

#include "platform_support/vk_check.h"

#include <algorithm>
#include <limits>

namespace tv::d3d12_layer::detail::vk {

namespace {

// Numbers the submissions to the device's queue and uses those numbers to tell when work is done.
// A successful submit signals the next value on the timeline semaphore `progress`, which reached
// reads and wait blocks on. Destroyers given to retire are queued under the last submitted number,
// and collect runs them once that number is reached. After a loss, reached answers `every_point`,
// so whatever is queued falls due. `retire_mutex` guards both the queue and the settlers.
constexpr std::uint64_t every_point = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// A device that is lost finishes nothing more: it reads as past every point, as the fences of a
// removed Direct3D 12 device do, and says why once.
void DeviceState::mark_lost(VkResult result) {
    if (lost.load()) return;
    // Whatever was submitted has run, or never will (a lost device ends the wait at once):
    // nothing it may still read is freed under it once every point reads as reached.
    const std::uint64_t point = submitted.load();
    VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &progress;
    wi.pValues = &point;
    vkWaitSemaphores(device, &wi, UINT64_MAX);
    // Two threads can both get past the first check and wait; the exchange lets just one of them
    // report.
    if (lost.exchange(true)) return;
    reportf("Vulkan executor: the device %s was lost (%s).", name.c_str(),
            platform_support::vk_result_name(result).c_str());
}

std::uint64_t DeviceState::reached() {
    if (devices_losing()) mark_lost(VK_ERROR_DEVICE_LOST);
    if (lost.load()) return every_point;
    std::uint64_t value = 0;
    const VkResult r = vkGetSemaphoreCounterValue(device, progress, &value);
    if (r != VK_SUCCESS) {
        mark_lost(r);
        return every_point;
    }
    return slowed.load(std::memory_order_relaxed) ? slow->visible(value) : value;
}

bool DeviceState::wait(std::uint64_t point, std::chrono::nanoseconds timeout) {
    if (devices_losing()) mark_lost(VK_ERROR_DEVICE_LOST);
    if (lost.load()) return true;
    const auto start = std::chrono::steady_clock::now();
    VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &progress;
    wi.pValues = &point;
    // A negative timeout becomes 0, which only polls the semaphore.
    const VkResult r = vkWaitSemaphores(device, &wi,
                                        static_cast<std::uint64_t>(std::max<std::int64_t>(
                                            0, static_cast<std::int64_t>(timeout.count()))));
    if (r == VK_TIMEOUT) return false;
    if (r != VK_SUCCESS) {
        mark_lost(r);
        return true;
    }
    if (!slowed.load(std::memory_order_relaxed)) return true;
    std::unique_lock<std::mutex> lock(slow->mutex);
    // Points are held in rising order, so the front one decides: with 5 and 6 held, a wait for 4
    // passes, while a wait for 5 lasts until 6 is at the front.
    auto passed = [&] { return slow->held.empty() || slow->held.front() > point; };
    // The longest timeout has its own branch because wait_for would add it to the current time and
    // overflow.
    if (timeout == std::chrono::nanoseconds::max()) {
        slow->released.wait(lock, passed);
        return true;
    }
    // Time spent on the semaphore counts: of 10 ms with 4 used, 6 remain. With none left, the
    // predicate is still tested once.
    const auto left = timeout - (std::chrono::steady_clock::now() - start);
    return slow->released.wait_for(lock, std::max(left, decltype(left)::zero()), passed);
}

void DeviceState::hold(std::uint64_t point) {
    TestingHooks* hooks = switches().testing.load();
    if (!hooks) return;
    slowed.store(true);
    {
        std::lock_guard<std::mutex> lock(slow->mutex);
        slow->held.push_back(point);
    }
    // The callback captures `slow` rather than this object, and drops the oldest held point,
    // whichever submission it was made for. The lock is released first, so a callback run at once
    // can take it.
    hooks->hold_device_work([clock = slow] {
        {
            std::lock_guard<std::mutex> lock(clock->mutex);
            if (!clock->held.empty()) clock->held.pop_front();
        }
        clock->released.notify_all();
    });
}

std::uint64_t DeviceState::submit(const VkCommandBuffer* cmds, std::uint32_t count) {
    // Calls must not overlap, or two would take the same number. With 7 submitted this one signals
    // 8; if it fails it returns 0 and 8 is left for the next call.
    const std::uint64_t point = submitted.load() + 1;
    VkTimelineSemaphoreSubmitInfo ti{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
    ti.signalSemaphoreValueCount = 1;
    ti.pSignalSemaphoreValues = &point;
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.pNext = &ti;
    si.commandBufferCount = count;
    si.pCommandBuffers = cmds;
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &progress;
    const VkResult r = vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE);
    if (r == VK_ERROR_DEVICE_LOST) mark_lost(r);
    if (!vk_ok_or_report(r, "vkQueueSubmit")) return 0;
    // Held before `submitted` is stored, so a thread that reads the new number finds it already
    // held.
    if (device_slowed()) hold(point);
    submitted.store(point);
    collect(false);
    return point;
}

void DeviceState::retire(std::function<void()> destroy) {
    const std::uint64_t point = submitted.load();
    // With nothing submitted, or all of it finished, the destroyer runs at once on the caller's
    // thread.
    if (point == 0 || reached() >= point) {
        destroy();
        return;
    }
    std::lock_guard<std::mutex> lock(retire_mutex);
    graveyard.emplace_back(point, std::move(destroy));
}

void DeviceState::collect(bool all) {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard<std::mutex> lock(retire_mutex);
        if (graveyard.empty()) return;
        // With `all` set the semaphore isn't consulted, so the device must already be idle.
        const std::uint64_t done = all ? every_point : reached();
        while (!graveyard.empty() && graveyard.front().first <= done) {
            due.push_back(std::move(graveyard.front().second));
            graveyard.pop_front();
        }
    }
    // Run outside the lock, since a destroyer may itself call retire, which takes the same mutex.
    for (auto& destroy : due) destroy();
}

void DeviceState::add_settler(const void* key, std::function<void()> settler) {
    std::lock_guard<std::mutex> lock(retire_mutex);
    settlers.emplace_back(key, std::move(settler));
}

void DeviceState::remove_settler(const void* key) {
    std::lock_guard<std::mutex> lock(retire_mutex);
    settlers.erase(std::remove_if(settlers.begin(), settlers.end(),
                                  [key](const auto& s) { return s.first == key; }),
                   settlers.end());
}

void DeviceState::settle() {
    collect(false);
    std::vector<std::function<void()>> run;
    {
        std::lock_guard<std::mutex> lock(retire_mutex);
        // Copied so that settlers run unlocked and may add or remove settlers; one removed after
        // the copy still runs this time.
        for (const auto& s : settlers) run.push_back(s.second);
    }
    for (auto& s : run) s();
}

DeviceState::~DeviceState() {
    if (device) {
        // The queued destroyers need an idle device that still exists, so they run between this
        // wait and vkDestroyDevice.
        vkDeviceWaitIdle(device);
        collect(true);
        if (progress) vkDestroySemaphore(device, progress, nullptr);
        for (auto& s : samplers) vkDestroySampler(device, s.second, nullptr);
        scene_prime.destroy();
        vkDestroyDevice(device, nullptr);
    }
    if (messenger) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) destroy(instance, messenger, nullptr);
    }
    if (instance) vkDestroyInstance(instance, nullptr);
}

}  // namespace tv::d3d12_layer::detail::vk
