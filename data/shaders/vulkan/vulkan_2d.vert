#version 450
// vulkan_2d.vert: the plain 2D program; positions in virtual-screen pixels.
// With FLAT_COLOUR defined in both stages each primitive takes its colour from one vertex, so
// the rasteriser interpolates only the texture coordinates; the batch uses that build only when
// every primitive has one colour.
layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_colour;

layout(push_constant) uniform Projection {
    mat4 projection;
} pc;

layout(location = 0) out vec2 v_uv;
#ifdef FLAT_COLOUR
layout(location = 1) flat out vec4 v_colour;
#else
layout(location = 1) out vec4 v_colour;
#endif

void main() {
    v_uv = in_uv;
    v_colour = in_colour;
    gl_Position = pc.projection * vec4(in_position, 0.0, 1.0);
    // Vulkan leaves the size of a point undefined unless the shader writes it.
    gl_PointSize = 1.0;
}
