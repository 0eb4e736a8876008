// default_2d.vert: the built-in 2D program: positions in pixels through the 2D projection.
#version 430 core

layout(location = 0) in vec2 aPosition;
layout(location = 1) in vec2 aTexCoord;
layout(location = 2) in vec4 aColour;

uniform mat4 uProjection;

out vec2 vTexCoord;
out vec4 vColour;

void main() {
    vTexCoord = aTexCoord;
    vColour = aColour;
    gl_Position = uProjection * vec4(aPosition, 0.0, 1.0);
}
