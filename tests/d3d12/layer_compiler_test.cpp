// layer_compiler_test.cpp: D3DCompile over glslang's HLSL front end, its reflection, and the
// pipeline checks built on it.
#include "layer_fixture.h"

#include <cstring>

namespace {

// The two shaders form a matching pair, and the numbers in the tests below follow from them. Frame
// holds a float4x4 (64 bytes) and a float4 (16 bytes), so b0 takes 80 bytes or 20 root constants.
// Adding a field here changes the expected size, the root signature and the pipeline cases.
const char* vertex_source = R"(
cbuffer Frame : register(b0) { float4x4 projection; float4 tint; };
struct VSIn { float2 pos : POSITION; float2 uv : TEXCOORD0; float4 col : COLOR0; };
struct VSOut { float4 pos : SV_POSITION; float2 uv : TEXCOORD0; float4 col : COLOR0; };
VSOut main(VSIn i) {
    VSOut o;
    o.pos = mul(projection, float4(i.pos, 0.0, 1.0));
    o.uv = i.uv;
    o.col = i.col * tint;
    return o;
}
)";

// Uses one register of each kind, t0 and s0, which the two descriptor tables in RootPieces cover.
// Its inputs repeat VSOut field by field so the stages link.
const char* pixel_source = R"(
Texture2D tex : register(t0);
SamplerState smp : register(s0);
struct PSIn { float4 pos : SV_POSITION; float2 uv : TEXCOORD0; float4 col : COLOR0; };
float4 main(PSIn i) : SV_Target { return i.col * tex.Sample(smp, i.uv); }
)";

// The result of one compile call. Com cannot be copied, so neither can this, and compile fills an
// object the caller owns. The code starts as E_FAIL so that an untouched object does not read as a
// success.
struct Compiled {
    Com<ID3DBlob> code;
    Com<ID3DBlob> errors;
    HRESULT hr = E_FAIL;
};

// The entry point is always main. The put() calls release earlier blobs first, so an object can be
// used again without leaking.
void compile(const char* source, const char* target, Compiled& out) {
    out.hr = D3DCompile(source, std::strlen(source), nullptr, nullptr, nullptr, "main", target,
                        D3DCOMPILE_ENABLE_STRICTNESS, 0, out.code.put(), out.errors.put());
}

// Looks for an exact, case-sensitive name with its index kept apart: COLOR0 in the source is asked
// for as "COLOR" and 0.
bool has(const std::vector<layer::ShaderParameter>& list, const char* semantic, UINT index) {
    for (const auto& p : list)
        if (p.semantic == semantic && p.semantic_index == index) return true;
    return false;
}

// Checks both ways a compile can fail, bad source and a refused profile. Each must give an error
// blob, since callers print its text.
TEST(LayerCompiler, BrokenHlslReturnsTheCompilerText) {
    const char* broken = "float4 main() : SV_Target { return undefined_thing; }";
    Compiled c;
    compile(broken, "ps_5_0", c);
    EXPECT_TRUE(FAILED(c.hr));
    EXPECT_EQ(c.code.get(), nullptr);
    ASSERT_NE(c.errors.get(), nullptr);
    // The string is built without a length, so the error blob has to end in a null character.
    std::string text(static_cast<const char*>(c.errors->GetBufferPointer()));
    EXPECT_NE(text.find("undefined_thing"), std::string::npos) << text;
    // Profiles the compiler does not have are refused with a message too.
    Compiled g;
    // This source compiles under the pixel profiles in the tests below, so only the profile can be
    // the reason for the failure.
    compile(pixel_source, "gs_5_0", g);
    EXPECT_TRUE(FAILED(g.hr));
    ASSERT_NE(g.errors.get(), nullptr);
}

TEST(LayerCompiler, VertexAndPixelPairReflectSemanticsAndRegisters) {
    Compiled vs, ps;
    compile(vertex_source, "vs_5_0", vs);
    ASSERT_EQ(vs.hr, S_OK) << (vs.errors.get()
                                   ? static_cast<const char*>(vs.errors->GetBufferPointer())
                                   : "");
    // Profile 5_1 is used here and 5_0 in the pipeline test, so the same source goes through both.
    compile(pixel_source, "ps_5_1", ps);
    ASSERT_EQ(ps.hr, S_OK) << (ps.errors.get()
                                   ? static_cast<const char*>(ps.errors->GetBufferPointer())
                                   : "");

    // Reflection gets nothing but the blob's bytes and size, so whatever is checked below must
    // travel inside the compiled code.
    layer::ShaderReflection v, p;
    ASSERT_TRUE(layer::reflect_shader(vs.code->GetBufferPointer(), vs.code->GetBufferSize(), v));
    ASSERT_TRUE(layer::reflect_shader(ps.code->GetBufferPointer(), ps.code->GetBufferSize(), p));
    EXPECT_EQ(v.stage, layer::ShaderStage::vertex);
    EXPECT_EQ(p.stage, layer::ShaderStage::pixel);
    EXPECT_FALSE(v.spirv.empty());
    EXPECT_EQ(v.spirv[0], 0x07230203u);  // the SPIR-V magic number

    // A fatal check, because the lines after it index the first element.
    ASSERT_EQ(v.bindings.size(), 1u);
    EXPECT_EQ(v.bindings[0].register_class, 'b');
    EXPECT_EQ(v.bindings[0].register_index, 0u);
    // 64 bytes of matrix plus 16 bytes of tint.
    EXPECT_EQ(v.bindings[0].size, 80u);
    EXPECT_TRUE(has(v.inputs, "POSITION", 0));
    EXPECT_TRUE(has(v.inputs, "TEXCOORD", 0));
    EXPECT_TRUE(has(v.inputs, "COLOR", 0));
    EXPECT_TRUE(has(v.outputs, "SV_POSITION", 0));
    EXPECT_TRUE(has(v.outputs, "TEXCOORD", 0));

    // The bindings are searched rather than indexed, so the test does not depend on the order in
    // which reflection lists them.
    bool texture = false, sampler = false;
    for (const auto& b : p.bindings) {
        texture |= b.register_class == 't' && b.register_index == 0;
        sampler |= b.register_class == 's' && b.register_index == 0;
    }
    EXPECT_TRUE(texture);
    EXPECT_TRUE(sampler);
    EXPECT_TRUE(has(p.inputs, "COLOR", 0));
    // The source spells this SV_Target; reflection is expected to give system names in upper case.
    EXPECT_TRUE(has(p.outputs, "SV_TARGET", 0));

    // Bytes that did not come from D3DCompile are not bytecode.
    const char junk[] = "DXBC not really";
    // The junk begins with the four letters that open a real DXBC container, so a check of that
    // tag alone would not be enough to refuse it.
    layer::ShaderReflection none;
    EXPECT_FALSE(layer::reflect_shader(junk, sizeof junk, none));
}

using LayerPipelines = LayerTest;

// Root parameters that fit the shader pair above: constants at b0 for the vertex stage, then a
// texture table and a sampler table for the pixel stage. The tables point at this object's own
// ranges, so it must outlive the serialise call, and a copy would still point into the original.
struct RootPieces {
    D3D12_DESCRIPTOR_RANGE srv{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0,
                               D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
    D3D12_DESCRIPTOR_RANGE smp{D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, 1, 0, 0,
                               D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
    D3D12_ROOT_PARAMETER params[3]{};
    RootPieces() {
        params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
        // Register 0, space 0, 20 values: 20 * 4 = 80 bytes, exactly the size of Frame.
        params[0].Constants = {0, 0, 20};
        params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_VERTEX;
        params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
        params[1].DescriptorTable = {1, &srv};
        params[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
        params[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
        params[2].DescriptorTable = {1, &smp};
        params[2].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
    }
};

// On failure the blob stays null and the reason lands in error. When the serialiser gives no error
// blob, error keeps its earlier contents, so callers pass a fresh string.
HRESULT serialise(D3D12_ROOT_PARAMETER* params, UINT n, Com<ID3DBlob>& blob, std::string& error) {
    D3D12_ROOT_SIGNATURE_DESC d{n, params, 0, nullptr,
                                D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT};
    Com<ID3DBlob> err;
    HRESULT hr =
        D3D12SerializeRootSignature(&d, D3D_ROOT_SIGNATURE_VERSION_1, blob.put(), err.put());
    if (err.get()) error = static_cast<const char*>(err->GetBufferPointer());
    return hr;
}

TEST_F(LayerPipelines, RootSignaturesSerialiseAndValidate) {
    RootPieces pieces;
    Com<ID3DBlob> blob;
    std::string error;
    ASSERT_EQ(serialise(pieces.params, 3, blob, error), S_OK) << error;
    Com<ID3D12RootSignature> root;
    EXPECT_EQ(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                          IID_PPV_ARGS(root.put())),
              S_OK);
    // A truncated blob is not a root signature.
    EXPECT_EQ(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize() - 1,
                                          IID_PPV_ARGS(root.put())),
              E_INVALIDARG);
    // Drops whatever the truncated blob caused to be reported; a report left here would fail the
    // test in TearDown.
    take_reports();

    // Each edit spoils one thing in a valid set of pieces. The lambdas capture nothing, which lets
    // them convert to plain function pointers.
    struct Case {
        const char* name;
        void (*edit)(RootPieces&);
        const char* message;
    };
    // The overlap case makes both pixel tables cover t0. For the cost case, a root signature may
    // hold 64 DWORDs and a table costs one: 63 + 1 + 1 = 65, one too many, while the unedited
    // pieces cost 20 + 1 + 1 = 22.
    const Case cases[] = {
        {"overlapping SRVs",
         [](RootPieces& p) {
             p.params[2].DescriptorTable = {1, &p.srv};
         },
         "overlaps"},
        {"empty table",
         [](RootPieces& p) {
             p.params[1].DescriptorTable = {0, nullptr};
         },
         "no ranges"},
        {"too costly", [](RootPieces& p) { p.params[0].Constants.Num32BitValues = 63; }, "DWORDs"},
        {"no constants", [](RootPieces& p) { p.params[0].Constants.Num32BitValues = 0; },
         "0 32-bit constants"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case so that no edit carries over to the next.
        RootPieces p;
        c.edit(p);
        std::string text;
        Com<ID3DBlob> b;
        EXPECT_EQ(serialise(p.params, 3, b, text), E_INVALIDARG);
        EXPECT_EQ(b.get(), nullptr);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

// The shaders stay fixed while the root signature, input layout or sample count changes, so each
// failing case has a single cause.
TEST_F(LayerPipelines, PipelineStatesCheckRegistersLayoutAndTargets) {
    Compiled vs, ps;
    compile(vertex_source, "vs_5_0", vs);
    compile(pixel_source, "ps_5_0", ps);
    ASSERT_EQ(vs.hr, S_OK);
    ASSERT_EQ(ps.hr, S_OK);
    // Tightly packed: two floats at 0, two at 8, four at 16. COLOR comes last so that a count of 2
    // leaves out just that element.
    D3D12_INPUT_ELEMENT_DESC layout[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA,
         0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA,
         0},
        {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16,
         D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
    };
    struct Case {
        const char* name;
        UINT constants;     // root constants at b0
        UINT layout_count;  // input elements given
        UINT samples;
        const char* message;  // null: creation succeeds
    };
    // With 16 constants the root signature covers 64 of the 80 bytes the shader reads. Three is
    // not a sample count the layer accepts.
    const Case cases[] = {
        {"covered", 20, 3, 1, nullptr},
        {"constants too small for the buffer", 16, 3, 1, "holds 80 bytes"},
        {"input missing", 20, 2, 1, "COLOR0"},
        {"unsupported samples", 20, 3, 3, "samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RootPieces pieces;
        pieces.params[0].Constants.Num32BitValues = c.constants;
        Com<ID3DBlob> blob;
        std::string error;
        // All the signatures are valid by themselves, even the one with 16 constants; the mismatch
        // shows only once a pipeline joins it to the shaders.
        ASSERT_EQ(serialise(pieces.params, 3, blob, error), S_OK);
        Com<ID3D12RootSignature> root;
        ASSERT_EQ(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                              IID_PPV_ARGS(root.put())),
                  S_OK);
        D3D12_GRAPHICS_PIPELINE_STATE_DESC d{};
        d.pRootSignature = root.get();
        d.VS = {vs.code->GetBufferPointer(), vs.code->GetBufferSize()};
        d.PS = {ps.code->GetBufferPointer(), ps.code->GetBufferSize()};
        // A zeroed mask would switch off every sample.
        d.SampleMask = ~0u;
        // Neither the fill mode nor the cull mode has a valid value of zero, so both must be set
        // after the zero initialisation.
        d.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
        d.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
        d.InputLayout = {layout, c.layout_count};
        d.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
        d.NumRenderTargets = 1;
        d.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.SampleDesc = {c.samples, 0};
        Com<ID3D12PipelineState> pso;
        HRESULT hr = device->CreateGraphicsPipelineState(&d, IID_PPV_ARGS(pso.put()));
        // Taken in both branches, so an expected report reaches neither the next case nor the
        // check in TearDown.
        auto r = take_reports();
        if (!c.message) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_TRUE(r.empty()) << r[0];
        } else {
            EXPECT_EQ(hr, E_INVALIDARG);
            EXPECT_TRUE(mentions(r, c.message)) << (r.empty() ? "no report" : r[0]);
        }
    }
}

}  // namespace
