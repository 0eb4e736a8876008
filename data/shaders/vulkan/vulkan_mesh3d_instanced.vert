#version 450
// vulkan_mesh3d_instanced.vert: the built-in mesh program for instanced draws: each instance
// brings its own model matrix and colour.
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_normal;
layout(location = 2) in vec4 in_colour;
layout(location = 3) in vec2 in_uv;
layout(location = 4) in vec4 in_tangent;
layout(location = 5) in vec4 in_extra;
layout(location = 6) in vec4 in_model0;
layout(location = 7) in vec4 in_model1;
layout(location = 8) in vec4 in_model2;
layout(location = 9) in vec4 in_model3;
layout(location = 10) in vec4 in_instance_colour;

layout(push_constant) uniform Draw {
    mat4 mvp;
    vec4 normal_rows[3];
} draw;

layout(location = 0) out vec3 v_normal;
layout(location = 1) out vec4 v_tangent;
layout(location = 2) out vec4 v_colour;
layout(location = 3) out vec2 v_uv;
layout(location = 4) out vec3 v_clip;

vec3 rows_times(vec3 v) {
    return vec3(dot(draw.normal_rows[0].xyz, v), dot(draw.normal_rows[1].xyz, v),
                dot(draw.normal_rows[2].xyz, v));
}

void main() {
    mat4 model = mat4(in_model0, in_model1, in_model2, in_model3);
    vec4 clip = draw.mvp * (model * vec4(in_position, 1.0));
    gl_Position = clip;
    // The cofactor matrix is the inverse transpose times the determinant: it stays finite for
    // a flattened instance, and the determinant's sign keeps mirrored ones facing out.
    vec3 c0 = model[0].xyz, c1 = model[1].xyz, c2 = model[2].xyz;
    mat3 cofactor = mat3(cross(c1, c2), cross(c2, c0), cross(c0, c1));
    float handed = dot(c0, cross(c1, c2)) < 0.0 ? -1.0 : 1.0;
    v_normal = rows_times(cofactor * in_normal) * handed;
    v_tangent = vec4(rows_times(mat3(model) * in_tangent.xyz), in_tangent.w);
    v_colour = in_colour * in_instance_colour *
               vec4(draw.normal_rows[0].w, draw.normal_rows[1].w, draw.normal_rows[2].w, 1.0);
    v_uv = in_uv;
    v_clip = vec3(clip.x, clip.y, clip.w);
}
