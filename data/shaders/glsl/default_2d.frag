// default_2d.frag: the built-in 2D program: the texel times the vertex colour.
//
// Built a second time with NORMAL_PASS defined, for the batches of a normal pass only (a branch
// here would cost every pixel of every batch on a software rasteriser, which runs both sides).
// There the vertex alpha is -1, the texel is a normal map (x right, y up, z out of the screen,
// each stored as n * 0.5 + 0.5) and the vertex colour carries how the sprite is turned: red and
// green are 0.5 * mx * cos(angle) + 0.5 and 0.5 * mx * sin(angle) + 0.5 (mx is -1 when mirrored
// horizontally), blue is 1 when the sprite keeps its handedness. The normal is turned the same
// way and written in the same encoding, with the texel's alpha as coverage.
//
// FLAT_COLOUR: see default_2d.vert.
#version 430 core

in vec2 vTexCoord;
#ifdef FLAT_COLOUR
flat in vec4 vColour;
#else
in vec4 vColour;
#endif

uniform sampler2D uTexture;

out vec4 fragColour;

void main() {
    vec4 texel = texture(uTexture, vTexCoord);
#ifdef NORMAL_PASS
    vec3 n = texel.rgb * 2.0 - 1.0;
    float c = vColour.r * 2.0 - 1.0;
    float s = vColour.g * 2.0 - 1.0;
    float keep = vColour.b > 0.5 ? 1.0 : -1.0;
    // The screen's y grows downwards and its angles turn clockwise; the map's y grows up.
    vec2 turned = vec2(c * n.x + keep * s * n.y, -s * n.x + keep * c * n.y);
    fragColour = vec4(vec3(turned, n.z) * 0.5 + 0.5, texel.a);
#else
    fragColour = texel * vColour;
#endif
}
