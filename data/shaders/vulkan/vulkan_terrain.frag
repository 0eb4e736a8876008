#version 450
// vulkan_terrain.frag: terrain shading from two texture arrays (layer colours and, optionally,
// layer normals) and eight layer records, lit like the built-in meshes: directional light with
// its shadow map, local lights with the local shadow atlas, and fog.
//
// Each feature is also a specialisation constant, all on unless a pipeline sets them: the
// renderer makes one pipeline per combination of features its draws use, and the driver folds
// the branches of the features a draw lacks away (a software rasteriser would run them for
// every pixel). Their order is that of the OpenGL program's HAS_ names.
layout(constant_id = 0) const bool HAS_MACRO = true;
layout(constant_id = 1) const bool HAS_LAYER_NORMALS = true;
layout(constant_id = 2) const bool HAS_SHADOW = true;
layout(constant_id = 3) const bool HAS_LOCAL_LIGHTS = true;
layout(constant_id = 4) const bool HAS_LOCAL_SHADOWS = true;
layout(constant_id = 5) const bool HAS_FOG = true;
layout(constant_id = 6) const bool HAS_NORMAL_STYLE = true;
layout(set = 0, binding = 0) uniform sampler2DArray albedo_arrays;
layout(set = 1, binding = 0) uniform sampler2DArray normal_arrays;
layout(set = 4, binding = 0) uniform sampler2D shadow_map;
layout(set = 5, binding = 0) uniform sampler2D local_shadow_map;

// The draw's block in the frame's ring; only the counts it carries say how much of it is this
// draw's.
layout(std140, set = 2, binding = 0) uniform Environment {
    vec4 light_colour;  // colour, alpha cut-off
    vec4 fog_colour;
    vec4 fog_beta;
    vec4 fog_view;
    // Per slot: array layer, variant count, tile size in projected units, tiles per variant.
    vec4 layers[8];
    // Per slot: average colour, and the distance from which it replaces the texture (0 never).
    vec4 averages[8];
    // Macro variation: array layer (negative: none), tile size, strength; w 1 with normals.
    vec4 macro;
    vec4 terrain_row;   // xyz: the slope record; w: local light count
    vec4 shadow;        // mode (0 none, 1 receive), bias, texel, local casters
    mat4 shadow_matrix;
    vec4 pbr;           // on, metallic, roughness; w: the render style
    vec4 locals[64];    // four per local light
    mat4 faces[24];     // six per local shadow caster
} env;

layout(push_constant) uniform Light {
    layout(offset = 112) vec4 light;  // towards the light, ambient
} pc;

layout(location = 0) in vec3 v_position;
layout(location = 1) in vec3 v_normal;
layout(location = 2) in vec4 v_colour;
layout(location = 3) in vec3 v_projected;
layout(location = 4) in vec4 v_layers;
layout(location = 5) in float v_clip_w;
layout(location = 6) flat in vec4 v_slope;
layout(location = 7) flat in vec4 v_height;

layout(location = 0) out vec4 out_colour;

float unpack_depth(vec3 rgb) {
    vec3 b = floor(rgb * 255.0 + 0.5);
    return (b.x * 65536.0 + b.y * 256.0 + b.z) / 16777215.0;
}

float shadow_lookup(sampler2D map, vec2 uv, float depth, float bias) {
    if (uv.x < 0.0 || uv.x > 1.0 || uv.y < 0.0 || uv.y > 1.0 || depth > 1.0) return 1.0;
    // Vulkan targets hold their top row first: clip y +1 is texture row 0.
    uv.y = 1.0 - uv.y;
    // Packed depth cannot be filtered: blending the bytes of two texels is no depth at all.
    ivec2 size = textureSize(map, 0);
    ivec2 texel = min(ivec2(uv * vec2(size)), size - 1);
    return depth - bias > unpack_depth(texelFetch(map, texel, 0).rgb) ? 0.0 : 1.0;
}

// Light reaching `world` from the directional map. The 3 x 3 taps reach up to 1.5 texels from
// the fragment, over which a surface at angle theta to the light climbs 1.5 texel tan(theta):
// that is added to the bias (the map's depth range is 2 size texels deep).
float directional_shadow(vec3 world, float ndl) {
    vec4 lp = env.shadow_matrix * vec4(world, 1.0);
    vec3 c = lp.xyz / lp.w * 0.5 + 0.5;
    ivec2 size = textureSize(shadow_map, 0);
    vec2 texel = 1.0 / vec2(size);
    float n = clamp(ndl, 0.1, 1.0);
    float slope = min(sqrt(1.0 - n * n) / n, 10.0);
    float bias = env.shadow.y + slope / float(size.x);
    float lit = 0.0;
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
            lit += shadow_lookup(shadow_map, c.xy + vec2(x, y) * texel, c.z, bias);
    return lit / 9.0;
}

// Faces lie in the atlas at column face mod 3, row 2 slot + face div 3, top row first.
float local_shadow(int slot, vec3 to_fragment, vec3 world) {
    ivec2 size = textureSize(local_shadow_map, 0);
    float face_px = float(size.x) / 3.0;
    float rows = max(1.0, floor(float(size.y) / face_px + 0.5));
    int face = 0;
    vec3 a = abs(to_fragment);
    if (env.locals[4 * slot + 1].w < -0.5) {
        if (a.x >= a.y && a.x >= a.z) face = to_fragment.x > 0.0 ? 0 : 1;
        else if (a.y >= a.z) face = to_fragment.y > 0.0 ? 2 : 3;
        else face = to_fragment.z > 0.0 ? 4 : 5;
    }
    vec4 lp = env.faces[6 * slot + face] * vec4(world, 1.0);
    if (lp.w <= 0.0) return 1.0;
    vec3 c = lp.xyz / lp.w * 0.5 + 0.5;
    if (c.x < 0.0 || c.x > 1.0 || c.y < 0.0 || c.y > 1.0) return 1.0;
    float row = float(2 * slot + face / 3);
    vec2 uv = vec2((float(face % 3) + c.x) / 3.0, 1.0 - (row + 1.0 - c.y) / rows);
    return shadow_lookup(local_shadow_map, uv, c.z, max(env.shadow.y, 0.0015));
}

float hash(vec2 p) {
    p = fract(p * vec2(0.1031, 0.1030));
    p += dot(p, p.yx + 33.33);
    return fract((p.x + p.y) * p.x);
}

// The layer of slot i at projected coordinates p: one of its variants per cell of w tiles.
float variant_layer(int i, vec2 p) {
    vec4 l = env.layers[i];
    float variants = max(1.0, l.y);
    vec2 cell = floor(p / max(1.0, l.w));
    return l.x + min(variants - 1.0, floor(hash(cell) * variants));
}

// Slot i projected along y. Sampled in uniform control flow (every slot, every fragment): the
// implicit derivatives stay defined and the mip level right.
vec4 sample_slot(sampler2DArray arrays, int i) {
    vec2 p = v_projected.xz / max(env.layers[i].z, 0.001);
    return texture(arrays, vec3(p, variant_layer(i, p)));
}

// Slot weights: the vertex's two slots, then the slope and height layers over them.
void slot_mix(vec3 n, out int slots[4], out float weights[4]) {
    slots[0] = clamp(int(v_layers.x + 0.5), 0, 7);
    slots[1] = clamp(int(v_layers.y + 0.5), 0, 7);
    weights[1] = clamp(v_layers.z, 0.0, 1.0);
    weights[0] = 1.0 - weights[1];
    slots[2] = clamp(int(v_slope.z + 0.5), 0, 7);
    slots[3] = clamp(int(v_height.z + 0.5), 0, 7);
    float slope = v_slope.y > v_slope.x
                      ? smoothstep(v_slope.x, v_slope.y, 1.0 - n.y) : 0.0;
    float height = v_height.y > v_height.x
                       ? smoothstep(v_height.x, v_height.y, v_position.y) : 0.0;
    weights[0] *= (1.0 - slope) * (1.0 - height);
    weights[1] *= (1.0 - slope) * (1.0 - height);
    weights[2] = slope * (1.0 - height);
    weights[3] = height;
}

void main() {
    float nlen = length(v_normal);
    vec3 n = nlen > 1e-8 ? v_normal / nlen : vec3(0.0, 1.0, 0.0);
    if (!gl_FrontFacing) n = -n;

    int slots[4];
    float weights[4];
    slot_mix(n, slots, weights);
    vec3 albedo = vec3(0.0);
    vec3 bent = vec3(0.0);
    for (int k = 0; k < 4; ++k) {
        int i = slots[k];
        vec3 c = sample_slot(albedo_arrays, i).rgb;
        float far_start = env.averages[i].w;
        if (far_start > 0.0)
            c = mix(c, env.averages[i].rgb, smoothstep(0.5 * far_start, far_start, v_clip_w));
        albedo += weights[k] * c;
        // Tangent space of the projection: x along x, y along z; unit 1 holds the albedo array
        // when there are no layer normals, and the sample goes unused.
        if (HAS_LAYER_NORMALS) {
            vec3 m = sample_slot(normal_arrays, i).xyz * 2.0 - 1.0;
            bent += weights[k] * vec3(m.x, m.z, m.y);
        }
    }
    if (HAS_MACRO && env.macro.x >= 0.0) {
        vec3 macro = texture(albedo_arrays, vec3(v_projected.xz / max(env.macro.y, 0.001), env.macro.x)).rgb;
        albedo *= mix(vec3(1.0), 2.0 * macro, clamp(env.macro.z, 0.0, 1.0));
    }
    albedo *= v_colour.rgb;
    if (HAS_LAYER_NORMALS && env.macro.w > 0.5 && dot(bent, bent) > 1e-8) {
        vec3 detail = normalize(bent);
        n = normalize(mix(detail, n, clamp(v_slope.w, 0.0, 1.0)));
    }

    vec3 world = v_position;
    // The terrain block carries the PBR factors without occlusion.
    float occlusion = 1.0;
    float diffuse_share = env.pbr.x > 0.5 ? 1.0 - 0.96 * clamp(env.pbr.y, 0.0, 1.0) : 1.0;
    float ndl = max(dot(n, pc.light.xyz), 0.0);
    float sun = HAS_SHADOW && env.shadow.x > 0.5 ? directional_shadow(world, ndl) : 1.0;
    vec3 light = vec3(pc.light.w * occlusion) + ndl * env.light_colour.rgb * sun * diffuse_share;
    vec3 colour = albedo * light;

    if (HAS_LOCAL_LIGHTS) {
        int count = int(env.terrain_row.w);
        for (int i = 0; i < count && i < 16; ++i) {
            vec4 p = env.locals[4 * i];
            vec4 c = env.locals[4 * i + 1];
            vec4 d = env.locals[4 * i + 2];
            vec4 s = env.locals[4 * i + 3];
            vec3 to_light = p.xyz - world;
            float dist = length(to_light);
            if (dist >= p.w || dist < 1e-6) continue;
            vec3 l = to_light / dist;
            float fall = 1.0 - dist / p.w;
            float attenuation = fall * fall;
            if (c.w > -0.5) attenuation *= clamp((dot(-l, d.xyz) - c.w) * d.w, 0.0, 1.0);
            // Only the casters this draw's block holds face matrices for.
            if (HAS_LOCAL_SHADOWS && s.x > -0.5 && env.shadow.w > 0.5 &&
                int(s.x) < min(int(env.shadow.w), 4))
                attenuation *= local_shadow(int(s.x), -to_light, world);
            colour += albedo * c.rgb * max(dot(n, l), 0.0) * attenuation * diffuse_share;
        }
    }

    if (HAS_FOG && dot(env.fog_beta.xyz, vec3(1.0)) > 0.0) {
        vec2 ndc = gl_FragCoord.xy * env.fog_view.zw * 2.0 - 1.0;
        float dist = length(vec3(ndc.x * env.fog_view.x, ndc.y * env.fog_view.y, 1.0)) * v_clip_w;
        colour = mix(env.fog_colour.rgb, colour, exp(-env.fog_beta.xyz * dist));
    }
    // Style 1 shows the shading normals; wireframe is drawn by the backend.
    float style = env.pbr.w;
    if (HAS_NORMAL_STYLE && style > 0.5 && style < 1.5) colour = n * 0.5 + 0.5;
    out_colour = vec4(colour, 1.0);
}
