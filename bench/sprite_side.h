// sprite_side.h: what every side of the sprite benchmark shares: the window size, the sprite,
// its vertices and the interface each side implements; and the raw Vulkan and SFML sides, which
// have files of their own.
#pragma once

#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sprite_bench {

constexpr int window_w = 960, window_h = 720;

struct Position {
    float x, y;
};

// A sprite with a soft alpha edge, so blending does real work.
std::vector<uint8_t> sprite_pixels(int size);

// The floats of one sprite vertex: position, texture coordinates and colour, 32 bytes.
constexpr size_t vertex_floats = 8;
// Two triangles a sprite, in white: `out` holds at.size() * 6 * vertex_floats floats.
void write_sprite_vertices(float* out, const std::vector<Position>& at, int size);

// One way of drawing the frame; every side owns a window and keeps it between frames.
class Side {
public:
    virtual ~Side() = default;
    virtual bool open(int size, std::string& error) = 0;
    // `finish`: wait for the frame's GPU work before returning.
    virtual void frame(const std::vector<Position>& at, bool finish = true) = 0;
    virtual SDL_Window* window() const = 0;
    // Puts a window that is not SDL's (window() is null) on top of the others, the server
    // waited for.
    virtual void raise() {}
};

// The same frame drawn by the least a plain Vulkan 1.3 program does.
std::unique_ptr<Side> make_raw_vulkan_side();
// The same sprites as one SFML vertex array (sfml_side.cpp); its window is not an SDL one.
std::unique_ptr<Side> make_sfml_side();

}  // namespace sprite_bench
