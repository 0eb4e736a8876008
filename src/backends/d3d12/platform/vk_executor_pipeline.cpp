// vk_executor_pipeline.cpp: Vulkan pipelines from pipeline states. The root signature decides
// where each register's descriptor comes from; those sources become the bindings of one
// descriptor set, the SPIR-V is rebound to them, and the pixel shader's inputs take the
// locations of the vertex shader's outputs with the same semantic (Direct3D links by semantic).
#include "backends/d3d12/platform/vk_executor.h"

#include "platform_support/spirv_check.h"
#include "platform_support/vk_pipeline_states.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tv::d3d12_layer::detail::vk {
namespace {

// SPIR-V opcodes and decorations the rebinding reads or drops.
constexpr std::uint32_t op_extension = 10, op_variable = 59, op_decorate = 71, op_decorate_id = 332,
                        op_decorate_string = 5632, op_member_decorate_string = 5633;
// Location, binding and set are the decorations `rebind` rewrites. The other three are HLSL extras
// it drops, along with the extensions that declare them.
constexpr std::uint32_t dec_location = 30, dec_binding = 33, dec_set = 34,
                        dec_counter_buffer = 5634, dec_semantic = 5635, dec_user_type = 5636;
// Storage class as it stands in the last fixed operand of OpVariable; `rebind` compares it with
// `SpirvInfo::storage` so that only a stage's inputs are relocated.
constexpr std::uint32_t storage_input = 1;

// SPIR-V packs a literal string four bytes to a word, lowest byte first, so 0x00434241 reads as
// "ABC". Reading ends at the first zero byte, or after `count` words if there is none.
std::string spirv_string(const std::uint32_t* words, std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i)
        for (int b = 0; b < 4; ++b) {
            char c = static_cast<char>((words[i] >> (8 * b)) & 0xff);
            if (c == 0) return s;
            s += c;
        }
    return s;
}

// "TEXCOORD" and "texcoord0" name one semantic.
std::string semantic_key(std::string s) {
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char may hold.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // A missing index means index 0, so "texcoord" becomes "TEXCOORD0" while "texcoord1" becomes
    // "TEXCOORD1". An empty name gives "0".
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.back()))) s += '0';
    return s;
}

using BindingMap = std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>;

// What `scan` gathers from a module, each map keyed by the result id of the decorated or declared
// variable. An id without the decoration has no entry, so readers use `find` and choose their own
// fallback.
struct SpirvInfo {
    std::map<std::uint32_t, std::uint32_t> sets, bindings, locations, storage;
    std::map<std::uint32_t, std::string> semantics;
};

// Walks the instruction stream after the five header words. Each instruction's first word holds
// its length in words in the high half and its opcode in the low half: 0x00040047 is four words of
// opcode 71, OpDecorate. Decorations come before the variables they name, so a caller needs the
// finished maps before it can relate the two.
SpirvInfo scan(const std::vector<std::uint32_t>& w) {
    SpirvInfo info;
    for (std::size_t i = 5; i < w.size();) {
        std::uint32_t count = w[i] >> 16, op = w[i] & 0xffff;
        // A zero length would never advance, and an overlong one would read past the end. The scan
        // just stops with what it has; `rebind` reports the same condition as an error.
        if (count == 0 || i + count > w.size()) break;
        if (op == op_decorate && count >= 4) {
            if (w[i + 2] == dec_set)
                info.sets[w[i + 1]] = w[i + 3];
            else if (w[i + 2] == dec_binding)
                info.bindings[w[i + 1]] = w[i + 3];
            else if (w[i + 2] == dec_location)
                info.locations[w[i + 1]] = w[i + 3];
        } else if (op == op_decorate_string && count >= 4 && w[i + 2] == dec_semantic) {
            // The string starts after the opcode word, the target id and the decoration, which
            // leaves count - 3 words for it.
            info.semantics[w[i + 1]] = spirv_string(&w[i + 3], count - 3);
        } else if (op == op_variable && count >= 4) {
            // The operands of OpVariable are result type, result id and storage class, so the id
            // is the second one here, not the first as in a decoration.
            info.storage[w[i + 2]] = w[i + 3];
        }
        i += count;
    }
    return info;
}

// The module's SPIR-V for this pipeline: every resource in set 0 at its new binding, the
// HLSL decorations (which need a device extension) dropped, and, for the pixel stage, inputs
// moved to the locations `inputs` gives their semantics.
bool rebind(const std::vector<std::uint32_t>& w, const BindingMap& bindings,
            const std::map<std::string, std::uint32_t>* inputs, std::vector<std::uint32_t>& out,
            std::string& error) {
    // The header is copied as a block below, so its five words have to exist.
    if (w.size() < 5) {
        error = "the SPIR-V is truncated";
        return false;
    }
    // Scanned up front because the loop needs facts that may come later in the stream: an id's set
    // may be decorated after its binding, and its storage class is known only at the variable.
    SpirvInfo info = scan(w);
    // The header goes over unchanged, id bound included, since rebinding adds no new ids.
    out.assign(w.begin(), w.begin() + 5);
    for (std::size_t i = 5; i < w.size();) {
        std::uint32_t count = w[i] >> 16, op = w[i] & 0xffff;
        if (count == 0 || i + count > w.size()) {
            error = "the SPIR-V is malformed";
            return false;
        }
        // Edits go to this copy, so the caller's module stays as it was and can be rebound again
        // for another build.
        std::vector<std::uint32_t> ins(w.begin() + static_cast<std::ptrdiff_t>(i),
                                       w.begin() + static_cast<std::ptrdiff_t>(i + count));
        // Advanced before the filters below, whose `continue` would otherwise repeat the same
        // instruction forever.
        i += count;
        // With the decorations gone, the extensions that declare them go too; other extensions are
        // kept.
        if (op == op_extension) {
            std::string name = spirv_string(&ins[1], count - 1);
            if (name == "SPV_GOOGLE_hlsl_functionality1" || name == "SPV_GOOGLE_decorate_string" ||
                name == "SPV_GOOGLE_user_type")
                continue;
        }
        if ((op == op_decorate_string || op == op_member_decorate_string) && count >= 3) {
            // A member decoration carries the member index between the target id and the
            // decoration, which puts the decoration one word later.
            std::uint32_t dec = ins[op == op_decorate_string ? 2 : 3];
            if (dec == dec_semantic || dec == dec_user_type) continue;
        }
        if (op == op_decorate_id && count >= 3 && ins[2] == dec_counter_buffer) continue;
        if (op == op_decorate && count >= 4) {
            std::uint32_t id = ins[1];
            if (ins[2] == dec_set) {
                // The descriptor set layout is the pipeline's only one, so every resource moves to
                // set 0. The set it had is still in `info.sets`, where the binding case looks it
                // up.
                ins[3] = 0;
            } else if (ins[2] == dec_binding) {
                auto set = info.sets.find(id);
                // The key is the original set and binding, which `build_layout` stored as register
                // space and class base plus register index. Register t3 in space 1 is found under
                // {1, binding_base_t + 3}. An id with no set decoration counts as set 0.
                auto it = bindings.find({set == info.sets.end() ? 0 : set->second, ins[3]});
                // A binding that the reflection did not list, and `build_layout` therefore did not
                // place, fails the pipeline instead of keeping a number that means something else
                // in the new layout.
                if (it == bindings.end()) {
                    error = strf("binding %u has no source in the root signature", ins[3]);
                    return false;
                }
                ins[3] = it->second;
            } else if (ins[2] == dec_location && inputs) {
                auto st = info.storage.find(id);
                auto sem = info.semantics.find(id);
                // Only input variables with a semantic are moved. If the vertex shader writes
                // "TEXCOORD" at location 2 and the pixel shader reads "texcoord0" at location 0,
                // the input moves to 2. An input whose semantic has no match keeps its location.
                if (st != info.storage.end() && st->second == storage_input &&
                    sem != info.semantics.end()) {
                    auto loc = inputs->find(semantic_key(sem->second));
                    if (loc != inputs->end()) ins[3] = loc->second;
                }
            }
        }
        out.insert(out.end(), ins.begin(), ins.end());
    }
    return true;
}

// Makes a vertex shader write a point size of 1, as Direct3D draws its points; Vulkan leaves
// the size undefined unless the shader writes it.
void write_point_size(std::vector<std::uint32_t>& w) {
    constexpr std::uint32_t op_entry = 15, op_type_float = 22, op_type_pointer = 32,
                            op_constant = 43, op_function = 54, op_label = 248, op_store = 62,
                            builtin = 11, point_size = 1, storage_output = 3;
    // Zero stands for "not found" in all of these: SPIR-V ids start at 1 and the first instruction
    // sits at word 5.
    std::uint32_t float_id = 0, pointer_id = 0;
    std::size_t entry = 0, first_decorate = 0, first_function = 0;
    for (std::size_t i = 5; i < w.size();) {
        std::uint32_t count = w[i] >> 16, op = w[i] & 0xffff;
        if (count == 0 || i + count > w.size()) return;
        if (op == op_entry && !entry) entry = i;
        if (op == op_decorate && !first_decorate) first_decorate = i;
        if (op == op_decorate && w[i + 2] == builtin && w[i + 3] == point_size)
            return;  // written already
        if (op == op_type_float && w[i + 2] == 32 && !float_id) float_id = w[i + 1];
        // SPIR-V declares a type before using it, so the float's id is already known when a
        // pointer to it comes by.
        if (op == op_type_pointer && float_id && w[i + 2] == storage_output && w[i + 3] == float_id)
            pointer_id = w[i + 1];
        if (op == op_function && !first_function) first_function = i;
        i += count;
    }
    // These three offsets are the insertion points for the edits below; without one of them the
    // module is left as it is.
    if (!entry || !first_decorate || !first_function) return;
    // Header word 3 is the id bound, one above the largest id in use, so new ids are counted up
    // from it. With a bound of 40 and both types present, the constant gets 40, the variable 41,
    // and the new bound is 42.
    std::uint32_t next = w[3];
    std::vector<std::uint32_t> types;
    // An existing float type has to be reused, because SPIR-V forbids declaring the same scalar
    // type twice.
    if (!float_id) {
        float_id = next++;
        types.insert(types.end(), {(3u << 16) | op_type_float, float_id, 32});
    }
    if (!pointer_id) {
        pointer_id = next++;
        types.insert(types.end(),
                     {(4u << 16) | op_type_pointer, pointer_id, storage_output, float_id});
    }
    std::uint32_t one = next++, var = next++;
    // 0x3f800000 is the bit pattern of 1.0 as a 32-bit float.
    types.insert(types.end(), {(4u << 16) | op_constant, float_id, one, 0x3f800000u});
    types.insert(types.end(), {(4u << 16) | op_variable, pointer_id, var, storage_output});
    w[3] = next;
    // The store goes into the entry point's first block, after its local variables.
    std::uint32_t entry_function = w[entry + 2];
    std::size_t store_at = 0;
    bool in_entry = false, seen_label = false;
    // SPIR-V wants a function's variables at the start of its first block, so the search passes
    // the label and the variables behind it and stops at the first other instruction. The first
    // loop has walked the whole module, so the lengths read here are nonzero and in range.
    for (std::size_t i = first_function; i < w.size();) {
        std::uint32_t count = w[i] >> 16, op = w[i] & 0xffff;
        if (op == op_function) in_entry = w[i + 2] == entry_function;
        if (in_entry && op == op_label && !seen_label) {
            seen_label = true;
        } else if (in_entry && seen_label && op != op_variable) {
            store_at = i;
            break;
        }
        i += count;
    }
    // Nothing has been inserted yet at this point; only the id bound was raised, which leaves the
    // module otherwise as it was.
    if (!store_at) return;
    const std::uint32_t store[] = {(3u << 16) | op_store, var, one};
    // The insertions run from the back of the module to the front: store, types, decoration, entry
    // point. Each one shifts only the words behind it, so the offsets still to be used stay
    // correct.
    w.insert(w.begin() + static_cast<std::ptrdiff_t>(store_at), std::begin(store), std::end(store));
    w.insert(w.begin() + static_cast<std::ptrdiff_t>(first_function), types.begin(), types.end());
    const std::uint32_t decorate[] = {(4u << 16) | op_decorate, var, builtin, point_size};
    w.insert(w.begin() + static_cast<std::ptrdiff_t>(first_decorate), std::begin(decorate),
             std::end(decorate));
    // The entry point lists the new output among its interface (it precedes the decorations).
    std::uint32_t count = w[entry] >> 16;
    // The interface ids are the last operands of OpEntryPoint, so the new one goes right behind
    // its final word, and the length in the high half grows by one, say from 7 to 8.
    w.insert(w.begin() + static_cast<std::ptrdiff_t>(entry + count), var);
    w[entry] = ((count + 1) << 16) | op_entry;
}

// Locations of a vertex shader's outputs by semantic.
std::map<std::string, std::uint32_t> output_locations(const std::vector<std::uint32_t>& w) {
    // Storage class 3 is Output. Outputs without a semantic or a location are left out, so a pixel
    // input cannot be linked to them by `rebind`.
    SpirvInfo info = scan(w);
    std::map<std::string, std::uint32_t> out;
    for (const auto& [id, loc] : info.locations) {
        auto st = info.storage.find(id);
        auto sem = info.semantics.find(id);
        if (st != info.storage.end() && st->second == 3 && sem != info.semantics.end())
            out[semantic_key(sem->second)] = loc;
    }
    return out;
}

// The result also takes part in the matching in `build_layout`: two registers share a binding only
// if their descriptor types agree. The return after the switch serves values that no case names.
VkDescriptorType descriptor_type(BindingKind k) {
    switch (k) {
    case BindingKind::constant_buffer:
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case BindingKind::texture:
        return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case BindingKind::texel_buffer:
        return VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    case BindingKind::sampler:
        return VK_DESCRIPTOR_TYPE_SAMPLER;
    case BindingKind::storage_image:
        return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    case BindingKind::storage_texel_buffer:
        return VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
    case BindingKind::storage_buffer:
        return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    }
    return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
}

// The base plus the register index must equal the binding number in the shader's SPIR-V, since
// `rebind` looks up that number as it stands. 'b' takes the default, as does any letter without a
// case.
UINT class_base(char c) {
    switch (c) {
    case 't':
        return binding_base_t;
    case 's':
        return binding_base_s;
    case 'u':
        return binding_base_u;
    default:
        return binding_base_b;
    }
}

// A module the driver may be given: a blob's words are the application's, and a driver trusts
// what it is handed.
VkShaderModule make_module(VkDevice device, const std::vector<std::uint32_t>& words,
                           std::string& error) {
    VkShaderModule m = VK_NULL_HANDLE;
    std::string reason;
    VkResult made = VK_SUCCESS;
    // There are two ways to fail. If `made` is still VK_SUCCESS, the words themselves were refused
    // and `error` says why. Otherwise the Vulkan call failed and `error` stays as it was, so the
    // callers supply their own text when it is empty.
    if (!platform_support::make_checked_module(device, words.data(), words.size(), m, reason,
                                               made)) {
        if (made == VK_SUCCESS) error = "the shader's SPIR-V is invalid: " + reason;
        vk_ok_or_report(made, "vkCreateShaderModule");
        return VK_NULL_HANDLE;
    }
    return m;
}

// With `alpha` set, colour factors turn into their alpha counterparts, as the alpha equation has
// only that one component: D3D12_BLEND_SRC_COLOR gives SRC_ALPHA there. The constant factors read
// the blend constants, which `build_graphics` leaves to dynamic state.
VkBlendFactor blend_factor(D3D12_BLEND b, bool alpha) {
    switch (b) {
    case D3D12_BLEND_ZERO:
        return VK_BLEND_FACTOR_ZERO;
    case D3D12_BLEND_ONE:
        return VK_BLEND_FACTOR_ONE;
    case D3D12_BLEND_SRC_COLOR:
        return alpha ? VK_BLEND_FACTOR_SRC_ALPHA : VK_BLEND_FACTOR_SRC_COLOR;
    case D3D12_BLEND_INV_SRC_COLOR:
        return alpha ? VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA : VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case D3D12_BLEND_SRC_ALPHA:
        return VK_BLEND_FACTOR_SRC_ALPHA;
    case D3D12_BLEND_INV_SRC_ALPHA:
        return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case D3D12_BLEND_DEST_ALPHA:
        return VK_BLEND_FACTOR_DST_ALPHA;
    case D3D12_BLEND_INV_DEST_ALPHA:
        return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case D3D12_BLEND_DEST_COLOR:
        return alpha ? VK_BLEND_FACTOR_DST_ALPHA : VK_BLEND_FACTOR_DST_COLOR;
    case D3D12_BLEND_INV_DEST_COLOR:
        return alpha ? VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA : VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case D3D12_BLEND_SRC_ALPHA_SAT:
        return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    case D3D12_BLEND_BLEND_FACTOR:
        return alpha ? VK_BLEND_FACTOR_CONSTANT_ALPHA : VK_BLEND_FACTOR_CONSTANT_COLOR;
    case D3D12_BLEND_INV_BLEND_FACTOR:
        return alpha ? VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA
                     : VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    }
    return VK_BLEND_FACTOR_ONE;
}

// Addition is the default, so a zeroed blend description, as for a target without blending, still
// gives a valid operation.
VkBlendOp blend_op(D3D12_BLEND_OP op) {
    switch (op) {
    case D3D12_BLEND_OP_SUBTRACT:
        return VK_BLEND_OP_SUBTRACT;
    case D3D12_BLEND_OP_REV_SUBTRACT:
        return VK_BLEND_OP_REVERSE_SUBTRACT;
    case D3D12_BLEND_OP_MIN:
        return VK_BLEND_OP_MIN;
    case D3D12_BLEND_OP_MAX:
        return VK_BLEND_OP_MAX;
    default:
        return VK_BLEND_OP_ADD;
    }
}

VkStencilOp stencil_op(D3D12_STENCIL_OP op) {
    switch (op) {
    case D3D12_STENCIL_OP_ZERO:
        return VK_STENCIL_OP_ZERO;
    case D3D12_STENCIL_OP_REPLACE:
        return VK_STENCIL_OP_REPLACE;
    default:
        return VK_STENCIL_OP_KEEP;
    }
}

// Direct3D has one read and one write mask for both faces while Vulkan keeps them per face, so the
// caller passes the same pair twice. The reference stays zero because it is dynamic state.
VkStencilOpState stencil_state(const D3D12_DEPTH_STENCILOP_DESC& d, UINT8 read, UINT8 write) {
    VkStencilOpState s{};
    s.failOp = stencil_op(d.StencilFailOp);
    s.depthFailOp = stencil_op(d.StencilDepthFailOp);
    s.passOp = stencil_op(d.StencilPassOp);
    s.compareOp = compare_op(d.StencilFunc);
    s.compareMask = read;
    s.writeMask = write;
    return s;
}

// A stage's position in the vector is also the index of its map in `build_layout`. The reflection
// is borrowed from the pipeline state, which must outlive the build.
struct StageCode {
    const ShaderReflection* reflection;
    VkShaderStageFlagBits stage;
};

// The set layout and bindings of a pipeline from the stages' registers.
bool build_layout(DeviceState& dev, const RootLayout& root, const std::vector<StageCode>& stages,
                  PipelineObject& p, std::vector<BindingMap>& maps, std::string& error) {
    // `bindings`, `immutable` and `p.sources` grow together: entry i of each describes binding
    // number i. This relies on `p.sources` being empty on entry, which holds because
    // `build_pipeline` starts from a new object.
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    std::vector<std::vector<VkSampler>> immutable;
    // One map per stage, because the lookup depends on the stage: the same register may have a
    // different source in the vertex and the pixel shader.
    maps.assign(stages.size(), BindingMap{});
    for (std::size_t s = 0; s < stages.size(); ++s) {
        for (const ShaderBinding& b : stages[s].reflection->bindings) {
            Source src{};
            if (!find_register_source(root, b, stages[s].reflection->stage, src)) {
                error = strf("register %c%u (space %u) has no source", b.register_class,
                             b.register_index, b.space);
                return false;
            }
            src.type = descriptor_type(b.kind);
            src.binding_kind = b.kind;
            src.cbv_size = b.size;
            std::uint32_t index = 0;
            // Registers with the same source and descriptor type share one binding. A constant
            // buffer that both stages read from the same root parameter takes one entry with both
            // stage bits. The type has to match because a Vulkan binding holds a single descriptor
            // type.
            for (; index < p.sources.size(); ++index) {
                const Source& o = p.sources[index];
                if (o.kind == src.kind && o.parameter == src.parameter &&
                    o.table_offset == src.table_offset && o.type == src.type)
                    break;
            }
            if (index == p.sources.size()) {
                p.sources.push_back(src);
                VkDescriptorSetLayoutBinding lb{};
                lb.binding = index;
                lb.descriptorType = src.type;
                lb.descriptorCount = src.count;
                bindings.push_back(lb);
                immutable.emplace_back();
                if (src.kind == Source::static_sampler)
                    immutable.back().push_back(
                        static_sampler(dev, root.static_samplers[src.parameter]));
            } else {
                // A shared binding must satisfy its most demanding user: if one stage declares 64
                // bytes and the other 256, the size becomes 256. The descriptor count follows the
                // same rule and is copied to the layout entry.
                p.sources[index].cbv_size = std::max(p.sources[index].cbv_size, src.cbv_size);
                p.sources[index].count = std::max(p.sources[index].count, src.count);
                bindings[index].descriptorCount = p.sources[index].count;
            }
            bindings[index].stageFlags |= stages[s].stage;
            // Recorded for shared bindings too, so each register of the stage has an entry when
            // `rebind` asks for it.
            maps[s][{b.space, class_base(b.register_class) + b.register_index}] = index;
        }
    }
    // Vulkan reads the samplers through these pointers, so they are set once the lists have
    // stopped growing, and `immutable` has to live until the layout is created.
    for (std::size_t i = 0; i < bindings.size(); ++i)
        if (!immutable[i].empty()) bindings[i].pImmutableSamplers = immutable[i].data();
    VkDescriptorSetLayoutCreateInfo lci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    lci.bindingCount = static_cast<std::uint32_t>(bindings.size());
    lci.pBindings = bindings.data();
    // Handles already made stay in `p` on failure; its destructor gives them up.
    if (!vk_ok_or_report(vkCreateDescriptorSetLayout(dev.device, &lci, nullptr, &p.set_layout),
                         "vkCreateDescriptorSetLayout"))
        return false;
    // There are no push constant ranges: whatever a shader reads from the root signature arrives
    // through the one descriptor set.
    VkPipelineLayoutCreateInfo pci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pci.setLayoutCount = 1;
    pci.pSetLayouts = &p.set_layout;
    return vk_ok_or_report(vkCreatePipelineLayout(dev.device, &pci, nullptr, &p.layout),
                           "vkCreatePipelineLayout");
}

// Lays out the bindings, rebinds both shaders, makes their modules and then translates the
// fixed-function state. Bit i of `swapped_targets` asks for colour target i in the format with red
// and blue exchanged. A false return may leave `error` empty when a Vulkan call failed, and `p`
// may then be partly built.
bool build_graphics(DeviceState& dev, PipelineStateImpl& s, PipelineObject& p,
                    std::uint32_t swapped_targets, std::string& error) {
    // The vertex stage comes first, so `maps[0]` belongs to it and `maps[1]` to the pixel stage.
    std::vector<StageCode> stages{{&s.vs, VK_SHADER_STAGE_VERTEX_BIT}};
    if (s.has_ps) stages.push_back({&s.ps, VK_SHADER_STAGE_FRAGMENT_BIT});
    std::vector<BindingMap> maps;
    if (!build_layout(dev, s.root->layout, stages, p, maps, error)) return false;
    std::vector<std::uint32_t> vs_code, ps_code;
    if (!rebind(s.vs.spirv, maps[0], nullptr, vs_code, error)) return false;
    // Works on the rebound copy, never on the state's own SPIR-V.
    if (s.topology_type == D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT) write_point_size(vs_code);
    // Taken from the original module because `rebind` has dropped the semantics from `vs_code`.
    // The locations still hold there, since without `inputs` the vertex stage keeps its own.
    std::map<std::string, std::uint32_t> links = output_locations(s.vs.spirv);
    if (s.has_ps && !rebind(s.ps.spirv, maps[1], &links, ps_code, error)) return false;
    VkShaderModule vs = make_module(dev.device, vs_code, error);
    VkShaderModule ps = s.has_ps && vs ? make_module(dev.device, ps_code, error) : VK_NULL_HANDLE;
    // Destroys the modules on every way out of the function. Vulkan needs them only while the
    // pipeline is being created.
    struct Modules {
        VkDevice d;
        VkShaderModule a, b;
        ~Modules() {
            if (a) vkDestroyShaderModule(d, a, nullptr);
            if (b) vkDestroyShaderModule(d, b, nullptr);
        }
    } modules{dev.device, vs, ps};
    if (!vs || (s.has_ps && !ps)) {
        if (error.empty()) error = "a shader module was refused";
        return false;
    }
    VkPipelineShaderStageCreateInfo sci[2]{};
    sci[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    sci[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    sci[0].module = vs;
    sci[0].pName = "main";
    // Takes over the structure type and entry name. Without a pixel shader this second entry is
    // filled with a null module, but the stage count of 1 keeps Vulkan from reading it.
    sci[1] = sci[0];
    sci[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    sci[1].module = ps;

    // Vertex input: each element the vertex shader reads, at its location; strides are dynamic.
    std::vector<VkVertexInputAttributeDescription> attributes;
    std::vector<VkVertexInputBindingDescription> slots;
    // The next free byte of each slot, for elements that ask to be appended. Two appended elements
    // of 12 and 8 bytes in one slot land at 0 and 12 and leave 20 here.
    UINT running[16] = {};
    for (const InputElement& e : s.input_layout) {
        UINT offset = e.offset == D3D12_APPEND_ALIGNED_ELEMENT ? running[e.slot] : e.offset;
        // Updated before unread elements are skipped, because they still take up room in the
        // vertex and shift the appended elements after them.
        running[e.slot] = offset + format_info(e.format).bytes_per_block;
        const ShaderParameter* in = nullptr;
        // System values such as the vertex index do not come from a vertex buffer, so they never
        // match an element.
        for (const ShaderParameter& sp : s.vs.inputs)
            if (!sp.system_value && sp.semantic_index == e.semantic_index &&
                semantic_key(sp.semantic) == semantic_key(e.semantic))
                in = &sp;
        if (!in) continue;
        attributes.push_back({in->location, e.slot, vk_format(e.format), offset});
        // A slot gets one binding description however many elements it feeds, with the step rate
        // of the first element that is read. `p.slots` keeps which slots the pipeline uses. The
        // stride of 0 is only a filler for the dynamic one.
        if (!p.slots[e.slot]) {
            p.slots[e.slot] = true;
            slots.push_back({e.slot, 0,
                             e.classification == D3D12_INPUT_CLASSIFICATION_PER_INSTANCE_DATA
                                 ? VK_VERTEX_INPUT_RATE_INSTANCE
                                 : VK_VERTEX_INPUT_RATE_VERTEX});
        }
    }
    platform_support::GraphicsPipelineStates states;
    VkPipelineVertexInputStateCreateInfo& vi = states.vertex_input;
    vi.vertexBindingDescriptionCount = static_cast<std::uint32_t>(slots.size());
    vi.pVertexBindingDescriptions = slots.data();
    vi.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(attributes.size());
    vi.pVertexAttributeDescriptions = attributes.data();

    VkPipelineInputAssemblyStateCreateInfo& ia = states.assembly;
    // Only the class of topology matters here: points, lines or triangles. The exact one, such as
    // a strip, is dynamic state.
    ia.topology = s.topology_type == D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT
                      ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
                  : s.topology_type == D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE
                      ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST
                      : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;

    const D3D12_RASTERIZER_DESC& rd = s.graphics.RasterizerState;
    VkPipelineRasterizationStateCreateInfo& rs = states.raster;
    // Line mode needs a device feature; without it, wireframe is drawn filled.
    rs.polygonMode = rd.FillMode == D3D12_FILL_MODE_WIREFRAME && dev.features.fillModeNonSolid
                         ? VK_POLYGON_MODE_LINE
                         : VK_POLYGON_MODE_FILL;
    rs.cullMode = rd.CullMode == D3D12_CULL_MODE_BACK    ? VK_CULL_MODE_BACK_BIT
                  : rd.CullMode == D3D12_CULL_MODE_FRONT ? VK_CULL_MODE_FRONT_BIT
                                                         : VK_CULL_MODE_NONE;
    // The viewport is flipped (negative height) so that clip space keeps Direct3D's y up; the
    // winding seen in framebuffer space is then the one Direct3D sees on screen.
    rs.frontFace =
        rd.FrontCounterClockwise ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
    // Enabling depth clamp in Vulkan also turns off clipping against the near and far planes,
    // which is what disabled depth clip asks for. Without the feature the primitives are still
    // clipped.
    rs.depthClampEnable = !rd.DepthClipEnable && dev.features.depthClamp ? VK_TRUE : VK_FALSE;
    rs.depthBiasEnable = rd.DepthBias != 0 || rd.SlopeScaledDepthBias != 0.0f;
    rs.depthBiasConstantFactor = static_cast<float>(rd.DepthBias);
    // A clamp other than zero needs a device feature; zero means the bias is not clamped.
    rs.depthBiasClamp = dev.features.depthBiasClamp ? rd.DepthBiasClamp : 0.0f;
    rs.depthBiasSlopeFactor = rd.SlopeScaledDepthBias;

    VkPipelineMultisampleStateCreateInfo& ms = states.multisample;
    // The Vulkan sample bits equal the counts they stand for, 4 being VK_SAMPLE_COUNT_4_BIT, so a
    // cast is enough.
    ms.rasterizationSamples = static_cast<VkSampleCountFlagBits>(s.samples);
    // One 32-bit word covers the sample counts up to 32. Vulkan reads it through a pointer, so
    // this local has to live until the pipeline is created.
    VkSampleMask mask = s.graphics.SampleMask;
    ms.pSampleMask = &mask;
    ms.alphaToCoverageEnable = s.graphics.BlendState.AlphaToCoverageEnable ? VK_TRUE : VK_FALSE;

    const D3D12_DEPTH_STENCIL_DESC& dd = s.graphics.DepthStencilState;
    // Without a depth format there is no attachment to test or write, so depth and stencil are
    // turned off whatever the description says.
    bool has_depth = s.dsv_format != DXGI_FORMAT_UNKNOWN;
    VkPipelineDepthStencilStateCreateInfo& ds = states.depth;
    ds.depthTestEnable = has_depth && dd.DepthEnable ? VK_TRUE : VK_FALSE;
    ds.depthWriteEnable =
        has_depth && dd.DepthEnable && dd.DepthWriteMask == D3D12_DEPTH_WRITE_MASK_ALL;
    ds.depthCompareOp = compare_op(dd.DepthFunc);
    ds.stencilTestEnable = has_depth && dd.StencilEnable ? VK_TRUE : VK_FALSE;
    ds.front = stencil_state(dd.FrontFace, dd.StencilReadMask, dd.StencilWriteMask);
    ds.back = stencil_state(dd.BackFace, dd.StencilReadMask, dd.StencilWriteMask);

    std::vector<VkPipelineColorBlendAttachmentState> blends(s.render_targets);
    std::vector<VkFormat> colour_formats(s.render_targets);
    for (UINT i = 0; i < s.render_targets; ++i) {
        // Unless blending is independent, the description of target 0 holds for every target.
        const D3D12_RENDER_TARGET_BLEND_DESC& b =
            s.graphics.BlendState
                .RenderTarget[s.graphics.BlendState.IndependentBlendEnable ? i : 0];
        VkPipelineColorBlendAttachmentState& a = blends[i];
        a.blendEnable = b.BlendEnable ? VK_TRUE : VK_FALSE;
        a.srcColorBlendFactor = blend_factor(b.SrcBlend, false);
        a.dstColorBlendFactor = blend_factor(b.DestBlend, false);
        a.colorBlendOp = blend_op(b.BlendOp);
        a.srcAlphaBlendFactor = blend_factor(b.SrcBlendAlpha, true);
        a.dstAlphaBlendFactor = blend_factor(b.DestBlendAlpha, true);
        a.alphaBlendOp = blend_op(b.BlendOpAlpha);
        // Direct3D and Vulkan use the same bits for red, green, blue and alpha, so the mask goes
        // over directly.
        a.colorWriteMask = b.RenderTargetWriteMask & 0xf;
        colour_formats[i] = vk_format(s.rtv_formats[i]);
        // With a mask of 2 only target 1 changes its format. A format with no exchanged
        // counterpart yields VK_FORMAT_UNDEFINED and is kept as it is.
        if ((swapped_targets >> i & 1) &&
            red_blue_exchanged(colour_formats[i]) != VK_FORMAT_UNDEFINED)
            colour_formats[i] = red_blue_exchanged(colour_formats[i]);
    }
    VkPipelineColorBlendStateCreateInfo& cb = states.blend;
    cb.attachmentCount = static_cast<std::uint32_t>(blends.size());
    cb.pAttachments = blends.data();

    VkDynamicState dynamic[] = {
        VK_DYNAMIC_STATE_VIEWPORT,           VK_DYNAMIC_STATE_SCISSOR,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS,    VK_DYNAMIC_STATE_STENCIL_REFERENCE,
        VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY, VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE};
    VkPipelineDynamicStateCreateInfo& dyn = states.dynamic;
    // The stride is last in the array so that it can be cut off by the count: a pipeline without
    // vertex slots has no stride to set.
    dyn.dynamicStateCount = slots.empty() ? 5 : 6;
    dyn.pDynamicStates = dynamic;

    // The pipeline is made for dynamic rendering, so there is no render pass and the attachment
    // formats are chained in through pNext. They must agree with the attachments it is drawn to,
    // which is why exchanged targets need a build of their own.
    VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = static_cast<std::uint32_t>(colour_formats.size());
    ri.pColorAttachmentFormats = colour_formats.data();
    if (has_depth) {
        VkFormat df = vk_format(s.dsv_format);
        ri.depthAttachmentFormat = df;
        // The stencil format stays undefined for a depth-only format, as Vulkan requires a stencil
        // aspect here.
        if (aspect_of(df) & VK_IMAGE_ASPECT_STENCIL_BIT) ri.stencilAttachmentFormat = df;
    }

    VkGraphicsPipelineCreateInfo gci = states.create_info(sci, s.has_ps ? 2 : 1, p.layout);
    gci.pNext = &ri;
    return vk_ok_or_report(
        vkCreateGraphicsPipelines(dev.device, VK_NULL_HANDLE, 1, &gci, nullptr, &p.pipeline),
        "vkCreateGraphicsPipelines");
}

// The same path as for graphics with a single stage, so there is one map and no inputs to link.
bool build_compute(DeviceState& dev, PipelineStateImpl& s, PipelineObject& p, std::string& error) {
    std::vector<StageCode> stages{{&s.cs, VK_SHADER_STAGE_COMPUTE_BIT}};
    std::vector<BindingMap> maps;
    if (!build_layout(dev, s.root->layout, stages, p, maps, error)) return false;
    std::vector<std::uint32_t> code;
    if (!rebind(s.cs.spirv, maps[0], nullptr, code, error)) return false;
    VkShaderModule m = make_module(dev.device, code, error);
    if (!m) {
        if (error.empty()) error = "the shader module was refused";
        return false;
    }
    VkComputePipelineCreateInfo cci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    cci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    cci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cci.stage.module = m;
    cci.stage.pName = "main";
    cci.layout = p.layout;
    bool ok = vk_ok_or_report(
        vkCreateComputePipelines(dev.device, VK_NULL_HANDLE, 1, &cci, nullptr, &p.pipeline),
        "vkCreateComputePipelines");
    // The module is no longer needed whether or not the pipeline was made, so it is destroyed
    // before the result is returned.
    vkDestroyShaderModule(dev.device, m, nullptr);
    return ok;
}

}  // namespace

PipelineObject::~PipelineObject() {
    // The handles are captured by value because the callback may run after this object is gone. A
    // failed build can leave some of them null, hence the checks. `dev` must be set by then, even
    // for a build that failed at its first step.
    dev->retire([d = dev->device, pipeline = pipeline, layout = layout, set_layout = set_layout] {
        if (pipeline) vkDestroyPipeline(d, pipeline, nullptr);
        if (layout) vkDestroyPipelineLayout(d, layout, nullptr);
        if (set_layout) vkDestroyDescriptorSetLayout(d, set_layout, nullptr);
    });
}

namespace {
// The result is never null: a failed build comes back marked `failed`, so `pipeline_of` can keep
// it and neither build nor report it again.
std::unique_ptr<PipelineObject> build_pipeline(const DeviceRef& dev, PipelineStateImpl& state,
                                               std::uint32_t swapped_targets) {
    auto p = std::make_unique<PipelineObject>();
    // Set before anything can fail, since the destructor reaches the device through it.
    p->dev = dev;
    std::string error;
    bool ok = state.compute ? build_compute(*dev, state, *p, error)
                            : build_graphics(*dev, state, *p, swapped_targets, error);
    if (!ok) {
        p->failed = true;
        reportf("Vulkan executor: the pipeline state has no Vulkan pipeline%s%s.",
                error.empty() ? "" : ": ", error.c_str());
    }
    return p;
}
}  // namespace

// Builds on first use and keeps the result with the state. Mask 0 gives the base pipeline in
// `state.backing`; another mask gives a variant stored in the base under that mask, so each is
// built once. The reference lasts as long as the backing, and the caller has to look at `failed`
// before using the pipeline.
PipelineObject& pipeline_of(const DeviceRef& dev, PipelineStateImpl& state,
                            std::uint32_t swapped_targets) {
    // Null when the state has no backing yet or one of another type; either way a new pipeline
    // takes its place.
    auto* base = dynamic_cast<PipelineObject*>(state.backing.get());
    if (!base) {
        auto p = build_pipeline(dev, state, 0);
        base = p.get();
        state.backing = std::move(p);
    }
    // Compute has no colour targets, so the mask means nothing to it. After a failed base no
    // variant is tried, and the caller sees the failed object.
    if (swapped_targets == 0 || state.compute || base->failed) return *base;
    // The first request for a mask inserts an empty pointer, which the next line fills.
    std::unique_ptr<PipelineObject>& build = base->swapped_builds[swapped_targets];
    if (!build) build = build_pipeline(dev, state, swapped_targets);
    return *build;
}

}  // namespace tv::d3d12_layer::detail::vk
