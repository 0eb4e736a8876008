// sky.vert.hlsl: the sky's vertex stage: the three vertices of a full-screen triangle made from
// the vertex index, at the far plane; no vertex input.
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
