#version 450
// vulkan_2d.vert: the plain 2D program; positions in virtual-screen pixels.
// Built a second time with POINT_SIZE defined, for point lists only (a point's size is undefined
// unless the shader writes it); lines and triangles take the build without, as the Direct3D 12
// layer builds its stages.
layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_colour;

layout(push_constant) uniform Projection {
    mat4 projection;
} pc;

layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_colour;

void main() {
    v_uv = in_uv;
    v_colour = in_colour;
    gl_Position = pc.projection * vec4(in_position, 0.0, 1.0);
#ifdef POINT_SIZE
    gl_PointSize = 1.0;
#endif
}
