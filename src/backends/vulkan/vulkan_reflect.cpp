// vulkan_reflect.cpp: SPIR-V reflection through SPIRV-Cross, so bindings come from the module's
// decorations and never from the order of declarations.
#include "backends/vulkan/vulkan_reflect.h"

#include <spirv_cross/spirv_cross_c.h>

#include <algorithm>
#include <limits>

namespace tv::detail {

namespace {

// Parses a SPIR-V module with SPIRV-Cross and copies out what it declares: descriptor bindings,
// stage input locations and the byte range of its push constants. reflect_spirv owns the whole
// run: it checks the words, creates a context, parses, builds a compiler and its resource lists,
// then calls collect once for each of four descriptor kinds. The lists belong to the context, so
// their names and numbers are copied into the SpirvReflection before the context is destroyed.
// spirv_sampler_binding searches that copy alone.
void collect(spvc_compiler compiler, spvc_resources resources, spvc_resource_type type,
             std::vector<SpirvBinding>& out) {
    const spvc_reflected_resource* list = nullptr;
    size_t count = 0;
    if (spvc_resources_get_resource_list_for_type(resources, type, &list, &count) != SPVC_SUCCESS)
        return;
    for (size_t i = 0; i < count; ++i) {
        SpirvBinding b;
        b.name = list[i].name ? list[i].name : "";
        b.set = spvc_compiler_get_decoration(compiler, list[i].id, SpvDecorationDescriptorSet);
        b.binding = spvc_compiler_get_decoration(compiler, list[i].id, SpvDecorationBinding);
        out.push_back(b);
    }
}

}  // namespace

bool reflect_spirv(const std::vector<uint32_t>& words, SpirvReflection& out, std::string& error) {
    out = SpirvReflection{};
    // The empty test must come first, since words[0] does not exist in an empty vector.
    if (words.empty() || words[0] != 0x07230203u) {
        error = "Invalid SPIR-V shader module payload.";
        return false;
    }
    spvc_context context = nullptr;
    if (spvc_context_create(&context) != SPVC_SUCCESS) {
        error = "Unable to reflect the SPIR-V shader module.";
        return false;
    }
    bool ok = false;
    spvc_parsed_ir ir = nullptr;
    spvc_compiler compiler = nullptr;
    spvc_resources resources = nullptr;
    // Each call needs the handle the one before it filled in, so the chain stops at the first
    // failure and `ok` stays false.
    if (spvc_context_parse_spirv(context, words.data(), words.size(), &ir) == SPVC_SUCCESS &&
        spvc_context_create_compiler(context, SPVC_BACKEND_NONE, ir,
                                     SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &compiler) == SPVC_SUCCESS &&
        spvc_compiler_create_shader_resources(compiler, &resources) == SPVC_SUCCESS) {
        collect(compiler, resources, SPVC_RESOURCE_TYPE_SAMPLED_IMAGE, out.samplers);
        collect(compiler, resources, SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, out.uniform_buffers);
        collect(compiler, resources, SPVC_RESOURCE_TYPE_STORAGE_BUFFER, out.storage_buffers);
        collect(compiler, resources, SPVC_RESOURCE_TYPE_STORAGE_IMAGE, out.storage_images);

        const spvc_reflected_resource* list = nullptr;
        size_t count = 0;
        if (spvc_resources_get_resource_list_for_type(resources, SPVC_RESOURCE_TYPE_STAGE_INPUT,
                                                      &list, &count) == SPVC_SUCCESS) {
            for (size_t i = 0; i < count; ++i)
                out.input_locations.push_back(
                    spvc_compiler_get_decoration(compiler, list[i].id, SpvDecorationLocation));
            // SPIRV-Cross lists inputs in its own order; sorting gives the ascending order the
            // header promises.
            std::sort(out.input_locations.begin(), out.input_locations.end());
        }
        if (spvc_resources_get_resource_list_for_type(resources, SPVC_RESOURCE_TYPE_PUSH_CONSTANT,
                                                      &list, &count) == SPVC_SUCCESS &&
            count > 0) {
            spvc_type type = spvc_compiler_get_type_handle(compiler, list[0].base_type_id);
            size_t size = 0;
            unsigned members = spvc_type_get_num_member_types(type);
            // Starts at the largest value so that the first member offset read replaces it.
            unsigned first = std::numeric_limits<unsigned>::max();
            for (unsigned m = 0; m < members; ++m) {
                unsigned offset = 0;
                if (spvc_compiler_type_struct_member_offset(compiler, type, m, &offset) ==
                    SPVC_SUCCESS)
                    first = std::min(first, offset);
            }
            // The declared size counts from byte 0, not from the first member. Two 16-byte members
            // at offsets 64 and 80 give a size of 96, so the range is push_offset 64 to push_end
            // 96. A block without members leaves both at 0.
            if (spvc_compiler_get_declared_struct_size(compiler, type, &size) == SPVC_SUCCESS &&
                members > 0) {
                out.push_offset = first;
                out.push_end = static_cast<uint32_t>(size);
            }
        }
        ok = true;
    }
    // Frees the parsed module, the compiler and the resource lists together, on success and on
    // failure alike.
    spvc_context_destroy(context);
    if (!ok) error = "Unable to reflect the SPIR-V shader module.";
    return ok;
}

int spirv_sampler_binding(const SpirvReflection& reflection, const std::string& name) {
    for (const SpirvBinding& b : reflection.samplers) {
        if (b.name == name) return static_cast<int>(b.binding);
    }
    return -1;
}

}  // namespace tv::detail
