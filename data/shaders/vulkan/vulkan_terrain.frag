#version 450
// vulkan_terrain.frag: terrain shading from two texture arrays: up to eight layers blended by
// the vertex weights (layers 0 to 3) and by height (layers 4 to 7), lit by the sun and fogged.
layout(set = 0, binding = 0) uniform sampler2DArray albedo;
layout(set = 1, binding = 0) uniform sampler2DArray normals;
layout(set = 4, binding = 0) uniform sampler2D shadow_map;
layout(set = 5, binding = 0) uniform sampler2D local_shadow_map;

layout(std140, set = 2, binding = 0) uniform Environment {
    vec4 light_colour;  // colour, alpha cut-off
    vec4 fog_colour;
    vec4 fog_beta;
    vec4 fog_view;
    vec4 layers[8];     // tiling, height low, height high, layer in the arrays
    vec4 averages[8];   // the layer's average colour, used far away
    vec4 macro;         // xyz macro variation; w: 1 with a normal array
    vec4 terrain_row;   // xyz: the second terrain row; w: local light count
    vec4 shadow;
    mat4 shadow_matrix;
    vec4 pbr;           // xyz factors; w: the render style
    vec4 locals[64];
} env;

layout(push_constant) uniform Light {
    layout(offset = 112) vec4 light;  // towards the light, ambient
} pc;

layout(location = 0) in vec3 v_normal;
layout(location = 1) in vec4 v_colour;
layout(location = 2) in vec2 v_uv;
layout(location = 3) in vec4 v_weights;
layout(location = 4) in vec3 v_clip;
layout(location = 5) in vec3 v_position;

layout(location = 0) out vec4 out_colour;

vec4 layer_colour(int i, float distance) {
    vec4 l = env.layers[i];
    vec2 uv = v_uv * max(l.x, 1e-4);
    vec4 near = texture(albedo, vec3(uv, l.w));
    float far = clamp(distance / 400.0, 0.0, 1.0);
    return mix(near, env.averages[i], far * env.averages[i].a);
}

void main() {
    float distance = v_clip.z;
    vec4 weights = max(v_weights, vec4(0.0));
    float total = dot(weights, vec4(1.0));
    vec4 colour = vec4(0.0);
    if (total > 1e-5) {
        for (int i = 0; i < 4; ++i) colour += layer_colour(i, distance) * (weights[i] / total);
    } else {
        colour = layer_colour(0, distance);
    }
    for (int i = 4; i < 8; ++i) {
        vec4 l = env.layers[i];
        if (l.z <= l.y) continue;
        float h = smoothstep(l.y, l.z, v_position.y);
        colour = mix(colour, layer_colour(i, distance), h);
    }
    colour *= v_colour;
    colour.rgb *= 1.0 + (env.macro.x - 0.5) * env.macro.y;
    if (colour.a < env.light_colour.w) discard;

    vec3 n = normalize(length(v_normal) > 1e-8 ? v_normal : vec3(0.0, 1.0, 0.0));
    if (env.macro.w > 0.5) {
        vec3 m = texture(normals, vec3(v_uv * max(env.layers[0].x, 1e-4), env.layers[0].w)).xyz;
        m = m * 2.0 - 1.0;
        n = normalize(n + vec3(m.x, 0.0, m.y) * 0.5);
    }
    float ndl = max(dot(n, pc.light.xyz), 0.0);
    vec3 lit = colour.rgb * (vec3(pc.light.w) + ndl * env.light_colour.rgb);

    if (dot(env.fog_beta.xyz, vec3(1.0)) > 0.0) {
        vec2 ndc = gl_FragCoord.xy * env.fog_view.zw * 2.0 - 1.0;
        float d = length(vec3(ndc.x * env.fog_view.x, ndc.y * env.fog_view.y, 1.0)) * v_clip.z;
        lit = mix(env.fog_colour.rgb, lit, exp(-env.fog_beta.xyz * d));
    }
    float style = env.pbr.w;
    if (style > 0.5 && style < 1.5) lit = n * 0.5 + 0.5;
    out_colour = vec4(lit, colour.a);
}
