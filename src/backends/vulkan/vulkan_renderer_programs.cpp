// vulkan_renderer_programs.cpp: user programs of the Vulkan renderer: GLSL compiled at run
// time, their layout from the sampler names and their uniform byte blocks; standalone modules;
// the current program; the uniform setters; their 2D draws; destruction retired past the frame;
// user compute programs and the dispatches (the built-in light culling among them).
#include "backends/vulkan/vulkan_compile.h"
#include "backends/vulkan/vulkan_reflect.h"
#include "backends/vulkan/vulkan_renderer.h"
#include "core/error_internal.h"

#include <algorithm>
#include <cstring>

namespace tv::detail {

namespace {

// The setters leave this text in error_message when no uniform, sampler or image takes the value,
// so it also stands for a misspelt name or a value of the wrong size.
constexpr const char* not_available = "Vulkan renderer resources are not implemented yet.";
// Sixteen 4-byte floats of one matrix. The vertex stage owns push bytes 0 to 63 and a fragment
// stage's own push block starts at byte 64, so check_interface and the push limit in
// build_user_program both count from here.
constexpr uint32_t projection_bytes = 64;

// Vulkan takes push-constant ranges in multiples of four bytes: 18 becomes 20, while 20 and 0 stay
// as they are.
uint32_t round_to_4(uint32_t bytes) { return (bytes + 3u) & ~3u; }

// The first uniform of the list with that name, or null.
const ShaderUniformLayout* find_uniform(const std::vector<ShaderUniformLayout>& uniforms,
                                        const char* name) {
    // The result points into the caller's vector, so it holds only as long as that list is left
    // unchanged.
    for (const ShaderUniformLayout& u : uniforms) {
        if (u.name == name) return &u;
    }
    return nullptr;
}

// Copies at most the uniform's size of `data` into the block; false, storing nothing, when the
// uniform lies outside it. The comparison is written so that it cannot wrap.
bool store_uniform(const ShaderUniformLayout& u, uint32_t push_size, std::vector<uint8_t>& block,
                   const void* data, uint64_t bytes) {
    // With a 32-byte block and a 16-byte uniform, offset 16 passes and offset 20 is refused, as 20
    // > 32 - 16. The size test comes first so that the subtraction cannot go below zero, and the
    // last test keeps the copy inside the bytes really held.
    if (u.size > push_size || u.offset > push_size - u.size || block.size() < push_size)
        return false;
    // A shorter value overwrites only its own bytes and the rest of the uniform keeps what it had;
    // a longer one is cut, so 64 bytes sent to a 16-byte uniform store the first 16.
    std::memcpy(block.data() + u.offset, data, std::min<uint64_t>(u.size, bytes));
    return true;
}

// A loose uniform of the program's block; false when the block has no such name.
bool store_block_uniform(UserUniformBlock& block, const char* name, const void* data,
                         uint64_t bytes) {
    // The block's own byte count serves as the bound. A program without gathered uniforms has an
    // empty list, so the lookup fails here and the caller goes on to its next kind of target.
    const ShaderUniformLayout* u = find_uniform(block.uniforms, name);
    return u &&
           store_uniform(*u, static_cast<uint32_t>(block.bytes.size()), block.bytes, data, bytes);
}

// The block of gathered uniforms, whole 16-byte rows of zeros; false past what one draw binds.
bool make_block(const VulkanStageLayout& layout, uint32_t limit, UserUniformBlock& block,
                std::string& error) {
    // Without uniforms the size stays 0 and `bytes` stays empty. That emptiness is the mark for
    // "no block" in the rest of the file: no second set layout is asked for, and
    // stage_uniform_block binds nothing.
    uint32_t size = 0;
    if (!uniform_block_size(layout.uniforms, limit, size, error, "uniform block")) return false;
    block.uniforms = layout.uniforms;
    // Rounded up to whole rows: uniforms ending at byte 20 give (20 + 15) & ~15 = 32 bytes. Values
    // that are never set are read as zero.
    block.bytes.assign((size + 15u) & ~15u, 0);
    return true;
}

// The unit of a compute program's storage image: the compiler moves image bindings up by
// `storage_image_base`, apart from the buffers, so a text's binding u or 8 + u is unit u.
static_assert(compute_image_binding_shift == storage_image_base, "images move past the buffers");
uint32_t image_unit(uint32_t binding) {
    // With the base of 8, a text's binding 2 arrives as 10 and gives unit 2; its binding 10
    // arrives as 18, is declared as 10 and gives unit 2 again. A binding below the base wraps to a
    // huge number, which `declare` then holds against storage_binding_limit.
    const uint32_t declared = binding - storage_image_base;
    return declared >= storage_image_base ? declared - storage_image_base : declared;
}

// The most samplers one program may name: the device's per-stage limits, and what one frame
// descriptor pool holds.
uint32_t sampler_limit(const VulkanContext& context) {
    // This cap stands alone when there is no physical device to ask; otherwise the smallest of the
    // device's limits and the cap wins.
    uint32_t limit = 1024;
    if (context.physical_device) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(context.physical_device, &props);
        limit = std::min({limit, props.limits.maxPerStageDescriptorSamplers,
                          props.limits.maxPerStageDescriptorSampledImages,
                          props.limits.maxDescriptorSetSamplers});
    }
    return limit;
}

// Only the gathered block may be a stage's uniform buffer.
bool only_the_block(const std::vector<SpirvBinding>& buffers, bool block) {
    // An empty list passes. Without a gathered block any uniform buffer is refused; with one, each
    // buffer must sit at binding 0 of user_uniform_set, the place the draws and dispatches bind it
    // to.
    for (const SpirvBinding& b : buffers)
        if (!block || b.set != user_uniform_set || b.binding != 0) return false;
    return true;
}

// What the compiled stages declare must fit the layout the program is given: set 0 with one
// sampler per name for the fragment stage, the projection push block for the vertex stage and
// a push block of the text's own after it for the fragment stage, the gathered uniform block
// for both, the three 2D vertex inputs. Anything else would reach the driver as invalid use.
bool check_interface(const std::vector<uint32_t>& vertex_words,
                     const std::vector<uint32_t>& fragment_words, size_t samplers,
                     uint32_t push_size, bool block, std::string& error) {
    // The check reads the compiled words and not the text, so it sees the bindings and push
    // offsets the driver would be given. It runs before any Vulkan object of the program exists.
    SpirvReflection vertex, fragment;
    if (!reflect_spirv(vertex_words, vertex, error) ||
        !reflect_spirv(fragment_words, fragment, error))
        return false;
    const std::string prefix = "Vulkan user shader program does not fit its layout: ";
    if (!vertex.samplers.empty() || !only_the_block(vertex.uniform_buffers, block) ||
        !vertex.storage_buffers.empty() || !vertex.storage_images.empty()) {
        error = prefix + "the vertex stage may use no descriptors but its uniforms.";
        return false;
    }
    // push_end is the end of the block's bytes: a lone mat4 ends at 64 and passes, while one more
    // float after it ends at 68 and is refused, as those bytes belong to the fragment stage.
    if (vertex.push_end > projection_bytes) {
        error = prefix + "the vertex push-constant block is larger than the 64-byte projection.";
        return false;
    }
    for (uint32_t location : vertex.input_locations) {
        if (location > 2) {
            error = prefix + "vertex input location " + std::to_string(location) +
                    " is not one of the 2D vertex's locations 0 to 2.";
            return false;
        }
    }
    if (!only_the_block(fragment.uniform_buffers, block) || !fragment.storage_buffers.empty() ||
        !fragment.storage_images.empty()) {
        error = prefix + "the fragment stage may use only samplers and its uniforms.";
        return false;
    }
    for (const SpirvBinding& b : fragment.samplers) {
        // Binding i is the place of the i-th sampler name, so with two names only bindings 0 and 1
        // of set 0 pass. A higher one would have no entry in the set layout built from the same
        // list.
        if (b.set != 0 || b.binding >= samplers) {
            error = prefix + "sampler \"" + b.name + "\" (set " + std::to_string(b.set) +
                    ", binding " + std::to_string(b.binding) + ") has no sampler name.";
            return false;
        }
    }
    // A stage without a push block has an end of 0 and skips the test. With push_size 20 the block
    // must lie within bytes 64 to 84; one that starts at 0 would overlap the projection.
    if (fragment.push_end > 0 && (fragment.push_offset < projection_bytes ||
                                  fragment.push_end > projection_bytes + round_to_4(push_size))) {
        error = prefix + "the fragment push-constant block lies outside bytes 64 to " +
                std::to_string(projection_bytes + push_size) + ".";
        return false;
    }
    return true;
}

}  // namespace

bool uniform_block_size(const std::vector<ShaderUniformLayout>& uniforms, uint64_t limit,
                        uint32_t& size, std::string& error, const char* block) {
    // The size is the furthest end of any uniform, not the sum, so order, gaps and overlaps do not
    // matter: 16 bytes at offset 0 and 4 bytes at offset 16 give 20, and an empty list gives 0.
    uint64_t largest = 0;
    for (const ShaderUniformLayout& u : uniforms) {
        // Added in 64 bits, so a huge offset plus its size stays huge and fails the limit instead
        // of wrapping to a small end.
        const uint64_t end = static_cast<uint64_t>(u.offset) + u.size;
        if (end > limit) {
            error = "Vulkan shader uniform \"" + u.name + "\" ends at byte " + std::to_string(end) +
                    ", beyond the " + std::to_string(limit) + "-byte " + block + ".";
            return false;
        }
        largest = std::max(largest, end);
    }
    // `size` is written only on success. The narrowing keeps the value as long as the caller's
    // limit itself fits 32 bits.
    size = static_cast<uint32_t>(largest);
    return true;
}

bool VulkanRenderer::create_shader(const ShaderSource& vertex, const ShaderSource& fragment,
                                   uint32_t& id, std::string& error) {
    // A request for a built-in program is answered first and gets its id without compiling
    // anything. Past that, only a pair of texts (kind 0 on both sides) can be built; a mixed pair
    // ends in the error below.
    if (builtin_request(vertex, fragment, id)) return true;
    if (vertex.kind == 0 && fragment.kind == 0)
        return build_user_program(vertex, fragment, id, error);
    error = "Vulkan renderer shader asset is unavailable.";
    return false;
}

// Everything that can be refused on paper (layout, sizes, sampler count, compilation, interface)
// comes before the first Vulkan object. Up to there a plain return is enough; after it each
// failure must destroy by hand what was already made. The entry and its id come into being only at
// the very end.
bool VulkanRenderer::build_user_program(const ShaderSource& vertex, const ShaderSource& fragment,
                                        uint32_t& id, std::string& error) {
    DynamicVulkanProgram p;
    // Loose samplers and uniforms, as OpenGL takes them, get their places here, one layout for
    // both stages; a text with its own bindings and push-constant blocks keeps the names and
    // layout it was given.
    VulkanStageLayout layout;
    // Seeded with the names the caller gave. Both stages are then laid out into this one object,
    // so a sampler or uniform gets one place for the whole program.
    layout.samplers = fragment.samplers;
    std::string vertex_text, fragment_text;
    if (!layout_user_stage(ShaderStage::Vertex, vertex.text, layout, vertex_text, error) ||
        !layout_user_stage(ShaderStage::Fragment, fragment.text, layout, fragment_text, error))
        return false;
    const std::vector<ShaderUniformLayout> no_uniforms;
    // When loose uniforms were gathered into the uniform block, the offsets that came with the
    // fragment source no longer apply. The program then has no push uniforms of its own and
    // push_size becomes 0.
    const std::vector<ShaderUniformLayout>& uniforms =
        layout.gathered ? no_uniforms : fragment.uniforms;
    const std::vector<std::string>& samplers = layout.samplers;
    // The push space left after the projection: a maximum of 128 bytes leaves 64 for the fragment
    // stage's block.
    const uint64_t limit = context.max_push_constant_bytes() - projection_bytes;
    if (!uniform_block_size(uniforms, limit, p.push_size, error) ||
        !make_block(layout, context.max_user_uniform_bytes(), p.block, error))
        return false;
    // Asked for now so that a layout that cannot be had fails the creation with its message, and
    // not the first draw.
    if (!p.block.bytes.empty() && !context.user_uniform_layout(error)) return false;
    if (samplers.size() > sampler_limit(context)) {
        error = "Vulkan user shader program names " + std::to_string(samplers.size()) +
                " samplers; the device allows " + std::to_string(sampler_limit(context)) + ".";
        return false;
    }
    std::vector<uint32_t> vertex_words, fragment_words;
    // The rewritten texts are compiled, since they carry the places given above; the file names go
    // along with them for the compiler.
    if (!compile_glsl_to_spirv(ShaderStage::Vertex, vertex_text, vertex_words, error,
                               vertex.file) ||
        !compile_glsl_to_spirv(ShaderStage::Fragment, fragment_text, fragment_words, error,
                               fragment.file))
        return false;
    if (!check_interface(vertex_words, fragment_words, samplers.size(), p.push_size,
                         !p.block.bytes.empty(), error))
        return false;
    if (!context.create_shader_module(vertex_words, p.vertex_module, error)) return false;
    if (!context.create_shader_module(fragment_words, p.fragment_module, error)) {
        context.destroy_shader_module(p.vertex_module);
        return false;
    }
    // Binding number, sampler name and sampler_units entry share the index i. draw_user_batch
    // fills its image and sampler lists in the same order, so none of the three may be reordered
    // alone.
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (size_t i = 0; i < samplers.size(); ++i) {
        VkDescriptorSetLayoutBinding b{};
        b.binding = static_cast<uint32_t>(i);
        b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        b.descriptorCount = 1;
        b.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
        bindings.push_back(b);
    }
    if (!context.create_dynamic_descriptor_layout(bindings, p.descriptor_layout, error)) {
        context.destroy_shader_module(p.vertex_module);
        context.destroy_shader_module(p.fragment_module);
        return false;
    }
    p.samplers = samplers;
    // Unit 0 of texture_units and so on start with handle 0, which the draw reads as "nothing
    // bound". By default sampler i reads unit i, until set_sampler_unit points it elsewhere.
    p.texture_units.assign(p.samplers.size(), 0);
    for (uint32_t i = 0; i < p.samplers.size(); ++i) p.sampler_units.push_back(i);
    p.uniforms = uniforms;
    // Pushed in whole words; the setters keep to `push_size`.
    p.uniform_bytes.assign(round_to_4(p.push_size), 0);
    // Graphics and compute programs draw their ids from this one counter, so an id is found in at
    // most one of the two maps. The setters' choice of target rests on that.
    id = next_program_id++;
    program_entries.emplace(id, std::move(p));
    return true;
}

bool VulkanRenderer::create_shader_module(ShaderStage, const ShaderSource& source, uint32_t& id,
                                          std::string& error) {
    // Only kind 1, ready SPIR-V words, is taken; text is refused here and not compiled. The stage
    // argument is not used, and the words are not held against any program layout.
    if (source.kind != 1) {
        error = "Vulkan shader modules require SPIR-V payloads.";
        return false;
    }
    VulkanShaderModule module;
    if (!context.create_shader_module(source.words, module, error)) return false;
    id = next_module_id++;
    module_entries.emplace(id, module);
    return true;
}

bool VulkanRenderer::use_shader(uint32_t id) {
    if (!program_entries.count(id) && !compute_program_entries.count(id) && !is_builtin_program(id))
        return false;
    // The pending 2D batch is flushed while the old id is still current, so geometry gathered
    // under one program is not drawn with the next. Choosing the same program again costs no
    // flush.
    if (id != current_program) {
        flush_2d();
        current_program = id;
    }
    return true;
}

void VulkanRenderer::stop_shader() {
    if (current_program == 0) return;
    flush_2d();
    current_program = 0;
}

// Hands the program's Vulkan handles to the retired lists and destroys nothing itself. The caller
// removes the map entry afterwards and decides when release_retired_programs may run.
void VulkanRenderer::retire_program(DynamicVulkanProgram& p) {
    for (auto& [samples, slots] : p.pipelines) {
        for (VulkanGraphicsPipeline& pipeline : slots) {
            // draw_user_batch indexes this table by primitive and fills a slot only when a draw
            // needs it, so empty slots are normal and are passed over.
            if (pipeline.pipeline || pipeline.layout)
                retired_programs.pipelines.push_back(pipeline);
        }
    }
    retired_programs.layouts.push_back(p.descriptor_layout);
    retired_programs.modules.push_back(p.vertex_module);
    retired_programs.modules.push_back(p.fragment_module);
    // Its draw sets are frame sets, given back with the frame.
    p = DynamicVulkanProgram{};
}

void VulkanRenderer::release_retired_programs() {
    // The device must be done with these objects before this is called; there is no wait inside.
    // The lists are emptied at the end, so a second call finds nothing and no handle is destroyed
    // twice.
    RetiredProgramObjects& r = retired_programs;
    for (VulkanGraphicsPipeline& p : r.pipelines) context.destroy_graphics_pipeline(p);
    for (VulkanDescriptorSetLayout& l : r.layouts) context.destroy_descriptor_set_layout(l);
    for (VulkanShaderModule& m : r.modules) context.destroy_shader_module(m);
    r = RetiredProgramObjects{};
}

void VulkanRenderer::destroy_shader(uint32_t id) {
    // The light-culling program is the renderer's own and has no entry in the maps, so a caller
    // cannot destroy it.
    if (id == light_cull_program_id) return;
    // The pending batch may still need this program, so it is drawn while the entry exists. The
    // flush comes before the look at frame_open, as it may record commands.
    flush_2d();
    if (release_compute_program(id)) return;
    if (auto p = program_entries.find(id); p != program_entries.end()) {
        retire_program(p->second);
        program_entries.erase(p);
    } else if (auto m = module_entries.find(id); m != module_entries.end()) {
        // No pipeline is made from a standalone module.
        context.destroy_shader_module(m->second);
        module_entries.erase(m);
        return;
    } else {
        return;
    }
    // The open frame's commands may still name the objects; otherwise they go now.
    if (!frame_open) {
        // With no frame open, earlier submitted frames may still be running on the device, hence
        // the wait before anything is destroyed.
        if (context.device) context.wait_device_idle();
        release_retired_programs();
    }
}

void VulkanRenderer::destroy_all_programs() {
    // The structs are emptied by retire_program, then the map is cleared, then the objects go at
    // once. Nothing here waits for the device, so the caller must have it idle. Compute programs
    // are not included; destroy_compute_resources handles those.
    for (auto& [id, p] : program_entries) retire_program(p);
    program_entries.clear();
    for (auto& [id, m] : module_entries) context.destroy_shader_module(m);
    module_entries.clear();
    release_retired_programs();
}

// Tries three places in turn: the program's push block, the gathered block, then the storage
// images by name. A null name or null data matches none of them, and only when all three fail is
// the error text set.
bool VulkanRenderer::set_compute_uniform(uint32_t id, const char* name, const void* data,
                                         uint64_t bytes) {
    auto c = compute_program_entries.find(id);
    const ShaderUniformLayout* u = c != compute_program_entries.end() && name && data
                                       ? find_uniform(c->second.uniforms, name)
                                       : nullptr;
    if (u && store_uniform(*u, c->second.push_size, c->second.uniform_bytes, data, bytes))
        return true;
    if (c != compute_program_entries.end() && name && data &&
        store_block_uniform(c->second.block, name, data, bytes))
        return true;
    // A 32-bit value naming a storage image picks the unit it reads, as an image uniform does.
    if (c != compute_program_entries.end() && name && data && bytes == 4) {
        DynamicVulkanComputeProgram& p = c->second;
        auto image = p.image_bindings.find(name);
        // The four bytes are read as an integer whichever setter sent them. Units 0 to 7 are
        // taken; the float 1.0 would read as 1065353216 and falls outside the range.
        int32_t unit = -1;
        std::memcpy(&unit, data, 4);
        if (image != p.image_bindings.end() && unit >= 0 && unit < 8) {
            // Keyed by the compiled binding, the same key record_dispatch looks up. An image
            // without an entry here keeps the unit of its declared binding.
            p.image_units[image->second] = static_cast<uint32_t>(unit);
            return true;
        }
    }
    error_message = not_available;
    return false;
}

// Stores a value in the program's copies on the processor's side; draw_user_batch hands them on
// when it records. The name uProjection is handled apart, then the gathered block is tried before
// the push uniforms.
bool VulkanRenderer::set_dynamic_uniform(uint32_t id, const char* name, const void* data,
                                         uint64_t bytes) {
    auto p = program_entries.find(id);
    bool ok = false;
    if (p != program_entries.end() && name && data) {
        DynamicVulkanProgram& program = p->second;
        if (std::strcmp(name, "uProjection") == 0) {
            // The matrix must come with exactly 64 bytes; any other size is refused and the old
            // projection stays. Whether the block also has the name does not change the result.
            ok = bytes == sizeof(program.projection);
            if (ok) std::memcpy(program.projection, data, sizeof(program.projection));
            // A fragment stage may read it too, from the block.
            if (ok) store_block_uniform(program.block, name, data, bytes);
        } else if (store_block_uniform(program.block, name, data, bytes)) {
            ok = true;
        } else if (const ShaderUniformLayout* u = find_uniform(program.uniforms, name)) {
            ok = store_uniform(*u, program.push_size, program.uniform_bytes, data, bytes);
        }
    }
    if (!ok) error_message = not_available;
    return ok;
}

// Pointing a sampler at a texture unit, as the front end does after binding a texture by name:
// an int setter naming a sampler (and no uniform) of a user program.
bool VulkanRenderer::set_sampler_unit(uint32_t id, const char* name, int unit) {
    auto p = program_entries.find(id);
    // Uniform names win over sampler names. A refusal sets no error text, because set_shader_int
    // goes on to set_dynamic_uniform, which reports the failure if it finds no place either.
    if (p == program_entries.end() || !name || unit < 0 || find_uniform(p->second.uniforms, name) ||
        find_uniform(p->second.block.uniforms, name))
        return false;
    DynamicVulkanProgram& program = p->second;
    for (size_t i = 0; i < program.samplers.size(); ++i) {
        if (program.samplers[i] == name) {
            program.sampler_units[i] = static_cast<uint32_t>(unit);
            return true;
        }
    }
    return false;
}

namespace {

// The order every setter tries an id in: compute program, user program, built-in.
enum class Target { Compute, User, Builtin };

Target target_of(const VulkanRenderer& r, uint32_t id) {
    // An id in neither map counts as built-in, unknown ids included, so the built-in setters must
    // cope with ids they do not know.
    if (r.compute_program_entries.count(id)) return Target::Compute;
    if (r.program_entries.count(id)) return Target::User;
    return Target::Builtin;
}

// The float's bits unchanged, so that set_effect_value can take ints and floats through one array
// of 32-bit words: 1.0f becomes 0x3F800000. A cast would convert the number to 1 instead.
uint32_t word(float f) {
    uint32_t u = 0;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

}  // namespace

bool VulkanRenderer::set_shader_int(uint32_t shader, const char* name, int v) {
    const auto bits = static_cast<uint32_t>(v);
    switch (target_of(*this, shader)) {
    case Target::Compute:
        return set_compute_uniform(shader, name, &v, sizeof(v));
    case Target::User:
        // The sampler comes first, as an int may choose a texture unit. Only if the name is no
        // sampler, or the unit is negative, is the value tried as a plain int uniform.
        return set_sampler_unit(shader, name, v) ||
               set_dynamic_uniform(shader, name, &v, sizeof(v));
    default:
        // The fourth argument tells integer fields from float ones: the int setters pass true and
        // the float setters false, with the number of components before it.
        return set_effect_value(shader, name, 1, true, &bits);
    }
}

bool VulkanRenderer::set_shader_float(uint32_t shader, const char* name, float v) {
    const uint32_t bits = word(v);
    switch (target_of(*this, shader)) {
    case Target::Compute:
        return set_compute_uniform(shader, name, &v, sizeof(v));
    case Target::User:
        return set_dynamic_uniform(shader, name, &v, sizeof(v));
    default:
        return set_effect_value(shader, name, 1, false, &bits);
    }
}

bool VulkanRenderer::set_shader_float2(uint32_t shader, const char* name, float x, float y) {
    const float v[2] = {x, y};
    const uint32_t bits[2] = {word(x), word(y)};
    switch (target_of(*this, shader)) {
    case Target::Compute:
        return set_compute_uniform(shader, name, v, sizeof(v));
    case Target::User:
        return set_dynamic_uniform(shader, name, v, sizeof(v));
    default:
        return set_effect_value(shader, name, 2, false, bits);
    }
}

bool VulkanRenderer::set_shader_int2(uint32_t shader, const char* name, int x, int y) {
    const int v[2] = {x, y};
    const uint32_t bits[2] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
    switch (target_of(*this, shader)) {
    case Target::Compute:
        return set_compute_uniform(shader, name, v, sizeof(v));
    case Target::User:
        return set_dynamic_uniform(shader, name, v, sizeof(v));
    default:
        return set_effect_value(shader, name, 2, true, bits);
    }
}

bool VulkanRenderer::set_shader_float3(uint32_t shader, const char* name, float x, float y,
                                       float z) {
    const float v[3] = {x, y, z};
    switch (target_of(*this, shader)) {
    case Target::Compute:
        return set_compute_uniform(shader, name, v, sizeof(v));
    case Target::User:
        return set_dynamic_uniform(shader, name, v, sizeof(v));
    default:
        // No built-in block has a three-component field.
        error_message = not_available;
        return false;
    }
}

bool VulkanRenderer::set_shader_mat4(uint32_t shader, const char* name, const float* m) {
    switch (target_of(*this, shader)) {
    case Target::Compute:
        // `m` must point to 16 floats; all 64 bytes may be read, and they are copied in the order
        // given, with no transposing.
        return set_compute_uniform(shader, name, m, 16 * sizeof(float));
    case Target::User:
        return set_dynamic_uniform(shader, name, m, 16 * sizeof(float));
    default:
        return set_effect_projection(shader, name, m);
    }
}

void VulkanRenderer::draw_user_batch(DynamicVulkanProgram& program, VkBuffer vertices,
                                     uint32_t count) {
    // The batch's own texture, or the default one when the batch has none. It is what a sampler on
    // unit 0 reads if nothing was bound to that unit.
    const uint32_t t = batch.key.texture ? batch.key.texture : default_texture;
    std::vector<VulkanImage> images;
    std::vector<VulkanSampler> samplers;
    for (size_t i = 0; i < program.samplers.size(); ++i) {
        const uint32_t unit = program.sampler_units[i];
        // A unit past the end of texture_units counts as having nothing bound. Handle 0 then
        // becomes the batch's texture for unit 0 and the default texture for any other unit.
        uint32_t id = unit < program.texture_units.size() ? program.texture_units[unit] : 0;
        if (id == 0) id = unit == 0 ? t : default_texture;
        ResolvedTexture r;
        const bool known = resolve_texture(id, r);
        if (!known) error_message = "Vulkan sampled texture handle is not registered.";
        if (!known || !context.prepare_image_for_sampling(*r.image, error_message)) {
            // A texture that cannot be resolved or prepared is replaced by the default one and the
            // draw goes on, with the error text left behind. Only when the default fails as well
            // is the draw dropped.
            if (!resolve_texture(default_texture, r) ||
                !context.prepare_image_for_sampling(*r.image, error_message))
                return;
        }
        images.push_back(*r.image);
        samplers.push_back(*r.sampler);
    }
    // A set of its own per draw: two draws of one program in a frame keep their own textures.
    VkDescriptorSet set = VK_NULL_HANDLE;
    const DescriptorCounts counts{static_cast<uint32_t>(images.size()), 0, 0};
    if (!context.allocate_frame_set(program.descriptor_layout.layout, counts, set, error_message) ||
        !context.update_dynamic_descriptor_set(set, images, samplers, error_message))
        return;
    program.descriptor_set = set;
    VkDescriptorSet block_set = VK_NULL_HANDLE;
    uint32_t block_offset = 0;
    // Staged before the pipeline is looked up, because a null or real block_set decides whether a
    // new pipeline's layout has a second set. The gathered values are taken as they stand at this
    // draw.
    if (!stage_uniform_block(program.block, block_set, block_offset)) return;
    const int samples = active_target_samples();
    // User programs blend by the 2D rule, with the draw's own mode and premultiplied setting.
    const Blend2D blend = blend_2d(blend_mode, premultiplied_alpha);
    // One number for each pair of sample count and blend rule, unique because the blend index
    // stays below blend_2d_count. If there were five rules, 4 samples with rule 2 would give 22.
    const int key = samples * blend_2d_count + static_cast<int>(blend);
    // The lookup adds an empty row of slots for a new key; the pipeline is then built once, on the
    // first draw with this sample count, blend and primitive, and reused by later ones.
    VulkanGraphicsPipeline& p = program.pipelines[key][static_cast<int>(batch.key.primitive)];
    if (!p.pipeline) {
        VulkanPipelineDesc d;
        d.vertex = &program.vertex_module;
        d.fragment = &program.fragment_module;
        d.set_layout = program.descriptor_layout.layout;
        d.second_set = block_set ? context.user_uniform_layout(error_message) : VK_NULL_HANDLE;
        d.fragment_push_bytes = program.push_size;
        d.primitive = batch.key.primitive;
        d.samples = samples;
        d.blend = blend_2d_factors(blend);
        if (!context.create_graphics_pipeline(d, p, error_message)) return;
    }
    context.record_postprocess_draw(p.pipeline, p.layout, vertices, set, count, program.projection,
                                    program.uniform_bytes.data(),
                                    static_cast<uint32_t>(program.uniform_bytes.size()),
                                    error_message, block_set, block_offset);
}

bool VulkanRenderer::stage_uniform_block(const UserUniformBlock& block, VkDescriptorSet& set,
                                         uint32_t& offset) {
    set = VK_NULL_HANDLE;
    offset = 0;
    // No gathered uniforms is a success with a null set, which the callers pass on as "nothing to
    // bind". False means that staging failed, with the reason in error_message.
    if (block.bytes.empty()) return true;
    return context.stage_user_uniforms(
        block.bytes.data(), static_cast<uint32_t>(block.bytes.size()), set, offset, error_message);
}

// Compiles the text, reads back which buffers and images it declares, and builds the set layout,
// push range and pipeline from that. Checks come before the Vulkan objects, and later failures
// undo what was made.
bool VulkanRenderer::create_compute_shader(const ShaderSource& source, uint32_t& id,
                                           std::string& error) {
    // This name never compiles a text: it gives out the fixed id of a pipeline that must already
    // exist. No map entry is added, which is why record_dispatch tests for that id on its own.
    if (source.name == "light-cull") {
        if (!light_cull_pipeline.pipeline) {
            error = "Vulkan tiled-lighting compute pipeline is unavailable.";
            return false;
        }
        id = light_cull_program_id;
        return true;
    }
    DynamicVulkanComputeProgram program;
    // Loose uniforms, as OpenGL takes them, go into a block of their own.
    VulkanStageLayout layout;
    std::string text;
    if (!layout_user_stage(ShaderStage::Compute, source.text, layout, text, error) ||
        !make_block(layout, context.max_user_uniform_bytes(), program.block, error))
        return false;
    const bool block = !program.block.bytes.empty();
    VkDescriptorSetLayout block_layout = VK_NULL_HANDLE;
    // Fetched only for programs that have a gathered block; otherwise the null layout goes to
    // create_compute_pipeline, telling it there is no second set.
    if (block && !(block_layout = context.user_uniform_layout(error))) return false;
    std::vector<uint32_t> words;
    if (!compile_glsl_to_spirv(ShaderStage::Compute, text, words, error, source.file)) return false;
    SpirvReflection reflection;
    if (!reflect_spirv(words, reflection, error)) return false;

    std::vector<VkDescriptorSetLayoutBinding> bindings;
    // Adds one reflected buffer or image to the set layout. `declared` keeps its type under the
    // compiled binding, from which record_dispatch later writes its descriptors.
    auto declare = [&](const SpirvBinding& b, VkDescriptorType type, bool image) {
        const uint32_t unit = image ? image_unit(b.binding) : b.binding;
        // For messages only: the shift is taken off again, so an image compiled to binding 10 is
        // reported as binding 2, the number found in the text.
        const uint32_t binding = image ? b.binding - storage_image_base : b.binding;
        // Refused are other sets, units beyond the limit and a binding already taken, since a
        // Vulkan set layout may hold each binding number once.
        if (b.set != 0 || unit >= storage_binding_limit || program.declared.count(b.binding)) {
            error = "Invalid Vulkan compute program: " + std::string(image ? "image" : "buffer") +
                    " binding " + std::to_string(binding) + " of set " + std::to_string(b.set) +
                    " is outside the storage layout.";
            return false;
        }
        program.declared[b.binding] = type;
        if (image) program.image_bindings[b.name] = b.binding;
        VkDescriptorSetLayoutBinding layout_binding{};
        layout_binding.binding = b.binding;
        layout_binding.descriptorType = type;
        layout_binding.descriptorCount = 1;
        layout_binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        bindings.push_back(layout_binding);
        return true;
    };
    if (!reflection.samplers.empty() || !only_the_block(reflection.uniform_buffers, block)) {
        error = "Invalid Vulkan compute program: only storage buffers and storage images can be "
                "bound.";
        return false;
    }
    for (const SpirvBinding& b : reflection.storage_buffers)
        if (!declare(b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, false)) return false;
    for (const SpirvBinding& b : reflection.storage_images)
        if (!declare(b, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, true)) return false;

    // The layout given with the text is that of its own push block; loose uniforms have the
    // block's. Bounds in 64 bits: no entry may wrap past the push block.
    const std::vector<ShaderUniformLayout> no_uniforms;
    const std::vector<ShaderUniformLayout>& pushed =
        layout.gathered ? no_uniforms : source.uniforms;
    // The larger of what the compiled block really uses and what the given layout claims, so both
    // the shader's reads and the setters' writes stay inside. An offset of 4294967292 with size 8
    // counts as 4294967300 here and is refused, where 32 bits would wrap it to 4.
    uint64_t push = reflection.push_end;
    for (const ShaderUniformLayout& u : pushed)
        push = std::max<uint64_t>(push, uint64_t{u.offset} + u.size);
    if (push > context.max_push_constant_bytes()) {
        error = "Invalid Vulkan compute push-constant block: " + std::to_string(push) +
                " bytes exceed the device's " + std::to_string(context.max_push_constant_bytes()) +
                ".";
        return false;
    }
    program.push_size = static_cast<uint32_t>(push);
    // Whole 4-byte words of zeros, so an 18-byte block holds 20 bytes. The setters are still held
    // to push_size.
    program.uniform_bytes.assign((program.push_size + 3u) & ~3u, 0);
    program.uniforms = pushed;

    // From here on objects exist that nothing frees on its own, so each failing step destroys the
    // earlier ones before it returns.
    if (!context.create_shader_module(words, program.module, error)) return false;
    if (!context.make_set_layout(bindings, program.descriptor_layout.layout)) {
        context.destroy_shader_module(program.module);
        error = "Unable to create Vulkan compute descriptor layout.";
        return false;
    }
    if (!context.create_compute_pipeline(program.module, program.descriptor_layout,
                                         program.push_size, program.pipeline, error,
                                         block_layout)) {
        context.destroy_storage_descriptor_layout(program.descriptor_layout);
        context.destroy_shader_module(program.module);
        return false;
    }
    id = next_program_id++;
    compute_program_entries[id] = std::move(program);
    return true;
}

// Destroys at once, without waiting. The callers see to it that the device no longer uses the
// pipeline, and they drop the entry themselves.
void VulkanRenderer::destroy_compute_program(DynamicVulkanComputeProgram& p) {
    context.destroy_compute_pipeline(p.pipeline);
    context.destroy_storage_descriptor_layout(p.descriptor_layout);
    context.destroy_shader_module(p.module);
}

bool VulkanRenderer::release_compute_program(uint32_t id) {
    auto it = compute_program_entries.find(id);
    // False means only that the id is no compute program; destroy_shader then looks among the
    // graphics programs and modules.
    if (it == compute_program_entries.end()) return false;
    // A dispatch recorded in this frame still uses the pipeline; one of a frame already
    // submitted may still run.
    if (context.frame_active) {
        // Moved to the retired list before the erase below, so the handles outlive the map entry
        // until the list is emptied.
        retired_compute_programs.push_back(std::move(it->second));
    } else {
        if (context.device) context.wait_device_idle();
        destroy_compute_program(it->second);
    }
    compute_program_entries.erase(it);
    return true;
}

bool VulkanRenderer::dispatch_compute(uint32_t program, uint32_t x, uint32_t y, uint32_t z) {
    // Cleared first, so that after a failure the text belongs to this dispatch and not to an
    // earlier call.
    error_message.clear();
    if (record_dispatch(program, x, y, z)) return true;
    // Every refusal says why, in the thread's last error.
    set_error(error_message.empty() ? "Unable to record the Vulkan compute dispatch."
                                    : error_message);
    return false;
}

bool VulkanRenderer::record_dispatch(uint32_t program, uint32_t x, uint32_t y, uint32_t z) {
    // Draws batched so far are recorded ahead of the dispatch, which keeps the commands in the
    // order the calls were made.
    flush_2d();
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(context.physical_device, &props);
    const uint32_t groups[3] = {x, y, z};
    for (int i = 0; i < 3; ++i) {
        // Each dimension has its own limit: where the device takes 65535, a count of 65536 in any
        // one of them is refused. This comes before the frame is opened, so a refused size does
        // not open one.
        if (groups[i] > props.limits.maxComputeWorkGroupCount[i]) {
            error_message = "Unable to dispatch " + std::to_string(groups[i]) +
                            " compute groups in one dimension: the Vulkan device takes at most " +
                            std::to_string(props.limits.maxComputeWorkGroupCount[i]) + ".";
            return false;
        }
    }
    // The frame must be open before a descriptor set is allocated or a command recorded, for the
    // light culling as well as for user programs.
    if (!ensure_frame_open(error_message)) return false;
    if (program == light_cull_program_id) return dispatch_light_cull(x, y, z);
    auto it = compute_program_entries.find(program);
    if (it == compute_program_entries.end()) {
        error_message = "The shader is not a Vulkan compute program.";
        return false;
    }
    DynamicVulkanComputeProgram& p = it->second;

    // Each dispatch writes a set of its own: one recorded earlier keeps its bindings.
    DescriptorCounts counts;
    // Counts the descriptors by kind for the allocation. Only buffers and images can be in
    // `declared`, so whatever is not a buffer is an image.
    for (const auto& [binding, type] : p.declared)
        ++(type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER ? counts.storage_buffers
                                                     : counts.storage_images);
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!context.allocate_frame_set(p.descriptor_layout.layout, counts, set, error_message))
        return false;
    std::vector<VkDescriptorBufferInfo> buffer_infos;
    std::vector<VkDescriptorImageInfo> image_infos;
    std::vector<VulkanImage*> images;
    // The writes keep pointers to elements of these two vectors. Reserving for every declared
    // binding stops push_back from moving the elements, which would leave those pointers dangling.
    buffer_infos.reserve(p.declared.size());
    image_infos.reserve(p.declared.size());
    std::vector<VkWriteDescriptorSet> writes;
    for (const auto& [binding, type] : p.declared) {
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = set;
        w.dstBinding = binding;
        w.descriptorCount = 1;
        w.descriptorType = type;
        if (type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
            // Two steps, from binding to buffer id and from id to entry. A binding never set, or
            // one whose buffer has since been removed, ends at the same `end()` and is refused by
            // one test.
            auto bound = storage_buffer_bindings.find(binding);
            auto buffer = bound == storage_buffer_bindings.end()
                              ? storage_buffer_entries.end()
                              : storage_buffer_entries.find(bound->second);
            if (buffer == storage_buffer_entries.end() || !buffer->second.buffer.buffer) {
                error_message = "Invalid Vulkan compute dispatch: storage binding " +
                                std::to_string(binding) + " names no storage buffer.";
                return false;
            }
            // The whole buffer is bound, from offset 0 to its full size.
            buffer_infos.push_back({buffer->second.buffer.buffer, 0, buffer->second.buffer.size});
            w.pBufferInfo = &buffer_infos.back();
        } else {
            auto named = p.image_units.find(binding);
            // The unit chosen by set_compute_uniform goes before the one that follows from the
            // binding. Two images may name the same unit and then share its texture.
            const uint32_t unit =
                named != p.image_units.end() ? named->second : image_unit(binding);
            auto bound = storage_texture_bindings.find(unit);
            ResolvedTexture t;
            // The order matters: the texture must be resolved before its image is looked at, and
            // the image must exist before its view and usage are.
            if (bound == storage_texture_bindings.end() || !resolve_texture(bound->second, t) ||
                !t.image || !t.image->view || !storage_image_ready(*t.image)) {
                error_message = "Invalid Vulkan compute dispatch: storage-image unit " +
                                std::to_string(unit) + " names no storage texture.";
                return false;
            }
            // Vulkan wants storage images in the general layout when a shader reads or writes
            // them. No sampler is involved, hence the null handle; the image itself goes to
            // record_compute_dispatch through `images`.
            image_infos.push_back({VK_NULL_HANDLE, t.image->view, VK_IMAGE_LAYOUT_GENERAL});
            w.pImageInfo = &image_infos.back();
            images.push_back(t.image);
        }
        writes.push_back(w);
    }
    // A program that declares no buffers or images has nothing to write, and Vulkan is not called
    // with an empty list.
    if (!writes.empty())
        vkUpdateDescriptorSets(context.device, static_cast<uint32_t>(writes.size()), writes.data(),
                               0, nullptr);
    VkDescriptorSet block_set = VK_NULL_HANDLE;
    uint32_t block_offset = 0;
    if (!stage_uniform_block(p.block, block_set, block_offset)) return false;
    // Without a push block the pointer is null and the size 0. Otherwise the size is the rounded
    // one, matching the bytes held in uniform_bytes.
    return context.record_compute_dispatch(p.pipeline.pipeline, p.pipeline.layout, set,
                                           p.push_size > 0 ? p.uniform_bytes.data() : nullptr,
                                           static_cast<uint32_t>(p.uniform_bytes.size()), x, y, z,
                                           error_message, images, block_set, block_offset);
}

bool VulkanRenderer::storage_image_ready(const VulkanImage& image) const {
    // Vulkan lets an image be bound as a storage image only if it was created with this usage, so
    // a texture made just for sampling is refused before its descriptor is written.
    return image.usage & VK_IMAGE_USAGE_STORAGE_BIT;
}

// Frees the live and the retired compute programs and the storage buffers, and forgets the
// bindings that named them. It does not wait, so the device must be idle when it is called.
void VulkanRenderer::destroy_compute_resources() {
    for (auto& [id, p] : compute_program_entries) destroy_compute_program(p);
    compute_program_entries.clear();
    for (DynamicVulkanComputeProgram& p : retired_compute_programs) destroy_compute_program(p);
    retired_compute_programs.clear();
    for (auto& [id, b] : storage_buffer_entries) context.destroy_buffer(b.buffer);
    storage_buffer_entries.clear();
    storage_buffer_bindings.clear();
    storage_texture_bindings.clear();
    // Only the handle is dropped here; nothing is freed. It must not be used again once the
    // buffers are gone.
    lighting_storage_set = VK_NULL_HANDLE;
}

}  // namespace tv::detail
