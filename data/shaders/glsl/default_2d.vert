// default_2d.vert: the built-in 2D program: positions in pixels through the 2D projection.
//
// With FLAT_COLOUR defined in both stages each primitive takes its colour from one vertex, so
// no colour is interpolated for every pixel; the backend draws with that build while every
// submission in a batch carries one colour (the picture is then the same), else with the plain.
#version 430 core

layout(location = 0) in vec2 aPosition;
layout(location = 1) in vec2 aTexCoord;
layout(location = 2) in vec4 aColour;

uniform mat4 uProjection;

out vec2 vTexCoord;
#ifdef FLAT_COLOUR
flat out vec4 vColour;
#else
out vec4 vColour;
#endif

void main() {
    vTexCoord = aTexCoord;
    vColour = aColour;
    // The 2D projection only scales and offsets x and y (z is 0, w 1), and a software rasteriser
    // runs this per vertex: the four terms that can be non-zero are all that is computed.
    gl_Position = vec4(aPosition * vec2(uProjection[0][0], uProjection[1][1]) + uProjection[3].xy,
                       0.0, 1.0);
}
