// types.h: small value types shared by the whole public interface.
#pragma once

#include <cstdint>

namespace tv {

// Four bytes; read as a little-endian 32-bit word, r is the low byte.
struct Colour {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    constexpr Colour() = default;
    constexpr Colour(uint8_t r_, uint8_t g_, uint8_t b_, uint8_t a_ = 255)
        : r(r_), g(g_), b(b_), a(a_) {}
};
static_assert(sizeof(Colour) == 4, "Colour is four bytes");

constexpr bool operator==(const Colour& x, const Colour& y) {
    return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a;
}
constexpr bool operator!=(const Colour& x, const Colour& y) { return !(x == y); }

// The 2D blend equation; any other value behaves as Alpha.
enum class BlendMode : int {
    Alpha = 0,
    Additive = 1,
    Multiply = 2,
    Screen = 3,
    Premultiplied = 4,
};

// The backend the renderer factory creates; Direct3D 12 is the default.
enum class GraphicsBackend : int {
    OpenGL = 0,
    Vulkan = 1,
    Direct3D12 = 2,
};

}  // namespace tv
