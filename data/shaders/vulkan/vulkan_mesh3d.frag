#version 450
// vulkan_mesh3d.frag: shading of both built-in mesh programs: base colour, directional light
// with its shadow map, local lights, metallic-roughness, fog, and the depth output of shadow
// casters.
//
// Each feature is also a specialisation constant, all on unless a pipeline sets them: the
// renderer makes one pipeline per combination of features its draws use, and the driver folds
// the branches of the features a draw lacks away (a software rasteriser would run them for
// every pixel). Their order is that of the OpenGL program's HAS_ names.
layout(constant_id = 0) const bool HAS_TEXTURE = true;
layout(constant_id = 1) const bool HAS_ALPHA_CUTOFF = true;
layout(constant_id = 2) const bool HAS_SHADOW_CASTER = true;
layout(constant_id = 3) const bool HAS_SHADOW = true;
layout(constant_id = 4) const bool HAS_PBR = true;
layout(constant_id = 5) const bool HAS_LOCAL_LIGHTS = true;
layout(constant_id = 6) const bool HAS_LOCAL_SHADOWS = true;
layout(constant_id = 7) const bool HAS_FOG = true;
layout(constant_id = 8) const bool HAS_NORMAL_STYLE = true;
// Off: the normal map is a single texel, the same everywhere.
layout(constant_id = 9) const bool HAS_NORMAL_MAP = true;

layout(set = 0, binding = 0) uniform sampler2D base_map;
layout(set = 1, binding = 0) uniform sampler2D normal_map;
layout(set = 3, binding = 0) uniform sampler2D material_map;
layout(set = 4, binding = 0) uniform sampler2D shadow_map;
layout(set = 5, binding = 0) uniform sampler2D local_shadow_map;

// The draw's block in the frame's ring; only the counts it carries say how much of it is this
// draw's. A storage block, not a uniform one: lavapipe compiles a program whose branches read a
// uniform block again, and keeps it, at every pipeline bind and block offset it meets.
layout(std140, set = 2, binding = 0) readonly buffer Environment {
    vec4 light_colour;  // colour, alpha cut-off
    vec4 fog_colour;
    vec4 fog_beta;
    vec4 fog_view;      // aspect * t, t, 1 / width, 1 / height
    vec4 pbr;           // on, metallic, roughness, occlusion
    vec4 emissive;      // xyz emitted colour, w blended alpha (0 when opaque)
    vec4 camera_right;
    vec4 camera_up;
    vec4 camera_forward;  // w: the render style
    vec4 camera_position; // w: local light count
    vec4 shadow;          // mode (0 none, 1 receive, 2 caster), bias, texel, local casters
    mat4 shadow_matrix;
    vec4 locals[64];      // four per local light
    mat4 faces[24];       // six per local shadow caster
} env;

layout(push_constant) uniform Light {
    layout(offset = 112) vec4 light;  // towards the light, ambient
} pc;

layout(location = 0) in vec3 v_normal;
layout(location = 1) in vec4 v_tangent;
layout(location = 2) in vec4 v_colour;
layout(location = 3) in vec2 v_uv;
layout(location = 4) in vec3 v_clip;

layout(location = 0) out vec4 out_colour;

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

// Light reaching `world` from local caster `slot`, whose faces lie in the atlas at column
// face mod 3, row 2 slot + face div 3, top row first.
float local_shadow(int slot, vec3 to_fragment, vec3 world) {
    ivec2 size = textureSize(local_shadow_map, 0);
    float face_px = float(size.x) / 3.0;
    float rows = max(1.0, floor(float(size.y) / face_px + 0.5));
    int face = 0;
    vec3 a = abs(to_fragment);
    // Spot lights have one face; point lights pick the cube face of the major axis.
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

void main() {
    // Without a texture the default one is bound, whose texel is 1.
    vec4 base = HAS_TEXTURE ? texture(base_map, v_uv) * v_colour : v_colour;
    if (env.emissive.w > 0.0) base.a *= env.emissive.w;
    if (HAS_ALPHA_CUTOFF && base.a < env.light_colour.w) discard;

    if (HAS_SHADOW_CASTER && env.shadow.x > 1.5) {
        out_colour = vec4(pack_depth(gl_FragCoord.z), 1.0);
        return;
    }

    float nlen = length(v_normal);
    vec3 n = nlen > 1e-8 ? v_normal / nlen : vec3(0.0, 0.0, 1.0);
    if (!gl_FrontFacing) n = -n;
    float tlen = length(v_tangent.xyz);
    if (tlen > 1e-8) {
        vec3 t = normalize(v_tangent.xyz / tlen - n * dot(n, v_tangent.xyz / tlen));
        vec3 b = v_tangent.w * cross(t, n);
        vec3 m = (HAS_NORMAL_MAP ? texture(normal_map, v_uv) : texelFetch(normal_map, ivec2(0), 0))
                     .xyz * 2.0 - 1.0;
        vec3 bent = t * m.x + b * m.y + n * m.z;
        if (dot(bent, bent) > 1e-12) n = normalize(bent);
    }

    vec3 relative = env.camera_forward.xyz * v_clip.z + env.camera_right.xyz * v_clip.x +
                    env.camera_up.xyz * v_clip.y;
    vec3 world = env.camera_position.xyz + relative;

    float metallic = 0.0, roughness = 1.0, occlusion = 1.0;
    bool pbr = HAS_PBR && env.pbr.x > 0.5;
    if (pbr) {
        vec4 mr = texture(material_map, v_uv);
        roughness = clamp(env.pbr.z * mr.g, 0.04, 1.0);
        metallic = clamp(env.pbr.y * mr.b, 0.0, 1.0);
        occlusion = mix(1.0, mr.r, env.pbr.w);
    }
    vec3 diffuse_colour = base.rgb * (1.0 - metallic);

    float ndl = max(dot(n, pc.light.xyz), 0.0);
    float sun = 1.0;
    if (HAS_SHADOW && env.shadow.x > 0.5) sun = directional_shadow(world, ndl);
    vec3 light = vec3(pc.light.w * occlusion) + ndl * env.light_colour.rgb * sun;
    vec3 colour = pbr ? diffuse_colour * light : base.rgb * light;
    if (pbr && ndl > 0.0) {
        vec3 view = length(relative) > 1e-8 ? -normalize(relative) : vec3(0.0, 0.0, 1.0);
        vec3 f0 = mix(vec3(0.04), base.rgb, metallic);
        float shininess = 2.0 / max(roughness * roughness * roughness * roughness, 1e-4) - 2.0;
        vec3 h = normalize(pc.light.xyz + view);
        colour += f0 * pow(max(dot(n, h), 0.0), shininess) * ndl * env.light_colour.rgb * sun;
    }

    if (HAS_LOCAL_LIGHTS) {
        int count = int(env.camera_position.w);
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
            float ndl_local = max(dot(n, l), 0.0);
            colour += (pbr ? diffuse_colour : base.rgb) * c.rgb * ndl_local * attenuation;
        }
    }

    colour += env.emissive.xyz;

    if (HAS_FOG && dot(env.fog_beta.xyz, vec3(1.0)) > 0.0) {
        vec2 ndc = gl_FragCoord.xy * env.fog_view.zw * 2.0 - 1.0;
        float dist = length(vec3(ndc.x * env.fog_view.x, ndc.y * env.fog_view.y, 1.0)) * v_clip.z;
        vec3 transmittance = exp(-env.fog_beta.xyz * dist);
        colour = mix(env.fog_colour.rgb, colour, transmittance);
    }
    // Style 1 shows the shading normals; wireframe is drawn by the backend.
    float style = env.camera_forward.w;
    if (HAS_NORMAL_STYLE && style > 0.5 && style < 1.5) colour = n * 0.5 + 0.5;
    out_colour = vec4(colour, base.a);
}
