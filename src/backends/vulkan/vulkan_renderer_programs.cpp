// vulkan_renderer_programs.cpp: the built-in screen effects as programs: recognising them by
// name, making them current, and their named parameters. User GLSL programs, compute and
// storage buffers are not on this backend yet and report so.
#include "backends/vulkan/vulkan_renderer.h"

#include <cstring>

namespace tv::detail {

namespace {

constexpr const char* not_available = "Vulkan renderer resources are not implemented yet.";

// One named field of an effect's block: its 32-bit slot, how many components, integer or not.
struct Field {
    const char* name;
    uint32_t slot;
    int components;
    bool integer;
};

struct EffectFields {
    uint32_t id;
    std::vector<Field> fields;
    bool lenient_floats; // an unknown float name still makes the effect current
};

const std::vector<EffectFields>& effect_fields() {
    static const std::vector<EffectFields> table = {
        {0x80000002u,
         {{"radius", 0, 1, false}, {"softness", 1, 1, false}, {"intensity", 2, 1, false}},
         true},
        {0x80000006u,
         {{"brightness", 0, 1, false},
          {"contrast", 1, 1, false},
          {"saturation", 2, 1, false},
          {"exposure", 3, 1, false}},
         true},
        {0x80000007u, {{"strength", 0, 1, false}}, false},
        {0x80000008u, {{"resolution", 0, 2, false}, {"pixelSize", 2, 2, false}}, false},
        {0x80000009u,
         {{"centre", 0, 2, false}, {"strength", 2, 1, false}, {"samples", 3, 1, true}},
         true},
        {0x8000000Au,
         {{"strength", 0, 1, false}, {"frequency", 1, 1, false}, {"time", 2, 1, false}},
         true},
        {0x8000000Du,
         {{"centre", 0, 2, false},
          {"radius", 2, 1, false},
          {"width", 3, 1, false},
          {"strength", 4, 1, false}},
         true},
        {0x8000000Bu,
         {{"resolution", 0, 2, false},
          {"pixelSize", 2, 1, false},
          {"scanlineStrength", 3, 1, false},
          {"curvature", 4, 1, false}},
         true},
        {0x8000000Cu,
         {{"resolution", 0, 2, false}, {"pixelSize", 2, 1, false}, {"levels", 3, 1, false}},
         true},
        {0x8000000Eu, {{"strength", 0, 1, false}, {"time", 1, 1, false}}, true},
        {0x80000003u, {{"threshold", 0, 1, false}}, false},
        {0x80000004u,
         {{"texel", 0, 2, false},
          {"direction", 2, 2, false},
          {"radius", 4, 1, false},
          {"premultipliedSource", 5, 1, true},
          {"opacity", 6, 1, false},
          {"premultipliedOutput", 7, 1, true}},
         false},
        {composite_program_id, {{"intensity", 0, 1, false}}, false},
    };
    return table;
}

const EffectFields* fields_of(uint32_t id) {
    for (const EffectFields& e : effect_fields()) {
        if (e.id == id)
            return &e;
    }
    return nullptr;
}

uint32_t float_bits(float f) {
    uint32_t u = 0;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

} // namespace

bool VulkanRenderer::create_shader(const ShaderSource& vertex, const ShaderSource& fragment,
                                   uint32_t& id, std::string& error) {
    if (vertex.name == fragment.name) {
        for (BuiltinEffect& e : effects) {
            if (vertex.name == e.name && e.pipeline.pipeline) {
                id = e.id;
                return true;
            }
        }
    }
    error = "Vulkan user shader programs are not supported yet.";
    return false;
}

bool VulkanRenderer::create_compute_shader(const ShaderSource&, uint32_t&, std::string& error) {
    error = "Vulkan tiled-lighting compute pipeline is unavailable.";
    return false;
}

bool VulkanRenderer::create_shader_module(ShaderStage, const ShaderSource&, uint32_t&,
                                          std::string& error) {
    error = "Vulkan user shader programs are not supported yet.";
    return false;
}

// The built-in programs live until shutdown.
void VulkanRenderer::destroy_shader(uint32_t id) {
    if (id == current_program) {
        flush_2d();
        current_program = 0;
    }
}

bool VulkanRenderer::use_shader(uint32_t id) {
    if (!find_effect(id) && id != lighting_program_id && id != light_cull_program_id)
        return false;
    flush_2d();
    current_program = id;
    return true;
}

void VulkanRenderer::stop_shader() {
    flush_2d();
    current_program = 0;
}

bool VulkanRenderer::dispatch_compute(uint32_t, uint32_t, uint32_t, uint32_t) {
    flush_2d();
    error_message = not_available;
    return false;
}

namespace {

// Writes `count` components into the effect block; false when the name is not one of its
// fields of that shape.
bool store_field(BuiltinEffect& e, const char* name, int components, bool integer,
                 const uint32_t* values) {
    const EffectFields* f = fields_of(e.id);
    if (!f)
        return false;
    for (const Field& field : f->fields) {
        if (std::strcmp(field.name, name) != 0)
            continue;
        // pixelSize of pixelate takes one float for both components.
        if (field.components == 2 && components == 1 && !integer && e.id == 0x80000008u) {
            e.params[field.slot] = e.params[field.slot + 1] = values[0];
            return true;
        }
        if (field.components != components || field.integer != integer)
            return false;
        if (e.id == 0x80000008u && field.slot == 2)
            return false; // pixelSize is one float
        for (int i = 0; i < components; ++i)
            e.params[field.slot + i] = values[i];
        return true;
    }
    return false;
}

} // namespace

bool VulkanRenderer::set_shader_float(uint32_t shader, const char* name, float v) {
    BuiltinEffect* e = find_effect(shader);
    if (!name || !e) {
        error_message = not_available;
        return false;
    }
    const uint32_t bits = float_bits(v);
    const bool stored = store_field(*e, name, 1, false, &bits);
    if (stored || fields_of(shader)->lenient_floats) {
        current_program = shader;
        return true;
    }
    if (shader == 0x80000004u)
        current_program = shader;
    error_message = not_available;
    return false;
}

bool VulkanRenderer::set_shader_float2(uint32_t shader, const char* name, float x, float y) {
    BuiltinEffect* e = find_effect(shader);
    const uint32_t bits[2] = {float_bits(x), float_bits(y)};
    if (name && e && store_field(*e, name, 2, false, bits)) {
        current_program = shader;
        return true;
    }
    if (e && shader == 0x80000004u)
        current_program = shader;
    error_message = not_available;
    return false;
}

bool VulkanRenderer::set_shader_int(uint32_t shader, const char* name, int v) {
    BuiltinEffect* e = find_effect(shader);
    const auto bits = static_cast<uint32_t>(v);
    if (name && e &&
        (store_field(*e, name, 1, true, &bits) ||
         (shader == 0x80000006u && std::strcmp(name, "source") == 0))) {
        current_program = shader;
        return true;
    }
    if (e && shader == 0x80000004u)
        current_program = shader;
    error_message = not_available;
    return false;
}

bool VulkanRenderer::set_shader_int2(uint32_t shader, const char* name, int, int) {
    (void)shader;
    (void)name;
    error_message = not_available;
    return false;
}

bool VulkanRenderer::set_shader_float3(uint32_t, const char*, float, float, float) {
    error_message = not_available;
    return false;
}

bool VulkanRenderer::set_shader_mat4(uint32_t shader, const char* name, const float* m) {
    BuiltinEffect* e = find_effect(shader);
    if (!e || !name || !m || std::strcmp(name, "uProjection") != 0) {
        error_message = not_available;
        return false;
    }
    std::memcpy(shader == 0x80000002u ? vignette_projection : effect_projection, m,
                16 * sizeof(float));
    current_program = shader;
    return true;
}

bool VulkanRenderer::create_storage_buffer(uint64_t, uint32_t& id) {
    id = 0;
    error_message = not_available;
    return false;
}

void VulkanRenderer::destroy_storage_buffer(uint32_t) {}

bool VulkanRenderer::upload_storage_buffer(uint32_t, uint64_t, uint64_t, const void*, bool) {
    error_message = not_available;
    return false;
}

bool VulkanRenderer::readback_storage_buffer(uint32_t, uint64_t, uint64_t, void*) {
    error_message = not_available;
    return false;
}

void VulkanRenderer::bind_storage_buffer(uint32_t, uint32_t) {}

void VulkanRenderer::bind_texture_unit(uint32_t unit, uint32_t texture) {
    if (current_program == composite_program_id && unit == 1) {
        composite_texture = texture;
    } else if (unit < lighting_textures.size()) {
        lighting_textures[unit] = texture;
    }
}

void VulkanRenderer::bind_storage_texture(uint32_t, uint32_t) {}

void VulkanRenderer::storage_barrier() { flush_2d(); }

} // namespace tv::detail
