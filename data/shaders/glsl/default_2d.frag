// default_2d.frag: the built-in 2D program: the texel times the vertex colour.
#version 430 core

in vec2 vTexCoord;
in vec4 vColour;

uniform sampler2D uTexture;

out vec4 fragColour;

void main() {
    fragColour = texture(uTexture, vTexCoord) * vColour;
}
