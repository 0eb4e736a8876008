// bitmap_gif_test.cpp: GIF files, written by giflib's encoder, decoded through every bitmap
// loader: the first frame composed onto the logical screen, and the files that are refused.
#include "core/archive.h"
#include "core/error_internal.h"
#include "core/resource.h"
#include "core/resource_internal.h"

#include "bitmap_support.h"
#include "support/zip_writer.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {
using tv::Bitmap;
using tv::test::BitmapPtr;
using tv::test::Bytes;
using tv::test::Pixel;
using tv::test::stored_pixel;
namespace fs = std::filesystem;

using Palette = std::vector<GifColorType>;  // a power of two entries, as GIF stores them

struct Frame {
    int left, top, w, h;
    bool interlace;
    int transparent;  // index, or NO_TRANSPARENT_COLOR
    Palette local;    // empty: the global table
    std::function<uint8_t(int, int)> index;
};

struct Gif {
    int w, h;
    Palette global;  // empty: none
    std::vector<Frame> frames;
};

int append(GifFileType* gif, const GifByteType* bytes, int n) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), bytes, bytes + n);
    return n;
}

ColorMapObject* colour_map(const Palette& p) {
    return p.empty() ? nullptr : GifMakeMapObject(static_cast<int>(p.size()), p.data());
}

// The whole file through EGifSpew, which also writes interlaced rows in their pass order.
Bytes encode(const Gif& g) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, append, &error);
    if (!gif) return {};
    gif->SWidth = g.w, gif->SHeight = g.h, gif->SColorResolution = 8, gif->SBackGroundColor = 0;
    gif->SColorMap = colour_map(g.global);
    for (const Frame& f : g.frames) {
        SavedImage* image = GifMakeSavedImage(gif, nullptr);
        image->ImageDesc = {f.left, f.top, f.w, f.h, f.interlace, colour_map(f.local)};
        image->RasterBits = static_cast<GifByteType*>(std::malloc(static_cast<size_t>(f.w * f.h)));
        for (int y = 0; y < f.h; ++y)
            for (int x = 0; x < f.w; ++x) image->RasterBits[y * f.w + x] = f.index(x, y);
        if (f.transparent != NO_TRANSPARENT_COLOR) {
            const GraphicsControlBlock control = {DISPOSAL_UNSPECIFIED, false, 0, f.transparent};
            EGifGCBToSavedExtension(&control, gif, gif->ImageCount - 1);
        }
    }
    // EGifSpew closes the file but leaves the images and the global table to the caller.
    SavedImage* images = gif->SavedImages;
    const int count = gif->ImageCount;
    ColorMapObject* global = gif->SColorMap;
    if (EGifSpew(gif) == GIF_ERROR) out.clear();
    for (int i = 0; i < count; ++i) {
        GifFreeMapObject(images[i].ImageDesc.ColorMap);
        GifFreeExtensions(&images[i].ExtensionBlockCount, &images[i].ExtensionBlocks);
        std::free(images[i].RasterBits);
    }
    std::free(images);
    GifFreeMapObject(global);
    return out;
}

const Palette colours = {{0, 0, 0}, {250, 20, 30}, {20, 200, 60}, {40, 60, 230}};
const Palette local_colours = {{255, 255, 0}, {0, 255, 255}, {255, 0, 255}, {128, 128, 128}};
constexpr Pixel clear = {0, 0, 0, 0};

Pixel opaque(const GifColorType& c) { return {c.Red, c.Green, c.Blue, 255}; }

uint8_t diagonal(int x, int y) { return static_cast<uint8_t>((x + y) % 4); }
// Every row differs from its neighbours, so rows put in the wrong pass order show.
uint8_t by_row(int x, int y) { return static_cast<uint8_t>((x + 3 * y) % 4); }

// The loaders a GIF reaches, all with the same bytes.
std::vector<std::pair<const char*, std::function<Bitmap*()>>> loaders(const Bytes& bytes,
                                                                      const fs::path& dir) {
    const fs::path file = dir / "image.gif", zip = dir / "images.zip";
    EXPECT_TRUE(tv::test::write_file(file, bytes));
    EXPECT_TRUE(tv::test::write_file(zip, tv::test::build_zip({{"image.gif", bytes, 8}}).bytes));
    return {
        {"file", [file] { return tv::load_bitmap(file.string()); }},
        {"memory", [&bytes] { return tv::load_bitmap_from_memory(bytes.data(), bytes.size()); }},
        {"archive",
         [zip] {
             tv::Archive archive;
             return archive.open(zip.string()) ? tv::load_bitmap(archive, "image.gif") : nullptr;
         }},
    };
}
}  // namespace

TEST(BitmapGif, ComposesTheFirstFrameOntoItsScreen) {
    struct Case {
        const char* name;
        Gif gif;
        std::function<Pixel(int, int)> expected;
    };
    const std::vector<Case> cases = {
        // Index 0 is a colour like any other when no control block names it.
        {"opaque, the whole screen",
         {5, 3, colours, {{0, 0, 5, 3, false, NO_TRANSPARENT_COLOR, {}, diagonal}}},
         [](int x, int y) { return opaque(colours[diagonal(x, y)]); }},
        {"transparent index",
         {5, 3, colours, {{0, 0, 5, 3, false, 2, {}, diagonal}}},
         [](int x, int y) {
             return diagonal(x, y) == 2 ? clear : opaque(colours[diagonal(x, y)]);
         }},
        // Eleven rows reach all four passes: rows 0 and 8, 4, 2 and 6 and 10, then the odd ones.
        {"interlaced",
         {3, 11, colours, {{0, 0, 3, 11, true, NO_TRANSPARENT_COLOR, {}, by_row}}},
         [](int x, int y) { return opaque(colours[by_row(x, y)]); }},
        {"frame offset on a larger screen",
         {7, 6, colours, {{2, 3, 3, 2, false, NO_TRANSPARENT_COLOR, {}, diagonal}}},
         [](int x, int y) {
             const bool inside = x >= 2 && x < 5 && y >= 3 && y < 5;
             return inside ? opaque(colours[diagonal(x - 2, y - 3)]) : clear;
         }},
        {"frame overhanging the screen, with its own colours and transparency",
         {4, 4, colours, {{2, 1, 3, 4, true, 1, local_colours, by_row}}},
         [](int x, int y) {
             if (x < 2 || y < 1) return clear;
             const uint8_t i = by_row(x - 2, y - 1);
             return i == 1 ? clear : opaque(local_colours[i]);
         }},
        {"animation: the first frame only",
         {4,
          2,
          colours,
          {{1, 0, 2, 2, false, NO_TRANSPARENT_COLOR, {}, diagonal},
           {0, 0, 4, 2, false, NO_TRANSPARENT_COLOR, {}, [](int, int) { return uint8_t{3}; }}}},
         [](int x, int y) {
             return x >= 1 && x < 3 ? opaque(colours[diagonal(x - 1, y)]) : clear;
         }},
    };
    tv::test::TempDir dir("bitmap_gif");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = encode(c.gif);
        ASSERT_FALSE(bytes.empty());
        for (const auto& [how, load] : loaders(bytes, dir.path())) {
            SCOPED_TRACE(how);
            BitmapPtr b(load());
            ASSERT_NE(b, nullptr) << tv::last_error();
            ASSERT_EQ(b->w, c.gif.w);
            ASSERT_EQ(b->h, c.gif.h);
            ASSERT_EQ(b->pixels.size(), static_cast<size_t>(b->w) * b->h * 4);
            EXPECT_TRUE(b->pixels_dirty);
            EXPECT_EQ(b->texture, 0u);
            for (int y = 0; y < b->h; ++y)
                for (int x = 0; x < b->w; ++x)
                    ASSERT_EQ(stored_pixel(*b, x, y), c.expected(x, y))
                        << "pixel " << x << "," << y;
        }
    }
}

TEST(BitmapGif, RefusesOversizedAndBrokenFiles) {
    const auto one = [](int, int) { return uint8_t{1}; };
    // Scattered indices: the image data is most of the file, so half of it ends inside them
    // (they start after the header, the four colours, the image descriptor and the code size).
    const auto scattered = [](int x, int y) {
        return static_cast<uint8_t>((x * 7 + y * 13 + x * y) % 4);
    };
    const Bytes picture =
        encode({16, 16, colours, {{0, 0, 16, 16, false, NO_TRANSPARENT_COLOR, {}, scattered}}});
    ASSERT_GT(picture.size() / 2, 13u + 12u + 10u + 1u);
    struct Case {
        const char* name;
        Bytes bytes;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"screen past the side limit",
         encode({tv::max_image_side + 1,
                 1,
                 colours,
                 {{0, 0, 1, 1, false, NO_TRANSPARENT_COLOR, {}, one}}}),
         "Image is too large: 16385x1"},
        {"screen past the byte limit",
         encode({8192, 8193, colours, {{0, 0, 1, 1, false, NO_TRANSPARENT_COLOR, {}, one}}}),
         "Image is too large: 8192x8193"},
        {"first frame past the limit on a small screen",
         encode({2,
                 2,
                 colours,
                 {{0, 0, tv::max_image_side + 1, 1, false, NO_TRANSPARENT_COLOR, {}, one}}}),
         "Image is too large: 16385x1"},
        {"cut inside the image data", Bytes(picture.begin(), picture.begin() + picture.size() / 2),
         "GIF image is truncated"},
        {"cut inside the screen descriptor", Bytes(picture.begin(), picture.begin() + 9),
         "GIF image is truncated"},
        {"no frame before the trailer",
         tv::test::to_bytes(std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14)),
         "GIF image has no frame"},
        // giflib's encoder will not write one: a 2 x 2 screen and image, with a few codes.
        {"no colour table",
         tv::test::to_bytes(std::string("GIF89a\x02\x00\x02\x00\x00\x00\x00"
                                        ",\x00\x00\x00\x00\x02\x00\x02\x00\x00"
                                        "\x02\x02\x44\x01\x00;",
                                        29)),
         "Unable to decode GIF image: Neither global nor local color map"},
    };
    tv::test::TempDir dir("bitmap_gif_refused");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        auto all = loaders(c.bytes, dir.path());
        // The decoder checks on its own, whatever the loaders look at first.
        all.emplace_back("decoder",
                         [&c] { return tv::detail::load_gif(c.bytes.data(), c.bytes.size()); });
        for (const auto& [how, load] : all) {
            SCOPED_TRACE(how);
            tv::detail::set_error("before");
            BitmapPtr b(load());
            EXPECT_EQ(b, nullptr);
            // A file's failure names the file, a member's the member and its archive.
            const std::string file = (dir.path() / "image.gif").string();
            const std::string zip = (dir.path() / "images.zip").string();
            const std::string want = std::string(how) == "file" ? c.message + ": " + file
                                     : std::string(how) == "archive"
                                         ? c.message + ": image.gif in " + zip
                                         : c.message;
            EXPECT_EQ(tv::last_error(), want);
        }
    }
}
