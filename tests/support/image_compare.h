// image_compare.h: RGBA8 images read back from the GPU, exact comparison against an expected
// image, and the actual and diff PNGs written under TORVAK_TEST_OUTPUT when they differ.
#pragma once

#include "core/types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tv::test {

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;  // rows top to bottom

    Image() = default;
    Image(int w, int h, Colour fill = Colour(0, 0, 0, 255));
    Colour at(int x, int y) const;
    void set(int x, int y, Colour c);
    // Fills the rectangle, cut to the image.
    void fill(int x, int y, int w, int h, Colour c);
};

// Writes an RGBA PNG; false on failure.
bool write_png(const std::string& path, const Image& image);

// Every pixel of `actual` within `tolerance` of `expected` in each channel. On failure the
// actual, expected and diff images go to TORVAK_TEST_OUTPUT, named after the running test and
// `label`, and the message gives the first differing pixel and the count.
// `compare_alpha` false ignores the alpha channel (a window's back buffer may have none).
::testing::AssertionResult images_match(const Image& actual, const Image& expected,
                                        const char* label, int tolerance = 0,
                                        bool compare_alpha = true);

std::string format_colour(Colour c);

}  // namespace tv::test
