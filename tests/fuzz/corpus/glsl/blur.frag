// blur.frag: one direction of a separable Gaussian blur: nine taps spaced radius / 2 texels
// apart along the direction, on premultiplied colour.
#version 430 core

in vec2 vTexCoord;

uniform sampler2D source;
uniform int premultipliedSource;
uniform int premultipliedOutput;
uniform float opacity;
uniform vec2 texel;
uniform float radius;
uniform vec2 direction;

out vec4 fragColour;

const float weights[5] = float[](0.2270270, 0.1945946, 0.1216216, 0.0540541, 0.0162162);

vec4 fetch(vec2 uv) {
    vec4 c = texture(source, uv);
    if (premultipliedSource == 0) c.rgb *= c.a;
    return c;
}

void main() {
    vec2 spacing = direction * texel * (0.5 * radius);
    vec4 sum = fetch(vTexCoord) * weights[0];
    for (int i = 1; i < 5; ++i) {
        vec2 offset = spacing * float(i);
        sum += (fetch(vTexCoord + offset) + fetch(vTexCoord - offset)) * weights[i];
    }
    sum *= opacity;
    if (premultipliedOutput == 0 && sum.a > 0.0) sum.rgb /= sum.a;
    fragColour = sum;
}
