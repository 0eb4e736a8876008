// mesh3d.frag.hlsl: the mesh path's pixel stage: the albedo texel times the vertex colour, lit by
// the directional light with its ambient term and by the local lights, cut off below the alpha
// threshold and fogged. The block at b1 holds only the local lights the draw counts, so no light
// past that count is read.
cbuffer DrawConstants : register(b0)
{
    float4x4 mvp;
    float4 normal_rows[3];
    float4 light;
    float4 light_colour;
    float4 fog_colour;
    float4 fog_density;
    float4 fog_view;
};

// The fragment constant block (b1); the local-light area follows the fixed part.
cbuffer FragmentConstants : register(b1)
{
    float4 pbr;
    float4 emissive;
    float4 camera_right;
    float4 camera_up;
    float4 camera_forward;
    float4 camera_position;
    float4 shadow_parameters;
    float4x4 shadow_matrix;
    float4 local_lights[160];
};

Texture2D albedo_texture : register(t0);
SamplerState albedo_sampler : register(s0);

struct PixelIn
{
    float4 position : SV_Position;
    float3 normal : NORMAL;
    float4 colour : COLOR0;
    float2 uv : TEXCOORD0;
    float depth : TEXCOORD1;
};

float4 main(PixelIn input) : SV_Target
{
    float4 base = albedo_texture.Sample(albedo_sampler, input.uv) * input.colour;
    if (base.a < light_colour.w)
        discard;
    float3 n = normalize(input.normal);
    float diffuse = saturate(dot(n, light.xyz));
    float3 lit = base.rgb * (light.w + diffuse * light_colour.rgb);

    // The world position from the pixel's view ray and its distance along the view direction.
    float2 ndc = float2(input.position.x * fog_view.z * 2.0 - 1.0,
                        1.0 - input.position.y * fog_view.w * 2.0);
    float3 ray = camera_forward.xyz + camera_right.xyz * (ndc.x * fog_view.x) +
                 camera_up.xyz * (ndc.y * fog_view.y);
    float3 world = camera_position.xyz + ray * input.depth;
    int count = (int)clamp(camera_position.w, 0.0, 16.0);
    [loop] for (int i = 0; i < count; ++i)
    {
        float4 p = local_lights[4 * i];
        float4 c = local_lights[4 * i + 1];
        float4 d = local_lights[4 * i + 2];
        float3 to_light = p.xyz - world;
        float dist = length(to_light);
        if (dist >= p.w || dist < 1e-6)
            continue;
        float3 l = to_light / dist;
        float fall = 1.0 - dist / p.w;
        float attenuation = fall * fall;
        if (c.w > -0.5)
            attenuation *= saturate((dot(-l, d.xyz) - c.w) * d.w);
        lit += base.rgb * c.rgb * saturate(dot(n, l)) * attenuation;
    }
    lit += emissive.rgb;
    float fog = saturate(1.0 - exp(-fog_density.x * input.depth));
    return float4(lerp(lit, fog_colour.rgb, fog * fog_colour.a), base.a);
}
