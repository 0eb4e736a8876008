// x_connection_loss.cpp: the I/O error handler of every Xlib connection of the process.
#include "platform_support/x_connection_loss.h"

#if defined(TORVAK_HAVE_X11)
#include <X11/Xlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#endif

namespace tv::platform_support {

#if defined(TORVAK_HAVE_X11)

namespace {

std::atomic<bool> ending{false};

// Xlib's words for the same event, so the message does not depend on which thread saw it.
int end_process(Display* display) {
    const int error = errno;
    // Several connections, or threads, may see the loss at once: one speaks and ends it all.
    if (ending.exchange(true)) {
        for (;;) pause();
    }
    bool killed = error == EPIPE;
    if (error == EAGAIN) {
        // A socket closed on the far end reads as "try again" with nothing left to read.
        int pending = 0;
        if (ioctl(ConnectionNumber(display), FIONREAD, &pending) >= 0 && pending <= 0)
            killed = true;
    }
    const char* name = DisplayString(display);
    if (killed) {
        std::fprintf(stderr, "X connection to %s broken (explicit kill or server shutdown).\n",
                     name);
    } else {
        std::fprintf(stderr, "XIO:  fatal IO error %d (%s) on X server \"%s\"\n", error,
                     std::strerror(error), name);
        std::fprintf(stderr,
                     "      after %lu requests (%lu known processed) with %d events "
                     "remaining.\n",
                     NextRequest(display) - 1, LastKnownRequestProcessed(display),
                     QLength(display));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
}

}  // namespace

void end_process_on_lost_x_connection() {
    static std::once_flag once;
    std::call_once(once, [] { XSetIOErrorHandler(end_process); });
}

#else

void end_process_on_lost_x_connection() {}

#endif

}  // namespace tv::platform_support
