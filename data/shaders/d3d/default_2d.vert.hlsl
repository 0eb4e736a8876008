// default_2d.vert.hlsl: the default 2D path's vertex stage. The projection arrives as 16 root
// constants (column-major, so mul(projection, p) is the matrix times the column p).
//
// With FLAT_COLOUR defined in both stages each primitive takes its colour from one vertex, so
// no colour is interpolated for every pixel; the backend draws with that build while every
// submission in a batch carries one colour per primitive (the picture is then the same).
cbuffer Projection : register(b0)
{
    float4x4 projection;
};

struct VertexIn
{
    float2 position : POSITION;
    float2 uv : TEXCOORD0;
    float4 colour : COLOR0;
};

struct VertexOut
{
    float4 position : SV_Position;
    float2 uv : TEXCOORD0;
#ifdef FLAT_COLOUR
    nointerpolation float4 colour : COLOR0;
#else
    float4 colour : COLOR0;
#endif
};

VertexOut main(VertexIn input)
{
    VertexOut output;
    output.position = mul(projection, float4(input.position, 0.0, 1.0));
    output.uv = input.uv;
    output.colour = input.colour;
    return output;
}
