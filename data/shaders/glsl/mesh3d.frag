// mesh3d.frag: shading of both built-in mesh programs: base colour, directional light with its
// shadow map, local lights, metallic-roughness, fog, and the depth output of shadow casters.
//
// Built as it stands, every feature is chosen per draw by its uniforms. The backend builds it
// once per combination of features its draws use instead, with SPECIALISED and the features'
// HAS_ names defined after the version line: a software rasteriser runs both sides of every
// branch for every pixel, so the features a draw lacks would cost it all the same.
#version 430 core

#ifndef SPECIALISED
#define HAS_TEXTURE
#define HAS_ALPHA_CUTOFF
#define HAS_SHADOW_CASTER
#define HAS_SHADOW
#define HAS_PBR
#define HAS_LOCAL_LIGHTS
#define HAS_LOCAL_SHADOWS
#define HAS_FOG
#define HAS_NORMAL_STYLE
#define HAS_NORMAL_MAP
#endif

in vec3 vNormal;
in vec4 vTangent;
in vec4 vColour;
in vec2 vTexCoord;
in vec3 vRelative;
in float vClipW;

uniform sampler2D uTexture;
uniform sampler2D uNormalMap;
uniform sampler2D uMaterial;
uniform sampler2D uShadowMap;
uniform sampler2D uLocalShadowMap;
uniform vec4 uNormalTexel;  // the texel of a one-texel normal map

uniform vec4 uShadow;  // mode (0 none, 1 receive, 2 caster), bias, texel, local casters
uniform mat4 uShadowMatrix;
uniform vec4 uPbr;       // on, metallic, roughness, occlusion
uniform float uStyle;
uniform vec4 uEmissive;  // xyz emitted colour, w blended alpha (0 when opaque)
uniform vec4 uCameraPosition;  // w local light count
// 0..63: four per local light; 64..159: face matrices of the local shadow casters.
uniform vec4 uLocals[160];
uniform vec4 uLight;        // towards the light, ambient
uniform vec4 uLightColour;  // colour, alpha cutoff
uniform vec4 uFogColour;
uniform vec4 uFogBeta;
uniform vec4 uFogView;  // aspect * t, t, 1 / width, 1 / height

out vec4 fragColour;

vec3 pack_depth(float depth) {
    float d = clamp(depth, 0.0, 1.0) * 16777215.0;
    float hi = floor(d / 65536.0);
    float mid = floor((d - hi * 65536.0) / 256.0);
    float lo = d - hi * 65536.0 - mid * 256.0;
    return vec3(hi, mid, lo) / 255.0;
}

float unpack_depth(vec3 rgb) {
    vec3 b = floor(rgb * 255.0 + 0.5);
    return (b.x * 65536.0 + b.y * 256.0 + b.z) / 16777215.0;
}

// Light reaching `coords` (0..1 in the map's texture space, z the depth there).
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

// Light reaching `world` from local caster `slot`, whose faces lie in the atlas at column
// face mod 3, row 2 slot + face div 3, top row first.
float local_shadow(int slot, vec3 to_fragment, vec3 world) {
    ivec2 size = textureSize(uLocalShadowMap, 0);
    float face_px = float(size.x) / 3.0;
    float rows = max(1.0, floor(float(size.y) / face_px + 0.5));
    int face = 0;
    vec3 a = abs(to_fragment);
    // Spot lights have one face; point lights pick the cube face of the major axis.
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

void main() {
#ifdef HAS_TEXTURE
    vec4 base = texture(uTexture, vTexCoord) * vColour;
#else
    vec4 base = vColour;  // the white texture's texel is 1
#endif
    if (uEmissive.w > 0.0) base.a *= uEmissive.w;
#ifdef HAS_ALPHA_CUTOFF
    if (base.a < uLightColour.w) discard;
#endif

#ifdef HAS_SHADOW_CASTER
    if (uShadow.x > 1.5) {
        fragColour = vec4(pack_depth(gl_FragCoord.z), 1.0);
        return;
    }
#endif

    float nlen = length(vNormal);
    vec3 n = nlen > 1e-8 ? vNormal / nlen : vec3(0.0, 0.0, 1.0);
    if (!gl_FrontFacing) n = -n;
    float tlen = length(vTangent.xyz);
    if (tlen > 1e-8) {
        vec3 t = normalize(vTangent.xyz / tlen - n * dot(n, vTangent.xyz / tlen));
        vec3 b = vTangent.w * cross(t, n);
#ifdef HAS_NORMAL_MAP
        vec3 m = texture(uNormalMap, vTexCoord).xyz * 2.0 - 1.0;
#else
        vec3 m = uNormalTexel.xyz * 2.0 - 1.0;  // a map of one texel, the same everywhere
#endif
        vec3 bent = t * m.x + b * m.y + n * m.z;
        if (dot(bent, bent) > 1e-12) n = normalize(bent);
    }

    vec3 world = uCameraPosition.xyz + vRelative;

    float metallic = 0.0, roughness = 1.0, occlusion = 1.0;
#ifdef HAS_PBR
    bool pbr = uPbr.x > 0.5;
    if (pbr) {
        vec4 mr = texture(uMaterial, vTexCoord);
        roughness = clamp(uPbr.z * mr.g, 0.04, 1.0);
        metallic = clamp(uPbr.y * mr.b, 0.0, 1.0);
        occlusion = mix(1.0, mr.r, uPbr.w);
    }
#else
    const bool pbr = false;
#endif
    vec3 diffuse_colour = base.rgb * (1.0 - metallic);

    float ndl = max(dot(n, uLight.xyz), 0.0);
    float sun = 1.0;
#ifdef HAS_SHADOW
    if (uShadow.x > 0.5) sun = directional_shadow(world, ndl);
#endif
    vec3 light = vec3(uLight.w * occlusion) + ndl * uLightColour.rgb * sun;
    vec3 colour = pbr ? diffuse_colour * light : base.rgb * light;
#ifdef HAS_PBR
    if (pbr && ndl > 0.0) {
        vec3 view = length(vRelative) > 1e-8 ? -normalize(vRelative) : vec3(0.0, 0.0, 1.0);
        vec3 f0 = mix(vec3(0.04), base.rgb, metallic);
        float shininess = 2.0 / max(roughness * roughness * roughness * roughness, 1e-4) - 2.0;
        vec3 h = normalize(uLight.xyz + view);
        colour += f0 * pow(max(dot(n, h), 0.0), shininess) * ndl * uLightColour.rgb * sun;
    }
#endif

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
        float ndl_local = max(dot(n, l), 0.0);
        colour += (pbr ? diffuse_colour : base.rgb) * c.rgb * ndl_local * attenuation;
    }
#endif

    colour += uEmissive.xyz;

#ifdef HAS_FOG
    if (dot(uFogBeta.xyz, vec3(1.0)) > 0.0) {
        vec2 ndc = gl_FragCoord.xy * uFogView.zw * 2.0 - 1.0;
        float dist = length(vec3(ndc.x * uFogView.x, ndc.y * uFogView.y, 1.0)) * vClipW;
        vec3 transmittance = exp(-uFogBeta.xyz * dist);
        colour = mix(uFogColour.rgb, colour, transmittance);
    }
#endif
#ifdef HAS_NORMAL_STYLE
    // Style 1 shows the shading normals; wireframe is drawn by the backend.
    if (uStyle > 0.5 && uStyle < 1.5) colour = n * 0.5 + 0.5;
#endif
    fragColour = vec4(colour, base.a);
}
