// layer_draw_test.cpp: what a draw needs before the layer records it: pipeline and root
// signature, every root argument, viewport and scissor, targets that match the pipeline, tables
// inside the heaps that are set, vertex buffers.
#include "layer_fixture.h"

#include <cstring>

namespace {

// Frame is a single matrix here: 64 bytes, or 16 root constants. A vertex is two float2 values, 16
// bytes in all.
const char* vs_text = R"(
cbuffer Frame : register(b0) { float4x4 projection; };
struct VSIn { float2 pos : POSITION; float2 uv : TEXCOORD0; };
struct VSOut { float4 pos : SV_POSITION; float2 uv : TEXCOORD0; };
VSOut main(VSIn i) { VSOut o; o.pos = mul(projection, float4(i.pos, 0, 1)); o.uv = i.uv; return o; }
)";
// Needs one texture at t0 and one sampler at s0, so a draw depends on both descriptor tables.
const char* ps_text = R"(
Texture2D tex : register(t0);
SamplerState smp : register(s0);
float4 main(float4 pos : SV_POSITION, float2 uv : TEXCOORD0) : SV_Target { return tex.Sample(smp, uv); }
)";

// Builds one pipeline with matching heaps, targets and a vertex buffer, then lets each test start
// from a complete state through bind_all and spoil one part. The numbers in SetUp and bind_all
// depend on each other and must change together.
class LayerDraw : public LayerTest {
protected:
    // The base class goes first, as everything here is made from its device.
    void SetUp() override {
        LayerTest::SetUp();
        Com<ID3DBlob> vs, ps, errors;
        ASSERT_EQ(D3DCompile(vs_text, std::strlen(vs_text), nullptr, nullptr, nullptr, "main",
                             "vs_5_0", 0, 0, vs.put(), errors.put()),
                  S_OK);
        ASSERT_EQ(D3DCompile(ps_text, std::strlen(ps_text), nullptr, nullptr, nullptr, "main",
                             "ps_5_0", 0, 0, ps.put(), errors.put()),
                  S_OK);
        // The parameters hold pointers to these local ranges, so serialising has to happen before
        // this function returns.
        D3D12_DESCRIPTOR_RANGE srv{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0,
                                   D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
        D3D12_DESCRIPTOR_RANGE smp{D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, 1, 0, 0,
                                   D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
        D3D12_ROOT_PARAMETER params[3]{};
        params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
        params[0].Constants = {0, 0, 16};
        params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_VERTEX;
        params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
        params[1].DescriptorTable = {1, &srv};
        params[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
        params[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
        params[2].DescriptorTable = {1, &smp};
        params[2].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
        D3D12_ROOT_SIGNATURE_DESC rd{3, params, 0, nullptr,
                                     D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT};
        Com<ID3DBlob> blob;
        ASSERT_EQ(D3D12SerializeRootSignature(&rd, D3D_ROOT_SIGNATURE_VERSION_1, blob.put(),
                                              errors.put()),
                  S_OK);
        ASSERT_EQ(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                              IID_PPV_ARGS(root.put())),
                  S_OK);
        // A second object from the same blob. It differs from root only in identity, which is what
        // the missing-argument case needs.
        ASSERT_EQ(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                              IID_PPV_ARGS(root2.put())),
                  S_OK);
        D3D12_INPUT_ELEMENT_DESC layout[] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0,
             D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
            {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8,
             D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
        };
        D3D12_GRAPHICS_PIPELINE_STATE_DESC d{};
        d.pRootSignature = root.get();
        d.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
        d.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
        d.SampleMask = ~0u;
        d.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
        d.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
        d.InputLayout = {layout, 2};
        d.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
        d.NumRenderTargets = 1;
        d.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
        // One sample, to match target; the msaa texture has four and so cannot be used with this
        // pipeline.
        d.SampleDesc = {1, 0};
        ASSERT_EQ(device->CreateGraphicsPipelineState(&d, IID_PPV_ARGS(pso.put())), S_OK);

        // Four descriptors, which makes start + 4 * increment the first handle past the end; the
        // table test counts on that.
        D3D12_DESCRIPTOR_HEAP_DESC hd{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 4,
                                      D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
        ASSERT_EQ(device->CreateDescriptorHeap(&hd, IID_PPV_ARGS(srv_heap.put())), S_OK);
        hd = {D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, 4, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
        ASSERT_EQ(device->CreateDescriptorHeap(&hd, IID_PPV_ARGS(sampler_heap.put())), S_OK);
        hd = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 2, D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
        ASSERT_EQ(device->CreateDescriptorHeap(&hd, IID_PPV_ARGS(rtv_heap.put())), S_OK);
        // Assigned straight to p, which takes over the reference that texture returns. That is
        // right only while p is null, since nothing is released first.
        target.p = texture(texture_desc(16, 16, DXGI_FORMAT_R8G8B8A8_UNORM, 1, 1,
                                        D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET),
                           D3D12_RESOURCE_STATE_RENDER_TARGET);
        msaa.p = texture(texture_desc(16, 16, DXGI_FORMAT_R8G8B8A8_UNORM, 1, 4,
                                      D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET),
                         D3D12_RESOURCE_STATE_RENDER_TARGET);
        rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
        // The second slot of the heap: the start plus one increment. The increment belongs to the
        // device and must be asked for, not assumed.
        msaa_rtv = {rtv.ptr +
                    device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV)};
        device->CreateRenderTargetView(target.get(), nullptr, rtv);
        device->CreateRenderTargetView(msaa.get(), nullptr, msaa_rtv);
        // Three vertices of 16 bytes. Upload heaps require the GENERIC_READ state. The contents
        // are never written, because these tests check state and not pixels.
        vertices.p = buffer(D3D12_HEAP_TYPE_UPLOAD, 3 * 16, D3D12_RESOURCE_STATE_GENERIC_READ);
    }

    // Binds everything a draw needs; a test then undoes one thing.
    void bind_all() {
        // The signature is set before its arguments, because changing to another signature drops
        // the arguments already set.
        list->SetGraphicsRootSignature(root.get());
        list->SetPipelineState(pso.get());
        ID3D12DescriptorHeap* heaps[] = {srv_heap.get(), sampler_heap.get()};
        // Heaps come before the tables, as each table handle is checked against the heaps set at
        // that moment.
        list->SetDescriptorHeaps(2, heaps);
        // The identity matrix, filling all 16 constants of b0.
        float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        list->SetGraphicsRoot32BitConstants(0, 16, m, 0);
        list->SetGraphicsRootDescriptorTable(1, srv_heap->GetGPUDescriptorHandleForHeapStart());
        list->SetGraphicsRootDescriptorTable(2, sampler_heap->GetGPUDescriptorHandleForHeapStart());
        list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
        D3D12_VIEWPORT vp{0, 0, 16, 16, 0, 1};
        list->RSSetViewports(1, &vp);
        D3D12_RECT sc{0, 0, 16, 16};
        list->RSSetScissorRects(1, &sc);
        list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        // Address, size and stride: 48 / 16 = 3 vertices, just what the draws below use.
        D3D12_VERTEX_BUFFER_VIEW vb{vertices->GetGPUVirtualAddress(), 48, 16};
        list->IASetVertexBuffers(0, 1, &vb);
    }

public:  // the table of cases below reaches in
    using LayerTest::list;
    // Public because the case lambdas work through a LayerDraw reference, and a test's derived
    // class cannot reach protected members of its base that way.
    Com<ID3D12RootSignature> root, root2;
    Com<ID3D12PipelineState> pso;
    Com<ID3D12DescriptorHeap> srv_heap, sampler_heap, rtv_heap;
    Com<ID3D12Resource> target, msaa, vertices;
    D3D12_CPU_DESCRIPTOR_HANDLE rtv{}, msaa_rtv{};
};

// The control for the failing cases: the same bindings with nothing undone must record the draw.
// No reports are taken, so a single one would fail the test in TearDown.
TEST_F(LayerDraw, CompleteStateRecordsTheDraw) {
    layer::set_call_log_enabled(true);
    bind_all();
    list->DrawInstanced(3, 1, 0, 0);
    submit_and_wait();
    auto log = layer::take_call_log();
    bool drawn = false;
    // The detail text lists the arguments in order: 3 vertices, 1 instance, and both start offsets
    // 0.
    for (const auto& c : log) drawn |= c.method == "DrawInstanced" && c.detail == "3, 1, 0, 0";
    EXPECT_TRUE(drawn);
}

// Each round binds everything, undoes one thing and draws, so the report can only come from the
// part that was undone.
TEST_F(LayerDraw, IncompleteStateIsReportedAndFailsTheList) {
    struct Case {
        const char* name;
        void (*undo)(LayerDraw&);
        const char* message;
    };
    const Case cases[] = {
        {"no scissor", [](LayerDraw& t) { t.list->RSSetScissorRects(0, nullptr); },
         "no scissor rectangle"},
        {"no viewport", [](LayerDraw& t) { t.list->RSSetViewports(0, nullptr); }, "no viewport"},
        {"root argument missing",
         // Another signature object (of the same layout) starts with no arguments.
         [](LayerDraw& t) { t.list->SetGraphicsRootSignature(t.root2.get()); }, "root parameter"},
        {"multisampled target",
         [](LayerDraw& t) { t.list->OMSetRenderTargets(1, &t.msaa_rtv, FALSE, nullptr); },
         "4 samples but the pipeline expects 1"},
        {"no vertex buffer", [](LayerDraw& t) { t.list->IASetVertexBuffers(0, 1, nullptr); },
         "no vertex buffer"},
        {"wrong topology",
         [](LayerDraw& t) { t.list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_LINELIST); },
         "topology"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed in each round, since the Reset at the end of the one before cleared all the
        // list's state.
        bind_all();
        c.undo(*this);
        list->DrawInstanced(3, 1, 0, 0);
        // The report is there as soon as the draw is recorded, before the list is closed or run.
        EXPECT_TRUE(mentions(take_reports(), c.message));
        // A recording error makes Close fail, so the list is never submitted. Reset must still
        // bring it back to a usable state for the next case.
        EXPECT_EQ(list->Close(), E_INVALIDARG);
        ASSERT_EQ(list->Reset(allocator.get(), nullptr), S_OK);
    }
}

// Table handles are checked when they are set, so no draw is needed to get the reports.
TEST_F(LayerDraw, TablesMustLieInsideTheHeapsSet) {
    bind_all();
    UINT inc = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    // The heap has four descriptors, numbered 0 to 3; this handle would be number 4.
    D3D12_GPU_DESCRIPTOR_HANDLE past{srv_heap->GetGPUDescriptorHandleForHeapStart().ptr + 4 * inc};
    list->SetGraphicsRootDescriptorTable(1, past);
    // Taken before the second bad table is set, so each message is tied to its own call.
    EXPECT_TRUE(mentions(take_reports(), "lies outside the CBV/SRV/UAV heap"));
    // A sampler table given the CBV/SRV/UAV heap's handle.
    list->SetGraphicsRootDescriptorTable(2, srv_heap->GetGPUDescriptorHandleForHeapStart());
    EXPECT_TRUE(mentions(take_reports(), "outside the sampler heap"));
    EXPECT_EQ(list->Close(), E_INVALIDARG);
    // Reopens the list after the failed Close, leaving it as the other tests leave it.
    ASSERT_EQ(list->Reset(allocator.get(), nullptr), S_OK);
}

// A list does not know the state a resource will be in when it runs, so a wrong state can only be
// found at execution. Recording succeeds here: submit_and_wait requires Close to return S_OK.
TEST_F(LayerDraw, StatesAreCheckedWhenTheListRuns) {
    // The target is in RENDER_TARGET; the barrier claims PIXEL_SHADER_RESOURCE.
    D3D12_RESOURCE_BARRIER b = transition(target.get(), D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
                                          D3D12_RESOURCE_STATE_COPY_SOURCE);
    list->ResourceBarrier(1, &b);
    submit_and_wait();
    EXPECT_TRUE(mentions(take_reports(), "is in state RENDER_TARGET, not PIXEL_SHADER_RESOURCE"));
    // The barrier still takes effect after being reported: the tracked state is the one it names
    // as its result, not the earlier RENDER_TARGET.
    EXPECT_EQ(layer::resource_state(target.get()), D3D12_RESOURCE_STATE_COPY_SOURCE);
    // Clearing a texture that is not a render target any more.
    const float c[4] = {0, 0, 0, 1};
    // The view in rtv is unchanged; it is the texture behind it that is now in COPY_SOURCE.
    list->ClearRenderTargetView(rtv, c, 0, nullptr);
    submit_and_wait();
    EXPECT_TRUE(mentions(take_reports(), "must be in RENDER_TARGET"));
}

// Without validation (a game's default) a wrong barrier runs unreported, as on the platform
// without its debug layer.
TEST_F(LayerDraw, StatesGoUncheckedWithValidationOff) {
    // SetUp turns validation on again for every test, so this does not carry over.
    layer::set_validation(false);
    D3D12_RESOURCE_BARRIER b = transition(target.get(), D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
                                          D3D12_RESOURCE_STATE_COPY_SOURCE);
    list->ResourceBarrier(1, &b);
    submit_and_wait();
    // Looks at both places a violation could appear: the reports gathered by the fixture's handler
    // and the layer's own list.
    EXPECT_TRUE(take_reports().empty());
    EXPECT_TRUE(layer::take_violations().empty());
}

// Draws twice with the same table, first with the texture alive and then after its release, so the
// report must come from the release.
TEST_F(LayerDraw, ATableViewingAReleasedTextureIsReportedWhenTheListRuns) {
    Com<ID3D12Resource> sampled;
    sampled.p = texture(texture_desc(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM),
                        D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    // Written to the first slot, the one bind_all uses for the texture table. A null description
    // takes the view's format and size from the resource.
    device->CreateShaderResourceView(sampled.get(), nullptr,
                                     srv_heap->GetCPUDescriptorHandleForHeapStart());
    bind_all();
    list->DrawInstanced(3, 1, 0, 0);
    submit_and_wait();
    EXPECT_TRUE(take_reports().empty());
    // submit_and_wait reopened the list with no state, so everything has to be bound again.
    bind_all();
    list->DrawInstanced(3, 1, 0, 0);
    // Drops the test's only reference. A descriptor does not keep its resource alive, so the
    // recorded table now points at something gone.
    sampled.reset();  // released while the recorded draw still samples it
    submit_and_wait();
    EXPECT_TRUE(mentions(take_reports(), "views a resource that was released"));
}

}  // namespace
