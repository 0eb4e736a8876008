#version 450
// vulkan_heat_haze.frag: a moving sine ripple of the texture coordinates.
layout(set = 0, binding = 0) uniform sampler2D source;

layout(push_constant) uniform Params {
    layout(offset = 64) float strength;
    float frequency;
    float time;
} p;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

void main() {
    vec2 offset = vec2(sin(v_uv.y * p.frequency + p.time * 3.0),
                       cos(v_uv.x * p.frequency * 0.7 + p.time * 2.0)) * p.strength;
    out_colour = texture(source, v_uv + offset) * v_colour;
}
