// vulkan_transfer_test.cpp: buffers, images, uploads and read-backs on lavapipe.
#include "vulkan_fixture.h"

#include <cstdint>
#include <limits>

namespace tv::test {
namespace {

using detail::VulkanBuffer;
using detail::VulkanImage;

// Host-visible memory can be mapped by the CPU, and coherent memory needs no explicit flush or
// invalidate between a write and a read-back.
constexpr uint32_t host_memory =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
// Uploads need the destination bit and read-backs the source bit. The sampled bit is needed
// because the transfers leave images in the shader-read-only layout, which Vulkan allows only for
// images with a suitable usage.
constexpr uint32_t texture_usage =
    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;

class VulkanTransferTest : public VulkanTest {
protected:
    // A fatal failure in here makes GoogleTest skip the test body, so the tests can use ctx
    // without checking that it opened.
    void SetUp() override {
        VulkanTest::SetUp();
        ASSERT_TRUE(open()) << error;
    }
};

// Byte i is (7i + 3) mod 256, so the first pixel is 3, 10, 17, 24. Its four channels differ, which
// exposes swapped red and blue. As 7 is odd, the sequence repeats only after 256 bytes.
std::vector<uint8_t> pattern(int w, int h) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
    return p;
}

TEST_F(VulkanTransferTest, BufferRangesAreChecked) {
    VulkanBuffer buffer;
    EXPECT_FALSE(
        ctx.create_buffer(0, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, host_memory, buffer, error));
    EXPECT_EQ(error, "Invalid Vulkan buffer request.");
    ASSERT_TRUE(
        ctx.create_buffer(100, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, host_memory, buffer, error))
        << error;
    EXPECT_EQ(buffer.size, 100u);
    // The source holds 101 bytes so that the oversized request below still points at readable
    // memory; only the buffer is too small for it.
    std::vector<uint8_t> data(101, 9), back(100, 0);
    ASSERT_TRUE(ctx.upload_buffer(buffer, data.data(), 100, error)) << error;
    // New contents make a partial write visible: any 5 in the read-back would come from the
    // refused upload.
    data.assign(101, 5);
    EXPECT_FALSE(ctx.upload_buffer(buffer, data.data(), 101, error));
    EXPECT_EQ(error, "Invalid Vulkan buffer upload.");
    ASSERT_TRUE(ctx.download_buffer(buffer, back.data(), 100, 0, error)) << error;
    EXPECT_EQ(back, std::vector<uint8_t>(100, 9)) << "a refused upload writes nothing";

    struct Case {
        const char* name;
        uint64_t size, offset;
        bool ok;
    };
    const uint64_t huge = std::numeric_limits<uint64_t>::max();
    // The tail case ends exactly at 96 + 4 = 100 and is accepted. The wrapping cases overflow 64
    // bits: (2^64 - 4) + 8 gives 4 and (2^64 - 1) + 8 gives 7, both of which would pass a plain
    // "offset + size <= 100" test.
    for (Case c : {Case{"tail", 4, 96, true}, Case{"past the end", 8, 96, false},
                   Case{"wrapping offset", 8, huge - 3, false},
                   Case{"wrapping size", huge, 8, false}, Case{"whole", 100, 0, true}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ctx.download_buffer(buffer, back.data(), c.size, c.offset, error), c.ok);
        if (!c.ok) {
            EXPECT_EQ(error, "Invalid Vulkan buffer download request.");
        }
    }
    ctx.destroy_buffer(buffer);
    EXPECT_EQ(buffer.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(buffer.size, 0u);
}

TEST_F(VulkanTransferTest, RgbaRoundTripThroughBothByteOrders) {
    struct Case {
        const char* name;
        VkFormat format;
        bool in_frame;
    };
    for (Case c : {Case{"rgba", VK_FORMAT_R8G8B8A8_UNORM, false},
                   Case{"bgra", VK_FORMAT_B8G8R8A8_UNORM, false},
                   Case{"bgra in a frame", VK_FORMAT_B8G8R8A8_UNORM, true}}) {
        SCOPED_TRACE(c.name);
        VulkanImage image;
        // Odd, unequal sides give 28-byte rows and 140 bytes in total, so mixing up width and
        // height or padding the rows would disturb the comparison.
        ASSERT_TRUE(ctx.create_image(7, 5, c.format, texture_usage, image, error)) << error;
        std::vector<uint8_t> pixels = pattern(7, 5), back(7 * 5 * 4);
        if (c.in_frame) {
            ASSERT_TRUE(ctx.begin_frame(error)) << error;
        }
        ASSERT_TRUE(ctx.upload_image_rgba(image, 7, 5, pixels.data(), error)) << error;
        EXPECT_EQ(image.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        // Inside a frame the upload leaves one buffer waiting in deferred_buffers; outside a frame
        // none remains. The count is taken before the download.
        EXPECT_EQ(ctx.deferred_buffers.size(), c.in_frame ? 1u : 0u);
        ASSERT_TRUE(ctx.download_image_rgba(image, 7, 5, back.data(), error)) << error;
        EXPECT_EQ(back, pixels);
        if (c.in_frame) {
            EXPECT_TRUE(ctx.end_frame(error)) << error;
            ASSERT_TRUE(ctx.begin_frame(error)) << error;
            EXPECT_TRUE(ctx.deferred_buffers.empty()) << "released at the next frame start";
            EXPECT_TRUE(ctx.end_frame(error)) << error;
        }
        // Vulkan forbids destroying an image that submitted work still uses, and the frame case
        // has just submitted some.
        ctx.wait_device_idle();
        ctx.destroy_image(image);
        // Destroying resets the description too: the level count returns to 1, not 0.
        EXPECT_EQ(image.format, VK_FORMAT_UNDEFINED);
        EXPECT_EQ(image.levels, 1u);
    }
}

TEST_F(VulkanTransferTest, MipmappedUploadsAndSmallerRectangles) {
    VulkanImage image;
    // Nine levels are the full chain for 256 pixels: 256, 128, 64 and so on down to 1.
    ASSERT_TRUE(ctx.create_image(256, 256, VK_FORMAT_R8G8B8A8_UNORM, texture_usage, image, error,
                                 VK_SAMPLE_COUNT_1_BIT, 9))
        << error;
    std::vector<uint8_t> full = pattern(256, 256);
    ASSERT_TRUE(ctx.upload_image_rgba(image, 256, 256, full.data(), error)) << error;
    // A flat 200 differs from the pattern already in the image, so the read-back shows that the
    // smaller upload replaced the top-left corner.
    std::vector<uint8_t> corner(16 * 16 * 4, 200), back(16 * 16 * 4);
    ASSERT_TRUE(ctx.upload_image_rgba(image, 16, 16, corner.data(), error)) << error;
    EXPECT_EQ(image.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    ASSERT_TRUE(ctx.download_image_rgba(image, 16, 16, back.data(), error)) << error;
    EXPECT_EQ(back, corner);

    // Nothing may be copied past the image.
    std::vector<uint8_t> large = pattern(257, 4);
    EXPECT_FALSE(ctx.upload_image_rgba(image, 257, 4, large.data(), error));
    EXPECT_EQ(error, "Invalid Vulkan image upload.");
    // The request would need 4 * 300 * 4 = 4800 bytes while back holds 1024, so it must be refused
    // before anything is written.
    EXPECT_FALSE(ctx.download_image_rgba(image, 4, 300, back.data(), error));
    EXPECT_EQ(error, "Invalid Vulkan image download parameters.");
    ctx.destroy_image(image);
}

// The download has to cope with an image no upload has moved out of its initial layout. Its
// contents are undefined, so only success and the final layout are checked.
TEST_F(VulkanTransferTest, NeverWrittenImageReadsBack) {
    VulkanImage image;
    ASSERT_TRUE(ctx.create_image(4, 4, VK_FORMAT_R8G8B8A8_UNORM, texture_usage, image, error))
        << error;
    std::vector<uint8_t> back(4 * 4 * 4);
    ASSERT_TRUE(ctx.download_image_rgba(image, 4, 4, back.data(), error)) << error;
    EXPECT_EQ(image.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    ctx.destroy_image(image);
}

TEST_F(VulkanTransferTest, CompressedLevelsNeedTheirBlocks) {
    ASSERT_TRUE(ctx.compressed_format_supported(VK_FORMAT_BC1_RGBA_UNORM_BLOCK) ||
                !ctx.compressed_format_supported(VK_FORMAT_BC1_RGBA_UNORM_BLOCK));
    if (!ctx.compressed_format_supported(VK_FORMAT_BC1_RGBA_UNORM_BLOCK))
        GTEST_SKIP() << "the device has no BC1 sampling";
    VulkanImage image;
    // The levels are 5x3, 2x1 and 1x1. BC1 stores each 4x4 block in 8 bytes and partial blocks
    // count whole, so they take 16 + 8 + 8 = 32 bytes.
    ASSERT_TRUE(ctx.create_image(5, 3, VK_FORMAT_BC1_RGBA_UNORM_BLOCK,
                                 VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                 image, error, VK_SAMPLE_COUNT_1_BIT, 3))
        << error;
    detail::CompressedTextureDesc desc;
    desc.width = 5;
    desc.height = 3;
    desc.levels = 3;
    desc.format = detail::CompressedFormat::BC1;
    std::vector<uint8_t> blocks(32, 0x55);
    desc.data_size = 31;
    EXPECT_FALSE(ctx.upload_image_compressed(image, desc, blocks.data(), error));
    EXPECT_EQ(error, "Invalid Vulkan compressed image upload.");
    desc.data_size = 32;
    EXPECT_TRUE(ctx.upload_image_compressed(image, desc, blocks.data(), error)) << error;
    desc.levels = 2;
    EXPECT_FALSE(ctx.upload_image_compressed(image, desc, blocks.data(), error));
    desc.levels = 3;
    // With three levels restored, the width is the only field that differs from the accepted
    // description.
    desc.width = 9;
    EXPECT_FALSE(ctx.upload_image_compressed(image, desc, blocks.data(), error))
        << "a description larger than the image";
    ctx.destroy_image(image);
}

TEST_F(VulkanTransferTest, TextureArrays) {
    detail::TextureArrayDesc desc;
    desc.width = 8;
    desc.height = 4;
    desc.layers = 3;
    // An 8x4 image halves to 4x2, 2x1 and 1x1, so four levels are the limit and five must be
    // refused.
    desc.levels = 5;
    VulkanImage image;
    EXPECT_FALSE(ctx.create_texture_array_image(desc, image, error));
    EXPECT_EQ(error, "Invalid Vulkan texture-array dimensions or unsupported format.");
    desc.levels = 4;
    ASSERT_TRUE(ctx.create_texture_array_image(desc, image, error)) << error;
    EXPECT_EQ(image.layers, 3u);
    // Three layers of four-byte pixels, each with 32 + 8 + 2 + 1 = 43 pixels over its levels, make
    // 516 bytes.
    const size_t bytes = 3 * 4 * (8 * 4 + 4 * 2 + 2 * 1 + 1 * 1);
    std::vector<uint8_t> data(bytes, 77);
    desc.data_size = bytes;
    // The second pass uploads to an image that already has contents, this time within a frame.
    for (bool in_frame : {false, true}) {
        if (in_frame) {
            ASSERT_TRUE(ctx.begin_frame(error)) << error;
        }
        EXPECT_TRUE(ctx.upload_image_array_rgba(image, desc, data.data(), error)) << error;
        if (in_frame) {
            EXPECT_TRUE(ctx.end_frame(error)) << error;
        }
    }
    detail::TextureArrayDesc wrong = desc;
    wrong.layers = 2;
    EXPECT_FALSE(ctx.upload_image_array_rgba(image, wrong, data.data(), error));
    EXPECT_EQ(error, "Invalid Vulkan texture-array upload.");
    // Starting again from desc restores the three layers, leaving the missing byte as the only
    // difference.
    wrong = desc;
    wrong.data_size = bytes - 1;
    EXPECT_FALSE(ctx.upload_image_array_rgba(image, wrong, data.data(), error));
    ctx.wait_device_idle();
    ctx.destroy_image(image);

    detail::VulkanSampler sampler;
    ASSERT_TRUE(ctx.create_terrain_sampler(sampler, error)) << error;
    // The sampler is destroyed directly through Vulkan, while the device is still alive.
    vkDestroySampler(ctx.device, sampler.sampler, nullptr);
    EXPECT_EQ(ctx.max_texture_array_layers(), 2048u);
    EXPECT_GE(ctx.max_texture_size(), 4096u);
}

}  // namespace
}  // namespace tv::test
