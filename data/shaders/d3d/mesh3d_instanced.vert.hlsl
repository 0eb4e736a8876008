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
    float4 tangent : TANGENT0;
    float4 colour : COLOR0;
    float2 uv : TEXCOORD0;
    float3 clip : TEXCOORD1;
};

float3 rows_times(float3 v)
{
    return float3(dot(normal_rows[0].xyz, v), dot(normal_rows[1].xyz, v),
                  dot(normal_rows[2].xyz, v));
}

VertexOut main(VertexIn input)
{
    // The columns of the instance's model matrix.
    float3 c0 = input.model0.xyz, c1 = input.model1.xyz, c2 = input.model2.xyz;
    float4 world = input.model0 * input.position.x + input.model1 * input.position.y +
                   input.model2 * input.position.z + input.model3;
    VertexOut output;
    float4 clip = mul(mvp, world);
    output.clip = float3(clip.x, clip.y, clip.w);
    clip.z = (clip.z + clip.w) * 0.5;
    output.position = clip;
    // The cofactor matrix is the inverse transpose times the determinant: it stays finite for
    // a flattened instance, and the determinant's sign keeps mirrored ones facing out.
    float3 n = cross(c1, c2) * input.normal.x + cross(c2, c0) * input.normal.y +
               cross(c0, c1) * input.normal.z;
    float handed = dot(c0, cross(c1, c2)) < 0.0 ? -1.0 : 1.0;
    output.normal = rows_times(n) * handed;
    float3 t = c0 * input.tangent.x + c1 * input.tangent.y + c2 * input.tangent.z;
    output.tangent = float4(rows_times(t), input.tangent.w);
    float4 material = float4(normal_rows[0].w, normal_rows[1].w, normal_rows[2].w, 1.0);
    output.colour = input.colour * material * input.instance_colour;
    output.uv = input.uv;
    return output;
}
