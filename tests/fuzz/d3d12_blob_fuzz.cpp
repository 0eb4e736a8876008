// d3d12_blob_fuzz.cpp: the Direct3D 12 layer's readers of the blobs a program hands back to
// it, on arbitrary bytes: compiled shader bytecode (reflect_shader) and serialised root
// signatures. The first byte picks the reader, the rest is the blob.
//
// The seeds are real blobs: run the target with TORVAK_FUZZ_WRITE_SEEDS=<folder> and it
// compiles a few shaders with the layer's D3DCompile and serialises a root signature with
// D3D12SerializeRootSignature, writes them there and exits.
#include "backends/d3d12/platform/layer.h"
#include "backends/d3d12/platform/layer_internal.h"

#include <d3d12.h>
#include <d3dcompiler.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Writes one seed in the form the fuzz entry point reads, with the selector byte first and the
// blob after it. It takes over the caller's reference and releases the blob, so the blob must not
// be used after the call.
void write_seed(const std::string& folder, const char* name, uint8_t kind, ID3DBlob* blob) {
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out.put(static_cast<char>(kind));
    out.write(static_cast<const char*>(blob->GetBufferPointer()),
              static_cast<std::streamsize>(blob->GetBufferSize()));
    blob->Release();
}

// The three shaders differ in what they declare: this one has a constant buffer and vertex inputs,
// the next a texture and a sampler, and the last a writable buffer and a thread group size.
const char* const vertex_shader = R"(
cbuffer Frame : register(b0) { float4x4 projection; };
struct In { float2 pos : POSITION; float2 uv : TEXCOORD0; float4 colour : COLOR0; };
struct Out { float4 pos : SV_Position; float2 uv : TEXCOORD0; float4 colour : COLOR0; };
Out main(In i) {
    Out o;
    o.pos = mul(projection, float4(i.pos, 0, 1));
    o.uv = i.uv;
    o.colour = i.colour;
    return o;
}
)";
const char* const pixel_shader = R"(
Texture2D image : register(t0);
SamplerState smp : register(s0);
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0, float4 c : COLOR0) : SV_Target {
    return image.Sample(smp, uv) * c;
}
)";
const char* const compute_shader = R"(
RWStructuredBuffer<uint> values : register(u0);
[numthreads(64, 1, 1)]
void main(uint3 id : SV_DispatchThreadID) { values[id.x] = id.x * 2u; }
)";

// Never returns: the process ends with 0 once every seed is written, or with 1 at the first
// failure.
void write_seeds(const std::string& folder) {
    struct Shader {
        const char* name;
        const char* source;
        const char* target;
    };
    const Shader shaders[] = {{"vertex.blob", vertex_shader, "vs_5_0"},
                              {"pixel.blob", pixel_shader, "ps_5_0"},
                              {"compute.blob", compute_shader, "cs_5_0"}};
    for (const Shader& s : shaders) {
        ID3DBlob* code = nullptr;
        ID3DBlob* errors = nullptr;
        if (FAILED(D3DCompile(s.source, std::strlen(s.source), s.name, nullptr, nullptr, "main",
                              s.target, 0, 0, &code, &errors))) {
            std::fprintf(stderr, "%s: %s\n", s.name,
                         errors ? static_cast<const char*>(errors->GetBufferPointer()) : "failed");
            std::exit(1);
        }
        // A successful compile can still hand back a blob of warnings, which has to be released
        // too.
        if (errors) errors->Release();
        write_seed(folder, s.name, 0, code);
    }
    D3D12_DESCRIPTOR_RANGE ranges[2] = {};
    ranges[0].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
    ranges[0].NumDescriptors = 2;
    ranges[1].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
    ranges[1].NumDescriptors = 1;
    // The two SRVs fill table slots 0 and 1, so the UAV starts at slot 2.
    ranges[1].OffsetInDescriptorsFromTableStart = 2;
    D3D12_ROOT_PARAMETER params[3] = {};
    params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    params[0].Constants.Num32BitValues = 16;
    params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    params[1].DescriptorTable.NumDescriptorRanges = 2;
    params[1].DescriptorTable.pDescriptorRanges = ranges;
    params[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
    // The constants in the first parameter already take register 0, and two parameters may not
    // claim the same one.
    params[2].Descriptor.ShaderRegister = 1;
    D3D12_STATIC_SAMPLER_DESC sampler = {};
    // Left at zero, this would hold sampling to the most detailed mip level.
    sampler.MaxLOD = 1000.0f;
    D3D12_ROOT_SIGNATURE_DESC desc = {};
    desc.NumParameters = 3;
    desc.pParameters = params;
    desc.NumStaticSamplers = 1;
    desc.pStaticSamplers = &sampler;
    desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
    ID3DBlob* blob = nullptr;
    if (FAILED(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, nullptr)))
        std::exit(1);
    write_seed(folder, "root_signature.blob", 1, blob);
    std::exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libFuzzer calls this once before the first input, so with the variable set no fuzzing takes
    // place.
    if (const char* folder = std::getenv("TORVAK_FUZZ_WRITE_SEEDS")) write_seeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Even bytes pick the shader reader and odd ones the root signature reader, so both are
    // reached whatever the first byte is.
    const uint8_t kind = data[0] % 2;
    // A copy of exactly the blob's size, so a read past its end is caught.
    const std::vector<uint8_t> blob(data + 1, data + size);
    // An input of one byte leaves an empty blob, which is passed as a null pointer with size 0.
    const void* bytes = blob.empty() ? nullptr : blob.data();
    if (kind == 0) {
        tv::d3d12_layer::ShaderReflection r;
        // Refusing the bytes is a normal result. If they are accepted, the code found must fit
        // inside the blob at four bytes a word, so 100 bytes allow at most 25 words.
        if (tv::d3d12_layer::reflect_shader(bytes, blob.size(), r) &&
            r.spirv.size() > blob.size() / 4)
            std::abort();
    } else {
        tv::d3d12_layer::RootLayout layout;
        // A root signature is limited to 64 DWORDs and each parameter costs at least one, so an
        // accepted layout cannot hold more than 64 parameters.
        if (tv::d3d12_layer::detail::parse_root_signature(bytes, blob.size(), layout) &&
            layout.parameters.size() > 64)
            std::abort();
    }
    return 0;
}
