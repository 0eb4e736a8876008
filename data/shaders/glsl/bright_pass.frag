// bright_pass.frag: keeps what lies above the threshold, ramping up to full strength at white;
// a threshold of 1 keeps nothing.
#version 430 core

in vec2 vTexCoord;

uniform sampler2D source;
uniform float threshold;

out vec4 fragColour;

void main() {
    vec4 c = texture(source, vTexCoord);
    float brightness = max(c.r, max(c.g, c.b));
    float weight = clamp((brightness - threshold) / max(1.0 - threshold, 1.0e-4), 0.0, 1.0);
    // Opaque, so the result does not depend on the blend state it is drawn with.
    fragColour = vec4(c.rgb * weight, 1.0);
}
