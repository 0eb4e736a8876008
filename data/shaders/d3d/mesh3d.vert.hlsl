// mesh3d.vert.hlsl: the lit mesh path's vertex stage. The 48 per-draw root constants at b0 hold
// the model-view-projection matrix (column-major, OpenGL's depth of -w ... w), the normal matrix
// rows (a material colour channel in each w), the light, the light colour and the fog terms.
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
    float4 tangent : TANGENT0;
    float4 colour : COLOR0;
    float2 uv : TEXCOORD0;
    // Clip x, y and w: the pixel stage rebuilds the camera-relative position from the camera
    // basis, which only its own block carries.
    float3 clip : TEXCOORD1;
};

float3 rows_times(float3 v)
{
    return float3(dot(normal_rows[0].xyz, v), dot(normal_rows[1].xyz, v),
                  dot(normal_rows[2].xyz, v));
}

VertexOut main(VertexIn input)
{
    VertexOut output;
    float4 clip = mul(mvp, float4(input.position, 1.0));
    output.clip = float3(clip.x, clip.y, clip.w);
    // Direct3D keeps depth within 0 ... w: the same window depth as OpenGL's, so shadow maps
    // store what the receivers compute.
    clip.z = (clip.z + clip.w) * 0.5;
    output.position = clip;
    output.normal = rows_times(input.normal);
    output.tangent = float4(rows_times(input.tangent.xyz), input.tangent.w);
    float4 material = float4(normal_rows[0].w, normal_rows[1].w, normal_rows[2].w, 1.0);
    output.colour = input.colour * material;
    output.uv = input.uv;
    return output;
}
