#version 450
// vulkan_pixelate.frag: samples the centre of each block of pixelSize pixels.
layout(set = 0, binding = 0) uniform sampler2D source;

layout(push_constant) uniform Params {
    layout(offset = 64) vec2 resolution;
    vec2 pixel_size;
} p;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

void main() {
    vec2 res = max(p.resolution, vec2(1.0));
    vec2 block = max(p.pixel_size, vec2(1.0));
    vec2 uv = (floor(v_uv * res / block) + 0.5) * block / res;
    out_colour = texture(source, uv) * v_colour;
}
