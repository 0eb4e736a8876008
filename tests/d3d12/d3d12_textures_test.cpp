// d3d12_textures_test.cpp: Direct3D 12 textures and render targets on the layer's CPU executor:
// mip counts, byte round trips, block-compressed level sizes, the sampler table, refused sizes,
// sample counts of 3D targets, resolves, the target stack and the window read-back.
#include "d3d12_fixture.h"

#include "core/texture_rules.h"

#include <cmath>
#include <random>

namespace {

using tv::detail::CompressedFormat;
using tv::detail::CompressedTextureDesc;
using tv::detail::TextureDesc;
using tv::detail::TextureFilter;

using D3D12Textures = D3D12Test;

// Only the size and the mip flag are set. The remaining fields keep the defaults of TextureDesc,
// so two descriptions made here differ in nothing that concerns sampling.
TextureDesc texture_desc(int w, int h, bool mipmaps = false) {
    TextureDesc d;
    d.width = w;
    d.height = h;
    d.mipmaps = mipmaps;
    return d;
}

TEST_F(D3D12Textures, FullMipChainsCountHalvingsOfTheLongerSide) {
    // The expected count is one level plus one for each halving, rounded down, until the longer
    // side is 1. 256 takes eight halvings, so 9 levels; 257 drops to 128 first and also gives 9;
    // 300 goes 150, 75, 37, 18, 9, 4, 2, 1, again 9, whatever the short side does.
    struct Case {
        int w, h, levels;
    } cases[] = {{256, 64, 9}, {257, 1, 9}, {1, 1, 1}, {3, 300, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        uint32_t id = 0;
        ASSERT_TRUE(r().create_texture(texture_desc(c.w, c.h, true), id));
        EXPECT_EQ(r().textures[id].resource->GetDesc().MipLevels, c.levels);
        r().destroy_texture(id);
    }
}

TEST_F(D3D12Textures, UploadThenDownloadGivesTheSameBytes) {
    // 37 texels make a 148-byte row, copied at the 256-byte pitch of the upload footprint.
    const int w = 37, h = 5;
    // The read-back buffer starts as zeros, so it can match the random pixels only if the download
    // really fills it.
    std::vector<uint8_t> pixels(w * h * 4), back(w * h * 4, 0);
    // A fixed seed gives the same bytes on every run, which keeps a failure repeatable.
    std::mt19937 random(7);
    for (auto& p : pixels) p = static_cast<uint8_t>(random());
    uint32_t id = 0;
    ASSERT_TRUE(r().create_texture(texture_desc(w, h, true), id));
    ASSERT_TRUE(r().upload_texture(id, w, h, pixels.data()));
    EXPECT_EQ(r().textures[id].state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    ASSERT_TRUE(r().download_texture(id, w, h, back.data()));
    EXPECT_EQ(back, pixels);
    // The last level of the chain was uploaded as well.
    std::vector<uint8_t> last;
    // A side of 37 halves through 18, 9, 4, 2 to 1, which is six levels, so index 5 is the 1x1
    // level and holds one 4-byte pixel.
    ASSERT_TRUE(layer::read_subresource(r().textures[id].resource, 5, last));
    EXPECT_EQ(last.size(), 4u);
    // Inside a frame the upload submits the frame's work first and binds the target again.
    ASSERT_TRUE(r().clear_frame(0, 0, 0, 1));
    // Logging starts after the clear has opened the frame, so the counts below cover the upload
    // alone: one submission for the work already recorded, one for the copy, and a single
    // rebinding of the target.
    layer::set_call_log_enabled(true);
    ASSERT_TRUE(r().upload_texture(id, w, h, pixels.data()));
    auto log = layer::take_call_log();
    EXPECT_EQ(count(log, "ExecuteCommandLists"), 2);
    EXPECT_EQ(count(log, "OMSetRenderTargets"), 1);
    r().present();
}

TEST_F(D3D12Textures, WrongSizesAreRefusedBeforeAnythingIsCopied) {
    uint32_t id = 0;
    ASSERT_TRUE(r().create_texture(texture_desc(4, 4), id));
    std::vector<uint8_t> small(2 * 2 * 4, 9);
    // The log is switched on after creation and taken before the successful download further down,
    // so it holds just what the two refused calls did. Zero copies and zero submissions show that
    // the size check comes before any GPU work.
    layer::set_call_log_enabled(true);
    EXPECT_FALSE(r().upload_texture(id, 2, 2, small.data()));
    std::vector<uint8_t> out(2 * 2 * 4);
    EXPECT_FALSE(r().download_texture(id, 2, 2, out.data()));
    auto log = layer::take_call_log();
    EXPECT_EQ(count(log, "CopyTextureRegion"), 0);
    EXPECT_EQ(count(log, "ExecuteCommandLists"), 0);
    // COPY_DEST is the state the texture was created in; a refused upload must not move the
    // tracked state, or the next barrier would start from the wrong one.
    EXPECT_EQ(r().textures[id].state, D3D12_RESOURCE_STATE_COPY_DEST);
    // A texture never uploaded reads back from COPY_DEST and stays there.
    std::vector<uint8_t> whole(4 * 4 * 4, 1);
    EXPECT_TRUE(r().download_texture(id, 4, 4, whole.data()));
    EXPECT_EQ(r().textures[id].state, D3D12_RESOURCE_STATE_COPY_DEST);
}

TEST_F(D3D12Textures, CompressedLevelsReadExactlyTheirBytes) {
    // 6x6 with 3 levels: 2x2, 1x1 and 1x1 blocks of 8 bytes. The buffer is exactly that long,
    // so reading past it trips AddressSanitizer.
    std::vector<uint8_t> data(48);
    // Each byte holds its own offset, so a level read from the wrong place in the buffer shows up
    // as different values.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    CompressedTextureDesc desc;
    desc.width = desc.height = 6;
    desc.levels = 3;
    desc.format = CompressedFormat::BC1;
    desc.data_size = data.size();
    uint32_t id = 0;
    ASSERT_TRUE(r().create_texture_compressed(desc, data.data(), id));
    std::vector<uint8_t> level;
    ASSERT_TRUE(layer::read_subresource(r().textures[id].resource, 2, level));
    // Level 0 takes 4 blocks or 32 bytes and level 1 takes 8, so level 2 begins at byte 40 and
    // runs to the end at 48.
    EXPECT_EQ(level, std::vector<uint8_t>(data.begin() + 40, data.end()));
    EXPECT_EQ(r().textures[id].resource->GetDesc().Format, DXGI_FORMAT_BC1_UNORM);

    uint32_t none = 0;
    // One byte less than the 48 the three levels need is enough for a refusal, and the caller's id
    // is left untouched.
    desc.data_size = 47;
    EXPECT_FALSE(r().create_texture_compressed(desc, data.data(), none));
    EXPECT_EQ(none, 0u);
    // Sides round up to whole 4x4 blocks: 6x6 becomes 2x2 blocks, and at 16 bytes a block that
    // makes 64.
    EXPECT_EQ(tv::detail::compressed_level_bytes(6, 6, 0, 16), 64u);
}

TEST_F(D3D12Textures, SamplerKeysAndDescriptors) {
    // The linear keys follow 2 * n + 1, where n is the anisotropy cut to a whole number and capped
    // at 16: 8 gives 17, 100 gives 33. A request of 1.5 has n = 1 and key 3, which keeps it apart
    // from plain linear with key 1, although its maximum anisotropy is also 1.
    struct Case {
        const char* name;
        TextureFilter filter;
        float anisotropy;
        uint32_t key;
        D3D12_FILTER sampler_filter;
        UINT max_anisotropy;
    } cases[] = {
        {"nearest ignores anisotropy", TextureFilter::Nearest, 8, 0, D3D12_FILTER_MIN_MAG_MIP_POINT,
         1},
        {"linear", TextureFilter::Linear, 1, 1, D3D12_FILTER_MIN_MAG_MIP_LINEAR, 1},
        {"anisotropic 8", TextureFilter::Linear, 8, 17, D3D12_FILTER_ANISOTROPIC, 8},
        {"capped at 16", TextureFilter::Linear, 100, 33, D3D12_FILTER_ANISOTROPIC, 16},
        {"between 1 and 2", TextureFilter::Linear, 1.5f, 3, D3D12_FILTER_ANISOTROPIC, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t key = tv::detail::d3d12_sampler_key(c.filter, c.anisotropy);
        EXPECT_EQ(key, c.key);
        // The descriptor is built from the key alone, so whatever distinguishes two samplers has
        // to be encoded in the key.
        D3D12_SAMPLER_DESC d = tv::detail::d3d12_sampler_desc(key);
        EXPECT_EQ(d.Filter, c.sampler_filter);
        EXPECT_EQ(d.MaxAnisotropy, c.max_anisotropy);
        EXPECT_EQ(d.AddressU, D3D12_TEXTURE_ADDRESS_MODE_CLAMP);
    }
    TextureDesc bad = texture_desc(4, 4);
    // NaN makes every ordered comparison false, so a range check written as "too small or too
    // large" would let it through; creation has to reject it and leave the id at 0.
    bad.anisotropy = std::nanf("");
    uint32_t id = 0;
    EXPECT_FALSE(r().create_texture(bad, id));
    EXPECT_EQ(id, 0u);
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(r().create_texture(texture_desc(4, 4), a));
    ASSERT_TRUE(r().create_texture(texture_desc(8, 2), b));
    // The slot depends on the sampling settings and not on the texture's size, so a 4x4 and an 8x2
    // texture with equal settings share one.
    EXPECT_EQ(r().textures[a].sampler_slot, r().textures[b].sampler_slot);
}

using D3D12Targets = D3D12Test;

TEST_F(D3D12Targets, SampleCountsFollowWhatTheDeviceSupports) {
    // The count used is the largest one, not above the request, that colour and depth both
    // support. 3 falls to 2, 16 falls to 8, and a request for 4 falls to 2 when depth offers only
    // 2. With nothing suitable, as for 0, it is 1.
    struct Case {
        const char* name;
        std::vector<UINT> colour, depth;
        int requested, used;
    } cases[] = {
        {"3 gives 2", {2, 4, 8}, {2, 4, 8}, 3, 2},
        {"16 gives 8", {2, 4, 8}, {2, 4, 8}, 16, 8},
        {"0 gives 1", {2, 4, 8}, {2, 4, 8}, 0, 1},
        {"depth without 4 gives 2", {2, 4}, {2}, 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both formats are set again for each case, since the layer's setting would otherwise
        // carry over from the case before.
        layer::set_supported_sample_counts(DXGI_FORMAT_R8G8B8A8_UNORM, c.colour);
        layer::set_supported_sample_counts(DXGI_FORMAT_D32_FLOAT, c.depth);
        // The count is passed in as the request and comes back as the count really used, so it
        // needs a variable of its own per case.
        int samples = c.requested;
        uint32_t texture = 0, framebuffer = 0;
        ASSERT_TRUE(r().create_render_target_3d(16, 8, samples, texture, framebuffer));
        EXPECT_EQ(samples, c.used);
        // This reference points into the renderer's own table and must not be used after the
        // destroy call at the end of the loop body.
        const auto& target = r().render_targets[framebuffer];
        EXPECT_EQ(target.samples, c.used);
        EXPECT_NE(target.depth, nullptr);
        // A separate multisampled colour texture exists only above one sample; at one sample there
        // is nothing to resolve.
        EXPECT_EQ(target.msaa_colour != nullptr, c.used > 1);
        r().destroy_render_target(texture, framebuffer);
    }
}

TEST_F(D3D12Targets, ClearedMultisampledTargetDownloadsItsClearColour) {
    layer::set_supported_sample_counts({2, 4, 8});
    int samples = 4;
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(r().create_render_target_3d(16, 8, samples, texture, framebuffer));
    ASSERT_EQ(samples, 4);
    std::string error;
    ASSERT_TRUE(r().begin_render_target(framebuffer, 16, 8, error)) << error;
    ASSERT_TRUE(r().clear_frame(1.0f, 0.0f, 1.0f, 1.0f));
    // Ending the target comes before the download, so what is read is the resolved single-sample
    // picture and not the multisampled surface that was cleared.
    ASSERT_TRUE(r().end_render_target(error)) << error;
    std::vector<uint8_t> out(16 * 8 * 4);
    ASSERT_TRUE(r().download_render_target(framebuffer, 16, 8, out.data()));
    // Red, blue and alpha at 1 and green at 0 give the bytes FF 00 FF FF, which packed lowest byte
    // first read 0xFFFF00FF. Every pixel is checked, so a resolve of only part of the target
    // fails.
    for (size_t i = 0; i < out.size(); i += 4)
        ASSERT_EQ(out[i] | out[i + 1] << 8 | out[i + 2] << 16 | out[i + 3] << 24, 0xFFFF00FF) << i;
}

TEST_F(D3D12Targets, NestedTargetsBindTheirOwnSizes) {
    uint32_t ta = 0, fa = 0, tb = 0, fb = 0;
    ASSERT_TRUE(r().create_render_target(32, 16, ta, fa));
    ASSERT_TRUE(r().create_render_target(8, 4, tb, fb));
    std::string error;
    // The size given must equal the size at creation, and 31 against 32 is refused. The refused
    // call leaves nothing on the stack: after two good begins, exactly two ends succeed below.
    EXPECT_FALSE(r().begin_render_target(fa, 31, 16, error));
    EXPECT_EQ(error, "Invalid D3D12 render target.");
    ASSERT_TRUE(r().begin_render_target(fa, 32, 16, error));
    ASSERT_TRUE(r().begin_render_target(fb, 8, 4, error));
    // Logging begins once both targets are bound, so the viewports collected later come from the
    // two ends, each of which restores the level beneath it.
    layer::set_call_log_enabled(true);
    ASSERT_TRUE(r().end_render_target(error));
    EXPECT_EQ(r().active_target, fa);
    ASSERT_TRUE(r().end_render_target(error));
    EXPECT_EQ(r().active_target, 0u);
    EXPECT_FALSE(r().end_render_target(error));
    EXPECT_EQ(error, "No D3D12 render target is active.");
    std::vector<std::string> viewports;
    for (const auto& call : layer::take_call_log())
        if (call.method == "RSSetViewports") viewports.push_back(call.detail);
    ASSERT_GE(viewports.size(), 2u);
    // The last two entries are compared from the back because the log may hold more. The detail
    // reads count, then x, y, width, height and depth range: first the outer 32x16 target, then
    // the 64x48 window.
    EXPECT_EQ(viewports[viewports.size() - 2], "1: 0, 0, 32, 16, 0, 1");
    EXPECT_EQ(viewports.back(), "1: 0, 0, 64, 48, 0, 1");
    EXPECT_EQ(r().textures[tb].state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    r().present();
}

TEST_F(D3D12Targets, DestroyingATargetDestroysItsOwnTexture) {
    uint32_t texture = 0, framebuffer = 0, other = 0;
    ASSERT_TRUE(r().create_render_target(8, 8, texture, framebuffer));
    ASSERT_TRUE(r().create_texture(texture_desc(2, 2), other));
    // The ids are mismatched on purpose: the texture that goes is the one recorded with the
    // framebuffer, and the unrelated texture passed in must survive.
    r().destroy_render_target(other, framebuffer);
    EXPECT_EQ(r().textures.count(texture), 0u);
    EXPECT_EQ(r().textures.count(other), 1u);
    EXPECT_EQ(r().render_targets.count(framebuffer), 0u);
}

TEST_F(D3D12Targets, WindowReadBackSeesTheFrameDespitePoisonedBuffers) {
    layer::set_poison_back_buffers(true);
    std::vector<uint8_t> out(window_width * window_height * 4);
    // The lambda captures the buffer by reference, so each call packs the first pixel of the
    // latest download, red in the lowest byte and alpha in the highest.
    auto first_pixel = [&] { return out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24; };
    EXPECT_EQ(r().context.shown_back_buffer(), nullptr);
    // Inside a frame: the frame ends early and is read from the buffer it was shown from.
    ASSERT_TRUE(r().clear_frame(0.0f, 1.0f, 0.0f, 1.0f));
    // Framebuffer 0 stands for the window.
    ASSERT_TRUE(r().download_render_target(0, window_width, window_height, out.data()));
    EXPECT_EQ(first_pixel(), 0xFF00FF00);
    // Three bytes from the end is the green byte of the last pixel, so the copy is checked at both
    // ends of the picture.
    EXPECT_EQ(out[out.size() - 3], 255);
    // Outside a frame: the buffer last presented, not the next one.
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        // The pointer is taken before presenting because presenting moves on to another buffer;
        // afterwards this one must be the shown buffer and no longer the current one.
        ID3D12Resource* drawn = r().context.current_back_buffer();
        // The two frames use different blues, so a stale picture cannot pass for the new one: 0.2
        // * 255 = 51 = 0x33 in the first, 0xFF in the second.
        ASSERT_TRUE(r().clear_frame(0.0f, 0.0f, frame ? 1.0f : 0.2f, 1.0f));
        r().present();
        EXPECT_EQ(r().context.shown_back_buffer(), drawn);
        EXPECT_NE(r().context.current_back_buffer(), drawn);
        ASSERT_TRUE(r().download_render_target(0, window_width, window_height, out.data()));
        EXPECT_EQ(first_pixel(), frame ? 0xFFFF0000 : 0xFF330000);
    }
    EXPECT_FALSE(r().download_render_target(0, window_width - 1, window_height, out.data()));
}

// Destroying a target ends the frame early; the next frame's back buffer starts from what the
// window shows, even where presented buffers come back undefined.
TEST_F(D3D12Targets, AFrameEndedByADestroyGoesOnInTheNext) {
    layer::set_poison_back_buffers(true);
    std::vector<uint8_t> out(window_width * window_height * 4);
    auto first_pixel = [&] { return out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24; };
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(r().create_render_target(4, 4, texture, framebuffer));
    ASSERT_TRUE(r().clear_frame(0.0f, 1.0f, 0.0f, 1.0f));
    r().destroy_render_target(texture, framebuffer);
    EXPECT_FALSE(r().context.frame_open);
    ASSERT_TRUE(r().download_render_target(0, window_width, window_height, out.data()));
    EXPECT_EQ(first_pixel(), 0xFF00FF00) << "what the ended frame showed";
    // No clear follows this begin, so the green read next can only have been carried over from the
    // shown buffer.
    ASSERT_TRUE(r().begin_2d(window_width, window_height));
    ASSERT_TRUE(r().download_render_target(0, window_width, window_height, out.data()));
    EXPECT_EQ(first_pixel(), 0xFF00FF00) << "the next frame starts from it";
    EXPECT_EQ(out[out.size() - 3], 255);
}

}  // namespace
