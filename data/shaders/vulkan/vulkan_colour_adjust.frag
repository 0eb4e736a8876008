#version 450
// vulkan_colour_adjust.frag: exposure, brightness, contrast and saturation, in that order.
layout(set = 0, binding = 0) uniform sampler2D source;

layout(push_constant) uniform Params {
    layout(offset = 64) float brightness;
    float contrast;
    float saturation;
    float exposure;
} p;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

void main() {
    vec4 c = texture(source, v_uv) * v_colour;
    vec3 rgb = c.rgb * exp2(p.exposure) + p.brightness;
    rgb = (rgb - 0.5) * p.contrast + 0.5;
    float grey = dot(rgb, vec3(0.2126, 0.7152, 0.0722));
    rgb = mix(vec3(grey), rgb, p.saturation);
    out_colour = vec4(clamp(rgb, 0.0, 1.0), c.a);
}
