// sky.frag.hlsl: the sky's pixel stage over the 28 float4 of the sky parameter block (b0): a
// gradient from the horizon colour (entry 1) to the zenith colour (entry 0) up the screen.
cbuffer SkyConstants : register(b0)
{
    float4 sky[28];
};

float4 main(float4 position : SV_Position, float2 screen : TEXCOORD0) : SV_Target
{
    float height = saturate(screen.y * 0.5 + 0.5);
    return float4(lerp(sky[1].rgb, sky[0].rgb, height), 1.0);
}
