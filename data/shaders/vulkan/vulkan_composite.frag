#version 450
// vulkan_composite.frag: the source with the glow added, scaled by the intensity; premultiplied,
// so the glow also brightens what lies under transparent parts of the source.
layout(set = 0, binding = 0) uniform sampler2D source;
layout(set = 0, binding = 1) uniform sampler2D bloom;

layout(push_constant) uniform Params {
    layout(offset = 64) float intensity;
} p;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

// Callers give this backend the intensity unscaled; OpenGL's caller scales it by 0.12 for its
// programs. The same factor here gives both backends one look.
const float intensity_scale = 0.12;

void main() {
    vec4 base = texture(source, v_uv);
    vec3 glow = texture(bloom, v_uv).rgb * (p.intensity * intensity_scale);
    out_colour = vec4(base.rgb + glow, base.a);
}
