// vulkan_x11_frames.cpp: MIT-SHM images of the frame on a connection of their own, whose
// completion events nothing else reads (SDL's event loop would drop them from its own).
#include "backends/vulkan/vulkan_x11_frames.h"

#include <SDL_syswm.h>

#if defined(TORVAK_HAVE_X11_SHM) && defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#endif

namespace tv::detail {

#if defined(TORVAK_HAVE_X11_SHM) && defined(SDL_VIDEO_DRIVER_X11)

namespace {

// Xlib reports errors through one handler for every connection: errors of ours are noted,
// anybody else's go to the handler that was there before.
Display* watched_display = nullptr;
// Stays set until the next open(), so after one error show() refuses further images and wait()
// stops waiting.
bool watched_error = false;
XErrorHandler previous_handler = nullptr;

// Runs inside Xlib calls such as XSync, so it only sets a flag for the code that made the call to
// check afterwards.
int note_error(Display* display, XErrorEvent* event) {
    if (display == watched_display) {
        watched_error = true;
        return 0;
    }
    return previous_handler ? previous_handler(display, event) : 0;
}

// A server that stops answering (its window gone) must not hang the frame.
constexpr auto completion_timeout = std::chrono::seconds(2);

}  // namespace

// Owns the connection and all that hangs on it. open() fills it step by step, and the destructor
// tests each part, so it can undo a partly finished open.
struct X11Frames::State {
    Display* display = nullptr;
    Window window = 0;
    GC gc = nullptr;
    int completion_type = 0;
    int width = 0, height = 0;
    bool blue_first = false;
    XShmSegmentInfo segments[count]{};
    XImage* images[count]{};
    bool attached[count]{};
    bool shown[count]{};  // sent, its completion not yet seen
    int last_shown = -1;

    ~State() {
        for (int i = 0; i < count; ++i) {
            if (attached[i]) XShmDetach(display, &segments[i]);
        }
        // Makes the server process the detaches before the memory is unmapped below. It also runs
        // while note_error is still installed, so an error they cause is noted rather than passed
        // on.
        if (display) XSync(display, False);
        for (int i = 0; i < count; ++i) {
            if (images[i]) {
                images[i]->data = nullptr;  // the segment's, not Xlib's to free
                XDestroyImage(images[i]);
            }
            if (segments[i].shmaddr) shmdt(segments[i].shmaddr);
        }
        if (gc) XFreeGC(display, gc);
        if (display) {
            if (watched_display == display) {
                watched_display = nullptr;
                // A handler set since is left in place.
                const XErrorHandler current = XSetErrorHandler(previous_handler);
                // XSetErrorHandler returns the handler it replaced. If that was not note_error,
                // somebody installed theirs later, and it is put back.
                if (current != note_error) XSetErrorHandler(current);
                previous_handler = nullptr;
            }
            XCloseDisplay(display);
        }
    }

    // Marks every completion already received; true when `image`'s has come.
    void take_completions() {
        // XPending flushes requests and reads what has arrived without blocking, so XNextEvent is
        // called only when an event is queued and cannot stall here.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != completion_type) continue;
            // The type test above makes this cast valid. The segment id in the event tells which
            // image the server has finished reading.
            const auto& done = reinterpret_cast<const XShmCompletionEvent&>(event);
            for (int i = 0; i < count; ++i)
                if (done.shmseg == segments[i].shmseg) shown[i] = false;
        }
    }
};

X11Frames::X11Frames() = default;
X11Frames::~X11Frames() { close(); }

bool X11Frames::open(SDL_Window* window, int width, int height, int pitch) {
    close();
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    // The error handler can watch one connection, so a second X11Frames cannot open while another
    // holds watched_display. A width of 100 needs a pitch of at least 400, in whole pixels.
    if (!window || width <= 0 || height <= 0 || pitch < width * 4 || pitch % 4 != 0 ||
        !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11 || watched_display)
        return false;
    // Held locally until all steps succeed: each early return below destroys it, and state stays
    // null.
    auto s = std::make_unique<State>();
    // A second connection to the same server. Window ids are server-wide, so SDL's window can be
    // drawn to from here.
    s->display = XOpenDisplay(XDisplayString(info.info.x11.display));
    if (!s->display) return false;
    s->window = info.info.x11.window;
    s->width = width;
    s->height = height;
    int major = 0, minor = 0;
    Bool pixmaps = False;
    XWindowAttributes attributes{};
    if (!XShmQueryVersion(s->display, &major, &minor, &pixmaps) ||
        !XGetWindowAttributes(s->display, s->window, &attributes) || !attributes.visual)
        return false;
    // Extension event numbers are assigned by the server, so the completion type has to be worked
    // out at run time.
    s->completion_type = XShmGetEventBase(s->display) + ShmCompletion;
    const Visual* visual = attributes.visual;
    if (visual->green_mask != 0xFF00u ||
        !((visual->red_mask == 0xFF0000u && visual->blue_mask == 0xFFu) ||
          (visual->red_mask == 0xFFu && visual->blue_mask == 0xFF0000u)))
        return false;
    // Pixels are required below to be least significant byte first, so a blue mask of 0xFF puts
    // blue in the first byte in memory.
    s->blue_first = visual->blue_mask == 0xFFu;

    // Must precede the attaches: the server reports a refused attach as an asynchronous error,
    // which would otherwise reach the previous handler.
    watched_display = s->display;
    watched_error = false;
    previous_handler = XSetErrorHandler(note_error);
    for (int i = 0; i < count; ++i) {
        // As wide as a row's pixels; the part past `width` is never shown.
        XImage* image =
            XShmCreateImage(s->display, attributes.visual, static_cast<unsigned>(attributes.depth),
                            ZPixmap, nullptr, &s->segments[i], static_cast<unsigned>(pitch / 4),
                            static_cast<unsigned>(height));
        if (!image) return false;
        // Stored before the checks so that the destructor frees it if one of them fails.
        s->images[i] = image;
        // Xlib may choose its own row padding; rows written `pitch` bytes apart would then come
        // out skewed, so a different stride is refused.
        if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst ||
            image->bytes_per_line != pitch)
            return false;
        const size_t bytes = static_cast<size_t>(image->bytes_per_line) * height;
        s->segments[i].shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (s->segments[i].shmid < 0) return false;
        void* at = shmat(s->segments[i].shmid, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            shmctl(s->segments[i].shmid, IPC_RMID, nullptr);
            return false;
        }
        s->segments[i].shmaddr = image->data = static_cast<char*>(at);
        s->segments[i].readOnly = False;
        // A nonzero result only means the request was issued. The sync waits until the server has
        // tried it, which brings any refusal to note_error and ensures the id is not removed
        // before the server has used it.
        s->attached[i] = XShmAttach(s->display, &s->segments[i]) != 0;
        XSync(s->display, False);
        // Gone once both sides let go of it, however the process ends.
        shmctl(s->segments[i].shmid, IPC_RMID, nullptr);
        if (!s->attached[i] || watched_error) return false;
    }
    s->gc = XCreateGC(s->display, s->window, 0, nullptr);
    XSync(s->display, False);
    if (!s->gc || watched_error) return false;
    state = std::move(s);
    return true;
}

void X11Frames::close() {
    if (!state) return;
    // The destructor unmaps the segments, so the server should be done reading them. A silent
    // server can hold this up for the timeout once per image still shown.
    wait_all();
    state.reset();
}

// Null when closed or out of range. Call wait() before drawing into an image that has been shown,
// since show() returns while the server may still be reading it.
uint8_t* X11Frames::pixels(int image) const {
    return state && image >= 0 && image < count
               ? reinterpret_cast<uint8_t*>(state->images[image]->data)
               : nullptr;
}

int X11Frames::pitch() const { return state ? state->images[0]->bytes_per_line : 0; }

bool X11Frames::blue_first() const { return state && state->blue_first; }

int X11Frames::last_shown() const { return state ? state->last_shown : -1; }

bool X11Frames::show(int image) {
    if (!state || image < 0 || image >= count || watched_error) return false;
    // One flag per image cannot tell two pending completions apart, so the earlier one is awaited
    // before the image is sent again.
    wait(image);
    // Copies only width by height, leaving out the padding columns. The final True asks for the
    // completion event that later clears shown.
    if (!XShmPutImage(state->display, state->window, state->gc, state->images[image], 0, 0, 0, 0,
                      static_cast<unsigned>(state->width), static_cast<unsigned>(state->height),
                      True))
        return false;
    state->shown[image] = true;
    state->last_shown = image;
    // Without the flush the request could sit in Xlib's buffer until a later call on this
    // connection.
    XFlush(state->display);
    return true;
}

void X11Frames::wait(int image) {
    if (!state || image < 0 || image >= count) return;
    // Fixed once, outside the loop, so unrelated events that wake the poll do not extend the wait.
    const auto give_up = std::chrono::steady_clock::now() + completion_timeout;
    for (;;) {
        // Has to come before the poll: an event already in Xlib's queue no longer makes the socket
        // readable, and polling first could wait out the timeout for it.
        state->take_completions();
        if (!state->shown[image] || watched_error) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            give_up - std::chrono::steady_clock::now());
        // Whole milliseconds only: 0.7 ms left counts as 0 and ends the wait.
        if (left.count() <= 0) break;
        pollfd fd{ConnectionNumber(state->display), POLLIN, 0};
        // The result is not needed: on data, timeout or a signal the loop checks the events and
        // the deadline again.
        poll(&fd, 1, static_cast<int>(left.count()));
    }
    // An error or no answer: the server no longer reads it either way.
    state->shown[image] = false;
}

void X11Frames::wait_all() {
    for (int i = 0; i < count; ++i) wait(i);
}

#else

// Without X11 shared memory, open() always fails and the rest give the same answers as a closed
// X11Frames, so callers need no conditional code.
struct X11Frames::State {};
X11Frames::X11Frames() = default;
X11Frames::~X11Frames() = default;
bool X11Frames::open(SDL_Window*, int, int, int) { return false; }
void X11Frames::close() {}
uint8_t* X11Frames::pixels(int) const { return nullptr; }
int X11Frames::pitch() const { return 0; }
bool X11Frames::blue_first() const { return false; }
int X11Frames::last_shown() const { return -1; }
bool X11Frames::show(int) { return false; }
void X11Frames::wait(int) {}
void X11Frames::wait_all() {}

#endif

}  // namespace tv::detail
