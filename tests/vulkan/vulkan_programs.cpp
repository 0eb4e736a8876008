// vulkan_programs.cpp: the test programs, written against the pipeline forms' interfaces.
#include "vulkan_programs.h"

#include "backends/vulkan/vulkan_compile.h"

#include <map>

namespace tv::test {

namespace {
// Keeps small GLSL programs in a table and turns a named one into a shader module.
// make_test_module looks up the text, takes the stage from the name's suffix, compiles to SPIR-V
// and passes the words to the context, stopping with a reason in error at the first step that
// fails. The table is built on first use and only read afterwards.
const std::map<std::string, const char*>& sources() {
    // Terms multiplied by 0.0 mention vertex inputs without changing the result. The mesh vertex
    // block is a 64-byte matrix plus three 16-byte rows, 112 bytes, which is where mesh.frag's
    // colour starts; moving one means moving the other. sky.vert needs no vertex buffer: indices
    // 0, 1 and 2 give (-1,-1), (3,-1) and (-1,3), a triangle that covers the target.
    static const std::map<std::string, const char*> table = {
        {"simple3d.vert", R"(#version 450
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(push_constant) uniform P { mat4 matrix; } pc;
void main() { gl_Position = pc.matrix * vec4(position + normal * 0.0, 1.0); }
)"},
        {"simple3d.frag", R"(#version 450
layout(location = 0) out vec4 out_colour;
void main() { out_colour = vec4(1.0); }
)"},
        {"mesh.vert", R"(#version 450
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec4 colour;
layout(location = 3) in vec2 uv;
layout(location = 4) in vec4 tangent;
layout(location = 5) in vec4 extra;
layout(push_constant) uniform P { mat4 mvp; vec4 rows[3]; } pc;
layout(location = 0) out vec2 v_uv;
void main() {
    v_uv = uv + (normal.xy + tangent.xy + extra.xy + colour.xy) * 0.0;
    gl_Position = pc.mvp * vec4(position, 1.0);
}
)"},
        {"mesh_instanced.vert", R"(#version 450
layout(location = 0) in vec3 position;
layout(location = 3) in vec2 uv;
layout(location = 6) in vec4 m0;
layout(location = 7) in vec4 m1;
layout(location = 8) in vec4 m2;
layout(location = 9) in vec4 m3;
layout(location = 10) in vec4 instance_colour;
layout(push_constant) uniform P { mat4 mvp; vec4 rows[3]; } pc;
layout(location = 0) out vec2 v_uv;
void main() {
    v_uv = uv + instance_colour.xy * 0.0;
    gl_Position = pc.mvp * mat4(m0, m1, m2, m3) * vec4(position, 1.0);
}
)"},
        {"mesh.frag", R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D albedo;
layout(set = 2, binding = 0) uniform Environment { vec4 tint; } env;
layout(push_constant) uniform P { layout(offset = 112) vec4 colour; } pc;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = pc.colour * env.tint * texture(albedo, v_uv); }
)"},
        {"sky.vert", R"(#version 450
void main() {
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 1.0, 1.0);
}
)"},
        {"sky.frag", R"(#version 450
layout(set = 0, binding = 0) uniform Sky { vec4 zenith; } sky;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = sky.zenith; }
)"},
        {"effect.frag", R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D source;
layout(push_constant) uniform P { layout(offset = 64) vec4 tint; } pc;
layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = texture(source, v_uv) * v_colour * pc.tint; }
)"},
        {"effect_storage.frag", R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D source;
layout(std430, set = 1, binding = 0) readonly buffer Data { vec4 values[]; } data;
layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = texture(source, v_uv) * v_colour * data.values[0]; }
)"},
    };
    return table;
}
}  // namespace

const char* test_program_source(const std::string& name) {
    auto found = sources().find(name);
    // An unknown name gives null, which callers must test. A found pointer refers to a string
    // literal, so it stays valid for the whole run.
    return found == sources().end() ? nullptr : found->second;
}

bool make_test_module(detail::VulkanContext& ctx, const std::string& name,
                      detail::VulkanShaderModule& out, std::string& error) {
    const char* text = test_program_source(name);
    if (!text) {
        error = "no test program " + name;
        return false;
    }
    // The text after the last dot: "mesh_instanced.vert" gives "vert".
    std::string ext = name.substr(name.rfind('.') + 1);
    // A suffix other than vert or frag is compiled as compute, so a misspelt suffix in a new table
    // entry would surface as a compile error and not as an unknown name.
    detail::ShaderStage stage = ext == "vert"   ? detail::ShaderStage::Vertex
                                : ext == "frag" ? detail::ShaderStage::Fragment
                                                : detail::ShaderStage::Compute;
    std::vector<uint32_t> words;
    if (!detail::compile_glsl_to_spirv(stage, text, words, error)) return false;
    // out is touched only here, so a failed lookup or compile leaves it as the caller passed it.
    return ctx.create_shader_module(words, out, error);
}

}  // namespace tv::test
