#version 450
// vulkan_terrain.vert: terrain meshes: the first normal row turns the normals, the other two
// carry the terrain parameters.
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_normal;
layout(location = 2) in vec4 in_colour;
layout(location = 3) in vec2 in_uv;
layout(location = 4) in vec4 in_tangent;
layout(location = 5) in vec4 in_extra;

layout(push_constant) uniform Draw {
    mat4 mvp;
    vec4 turn;        // xyz: rotation of the normals about y, as cos, sin, scale
    vec4 terrain[2];  // layer tiling and height range
} draw;

layout(location = 0) out vec3 v_normal;
layout(location = 1) out vec4 v_colour;
layout(location = 2) out vec2 v_uv;
layout(location = 3) out vec4 v_weights;  // layer weights from the vertex's extra data
layout(location = 4) out vec3 v_clip;
layout(location = 5) out vec3 v_position;

void main() {
    vec4 clip = draw.mvp * vec4(in_position, 1.0);
    gl_Position = clip;
    float c = draw.turn.x, s = draw.turn.y;
    if (c == 0.0 && s == 0.0) c = 1.0;
    v_normal = vec3(c * in_normal.x + s * in_normal.z, in_normal.y,
                    -s * in_normal.x + c * in_normal.z);
    v_colour = in_colour;
    v_uv = in_uv;
    v_weights = in_extra;
    v_clip = vec3(clip.x, clip.y, clip.w);
    v_position = in_position;
}
