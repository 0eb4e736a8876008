// pipeline.cpp: graphics and compute pipeline states, checked against their root signature,
// input layout and targets the way the platform's runtime checks them.
#include "backends/d3d12/platform/layer_internal.h"

#include <strings.h>
#include <utility>

namespace tv::d3d12_layer::detail {
namespace {

// Turns the device's graphics and compute pipeline descriptions into PipelineStateImpl objects,
// refusing those that do not fit together. Both create calls log themselves, give an injected
// failure its chance, reflect the shaders and compare them with the root signature's layout; the
// graphics call also checks targets, sample counts and how one stage feeds the next. A failed
// check becomes a text that is reported and answered with E_INVALIDARG, and the object is
// allocated only after the last check, so the error paths have nothing to free. What the pipeline
// keeps is later read back through pipeline_description.
const char* stage_name(ShaderStage s) {
    switch (s) {
    case ShaderStage::vertex:
        return "vertex";
    case ShaderStage::pixel:
        return "pixel";
    case ShaderStage::compute:
        return "compute";
    }
    return "?";
}

// Empty when every register the shader uses is covered by a parameter its stage can see.
std::string coverage(const RootLayout& root, const ShaderReflection& shader) {
    // Compute has no deny flag here, so its mask is 0 and the test below cannot fire for it.
    unsigned deny = shader.stage == ShaderStage::vertex
                        ? D3D12_ROOT_SIGNATURE_FLAG_DENY_VERTEX_SHADER_ROOT_ACCESS
                    : shader.stage == ShaderStage::pixel
                        ? D3D12_ROOT_SIGNATURE_FLAG_DENY_PIXEL_SHADER_ROOT_ACCESS
                        : 0;
    // A shader without bindings passes even when its stage is denied, since it reads nothing
    // through the root signature.
    if (!shader.bindings.empty() && (root.flags & deny))
        return strf("the root signature denies the %s shader root access, but it uses resources.",
                    stage_name(shader.stage));
    // Stops at the first binding that fails, so one report names one register even when several
    // are uncovered.
    for (const ShaderBinding& b : shader.bindings) {
        RegisterSource source;
        if (!find_register_source(root, b, shader.stage, source))
            return strf("the %s shader uses register %c%u (space %u%s%s), which the root "
                        "signature does not cover for its stage.",
                        stage_name(shader.stage), b.register_class, b.register_index, b.space,
                        b.name.empty() ? "" : ", ", b.name.c_str());
        // Root constants are the one source whose size is checked here. A parameter of 4 constants
        // holds 4 * 4 = 16 bytes, so a 16-byte constant buffer passes and a 32-byte one is
        // refused.
        if (source.kind != RegisterSource::root_constants) continue;
        const UINT bytes = root.parameters[source.parameter].constants * 4;
        if (b.size > bytes)
            return strf("the %s shader's constant buffer b%u holds %u bytes but the root "
                        "constants hold %u.",
                        stage_name(shader.stage), b.register_index, b.size, bytes);
    }
    return std::string();
}

// Names compare without regard to case but indices must be equal: "TEXCOORD" 1 matches "texcoord"
// 1, not "TEXCOORD" 0.
bool same_semantic(const std::string& a, UINT ai, const std::string& b, UINT bi) {
    return ai == bi && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The first non-system input of a stage that `provided` has no match for, or null.
template <typename Provided, typename SemanticOf>
const ShaderParameter* unmatched_input(const std::vector<ShaderParameter>& inputs,
                                       const std::vector<Provided>& provided,
                                       SemanticOf semantic_of) {
    // The result points into `inputs`, so it is valid only as long as that vector is unchanged.
    // Entries in `provided` that no input asks for are accepted.
    for (const ShaderParameter& in : inputs) {
        // System values are skipped because they need not come from the input layout or the stage
        // before.
        if (in.system_value) continue;
        bool found = false;
        for (const Provided& p : provided) {
            auto [name, index] = semantic_of(p);
            found = found || same_semantic(name, index, in.semantic, in.semantic_index);
        }
        if (!found) return &in;
    }
    return nullptr;
}

// Hands a new pipeline state to the caller (S_FALSE when the caller only asked for a check).
HRESULT hand_out(PipelineStateImpl* p, REFIID riid, void** out) {
    // With no out pointer the checks were all that was wanted: the fresh object is released again
    // and S_FALSE tells the caller that the description passed.
    if (!out) {
        p->Release();
        return S_FALSE;
    }
    // QueryInterface takes the caller's reference before Release gives up the one held here. If
    // the interface is unknown, no reference was added, `out` is null and the Release drops the
    // pipeline.
    HRESULT hr = p->QueryInterface(riid, out);
    p->Release();
    return hr;
}

// Reflects the bytecode in one shader slot into `out`. `what` is the slot's name for messages; on
// false, `error` holds the text to report and `out` must not be used.
bool parse_shader(const D3D12_SHADER_BYTECODE& code, ShaderStage want, ShaderReflection& out,
                  const char* what, std::string& error) {
    if (!code.pShaderBytecode || code.BytecodeLength == 0) {
        error = strf("no %s shader.", what);
        return false;
    }
    if (!reflect_shader(code.pShaderBytecode, code.BytecodeLength, out)) {
        error = strf("the %s shader is not bytecode from D3DCompile.", what);
        return false;
    }
    // Bytecode of another stage reflects without trouble, so the stage needs its own check. A
    // pixel shader in the VS slot gives "the vertex shader slot holds a pixel shader."
    if (out.stage != want) {
        error = strf("the %s shader slot holds a %s shader.", what, stage_name(out.stage));
        return false;
    }
    return true;
}

}  // namespace

PipelineStateImpl::PipelineStateImpl(DeviceImpl* device, RootSignatureImpl* root_signature)
    : DeviceChild(device), root(root_signature) {
    // This internal reference keeps the root signature for as long as the pipeline points to it;
    // the destructor gives it back, so the two must stay paired.
    root->add_internal();
    root_blob = root->blob;
}

PipelineStateImpl::~PipelineStateImpl() { root->release_internal(); }

HRESULT PipelineStateImpl::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    // These interfaces form one inheritance chain ending in ID3D12PipelineState, so the same
    // pointer serves whichever of them was asked for.
    if (iid_matches<IUnknown, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable, ID3D12PipelineState>(
            riid)) {
        AddRef();
        *out = static_cast<ID3D12PipelineState*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT DeviceImpl::CreateGraphicsPipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC* desc,
                                                REFIID riid, void** out) {
    log_call("CreateGraphicsPipelineState");
    // Cleared before the first return, so a failed call leaves the caller with null and not a
    // stale pointer.
    if (out) *out = nullptr;
    // Comes before the checks, so an injected failure is returned whatever the description holds.
    if (HRESULT hr = injected("ID3D12Device", "CreateGraphicsPipelineState"); FAILED(hr)) return hr;
    if (!desc) return E_INVALIDARG;
    auto fail = [](const std::string& text) {
        report("CreateGraphicsPipelineState: " + text);
        return E_INVALIDARG;
    };
    // The cast gives null both for a missing root signature and for one made by another
    // implementation, whose layout could not be read here.
    auto* root = dynamic_cast<RootSignatureImpl*>(desc->pRootSignature);
    if (!root) return fail("no root signature of this layer.");
    ShaderReflection vs, ps;
    std::string error;
    if (!parse_shader(desc->VS, ShaderStage::vertex, vs, "vertex", error)) return fail(error);
    // Only a null pointer means "no pixel shader". A pointer with length 0 still goes to
    // parse_shader and is refused.
    bool has_ps = desc->PS.pShaderBytecode != nullptr;
    if (has_ps && !parse_shader(desc->PS, ShaderStage::pixel, ps, "pixel", error))
        return fail(error);
    if (desc->HS.pShaderBytecode || desc->DS.pShaderBytecode || desc->GS.pShaderBytecode)
        return fail("hull, domain and geometry shaders are not supported.");
    if (desc->PrimitiveTopologyType == D3D12_PRIMITIVE_TOPOLOGY_TYPE_UNDEFINED ||
        desc->PrimitiveTopologyType == D3D12_PRIMITIVE_TOPOLOGY_TYPE_PATCH)
        return fail("the primitive topology type must be point, line or triangle.");
    // Must precede the loop below: RTVFormats has 8 entries, and a larger count would index past
    // its end.
    if (desc->NumRenderTargets > 8) return fail("at most 8 render targets.");
    UINT samples = desc->SampleDesc.Count;
    if (samples == 0) return fail("a sample count of 0.");
    for (UINT i = 0; i < desc->NumRenderTargets; ++i) {
        FormatInfo info = format_info(desc->RTVFormats[i]);
        if (!info.renderable)
            return fail(strf("render-target format %u (%d) cannot be rendered to.", i,
                             desc->RTVFormats[i]));
        // Both must agree: the layer's own table of sample counts, which tests can replace, and
        // what the device's executor can do.
        if (!sample_count_supported(desc->RTVFormats[i], samples) ||
            !executor().supports_samples(desc->RTVFormats[i], samples))
            return fail(strf("render-target format %u does not support %u samples.", i, samples));
    }
    // With NumRenderTargets at 2, entries 2 to 7 must be DXGI_FORMAT_UNKNOWN.
    for (UINT i = desc->NumRenderTargets; i < 8; ++i)
        if (desc->RTVFormats[i] != DXGI_FORMAT_UNKNOWN)
            return fail(strf("RTVFormats[%u] is set beyond NumRenderTargets.", i));
    if (desc->DSVFormat != DXGI_FORMAT_UNKNOWN) {
        if (!format_info(desc->DSVFormat).depth)
            return fail("the depth format is not a depth format.");
        if (!sample_count_supported(desc->DSVFormat, samples) ||
            !executor().supports_samples(desc->DSVFormat, samples))
            return fail(strf("the depth format does not support %u samples.", samples));
    }
    if (desc->InputLayout.NumElements > 0 &&
        !(root->layout.flags & D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT))
        return fail(
            "the input layout needs a root signature with ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT.");
    // The pixel shader is looked at only when the vertex shader is covered, so the first gap is
    // the one reported.
    std::string gap = coverage(root->layout, vs);
    if (gap.empty() && has_ps) gap = coverage(root->layout, ps);
    if (!gap.empty()) return fail(gap);

    std::vector<InputElement> input_layout;
    for (UINT i = 0; i < desc->InputLayout.NumElements; ++i) {
        const D3D12_INPUT_ELEMENT_DESC& e = desc->InputLayout.pInputElementDescs[i];
        // A null semantic name becomes an empty string. The name is copied, so the pipeline does
        // not depend on the caller's array after the call.
        InputElement ie{e.SemanticName ? e.SemanticName : "",
                        e.SemanticIndex,
                        e.Format,
                        e.InputSlot,
                        e.AlignedByteOffset,
                        e.InputSlotClass,
                        e.InstanceDataStepRate};
        // Slots run from 0 to 15, and a block size of 0 bytes is how format_info marks a format it
        // does not know.
        if (ie.slot >= 16 || format_info(e.Format).bytes_per_block == 0)
            return fail(
                strf("input element %u (%s) has a bad slot or format.", i, ie.semantic.c_str()));
        input_layout.push_back(ie);
    }
    // The lambda returns the name by reference, so matching copies no strings.
    if (const ShaderParameter* in =
            unmatched_input(vs.inputs, input_layout, [](const InputElement& e) {
                return std::pair<const std::string&, UINT>(e.semantic, e.semantic_index);
            }))
        return fail(strf("the vertex shader reads %s%u, which the input layout does not provide.",
                         in->semantic.c_str(), in->semantic_index));
    if (has_ps)
        if (const ShaderParameter* in =
                unmatched_input(ps.inputs, vs.outputs, [](const ShaderParameter& o) {
                    return std::pair<const std::string&, UINT>(o.semantic, o.semantic_index);
                }))
            return fail(strf("the pixel shader reads %s%u, which the vertex shader does not write.",
                             in->semantic.c_str(), in->semantic_index));

    auto* p = new PipelineStateImpl(this, root);
    p->input_layout = std::move(input_layout);
    p->vs = std::move(vs);
    p->ps = std::move(ps);
    p->has_ps = has_ps;
    // The description is copied whole and then stripped of members that point into the caller's
    // memory, which may be gone after this call. The root signature, shaders and input elements
    // are kept in the pipeline's own fields; HS, DS and GS need no clearing because non-null ones
    // were refused above.
    p->graphics = *desc;
    p->graphics.pRootSignature = nullptr;
    p->graphics.VS = {};
    p->graphics.PS = {};
    p->graphics.InputLayout = {};
    p->graphics.StreamOutput = {};
    p->graphics.CachedPSO = {};
    p->render_targets = desc->NumRenderTargets;
    for (int i = 0; i < 8; ++i) p->rtv_formats[i] = desc->RTVFormats[i];
    p->dsv_format = desc->DSVFormat;
    p->samples = samples;
    p->topology_type = desc->PrimitiveTopologyType;
    return hand_out(p, riid, out);
}

HRESULT DeviceImpl::CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc,
                                               REFIID riid, void** out) {
    log_call("CreateComputePipelineState");
    if (out) *out = nullptr;
    if (HRESULT hr = injected("ID3D12Device", "CreateComputePipelineState"); FAILED(hr)) return hr;
    if (!desc) return E_INVALIDARG;
    auto fail = [](const std::string& text) {
        report("CreateComputePipelineState: " + text);
        return E_INVALIDARG;
    };
    // Follows the graphics path without targets, input layout or stage linkage, which compute does
    // not have.
    auto* root = dynamic_cast<RootSignatureImpl*>(desc->pRootSignature);
    if (!root) return fail("no root signature of this layer.");
    ShaderReflection cs;
    std::string error;
    if (!parse_shader(desc->CS, ShaderStage::compute, cs, "compute", error)) return fail(error);
    std::string gap = coverage(root->layout, cs);
    if (!gap.empty()) return fail(gap);
    auto* p = new PipelineStateImpl(this, root);
    // The flag tells readers which half is filled: a compute pipeline sets `cs` and leaves the
    // graphics description and input layout as constructed.
    p->compute = true;
    p->cs = std::move(cs);
    return hand_out(p, riid, out);
}

}  // namespace tv::d3d12_layer::detail

namespace tv::d3d12_layer {

// Returns false, with `out` untouched, for null or another implementation's pipeline. The input
// elements come from `input_layout`, because InputLayout inside `graphics` was cleared at
// creation.
bool pipeline_description(ID3D12PipelineState* pipeline, PipelineDescription& out) {
    auto* p = dynamic_cast<detail::PipelineStateImpl*>(pipeline);
    if (!p) return false;
    out.compute = p->compute;
    out.graphics = p->graphics;
    out.input_layout = p->input_layout;
    return true;
}

}  // namespace tv::d3d12_layer
