// default_2d.frag.hlsl: the default 2D path's pixel stage: the texel times the vertex colour
// (untextured runs sample a white texel, so they draw in their vertex colour).
Texture2D batch_texture : register(t0);
SamplerState batch_sampler : register(s0);

struct PixelIn
{
    float4 position : SV_Position;
    float2 uv : TEXCOORD0;
    float4 colour : COLOR0;
};

float4 main(PixelIn input) : SV_Target
{
    return batch_texture.Sample(batch_sampler, input.uv) * input.colour;
}
