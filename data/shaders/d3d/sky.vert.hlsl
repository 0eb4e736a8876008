// sky.vert.hlsl: one triangle covering the target from the vertex index alone, on the far plane
// so that a depth test of LESS_EQUAL keeps whatever was drawn before the sky; no vertex input.
// `screen` is the position in normalised device coordinates, y up, as the sky's rays expect.
struct VertexOut
{
    float4 position : SV_Position;
    float2 screen : TEXCOORD0;
};

VertexOut main(uint id : SV_VertexID)
{
    float2 corner = float2((id << 1) & 2, id & 2);
    VertexOut output;
    output.screen = corner * 2.0 - 1.0;
    output.position = float4(output.screen, 1.0, 1.0);
    return output;
}
