// mesh3d.vert.hlsl: the lit mesh path's vertex stage. The 48 per-draw root constants at b0 hold
// the model-view-projection matrix (column-major), the normal matrix rows (a material colour
// channel in each w), the light, the light colour and the fog terms.
cbuffer DrawConstants : register(b0)
{
    float4x4 mvp;
    float4 normal_rows[3];
    float4 light;        // negated, normalised light direction; ambient in w
    float4 light_colour; // alpha cut-off in w
    float4 fog_colour;
    float4 fog_density;
    float4 fog_view;
};

struct VertexIn
{
    float3 position : POSITION;
    float3 normal : NORMAL;
    float4 colour : COLOR0;
    float2 uv : TEXCOORD0;
    float4 tangent : TANGENT0;
};

struct VertexOut
{
    float4 position : SV_Position;
    float3 normal : NORMAL;
    float4 colour : COLOR0;
    float2 uv : TEXCOORD0;
    float depth : TEXCOORD1;
};

VertexOut main(VertexIn input)
{
    VertexOut output;
    output.position = mul(mvp, float4(input.position, 1.0));
    output.normal = float3(dot(normal_rows[0].xyz, input.normal),
                           dot(normal_rows[1].xyz, input.normal),
                           dot(normal_rows[2].xyz, input.normal));
    float4 material = float4(normal_rows[0].w, normal_rows[1].w, normal_rows[2].w, 1.0);
    output.colour = input.colour * material;
    output.uv = input.uv;
    output.depth = output.position.w;
    return output;
}
