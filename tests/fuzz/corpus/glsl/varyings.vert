#version 450
layout(location = 0) out vec2 a;
smooth out vec4 b; out float c;
in vec2 position; layout(location = 1) in vec2 uv; in vec4 colour;
uniform highp float scale; uniform int counts[70000];
struct S { uniform float no; };
void main() { gl_Position = vec4(position * scale, 0.0, 1.0); }
}}
uniform float after;
