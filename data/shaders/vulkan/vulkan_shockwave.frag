#version 450
// vulkan_shockwave.frag: a ring of width `width` at `radius` from the centre pushes the image
// outwards.
layout(set = 0, binding = 0) uniform sampler2D source;

layout(push_constant) uniform Params {
    layout(offset = 64) vec2 centre;
    float radius;
    float width;
    float strength;
} p;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

void main() {
    vec2 to = v_uv - p.centre;
    float d = length(to);
    float ring = 1.0 - smoothstep(0.0, max(p.width, 1e-4), abs(d - p.radius));
    vec2 dir = d > 1e-6 ? to / d : vec2(0.0);
    out_colour = texture(source, v_uv - dir * ring * p.strength) * v_colour;
}
