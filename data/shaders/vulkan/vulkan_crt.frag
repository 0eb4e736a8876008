#version 450
// vulkan_crt.frag: curved screen, scan lines and a dark border outside the curved picture.
layout(set = 0, binding = 0) uniform sampler2D source;

layout(push_constant) uniform Params {
    layout(offset = 64) vec2 resolution;
    float pixel_size;
    float scanline_strength;
    float curvature;
} p;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

void main() {
    vec2 c = v_uv * 2.0 - 1.0;
    c *= 1.0 + p.curvature * dot(c, c) * 0.25;
    vec2 uv = c * 0.5 + 0.5;
    if (uv.x < 0.0 || uv.x > 1.0 || uv.y < 0.0 || uv.y > 1.0) {
        out_colour = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    vec4 colour = texture(source, uv) * v_colour;
    float line = uv.y * max(p.resolution.y, 1.0) / max(p.pixel_size, 1.0);
    float scan = 1.0 - p.scanline_strength * (0.5 - 0.5 * cos(line * 6.2831853));
    out_colour = vec4(colour.rgb * scan, colour.a);
}
