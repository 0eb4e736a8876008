#version 450
// vulkan_mesh3d.vert: the built-in mesh program: one model matrix per draw, through the push
// block (the matrix's depth row already remapped to Vulkan's 0..w).
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_normal;
layout(location = 2) in vec4 in_colour;
layout(location = 3) in vec2 in_uv;
layout(location = 4) in vec4 in_tangent;
layout(location = 5) in vec4 in_extra;

layout(push_constant) uniform Draw {
    mat4 mvp;
    // xyz: rows of the model's inverse transpose; w: the material colour.
    vec4 normal_rows[3];
} draw;

layout(location = 0) out vec3 v_normal;
layout(location = 1) out vec4 v_tangent;
layout(location = 2) out vec4 v_colour;
layout(location = 3) out vec2 v_uv;
// Clip x, y and w: the fragment stage rebuilds the camera-relative position from the camera
// basis, which only its environment block carries.
layout(location = 4) out vec3 v_clip;

vec3 rows_times(vec3 v) {
    return vec3(dot(draw.normal_rows[0].xyz, v), dot(draw.normal_rows[1].xyz, v),
                dot(draw.normal_rows[2].xyz, v));
}

void main() {
    vec4 clip = draw.mvp * vec4(in_position, 1.0);
    gl_Position = clip;
    v_normal = rows_times(in_normal);
    v_tangent = vec4(rows_times(in_tangent.xyz), in_tangent.w);
    v_colour = in_colour *
               vec4(draw.normal_rows[0].w, draw.normal_rows[1].w, draw.normal_rows[2].w, 1.0);
    v_uv = in_uv;
    v_clip = vec3(clip.x, clip.y, clip.w);
}
