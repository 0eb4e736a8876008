#version 450
// vulkan_bright_pass.frag: keeps what lies above the threshold, ramping up to full strength at
// white; a threshold of 1 keeps nothing.
layout(set = 0, binding = 0) uniform sampler2D source;

layout(push_constant) uniform Params {
    layout(offset = 64) float threshold;
} p;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

void main() {
    vec4 c = texture(source, v_uv);
    float brightness = max(c.r, max(c.g, c.b));
    float weight = clamp((brightness - p.threshold) / max(1.0 - p.threshold, 1.0e-4), 0.0, 1.0);
    // Opaque, so the result does not depend on the blend state it is drawn with.
    out_colour = vec4(c.rgb * weight, 1.0);
}
