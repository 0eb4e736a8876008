#version 450
// vulkan_2d.frag: the plain 2D program; the batch texture (white when none) times the colour.
// FLAT_COLOUR: see vulkan_2d.vert.
//
// Built a second time with NORMAL_PASS defined, for the batches of a normal pass only (a branch
// here would cost every pixel of every batch on a software rasteriser, which runs both sides).
// There the vertex alpha is -1, the texel is a normal map (x right, y up, z out of the screen,
// each stored as n * 0.5 + 0.5) and the vertex colour carries how the sprite is turned: red and
// green are 0.5 * mx * cos(angle) + 0.5 and 0.5 * mx * sin(angle) + 0.5 (mx is -1 when mirrored
// horizontally), blue is 1 when the sprite keeps its handedness. The normal is turned the same
// way and written in the same encoding, with the texel's alpha as coverage.
layout(set = 0, binding = 0) uniform sampler2D batch_texture;

layout(location = 0) in vec2 v_uv;
#ifdef FLAT_COLOUR
layout(location = 1) flat in vec4 v_colour;
#else
layout(location = 1) in vec4 v_colour;
#endif

layout(location = 0) out vec4 out_colour;

void main() {
    vec4 texel = texture(batch_texture, v_uv);
#ifdef NORMAL_PASS
    vec3 n = texel.rgb * 2.0 - 1.0;
    float c = v_colour.r * 2.0 - 1.0;
    float s = v_colour.g * 2.0 - 1.0;
    float keep = v_colour.b > 0.5 ? 1.0 : -1.0;
    // The screen's y grows downwards and its angles turn clockwise; the map's y grows up.
    vec2 turned = vec2(c * n.x + keep * s * n.y, -s * n.x + keep * c * n.y);
    out_colour = vec4(vec3(turned, n.z) * 0.5 + 0.5, texel.a);
#else
    out_colour = texel * v_colour;
#endif
}
