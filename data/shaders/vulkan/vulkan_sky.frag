#version 450
// vulkan_sky.frag: the sky from the camera basis: a zenith-to-horizon gradient, the sun disc and
// a simple cloud cover from the cloud layers.
layout(std140, set = 0, binding = 0) uniform Sky {
    vec4 rows[28];
} sky;

layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_colour;

float hash(vec2 p) { return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453); }

float noise(vec2 p) {
    vec2 i = floor(p), f = fract(p);
    vec2 u = f * f * (3.0 - 2.0 * f);
    return mix(mix(hash(i), hash(i + vec2(1, 0)), u.x), mix(hash(i + vec2(0, 1)), hash(i + 1.0), u.x),
               u.y);
}

void main() {
    vec3 right = sky.rows[0].xyz, up = sky.rows[1].xyz, forward = sky.rows[2].xyz;
    // The negative-height viewport flips y: ndc y points up as in OpenGL.
    vec3 dir = normalize(forward + right * v_ndc.x * sky.rows[0].w + up * v_ndc.y * sky.rows[1].w);
    vec3 world_up = sky.rows[4].xyz;
    vec3 sun = sky.rows[3].xyz;
    float elevation = dot(dir, world_up);

    vec3 zenith = sky.rows[5].rgb, horizon = sky.rows[6].rgb;
    float h = clamp(elevation, 0.0, 1.0);
    vec3 colour = mix(horizon, zenith, pow(h, 0.5));
    if (elevation < 0.0) colour = mix(horizon, sky.rows[10].rgb * horizon, clamp(-elevation * 4.0, 0.0, 1.0));

    vec3 sun_colour = sky.rows[2].w > 0.5 ? sky.rows[11].rgb : vec3(1.0);
    float cos_sun = dot(dir, sun);
    float disc = smoothstep(sky.rows[5].w - 1e-4, sky.rows[5].w, cos_sun);
    colour += sun_colour * (disc * sky.rows[3].w + pow(max(cos_sun, 0.0), 64.0) * 0.25);

    for (int layer = 0; layer < 4; ++layer) {
        vec4 a = sky.rows[12 + 4 * layer];
        vec4 b = sky.rows[13 + 4 * layer];
        if (a.w <= 0.0 || a.y <= 0.0) continue;
        float height = a.x - sky.rows[4].w;
        if (height * elevation <= 1e-4) continue;
        vec3 hit = dir * (height / elevation);
        vec2 uv = (vec2(dot(hit, right), dot(hit, forward)) + b.yz) / (a.w * 64.0);
        float cover = smoothstep(1.0 - a.y, 1.0, noise(uv) * 0.65 + noise(uv * 2.7) * 0.35);
        colour = mix(colour, sun_colour * 0.9, cover * clamp(a.z, 0.0, 1.0));
    }
    out_colour = vec4(colour, 1.0);
}
