// bitmap_load_test.cpp: bitmaps decoded from PNG, JPEG and paletted BMP files, from memory and
// from archives, and the loaders' failures.
#include "core/archive.h"
#include "core/error_internal.h"
#include "core/resource.h"

#include "bitmap_support.h"
#include "support/zip_writer.h"

#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace {
using tv::Bitmap;
using tv::test::BitmapPtr;
using tv::test::Bytes;
using tv::test::Pixel;
using tv::test::stored_pixel;
namespace fs = std::filesystem;

constexpr int width = 7, height = 5;  // odd sizes: rows of a converted surface are padded

// Colour and alpha vary per pixel; alpha 0 and 255 included.
Pixel rgba_at(int x, int y) {
    return {static_cast<uint8_t>(x * 36), static_cast<uint8_t>(y * 60),
            static_cast<uint8_t>(255 - x * 30), static_cast<uint8_t>((x + y * width) * 7)};
}

// Four flat quadrants, opaque, for the lossy format.
Pixel quadrant_at(int x, int y) {
    const bool right = x >= 8, bottom = y >= 8;
    if (!right && !bottom) return {220, 30, 30, 255};
    if (right && !bottom) return {30, 200, 40, 255};
    if (!right) return {20, 40, 210, 255};
    return {240, 240, 240, 255};
}

const SDL_Color palette[4] = {
    {0, 0, 0, 255}, {255, 128, 0, 255}, {10, 200, 90, 255}, {255, 255, 255, 255}};

SDL_Surface* rgba_surface(int w, int h, const std::function<Pixel(int, int)>& at) {
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_RGBA32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Pixel p = at(x, y);
            std::memcpy(static_cast<uint8_t*>(s->pixels) + y * s->pitch + x * 4, p.data(), 4);
        }
    return s;
}

struct Format {
    const char* name;
    int w, h;
    std::function<Pixel(int, int)> expected;
    int tolerance;  // per channel
    int blur;       // pixels either side of a quadrant edge left unchecked
    std::function<bool(const fs::path&)> write;
};

std::vector<Format> formats() {
    return {
        {"PNG with alpha", width, height, rgba_at, 0, 0,
         [](const fs::path& p) {
             SDL_Surface* s = rgba_surface(width, height, rgba_at);
             const bool ok = IMG_SavePNG(s, p.c_str()) == 0;
             SDL_FreeSurface(s);
             return ok;
         }},
        // JPEG is lossy: flat quadrants come back within a few steps, away from their edges
        // (chroma is subsampled and smoothed across them).
        {"JPEG", 16, 16, quadrant_at, 12, 3,
         [](const fs::path& p) {
             SDL_Surface* s = rgba_surface(16, 16, quadrant_at);
             const bool ok = IMG_SaveJPG(s, p.c_str(), 95) == 0;
             SDL_FreeSurface(s);
             return ok;
         }},
        {"paletted BMP", width, height,
         [](int x, int y) {
             const SDL_Color& c = palette[(x + y) % 4];
             return Pixel{c.r, c.g, c.b, 255};
         },
         0, 0,
         [](const fs::path& p) {
             SDL_Surface* s =
                 SDL_CreateRGBSurfaceWithFormat(0, width, height, 8, SDL_PIXELFORMAT_INDEX8);
             SDL_SetPaletteColors(s->format->palette, palette, 0, 4);
             for (int y = 0; y < height; ++y)
                 for (int x = 0; x < width; ++x)
                     static_cast<uint8_t*>(s->pixels)[y * s->pitch + x] =
                         static_cast<uint8_t>((x + y) % 4);
             const bool ok = SDL_SaveBMP(s, p.c_str()) == 0;
             SDL_FreeSurface(s);
             return ok;
         }},
    };
}

void expect_image(const Bitmap* b, const Format& f) {
    ASSERT_NE(b, nullptr) << tv::last_error();
    ASSERT_EQ(b->w, f.w);
    ASSERT_EQ(b->h, f.h);
    ASSERT_EQ(b->pixels.size(), static_cast<size_t>(f.w) * f.h * 4);
    EXPECT_TRUE(b->pixels_dirty);
    EXPECT_EQ(b->texture, 0u);
    EXPECT_EQ(b->filter, 0);
    EXPECT_EQ(b->mipmaps, 0);
    for (int y = 0; y < f.h; ++y)
        for (int x = 0; x < f.w; ++x) {
            if (f.blur && (std::abs(x - 8) < f.blur || std::abs(y - 8) < f.blur)) continue;
            const Pixel got = stored_pixel(*b, x, y), want = f.expected(x, y);
            for (int c = 0; c < 4; ++c)
                ASSERT_LE(std::abs(got[c] - want[c]), f.tolerance)
                    << "pixel " << x << "," << y << " channel " << c;
        }
}
}  // namespace

TEST(BitmapLoad, DecodesEachFormatFromFileMemoryAndArchive) {
    tv::test::TempDir dir("bitmap_load");
    for (const Format& f : formats()) {
        SCOPED_TRACE(f.name);
        const fs::path file = dir / "image";
        ASSERT_TRUE(f.write(file)) << SDL_GetError();
        const Bytes bytes = tv::test::read_file(file);

        BitmapPtr from_file(tv::load_bitmap(file.string()));
        expect_image(from_file.get(), f);
        BitmapPtr from_memory(tv::load_bitmap_from_memory(bytes.data(), bytes.size()));
        expect_image(from_memory.get(), f);

        const fs::path zip = dir / "images.zip";
        ASSERT_TRUE(tv::test::write_file(
            zip,
            tv::test::build_zip({{"stored/image", bytes, 0}, {"deflated/image", bytes, 8}}).bytes));
        tv::Archive archive;
        ASSERT_TRUE(archive.open(zip.string()));
        for (const char* name : {"stored/image", "deflated/image"}) {
            SCOPED_TRACE(name);
            BitmapPtr from_archive(tv::load_bitmap(archive, name));
            expect_image(from_archive.get(), f);
        }
    }
}

TEST(BitmapLoad, SurfaceRowsAreCopiedPastThePitch) {
    // 24-bit rows of 7 pixels take 21 bytes, padded to 24.
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, width, height, 24, SDL_PIXELFORMAT_RGB24);
    ASSERT_NE(s, nullptr);
    ASSERT_GT(s->pitch, width * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = static_cast<uint8_t*>(s->pixels) + y * s->pitch + x * 3;
            p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[2] = 99;
        }
    BitmapPtr b(tv::load_bitmap_from_surface(s));  // consumes s
    ASSERT_TRUE(b);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            EXPECT_EQ(stored_pixel(*b, x, y),
                      (Pixel{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 99, 255}));
    EXPECT_EQ(tv::load_bitmap_from_surface(nullptr), nullptr);
}

TEST(BitmapLoad, FailuresGiveNullWithTheRightMessage) {
    tv::test::TempDir dir("bitmap_fail");
    const fs::path garbage = dir / "garbage.png";
    const Bytes junk = tv::test::to_bytes("this is not an image at all");
    ASSERT_TRUE(tv::test::write_file(garbage, junk));
    const fs::path zip = dir / "a.zip";
    ASSERT_TRUE(tv::test::write_file(
        zip, tv::test::build_zip({{"junk", junk, 0}, {"empty", {}, 0}}).bytes));
    tv::Archive archive;
    ASSERT_TRUE(archive.open(zip.string()));
    const unsigned char one = 0;

    struct Case {
        const char* name;
        std::function<Bitmap*()> load;
        bool message_changes;  // else the last error stays as it was
        std::string message;   // exact, when known; else any non-empty text
    };
    const std::vector<Case> cases = {
        {"missing file", [&] { return tv::load_bitmap((dir / "none.png").string()); }, true, ""},
        {"undecodable file", [&] { return tv::load_bitmap(garbage.string()); }, true, ""},
        {"undecodable memory",
         [&] { return tv::load_bitmap_from_memory(junk.data(), junk.size()); }, true, ""},
        {"null data", [] { return tv::load_bitmap_from_memory(nullptr, 10); }, false, ""},
        {"size 0", [&] { return tv::load_bitmap_from_memory(&one, 0); }, false, ""},
        {"size above 2^31 - 1", [&] { return tv::load_bitmap_from_memory(&one, 2147483648ull); },
         false, ""},
        {"member not in the archive", [&] { return tv::load_bitmap(archive, "nope.png"); }, true,
         "ZIP entry not found: nope.png"},
        {"undecodable member", [&] { return tv::load_bitmap(archive, "junk"); }, true, ""},
        {"empty member", [&] { return tv::load_bitmap(archive, "empty"); }, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::detail::set_error("before");
        EXPECT_EQ(c.load(), nullptr);
        if (!c.message_changes)
            EXPECT_EQ(tv::last_error(), "before");
        else if (!c.message.empty())
            EXPECT_EQ(tv::last_error(), c.message);
        else
            EXPECT_NE(tv::last_error(), "before");
    }
}

namespace {
// A few bytes that declare a huge image, little-endian or big-endian as the format has it.
Bytes le16(unsigned v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 35 bytes: a GIF whose screen and one image are 23925 x 24005, with no colour table.
Bytes huge_gif() {
    return cat({tv::test::to_bytes("GIF89a"),
                le16(23925),
                le16(24005),
                {0, 0, 0, ','},
                le16(0),
                le16(0),
                le16(23925),
                le16(24005),
                {0, 2, 8},
                {0x44, 0x01, 0, 0, 0, 0, 0, 0},
                {0, ';'}});
}

// 27 bytes: a QOI header of 2 x 134217729 pixels, one run and the end marker.
Bytes huge_qoi() {
    return cat({tv::test::to_bytes("qoif"),
                be32(2),
                be32(134217729),
                {4, 0},
                {0xfe, 0x10, 0x20, 0x30, 0xc0},
                {0, 0, 0, 0, 0, 0, 0, 1}});
}

// A GIF whose first image is empty, so that SDL_image goes on to a second of 7259 x 28269.
Bytes gif_huge_second_image() {
    return cat({tv::test::to_bytes("GIF89a"),
                le16(44),
                le16(41),
                {0, 0, 0, ','},
                le16(0),
                le16(0),
                le16(129),
                le16(0),
                {0, 2, 1, 0x44, 0, ','},
                le16(0),
                le16(0),
                le16(7259),
                le16(28269),
                {0, 2, 2, 0x44, 0x01, 0, ';'}});
}

// An icon whose one image has a BMP header of 40000 x 40000 (the height counts the mask too).
Bytes huge_icon() {
    const Bytes le32_40000 = {0x40, 0x9c, 0, 0}, le32_80000 = {0x80, 0x38, 0x01, 0};
    return cat({{0, 0, 1, 0, 1, 0},
                {0, 0, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0, 22, 0, 0, 0},
                {40, 0, 0, 0},
                le32_40000,
                le32_80000,
                {1, 0, 32, 0},
                Bytes(24, 0)});
}

// A PNG header of 30000 x 30000 and an empty image stream.
Bytes huge_png() {
    return cat({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'},
                be32(30000),
                be32(30000),
                {8, 6, 0, 0, 0, 0, 0, 0, 0},
                {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82}});
}

// A WebP of one chunk: RIFF, its size, WEBP, the chunk's name, size and data.
Bytes webp(const char* chunk, const Bytes& data) {
    const Bytes body =
        cat({tv::test::to_bytes(chunk), le16(static_cast<unsigned>(data.size())), le16(0), data});
    return cat({tv::test::to_bytes("RIFF"), le16(static_cast<unsigned>(body.size() + 4)), le16(0),
                tv::test::to_bytes("WEBP"), body});
}
// A lossless WebP header of 16383 x 16383 (the most it can declare) and no image data.
Bytes huge_webp() {
    const uint32_t bits = 16382u | 16382u << 14;
    return webp("VP8L", {0x2f, static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                         static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)});
}
// A lossy WebP's key frame header of 16383 x 12000 and no image data.
Bytes huge_lossy_webp() {
    return webp("VP8 ", cat({{0x10, 0x02, 0, 0x9d, 0x01, 0x2a}, le16(16383), le16(12000)}));
}
// An animated WebP's header of a 20000 x 20000 canvas, with no frame.
Bytes huge_animated_webp() { return webp("VP8X", {0x02, 0, 0, 0, 0x1f, 0x4e, 0, 0x1f, 0x4e, 0}); }

// A JPEG frame header of 20000 x 30000 (libjpeg would fill the missing data with grey).
Bytes huge_jpeg() {
    return cat({{0xff, 0xd8, 0xff, 0xc0, 0, 17, 8, 0x75, 0x30, 0x4e, 0x20, 3},
                {1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0},
                {0xff, 0xd9}});
}
}  // namespace

// Hostile images are refused with their declared size before they are converted or copied,
// and SVG and XPM before SDL_image's readers see them, through every loader.
TEST(BitmapLoad, RefusesHugeImagesAndUnsafeFormats) {
    struct Case {
        const char* name;
        const char* file;
        Bytes bytes;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"35-byte GIF", "huge.gif", huge_gif(), "Image is too large: 23925x24005"},
        {"27-byte QOI", "huge.qoi", huge_qoi(), "Image is too large: 2x134217729"},
        {"GIF with a huge second image", "second.gif", gif_huge_second_image(),
         "Image is too large: 7259x28269"},
        // Corners are signed: from -512 to 26624 is 27137 pixels.
        {"PCX with a negative left edge", "wide.pcx",
         cat({{10, 5, 1, 8}, le16(0xfe00), le16(0), le16(26624), le16(99), Bytes(116, 0)}),
         "Image is too large: 27137x100"},
        {"icon of 40000 x 40000", "huge.ico", huge_icon(), "Image is too large: 40000x80000"},
        {"PNG header of 30000 x 30000", "huge.png", huge_png(), "Image is too large: 30000x30000"},
        {"JPEG frame of 20000 x 30000", "huge.jpg", huge_jpeg(), "Image is too large: 20000x30000"},
        {"WebP of 16383 x 16383", "huge.webp", huge_webp(), "Image is too large: 16383x16383"},
        {"lossy WebP of 16383 x 12000", "huge_lossy.webp", huge_lossy_webp(),
         "Image is too large: 16383x12000"},
        {"animated WebP canvas of 20000 x 20000", "huge_animated.webp", huge_animated_webp(),
         "Image is too large: 20000x20000"},
        {"SVG of 60000 x 60000", "huge.svg",
         tv::test::to_bytes(R"(<svg width="60000" height="60000"></svg>)"),
         "SVG images are not supported"},
        {"small SVG", "small.svg",
         tv::test::to_bytes(R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4">)"
                            R"(<rect width="2" height="2"/></svg>)"),
         "SVG images are not supported"},
        // SDL_image's XPM reader dereferences null on a row shorter than the declared width.
        {"XPM with short rows", "short.xpm",
         tv::test::to_bytes("/* XPM */\nstatic char *x[] = {\n\"9 3 2 1\",\n\"  c None\",\n"
                            "\". c #FF8000\",\n\".. .\",\n\" .. \",\n\"....\",\n};\n"),
         "XPM images are not supported"},
        // SDL_image's XCF reader allocates what the file's layers and tiles declare.
        {"XCF declaring a tall layer", "tall.xcf",
         cat({tv::test::to_bytes("gimp xcf 1"), Bytes(7, 0), {0x71, 0, 0x25}, Bytes(135, 0x25)}),
         "XCF images are not supported"},
    };
    tv::test::TempDir dir("bitmap_hostile");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.file;
        ASSERT_TRUE(tv::test::write_file(file, c.bytes));
        const fs::path zip = dir / "hostile.zip";
        ASSERT_TRUE(tv::test::write_file(
            zip, tv::test::build_zip({{"stored", c.bytes, 0}, {"deflated", c.bytes, 8}}).bytes));
        tv::Archive archive;
        ASSERT_TRUE(archive.open(zip.string()));

        // A file's failure names the file, a member's the member and its archive.
        const struct {
            const char* how;
            std::function<Bitmap*()> load;
            std::string message;
        } loaders[] = {
            {"file", [&] { return tv::load_bitmap(file.string()); },
             c.message + std::string(": ") + file.string()},
            {"memory", [&] { return tv::load_bitmap_from_memory(c.bytes.data(), c.bytes.size()); },
             c.message},
            {"stored member", [&] { return tv::load_bitmap(archive, "stored"); },
             c.message + ": stored in " + zip.string()},
            {"deflated member", [&] { return tv::load_bitmap(archive, "deflated"); },
             c.message + ": deflated in " + zip.string()},
        };
        for (const auto& l : loaders) {
            SCOPED_TRACE(l.how);
            tv::detail::set_error("before");
            BitmapPtr b(l.load());
            EXPECT_EQ(b, nullptr);
            EXPECT_EQ(tv::last_error(), l.message);
        }
    }
}

// The same limits for a surface handed in directly: refused before its pixels are read.
TEST(BitmapLoad, RefusesSurfacesPastTheLimits) {
    uint8_t one_byte = 0;
    struct Case {
        const char* name;
        int w, h;
        bool refused;
    };
    const Case cases[] = {
        {"one row past the side", tv::max_image_side + 1, 1, true},
        {"one column past the side", 1, tv::max_image_side + 1, true},
        {"past the byte cap", 8192, 8193, true},
        {"the largest side", tv::max_image_side, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SDL_Surface* s = nullptr;
        if (c.refused) {
            // Never read: a one-byte buffer stands for the pixels.
            s = SDL_CreateRGBSurfaceWithFormatFrom(&one_byte, c.w, c.h, 8, c.w,
                                                   SDL_PIXELFORMAT_INDEX8);
        } else {
            s = SDL_CreateRGBSurfaceWithFormat(0, c.w, c.h, 32, SDL_PIXELFORMAT_RGBA32);
        }
        ASSERT_NE(s, nullptr) << SDL_GetError();
        tv::detail::set_error("before");
        BitmapPtr b(tv::load_bitmap_from_surface(s));  // consumes s
        if (c.refused) {
            EXPECT_EQ(b, nullptr);
            EXPECT_EQ(tv::last_error(),
                      "Image is too large: " + std::to_string(c.w) + "x" + std::to_string(c.h));
        } else {
            ASSERT_NE(b, nullptr) << tv::last_error();
            EXPECT_EQ(b->w, c.w);
        }
    }
}
