// terrain.frag: terrain shading from two texture arrays (layer colours and, optionally, layer
// normals) and eight layer records, lit like the built-in meshes: directional light with its
// shadow map, local lights with the local shadow atlas, and fog.
//
// Built as it stands, every feature is chosen per draw by its uniforms; the backend builds it
// per combination of features instead, with SPECIALISED and the features' HAS_ names defined
// after the version line (a software rasteriser runs both sides of every branch: an unused
// macro layer sampled at a tile size of 0.001 cost seconds per draw through its anisotropic
// filter).
#version 430 core

#ifndef SPECIALISED
#define HAS_MACRO
#define HAS_LAYER_NORMALS
#define HAS_SHADOW
#define HAS_LOCAL_LIGHTS
#define HAS_LOCAL_SHADOWS
#define HAS_FOG
#define HAS_NORMAL_STYLE
#endif

in vec3 vPosition;
in vec3 vNormal;
in vec4 vColour;
in vec3 vProjected;
in vec4 vLayers;
in float vClipW;

uniform sampler2D uShadowMap;
uniform sampler2D uLocalShadowMap;
uniform vec4 uShadow;  // mode (0 none, 1 receive), bias, texel, local casters
uniform mat4 uShadowMatrix;
uniform vec4 uCameraPosition;  // w local light count
// 0..63: four per local light; 64..159: face matrices of the local shadow casters.
uniform vec4 uLocals[160];
uniform sampler2DArray uAlbedo;
uniform sampler2DArray uNormals;
// [0]: slope blend start and end (1 - normal.y), slope layer slot, normal flattening (0..1).
// [1]: height blend start and end, height layer slot, texture scale.
uniform vec4 uTerrain[2];
uniform vec4 uTurn;
// Per slot: array layer, variant count (consecutive layers picked per cell), tile size in
// projected units, tiles per variant cell.
uniform vec4 uLayers[8];
// Per slot: average colour, and the distance from which it replaces the texture (0 never).
uniform vec4 uAverage[8];
// Macro variation: array layer (negative: none), tile size, strength; w 1 with a normal array.
uniform vec4 uMacro;
uniform vec4 uPbr;  // on, metallic, roughness, occlusion
uniform float uStyle;
uniform vec4 uLight;        // towards the light, ambient
uniform vec4 uLightColour;  // colour, alpha cutoff
uniform vec4 uFogColour;
uniform vec4 uFogBeta;
uniform vec4 uFogView;

out vec4 fragColour;

float unpack_depth(vec3 rgb) {
    vec3 b = floor(rgb * 255.0 + 0.5);
    return (b.x * 65536.0 + b.y * 256.0 + b.z) / 16777215.0;
}

float shadow_lookup(sampler2D map, vec2 uv, float depth, float bias) {
    if (uv.x < 0.0 || uv.x > 1.0 || uv.y < 0.0 || uv.y > 1.0 || depth > 1.0) return 1.0;
    // Packed depth cannot be filtered: blending the bytes of two texels is no depth at all.
    ivec2 size = textureSize(map, 0);
    ivec2 texel = min(ivec2(uv * vec2(size)), size - 1);
    return depth - bias > unpack_depth(texelFetch(map, texel, 0).rgb) ? 0.0 : 1.0;
}

// Light reaching `world` from the directional map. The 3 x 3 taps reach up to 1.5 texels from
// the fragment, over which a surface at angle theta to the light climbs 1.5 texel tan(theta):
// that is added to the bias (the map's depth range is 2 size texels deep).
float directional_shadow(vec3 world, float ndl) {
    vec4 lp = uShadowMatrix * vec4(world, 1.0);
    vec3 c = lp.xyz / lp.w * 0.5 + 0.5;
    ivec2 size = textureSize(uShadowMap, 0);
    vec2 texel = 1.0 / vec2(size);
    float n = clamp(ndl, 0.1, 1.0);
    float slope = min(sqrt(1.0 - n * n) / n, 10.0);
    float bias = uShadow.y + slope / float(size.x);
    float lit = 0.0;
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
            lit += shadow_lookup(uShadowMap, c.xy + vec2(x, y) * texel, c.z, bias);
    return lit / 9.0;
}

// Faces lie in the atlas at column face mod 3, row 2 slot + face div 3, top row first.
float local_shadow(int slot, vec3 to_fragment, vec3 world) {
    ivec2 size = textureSize(uLocalShadowMap, 0);
    float face_px = float(size.x) / 3.0;
    float rows = max(1.0, floor(float(size.y) / face_px + 0.5));
    int face = 0;
    vec3 a = abs(to_fragment);
    if (uLocals[4 * slot + 1].w < -0.5) {
        if (a.x >= a.y && a.x >= a.z) face = to_fragment.x > 0.0 ? 0 : 1;
        else if (a.y >= a.z) face = to_fragment.y > 0.0 ? 2 : 3;
        else face = to_fragment.z > 0.0 ? 4 : 5;
    }
    int at = 64 + 24 * slot + 4 * face;
    mat4 m = mat4(uLocals[at], uLocals[at + 1], uLocals[at + 2], uLocals[at + 3]);
    vec4 lp = m * vec4(world, 1.0);
    if (lp.w <= 0.0) return 1.0;
    vec3 c = lp.xyz / lp.w * 0.5 + 0.5;
    if (c.x < 0.0 || c.x > 1.0 || c.y < 0.0 || c.y > 1.0) return 1.0;
    float row = float(2 * slot + face / 3);
    vec2 uv = vec2((float(face % 3) + c.x) / 3.0, 1.0 - (row + 1.0 - c.y) / rows);
    return shadow_lookup(uLocalShadowMap, uv, c.z, max(uShadow.y, 0.0015));
}

float hash(vec2 p) {
    p = fract(p * vec2(0.1031, 0.1030));
    p += dot(p, p.yx + 33.33);
    return fract((p.x + p.y) * p.x);
}

// The layer of slot i at projected coordinates p: one of its variants per cell of w tiles.
float variant_layer(int i, vec2 p) {
    vec4 l = uLayers[i];
    float variants = max(1.0, l.y);
    vec2 cell = floor(p / max(1.0, l.w));
    return l.x + min(variants - 1.0, floor(hash(cell) * variants));
}

// Slot i projected along y. Sampled in uniform control flow (every slot, every fragment): the
// implicit derivatives stay defined and the mip level right.
vec4 sample_slot(sampler2DArray arrays, int i) {
    vec2 p = vProjected.xz / max(uLayers[i].z, 0.001);
    return texture(arrays, vec3(p, variant_layer(i, p)));
}

// Slot weights: the vertex's two slots, then the slope and height layers over them.
void slot_mix(vec3 n, out int slots[4], out float weights[4]) {
    slots[0] = clamp(int(vLayers.x + 0.5), 0, 7);
    slots[1] = clamp(int(vLayers.y + 0.5), 0, 7);
    weights[1] = clamp(vLayers.z, 0.0, 1.0);
    weights[0] = 1.0 - weights[1];
    slots[2] = clamp(int(uTerrain[0].z + 0.5), 0, 7);
    slots[3] = clamp(int(uTerrain[1].z + 0.5), 0, 7);
    float slope = uTerrain[0].y > uTerrain[0].x
                      ? smoothstep(uTerrain[0].x, uTerrain[0].y, 1.0 - n.y) : 0.0;
    float height = uTerrain[1].y > uTerrain[1].x
                       ? smoothstep(uTerrain[1].x, uTerrain[1].y, vPosition.y) : 0.0;
    weights[0] *= (1.0 - slope) * (1.0 - height);
    weights[1] *= (1.0 - slope) * (1.0 - height);
    weights[2] = slope * (1.0 - height);
    weights[3] = height;
}

void main() {
    float nlen = length(vNormal);
    vec3 n = nlen > 1e-8 ? vNormal / nlen : vec3(0.0, 1.0, 0.0);
    if (!gl_FrontFacing) n = -n;

    int slots[4];
    float weights[4];
    slot_mix(n, slots, weights);
    vec3 albedo = vec3(0.0);
    vec3 bent = vec3(0.0);
    for (int k = 0; k < 4; ++k) {
        int i = slots[k];
        vec3 c = sample_slot(uAlbedo, i).rgb;
        float far_start = uAverage[i].w;
        if (far_start > 0.0)
            c = mix(c, uAverage[i].rgb, smoothstep(0.5 * far_start, far_start, vClipW));
        albedo += weights[k] * c;
#ifdef HAS_LAYER_NORMALS
        // Tangent space of the projection: x along x, y along z; unit 1 holds the albedo array
        // when there are no layer normals, and the sample goes unused.
        vec3 m = sample_slot(uNormals, i).xyz * 2.0 - 1.0;
        bent += weights[k] * vec3(m.x, m.z, m.y);
#endif
    }
#ifdef HAS_MACRO
    if (uMacro.x >= 0.0) {
        vec3 macro = texture(uAlbedo, vec3(vProjected.xz / max(uMacro.y, 0.001), uMacro.x)).rgb;
        albedo *= mix(vec3(1.0), 2.0 * macro, clamp(uMacro.z, 0.0, 1.0));
    }
#endif
    albedo *= vColour.rgb;
#ifdef HAS_LAYER_NORMALS
    if (uMacro.w > 0.5 && dot(bent, bent) > 1e-8) {
        vec3 detail = normalize(bent);
        n = normalize(mix(detail, n, clamp(uTerrain[0].w, 0.0, 1.0)));
    }
#else
    // The flag is 0 without layer normals and the mesh normal stands.
    if (uMacro.w > 0.5) n = normalize(n);
#endif

    vec3 world = vPosition;
    float occlusion = uPbr.x > 0.5 ? uPbr.w : 1.0;
    float diffuse_share = uPbr.x > 0.5 ? 1.0 - 0.96 * clamp(uPbr.y, 0.0, 1.0) : 1.0;
    float ndl = max(dot(n, uLight.xyz), 0.0);
#ifdef HAS_SHADOW
    float sun = uShadow.x > 0.5 ? directional_shadow(world, ndl) : 1.0;
#else
    float sun = 1.0;
#endif
    vec3 light = vec3(uLight.w * occlusion) + ndl * uLightColour.rgb * sun * diffuse_share;
    vec3 colour = albedo * light;

#ifdef HAS_LOCAL_LIGHTS
    int count = int(uCameraPosition.w);
    for (int i = 0; i < count && i < 16; ++i) {
        vec4 p = uLocals[4 * i];
        vec4 c = uLocals[4 * i + 1];
        vec4 d = uLocals[4 * i + 2];
        vec4 s = uLocals[4 * i + 3];
        vec3 to_light = p.xyz - world;
        float dist = length(to_light);
        if (dist >= p.w || dist < 1e-6) continue;
        vec3 l = to_light / dist;
        float fall = 1.0 - dist / p.w;
        float attenuation = fall * fall;
        if (c.w > -0.5) attenuation *= clamp((dot(-l, d.xyz) - c.w) * d.w, 0.0, 1.0);
#ifdef HAS_LOCAL_SHADOWS
        if (s.x > -0.5 && uShadow.w > 0.5) attenuation *= local_shadow(int(s.x), -to_light, world);
#endif
        colour += albedo * c.rgb * max(dot(n, l), 0.0) * attenuation * diffuse_share;
    }
#endif

#ifdef HAS_FOG
    if (dot(uFogBeta.xyz, vec3(1.0)) > 0.0) {
        vec2 ndc = gl_FragCoord.xy * uFogView.zw * 2.0 - 1.0;
        float dist = length(vec3(ndc.x * uFogView.x, ndc.y * uFogView.y, 1.0)) * vClipW;
        colour = mix(uFogColour.rgb, colour, exp(-uFogBeta.xyz * dist));
    }
#endif
#ifdef HAS_NORMAL_STYLE
    // Style 1 shows the shading normals; wireframe is drawn by the backend.
    if (uStyle > 0.5 && uStyle < 1.5) colour = n * 0.5 + 0.5;
#endif
    fragColour = vec4(colour, 1.0);
}
