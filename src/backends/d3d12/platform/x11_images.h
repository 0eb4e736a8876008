// x11_images.h: a window's back buffers as images in memory shared with the X server, so one
// frame goes to the window while the next is drawn. SDL's window surface is one image, shown
// with a round trip to the server before SDL_UpdateWindowSurface returns; here the round trip
// overlaps drawing, as the Vulkan backend's frames on a CPU device do.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>

namespace tv::d3d12_layer::detail {

class X11Images {
public:
    // `count` images of the given size in the window's pixel format, rows `pitch` bytes apart.
    // Null where the window is not on X11, the server shares no memory with this process, or
    // its pixels are not four bytes of red, green and blue.
    static std::unique_ptr<X11Images> open(SDL_Window* window, int count, int width, int height,
                                           int pitch);
    // Waits for the server to finish reading first.
    ~X11Images();
    X11Images(const X11Images&) = delete;
    X11Images& operator=(const X11Images&) = delete;

    std::uint8_t* pixels(int image) const;
    std::size_t bytes() const;  // of each image: whole pages
    int pitch() const;
    // Blue, green, red, then the unused byte (else red first).
    bool blue_first() const;
    // Sends the image to the window and returns at once.
    bool show(int image);
    // Returns once the server has read the image (at once when it is not being shown).
    void wait(int image);
    void wait_all();

private:
    X11Images();
    struct State;
    std::unique_ptr<State> state;
};

// Returns once the server has read every image sent to it so far.
void wait_for_shown_images();

}  // namespace tv::d3d12_layer::detail
