#version 450
// vulkan_vignette.frag: darkens towards the corners; full strength past radius + softness.
layout(set = 0, binding = 0) uniform sampler2D source;

layout(push_constant) uniform Params {
    layout(offset = 64) float radius;
    float softness;
    float intensity;
} p;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

void main() {
    vec4 c = texture(source, v_uv) * v_colour;
    float d = distance(v_uv, vec2(0.5));
    float shade = smoothstep(p.radius, p.radius + max(p.softness, 1e-4), d);
    out_colour = vec4(c.rgb * (1.0 - shade * p.intensity), c.a);
}
