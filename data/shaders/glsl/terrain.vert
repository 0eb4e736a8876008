// terrain.vert: terrain meshes. Their positions are world positions (a terrain is drawn with the
// identity model matrix: the draw record carries terrain values where a mesh has its normal
// rows), and texture coordinates come from projecting them, not from the vertex uv.
#version 430 core

layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec4 aColour;
layout(location = 3) in vec2 aTexCoord;
layout(location = 4) in vec4 aTangent;
// x primary layer slot (0..7), y secondary slot, z weight of the secondary slot.
layout(location = 5) in vec4 aExtra;

uniform mat4 uMvp;
// x rotation of the texture projection about y (radians), y and z its offset in x and z,
// w the scale of every texture coordinate.
uniform vec4 uTurn;

out vec3 vPosition;
out vec3 vNormal;
out vec4 vColour;
out vec3 vProjected;  // x and z: rotated, offset and scaled position; y: height, scaled
out vec4 vLayers;
out float vClipW;

void main() {
    vec4 clip = uMvp * vec4(aPosition, 1.0);
    gl_Position = clip;
    vPosition = aPosition;
    vNormal = aNormal;
    vColour = aColour;
    float c = cos(uTurn.x), s = sin(uTurn.x);
    vec2 xz = vec2(c * aPosition.x - s * aPosition.z, s * aPosition.x + c * aPosition.z);
    vProjected = vec3(xz.x + uTurn.y, aPosition.y, xz.y + uTurn.z) * uTurn.w;
    vLayers = aExtra;
    vClipW = clip.w;
}
