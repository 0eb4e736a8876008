#version 450
// vulkan_film_grain.frag: per-pixel noise that changes with time.
layout(set = 0, binding = 0) uniform sampler2D source;

layout(push_constant) uniform Params {
    layout(offset = 64) float strength;
    float time;
} p;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

float hash(vec2 q) { return fract(sin(dot(q, vec2(12.9898, 78.233))) * 43758.5453); }

void main() {
    vec4 c = texture(source, v_uv) * v_colour;
    float n = hash(gl_FragCoord.xy + vec2(p.time * 61.0, p.time * 17.0)) - 0.5;
    out_colour = vec4(clamp(c.rgb + n * p.strength, 0.0, 1.0), c.a);
}
