// mesh3d.frag.hlsl: shading of both mesh paths: base colour, directional light with its shadow
// map, local lights with their shadow atlas, metallic-roughness, fog, and the packed depth of
// shadow casters. The block at b1 holds only the local lights (and face matrices) the draw counts,
// so nothing past those counts is read.
//
// Compiled as it stands, every feature is chosen per draw by its constants. The backend compiles
// it once per combination of features its draws use instead, with SPECIALISED and the features'
// HAS_ names defined: a software rasteriser runs both sides of every branch for every pixel, so
// the features a draw lacks would cost it all the same.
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

cbuffer DrawConstants : register(b0)
{
    float4x4 mvp;
    float4 normal_rows[3];
    float4 light;        // towards the light, ambient
    float4 light_colour; // colour, alpha cut-off
    float4 fog_colour;
    float4 fog_beta;
    float4 fog_view;     // aspect * t, t, 1 / width, 1 / height
};

// The fragment constant block (b1); the local-light area follows the fixed part.
cbuffer FragmentConstants : register(b1)
{
    float4 pbr;             // on, metallic, roughness, occlusion
    float4 emissive;        // xyz emitted colour, w blended alpha (0 when opaque)
    float4 camera_right;
    float4 camera_up;
    float4 camera_forward;  // w: the render style
    float4 camera_position; // w: local light count
    float4 shadow;          // mode (0 none, 1 receive, 2 caster), bias, texel, local casters
    float4x4 shadow_matrix;
    // 0 ... 63: four per local light; 64 ... 159: six face matrices per local shadow caster.
    float4 locals[160];
};

Texture2D albedo_texture : register(t0);
SamplerState albedo_sampler : register(s0);
Texture2D normal_texture : register(t1);
SamplerState normal_sampler : register(s1);
Texture2D material_texture : register(t2);
SamplerState material_sampler : register(s2);
Texture2D shadow_texture : register(t3);
Texture2D local_shadow_texture : register(t4);

struct PixelIn
{
    float4 position : SV_Position;
    float3 normal : NORMAL;
    float4 tangent : TANGENT0;
    float4 colour : COLOR0;
    float2 uv : TEXCOORD0;
    float3 clip : TEXCOORD1;
    bool front : SV_IsFrontFace;
};

float3 pack_depth(float depth)
{
    float d = saturate(depth) * 16777215.0;
    float hi = floor(d / 65536.0);
    float mid = floor((d - hi * 65536.0) / 256.0);
    float lo = d - hi * 65536.0 - mid * 256.0;
    return float3(hi, mid, lo) / 255.0;
}

float unpack_depth(float3 rgb)
{
    float3 b = floor(rgb * 255.0 + 0.5);
    return (b.x * 65536.0 + b.y * 256.0 + b.z) / 16777215.0;
}

// The texel of a map of `size` texels that texture coordinates `uv` (0 ... 1, v up as in clip
// space) fall in. Direct3D textures hold their top row first: clip y +1 is row 0. Packed depth
// cannot be filtered (blending the bytes of two texels is no depth at all), so it is loaded.
int3 shadow_texel(float2 uv, uint2 size)
{
    int2 texel = min(int2(float2(uv.x, 1.0 - uv.y) * float2(size)), int2(size) - 1);
    return int3(texel, 0);
}

bool outside(float2 uv, float depth)
{
    return uv.x < 0.0 || uv.x > 1.0 || uv.y < 0.0 || uv.y > 1.0 || depth > 1.0;
}

// Light reaching `world` from the directional map. The 3 x 3 taps reach up to 1.5 texels from
// the fragment, over which a surface at angle theta to the light climbs 1.5 texel tan(theta):
// that is added to the bias (the map's depth range is 2 size texels deep).
float directional_shadow(float3 world, float ndl)
{
    float4 lp = mul(shadow_matrix, float4(world, 1.0));
    float3 c = lp.xyz / lp.w * 0.5 + 0.5;
    uint2 size;
    shadow_texture.GetDimensions(size.x, size.y);
    float2 texel = 1.0 / float2(size);
    float n = clamp(ndl, 0.1, 1.0);
    float slope = min(sqrt(1.0 - n * n) / n, 10.0);
    float bias = shadow.y + slope / float(size.x);
    float lit = 0.0;
    [unroll] for (int y = -1; y <= 1; ++y)
    {
        [unroll] for (int x = -1; x <= 1; ++x)
        {
            float2 uv = c.xy + float2(x, y) * texel;
            if (outside(uv, c.z))
                lit += 1.0;
            else
                lit += c.z - bias > unpack_depth(shadow_texture.Load(shadow_texel(uv, size)).rgb)
                           ? 0.0
                           : 1.0;
        }
    }
    return lit / 9.0;
}

// Light reaching `world` from local caster `slot`, whose faces lie in the atlas at column
// face mod 3, row 2 slot + face div 3, top row first.
float local_shadow(int slot, float3 to_fragment, float3 world)
{
    uint2 size;
    local_shadow_texture.GetDimensions(size.x, size.y);
    float face_px = float(size.x) / 3.0;
    float rows = max(1.0, floor(float(size.y) / face_px + 0.5));
    int face = 0;
    float3 a = abs(to_fragment);
    // Spot lights have one face; point lights pick the cube face of the major axis.
    if (locals[4 * slot + 1].w < -0.5)
    {
        if (a.x >= a.y && a.x >= a.z)
            face = to_fragment.x > 0.0 ? 0 : 1;
        else if (a.y >= a.z)
            face = to_fragment.y > 0.0 ? 2 : 3;
        else
            face = to_fragment.z > 0.0 ? 4 : 5;
    }
    int at = 64 + 24 * slot + 4 * face;
    // The four float4 are the matrix's columns.
    float4 lp = locals[at] * world.x + locals[at + 1] * world.y + locals[at + 2] * world.z +
                locals[at + 3];
    if (lp.w <= 0.0)
        return 1.0;
    float3 c = lp.xyz / lp.w * 0.5 + 0.5;
    if (c.x < 0.0 || c.x > 1.0 || c.y < 0.0 || c.y > 1.0)
        return 1.0;
    float row = float(2 * slot + face / 3);
    float2 uv = float2((float(face % 3) + c.x) / 3.0, 1.0 - (row + 1.0 - c.y) / rows);
    if (outside(uv, c.z))
        return 1.0;
    float bias = max(shadow.y, 0.0015);
    return c.z - bias > unpack_depth(local_shadow_texture.Load(shadow_texel(uv, size)).rgb) ? 0.0
                                                                                             : 1.0;
}

float4 main(PixelIn input) : SV_Target
{
#ifdef HAS_TEXTURE
    float4 base = albedo_texture.Sample(albedo_sampler, input.uv) * input.colour;
#else
    float4 base = input.colour; // the white texture's texel is 1
#endif
    if (emissive.w > 0.0)
        base.a *= emissive.w;
#ifdef HAS_ALPHA_CUTOFF
    if (base.a < light_colour.w)
        discard;
#endif

#ifdef HAS_SHADOW_CASTER
    if (shadow.x > 1.5)
        return float4(pack_depth(input.position.z), 1.0);
#endif

    float nlen = length(input.normal);
    float3 n = nlen > 1e-8 ? input.normal / nlen : float3(0.0, 0.0, 1.0);
    if (!input.front)
        n = -n;
    float tlen = length(input.tangent.xyz);
    if (tlen > 1e-8)
    {
        float3 t = normalize(input.tangent.xyz / tlen - n * dot(n, input.tangent.xyz / tlen));
        float3 b = input.tangent.w * cross(t, n);
#ifdef HAS_NORMAL_MAP
        float3 m = normal_texture.Sample(normal_sampler, input.uv).xyz * 2.0 - 1.0;
#else
        // A map of one texel, the same everywhere.
        float3 m = normal_texture.Load(int3(0, 0, 0)).xyz * 2.0 - 1.0;
#endif
        float3 bent = t * m.x + b * m.y + n * m.z;
        if (dot(bent, bent) > 1e-12)
            n = normalize(bent);
    }

    float3 relative = camera_forward.xyz * input.clip.z + camera_right.xyz * input.clip.x +
                      camera_up.xyz * input.clip.y;
    float3 world = camera_position.xyz + relative;

    float metallic = 0.0, roughness = 1.0, occlusion = 1.0;
#ifdef HAS_PBR
    bool use_pbr = pbr.x > 0.5;
    if (use_pbr)
    {
        float4 mr = material_texture.Sample(material_sampler, input.uv);
        roughness = clamp(pbr.z * mr.g, 0.04, 1.0);
        metallic = saturate(pbr.y * mr.b);
        occlusion = lerp(1.0, mr.r, pbr.w);
    }
#else
    const bool use_pbr = false;
#endif
    float3 diffuse_colour = use_pbr ? base.rgb * (1.0 - metallic) : base.rgb;

    float ndl = max(dot(n, light.xyz), 0.0);
    float sun = 1.0;
#ifdef HAS_SHADOW
    if (shadow.x > 0.5)
        sun = directional_shadow(world, ndl);
#endif
    float3 incoming = light.w * occlusion + ndl * light_colour.rgb * sun;
    float3 colour = diffuse_colour * incoming;
#ifdef HAS_PBR
    if (use_pbr && ndl > 0.0)
    {
        float3 view = length(relative) > 1e-8 ? -normalize(relative) : float3(0.0, 0.0, 1.0);
        float3 f0 = lerp(float3(0.04, 0.04, 0.04), base.rgb, metallic);
        float shininess = 2.0 / max(roughness * roughness * roughness * roughness, 1e-4) - 2.0;
        float3 h = normalize(light.xyz + view);
        colour += f0 * pow(max(dot(n, h), 0.0), shininess) * ndl * light_colour.rgb * sun;
    }
#endif

#ifdef HAS_LOCAL_LIGHTS
    int count = (int)clamp(camera_position.w, 0.0, 16.0);
    // Only the casters this draw's block holds face matrices for.
    int casters = (int)clamp(shadow.w, 0.0, 4.0);
    [loop] for (int i = 0; i < count; ++i)
    {
        float4 p = locals[4 * i];
        float4 c = locals[4 * i + 1];
        float4 d = locals[4 * i + 2];
        float4 s = locals[4 * i + 3];
        float3 to_light = p.xyz - world;
        float dist = length(to_light);
        if (dist >= p.w || dist < 1e-6)
            continue;
        float3 l = to_light / dist;
        float fall = 1.0 - dist / p.w;
        float attenuation = fall * fall;
        if (c.w > -0.5)
            attenuation *= saturate((dot(-l, d.xyz) - c.w) * d.w);
#ifdef HAS_LOCAL_SHADOWS
        if (s.x > -0.5 && (int)s.x < casters)
            attenuation *= local_shadow((int)s.x, -to_light, world);
#endif
        colour += diffuse_colour * c.rgb * max(dot(n, l), 0.0) * attenuation;
    }
#endif

    colour += emissive.xyz;

#ifdef HAS_FOG
    if (dot(fog_beta.xyz, float3(1.0, 1.0, 1.0)) > 0.0)
    {
        // Pixel rows run down from the top; clip y runs up.
        float2 ndc = float2(input.position.x * fog_view.z * 2.0 - 1.0,
                            1.0 - input.position.y * fog_view.w * 2.0);
        float dist = length(float3(ndc.x * fog_view.x, ndc.y * fog_view.y, 1.0)) * input.clip.z;
        float3 transmittance = exp(-fog_beta.xyz * dist);
        colour = lerp(fog_colour.rgb, colour, transmittance);
    }
#endif
#ifdef HAS_NORMAL_STYLE
    // Style 1 shows the shading normals; wireframe is drawn by the pipeline state.
    float style = camera_forward.w;
    if (style > 0.5 && style < 1.5)
        colour = n * 0.5 + 0.5;
#endif
    return float4(colour, base.a);
}
