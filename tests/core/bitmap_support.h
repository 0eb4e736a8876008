// bitmap_support.h: owning bitmap pointers and pixel helpers for the bitmap tests.
#pragma once

#include "core/resource.h"

#include <array>
#include <memory>

namespace tv::test {

struct BitmapDeleter {
    void operator()(Bitmap* b) const { destroy_bitmap(b); }
};
using BitmapPtr = std::unique_ptr<Bitmap, BitmapDeleter>;

using Pixel = std::array<uint8_t, 4>;

inline Pixel pixel_of(Colour c) { return {c.r, c.g, c.b, c.a}; }

inline Pixel stored_pixel(const Bitmap& b, int x, int y) {
    const size_t i = (static_cast<size_t>(y) * b.w + x) * 4;
    return {b.pixels[i], b.pixels[i + 1], b.pixels[i + 2], b.pixels[i + 3]};
}

}  // namespace tv::test
