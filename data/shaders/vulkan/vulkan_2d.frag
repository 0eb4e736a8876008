#version 450
// vulkan_2d.frag: the plain 2D program; the batch texture (white when none) times the colour.
// FLAT_COLOUR: see vulkan_2d.vert.
layout(set = 0, binding = 0) uniform sampler2D batch_texture;

layout(location = 0) in vec2 v_uv;
#ifdef FLAT_COLOUR
layout(location = 1) flat in vec4 v_colour;
#else
layout(location = 1) in vec4 v_colour;
#endif

layout(location = 0) out vec4 out_colour;

void main() {
    out_colour = texture(batch_texture, v_uv) * v_colour;
}
