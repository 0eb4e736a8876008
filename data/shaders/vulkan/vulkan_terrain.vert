#version 450
// vulkan_terrain.vert: terrain meshes. Their positions are world positions (a terrain is drawn
// with the identity model matrix: the push block carries terrain values where a mesh has its
// normal rows), and texture coordinates come from projecting them, not from the vertex uv.
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_normal;
layout(location = 2) in vec4 in_colour;
layout(location = 3) in vec2 in_uv;
layout(location = 4) in vec4 in_tangent;
// x primary layer slot (0..7), y secondary slot, z weight of the secondary slot.
layout(location = 5) in vec4 in_extra;

layout(push_constant) uniform Draw {
    mat4 mvp;
    // [0] xyz: rotation of the texture projection about y (radians), its x and z offsets.
    // [1]: slope blend start and end, slope layer slot, normal flattening.
    // [2]: height blend start and end, height layer slot, the scale of every texture coordinate.
    vec4 rows[3];
} draw;

layout(location = 0) out vec3 v_position;
layout(location = 1) out vec3 v_normal;
layout(location = 2) out vec4 v_colour;
layout(location = 3) out vec3 v_projected;  // x and z: rotated, offset and scaled; y: height
layout(location = 4) out vec4 v_layers;
layout(location = 5) out float v_clip_w;
// The slope and height records, which only the vertex stage's push block carries.
layout(location = 6) flat out vec4 v_slope;
layout(location = 7) flat out vec4 v_height;

void main() {
    vec4 clip = draw.mvp * vec4(in_position, 1.0);
    gl_Position = clip;
    v_position = in_position;
    v_normal = in_normal;
    v_colour = in_colour;
    vec4 turn = vec4(draw.rows[0].xyz, draw.rows[2].w);
    float c = cos(turn.x), s = sin(turn.x);
    vec2 xz = vec2(c * in_position.x - s * in_position.z, s * in_position.x + c * in_position.z);
    v_projected = vec3(xz.x + turn.y, in_position.y, xz.y + turn.z) * turn.w;
    v_layers = in_extra;
    v_clip_w = clip.w;
    v_slope = draw.rows[1];
    v_height = draw.rows[2];
}
