// bitmap_checks_test.cpp: images SDL_image would decode without a word although their data ends
// early (TGA, JPEG, TIFF, PNG) or contradicts the header (a PCX line too short for its width),
// and TIFFs declaring more than the limits (SDL_image allocates them whole first), are refused
// with the file and the reason; whole ones still load, and so does a PNG without its IEND.
#include "core/error.h"
#include "core/resource.h"

#include "support/bounded_call.h"
#include "support/zip_writer.h"

#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tv::test::Bytes;

constexpr int side = 64;

void put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, v & 0xffffu);
    put16(b, at + 2, v >> 16);
}

Bytes noise(size_t n) {
    std::mt19937 rng(7);
    Bytes b(n);
    for (unsigned char& c : b) c = static_cast<unsigned char>(rng());
    return b;
}

// A side x side surface of noise (or black), RGB or RGBA; null when SDL cannot make one.
SDL_Surface* surface(bool alpha, bool with_noise) {
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(
        0, side, side, alpha ? 32 : 24, alpha ? SDL_PIXELFORMAT_RGBA32 : SDL_PIXELFORMAT_RGB24);
    if (!s || !with_noise) return s;
    const int row = side * (alpha ? 4 : 3);
    const Bytes pixels = noise(static_cast<size_t>(row) * side);
    for (int y = 0; y < side; ++y)
        std::memcpy(static_cast<uint8_t*>(s->pixels) + y * s->pitch, &pixels[y * row], row);
    return s;
}

// The surface saved as a PNG, or a JPEG of quality 90; frees it.
Bytes encoded(SDL_Surface* s, bool as_jpeg) {
    if (!s) return {};
    Bytes out(1 << 20);
    SDL_RWops* rw = SDL_RWFromMem(out.data(), static_cast<int>(out.size()));
    const bool ok = rw && (as_jpeg ? IMG_SaveJPG_RW(s, rw, 0, 90) : IMG_SavePNG_RW(s, rw, 0)) == 0;
    const Sint64 n = ok ? SDL_RWtell(rw) : 0;
    if (rw) SDL_RWclose(rw);
    SDL_FreeSurface(s);
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes jpeg() { return encoded(surface(false, true), true); }

Bytes png() { return encoded(surface(false, false), false); }

// A PNG of noise, RGB or RGBA: too little compression for one IDAT chunk (libpng writes them
// 8192 bytes long).
Bytes noise_png(bool alpha) { return encoded(surface(alpha, true), false); }

// The PNG up to the end of its `which`th IDAT chunk (-1: the last), as some writers leave
// pictures without their IEND.
Bytes png_up_to_idat(const Bytes& b, int which = -1) {
    size_t at = 8, end = 0;
    int seen = 0;
    while (at + 12 <= b.size()) {
        const size_t length =
            size_t{b[at]} << 24 | size_t{b[at + 1]} << 16 | size_t{b[at + 2]} << 8 | b[at + 3];
        const bool idat = std::memcmp(&b[at + 4], "IDAT", 4) == 0;
        at += 12 + length;
        if (idat && (which < 0 || seen++ < which + 1)) end = at;
    }
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(end));
}

// A header, then a transparency chunk cut short: SDL_image used to spin on it for ever.
Bytes png_cut_in_a_chunk() {
    return {0x89, 'P',  'N',  'G', 0x0d, 0x0a, 0x1a, 0x0a, 0,   0,   0,   0x0d, 'I',  'H', 'D',
            'R',  0,    0,    0,   9,    0,    0,    0,    3,   8,   0,   0,    0,    0,   0x64,
            0x61, 0x7a, 0xaa, 0,   0,    0,    2,    't',  'R', 'N', 'S', 0,    0xff, 0x5b};
}

// 24-bit, uncompressed or as raw run-length packets of 128 pixels.
Bytes tga(bool rle) {
    Bytes b(18);
    b[2] = rle ? 10 : 2;
    put16(b, 12, side);
    put16(b, 14, side);
    b[16] = 24;
    const Bytes pixels = noise(side * side * 3);
    for (size_t p = 0; p < side * side; p += 128) {
        if (rle) b.push_back(127);
        b.insert(b.end(), pixels.begin() + p * 3, pixels.begin() + (p + 128) * 3);
    }
    return b;
}

// Uncompressed RGB, its directory first and then `strips` strips of rows (one strip's offset
// and size held in the directory itself).
Bytes tiff(int strips) {
    const int rows = side / strips;
    const uint32_t strip_bytes = static_cast<uint32_t>(side * rows * 3);
    const uint16_t entries = 9;
    const size_t directory = 8, arrays = directory + 2 + entries * 12 + 4;
    const size_t bits = arrays, offsets = bits + 6, counts = offsets + 4 * strips;
    const size_t data = counts + 4 * strips;
    Bytes b(data);
    std::memcpy(b.data(), "II*\0", 4);
    put32(b, 4, directory);
    put16(b, directory, entries);
    const struct {
        uint16_t tag, type;
        uint32_t count, value;
    } fields[] = {{256, 3, 1, side},
                  {257, 3, 1, side},
                  {258, 3, 3, static_cast<uint32_t>(bits)},
                  {259, 3, 1, 1},
                  {262, 3, 1, 2},
                  {273, 4, static_cast<uint32_t>(strips),
                   static_cast<uint32_t>(strips == 1 ? data : offsets)},
                  {277, 3, 1, 3},
                  {278, 3, 1, static_cast<uint32_t>(rows)},
                  {279, 4, static_cast<uint32_t>(strips),
                   strips == 1 ? strip_bytes : static_cast<uint32_t>(counts)}};
    for (size_t i = 0; i < entries; ++i) {
        const size_t e = directory + 2 + 12 * i;
        put16(b, e, fields[i].tag);
        put16(b, e + 2, fields[i].type);
        put32(b, e + 4, fields[i].count);
        put32(b, e + 8, fields[i].value);
    }
    for (size_t k = 0; k < 3; ++k) put16(b, bits + 2 * k, 8);
    for (int s = 0; s < strips; ++s) {
        put32(b, offsets + 4 * s, static_cast<uint32_t>(data + s * strip_bytes));
        put32(b, counts + 4 * s, strip_bytes);
    }
    const Bytes pixels = noise(side * side * 3);
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

// 8-bit paletted and run-length coded, `line` bytes per line, `w` by `h` pixels.
Bytes pcx(int w, int h, int line, bool data) {
    Bytes b(128);
    b[0] = 10, b[1] = 5, b[2] = 1, b[3] = 8;
    put16(b, 8, w - 1);
    put16(b, 10, h - 1);
    b[65] = 1;
    put16(b, 66, line);
    if (!data) {
        b.push_back(0);
        return b;
    }
    const Bytes pixels = noise(static_cast<size_t>(line) * h);
    for (unsigned char p : pixels) {
        b.push_back(0xC1);
        b.push_back(p);
    }
    b.push_back(12);
    b.resize(b.size() + 768, 0);
    return b;
}

// A TIFF that declares w x h in its directory.
Bytes tiff_declaring(uint32_t w, uint32_t h) {
    Bytes b = tiff(1);
    put16(b, 8 + 2 + 8, w);
    put16(b, 8 + 2 + 12 + 8, h);
    return b;
}

Bytes cut(Bytes b) {
    b.resize(b.size() / 2);
    return b;
}

TEST(BitmapChecks, CutOrInconsistentImagesAreRefused) {
    tv::test::TempDir dir("bitmap_checks");
    const Bytes whole_jpeg = jpeg();
    ASSERT_GT(whole_jpeg.size(), 1000u) << SDL_GetError();
    struct Case {
        const char* name;
        const char* file;
        Bytes bytes;
        std::string reason;  // empty: loads at 64 x 64
    };
    const Case cases[] = {
        {"whole JPEG", "a.jpg", whole_jpeg, ""},
        {"half a JPEG", "b.jpg", cut(whole_jpeg), "The JPEG image data ends early"},
        {"whole TGA", "a.tga", tga(false), ""},
        {"half a TGA", "b.tga", cut(tga(false)), "The TGA image data ends early"},
        {"whole run-length TGA", "c.tga", tga(true), ""},
        {"half a run-length TGA", "d.tga", cut(tga(true)), "The TGA image data ends early"},
        {"whole TIFF", "a.tif", tiff(1), ""},
        {"whole TIFF of strips", "b.tif", tiff(8), ""},
        {"half a TIFF of strips", "c.tif", cut(tiff(8)), "The TIFF image data ends early"},
        {"half a TIFF", "d.tif", cut(tiff(1)), "The TIFF image data ends early"},
        {"TIFF declaring 65531 x 29500", "e.tif", tiff_declaring(65531, 29500),
         "Image is too large: 65531x29500"},
        {"whole PNG", "a.png", png(), ""},
        {"half a PNG", "b.png", cut(png()), "The PNG image data ends early"},
        {"PNG cut inside a chunk", "c.png", png_cut_in_a_chunk(), "The PNG image data ends early"},
        {"PNG ending after its last IDAT", "d.png", png_up_to_idat(noise_png(false)), ""},
        // libpng wants more image data than there is: refused, never waited on.
        {"PNG ending after its first IDAT of several", "e.png", png_up_to_idat(noise_png(false), 0),
         "The PNG image data ends early"},
        {"PNG cut inside its last IDAT", "f.png", cut(png_up_to_idat(noise_png(false))),
         "The PNG image data ends early"},
        {"whole PCX", "a.pcx", pcx(side, side, side, true), ""},
        {"PCX of zero bytes per line", "b.pcx", pcx(12847, 3544, 0, false),
         "The PCX header's line of 0 bytes cannot hold its width of 12847 pixels"},
        {"PCX line one byte short", "c.pcx", pcx(side, side, side - 1, true),
         "The PCX header's line of 63 bytes cannot hold its width of 64 pixels"},
        // SDL_image reads the length signed and asks for a negative buffer.
        {"PCX of a negative line", "d.pcx", pcx(side, side, -3903, false),
         "The PCX header's line of -3903 bytes cannot hold its width of 64 pixels"},
        {"PCX of a negative line and no width", "e.pcx", pcx(0, side, -3903, false),
         "The PCX header's line of -3903 bytes cannot hold its width of 0 pixels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.file;
        ASSERT_TRUE(tv::test::write_file(path, c.bytes));
        tv::Bitmap* b = nullptr;
        tv::clear_error();
        EXPECT_TRUE(tv::test::returns_within(5s, {}, [&] { b = tv::load_bitmap(path.string()); }));
        if (c.reason.empty()) {
            ASSERT_NE(b, nullptr) << tv::last_error();
            EXPECT_EQ(b->w, side);
            EXPECT_EQ(b->h, side);
        } else {
            EXPECT_EQ(b, nullptr);
            EXPECT_EQ(tv::last_error(), c.reason + ": " + path.string());
        }
        tv::destroy_bitmap(b);
        // From memory the same (TGA has no signature, so memory never decodes it as one).
        if (std::strstr(c.file, ".tga")) continue;
        b = tv::load_bitmap_from_memory(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(b != nullptr, c.reason.empty());
        if (!c.reason.empty()) {
            EXPECT_EQ(tv::last_error(), c.reason);
        }
        tv::destroy_bitmap(b);
    }
}

// A PNG whose data ends right after its last IDAT holds its whole image: every pixel loads as
// from the whole file, from a file and from memory.
TEST(BitmapChecks, PngWithoutIendLoadsEveryPixel) {
    tv::test::TempDir dir("bitmap_checks");
    for (const bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "RGBA" : "RGB");
        const Bytes whole = noise_png(alpha);
        const Bytes cut_short = png_up_to_idat(whole);
        ASSERT_EQ(cut_short.size() + 12, whole.size());  // no IEND, nothing else missing
        // Several IDAT chunks: the cut comes after image data of more than one chunk.
        ASSERT_LT(png_up_to_idat(whole, 0).size(), cut_short.size());
        tv::Bitmap* want = tv::load_bitmap_from_memory(whole.data(), whole.size());
        ASSERT_NE(want, nullptr) << tv::last_error();
        const fs::path path = dir / (alpha ? "rgba.png" : "rgb.png");
        ASSERT_TRUE(tv::test::write_file(path, cut_short));
        for (tv::Bitmap* got : {tv::load_bitmap(path.string()),
                                tv::load_bitmap_from_memory(cut_short.data(), cut_short.size())}) {
            ASSERT_NE(got, nullptr) << tv::last_error();
            EXPECT_EQ(got->w, side);
            EXPECT_EQ(got->h, side);
            EXPECT_TRUE(got->pixels == want->pixels);
            tv::destroy_bitmap(got);
        }
        tv::destroy_bitmap(want);
    }
}

}  // namespace
