// mesh3d_instanced.vert: the built-in mesh program for instanced draws: each instance brings
// its own model matrix and colour.
#version 430 core

layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec4 aColour;
layout(location = 3) in vec2 aTexCoord;
layout(location = 4) in vec4 aTangent;
layout(location = 5) in vec4 aExtra;
layout(location = 6) in vec4 aModel0;
layout(location = 7) in vec4 aModel1;
layout(location = 8) in vec4 aModel2;
layout(location = 9) in vec4 aModel3;
layout(location = 10) in vec4 aInstanceColour;

uniform mat4 uMvp;
uniform vec4 uNormalRows[3];
uniform vec4 uCameraRight;
uniform vec4 uCameraUp;
uniform vec4 uCameraForward;

out vec3 vNormal;
out vec4 vTangent;
out vec4 vColour;
out vec2 vTexCoord;
out vec3 vRelative;
out float vClipW;

vec3 rows_times(vec3 v) {
    return vec3(dot(uNormalRows[0].xyz, v), dot(uNormalRows[1].xyz, v), dot(uNormalRows[2].xyz, v));
}

void main() {
    mat4 model = mat4(aModel0, aModel1, aModel2, aModel3);
    vec4 clip = uMvp * (model * vec4(aPosition, 1.0));
    gl_Position = clip;
    // The cofactor matrix is the inverse transpose times the determinant: it stays finite for
    // a flattened instance, and the determinant's sign keeps mirrored ones facing out.
    vec3 c0 = model[0].xyz, c1 = model[1].xyz, c2 = model[2].xyz;
    mat3 cofactor = mat3(cross(c1, c2), cross(c2, c0), cross(c0, c1));
    float handed = dot(c0, cross(c1, c2)) < 0.0 ? -1.0 : 1.0;
    vNormal = rows_times(cofactor * aNormal) * handed;
    vTangent = vec4(rows_times(mat3(model) * aTangent.xyz), aTangent.w);
    vColour = aColour * aInstanceColour *
              vec4(uNormalRows[0].w, uNormalRows[1].w, uNormalRows[2].w, 1.0);
    vTexCoord = aTexCoord;
    vRelative = uCameraForward.xyz * clip.w + uCameraRight.xyz * clip.x + uCameraUp.xyz * clip.y;
    vClipW = clip.w;
}
