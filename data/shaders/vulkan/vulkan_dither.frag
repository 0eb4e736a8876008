#version 450
// vulkan_dither.frag: ordered 4x4 Bayer dithering down to `levels` levels per channel.
layout(set = 0, binding = 0) uniform sampler2D source;

layout(push_constant) uniform Params {
    layout(offset = 64) vec2 resolution;
    float pixel_size;
    float levels;
} p;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

const float bayer[16] = float[](0.0, 8.0, 2.0, 10.0, 12.0, 4.0, 14.0, 6.0,
                                3.0, 11.0, 1.0, 9.0, 15.0, 7.0, 13.0, 5.0);

void main() {
    vec2 res = max(p.resolution, vec2(1.0));
    float size = max(p.pixel_size, 1.0);
    vec2 cell = floor(v_uv * res / size);
    vec2 uv = (cell + 0.5) * size / res;
    vec4 c = texture(source, uv) * v_colour;
    ivec2 at = ivec2(mod(cell, 4.0));
    float threshold = (bayer[at.y * 4 + at.x] + 0.5) / 16.0 - 0.5;
    float steps = max(p.levels - 1.0, 1.0);
    vec3 rgb = floor(c.rgb * steps + 0.5 + threshold) / steps;
    out_colour = vec4(clamp(rgb, 0.0, 1.0), c.a);
}
