// image_compare.cpp: test images, their comparison and the PNGs of a failed comparison.
#include "support/image_compare.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace tv::test {

// Holds test images as tightly packed RGBA bytes and compares them pixel by pixel, leaving PNGs
// behind when they differ. The constructor sizes the buffer and fills it; at and set share one
// offset formula, on which fill and the comparison are built. images_match draws a diff image as
// it compares, and only on a mismatch asks output_stem for a file prefix and calls write_png for
// the three images.
Image::Image(int w, int h, Colour fill_colour)
    : width(w), height(h), rgba(static_cast<size_t>(w) * static_cast<size_t>(h) * 4) {
    fill(0, 0, w, h, fill_colour);
}

Colour Image::at(int x, int y) const {
    // Four bytes per pixel, row by row: in an image 10 wide, (3, 2) starts at byte (2 * 10 + 3) *
    // 4 = 92. Coordinates are not checked here or in set, so callers must stay inside the image.
    const uint8_t* p = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
    return Colour(p[0], p[1], p[2], p[3]);
}

void Image::set(int x, int y, Colour c) {
    uint8_t* p = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
}

void Image::fill(int x, int y, int w, int h, Colour c) {
    // Clips to the image, which keeps set in range: x = -2 with w = 5 fills columns 0 to 2. A
    // rectangle wholly outside leaves the loops empty.
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    const int x1 = std::min(width, x + w), y1 = std::min(height, y + h);
    for (int yy = y0; yy < y1; ++yy) {
        for (int xx = x0; xx < x1; ++xx) set(xx, yy, c);
    }
}

bool write_png(const std::string& path, const Image& image) {
    png_image png;
    // libpng's simplified API expects a zeroed structure with its version set before use.
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGBA;
    const int ok =
        png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), image.width * 4, nullptr);
    png_image_free(&png);
    return ok != 0;
}

std::string format_colour(Colour c) {
    std::ostringstream out;
    out << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
    return out.str();
}

namespace {

std::string output_stem(const char* label) {
    const char* dir = std::getenv("TORVAK_TEST_OUTPUT");
    std::string stem = dir && *dir ? dir : "test-output";
    // With an error code, create_directories does not throw; if it fails, the later PNG writes
    // fail instead.
    std::error_code ec;
    std::filesystem::create_directories(stem, ec);
    std::string name = "image";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name = std::string(info->test_suite_name()) + "." + info->name();
    }
    // Parametrised test names contain slashes, which would be taken as directories: "A/B.C/0"
    // becomes "A_B.C_0". The label is appended afterwards, unchanged.
    for (char& ch : name) {
        if (ch == '/') ch = '_';
    }
    return stem + "/" + name + "_" + label;
}

}  // namespace

::testing::AssertionResult images_match(const Image& actual, const Image& expected,
                                        const char* label, int tolerance, bool compare_alpha) {
    // Must come first, because the loop reads both images with the dimensions of actual. No PNGs
    // are written for a size mismatch.
    if (actual.width != expected.width || actual.height != expected.height) {
        return ::testing::AssertionFailure()
               << label << ": size " << actual.width << "x" << actual.height << ", expected "
               << expected.width << "x" << expected.height;
    }
    Image diff(actual.width, actual.height);
    long mismatches = 0;
    int first_x = -1, first_y = -1;
    for (int y = 0; y < actual.height; ++y) {
        for (int x = 0; x < actual.width; ++x) {
            const Colour a = actual.at(x, y), e = expected.at(x, y);
            // The worst channel decides: (10, 20, 30) against (12, 20, 27) gives 3, which fails at
            // tolerance 2.
            const int d = std::max({std::abs(a.r - e.r), std::abs(a.g - e.g), std::abs(a.b - e.b),
                                    compare_alpha ? std::abs(a.a - e.a) : 0});
            if (d > tolerance) {
                if (mismatches++ == 0) {
                    first_x = x;
                    first_y = y;
                }
                diff.set(x, y, Colour(255, 0, 255, 255));
            } else {
                // Matching pixels are dimmed to a quarter, 200 becoming 50, so the magenta
                // mismatches stand out. Alpha is forced opaque to keep them visible.
                diff.set(x, y, Colour(a.r / 4, a.g / 4, a.b / 4, 255));
            }
        }
    }
    if (mismatches == 0) return ::testing::AssertionSuccess();
    const std::string stem = output_stem(label);
    write_png(stem + "_actual.png", actual);
    write_png(stem + "_expected.png", expected);
    write_png(stem + "_diff.png", diff);
    return ::testing::AssertionFailure()
           << label << ": " << mismatches << " pixels differ (tolerance " << tolerance
           << "); first at (" << first_x << ", " << first_y << ") is "
           << format_colour(actual.at(first_x, first_y)) << ", expected "
           << format_colour(expected.at(first_x, first_y)) << "; images in " << stem
           << "_{actual,expected,diff}.png";
}

}  // namespace tv::test
