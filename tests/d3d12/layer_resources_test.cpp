// layer_resources_test.cpp: footprints, byte-exact copies through them, clears and resolves on
// the layer's CPU executor.
#include "layer_fixture.h"

#include "backends/d3d12/platform/vk_executor.h"

#include <cmath>
#include <cstring>
#include <random>

namespace {

using LayerResources = LayerTest;

// Each case gives a texture description, a range of subresources and the layout worked out by hand
// for it. The outputs are compared level by level, then the total. Offsets, pitches, rows and row
// sizes are indexed from the start of the range, so entry 0 of a case that starts at level 1
// describes level 1.
TEST_F(LayerResources, FootprintsFollowThePlatformLayout) {
    struct Case {
        const char* name;
        D3D12_RESOURCE_DESC desc;
        // Both count subresources, and every vector below must hold count entries because the
        // check loop indexes them without a bounds test.
        UINT first, count;
        std::vector<UINT64> offsets;
        std::vector<UINT> pitches, rows;
        std::vector<UINT64> row_sizes;
        UINT64 total;
    };
    // Row pitches round up to 256 bytes and level offsets to 512, but the last row of the last
    // level is not padded. So rgba8 10x10 totals 9 * 256 + 40 = 2344. For BC1 6x6, level 0 is 2x2
    // blocks of 8 bytes and ends at 256 + 16 = 272, which puts level 1 at 512. Level 2 starts at
    // 1024 and needs one block, giving 1032. For block-compressed formats rows counts rows of
    // blocks, not of texels.
    const Case cases[] = {
        {"rgba8 10x10",
         texture_desc(10, 10, DXGI_FORMAT_R8G8B8A8_UNORM),
         0,
         1,
         {0},
         {256},
         {10},
         {40},
         2344},
        {"rgba8 256x64 row equals pitch",
         texture_desc(64, 2, DXGI_FORMAT_R8G8B8A8_UNORM),
         0,
         1,
         {0},
         {256},
         {2},
         {256},
         512},
        {"bc1 6x6 three levels",
         texture_desc(6, 6, DXGI_FORMAT_BC1_UNORM, 3),
         0,
         3,
         {0, 512, 1024},
         {256, 256, 256},
         {2, 1, 1},
         {16, 8, 8},
         1032},
        {"bc7 8x4", texture_desc(8, 4, DXGI_FORMAT_BC7_UNORM), 0, 1, {0}, {256}, {1}, {32}, 32},
        {"rgba8 mips from level 1",
         texture_desc(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, 3),
         1,
         2,
         {0, 512},
         {256, 256},
         {2, 1},
         {8, 4},
         516},
        {"d32 3x2", texture_desc(3, 2, DXGI_FORMAT_D32_FLOAT), 0, 1, {0}, {256}, {2}, {12}, 268},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> fp(c.count);
        std::vector<UINT> rows(c.count);
        std::vector<UINT64> sizes(c.count);
        UINT64 total = 0;
        device->GetCopyableFootprints(&c.desc, c.first, c.count, 0, fp.data(), rows.data(),
                                      sizes.data(), &total);
        // Sums the bytes that hold texels, without the padding between rows or levels, unlike the
        // total the call returns.
        UINT64 row_bytes = 0;
        for (UINT i = 0; i < c.count; ++i) {
            EXPECT_EQ(fp[i].Offset, c.offsets[i]) << i;
            EXPECT_EQ(fp[i].Footprint.RowPitch, c.pitches[i]) << i;
            EXPECT_EQ(rows[i], c.rows[i]) << i;
            EXPECT_EQ(sizes[i], c.row_sizes[i]) << i;
            row_bytes += rows[i] * sizes[i];
        }
        EXPECT_EQ(total, c.total);
        // The three levels hold 2 * 16 + 8 + 8 = 48 bytes of blocks, although the layout spans
        // 1032. The footprint width is the 6 texels rounded up to two blocks of 4.
        if (std::string(c.name) == "bc1 6x6 three levels") {
            EXPECT_EQ(row_bytes, 48u);
            EXPECT_EQ(fp[0].Footprint.Width, 8u);  // whole blocks
        }
    }
    // A range past the last subresource is refused, as the platform does, with ~0 everywhere.
    D3D12_RESOURCE_DESC d = texture_desc(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, 1);
    // Starts at zero so that ~0 can only come from the call. The description has a single
    // subresource, and the call below asks for two.
    UINT64 total = 0;
    device->GetCopyableFootprints(&d, 0, 2, 0, nullptr, nullptr, nullptr, &total);
    EXPECT_EQ(total, ~0ull);
    EXPECT_TRUE(mentions(take_reports(), "GetCopyableFootprints"));
}

// Random bytes go from an upload buffer into every level of a texture and from there to a readback
// buffer. Both buffers use the same footprints, so a texel byte must come back at the offset it
// was written to.
TEST_F(LayerResources, UploadCopyReadbackRoundTripsByteForByte) {
    struct Case {
        const char* name;
        D3D12_RESOURCE_DESC desc;
    };
    const Case cases[] = {
        {"rgba8 with mips", texture_desc(37, 13, DXGI_FORMAT_R8G8B8A8_UNORM, 0)},
        {"bc1 6x6 three levels", texture_desc(6, 6, DXGI_FORMAT_BC1_UNORM, 3)},
        {"bc3 16x8", texture_desc(16, 8, DXGI_FORMAT_BC3_UNORM, 2)},
    };
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Com<ID3D12Resource> tex;
        tex.p = texture(c.desc, D3D12_RESOURCE_STATE_COPY_DEST);
        // The footprints need the real number of levels, so the description is read back from the
        // texture. The first case asks for 0 levels, which means a full chain: 37x13 gives six,
        // with widths 37, 18, 9, 4, 2 and 1.
        D3D12_RESOURCE_DESC real = tex->GetDesc();
        UINT n = real.MipLevels;
        std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> fp(n);
        std::vector<UINT> rows(n);
        std::vector<UINT64> sizes(n);
        UINT64 total = 0;
        device->GetCopyableFootprints(&real, 0, n, 0, fp.data(), rows.data(), sizes.data(), &total);
        Com<ID3D12Resource> upload, readback;
        upload.p = buffer(D3D12_HEAP_TYPE_UPLOAD, total, D3D12_RESOURCE_STATE_GENERIC_READ);
        readback.p = buffer(D3D12_HEAP_TYPE_READBACK, total, D3D12_RESOURCE_STATE_COPY_DEST);
        void* mapped = nullptr;
        // An empty read range tells Map that the CPU will only write to this memory.
        D3D12_RANGE none{0, 0};
        ASSERT_EQ(upload->Map(0, &none, &mapped), S_OK);
        // The expected bytes stay in ordinary memory, so the comparison later never has to read
        // the upload heap.
        std::vector<std::uint8_t> bytes(total);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        std::memcpy(mapped, bytes.data(), bytes.size());
        upload->Unmap(0, nullptr);
        for (UINT i = 0; i < n; ++i) {
            D3D12_TEXTURE_COPY_LOCATION dst{
                tex.get(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
            dst.SubresourceIndex = i;
            D3D12_TEXTURE_COPY_LOCATION src{
                upload.get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
            src.PlacedFootprint = fp[i];
            list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
        }
        // The texture was created as a copy destination, and it must become a copy source before
        // the second loop may read from it.
        D3D12_RESOURCE_BARRIER b =
            transition(tex.get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE);
        list->ResourceBarrier(1, &b);
        for (UINT i = 0; i < n; ++i) {
            D3D12_TEXTURE_COPY_LOCATION dst{
                readback.get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
            dst.PlacedFootprint = fp[i];
            D3D12_TEXTURE_COPY_LOCATION src{
                tex.get(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
            src.SubresourceIndex = i;
            list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
        }
        // The readback buffer holds nothing useful until the recorded copies have run, so the wait
        // must come before Map. The next case records into the same list again.
        submit_and_wait();
        D3D12_RANGE all{0, static_cast<SIZE_T>(total)};
        ASSERT_EQ(readback->Map(0, &all, &mapped), S_OK);
        const auto* out = static_cast<const std::uint8_t*>(mapped);
        // Every row of every level arrives; the padding between rows is not copied.
        for (UINT i = 0; i < n; ++i)
            for (UINT r = 0; r < rows[i]; ++r) {
                // Rows are found by the padded pitch, but only the row size is compared. In the 37
                // texel wide level a row has 148 bytes of data and the next one starts 256 bytes
                // on, so 108 bytes are skipped.
                std::size_t at =
                    static_cast<std::size_t>(fp[i].Offset + r * fp[i].Footprint.RowPitch);
                ASSERT_EQ(
                    std::memcmp(out + at, bytes.data() + at, static_cast<std::size_t>(sizes[i])), 0)
                    << "level " << i << " row " << r;
            }
        readback->Unmap(0, nullptr);
    }
}

// Ninety bytes land at offset 10 of a 100 byte buffer, and the whole buffer is then read back.
// This shows both that the offset is honoured and that the bytes before it are untouched.
TEST_F(LayerResources, BufferCopiesAndBoundsAreExact) {
    Com<ID3D12Resource> upload, gpu, readback;
    upload.p = buffer(D3D12_HEAP_TYPE_UPLOAD, 100, D3D12_RESOURCE_STATE_GENERIC_READ);
    gpu.p = buffer(D3D12_HEAP_TYPE_DEFAULT, 100, D3D12_RESOURCE_STATE_COMMON);
    readback.p = buffer(D3D12_HEAP_TYPE_READBACK, 100, D3D12_RESOURCE_STATE_COPY_DEST);
    std::uint8_t* p = nullptr;
    ASSERT_EQ(upload->Map(0, nullptr, reinterpret_cast<void**>(&p)), S_OK);
    // The product wraps at 256, for example i = 86 gives 258 and is stored as 2. The check below
    // applies the same cast.
    for (int i = 0; i < 100; ++i) p[i] = static_cast<std::uint8_t>(i * 3);
    upload->Unmap(0, nullptr);
    list->CopyBufferRegion(gpu.get(), 10, upload.get(), 0,
                           90);  // COMMON buffers promote to COPY_DEST
    // The two copies need separate submissions. Within one list the buffer would still be a copy
    // destination, and reading it would need a barrier.
    submit_and_wait();
    list->CopyBufferRegion(readback.get(), 0, gpu.get(), 0, 100);  // and after decay to COPY_SOURCE
    submit_and_wait();
    ASSERT_EQ(readback->Map(0, nullptr, reinterpret_cast<void**>(&p)), S_OK);
    // Nothing wrote these ten bytes, so they show the zeros a new committed buffer starts with.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0);
    for (int i = 10; i < 100; ++i) EXPECT_EQ(p[i], static_cast<std::uint8_t>((i - 10) * 3));
    readback->Unmap(0, nullptr);
    // Promotion for the copies leaves no lasting state: once the lists have run, the buffer is
    // back in COMMON.
    EXPECT_EQ(layer::resource_state(gpu.get()), D3D12_RESOURCE_STATE_COMMON);

    // A copy one byte too long is refused while recording, and the list then fails to close.
    list->CopyBufferRegion(gpu.get(), 1, upload.get(), 0, 100);
    // Destination offset 1 plus 100 bytes ends at 101 in a 100 byte buffer. CopyBufferRegion
    // returns nothing, so the error shows first as a report and then as the result of Close.
    EXPECT_TRUE(mentions(take_reports(), "runs past the end"));
    EXPECT_EQ(list->Close(), E_INVALIDARG);
    // Reset drops the failed recording and opens the list again.
    ASSERT_EQ(list->Reset(allocator.get(), nullptr), S_OK);
}

// Two clears overlap on a single-sampled target, and a four-sample target is cleared and resolved.
// The results are then compared texel by texel.
TEST_F(LayerResources, ClearThenReadbackAndMultisampleResolve) {
    Com<ID3D12DescriptorHeap> rtv_heap;
    D3D12_DESCRIPTOR_HEAP_DESC hd{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 2,
                                  D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    ASSERT_EQ(device->CreateDescriptorHeap(&hd, IID_PPV_ARGS(rtv_heap.put())), S_OK);
    // The distance between descriptors belongs to the device, so it has to be queried to reach the
    // second slot.
    UINT inc = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
    D3D12_CPU_DESCRIPTOR_HANDLE h0 = rtv_heap->GetCPUDescriptorHandleForHeapStart();
    D3D12_CPU_DESCRIPTOR_HANDLE h1{h0.ptr + inc};

    Com<ID3D12Resource> single, msaa, resolved, readback;
    single.p = texture(texture_desc(5, 3, DXGI_FORMAT_R8G8B8A8_UNORM, 1, 1,
                                    D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET),
                       D3D12_RESOURCE_STATE_RENDER_TARGET);
    msaa.p = texture(texture_desc(5, 3, DXGI_FORMAT_R8G8B8A8_UNORM, 1, 4,
                                  D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET),
                     D3D12_RESOURCE_STATE_RENDER_TARGET);
    resolved.p =
        texture(texture_desc(5, 3, DXGI_FORMAT_R8G8B8A8_UNORM), D3D12_RESOURCE_STATE_RESOLVE_DEST);
    device->CreateRenderTargetView(single.get(), nullptr, h0);
    device->CreateRenderTargetView(msaa.get(), nullptr, h1);

    const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    // As 8-bit UNORM, 0.5 * 255 = 127.5 becomes 128 and 0.25 * 255 = 63.75 becomes 64, the values
    // expected below.
    const float teal[4] = {0.0f, 0.5f, 0.25f, 1.0f};
    // The scissor does not limit a clear; only its rectangles do.
    D3D12_RECT scissor{0, 0, 1, 1};
    list->RSSetScissorRects(1, &scissor);
    list->ClearRenderTargetView(h0, red, 0, nullptr);
    // Right and bottom are exclusive, so this covers columns 3 and 4 of rows 1 and 2. It must be
    // cleared after the red, which would otherwise cover it.
    D3D12_RECT corner{3, 1, 5, 3};
    list->ClearRenderTargetView(h0, teal, 1, &corner);
    // All four samples of every texel get the same colour, so their average in the resolve is that
    // colour again.
    list->ClearRenderTargetView(h1, teal, 0, nullptr);
    // Only the source needs a barrier, since the destination was created in RESOLVE_DEST.
    D3D12_RESOURCE_BARRIER b = transition(msaa.get(), D3D12_RESOURCE_STATE_RENDER_TARGET,
                                          D3D12_RESOURCE_STATE_RESOLVE_SOURCE);
    list->ResourceBarrier(1, &b);
    list->ResolveSubresource(resolved.get(), 0, msaa.get(), 0, DXGI_FORMAT_R8G8B8A8_UNORM);
    submit_and_wait();

    std::vector<std::uint8_t> px;
    ASSERT_TRUE(layer::read_subresource(single.get(), 0, px));
    ASSERT_EQ(px.size(), 5u * 3u * 4u);
    // Rows are packed without padding here, 5 * 4 = 20 bytes each, so texel (4, 2) starts at byte
    // 56 of 60. The lambda refers to px itself and sees whatever was read into it last.
    auto at = [&](int x, int y) {
        return std::vector<std::uint8_t>(px.begin() + (y * 5 + x) * 4,
                                         px.begin() + (y * 5 + x) * 4 + 4);
    };
    EXPECT_EQ(at(0, 0), (std::vector<std::uint8_t>{255, 0, 0, 255}));
    // This texel lies outside the 1x1 scissor and above the teal rectangle, so red here shows that
    // the scissor was ignored. The next two are the first and last texels of the rectangle.
    EXPECT_EQ(at(4, 0), (std::vector<std::uint8_t>{255, 0, 0, 255}));
    EXPECT_EQ(at(3, 1), (std::vector<std::uint8_t>{0, 128, 64, 255}));
    EXPECT_EQ(at(4, 2), (std::vector<std::uint8_t>{0, 128, 64, 255}));
    ASSERT_TRUE(layer::read_subresource(resolved.get(), 0, px));
    for (std::size_t i = 0; i < px.size(); i += 4)
        EXPECT_EQ(std::vector<std::uint8_t>(px.begin() + i, px.begin() + i + 4),
                  (std::vector<std::uint8_t>{0, 128, 64, 255}));
}

TEST_F(LayerResources, CreationRefusesWhatThePlatformRefuses) {
    D3D12_HEAP_PROPERTIES upload{D3D12_HEAP_TYPE_UPLOAD, D3D12_CPU_PAGE_PROPERTY_UNKNOWN,
                                 D3D12_MEMORY_POOL_UNKNOWN, 1, 1};
    // GENERIC_READ is the right initial state for an upload heap, which leaves the texture itself
    // as the reason for refusal.
    D3D12_RESOURCE_DESC tex = texture_desc(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM);
    ID3D12Resource* r = nullptr;
    EXPECT_EQ(device->CreateCommittedResource(&upload, D3D12_HEAP_FLAG_NONE, &tex,
                                              D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                              IID_PPV_ARGS(&r)),
              E_INVALIDARG);
    // Heap, flag and state all suit a render target, so only the sample count of 3 can be refused.
    D3D12_RESOURCE_DESC msaa = texture_desc(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, 1, 3,
                                            D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
    D3D12_HEAP_PROPERTIES def{D3D12_HEAP_TYPE_DEFAULT, D3D12_CPU_PAGE_PROPERTY_UNKNOWN,
                              D3D12_MEMORY_POOL_UNKNOWN, 1, 1};
    EXPECT_EQ(device->CreateCommittedResource(&def, D3D12_HEAP_FLAG_NONE, &msaa,
                                              D3D12_RESOURCE_STATE_RENDER_TARGET, nullptr,
                                              IID_PPV_ARGS(&r)),
              E_INVALIDARG);
    // Both calls were given the same pointer, so null here means neither of them handed out an
    // object. The report count then expects one report for each refusal.
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(take_reports().size(), 2u);
}

TEST_F(LayerResources, MultisampleSupportIsConfigurable) {
    layer::set_supported_sample_counts({2, 4, 8});
    // A list for one format replaces the general one for that format: D32 at 4 samples gets no
    // levels, although 4 is in the general list.
    layer::set_supported_sample_counts(DXGI_FORMAT_D32_FLOAT, {2});
    struct Case {
        DXGI_FORMAT format;
        UINT samples;
        UINT levels;
    };
    // One sample is supported without being listed. BC1 gets none at 4 samples even though the
    // general list has 4, as block-compressed formats cannot be multisampled.
    const Case cases[] = {{DXGI_FORMAT_R8G8B8A8_UNORM, 1, 1}, {DXGI_FORMAT_R8G8B8A8_UNORM, 4, 1},
                          {DXGI_FORMAT_R8G8B8A8_UNORM, 3, 0}, {DXGI_FORMAT_R8G8B8A8_UNORM, 16, 0},
                          {DXGI_FORMAT_D32_FLOAT, 2, 1},      {DXGI_FORMAT_D32_FLOAT, 4, 0},
                          {DXGI_FORMAT_BC1_UNORM, 4, 0}};
    for (const Case& c : cases) {
        // The 99 is a value no case expects, so an answer that was never written fails the check.
        D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS q{
            c.format, c.samples, D3D12_MULTISAMPLE_QUALITY_LEVELS_FLAG_NONE, 99};
        // An unsupported count is not an error: the call still succeeds and the answer is zero
        // quality levels.
        ASSERT_EQ(
            device->CheckFeatureSupport(D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS, &q, sizeof q),
            S_OK);
        EXPECT_EQ(q.NumQualityLevels, c.levels) << c.format << " x" << c.samples;
    }
}

// The Vulkan executor's sampler cache compares descriptors field by field: values a printed key
// would round alike make samplers of their own, and a NaN finds the sampler made for it.
TEST(LayerSamplerKey, EveryFieldValueHasItsOwnPlace) {
    using tv::d3d12_layer::detail::vk::SamplerKey;
    // Copies the floats bit by bit into the key, which keeps a NaN's exact pattern. Fields not set
    // here keep their defaults, so two keys differ only where the arguments do.
    auto key = [](float bias, float min_lod, float max_lod, UINT anisotropy = 1) {
        SamplerKey k;
        std::memcpy(&k.bias, &bias, sizeof bias);
        std::memcpy(&k.min_lod, &min_lod, sizeof min_lod);
        std::memcpy(&k.max_lod, &max_lod, sizeof max_lod);
        k.anisotropy = anisotropy;
        return k;
    };
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        SamplerKey a, b;
        bool same;
    };
    // Printed with six significant digits, 0.1f and the next float up both read 0.1, and 1000000
    // and 1000001 both read 1e+06. The keys must still tell them apart.
    const Case cases[] = {
        {"equal fields", key(0.5f, 0, 1000), key(0.5f, 0, 1000), true},
        {"a bias one step apart", key(0.1f, 0, 1000), key(std::nextafter(0.1f, 1.0f), 0, 1000),
         false},
        {"lods past six digits", key(0, 0, 1000000), key(0, 0, 1000001), false},
        {"another anisotropy", key(0, 0, 1, 4), key(0, 0, 1, 8), false},
        {"NaN", key(nan, 0, 1), key(nan, 0, 1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two keys are the same when neither orders before the other, the test an ordered map uses
        // to find an entry.
        const bool same = !(c.a < c.b) && !(c.b < c.a);
        EXPECT_EQ(same, c.same);
    }
}

}  // namespace
