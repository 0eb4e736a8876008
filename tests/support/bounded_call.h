// bounded_call.h: runs a call that must not block (on a FIFO, say) and reports whether it came
// back in time, releasing it if it did not so that the test still ends.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tv::test {

// Runs `call` on this thread; true when it returned within `limit`. Past the limit a watchdog
// opens every FIFO in `fifos` for writing and closes it again, over and over until the call
// returns: a reader blocked in its open or read then sees end-of-file.
inline bool returns_within(std::chrono::milliseconds limit,
                           const std::vector<std::filesystem::path>& fifos,
                           const std::function<void()>& call) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (cv.wait_for(lock, limit, [&] { return done; })) return;
        while (!done) {
            lock.unlock();
            for (const std::filesystem::path& f : fifos) {
                const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
            lock.lock();
            cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
        }
    });
    const auto start = std::chrono::steady_clock::now();
    call();
    const auto took = std::chrono::steady_clock::now() - start;
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    return took <= limit;
}

}  // namespace tv::test
