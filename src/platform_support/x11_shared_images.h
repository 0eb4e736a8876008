// x11_shared_images.h: a window's frames as images in memory shared with the X server (MIT-SHM),
// so one frame goes to the window while the next is drawn. SDL's window surface is one image,
// shown with a round trip to the server before SDL_UpdateWindowSurface returns; here the round
// trip overlaps drawing. The one present of a CPU device for the Vulkan backend and the
// Direct3D 12 layer alike.
#pragma once

#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tv::platform_support {

class X11SharedImages {
public:
    X11SharedImages();
    // Waits for the server to finish reading first.
    ~X11SharedImages();
    X11SharedImages(const X11SharedImages&) = delete;
    X11SharedImages& operator=(const X11SharedImages&) = delete;

    // `count` images of the given size in the window's pixel format, rows `pitch` bytes apart
    // (at least four bytes a pixel). False, holding nothing, where the window is not on X11,
    // the server shares no memory with this process, or the window's pixels are not four bytes
    // of red, green and blue.
    bool open(SDL_Window* window, int count, int width, int height, int pitch);
    // Waits for the server to finish reading first.
    void close();
    bool is_open() const { return state != nullptr; }

    int count() const;
    std::uint8_t* pixels(int image) const;
    std::size_t bytes() const;  // of each image: whole pages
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

// Returns once the server has read every image sent to it so far, whoever opened them.
void wait_for_shown_images();

}  // namespace tv::platform_support
