#version 450
// vulkan_radial_blur.frag: averages samples along the line towards the centre.
layout(set = 0, binding = 0) uniform sampler2D source;

layout(push_constant) uniform Params {
    layout(offset = 64) vec2 centre;
    float strength;
    int samples;
} p;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

void main() {
    int count = clamp(p.samples, 1, 64);
    vec2 step_uv = (p.centre - v_uv) * p.strength / float(count);
    vec4 sum = vec4(0.0);
    for (int i = 0; i < count; ++i) sum += texture(source, v_uv + step_uv * float(i));
    out_colour = sum / float(count) * v_colour;
}
