// mesh3d_instanced.vert.hlsl: the instanced mesh path's vertex stage: as mesh3d.vert.hlsl, with
// each instance's model matrix (four columns) and colour from input slot 1.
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

struct VertexIn
{
    float3 position : POSITION;
    float3 normal : NORMAL;
    float4 colour : COLOR0;
    float2 uv : TEXCOORD0;
    float4 tangent : TANGENT0;
    float4 model0 : INSTANCE0;
    float4 model1 : INSTANCE1;
    float4 model2 : INSTANCE2;
    float4 model3 : INSTANCE3;
    float4 instance_colour : INSTANCE4;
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
    // The columns of the instance's model matrix.
    float4 world = input.model0 * input.position.x + input.model1 * input.position.y +
                   input.model2 * input.position.z + input.model3;
    float3 n = input.model0.xyz * input.normal.x + input.model1.xyz * input.normal.y +
               input.model2.xyz * input.normal.z;
    VertexOut output;
    output.position = mul(mvp, world);
    output.normal = float3(dot(normal_rows[0].xyz, n), dot(normal_rows[1].xyz, n),
                           dot(normal_rows[2].xyz, n));
    float4 material = float4(normal_rows[0].w, normal_rows[1].w, normal_rows[2].w, 1.0);
    output.colour = input.colour * material * input.instance_colour;
    output.uv = input.uv;
    output.depth = output.position.w;
    return output;
}
