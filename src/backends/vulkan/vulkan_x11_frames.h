// vulkan_x11_frames.h: two frame images in memory shared with the X server, so one frame goes to
// the window while the next is drawn. SDL's window surface is one image, shown with a round trip
// to the server before SDL_UpdateWindowSurface returns; here the round trip overlaps drawing.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>

namespace tv::detail {

class X11Frames {
public:
    static constexpr int count = 2;

    X11Frames();
    ~X11Frames();
    X11Frames(const X11Frames&) = delete;
    X11Frames& operator=(const X11Frames&) = delete;

    // Two images of the given size in the window's pixel format, rows `pitch` bytes apart (at
    // least four bytes a pixel). False, holding nothing, where the window is not on X11, the
    // server shares no memory with this process, or the window's pixels are not four bytes of
    // red, green and blue.
    bool open(SDL_Window* window, int width, int height, int pitch);
    // Waits for the server to finish reading first.
    void close();
    bool is_open() const { return state != nullptr; }

    uint8_t* pixels(int image) const;
    int pitch() const;
    // Blue, green, red, then the unused byte (else red first).
    bool blue_first() const;
    // The image sent to the window last (-1 before the first).
    int last_shown() const;

    // Sends the image to the window and returns at once.
    bool show(int image);
    // Returns once the server has read the image (at once when it is not being shown).
    void wait(int image);
    void wait_all();

private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace tv::detail
