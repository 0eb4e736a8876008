// default_2d.vert.hlsl: the default 2D path's vertex stage. The projection arrives as 16 root
// constants, column-major: the four columns of the matrix.
//
// With FLAT_COLOUR defined in both stages each primitive takes its colour from one vertex, so
// no colour is interpolated for every pixel; the backend draws with that build while every
// submission in a batch carries one colour per primitive (the picture is then the same).
cbuffer Projection : register(b0)
{
    float4 columns[4];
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
    // The matrix times (x, y, 0, 1) summed from the last column down with fused multiply-adds,
    // as the Vulkan program's matrix product is computed: an edge near a pixel centre then
    // rounds to the same side on both.
    float4 p = columns[3];
    p = mad(columns[2], 0.0, p);
    p = mad(columns[1], input.position.y, p);
    p = mad(columns[0], input.position.x, p);
    output.position = p;
    output.uv = input.uv;
    output.colour = input.colour;
    return output;
}
