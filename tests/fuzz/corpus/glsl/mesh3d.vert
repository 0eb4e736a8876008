// mesh3d.vert: the built-in mesh program: one model matrix per draw, through the draw record.
#version 430 core

layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec4 aColour;
layout(location = 3) in vec2 aTexCoord;
layout(location = 4) in vec4 aTangent;
layout(location = 5) in vec4 aExtra;

uniform mat4 uMvp;
// xyz: rows of the model's inverse transpose; w: the material colour.
uniform vec4 uNormalRows[3];
uniform vec4 uCameraRight;
uniform vec4 uCameraUp;
uniform vec4 uCameraForward;

out vec3 vNormal;
out vec4 vTangent;
out vec4 vColour;
out vec2 vTexCoord;
// World position relative to the camera, rebuilt from clip space and the camera basis.
out vec3 vRelative;
out float vClipW;

vec3 rows_times(vec3 v) {
    return vec3(dot(uNormalRows[0].xyz, v), dot(uNormalRows[1].xyz, v), dot(uNormalRows[2].xyz, v));
}

void main() {
    vec4 clip = uMvp * vec4(aPosition, 1.0);
    gl_Position = clip;
    vNormal = rows_times(aNormal);
    // Tangents follow the surface: the inverse transpose keeps them in the tangent plane's
    // direction closely enough for shading.
    vTangent = vec4(rows_times(aTangent.xyz), aTangent.w);
    vColour = aColour * vec4(uNormalRows[0].w, uNormalRows[1].w, uNormalRows[2].w, 1.0);
    vTexCoord = aTexCoord;
    vRelative = uCameraForward.xyz * clip.w + uCameraRight.xyz * clip.x + uCameraUp.xyz * clip.y;
    vClipW = clip.w;
}
