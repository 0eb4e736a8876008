// default_2d.frag.hlsl: the default 2D path's pixel stage: the texel times the vertex colour
// (untextured runs sample a white texel, so they draw in their vertex colour).
//
// Compiled a second time with NORMAL_PASS defined, for the batches of a normal pass only (a
// branch here would cost every pixel of every batch on a software rasteriser). There the vertex
// alpha is -1, the texel is a normal map (x right, y up, z out of the screen, each stored as
// n * 0.5 + 0.5) and the vertex colour carries how the sprite is turned: red and green are
// 0.5 * mx * cos(angle) + 0.5 and 0.5 * mx * sin(angle) + 0.5 (mx is -1 when mirrored
// horizontally), blue is 1 when the sprite keeps its handedness. The normal is turned the same
// way and written in the same encoding, with the texel's alpha as coverage.
//
// FLAT_COLOUR: see default_2d.vert.hlsl.
Texture2D batch_texture : register(t0);
SamplerState batch_sampler : register(s0);

struct PixelIn
{
    float4 position : SV_Position;
    float2 uv : TEXCOORD0;
#ifdef FLAT_COLOUR
    nointerpolation float4 colour : COLOR0;
#else
    float4 colour : COLOR0;
#endif
};

float4 main(PixelIn input) : SV_Target
{
    float4 texel = batch_texture.Sample(batch_sampler, input.uv);
#ifdef NORMAL_PASS
    float3 n = texel.rgb * 2.0 - 1.0;
    float c = input.colour.r * 2.0 - 1.0;
    float s = input.colour.g * 2.0 - 1.0;
    float keep = input.colour.b > 0.5 ? 1.0 : -1.0;
    // The screen's y grows downwards and its angles turn clockwise; the map's y grows up.
    float2 turned = float2(c * n.x + keep * s * n.y, -s * n.x + keep * c * n.y);
    return float4(float3(turned, n.z) * 0.5 + 0.5, texel.a);
#else
    return texel * input.colour;
#endif
}
