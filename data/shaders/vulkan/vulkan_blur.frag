#version 450
// vulkan_blur.frag: one direction of a separable Gaussian blur: nine taps spaced radius / 2
// texels apart along the direction, on premultiplied colour.
layout(set = 0, binding = 0) uniform sampler2D source;

layout(push_constant) uniform Params {
    layout(offset = 64) vec2 texel;
    vec2 direction;
    float radius;
    int premultiplied_source;
    float opacity;
    int premultiplied_output;
} p;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

// Callers give this backend the radius unscaled; OpenGL's caller scales it by 0.45 for its
// programs. The same factor here gives both backends one look.
const float radius_scale = 0.45;

const float weights[5] = float[](0.2270270, 0.1945946, 0.1216216, 0.0540541, 0.0162162);

vec4 fetch(vec2 uv) {
    vec4 c = texture(source, uv);
    if (p.premultiplied_source == 0) c.rgb *= c.a;
    return c;
}

void main() {
    vec2 spacing = p.direction * p.texel * (0.5 * radius_scale * p.radius);
    vec4 sum = fetch(v_uv) * weights[0];
    for (int i = 1; i < 5; ++i) {
        vec2 offset = spacing * float(i);
        sum += (fetch(v_uv + offset) + fetch(v_uv - offset)) * weights[i];
    }
    sum *= p.opacity;
    if (p.premultiplied_output == 0 && sum.a > 0.0) sum.rgb /= sum.a;
    out_colour = sum;
}
