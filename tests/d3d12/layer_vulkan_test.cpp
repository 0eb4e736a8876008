// layer_vulkan_test.cpp: lists executed on the layer's Vulkan executor draw what Direct3D 12
// draws: colours, blending, scissor, culling by Direct3D's winding, depth, multisample
// resolves and compute; the Vulkan validation layer watches every test.
#include "layer_fixture.h"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Draws small scenes or runs compute shaders through one command list, then compares the bytes
// copied back with values worked out by hand. A drawing test builds a pipeline, usually lets
// begin_target() create, clear and bind a fresh target, records its draws and calls finish(),
// after which pixel() reads from a CPU copy. The open list, root signature, vertex buffer and
// readback buffer are shared through the fixture, so the order of calls matters: state set on the
// list before begin_target() may be replaced by it, and pixel() is meaningful only after finish().
// Compute tests skip the target and read or check their results themselves.
const char* vs_text = R"(
struct VSIn { float3 pos : POSITION; float4 colour : COLOR0; };
struct VSOut { float4 pos : SV_POSITION; float4 colour : COLOR0; };
VSOut main(VSIn i) { VSOut o; o.pos = float4(i.pos, 1); o.colour = i.colour; return o; }
)";
// The pixel stage declares its inputs in another order than the vertex stage writes them, so
// only linking by semantic gets the colour right.
const char* ps_text = R"(
cbuffer Tint : register(b0) { float4 tint; };
struct PSIn { float4 pos : SV_POSITION; float4 colour : COLOR0; };
float4 main(PSIn i) : SV_Target { return i.colour * tint; }
)";

// Seven packed floats, 28 bytes. The input layout in pipeline_desc() reads the position at offset
// 0 and the colour at offset 12, and the buffer views use sizeof(Vertex) as the stride, so a
// change to the members has to be made in the layout too.
struct Vertex {
    float x, y, z;
    float r, g, b, a;
};

class LayerVulkan : public LayerOnVulkan {
protected:
    void SetUp() override {
        LayerOnVulkan::SetUp();
        // A fatal failure or a skip in the base SetUp() only returns from that function, so
        // without this check the code below would go on with a device that may not have been
        // created.
        if (HasFatalFailure() || IsSkipped()) return;
        Com<ID3DBlob> errors;
        ASSERT_EQ(D3DCompile(vs_text, std::strlen(vs_text), nullptr, nullptr, nullptr, "main",
                             "vs_5_0", 0, 0, vs.put(), errors.put()),
                  S_OK);
        ASSERT_EQ(D3DCompile(ps_text, std::strlen(ps_text), nullptr, nullptr, nullptr, "main",
                             "ps_5_0", 0, 0, ps.put(), errors.put()),
                  S_OK);
        D3D12_ROOT_PARAMETER param{};
        param.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
        // Register b0, space 0, four 32-bit values: exactly the float4 tint of ps_text. set_tint()
        // writes these four as root parameter 0.
        param.Constants = {0, 0, 4};
        param.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
        // The flag is needed because the pipelines built on this signature have an input layout;
        // Direct3D 12 refuses an input layout without it.
        D3D12_ROOT_SIGNATURE_DESC rd{1, &param, 0, nullptr,
                                     D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT};
        Com<ID3DBlob> blob;
        ASSERT_EQ(D3D12SerializeRootSignature(&rd, D3D_ROOT_SIGNATURE_VERSION_1, blob.put(),
                                              errors.put()),
                  S_OK);
        ASSERT_EQ(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                              IID_PPV_ARGS(root.put())),
                  S_OK);
        D3D12_DESCRIPTOR_HEAP_DESC hd{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 2,
                                      D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
        ASSERT_EQ(device->CreateDescriptorHeap(&hd, IID_PPV_ARGS(rtv_heap.put())), S_OK);
        hd = {D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 1, D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
        ASSERT_EQ(device->CreateDescriptorHeap(&hd, IID_PPV_ARGS(dsv_heap.put())), S_OK);
        // Room for 64 vertices, 1792 bytes. put() does not check this bound, so one test can place
        // at most ten quads of six vertices here; a larger scene needs its own buffer.
        vertices.p =
            buffer(D3D12_HEAP_TYPE_UPLOAD, 64 * sizeof(Vertex), D3D12_RESOURCE_STATE_GENERIC_READ);
        // One row of 32 pixels takes 128 bytes, but Direct3D 12 wants the row pitch of a buffer
        // footprint to be a multiple of 256. The buffer therefore holds 32 rows of 256 bytes, 8192
        // in all, and finish() and pixel() rely on the same pitch.
        readback.p = buffer(D3D12_HEAP_TYPE_READBACK, size * 256, D3D12_RESOURCE_STATE_COPY_DEST);
    }

    // Gives a plain opaque pipeline that tests adjust before passing it to pipeline(). The result
    // only points at the root signature and the shader blobs, so those must stay alive until the
    // pipeline is created, and a test that replaces root must do so before calling this.
    D3D12_GRAPHICS_PIPELINE_STATE_DESC pipeline_desc(UINT samples = 1) {
        // Static because the returned descriptor keeps a pointer to this array, which would dangle
        // if the array lived on the stack.
        static const D3D12_INPUT_ELEMENT_DESC layout[] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0,
             D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
            {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 12,
             D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
        };
        D3D12_GRAPHICS_PIPELINE_STATE_DESC d{};
        d.pRootSignature = root.get();
        d.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
        d.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
        // The descriptor starts zeroed, and a zero sample mask would discard every sample, leaving
        // the target at its clear colour.
        d.SampleMask = ~0u;
        // Zero is not a valid value for the fill mode, cull mode or comparison enums, so they are
        // set even where a test does not depend on them. Depth testing itself stays off until a
        // test sets DepthEnable.
        d.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
        d.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
        d.RasterizerState.DepthClipEnable = TRUE;
        d.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_LESS;
        d.InputLayout = {layout, 2};
        d.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
        d.NumRenderTargets = 1;
        d.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
        // Blending stays disabled, so a draw replaces what was there. The write mask has to be set
        // because zero would write no channel, and the factors and operations because their enums
        // have no zero value.
        for (auto& rt : d.BlendState.RenderTarget) {
            rt.RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
            rt.SrcBlend = rt.SrcBlendAlpha = D3D12_BLEND_ONE;
            rt.DestBlend = rt.DestBlendAlpha = D3D12_BLEND_ZERO;
            rt.BlendOp = rt.BlendOpAlpha = D3D12_BLEND_OP_ADD;
        }
        // Must equal the sample count given to begin_target(), as a pipeline can only draw into
        // targets with its own count.
        d.SampleDesc = {samples, 0};
        return d;
    }
    // The caller owns the returned reference and stores it in a Com. A failed creation marks the
    // test as failed but does not stop it, since EXPECT_EQ carries on.
    ID3D12PipelineState* pipeline(const D3D12_GRAPHICS_PIPELINE_STATE_DESC& d) {
        ID3D12PipelineState* p = nullptr;
        EXPECT_EQ(device->CreateGraphicsPipelineState(&d, IID_PPV_ARGS(&p)), S_OK);
        return p;
    }

    // A size x size target (with `samples`), cleared to `clear`, bound with the viewport.
    void begin_target(const float clear[4], UINT samples = 1, bool depth = false) {
        // Tests that loop over cases come here again for each one. The previous finish() has
        // already waited for the GPU, so the old textures are no longer in use when they are
        // released, and the p members are empty before they are overwritten below.
        target.reset();
        depth_buffer.reset();
        resolved.reset();
        target.p = texture(texture_desc(size, size, DXGI_FORMAT_R8G8B8A8_UNORM, 1, samples,
                                        D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET),
                           D3D12_RESOURCE_STATE_RENDER_TARGET);
        D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
        device->CreateRenderTargetView(target.get(), nullptr, rtv);
        D3D12_CPU_DESCRIPTOR_HANDLE dsv = dsv_heap->GetCPUDescriptorHandleForHeapStart();
        if (depth) {
            depth_buffer.p = texture(texture_desc(size, size, DXGI_FORMAT_D32_FLOAT, 1, samples,
                                                  D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL),
                                     D3D12_RESOURCE_STATE_DEPTH_WRITE);
            device->CreateDepthStencilView(depth_buffer.get(), nullptr, dsv);
            // 1.0 is the far plane, so with the LESS comparison the first geometry at any smaller
            // depth passes.
            list->ClearDepthStencilView(dsv, D3D12_CLEAR_FLAG_DEPTH, 1.0f, 0, 0, nullptr);
        }
        list->ClearRenderTargetView(rtv, clear, 0, nullptr);
        list->OMSetRenderTargets(1, &rtv, FALSE, depth ? &dsv : nullptr);
        list->SetGraphicsRootSignature(root.get());
        // Maps clip-space x from -1..1 to columns 0..32 and y from 1..-1 to rows 0..32. The centre
        // of pixel 10 is thus at x = 10.5 / 16 - 1, about -0.34, which lets the tests work out
        // which pixels a quad covers.
        D3D12_VIEWPORT vp{0, 0, float(size), float(size), 0, 1};
        list->RSSetViewports(1, &vp);
        // Direct3D 12 has no switch for the scissor test, and a list with no rectangle set would
        // draw nothing. A test wanting a smaller rectangle has to set it after begin_target().
        D3D12_RECT sc{0, 0, LONG(size), LONG(size)};
        list->RSSetScissorRects(1, &sc);
        list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        D3D12_VERTEX_BUFFER_VIEW vb{vertices->GetGPUVirtualAddress(), 64 * sizeof(Vertex),
                                    sizeof(Vertex)};
        list->IASetVertexBuffers(0, 1, &vb);
        // A tint of ones leaves the vertex colours unchanged. It has to follow
        // SetGraphicsRootSignature(), because root constants belong to the signature that is bound
        // when they are set.
        set_tint(1, 1, 1, 1);
    }
    void set_tint(float r, float g, float b, float a) {
        float tint[4] = {r, g, b, a};
        // Root constants are recorded in the list, so each draw sees the tint set before it,
        // unlike the vertex data, which lives in shared memory.
        list->SetGraphicsRoot32BitConstants(0, 4, tint, 0);
    }
    // Writes vertices from `first` on; returns the index after them.
    UINT put(UINT first, std::initializer_list<Vertex> vs_in) {
        Vertex* v = nullptr;
        EXPECT_EQ(vertices->Map(0, nullptr, reinterpret_cast<void**>(&v)), S_OK);
        UINT i = first;
        // These writes take effect at once, while the draws read the buffer only when the list
        // executes. Two draws in one list therefore need separate vertex ranges: writing from
        // index 0 again before finish() would also change the earlier draw.
        for (const Vertex& x : vs_in) v[i++] = x;
        vertices->Unmap(0, nullptr);
        return i;
    }
    // A quad over clip-space x0..x1, y0..y1 (y up) at depth z, as two clockwise triangles.
    UINT quad(UINT first, float x0, float y0, float x1, float y1, float z, const float c[4]) {
        // The first triangle goes top left, top right, bottom left, the second bottom left, top
        // right, bottom right. Both are clockwise on screen, which is Direct3D's default front
        // face. The return value is first + 6, so quads can be chained.
        return put(first, {{x0, y1, z, c[0], c[1], c[2], c[3]},
                           {x1, y1, z, c[0], c[1], c[2], c[3]},
                           {x0, y0, z, c[0], c[1], c[2], c[3]},
                           {x0, y0, z, c[0], c[1], c[2], c[3]},
                           {x1, y1, z, c[0], c[1], c[2], c[3]},
                           {x1, y0, z, c[0], c[1], c[2], c[3]}});
    }
    // Resolves (when multisampled), copies the target out, runs the list and reads it back.
    void finish() {
        // Expects the target in the RENDER_TARGET state and leaves it in COPY_SOURCE or
        // RESOLVE_SOURCE, so a further scene needs begin_target() to make a new one.
        ID3D12Resource* source = target.get();
        // A multisampled texture cannot be copied into a buffer. Resolving first averages the
        // samples of each pixel into a single-sample texture, which is then the one copied.
        if (target->GetDesc().SampleDesc.Count > 1) {
            resolved.p = texture(texture_desc(size, size, DXGI_FORMAT_R8G8B8A8_UNORM),
                                 D3D12_RESOURCE_STATE_RESOLVE_DEST);
            D3D12_RESOURCE_BARRIER b = transition(target.get(), D3D12_RESOURCE_STATE_RENDER_TARGET,
                                                  D3D12_RESOURCE_STATE_RESOLVE_SOURCE);
            list->ResourceBarrier(1, &b);
            list->ResolveSubresource(resolved.get(), 0, target.get(), 0,
                                     DXGI_FORMAT_R8G8B8A8_UNORM);
            b = transition(resolved.get(), D3D12_RESOURCE_STATE_RESOLVE_DEST,
                           D3D12_RESOURCE_STATE_COPY_SOURCE);
            list->ResourceBarrier(1, &b);
            source = resolved.get();
        } else {
            D3D12_RESOURCE_BARRIER b = transition(target.get(), D3D12_RESOURCE_STATE_RENDER_TARGET,
                                                  D3D12_RESOURCE_STATE_COPY_SOURCE);
            list->ResourceBarrier(1, &b);
        }
        D3D12_TEXTURE_COPY_LOCATION dst{};
        dst.pResource = readback.get();
        dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
        // Width, height, depth and row pitch in bytes. The pitch has to match the size of the
        // readback buffer and the row step in pixel().
        dst.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, size, size, 1, 256};
        D3D12_TEXTURE_COPY_LOCATION src{};
        src.pResource = source;
        src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
        list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
        // The wait has to come before Map(), or the CPU could read the buffer before the copy has
        // reached it.
        submit_and_wait();
        std::uint8_t* p = nullptr;
        ASSERT_EQ(readback->Map(0, nullptr, reinterpret_cast<void**>(&p)), S_OK);
        // Copies whole rows with their padding, so that pixel() can be called after the buffer is
        // unmapped and keeps the 256-byte row step.
        pixels.assign(p, p + size * 256);
        readback->Unmap(0, nullptr);
    }
    std::array<int, 4> pixel(UINT x, UINT y) const {
        // Row 0 is the top of the image. Pixel (10, 10) starts at byte 10 * 256 + 10 * 4 = 2600,
        // with four bytes in the order red, green, blue, alpha. Coordinates are not checked and
        // must be below size.
        const std::uint8_t* p = pixels.data() + y * 256 + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }

    static constexpr UINT size = 32;
    Com<ID3DBlob> vs, ps;
    // A compute root signature of one root UAV at u0.
    void make_uav_root(Com<ID3D12RootSignature>& out) {
        // The ASSERTs here return only from this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well. A root UAV is bound by GPU address, which is
        // why the compute tests need no descriptor heap.
        D3D12_ROOT_PARAMETER param{};
        param.ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
        param.Descriptor = {0, 0};
        D3D12_ROOT_SIGNATURE_DESC rd{1, &param, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
        Com<ID3DBlob> blob, errors;
        ASSERT_EQ(D3D12SerializeRootSignature(&rd, D3D_ROOT_SIGNATURE_VERSION_1, blob.put(),
                                              errors.put()),
                  S_OK);
        ASSERT_EQ(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                              IID_PPV_ARGS(out.put())),
                  S_OK);
    }
    Com<ID3D12RootSignature> root;
    Com<ID3D12DescriptorHeap> rtv_heap, dsv_heap;
    Com<ID3D12Resource> vertices, readback, target, depth_buffer, resolved;
    std::vector<std::uint8_t> pixels;
};

const float black[4] = {0, 0, 0, 1};
const float red[4] = {1, 0, 0, 1};
const float green[4] = {0, 1, 0, 1};
const float blue[4] = {0, 0, 1, 1};
using Pixel = std::array<int, 4>;

// Clip-space x from -1 to 0 covers columns 0 to 15, so column 10 must be red and column 20 must
// keep the clear colour.
TEST_F(LayerVulkan, ARedQuadReadsRedWhereItLies) {
    Com<ID3D12PipelineState> pso;
    pso.p = pipeline(pipeline_desc());
    begin_target(black);
    list->SetPipelineState(pso.get());
    // The left half of the target, top to bottom.
    UINT n = quad(0, -1, -1, 0, 1, 0.5f, red);
    list->DrawInstanced(n, 1, 0, 0);
    finish();
    EXPECT_EQ(pixel(10, 10), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(pixel(20, 10), (Pixel{0, 0, 0, 255}));
}

// Clip-space y from 0 to 1 must land in rows 0 to 15. Vulkan's own clip space has y pointing down,
// so an executor that did not flip it would colour row 26 and leave row 5 black.
TEST_F(LayerVulkan, ClipSpaceKeepsYUp) {
    Com<ID3D12PipelineState> pso;
    pso.p = pipeline(pipeline_desc());
    begin_target(black);
    list->SetPipelineState(pso.get());
    UINT n = quad(0, -1, 0, 1, 1, 0.5f, green);  // the upper half of clip space
    list->DrawInstanced(n, 1, 0, 0);
    finish();
    EXPECT_EQ(pixel(5, 5), (Pixel{0, 255, 0, 255}));  // top row of the image
    EXPECT_EQ(pixel(5, 26), (Pixel{0, 0, 0, 255}));
}

TEST_F(LayerVulkan, BlendStatesFollowTheirFormulas) {
    struct Case {
        const char* name;
        D3D12_BLEND src, dst, src_alpha, dst_alpha;
        D3D12_BLEND_OP op;
        Pixel expected;  // source (1, 0.5, 0.25, 0.5) over destination (0.2, 0.4, 0.6, 1)
    };
    // Does what an 8-bit UNORM target does to a blend result: clamp to 0..1, scale by 255, round.
    // For example 0.45 gives 114.75 and so 115, and -0.8 gives 0.
    auto u = [](double v) { return int(std::lround(std::min(1.0, std::max(0.0, v)) * 255)); };
    // Each expectation is source * source factor combined with destination * destination factor.
    // For "alpha", red is 1 * 0.5 + 0.2 * 0.5 = 0.6, or 153. Reverse subtract takes the source
    // from the destination, so red and green clamp to 0 and blue is 0.35. The alpha factors use
    // the _ALPHA forms, as Direct3D 12 does not accept colour factors there.
    const Case cases[] = {
        {"alpha",
         D3D12_BLEND_SRC_ALPHA,
         D3D12_BLEND_INV_SRC_ALPHA,
         D3D12_BLEND_ONE,
         D3D12_BLEND_INV_SRC_ALPHA,
         D3D12_BLEND_OP_ADD,
         {u(0.5 + 0.1), u(0.25 + 0.2), u(0.125 + 0.3), u(0.5 + 0.5)}},
        {"additive",
         D3D12_BLEND_SRC_ALPHA,
         D3D12_BLEND_ONE,
         D3D12_BLEND_ZERO,
         D3D12_BLEND_ONE,
         D3D12_BLEND_OP_ADD,
         {u(0.5 + 0.2), u(0.25 + 0.4), u(0.125 + 0.6), u(1)}},
        {"multiply",
         D3D12_BLEND_DEST_COLOR,
         D3D12_BLEND_ZERO,
         D3D12_BLEND_DEST_ALPHA,
         D3D12_BLEND_ZERO,
         D3D12_BLEND_OP_ADD,
         {u(0.2), u(0.2), u(0.15), u(0.5)}},
        {"screen",
         D3D12_BLEND_ONE,
         D3D12_BLEND_INV_SRC_COLOR,
         D3D12_BLEND_ONE,
         D3D12_BLEND_INV_SRC_ALPHA,
         D3D12_BLEND_OP_ADD,
         {u(1 + 0), u(0.5 + 0.2), u(0.25 + 0.45), u(0.5 + 0.5)}},
        {"reverse subtract",
         D3D12_BLEND_ONE,
         D3D12_BLEND_ONE,
         D3D12_BLEND_ONE,
         D3D12_BLEND_ONE,
         D3D12_BLEND_OP_REV_SUBTRACT,
         {u(0.2 - 1), u(0.4 - 0.5), u(0.6 - 0.25), u(1 - 0.5)}},
    };
    const float background[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    const float source[4] = {1.0f, 0.5f, 0.25f, 0.5f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        D3D12_GRAPHICS_PIPELINE_STATE_DESC d = pipeline_desc();
        auto& rt = d.BlendState.RenderTarget[0];
        rt.BlendEnable = TRUE;
        rt.SrcBlend = c.src;
        rt.DestBlend = c.dst;
        rt.SrcBlendAlpha = c.src_alpha;
        rt.DestBlendAlpha = c.dst_alpha;
        rt.BlendOp = rt.BlendOpAlpha = c.op;
        Com<ID3D12PipelineState> pso;
        pso.p = pipeline(d);
        begin_target(background);
        list->SetPipelineState(pso.get());
        UINT n = quad(0, -1, -1, 1, 1, 0.5f, source);
        list->DrawInstanced(n, 1, 0, 0);
        finish();
        Pixel got = pixel(16, 16);
        // One step of tolerance allows for rounding: an alpha of 0.5 is 127.5 in 8 bits and may
        // come back as 127 or 128.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.expected[i], 1) << "channel " << i;
    }
}

TEST_F(LayerVulkan, TheScissorCutsPixels) {
    Com<ID3D12PipelineState> pso;
    pso.p = pipeline(pipeline_desc());
    begin_target(black);
    list->SetPipelineState(pso.get());
    // Left, top, right, bottom, with right and bottom exclusive: columns 8 to 15 and rows 4 to 11
    // are drawn. The checks below take the first and last pixel inside, then neighbours just past
    // the left, right and bottom edges.
    D3D12_RECT sc{8, 4, 16, 12};
    list->RSSetScissorRects(1, &sc);
    UINT n = quad(0, -1, -1, 1, 1, 0.5f, red);
    list->DrawInstanced(n, 1, 0, 0);
    finish();
    EXPECT_EQ(pixel(8, 4), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(pixel(15, 11), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(pixel(7, 4), (Pixel{0, 0, 0, 255}));
    EXPECT_EQ(pixel(16, 11), (Pixel{0, 0, 0, 255}));
    EXPECT_EQ(pixel(8, 12), (Pixel{0, 0, 0, 255}));
}

TEST_F(LayerVulkan, CullingFollowsDirect3DWinding) {
    struct Case {
        const char* name;
        D3D12_CULL_MODE cull;
        BOOL front_counter_clockwise;
        bool drawn;  // a triangle wound clockwise on screen
    };
    // The triangle stays the same and only the state changes. With FrontCounterClockwise FALSE a
    // clockwise triangle faces front, so back culling keeps it; with TRUE the same triangle faces
    // back and is removed.
    const Case cases[] = {
        {"back culling keeps a clockwise triangle", D3D12_CULL_MODE_BACK, FALSE, true},
        {"front culling removes it", D3D12_CULL_MODE_FRONT, FALSE, false},
        {"counter-clockwise front: back culling removes it", D3D12_CULL_MODE_BACK, TRUE, false},
        {"no culling keeps it", D3D12_CULL_MODE_NONE, FALSE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        D3D12_GRAPHICS_PIPELINE_STATE_DESC d = pipeline_desc();
        d.RasterizerState.CullMode = c.cull;
        d.RasterizerState.FrontCounterClockwise = c.front_counter_clockwise;
        Com<ID3D12PipelineState> pso;
        pso.p = pipeline(d);
        begin_target(black);
        list->SetPipelineState(pso.get());
        // Top left, top right, bottom left: clockwise as seen on screen.
        UINT n = put(
            0, {{-1, 1, 0.5f, 1, 0, 0, 1}, {1, 1, 0.5f, 1, 0, 0, 1}, {-1, -1, 0.5f, 1, 0, 0, 1}});
        list->DrawInstanced(n, 1, 0, 0);
        finish();
        // Pixel (4, 4) lies well inside the top-left triangle. The triangle is red on black, so
        // the red channel alone tells whether it was drawn.
        EXPECT_EQ(pixel(4, 4)[0], c.drawn ? 255 : 0);
    }
}

TEST_F(LayerVulkan, TheNearerOfTwoDepthTestedQuadsShows) {
    D3D12_GRAPHICS_PIPELINE_STATE_DESC d = pipeline_desc();
    d.DepthStencilState.DepthEnable = TRUE;
    d.DepthStencilState.DepthWriteMask = D3D12_DEPTH_WRITE_MASK_ALL;
    // The format has to match the D32_FLOAT depth buffer that begin_target() creates when its last
    // argument is true.
    d.DSVFormat = DXGI_FORMAT_D32_FLOAT;
    Com<ID3D12PipelineState> pso;
    pso.p = pipeline(d);
    begin_target(black, 1, true);
    list->SetPipelineState(pso.get());
    UINT n = quad(0, -1, -1, 1, 1, 0.25f, green);  // near, drawn first
    n = quad(n, -1, -1, 1, 1, 0.75f, blue);        // far, drawn over it
    // One draw of 12 vertices covers both quads in order. Green passes 0.25 < 1.0 and writes its
    // depth, then blue fails 0.75 < 0.25. Without the depth test the later blue quad would show.
    list->DrawInstanced(n, 1, 0, 0);
    finish();
    EXPECT_EQ(pixel(16, 16), (Pixel{0, 255, 0, 255}));
}

TEST_F(LayerVulkan, AFourSampleEdgePixelIsAveraged) {
    Com<ID3D12PipelineState> pso;
    pso.p = pipeline(pipeline_desc(4));
    begin_target(black, 4);
    list->SetPipelineState(pso.get());
    // A triangle whose edge runs through pixel centres on the diagonal: half of each diagonal
    // pixel's samples are covered.
    UINT n =
        put(0, {{-1, 1, 0.5f, 1, 1, 1, 1}, {1, 1, 0.5f, 1, 1, 1, 1}, {1, -1, 0.5f, 1, 1, 1, 1}});
    list->DrawInstanced(n, 1, 0, 0);
    finish();
    EXPECT_EQ(pixel(20, 4)[0], 255);  // inside
    EXPECT_EQ(pixel(4, 20)[0], 0);    // outside
    int edge = pixel(10, 10)[0];      // on the edge
    // One, two or three covered samples out of four average to about 64, 128 or 191, all within
    // these limits, while an unresolved or single-sampled edge would read 0 or 255.
    EXPECT_GT(edge, 40);
    EXPECT_LT(edge, 215);
}

TEST_F(LayerVulkan, AComputeShaderDoublesAStorageBuffer) {
    const char* cs_text = R"(
RWStructuredBuffer<uint> data : register(u0);
[numthreads(64, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) { data[id.x] = data[id.x] * 2; }
)";
    Com<ID3DBlob> cs, errors;
    ASSERT_EQ(D3DCompile(cs_text, std::strlen(cs_text), nullptr, nullptr, nullptr, "main", "cs_5_0",
                         0, 0, cs.put(), errors.put()),
              S_OK)
        << (errors.get() ? static_cast<const char*>(errors->GetBufferPointer()) : "");
    Com<ID3D12RootSignature> croot;
    ASSERT_NO_FATAL_FAILURE(make_uav_root(croot));
    D3D12_COMPUTE_PIPELINE_STATE_DESC cd{};
    cd.pRootSignature = croot.get();
    cd.CS = {cs->GetBufferPointer(), cs->GetBufferSize()};
    Com<ID3D12PipelineState> pso;
    ASSERT_EQ(device->CreateComputePipelineState(&cd, IID_PPV_ARGS(pso.put())), S_OK);

    constexpr UINT count = 128;
    Com<ID3D12Resource> upload, data, out;
    upload.p = buffer(D3D12_HEAP_TYPE_UPLOAD, count * 4, D3D12_RESOURCE_STATE_GENERIC_READ);
    // The shader writes through a UAV, which an upload heap does not allow, so the data goes from
    // upload to this default-heap buffer and from there to the readback buffer, with a barrier
    // before each change of use.
    data.p = buffer(D3D12_HEAP_TYPE_DEFAULT, count * 4, D3D12_RESOURCE_STATE_COPY_DEST,
                    D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    out.p = buffer(D3D12_HEAP_TYPE_READBACK, count * 4, D3D12_RESOURCE_STATE_COPY_DEST);
    std::uint32_t* p = nullptr;
    ASSERT_EQ(upload->Map(0, nullptr, reinterpret_cast<void**>(&p)), S_OK);
    // Values start at 1 because doubling a 0 would not show whether element 0 was processed.
    for (UINT i = 0; i < count; ++i) p[i] = i + 1;
    upload->Unmap(0, nullptr);
    list->CopyBufferRegion(data.get(), 0, upload.get(), 0, count * 4);
    D3D12_RESOURCE_BARRIER b = transition(data.get(), D3D12_RESOURCE_STATE_COPY_DEST,
                                          D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    list->ResourceBarrier(1, &b);
    list->SetComputeRootSignature(croot.get());
    list->SetPipelineState(pso.get());
    list->SetComputeRootUnorderedAccessView(0, data->GetGPUVirtualAddress());
    // The shader handles 64 elements per group, so 128 elements take two groups. The second covers
    // elements 64 to 127, which would still hold i + 1 if only one ran.
    list->Dispatch(count / 64, 1, 1);
    b = transition(data.get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                   D3D12_RESOURCE_STATE_COPY_SOURCE);
    list->ResourceBarrier(1, &b);
    list->CopyBufferRegion(out.get(), 0, data.get(), 0, count * 4);
    submit_and_wait();
    ASSERT_EQ(out->Map(0, nullptr, reinterpret_cast<void**>(&p)), S_OK);
    for (UINT i = 0; i < count; ++i) ASSERT_EQ(p[i], 2 * (i + 1)) << "element " << i;
    out->Unmap(0, nullptr);
}

// A blob whose SPIR-V is damaged but still parses (its function never ends) never reaches the
// driver: the pipeline is refused saying why, and the dispatch does nothing.
TEST_F(LayerVulkan, ADamagedShaderBlobIsRefusedBeforeTheDriverSeesIt) {
    const char* cs_text = R"(
RWStructuredBuffer<uint> data : register(u0);
[numthreads(64, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) { data[id.x] = 7; }
)";
    Com<ID3DBlob> cs, errors;
    ASSERT_EQ(D3DCompile(cs_text, std::strlen(cs_text), nullptr, nullptr, nullptr, "main", "cs_5_0",
                         0, 0, cs.put(), errors.put()),
              S_OK);
    const auto* start = static_cast<const std::uint8_t*>(cs->GetBufferPointer());
    std::vector<std::uint8_t> bytes(start, start + cs->GetBufferSize());
    // Reads the i-th 32-bit word of the whole blob, header included. The bytes are copied out with
    // memcpy because a byte vector should not be read through a uint32_t pointer.
    auto word = [&](std::size_t i) {
        std::uint32_t w = 0;
        std::memcpy(&w, bytes.data() + 4 * i, 4);
        return w;
    };
    // The blob's words after its magic, version, stage and count are the module's.
    const std::uint32_t count = word(3);
    // Checks that the count read from the blob stays inside it before it is used as an index. The
    // widening to size_t keeps a huge count from wrapping around in 32 bits.
    ASSERT_LE(4 * (4 + std::size_t{count}), bytes.size());
    // The first word of a SPIR-V instruction holds its length in words in the high half and its
    // opcode in the low half. Both of these are one word long, so swapping one for the other
    // leaves the rest of the module aligned and still parsable.
    constexpr std::uint32_t op_function_end = 0x00010038u, op_nop = 0x00010000u;
    bool damaged = false;
    // Walks back from the last word of the module, index 3 + count, to index 9, the first after
    // the four blob words and the five-word SPIR-V header. Function bodies come last in a module,
    // so going backwards meets the final OpFunctionEnd before any operand that happens to hold the
    // same value.
    for (std::uint32_t i = 4 + count; i-- > 4 + 5;) {
        if (word(i) == op_function_end) {
            std::memcpy(bytes.data() + 4 * i, &op_nop, 4);
            damaged = true;
            break;
        }
    }
    ASSERT_TRUE(damaged) << "no OpFunctionEnd in the module";

    Com<ID3D12RootSignature> croot;
    ASSERT_NO_FATAL_FAILURE(make_uav_root(croot));
    D3D12_COMPUTE_PIPELINE_STATE_DESC cd{};
    cd.pRootSignature = croot.get();
    cd.CS = {bytes.data(), bytes.size()};
    Com<ID3D12PipelineState> pso;
    // A refusal at creation is accepted and ends the test. If creation succeeds, the refusal has
    // to appear as a report by the time the dispatch below has been run.
    if (device->CreateComputePipelineState(&cd, IID_PPV_ARGS(pso.put())) != S_OK) return;
    Com<ID3D12Resource> data;
    data.p = buffer(D3D12_HEAP_TYPE_DEFAULT, 256, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                    D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    list->SetComputeRootSignature(croot.get());
    list->SetPipelineState(pso.get());
    list->SetComputeRootUnorderedAccessView(0, data->GetGPUVirtualAddress());
    list->Dispatch(1, 1, 1);
    submit_and_wait();
    const std::vector<std::string> said = take_reports();
    EXPECT_TRUE(mentions(said, "the shader's SPIR-V is invalid"))
        << (said.empty() ? "no report" : said[0]);
}

}  // namespace

namespace {

// The tint from a root constant-buffer view into an upload buffer, at an offset past its start.
TEST_F(LayerVulkan, ARootConstantBufferViewFeedsThePixelStage) {
    D3D12_ROOT_PARAMETER param{};
    param.ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
    param.Descriptor = {0, 0};
    param.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
    D3D12_ROOT_SIGNATURE_DESC rd{1, &param, 0, nullptr,
                                 D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT};
    Com<ID3DBlob> blob, errors;
    ASSERT_EQ(
        D3D12SerializeRootSignature(&rd, D3D_ROOT_SIGNATURE_VERSION_1, blob.put(), errors.put()),
        S_OK);
    // Replaces the fixture's root signature, whose parameter 0 holds constants, before
    // pipeline_desc() copies the pointer. The pixel shader is unchanged: b0 is now simply fed from
    // a buffer.
    root.reset();
    ASSERT_EQ(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                          IID_PPV_ARGS(root.put())),
              S_OK);
    Com<ID3D12PipelineState> pso;
    pso.p = pipeline(pipeline_desc());
    Com<ID3D12Resource> constants;
    constants.p = buffer(D3D12_HEAP_TYPE_UPLOAD, 512, D3D12_RESOURCE_STATE_GENERIC_READ);
    float* c = nullptr;
    ASSERT_EQ(constants->Map(0, nullptr, reinterpret_cast<void**>(&c)), S_OK);
    const float tint[4] = {0, 1, 0, 1};
    // The pointer counts floats, so 64 of them are 256 bytes. Direct3D 12 wants constant-buffer
    // addresses aligned to 256, which makes this the smallest offset past the start that can be
    // tested.
    std::memcpy(c + 64, tint, sizeof tint);  // 256 bytes in
    constants->Unmap(0, nullptr);
    float clear[4] = {0, 0, 0, 1};
    // The setup is spelled out here because begin_target() ends with set_tint(), which would write
    // root constants to parameter 0, a constant-buffer view in this signature.
    target.reset();
    target.p = texture(texture_desc(size, size, DXGI_FORMAT_R8G8B8A8_UNORM, 1, 1,
                                    D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET),
                       D3D12_RESOURCE_STATE_RENDER_TARGET);
    D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
    device->CreateRenderTargetView(target.get(), nullptr, rtv);
    list->ClearRenderTargetView(rtv, clear, 0, nullptr);
    list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
    list->SetGraphicsRootSignature(root.get());
    list->SetPipelineState(pso.get());
    list->SetGraphicsRootConstantBufferView(0, constants->GetGPUVirtualAddress() + 256);
    D3D12_VIEWPORT vp{0, 0, float(size), float(size), 0, 1};
    list->RSSetViewports(1, &vp);
    D3D12_RECT sc{0, 0, LONG(size), LONG(size)};
    list->RSSetScissorRects(1, &sc);
    list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    D3D12_VERTEX_BUFFER_VIEW vb{vertices->GetGPUVirtualAddress(), 64 * sizeof(Vertex),
                                sizeof(Vertex)};
    list->IASetVertexBuffers(0, 1, &vb);
    // White vertices times the tint give the tint itself, so a green pixel shows that the view was
    // read at its offset.
    const float white[4] = {1, 1, 1, 1};
    UINT n = quad(0, -1, -1, 1, 1, 0.5f, white);
    list->DrawInstanced(n, 1, 0, 0);
    finish();
    EXPECT_EQ(pixel(16, 16), (Pixel{0, 255, 0, 255}));
}

}  // namespace

namespace {

// HLSL packs a float2 right after a float inside one register (offset 4, not 8).
TEST_F(LayerVulkan, ConstantBuffersKeepHlslPacking) {
    // The members sit at byte offsets 0, 4 and 12 and fill one 16-byte register, the same four
    // values that the root signature supplies as constants.
    const char* packed_ps = R"(
cbuffer Tint : register(b0) { float red; float2 green_blue; float alpha; };
struct PSIn { float4 pos : SV_POSITION; float4 colour : COLOR0; };
float4 main(PSIn i) : SV_Target { return float4(red, green_blue, alpha); }
)";
    Com<ID3DBlob> code, errors;
    ASSERT_EQ(D3DCompile(packed_ps, std::strlen(packed_ps), nullptr, nullptr, nullptr, "main",
                         "ps_5_0", 0, 0, code.put(), errors.put()),
              S_OK);
    D3D12_GRAPHICS_PIPELINE_STATE_DESC d = pipeline_desc();
    d.PS = {code->GetBufferPointer(), code->GetBufferSize()};
    Com<ID3D12PipelineState> pso;
    pso.p = pipeline(d);
    begin_target(black);
    list->SetPipelineState(pso.get());
    // With green_blue at offset 4 the shader reads (1, 0) and the pixel is green. At offset 8 it
    // would read (0, 1), losing the green and adding blue. The quad's own red is ignored by this
    // shader.
    set_tint(0.0f, 1.0f, 0.0f, 1.0f);  // red 0, green 1, blue 0, alpha 1
    UINT n = quad(0, -1, -1, 1, 1, 0.5f, red);
    list->DrawInstanced(n, 1, 0, 0);
    finish();
    EXPECT_EQ(pixel(16, 16), (Pixel{0, 255, 0, 255}));
}

// A draw longer than the executor hands a software device at once, then one after it: every
// pixel shows the last quad drawn over it, so no piece is lost, repeated or reordered, and the
// draw after the pieces keeps its own scissor.
TEST_F(LayerVulkan, LongDrawsArriveWholeAndInOrder) {
    // Each layer draws every pixel as its own quad: 32 * 32 * 6 = 6144 vertices, 18432 for three
    // layers. That is far beyond the fixture's vertex buffer, so the test makes its own, with six
    // more vertices for the final quad.
    constexpr UINT layers = 3, per_layer = size * size * 6, count = layers * per_layer;
    Com<ID3D12Resource> many;
    many.p = buffer(D3D12_HEAP_TYPE_UPLOAD, (count + 6) * sizeof(Vertex),
                    D3D12_RESOURCE_STATE_GENERIC_READ);
    Vertex* v = nullptr;
    ASSERT_EQ(many->Map(0, nullptr, reinterpret_cast<void**>(&v)), S_OK);
    auto colour_of = [](UINT layer, UINT x, UINT y) {
        if (layer == 0) return std::array<float, 4>{1, 0, 0, 1};
        if (layer == 1) return std::array<float, 4>{0, 0, 1, 1};
        // The top layer encodes the pixel's position in its colour, so a quad drawn in the wrong
        // place is noticed too. The steps of 8 reach 31 * 8 = 248, which still fits in 8 bits.
        return std::array<float, 4>{x * 8 / 255.0f, y * 8 / 255.0f, 80 / 255.0f, 1};
    };
    Vertex* out = v;
    // Two clockwise triangles over clip-space x0..x1, y0..y1.
    auto quad_at = [&out](float x0, float y0, float x1, float y1, std::array<float, 4> c) {
        const float corners[6][2] = {{x0, y1}, {x1, y1}, {x0, y0}, {x0, y0}, {x1, y1}, {x1, y0}};
        for (const auto& p : corners) *out++ = {p[0], p[1], 0.5f, c[0], c[1], c[2], c[3]};
    };
    for (UINT layer = 0; layer < layers; ++layer)
        for (UINT y = 0; y < size; ++y)
            for (UINT x = 0; x < size; ++x) {
                // The quad covers exactly one pixel. Rows count down while clip-space y goes up,
                // so row y runs from 1 - 2(y + 1)/32 at its bottom to 1 - 2y/32 at its top; pixel
                // (0, 0) spans x -1 to -0.9375 and y 0.9375 to 1.
                quad_at(-1 + 2.0f * x / size, 1 - 2.0f * (y + 1) / size, -1 + 2.0f * (x + 1) / size,
                        1 - 2.0f * y / size, colour_of(layer, x, y));
            }
    quad_at(-1, -1, 1, 1, {0, 1, 0, 1});
    many->Unmap(0, nullptr);

    Com<ID3D12PipelineState> pso;
    pso.p = pipeline(pipeline_desc());
    begin_target(black);
    list->SetPipelineState(pso.get());
    D3D12_VERTEX_BUFFER_VIEW vb{many->GetGPUVirtualAddress(), UINT((count + 6) * sizeof(Vertex)),
                                sizeof(Vertex)};
    // Has to come after begin_target(), which binds the fixture's own vertex buffer to slot 0.
    list->IASetVertexBuffers(0, 1, &vb);
    list->DrawInstanced(count, 1, 0, 0);
    D3D12_RECT corner{0, 0, 4, 4};
    // Changed between the two draws on purpose: if part of the long draw ran under this rectangle,
    // pixels outside the corner would miss their top layer, and if the last draw ran under the old
    // one, green would cover the whole target.
    list->RSSetScissorRects(1, &corner);
    list->DrawInstanced(6, 1, count, 0);
    finish();
    int wrong = 0;
    for (UINT y = 0; y < size; ++y)
        for (UINT x = 0; x < size; ++x) {
            Pixel want{int(x * 8), int(y * 8), 80, 255};
            if (x < 4 && y < 4) want = {0, 255, 0, 255};
            // The counter goes up only for a mismatch, and only the first five are printed, so a
            // broken draw does not flood the log while the total is still checked below.
            if (pixel(x, y) != want && ++wrong <= 5)
                ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
        }
    EXPECT_EQ(wrong, 0);
}

// Whole clears wait for the next rendering scope to start with them; around draws, rectangle
// clears and other whole clears they still land in list order.
TEST_F(LayerVulkan, ClearsLandInListOrderAroundDraws) {
    struct Step {
        // draw_left covers columns 0 to 15 and clear_corner the first 8 by 8 pixels, so the corner
        // sample at (2, 2) is touched by every kind of step, while the right sample sees only the
        // whole-target ones.
        enum Kind { draw_all, draw_left, clear_whole, clear_corner } kind;
        const float* colour;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Pixel left, right, corner;  // at (4, 20), (28, 20) and (2, 2)
    };
    const Pixel r{255, 0, 0, 255}, g{0, 255, 0, 255}, b{0, 0, 255, 255};
    // Each expected colour is that of the last step touching the sample. In the first case the
    // left draw comes after the green clear, so left and corner are blue and the right stays
    // green. In the last case no step reaches the right sample, which keeps begin_target()'s
    // black.
    const Case cases[] = {
        {"a clear between draws",
         {{Step::draw_all, red}, {Step::clear_whole, green}, {Step::draw_left, blue}},
         b,
         g,
         b},
        {"a corner clear after a whole clear",
         {{Step::clear_whole, green}, {Step::clear_corner, red}},
         g,
         g,
         r},
        {"the later of two whole clears",
         {{Step::clear_whole, red}, {Step::clear_whole, green}},
         g,
         g,
         g},
        {"a clear after the last draw",
         {{Step::draw_all, red}, {Step::clear_whole, blue}},
         b,
         b,
         b},
        {"a draw after a corner clear",
         {{Step::clear_corner, green}, {Step::draw_left, red}, {Step::clear_corner, blue}},
         r,
         {0, 0, 0, 255},
         b},
    };
    Com<ID3D12PipelineState> pso;
    pso.p = pipeline(pipeline_desc());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        begin_target(black);
        list->SetPipelineState(pso.get());
        D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
        // The next free vertex. The GPU reads the buffer only when the list runs, so each draw of
        // a case needs its own range: the first quad takes vertices 0 to 5, the second 6 to 11.
        // Starting again at 0 for the next case is fine because finish() has waited.
        UINT at = 0;
        for (const Step& s : c.steps) {
            switch (s.kind) {
            case Step::draw_all:
            case Step::draw_left: {
                UINT end =
                    quad(at, -1, -1, s.kind == Step::draw_all ? 1.0f : 0.0f, 1, 0.5f, s.colour);
                list->DrawInstanced(end - at, 1, at, 0);
                at = end;
                break;
            }
            case Step::clear_whole:
                // A count of zero rectangles clears the whole target; clears ignore the scissor,
                // so only the rectangle passed in the corner case limits one.
                list->ClearRenderTargetView(rtv, s.colour, 0, nullptr);
                break;
            case Step::clear_corner: {
                D3D12_RECT corner{0, 0, 8, 8};
                list->ClearRenderTargetView(rtv, s.colour, 1, &corner);
                break;
            }
            }
        }
        finish();
        EXPECT_EQ(pixel(4, 20), c.left);
        EXPECT_EQ(pixel(28, 20), c.right);
        EXPECT_EQ(pixel(2, 2), c.corner);
    }
}

}  // namespace
