// x11_shared_images.cpp: MIT-SHM images of a window's frames on a connection of their own, whose
// completion events nothing else reads (SDL's event loop would drop them from its own).
#include "platform_support/x11_shared_images.h"

#include "platform_support/x_connection_loss.h"

#include <SDL_syswm.h>

#include <mutex>
#include <vector>

#if defined(TORVAK_HAVE_X11_SHM) && defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#endif

namespace tv::platform_support {

#if defined(TORVAK_HAVE_X11_SHM) && defined(SDL_VIDEO_DRIVER_X11)

namespace {

// Xlib reports errors through one handler for every connection: errors on ours are noted,
// anybody else's go to the handler that was there before.
struct Watch {
    // Guards every other member here. It is not recursive, and note_error() takes it, so no X call
    // that can deliver an error may run while it is held.
    std::mutex mutex;
    // The flag is only ever raised: after one error a connection counts as failed until its entry
    // is removed.
    std::vector<std::pair<Display*, bool>> displays;  // with whether an error came
    XErrorHandler previous = nullptr;
    // Borrowed pointers to the objects now open; close() takes its own out before the state goes.
    std::vector<X11SharedImages*> live;
};

// Allocated once and never deleted, so an image set closed by a static destructor at exit still
// finds it.
Watch& watch() {
    static Watch* w = new Watch;
    return *w;
}

int note_error(Display* display, XErrorEvent* event) {
    XErrorHandler previous = nullptr;
    {
        Watch& w = watch();
        std::lock_guard<std::mutex> lock(w.mutex);
        for (auto& d : w.displays)
            if (d.first == display) {
                d.second = true;
                return 0;
            }
        // Copied out so that the foreign handler runs after the lock is released, whatever it
        // calls.
        previous = w.previous;
    }
    return previous ? previous(display, event) : 0;
}

// Sees only errors Xlib has already read from the connection, so a caller that needs the verdict
// on a request just made calls XSync first. An unregistered display counts as failed.
bool had_error(Display* display) {
    Watch& w = watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    for (const auto& d : w.displays)
        if (d.first == display) return d.second;
    return true;
}

// A server that stops answering (its window gone) must not hang the frame.
constexpr auto completion_timeout = std::chrono::seconds(2);

}  // namespace

// Owns the connection, the segments and their images; the window is SDL's and is never destroyed
// here. A half-filled state is valid, since open() drops one on any failure.
struct X11SharedImages::State {
    Display* display = nullptr;
    Window window = 0;
    GC gc = nullptr;
    int completion_type = 0;
    int width = 0, height = 0;
    std::size_t bytes = 0;
    bool blue_first = false;
    std::vector<XShmSegmentInfo> segments;
    std::vector<XImage*> images;
    std::vector<bool> attached;
    std::vector<bool> shown;  // sent, its completion not yet seen
    int last_shown = -1;

    // The order matters: the server is told to detach and XSync waits until it has, then the
    // memory is unmapped, and the connection closes last because the earlier steps use it. Slots
    // that open() never reached hold null pointers and false flags, and are skipped.
    ~State() {
        for (std::size_t i = 0; i < segments.size(); ++i)
            if (attached[i]) XShmDetach(display, &segments[i]);
        if (display) XSync(display, False);
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (images[i]) {
                images[i]->data = nullptr;  // the segment's, not Xlib's to free
                XDestroyImage(images[i]);
            }
            if (segments[i].shmaddr) shmdt(segments[i].shmaddr);
        }
        if (gc) XFreeGC(display, gc);
        if (display) {
            Watch& w = watch();
            {
                std::lock_guard<std::mutex> lock(w.mutex);
                auto& d = w.displays;
                d.erase(std::remove_if(d.begin(), d.end(),
                                       [this](const auto& e) { return e.first == display; }),
                        d.end());
                if (d.empty()) {
                    // A handler set since is left in place.
                    const XErrorHandler current = XSetErrorHandler(w.previous);
                    // XSetErrorHandler returns the handler it replaces, so the current one is
                    // learnt by swapping it out, and put back if it was not ours.
                    if (current != note_error) XSetErrorHandler(current);
                    w.previous = nullptr;
                }
            }
            XCloseDisplay(display);
        }
    }

    // Never blocks: XPending flushes queued requests and reads what has arrived. A completion
    // names its segment, so with images 0 and 1 both sent, an event for segment 1 clears only
    // shown[1].
    void take_completions() {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != completion_type) continue;
            const auto& done = reinterpret_cast<const XShmCompletionEvent&>(event);
            for (std::size_t i = 0; i < segments.size(); ++i)
                if (done.shmseg == segments[i].shmseg) shown[i] = false;
        }
    }
};

X11SharedImages::X11SharedImages() = default;
X11SharedImages::~X11SharedImages() { close(); }

// Waits first, because the server may still be reading the memory that the state's destructor
// unmaps. Does nothing when already closed, so open() and the destructor can call it freely.
void X11SharedImages::close() {
    if (!state) return;
    wait_all();
    Watch& w = watch();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.live.erase(std::remove(w.live.begin(), w.live.end(), this), w.live.end());
    }
    state.reset();
}

// Earlier images are closed even if this then fails. `pitch` is in bytes and may exceed the row:
// width 1000 with pitch 4096 makes images 1024 pixels wide, of which show() sends 1000.
bool X11SharedImages::open(SDL_Window* window, int count, int width, int height, int pitch) {
    close();
    SDL_SysWMinfo info;
    // SDL reads the version the caller was built with from this field and refuses the query
    // without it.
    SDL_VERSION(&info.version);
    const long page = sysconf(_SC_PAGESIZE);
    if (!window || count < 1 || width <= 0 || height <= 0 || pitch < width * 4 || pitch % 4 != 0 ||
        page <= 0 || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
        return false;
    // Whatever fails below leaves nothing behind: the state's destructor lets go of it all.
    auto opened = std::make_unique<State>();
    State& s = *opened;
    // Window ids belong to the server, not to a connection, so SDL's window can be used from this
    // second one.
    s.display = XOpenDisplay(XDisplayString(info.info.x11.display));
    if (!s.display) return false;
    // The server lost under this connection ends the process, as under SDL's own.
    end_process_on_lost_x_connection();
    s.window = info.info.x11.window;
    s.width = width;
    s.height = height;
    int major = 0, minor = 0;
    Bool pixmaps = False;
    XWindowAttributes attributes{};
    {
        Watch& w = watch();
        std::lock_guard<std::mutex> lock(w.mutex);
        // Registered before the first request about the window, as Xlib's default handler ends the
        // process on an error. Only the first connection saves the old handler; a later one would
        // save note_error itself, which would then call itself without end.
        if (w.displays.empty()) w.previous = XSetErrorHandler(note_error);
        w.displays.emplace_back(s.display, false);
    }
    if (!XShmQueryVersion(s.display, &major, &minor, &pixmaps) ||
        !XGetWindowAttributes(s.display, s.window, &attributes) || !attributes.visual)
        return false;
    // The server assigns extension event numbers at run time, so this one is worked out per
    // connection.
    s.completion_type = XShmGetEventBase(s.display) + ShmCompletion;
    const Visual* visual = attributes.visual;
    // Only eight bits a channel with green in the middle is taken; a 16-bit visual with green mask
    // 0x7E0 is refused.
    if (visual->green_mask != 0xFF00u ||
        !((visual->red_mask == 0xFF0000u && visual->blue_mask == 0xFFu) ||
          (visual->red_mask == 0xFFu && visual->blue_mask == 0xFF0000u)))
        return false;
    s.blue_first = visual->blue_mask == 0xFFu;
    const std::size_t rows = static_cast<std::size_t>(pitch) * static_cast<std::size_t>(height);
    // Rounded up to whole pages: 12000 bytes with 4096-byte pages become 12288.
    s.bytes = (rows + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) *
              static_cast<std::size_t>(page);
    // Sized once and not resized afterwards: each XImage keeps a pointer to its segment's entry,
    // which a reallocation would leave dangling. The new entries are zeroed, so shmaddr is null
    // until mapped.
    s.segments.resize(static_cast<std::size_t>(count));
    s.images.assign(static_cast<std::size_t>(count), nullptr);
    s.attached.assign(static_cast<std::size_t>(count), false);
    s.shown.assign(static_cast<std::size_t>(count), false);
    for (std::size_t i = 0; i < s.segments.size(); ++i) {
        // As wide as a row's pixels; the part past `width` is never shown.
        XImage* image = XShmCreateImage(
            s.display, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap, nullptr,
            &s.segments[i], static_cast<unsigned>(pitch / 4), static_cast<unsigned>(height));
        if (!image) return false;
        s.images[i] = image;
        // The image is already stored, so the destructor frees it on this return. Little-endian
        // order is what makes blue_first true to the bytes in memory.
        if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst ||
            image->bytes_per_line != pitch)
            return false;
        s.segments[i].shmid = shmget(IPC_PRIVATE, s.bytes, IPC_CREAT | 0600);
        if (s.segments[i].shmid < 0) return false;
        void* at = shmat(s.segments[i].shmid, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            // Nothing else would remove this segment: the destructor only unmaps, and a System V
            // segment outlives its process.
            shmctl(s.segments[i].shmid, IPC_RMID, nullptr);
            return false;
        }
        s.segments[i].shmaddr = image->data = static_cast<char*>(at);
        s.segments[i].readOnly = False;
        s.attached[i] = XShmAttach(s.display, &s.segments[i]) != 0;
        // XShmAttach only queues a request; a server that cannot reach the segment answers with an
        // error later. The round trip brings that error in for had_error(), and lets the server
        // attach before the segment is marked for removal.
        XSync(s.display, False);
        // Gone once both sides let go of it, however the process ends.
        shmctl(s.segments[i].shmid, IPC_RMID, nullptr);
        if (!s.attached[i] || had_error(s.display)) return false;
    }
    s.gc = XCreateGC(s.display, s.window, 0, nullptr);
    XSync(s.display, False);
    if (!s.gc || had_error(s.display)) return false;
    // Moves the pointer, not the State, so the addresses held by the images stay valid.
    state = std::move(opened);
    Watch& w = watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.live.push_back(this);
    return true;
}

int X11SharedImages::count() const { return state ? static_cast<int>(state->images.size()) : 0; }

// Good until close() or the next open(). The server reads this memory after show(), so wait for
// the image before writing to it again.
std::uint8_t* X11SharedImages::pixels(int image) const {
    return state && image >= 0 && image < static_cast<int>(state->images.size())
               ? reinterpret_cast<std::uint8_t*>(state->images[image]->data)
               : nullptr;
}

std::size_t X11SharedImages::bytes() const { return state ? state->bytes : 0; }

// Image 0 exists whenever there is a state, since open() refuses a count below 1.
int X11SharedImages::pitch() const { return state ? state->images[0]->bytes_per_line : 0; }

bool X11SharedImages::blue_first() const { return state && state->blue_first; }

int X11SharedImages::last_shown() const { return state ? state->last_shown : -1; }

// True means sent, not yet on screen. An error from the server surfaces in a later call, and from
// then on every show() returns false.
bool X11SharedImages::show(int image) {
    if (!state || image < 0 || image >= static_cast<int>(state->images.size()) ||
        had_error(state->display))
        return false;
    // One flag per image can track only one send, so the previous one is settled first.
    wait(image);
    if (!XShmPutImage(state->display, state->window, state->gc, state->images[image], 0, 0, 0, 0,
                      static_cast<unsigned>(state->width), static_cast<unsigned>(state->height),
                      True))
        return false;
    state->shown[image] = true;
    state->last_shown = image;
    XFlush(state->display);
    return true;
}

// Returns after one pass when the image is not pending. The deadline is fixed at the start, so
// wake-ups for other images do not extend it.
void X11SharedImages::wait(int image) {
    if (!state || image < 0 || image >= static_cast<int>(state->images.size())) return;
    const auto give_up = std::chrono::steady_clock::now() + completion_timeout;
    for (;;) {
        state->take_completions();
        if (!state->shown[image] || had_error(state->display)) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{ConnectionNumber(state->display), POLLIN, 0};
        // May return early, on a signal or another image's event; the loop then checks the flag
        // and the time left again.
        poll(&fd, 1, static_cast<int>(left.count()));
    }
    // An error or no answer: the server no longer reads it either way.
    state->shown[image] = false;
}

// Each image has its own timeout, so three pending on a silent server can take about six seconds.
void X11SharedImages::wait_all() {
    if (!state) return;
    for (int i = 0; i < static_cast<int>(state->images.size()); ++i) wait(i);
}

// The copied pointers are not owned, so no set may be closed or destroyed by another thread until
// this returns.
void wait_for_shown_images() {
    Watch& w = watch();
    std::vector<X11SharedImages*> live;
    {
        // Not waited for under the lock: an error met meanwhile takes it.
        std::lock_guard<std::mutex> lock(w.mutex);
        live = w.live;
    }
    for (X11SharedImages* images : live) images->wait_all();
}

#else

// Without X11 shared memory open() always fails and the rest answer as a closed set does, so
// callers need no conditional code.
struct X11SharedImages::State {};
X11SharedImages::X11SharedImages() = default;
X11SharedImages::~X11SharedImages() = default;
bool X11SharedImages::open(SDL_Window*, int, int, int, int) { return false; }
void X11SharedImages::close() {}
int X11SharedImages::count() const { return 0; }
std::uint8_t* X11SharedImages::pixels(int) const { return nullptr; }
std::size_t X11SharedImages::bytes() const { return 0; }
int X11SharedImages::pitch() const { return 0; }
bool X11SharedImages::blue_first() const { return false; }
int X11SharedImages::last_shown() const { return -1; }
bool X11SharedImages::show(int) { return false; }
void X11SharedImages::wait(int) {}
void X11SharedImages::wait_all() {}
void wait_for_shown_images() {}

#endif

}  // namespace tv::platform_support
