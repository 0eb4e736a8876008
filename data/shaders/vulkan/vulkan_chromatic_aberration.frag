#version 450
// vulkan_chromatic_aberration.frag: red and blue pulled apart along the line from the centre.
layout(set = 0, binding = 0) uniform sampler2D source;

layout(push_constant) uniform Params {
    layout(offset = 64) float strength;
} p;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

void main() {
    vec2 offset = (v_uv - vec2(0.5)) * p.strength;
    vec4 centre = texture(source, v_uv);
    float r = texture(source, v_uv + offset).r;
    float b = texture(source, v_uv - offset).b;
    out_colour = vec4(r, centre.g, b, centre.a) * v_colour;
}
