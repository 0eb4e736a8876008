// compiler.cpp: D3DCompile over glslang's HLSL front end. The bytecode blob holds the SPIR-V
// and the reflection the pipeline checks need (registers, semantics, constant-buffer sizes),
// read from the SPIR-V with SPIRV-Cross.
#include "backends/d3d12/platform/layer_internal.h"

// The Debian package builds glslang with its HLSL front end; its headers only show it with this.
#ifndef ENABLE_HLSL
#define ENABLE_HLSL 1
#endif
#include <glslang/MachineIndependent/localintermediate.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv_cross/spirv_cross.hpp>

#include <algorithm>
#include <cctype>

namespace tv::d3d12_layer::detail {
namespace {

// Compiles HLSL text to SPIR-V and packs it with its reflection into one byte blob, then unpacks
// such blobs for callers. D3DCompile checks its arguments, runs glslang under a process-wide lock,
// patches the linked tree, generates SPIR-V, has reflect_spirv fill a ShaderReflection and
// serialises that with write_blob. reflect_shader reads the same fields back in the same order, so
// the writer and the reader must change together.
constexpr std::uint32_t blob_magic = 0x42535654;  // "TVSB"
// The reader accepts just this value, so raise it whenever the order or width of a field changes;
// otherwise older blobs would be parsed with the wrong layout.
constexpr std::uint32_t blob_version = 2;

// Allocated once and not freed, so the lock stays valid even for a compile that runs during static
// destruction.
std::mutex& compiler_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// glslang needs its process-wide setup before a TShader is built; the once_flag makes repeat calls
// cost nothing.
void initialise_glslang() {
    static std::once_flag once;
    std::call_once(once, [] { glslang::InitializeProcess(); });
}

// glslang answers a byte-address buffer's GetDimensions with its length in 32-bit words, where
// Direct3D gives bytes (and HLSL divides by the element stride after it): every such length is
// scaled to bytes before SPIR-V is generated. Walked by hand: glslang's traverser has no RTTI.
bool is_byte_address_buffer(glslang::TIntermTyped* node) {
    // The length is taken of a struct member, the array inside the buffer's block. The built-in
    // kind sits on the type of the block, so the left operand is asked, not the array itself.
    glslang::TIntermBinary* member = node ? node->getAsBinaryNode() : nullptr;
    if (!member || member->getOp() != glslang::EOpIndexDirectStruct || !member->getLeft())
        return false;
    const glslang::TBuiltInVariable kind =
        member->getLeft()->getType().getQualifier().declaredBuiltIn;
    return kind == glslang::EbvByteAddressBuffer || kind == glslang::EbvRWByteAddressBuffer;
}

// Depth-first walk that rewrites the tree in place. New nodes come from `tree`, so it must be the
// intermediate that owns `node`. Kinds without a branch here, such as symbols and constants, end
// the walk.
void scale_byte_address_lengths(TIntermNode* node, glslang::TIntermediate& tree) {
    if (!node) return;
    if (glslang::TIntermBinary* binary = node->getAsBinaryNode()) {
        glslang::TIntermUnary* length =
            binary->getRight() ? binary->getRight()->getAsUnaryNode() : nullptr;
        // Matches just an assignment whose whole right side is the length of a byte-address
        // buffer. Lengths of other buffers keep their element count.
        if (binary->getOp() == glslang::EOpAssign && length &&
            length->getOp() == glslang::EOpArrayLength &&
            is_byte_address_buffer(length->getOperand())) {
            const glslang::TSourceLoc& loc = length->getLoc();
            // A 64-byte buffer reports 16 words, and 16 * 4 gives the 64 bytes Direct3D expects.
            // If no multiply node can be built, the assignment is left as it was.
            if (glslang::TIntermTyped* bytes = tree.addBinaryMath(
                    glslang::EOpMul, length, tree.addConstantUnion(4u, loc), loc))
                binary->setRight(bytes);
            // The right side is now a multiply instead of a bare length, so a second visit would
            // not match and scale it again.
            return;
        }
        scale_byte_address_lengths(binary->getLeft(), tree);
        scale_byte_address_lengths(binary->getRight(), tree);
    } else if (glslang::TIntermAggregate* aggregate = node->getAsAggregate()) {
        for (TIntermNode* child : aggregate->getSequence()) scale_byte_address_lengths(child, tree);
    } else if (glslang::TIntermUnary* unary = node->getAsUnaryNode()) {
        scale_byte_address_lengths(unary->getOperand(), tree);
    } else if (glslang::TIntermSelection* selection = node->getAsSelectionNode()) {
        // An absent else block arrives as null and is absorbed by the check at the top, as are a
        // loop's missing test or terminal and the expression of a plain break or return.
        scale_byte_address_lengths(selection->getCondition(), tree);
        scale_byte_address_lengths(selection->getTrueBlock(), tree);
        scale_byte_address_lengths(selection->getFalseBlock(), tree);
    } else if (glslang::TIntermLoop* loop = node->getAsLoopNode()) {
        scale_byte_address_lengths(loop->getTest(), tree);
        scale_byte_address_lengths(loop->getBody(), tree);
        scale_byte_address_lengths(loop->getTerminal(), tree);
    } else if (glslang::TIntermBranch* branch = node->getAsBranchNode()) {
        scale_byte_address_lengths(branch->getExpression(), tree);
    } else if (glslang::TIntermSwitch* switch_node = node->getAsSwitchNode()) {
        scale_byte_address_lengths(switch_node->getCondition(), tree);
        scale_byte_address_lengths(switch_node->getBody(), tree);
    }
}

// Append-only writer for the blob. Integers go out as four bytes in host order; strings are a
// length followed by their characters, with no terminator, so "AB" takes 4 + 2 = 6 bytes.
struct Out {
    std::vector<std::uint8_t> bytes;
    void u32(std::uint32_t v) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        bytes.insert(bytes.end(), p, p + 4);
    }
    void str(const std::string& s) {
        u32(static_cast<std::uint32_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
};

// Bounded cursor over bytes it does not own. `ok` goes false on the first short read and is not
// set back, so a caller can read several fields and test it once afterwards.
struct In {
    const std::uint8_t* p;
    std::size_t left;
    bool ok = true;
    std::uint32_t u32() {
        std::uint32_t v = 0;
        // A short read yields 0 and consumes nothing.
        if (left < 4) {
            ok = false;
            return 0;
        }
        // Copied instead of dereferenced because a preceding string of odd length leaves `p`
        // unaligned.
        std::memcpy(&v, p, 4);
        p += 4;
        left -= 4;
        return v;
    }
    std::string str() {
        std::uint32_t n = u32();
        // The length is held against the remaining bytes before the string is built, so a corrupt
        // length causes neither an over-read nor a huge allocation.
        if (!ok || n > left) {
            ok = false;
            return std::string();
        }
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        return s;
    }
};

// Splits a semantic into name and index, upper-cased because HLSL semantics ignore case.
// "texcoord12" becomes "TEXCOORD" with 12, and "SV_Target" becomes "SV_TARGET" with 0 and
// system_value set.
void split_semantic(const std::string& full, ShaderParameter& out) {
    std::string s = full;
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Ends up at the start of the trailing digits; digits further left stay in the name, so "A2B3"
    // splits into "A2B" and 3.
    std::size_t digits = s.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(s[digits - 1]))) --digits;
    out.semantic_index =
        digits < s.size() ? static_cast<UINT>(std::strtoul(s.c_str() + digits, nullptr, 10)) : 0;
    out.semantic = s.substr(0, digits);
    out.system_value = out.semantic.rfind("SV_", 0) == 0;
}

// Recovers the HLSL register by undoing the binding shifts D3DCompile sets. The bases are tested
// from u down through s to t, so they must ascend in the order t, s, u, and a class's registers
// must stay below the next base. Binding binding_base_t + 3 becomes t3. The b case subtracts
// nothing, which relies on binding_base_b being 0.
void add_binding(spirv_cross::Compiler& c, const spirv_cross::Resource& r, BindingKind kind,
                 ShaderReflection& out) {
    ShaderBinding b;
    bool constant_buffer = kind == BindingKind::constant_buffer;
    UINT binding = c.get_decoration(r.id, spv::DecorationBinding);
    b.space = c.get_decoration(r.id, spv::DecorationDescriptorSet);
    if (binding >= binding_base_u) {
        b.register_class = 'u';
        b.register_index = binding - binding_base_u;
    } else if (binding >= binding_base_s) {
        b.register_class = 's';
        b.register_index = binding - binding_base_s;
    } else if (binding >= binding_base_t) {
        b.register_class = 't';
        b.register_index = binding - binding_base_t;
    } else {
        b.register_class = 'b';
        b.register_index = binding;
    }
    const spirv_cross::SPIRType& type = c.get_type(r.type_id);
    // Typed buffers share SPIRV-Cross's image lists with real textures; only the image dimension
    // tells them apart, and the kind is corrected from it.
    bool buffer_dim =
        type.basetype == spirv_cross::SPIRType::Image && type.image.dim == spv::DimBuffer;
    if (kind == BindingKind::texture && buffer_dim) kind = BindingKind::texel_buffer;
    if (kind == BindingKind::storage_image && buffer_dim) kind = BindingKind::storage_texel_buffer;
    b.kind = kind;
    // `Texture2D t[4]` gives 4. An unsized array has length 0 in SPIRV-Cross and is recorded as 1,
    // like a single resource.
    b.count = type.array.empty() ? 1 : std::max<UINT>(1, type.array[0]);
    if (constant_buffer)
        b.size = static_cast<UINT>(c.get_declared_struct_size(c.get_type(r.base_type_id)));
    b.name = r.name;
    out.bindings.push_back(b);
}

// `out.stage` must be set beforehand, since it decides whether the thread group is read. On
// failure `error` is filled and `out` may already hold some bindings or parameters, so the caller
// must discard it.
bool reflect_spirv(std::vector<std::uint32_t> words, ShaderReflection& out, std::string& error) {
    try {
        // Gets its own copy of the words, which leaves `words` intact to be moved into `out` at
        // the end.
        spirv_cross::Compiler c(words);
        spirv_cross::ShaderResources res = c.get_shader_resources();
        for (const auto& r : res.uniform_buffers)
            add_binding(c, r, BindingKind::constant_buffer, out);
        for (const auto& r : res.separate_images) add_binding(c, r, BindingKind::texture, out);
        for (const auto& r : res.sampled_images) add_binding(c, r, BindingKind::texture, out);
        for (const auto& r : res.separate_samplers) add_binding(c, r, BindingKind::sampler, out);
        for (const auto& r : res.storage_images) add_binding(c, r, BindingKind::storage_image, out);
        for (const auto& r : res.storage_buffers)
            add_binding(c, r, BindingKind::storage_buffer, out);
        auto parameters = [&](const spirv_cross::SmallVector<spirv_cross::Resource>& list,
                              std::vector<ShaderParameter>& into) {
            for (const auto& r : list) {
                ShaderParameter p;
                // This decoration exists because D3DCompile turns on glslang's HLSL functionality
                // extension; without it the semantic names would come back empty.
                split_semantic(c.get_decoration_string(r.id, spv::DecorationHlslSemanticGOOGLE), p);
                p.location = c.get_decoration(r.id, spv::DecorationLocation);
                into.push_back(p);
            }
        };
        parameters(res.stage_inputs, out.inputs);
        parameters(res.stage_outputs, out.outputs);
        auto builtins = [&](const spirv_cross::SmallVector<spirv_cross::BuiltInResource>& list,
                            std::vector<ShaderParameter>& into) {
            for (const auto& b : list) {
                ShaderParameter p;
                std::string semantic =
                    c.get_decoration_string(b.resource.id, spv::DecorationHlslSemanticGOOGLE);
                // With no recorded semantic, the built-in's number stands in: built-in 22 gives
                // "SV_22", which splits into the name "SV_" and index 22. Built-ins carry no
                // location, so that field keeps its default.
                split_semantic(semantic.empty()
                                   ? "SV_" + std::to_string(static_cast<int>(b.builtin))
                                   : semantic,
                               p);
                p.system_value = true;
                into.push_back(p);
            }
        };
        builtins(res.builtin_inputs, out.inputs);
        builtins(res.builtin_outputs, out.outputs);
        // The local size exists only in compute modules; `[numthreads(8, 8, 1)]` gives 8, 8, 1.
        if (out.stage == ShaderStage::compute)
            for (UINT i = 0; i < 3; ++i)
                out.thread_group[i] = c.get_execution_mode_argument(spv::ExecutionModeLocalSize, i);
    } catch (const std::exception& e) {
        error = std::string("Reflection of the compiled shader failed: ") + e.what();
        return false;
    }
    out.spirv = std::move(words);
    return true;
}

// Counts precede the items they describe, so the reader can check them against the bytes left
// before looping.
std::vector<std::uint8_t> write_blob(const ShaderReflection& r) {
    Out o;
    o.u32(blob_magic);
    o.u32(blob_version);
    o.u32(static_cast<std::uint32_t>(r.stage));
    o.u32(static_cast<std::uint32_t>(r.spirv.size()));
    for (std::uint32_t w : r.spirv) o.u32(w);
    o.u32(static_cast<std::uint32_t>(r.bindings.size()));
    for (const auto& b : r.bindings) {
        // Widened to four bytes like the other fields. A binding therefore takes at least 28
        // bytes: six integers plus the length of its name.
        o.u32(static_cast<std::uint32_t>(b.register_class));
        o.u32(static_cast<std::uint32_t>(b.kind));
        o.u32(b.register_index);
        o.u32(b.space);
        o.u32(b.count);
        o.u32(b.size);
        o.str(b.name);
    }
    for (const auto* list : {&r.inputs, &r.outputs}) {
        o.u32(static_cast<std::uint32_t>(list->size()));
        for (const auto& p : *list) {
            o.str(p.semantic);
            o.u32(p.semantic_index);
            o.u32(p.location);
            o.u32(p.system_value ? 1 : 0);
        }
    }
    // Written for all stages and without a count, so the reader must use the same array size.
    for (UINT g : r.thread_group) o.u32(g);
    return o.bytes;
}

}  // namespace
}  // namespace tv::d3d12_layer::detail

namespace tv::d3d12_layer {

// Parses into a local and moves it to `out` only after the whole blob has passed, so a false
// return leaves `out` untouched.
bool reflect_shader(const void* bytecode, std::size_t size, ShaderReflection& out) {
    if (!bytecode) return false;
    detail::In in{static_cast<const std::uint8_t*>(bytecode), size};
    // Reads run left to right. A blob too short for the magic reads as 0 and fails the comparison,
    // so `ok` needs no test here.
    if (in.u32() != detail::blob_magic || in.u32() != detail::blob_version) return false;
    ShaderReflection r;
    std::uint32_t stage = in.u32();
    // Checked before the cast, which relies on the stages being numbered 0 to 2. A truncated read
    // gives 0 here and is caught by the `ok` test below.
    if (stage > 2) return false;
    r.stage = static_cast<ShaderStage>(stage);
    std::uint32_t words = in.u32();
    // Dividing the bytes left avoids the overflow that words * 4 could have. With 10 bytes left,
    // at most 2 words are accepted, and the resize stays bounded by the input.
    if (!in.ok || words > in.left / 4) return false;
    r.spirv.resize(words);
    for (auto& w : r.spirv) w = in.u32();
    std::uint32_t n = in.u32();
    // 28 is the smallest encoded binding, so 60 bytes left allow a count of at most 2. Adding a
    // field to a binding means raising this number.
    if (!in.ok || n > in.left / 28) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
        ShaderBinding b;
        b.register_class = static_cast<char>(in.u32());
        std::uint32_t kind = in.u32();
        // Relies on storage_buffer being the last BindingKind; an enumerator added after it would
        // be rejected.
        if (kind > static_cast<std::uint32_t>(BindingKind::storage_buffer)) return false;
        b.kind = static_cast<BindingKind>(kind);
        b.register_index = in.u32();
        b.space = in.u32();
        b.count = in.u32();
        b.size = in.u32();
        b.name = in.str();
        r.bindings.push_back(b);
    }
    for (auto* list : {&r.inputs, &r.outputs}) {
        std::uint32_t count = in.u32();
        // 16 is the smallest encoded parameter: an empty string's length plus three integers.
        if (!in.ok || count > in.left / 16) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            ShaderParameter p;
            p.semantic = in.str();
            p.semantic_index = in.u32();
            p.location = in.u32();
            p.system_value = in.u32() != 0;
            list->push_back(p);
        }
    }
    for (UINT& g : r.thread_group) g = in.u32();
    // Catches short reads from the loops above, and rejects trailing bytes, so the blob's size
    // must match exactly.
    if (!in.ok || in.left != 0) return false;
    out = std::move(r);
    return true;
}

}  // namespace tv::d3d12_layer

using namespace tv::d3d12_layer;
using namespace tv::d3d12_layer::detail;

// Both flag arguments are ignored. On failure `*code` stays null and, apart from an injected
// failure, the reason goes to `errors` when the caller supplied it.
HRESULT D3DCompile(LPCVOID source, SIZE_T source_size, LPCSTR source_name,
                   const D3D_SHADER_MACRO* defines, ID3DInclude* include, LPCSTR entry_point,
                   LPCSTR target, UINT, UINT, ID3DBlob** code, ID3DBlob** errors) {
    log_callf("D3DCompile", "%s", target ? target : "");
    // Cleared before any early return, so a caller does not mistake a stale pointer for a result.
    if (code) *code = nullptr;
    if (errors) *errors = nullptr;
    auto error = [errors](const std::string& text, HRESULT hr) {
        if (errors) *errors = make_text_blob(text);
        return hr;
    };
    if (HRESULT hr = injected("D3DCompiler", "D3DCompile"); FAILED(hr)) return hr;
    if (!source || !target || !code)
        return error("D3DCompile needs a source, a target and a code blob.", E_INVALIDARG);
    std::string profile = target;
    EShLanguage language;
    ShaderStage stage;
    if (profile.rfind("vs_", 0) == 0) {
        language = EShLangVertex;
        stage = ShaderStage::vertex;
    } else if (profile.rfind("ps_", 0) == 0) {
        language = EShLangFragment;
        stage = ShaderStage::pixel;
    } else if (profile.rfind("cs_", 0) == 0) {
        language = EShLangCompute;
        stage = ShaderStage::compute;
    } else {
        return error("error X3501: unsupported target profile '" + profile +
                         "' (vs, ps and cs profiles only).",
                     E_FAIL);
    }
    // The prefix chose the stage; this pins the exact model. "gs_5_0" already failed above, while
    // "vs_4_0" gets as far as here.
    if (profile != "vs_5_0" && profile != "vs_5_1" && profile != "ps_5_0" && profile != "ps_5_1" &&
        profile != "cs_5_0" && profile != "cs_5_1")
        return error("error X3501: unsupported shader model in '" + profile +
                         "' (5_0 and 5_1 only).",
                     E_FAIL);
    // The standard handler is a marker value, so it is compared as a pointer and not called
    // through.
    if (include && include != D3D_COMPILE_STANDARD_FILE_INCLUDE)
        return error("D3DCompile: include handlers are not supported by this compiler.", E_FAIL);
    std::string text;
    // The list ends at an entry with a null name. A name N with definition 4 becomes the line
    // "#define N 4"; a null definition leaves the macro empty.
    for (const D3D_SHADER_MACRO* d = defines; d && d->Name; ++d)
        text +=
            std::string("#define ") + d->Name + " " + (d->Definition ? d->Definition : "") + "\n";
    if (!text.empty()) text += "#line 1\n";
    // Uses the given size because the source need not be null-terminated.
    text.append(static_cast<const char*>(source), source_size);
    std::string entry = entry_point ? entry_point : "main";

    // Held until return, so compiles run one at a time through reflection and blob writing as
    // well.
    std::lock_guard<std::mutex> lock(compiler_mutex());
    initialise_glslang();
    glslang::TShader shader(language);
    // The shader keeps these pointers instead of copying the text, so `text` and the arrays must
    // outlive parsing.
    const char* strings[] = {text.c_str()};
    const int lengths[] = {static_cast<int>(text.size())};
    const char* names[] = {source_name ? source_name : ""};
    shader.setStringsWithLengthsAndNames(strings, lengths, names, 1);
    shader.setEntryPoint(entry.c_str());
    shader.setSourceEntryPoint(entry.c_str());
    shader.setEnvInput(glslang::EShSourceHlsl, language, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
    shader.setEnvTargetHlslFunctionality1();
    shader.setHlslIoMapping(true);
    shader.setAutoMapBindings(true);
    // HLSL lets b0, t0, s0 and u0 coexist in one space, but a Vulkan descriptor set has a single
    // run of binding numbers, so the classes are moved apart. add_binding reverses these shifts,
    // and both must use the same bases.
    shader.setShiftBinding(glslang::EResUbo, binding_base_b);
    shader.setShiftBinding(glslang::EResTexture, binding_base_t);
    shader.setShiftBinding(glslang::EResSampler, binding_base_s);
    shader.setShiftBinding(glslang::EResUav, binding_base_u);
    shader.setShiftBinding(glslang::EResSsbo, binding_base_u);
    shader.setShiftBinding(glslang::EResImage, binding_base_u);
    // Constant buffers keep HLSL's packing (a vector may follow a scalar inside one 16-byte
    // register), which is what the application lays its data out by.
    auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules | EShMsgReadHlsl |
                                             EShMsgHlslOffsets);
    if (!shader.parse(GetDefaultResources(), 100, false, messages))
        return error(std::string(shader.getInfoLog()) + shader.getInfoDebugLog(), E_FAIL);
    // Declared after `shader`, whose address it stores, so it is destroyed first.
    glslang::TProgram program;
    program.addShader(&shader);
    // mapIO assigns the final bindings, shifts included, and needs a linked program.
    if (!program.link(messages) || !program.mapIO())
        return error(std::string(program.getInfoLog()) + program.getInfoDebugLog(), E_FAIL);
    glslang::TIntermediate& tree = *program.getIntermediate(language);
    // Must come after linking, which yields the tree that is translated, and before GlslangToSpv
    // reads it.
    scale_byte_address_lengths(tree.getTreeRoot(), tree);
    std::vector<unsigned int> spirv;
    spv::SpvBuildLogger logger;
    glslang::SpvOptions options;
    glslang::GlslangToSpv(tree, spirv, &logger, &options);
    if (spirv.empty()) return error("SPIR-V generation failed: " + logger.getAllMessages(), E_FAIL);
    ShaderReflection reflection;
    reflection.stage = stage;
    std::string reflect_error;
    if (!reflect_spirv(std::vector<std::uint32_t>(spirv.begin(), spirv.end()), reflection,
                       reflect_error))
        return error(reflect_error, E_FAIL);
    std::vector<std::uint8_t> blob = write_blob(reflection);
    *code = make_blob(blob.data(), blob.size());
    // A successful compile can still fill `errors` with warnings, so callers must judge success by
    // the HRESULT.
    std::string warnings = shader.getInfoLog();
    if (errors && !warnings.empty()) *errors = make_text_blob(warnings);
    return S_OK;
}
