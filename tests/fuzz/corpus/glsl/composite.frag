// composite.frag: the source with the glow added, scaled by the intensity; premultiplied, so
// the glow also brightens what lies under transparent parts of the source.
#version 430 core

in vec2 vTexCoord;

uniform sampler2D source;
uniform sampler2D bloomTex;
uniform float intensity;

out vec4 fragColour;

void main() {
    vec4 base = texture(source, vTexCoord);
    vec3 glow = texture(bloomTex, vTexCoord).rgb * intensity;
    fragColour = vec4(base.rgb + glow, base.a);
}
