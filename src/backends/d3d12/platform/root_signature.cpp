// root_signature.cpp: root signatures serialised into an opaque blob, validated on the way, and
// read back by CreateRootSignature.
#include "backends/d3d12/platform/layer_internal.h"

namespace tv::d3d12_layer::detail {
namespace {

// Turns a root signature description into a flat blob, reads such a blob back into a RootLayout,
// and looks up which root parameter or static sampler feeds a shader binding. Serialising
// validates first, so the Writer only runs over descriptions whose pointers, ranges and cost have
// passed. The blob has no field tags: the parser must read the words in the order the serialiser
// wrote them, and a change to one side needs the same change to the other. Validation and lookup
// share the register letters b, t, u and s, which is how their idea of a register class stays the
// same.
constexpr std::uint32_t magic = 0x53525654;  // "TVRS"

// Appends values back to back with no padding or tags, so the order of the calls is the format.
struct Writer {
    std::vector<std::uint8_t> bytes;
    void u32(std::uint32_t v) {
        // Copies the object's own bytes, so words are stored in host byte order and Reader must
        // run on a host of the same order.
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        bytes.insert(bytes.end(), p, p + 4);
    }
    void raw(const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + n);
    }
};

// Walks a blob it doesn't own, which must outlive it. Failure is sticky: once a read runs short,
// later reads do nothing, so callers can read several fields and test ok once.
struct Reader {
    const std::uint8_t* p;
    std::size_t left;
    bool ok = true;
    std::uint32_t u32() {
        // Starts at 0 because raw leaves its output untouched on a short read.
        std::uint32_t v = 0;
        raw(&v, 4);
        return v;
    }
    void raw(void* out, std::size_t n) {
        // Comparing before subtracting keeps left, which is unsigned, from wrapping.
        if (!ok || left < n) {
            ok = false;
            return;
        }
        std::memcpy(out, p, n);
        p += n;
        left -= n;
    }
};

// Supplies the visibility text for the overlap message; a value outside the listed ones gives
// "unknown" rather than a null pointer for the formatter.
const char* visibility_name(D3D12_SHADER_VISIBILITY v) {
    switch (v) {
    case D3D12_SHADER_VISIBILITY_ALL:
        return "ALL";
    case D3D12_SHADER_VISIBILITY_VERTEX:
        return "VERTEX";
    case D3D12_SHADER_VISIBILITY_HULL:
        return "HULL";
    case D3D12_SHADER_VISIBILITY_DOMAIN:
        return "DOMAIN";
    case D3D12_SHADER_VISIBILITY_GEOMETRY:
        return "GEOMETRY";
    case D3D12_SHADER_VISIBILITY_PIXEL:
        return "PIXEL";
    }
    return "unknown";
}

// Gives the HLSL register letter of a range type. find_register_source compares it with
// ShaderBinding::register_class, so both must use the same letters.
char range_class(D3D12_DESCRIPTOR_RANGE_TYPE t) {
    switch (t) {
    case D3D12_DESCRIPTOR_RANGE_TYPE_SRV:
        return 't';
    case D3D12_DESCRIPTOR_RANGE_TYPE_UAV:
        return 'u';
    case D3D12_DESCRIPTOR_RANGE_TYPE_CBV:
        return 'b';
    case D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER:
        return 's';
    }
    return '?';
}

// One claimed run of registers in a class and space. The parameter index is kept only for the
// error text, with ~0u marking a static sampler.
struct Span {
    char cls;
    UINT space, first;
    UINT64 last;  // inclusive
    D3D12_SHADER_VISIBILITY visibility;
    UINT parameter;
};

// Two spans clash only if some stage can see both: VERTEX and PIXEL may each use b0, but ALL
// clashes with either. Both ends are inclusive, so b0 to b3 and b3 to b5 overlap at b3.
bool overlaps(const Span& a, const Span& b) {
    if (a.cls != b.cls || a.space != b.space) return false;
    if (a.visibility != b.visibility && a.visibility != D3D12_SHADER_VISIBILITY_ALL &&
        b.visibility != D3D12_SHADER_VISIBILITY_ALL)
        return false;
    return a.first <= b.last && b.first <= a.last;
}

// The checks the platform's serialiser makes; the first failure is the error text.
std::string validate(const D3D12_ROOT_SIGNATURE_DESC& desc) {
    // The loops below index these arrays by count, so a null array is accepted only with a count
    // of 0.
    if (desc.NumParameters > 0 && !desc.pParameters)
        return "pParameters is null but NumParameters is not 0.";
    if (desc.NumStaticSamplers > 0 && !desc.pStaticSamplers)
        return "pStaticSamplers is null but NumStaticSamplers is not 0.";
    std::vector<Span> spans;
    // Counted in DWORDs: 1 for a table, 1 for each constant, 2 for a root descriptor. One table,
    // four constants and one root CBV cost 1 + 4 + 2 = 7.
    UINT cost = 0;
    for (UINT i = 0; i < desc.NumParameters; ++i) {
        const D3D12_ROOT_PARAMETER& p = desc.pParameters[i];
        // A range test works because the values from ALL to PIXEL have no gaps.
        if (p.ShaderVisibility < D3D12_SHADER_VISIBILITY_ALL ||
            p.ShaderVisibility > D3D12_SHADER_VISIBILITY_PIXEL)
            return strf("Root parameter [%u] has an unknown shader visibility.", i);
        switch (p.ParameterType) {
        case D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE: {
            cost += 1;
            const auto& t = p.DescriptorTable;
            if (t.NumDescriptorRanges == 0 || !t.pDescriptorRanges)
                return strf("Root parameter [%u] is a descriptor table with no ranges.", i);
            // Tracked over the whole table, since samplers live in a different descriptor heap
            // from the other three types and one table can point into only one heap.
            bool samplers = false, others = false;
            for (UINT r = 0; r < t.NumDescriptorRanges; ++r) {
                const D3D12_DESCRIPTOR_RANGE& range = t.pDescriptorRanges[r];
                if (range.RangeType < D3D12_DESCRIPTOR_RANGE_TYPE_SRV ||
                    range.RangeType > D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER)
                    return strf("Root parameter [%u], range [%u] has an unknown range type.", i, r);
                // Besides being meaningless, a count of 0 would make the inclusive end below fall
                // before the base register.
                if (range.NumDescriptors == 0)
                    return strf("Root parameter [%u], range [%u] has no descriptors.", i, r);
                (range.RangeType == D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER ? samplers : others) = true;
                bool unbounded = range.NumDescriptors == ~0u;
                // An unbounded range has no end, so a range after it would have no place in the
                // table.
                if (unbounded && r + 1 != t.NumDescriptorRanges)
                    return strf(
                        "Root parameter [%u], range [%u] is unbounded but not the last range.", i,
                        r);
                // Base 4 with 3 descriptors ends at 6. The sum is done in 64 bits so that base
                // 0xffffffff with 2 descriptors gives 0x100000000 and is caught below, where 32
                // bits would wrap to 0.
                UINT64 last = unbounded ? 0xffffffffull
                                        : static_cast<UINT64>(range.BaseShaderRegister) +
                                              range.NumDescriptors - 1;
                if (last > 0xffffffffull)
                    return strf(
                        "Root parameter [%u], range [%u] runs past the last shader register.", i,
                        r);
                spans.push_back({range_class(range.RangeType), range.RegisterSpace,
                                 range.BaseShaderRegister, last, p.ShaderVisibility, i});
            }
            if (samplers && others)
                return strf(
                    "Root parameter [%u] mixes sampler ranges with CBV, SRV or UAV ranges in one "
                    "descriptor table.",
                    i);
            break;
        }
        case D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS:
            if (p.Constants.Num32BitValues == 0)
                return strf("Root parameter [%u] holds 0 32-bit constants.", i);
            cost += p.Constants.Num32BitValues;
            // Root constants are read by the shader as a constant buffer, so they occupy one b
            // register however many values they hold, and clash with a CBV there.
            spans.push_back({'b', p.Constants.RegisterSpace, p.Constants.ShaderRegister,
                             p.Constants.ShaderRegister, p.ShaderVisibility, i});
            break;
        case D3D12_ROOT_PARAMETER_TYPE_CBV:
        case D3D12_ROOT_PARAMETER_TYPE_SRV:
        case D3D12_ROOT_PARAMETER_TYPE_UAV: {
            // A root descriptor is a 64-bit GPU address, hence two DWORDs.
            cost += 2;
            char cls = p.ParameterType == D3D12_ROOT_PARAMETER_TYPE_CBV   ? 'b'
                       : p.ParameterType == D3D12_ROOT_PARAMETER_TYPE_SRV ? 't'
                                                                          : 'u';
            spans.push_back({cls, p.Descriptor.RegisterSpace, p.Descriptor.ShaderRegister,
                             p.Descriptor.ShaderRegister, p.ShaderVisibility, i});
            break;
        }
        default:
            return strf("Root parameter [%u] has an unknown parameter type.", i);
        }
    }
    // Static samplers add nothing to the cost but share class s with table samplers, so a register
    // claimed by both is found below.
    for (UINT i = 0; i < desc.NumStaticSamplers; ++i) {
        const D3D12_STATIC_SAMPLER_DESC& s = desc.pStaticSamplers[i];
        spans.push_back(
            {'s', s.RegisterSpace, s.ShaderRegister, s.ShaderRegister, s.ShaderVisibility, ~0u});
    }
    if (cost > D3D12_MAX_ROOT_COST)
        return strf("The root signature costs %u DWORDs; at most %u are allowed.", cost,
                    D3D12_MAX_ROOT_COST);
    // Compares each pair once. The message describes the later span, and as static samplers were
    // appended last, a clash between one and a table is reported against the static sampler, with
    // parameter -1.
    for (std::size_t a = 0; a < spans.size(); ++a)
        for (std::size_t b = a + 1; b < spans.size(); ++b)
            if (overlaps(spans[a], spans[b])) {
                const Span& s = spans[b];
                return strf("Shader register range of type %c (root parameter [%d], visibility %s) "
                            "overlaps with "
                            "another shader register range (register %c%u, space %u).",
                            s.cls, s.parameter == ~0u ? -1 : static_cast<int>(s.parameter),
                            visibility_name(s.visibility), s.cls, s.first, s.space);
            }
    return std::string();
}

}  // namespace

// Reads what D3D12SerializeRootSignature wrote. On false, out may be partly filled and must not be
// used.
bool parse_root_signature(const void* blob, std::size_t size, RootLayout& out) {
    Reader r{static_cast<const std::uint8_t*>(blob), size};
    // The two reads happen left to right, magic then format version. A blob too short for the
    // magic yields 0 and fails the first comparison.
    if (r.u32() != magic || r.u32() != 1) return false;
    out.flags = static_cast<D3D12_ROOT_SIGNATURE_FLAGS>(r.u32());
    UINT count = r.u32();
    // Bounds the resize below. A valid signature can't exceed 64 parameters, since each costs at
    // least one DWORD and the limit is 64.
    if (!r.ok || count > 64) return false;
    out.parameters.resize(count);
    for (RootParameter& p : out.parameters) {
        p.type = static_cast<D3D12_ROOT_PARAMETER_TYPE>(r.u32());
        p.visibility = static_cast<D3D12_SHADER_VISIBILITY>(r.u32());
        p.shader_register = r.u32();
        p.register_space = r.u32();
        p.constants = r.u32();
        UINT ranges = r.u32();
        // Checks the count against the bytes that remain before allocating for it. Ranges are 20
        // bytes, so with 50 bytes left at most 2 are accepted; dividing avoids the overflow that
        // multiplying the count could cause.
        if (!r.ok || ranges > r.left / sizeof(D3D12_DESCRIPTOR_RANGE)) return false;
        p.ranges.resize(ranges);
        // Ranges are stored as raw structs, so the blob depends on the struct layout of the build
        // that wrote it.
        for (auto& range : p.ranges) r.raw(&range, sizeof range);
    }
    UINT samplers = r.u32();
    if (!r.ok || samplers > r.left / sizeof(D3D12_STATIC_SAMPLER_DESC)) return false;
    out.static_samplers.resize(samplers);
    for (auto& s : out.static_samplers) r.raw(&s, sizeof s);
    // Leftover bytes are refused too, so the blob must be exactly as long as its counts imply.
    return r.ok && r.left == 0;
}

// Compute sees every parameter whatever its visibility. For vertex and pixel, a parameter limited
// to hull, domain or geometry is invisible.
bool stage_sees(D3D12_SHADER_VISIBILITY visibility, ShaderStage stage) {
    if (visibility == D3D12_SHADER_VISIBILITY_ALL || stage == ShaderStage::compute) return true;
    return (stage == ShaderStage::vertex && visibility == D3D12_SHADER_VISIBILITY_VERTEX) ||
           (stage == ShaderStage::pixel && visibility == D3D12_SHADER_VISIBILITY_PIXEL);
}

// Searches parameters in order, then static samplers, and stops at the first match. out is written
// only when the result is true.
bool find_register_source(const RootLayout& root, const ShaderBinding& b, ShaderStage stage,
                          RegisterSource& out) {
    for (UINT i = 0; i < root.parameters.size(); ++i) {
        const RootParameter& p = root.parameters[i];
        if (!stage_sees(p.visibility, stage)) continue;
        switch (p.type) {
        case D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS:
            if (b.register_class == 'b' && p.shader_register == b.register_index &&
                p.register_space == b.space) {
                out = {RegisterSource::root_constants, i, 0, 1};
                return true;
            }
            break;
        case D3D12_ROOT_PARAMETER_TYPE_CBV:
        case D3D12_ROOT_PARAMETER_TYPE_SRV:
        case D3D12_ROOT_PARAMETER_TYPE_UAV: {
            const char cls = p.type == D3D12_ROOT_PARAMETER_TYPE_CBV   ? 'b'
                             : p.type == D3D12_ROOT_PARAMETER_TYPE_SRV ? 't'
                                                                       : 'u';
            // A root descriptor is one descriptor: an array cannot come from it.
            if (b.register_class == cls && p.shader_register == b.register_index &&
                p.register_space == b.space && b.count == 1) {
                // The class letter was derived from the parameter type, so it picks the matching
                // kind without a second look at the type.
                const RegisterSource::Kind k = cls == 'b'   ? RegisterSource::root_cbv
                                               : cls == 't' ? RegisterSource::root_srv
                                                            : RegisterSource::root_uav;
                out = {k, i, 0, 1};
                return true;
            }
            break;
        }
        case D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE: {
            // Where an APPEND range begins: just after the previous range. Appended ranges of 3
            // and then 2 descriptors start at 0 and 3.
            UINT running = 0;
            for (const auto& r : p.ranges) {
                const UINT start =
                    r.OffsetInDescriptorsFromTableStart == D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND
                        ? running
                        : r.OffsetInDescriptorsFromTableStart;
                const bool unbounded = r.NumDescriptors == ~0u;
                // Exclusive end, in 64 bits because an unbounded range ends one past the last
                // 32-bit register.
                const UINT64 end =
                    unbounded ? 0x100000000ull
                              : static_cast<UINT64>(r.BaseShaderRegister) + r.NumDescriptors;
                // The whole binding must fit in one range. For a range starting at t4 with 4
                // descriptors, the end is 8, so t5 with count 2 fits (7 <= 8). If that range
                // starts at table offset 3, the binding's offset is 3 + (5 - 4) = 4.
                if (range_class(r.RangeType) == b.register_class && r.RegisterSpace == b.space &&
                    b.register_index >= r.BaseShaderRegister &&
                    static_cast<UINT64>(b.register_index) + b.count <= end) {
                    out = {RegisterSource::table, i,
                           start + (b.register_index - r.BaseShaderRegister), b.count};
                    return true;
                }
                // Advanced for ranges that didn't match as well, since later APPEND offsets depend
                // on them. An explicit offset also moves the point from which the next one
                // continues. Adding the unbounded count would wrap, so start is kept.
                running = unbounded ? start : start + r.NumDescriptors;
            }
            break;
        }
        }
    }
    for (UINT j = 0; j < root.static_samplers.size(); ++j) {
        const auto& s = root.static_samplers[j];
        if (b.register_class == 's' && stage_sees(s.ShaderVisibility, stage) &&
            s.ShaderRegister == b.register_index && s.RegisterSpace == b.space) {
            // Here the index counts static samplers, not root parameters; the kind tells the
            // caller which list it refers to.
            out = {RegisterSource::static_sampler, j, 0, 1};
            return true;
        }
    }
    return false;
}

// Success hands the caller a reference of its own, which it must release; an unknown interface
// clears the output.
HRESULT RootSignatureImpl::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (iid_matches<IUnknown, ID3D12Object, ID3D12DeviceChild, ID3D12RootSignature>(riid)) {
        AddRef();
        *out = static_cast<ID3D12RootSignature*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

}  // namespace tv::d3d12_layer::detail

namespace tv::d3d12_layer {

// The pointer is borrowed and valid only while the root signature lives. Null, or an object of
// another implementation, gives null.
const RootLayout* root_signature_layout(ID3D12RootSignature* root_signature) {
    auto* r = dynamic_cast<detail::RootSignatureImpl*>(root_signature);
    return r ? &r->layout : nullptr;
}

}  // namespace tv::d3d12_layer

using namespace tv::d3d12_layer::detail;

// Checks the description, then flattens it. A bad description gives E_INVALIDARG with the reason
// in error_blob, if the caller passed one.
HRESULT D3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc,
                                    D3D_ROOT_SIGNATURE_VERSION version, ID3DBlob** blob,
                                    ID3DBlob** error_blob) {
    log_call("D3D12SerializeRootSignature");
    // Cleared before any return, so a failed call never leaves a stale pointer in either output.
    if (blob) *blob = nullptr;
    if (error_blob) *error_blob = nullptr;
    if (HRESULT hr = injected("D3D12", "D3D12SerializeRootSignature"); FAILED(hr)) return hr;
    if (!desc || !blob) return E_INVALIDARG;
    // The version is tested first, so validate runs only for 1.0. It dereferences desc, which is
    // why the null check comes before.
    std::string error = version != D3D_ROOT_SIGNATURE_VERSION_1
                            ? "Only root signature version 1.0 is supported."
                            : validate(*desc);
    if (!error.empty()) {
        if (error_blob) *error_blob = make_text_blob(error);
        return E_INVALIDARG;
    }
    // Four header words, then six words per parameter followed by its ranges, then the sampler
    // count and samplers. One root CBV and no samplers take 16 + 24 + 4 = 44 bytes.
    Writer w;
    w.u32(magic);
    w.u32(1);
    w.u32(static_cast<std::uint32_t>(desc->Flags));
    w.u32(desc->NumParameters);
    for (UINT i = 0; i < desc->NumParameters; ++i) {
        const D3D12_ROOT_PARAMETER& p = desc->pParameters[i];
        w.u32(p.ParameterType);
        w.u32(p.ShaderVisibility);
        bool table = p.ParameterType == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
        bool constants = p.ParameterType == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
        // The three parameter forms share a union, so only the member chosen by the type may be
        // read. A table has no register of its own and writes 0.
        w.u32(table ? 0 : constants ? p.Constants.ShaderRegister : p.Descriptor.ShaderRegister);
        w.u32(table ? 0 : constants ? p.Constants.RegisterSpace : p.Descriptor.RegisterSpace);
        w.u32(constants ? p.Constants.Num32BitValues : 0);
        // Written for every type, 0 when not a table, so the parser can read the same six words
        // without branching on the type.
        w.u32(table ? p.DescriptorTable.NumDescriptorRanges : 0);
        if (table)
            for (UINT r = 0; r < p.DescriptorTable.NumDescriptorRanges; ++r)
                w.raw(&p.DescriptorTable.pDescriptorRanges[r], sizeof(D3D12_DESCRIPTOR_RANGE));
    }
    w.u32(desc->NumStaticSamplers);
    for (UINT i = 0; i < desc->NumStaticSamplers; ++i)
        w.raw(&desc->pStaticSamplers[i], sizeof(D3D12_STATIC_SAMPLER_DESC));
    *blob = make_blob(w.bytes.data(), w.bytes.size());
    return S_OK;
}
