// textures_gpu_test.cpp: textures, block-compressed textures and texture arrays through the
// renderer interface, checked by reading them back and by drawing them, on every backend.
#include "support/gpu_fixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using tv::Colour;
using tv::detail::CompressedFormat;
using tv::detail::CompressedTextureDesc;
using tv::detail::TextureArrayDesc;
using tv::detail::TextureDesc;
using tv::detail::TextureFilter;
using tv::test::gpu_height;
using tv::test::gpu_width;
using tv::test::Image;
using tv::test::images_match;

// Ids come from the renderer as plain numbers with 0 meaning no texture, and each test destroys
// what it creates.
class Textures : public tv::test::GpuTest {
protected:
    // Nearest filtering without mipmaps is the default, so drawn texels keep their exact colours;
    // tests about smaller levels ask for mipmaps themselves.
    uint32_t make_texture(int w, int h, bool mipmaps = false,
                          TextureFilter filter = TextureFilter::Nearest) {
        TextureDesc desc;
        desc.width = w;
        desc.height = h;
        desc.mipmaps = mipmaps;
        desc.filter = filter;
        uint32_t id = 0;
        EXPECT_TRUE(renderer().create_texture(desc, id));
        EXPECT_NE(id, 0u);
        return id;
    }
};

// The alphas range from 0 to 255 on purpose. The texel at (0, 1) has alpha 0 and blue 250, so a
// path that multiplies colour by alpha, or drops alpha, would not return the same bytes.
TEST_F(Textures, UploadAndDownloadRoundTripRowsInOrder) {
    Image pixels(3, 2);
    pixels.set(0, 0, Colour(1, 2, 3, 4));
    pixels.set(1, 0, Colour(250, 0, 0, 255));
    pixels.set(2, 0, Colour(0, 250, 0, 128));
    pixels.set(0, 1, Colour(0, 0, 250, 0));
    pixels.set(1, 1, Colour(9, 8, 7, 6));
    pixels.set(2, 1, Colour(255, 255, 255, 255));
    const uint32_t id = make_texture(3, 2);
    ASSERT_TRUE(renderer().upload_texture(id, 3, 2, pixels.rgba.data()));
    EXPECT_TRUE(images_match(read_texture(id, 3, 2), pixels, "round trip"));
    renderer().destroy_texture(id);
}

TEST_F(Textures, PartialUploadChangesOnlyTheCorner) {
    const uint32_t id = make_texture(300, 200, true);
    const Image grey(300, 200, Colour(50, 50, 50, 255));
    ASSERT_TRUE(renderer().upload_texture(id, 300, 200, grey.rgba.data()));
    const Image red(100, 100, Colour(255, 0, 0, 255));
    // The size given is that of the source, which goes to the top-left corner. Its rows are 100 *
    // 4 = 400 bytes apart while the texture's hold 1200, so a mixed-up row length would skew the
    // red square or spill it past column 99.
    ASSERT_TRUE(renderer().upload_texture(id, 100, 100, red.rgba.data()));
    Image expected = grey;
    expected.fill(0, 0, 100, 100, Colour(255, 0, 0, 255));
    EXPECT_TRUE(images_match(read_texture(id, 300, 200), expected, "corner"));
    renderer().destroy_texture(id);
}

TEST_F(Textures, RefusesSizesOutsideTheTexture) {
    const uint32_t id = make_texture(300, 200);
    // One column and one row more than the texture, so the buffer covers even the 301x200 and
    // 300x201 requests and their refusal cannot be put down to missing memory.
    std::vector<uint8_t> pixels(301 * 201 * 4);
    struct Case {
        const char* name;
        uint32_t id;
        int w, h;
        const uint8_t* data;
    };
    // Each row breaks a single rule and leaves the other arguments valid, so a wrong acceptance
    // names the check that failed.
    const Case uploads[] = {
        {"wider than the texture", id, 301, 200, pixels.data()},
        {"taller than the texture", id, 300, 201, pixels.data()},
        {"empty", id, 0, 10, pixels.data()},
        {"no pixels", id, 10, 10, nullptr},
        {"id 0", 0, 10, 10, pixels.data()},
        {"unknown id", id + 1000, 10, 10, pixels.data()},
    };
    for (const Case& c : uploads) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(renderer().upload_texture(c.id, c.w, c.h, c.data));
    }
    // OpenGL reads whole textures only; Vulkan reads the top-left corner asked for.
    EXPECT_EQ(renderer().download_texture(id, 100, 100, pixels.data()),
              tv::test::gpu_backend() == tv::GraphicsBackend::Vulkan);
    EXPECT_FALSE(renderer().download_texture(id, 301, 200, pixels.data()));
    EXPECT_FALSE(renderer().download_texture(id, 300, 200, nullptr));

    TextureDesc bad;
    // Starting from 5 makes the 0 below proof that the refused creation reset the id.
    uint32_t out = 5;
    bad.width = 0;
    bad.height = 4;
    EXPECT_FALSE(renderer().create_texture(bad, out));
    EXPECT_EQ(out, 0u);
    // The width is made valid again, which leaves the infinite anisotropy as the only reason to
    // refuse.
    bad.width = 4;
    bad.anisotropy = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(renderer().create_texture(bad, out));
    EXPECT_GT(renderer().max_texture_size(), 0);
    renderer().destroy_texture(id);
    // Destroying id 0 has to be accepted quietly; the tests below rely on it when they destroy
    // after a refused creation.
    renderer().destroy_texture(0);
}

TEST_F(Textures, EveryMipLevelFollowsTheUpload) {
    // Drawn at full size the texture shows level 0; drawn into one pixel, its last level.
    const uint32_t id = make_texture(300, 200, true, TextureFilter::Linear);
    // The second colour is the real test: levels built for the first upload and not rebuilt would
    // still show it in the two small rectangles.
    for (const Colour c : {Colour(200, 40, 10), Colour(10, 90, 220)}) {
        SCOPED_TRACE(tv::test::format_colour(c));
        const Image solid(300, 200, c);
        // A solid colour stays the same under any filtering or averaging, so the pixels can be
        // compared exactly whichever level is sampled.
        ASSERT_TRUE(renderer().upload_texture(id, 300, 200, solid.rgba.data()));
        ASSERT_TRUE(renderer().clear_frame(0, 0, 0, 1));
        fill_rect(0, 0, 300, 200, Colour(255, 255, 255), id);
        fill_rect(400, 0, 1, 1, Colour(255, 255, 255), id);
        // Halving 300x200 six times, rounding down, gives 4x3, so this rectangle matches level 6
        // texel for pixel.
        fill_rect(410, 0, 4, 3, Colour(255, 255, 255), id);
        const Image screen = read_screen();
        EXPECT_EQ(screen.at(150, 100), c);
        EXPECT_EQ(screen.at(400, 0), c) << "the smallest level";
        EXPECT_EQ(screen.at(411, 1), c) << "a middle level";
    }
    renderer().destroy_texture(id);
}

// The smaller levels are the chain every backend builds, weighed by alpha and taken over odd
// sides alike: clear white texels add nothing to the colour of the blue ones beside them.
TEST_F(Textures, SmallerLevelsWeighColourByAlpha) {
    const uint32_t id = make_texture(5, 3, true);
    // A checkerboard of 8 opaque blue and 7 clear white texels. A plain average would give red
    // about 255 * 7 / 15 = 119; weighing by alpha leaves red and green at 0.
    Image texels(5, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            texels.set(x, y, (x + y) % 2 ? Colour(255, 255, 255, 0) : Colour(0, 0, 200, 255));
    ASSERT_TRUE(renderer().upload_texture(id, 5, 3, texels.rgba.data()));
    ASSERT_TRUE(renderer().clear_frame(0, 0, 0, 1));
    // Sides are halved rounding down, 5x3 to 2x1 to 1x1. Each rectangle has exactly the size of
    // its level, which makes the sampler choose that level.
    fill_rect(400, 0, 2, 1, Colour(255, 255, 255), id);  // level 1, 2 x 1
    fill_rect(410, 0, 1, 1, Colour(255, 255, 255), id);  // level 2, 1 x 1
    const Image screen = read_screen();
    for (const int x : {400, 401, 410}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(screen.at(x, 0).r, 0);
        EXPECT_EQ(screen.at(x, 0).g, 0);
        // The bound is loose because a level's averaged alpha, about one half here, can dim its
        // blue over the black background.
        EXPECT_GT(screen.at(x, 0).b, 40);
    }
    renderer().destroy_texture(id);
}

// One BC1 block: colour 0 red, colour 1 blue; rows 0 and 1 take colour 0, rows 2 and 3 colour 1.
constexpr uint8_t bc1_red_over_blue[8] = {0x00, 0xF8, 0x1F, 0x00, 0x00, 0x00, 0x55, 0x55};

TEST_F(Textures, ABC1TextureDecodesToItsColours) {
    if (!renderer().supports_compressed_format(CompressedFormat::BC1)) {
        GTEST_SKIP() << "the driver offers no S3TC";
    }
    CompressedTextureDesc desc;
    desc.width = desc.height = 4;
    desc.format = CompressedFormat::BC1;
    desc.levels = 1;
    // A 4x4 image is a single BC1 block of 8 bytes, which is the whole array.
    desc.data_size = sizeof bc1_red_over_blue;
    uint32_t id = 0;
    ASSERT_TRUE(renderer().create_texture_compressed(desc, bc1_red_over_blue, id));
    // Full and empty channels expand from BC1's 5:6:5 colours to exactly 255 and 0, so no rounding
    // enters the expected picture.
    Image expected(4, 4, Colour(0, 0, 255, 255));
    expected.fill(0, 0, 4, 2, Colour(255, 0, 0, 255));
    if (tv::test::gpu_backend() != tv::GraphicsBackend::OpenGL) {
        // Vulkan and Direct3D 12 copy no decoded texels out of a block-compressed image.
        Image ignored(4, 4);
        // Only the refusal matters here; on these backends the decoding is judged by the drawing
        // below.
        EXPECT_FALSE(renderer().download_texture(id, 4, 4, ignored.rgba.data()));
    } else {
        EXPECT_TRUE(images_match(read_texture(id, 4, 4), expected, "decoded"));
    }
    // And drawn: top half red, bottom half blue, at four times the size.
    fill_rect(0, 0, 16, 16, Colour(255, 255, 255), id);
    // Two of the four texel rows are red, so the split falls at row 8 of 16.
    Image screen_expected(gpu_width, gpu_height, Colour(0, 0, 0));
    screen_expected.fill(0, 0, 16, 8, Colour(255, 0, 0));
    screen_expected.fill(0, 8, 16, 8, Colour(0, 0, 255));
    EXPECT_TRUE(images_match(read_screen(), screen_expected, "drawn"));
    renderer().destroy_texture(id);
}

TEST_F(Textures, CompressedUploadsCheckLevelsAndDataLength) {
    struct Case {
        const char* name;
        CompressedFormat format;
        int width, height, levels;
        uint64_t data_size;
        bool accepted;
    };
    // A 5x5 BC1 texture of three levels is 4 + 1 + 1 blocks of 8 bytes.
    const Case cases[] = {
        {"BC1 5x5, 3 levels, 48 bytes", CompressedFormat::BC1, 5, 5, 3, 48, true},
        {"BC1 5x5, 3 levels, 47 bytes", CompressedFormat::BC1, 5, 5, 3, 47, false},
        {"BC1 5x5, 4 levels: more than the chain", CompressedFormat::BC1, 5, 5, 4, 1024, false},
        {"BC1 no levels", CompressedFormat::BC1, 5, 5, 0, 1024, false},
        {"BC1 empty", CompressedFormat::BC1, 0, 5, 1, 1024, false},
        {"BC3 8x4, 1 level, 32 bytes", CompressedFormat::BC3, 8, 4, 1, 32, true},
        {"BC3 8x4, 1 level, 31 bytes", CompressedFormat::BC3, 8, 4, 1, 31, false},
        {"BC7 4x4, 3 levels, 48 bytes", CompressedFormat::BC7, 4, 4, 3, 48, true},
        {"BC7 4x4, 3 levels, 32 bytes", CompressedFormat::BC7, 4, 4, 3, 32, false},
        {"BC1 past the size limit", CompressedFormat::BC1, 1 << 30, 4, 1, ~0ull, false},
    };
    // This holds every declared length except the ~0ull one, which must therefore be refused
    // before any data is read. The contents do not matter, as nothing is drawn.
    std::vector<uint8_t> data(1024, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Support is asked per format, and a missing one skips only its own cases.
        if (!renderer().supports_compressed_format(c.format)) continue;
        CompressedTextureDesc desc;
        desc.width = c.width;
        desc.height = c.height;
        desc.format = c.format;
        desc.levels = c.levels;
        desc.filter = TextureFilter::Linear;
        desc.anisotropy = 8.0f;
        desc.data_size = c.data_size;
        uint32_t id = 99;
        EXPECT_EQ(renderer().create_texture_compressed(desc, data.data(), id), c.accepted);
        // A refusal must replace the 99 with 0, not just return false.
        EXPECT_EQ(id != 0, c.accepted);
        renderer().destroy_texture(id);
    }
    CompressedTextureDesc desc;
    desc.width = desc.height = 4;
    desc.data_size = 8;
    uint32_t id = 99;
    // A null pointer is refused even when a length is declared beside it.
    EXPECT_FALSE(renderer().create_texture_compressed(desc, nullptr, id));
    EXPECT_EQ(id, 0u);
}

// Every backend gives the same answer to these: a non-finite anisotropy (OpenGL once took it for
// block-compressed textures), a side past the device's limit (Vulkan once passed it to the
// device; OpenGL leaves a plain texture's size to the driver, which refuses it) and levels past
// the chain's 1 x 1 one.
TEST_F(Textures, EveryBackendRefusesTheSameDescriptors) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One past the reported limit is the smallest side that must fail, so an off-by-one in the
    // check would show.
    const int past_limit = renderer().max_texture_size() + 1;
    struct Case {
        const char* name;
        int width, height;
        float anisotropy;
        bool mipmaps;
        bool accepted;
    };
    // The first case is the control: a high but finite anisotropy must be accepted, so a backend
    // cannot pass by refusing everything. The oversized cases keep the other side at 1, leaving
    // one side at fault.
    const Case plain[] = {
        {"16x anisotropy with mipmaps", 8, 8, 16.0f, true, true},
        {"infinite anisotropy", 8, 8, inf, false, false},
        {"NaN anisotropy", 8, 8, nan, true, false},
        {"negative infinite anisotropy", 8, 8, -inf, false, false},
        {"wider than the limit", past_limit, 1, 1.0f, false, false},
        {"taller than the limit, with mipmaps", 1, past_limit, 1.0f, true, false},
    };
    for (const Case& c : plain) {
        SCOPED_TRACE(c.name);
        TextureDesc desc;
        desc.width = c.width;
        desc.height = c.height;
        desc.filter = TextureFilter::Linear;
        desc.anisotropy = c.anisotropy;
        desc.mipmaps = c.mipmaps;
        uint32_t id = 99;
        EXPECT_EQ(renderer().create_texture(desc, id), c.accepted);
        EXPECT_EQ(id != 0, c.accepted);
        renderer().destroy_texture(id);
    }

    // The skip leaves the test here, after the plain textures have been checked, so those results
    // count on every driver.
    if (!renderer().supports_compressed_format(CompressedFormat::BC1)) {
        GTEST_SKIP() << "the driver offers no S3TC";
    }
    struct CompressedCase {
        const char* name;
        int width, height, levels;
        float anisotropy;
        bool accepted;
    };
    // 8x8 BC1: 4 blocks, then 1, 1 and 1 of 8 bytes each.
    const CompressedCase compressed[] = {
        {"whole chain, 16x anisotropy", 8, 8, 4, 16.0f, true},
        {"infinite anisotropy", 8, 8, 1, inf, false},
        {"NaN anisotropy", 8, 8, 4, nan, false},
        {"one level past the chain", 8, 8, 5, 1.0f, false},
        {"seventeen levels", 8, 8, 17, 1.0f, false},
        {"wider than the limit", past_limit, 4, 1, 1.0f, false},
    };
    std::vector<uint8_t> data(4096, 0);
    for (const CompressedCase& c : compressed) {
        SCOPED_TRACE(c.name);
        CompressedTextureDesc desc;
        desc.width = c.width;
        desc.height = c.height;
        desc.format = CompressedFormat::BC1;
        desc.levels = c.levels;
        desc.filter = TextureFilter::Linear;
        desc.anisotropy = c.anisotropy;
        // The too-wide case declares a huge length because its true one could exceed the buffer.
        // With a limit of 16384, a width of 16385 takes 4097 blocks, 32776 bytes, and declaring
        // 4096 would get it refused for its length instead.
        desc.data_size = c.width == past_limit ? ~0ull : data.size();
        uint32_t id = 99;
        EXPECT_EQ(renderer().create_texture_compressed(desc, data.data(), id), c.accepted);
        EXPECT_EQ(id != 0, c.accepted);
        renderer().destroy_texture(id);
    }
}

TEST_F(Textures, TextureArraysCheckLayersLevelsAndDataLength) {
    const int max_layers = renderer().max_texture_array_layers();
    // The test stops if this fails, because the layer cases below are built from the value.
    ASSERT_GT(max_layers, 0);
    EXPECT_LE(max_layers, 2048);
    struct Case {
        const char* name;
        int width, height, layers, levels;
        uint64_t data_size;
        bool accepted;
    };
    // 4x4, 2 layers, 3 levels: (16 + 4 + 1) texels * 4 bytes * 2 layers.
    const Case cases[] = {
        {"whole chain", 4, 4, 2, 3, 168, true},
        {"one byte short", 4, 4, 2, 3, 167, false},
        {"more levels than the chain", 4, 4, 2, 4, 4096, false},
        {"no layers", 4, 4, 0, 1, 4096, false},
        {"more layers than the driver's", 1, 1, max_layers + 1, 1, ~0ull, false},
        {"no levels", 4, 4, 2, 0, 4096, false},
        {"wider than the limit", renderer().max_texture_size() + 1, 1, 1, 1, ~0ull, false},
    };
    // The buffer is larger than any length declared except ~0ull, and those cases must be refused
    // before the data is touched.
    std::vector<uint8_t> data(4096, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextureArrayDesc desc;
        desc.width = c.width;
        desc.height = c.height;
        desc.layers = c.layers;
        desc.levels = c.levels;
        desc.data_size = c.data_size;
        uint32_t id = 99;
        // The id starts at 99, so the next check also shows that a refused array leaves 0 behind.
        EXPECT_EQ(renderer().create_texture_array(desc, data.data(), id), c.accepted);
        EXPECT_EQ(id != 0, c.accepted);
        // Arrays have their own destroy call, which like the one for textures is given id 0 after
        // each refusal.
        renderer().destroy_texture_array(id);
    }
}

}  // namespace
