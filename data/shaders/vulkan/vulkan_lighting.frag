#version 450
// vulkan_lighting.frag: tiled 2D lighting of the batch texture: the lights the culling pass
// listed for this pixel's tile, with optional normal maps (unit 1) and shadow masks (units 2 to
// 8, one per shadowed light, shadow data buffer entry i naming the unit of light i).
layout(set = 0, binding = 0) uniform sampler2D source;
layout(set = 0, binding = 1) uniform sampler2D units[8];

struct Light {
    vec4 position;  // x, y in pixels, radius, height
    vec4 colour;    // rgb, intensity
};

const uint max_tile_lights = 64u;

layout(std430, set = 1, binding = 0) readonly buffer Lights { Light lights[]; };
layout(std430, set = 1, binding = 1) readonly buffer TileCounts { uint tile_counts[]; };
layout(std430, set = 1, binding = 2) readonly buffer TileIndices { uint tile_indices[]; };
layout(std430, set = 1, binding = 3) readonly buffer Shadows { int shadow_units[]; };

layout(push_constant) uniform Params {
    layout(offset = 64) ivec2 tile_count;
    int light_count;
    int shadow_light_count;
    float ambient;
    int flip_vertical;
    int use_normals;
    float light_height;
} p;

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

// Constant indices only: the device need not index sampler arrays dynamically.
float shadow_mask(int unit, vec2 uv) {
    switch (unit) {
    case 1: return texture(units[1], uv).r;
    case 2: return texture(units[2], uv).r;
    case 3: return texture(units[3], uv).r;
    case 4: return texture(units[4], uv).r;
    case 5: return texture(units[5], uv).r;
    case 6: return texture(units[6], uv).r;
    case 7: return texture(units[7], uv).r;
    default: return 1.0;
    }
}

void main() {
    vec4 base = texture(source, v_uv) * v_colour;
    vec2 screen = vec2(textureSize(source, 0));
    vec2 pixel = v_uv * screen;
    if (p.flip_vertical != 0) pixel.y = screen.y - pixel.y;
    vec3 normal = vec3(0.0, 0.0, 1.0);
    if (p.use_normals != 0) normal = normalize(texture(units[0], v_uv).xyz * 2.0 - 1.0);

    vec3 light = vec3(p.ambient);
    if (p.tile_count.x > 0 && p.tile_count.y > 0) {
        ivec2 tile = clamp(ivec2(pixel / (screen / vec2(p.tile_count))), ivec2(0),
                           p.tile_count - 1);
        uint index = uint(tile.y * p.tile_count.x + tile.x);
        uint count = min(tile_counts[index], max_tile_lights);
        for (uint k = 0u; k < count; ++k) {
            uint i = tile_indices[index * max_tile_lights + k];
            if (int(i) >= p.light_count) continue;
            Light l = lights[i];
            float d = distance(pixel, l.position.xy);
            if (d >= l.position.z) continue;
            float fall = 1.0 - d / max(l.position.z, 1e-4);
            float height = l.position.w > 0.0 ? l.position.w : p.light_height;
            vec3 to_light = normalize(vec3(l.position.xy - pixel, height));
            float ndl = p.use_normals != 0 ? max(dot(normal, to_light), 0.0) : 1.0;
            float shadow = 1.0;
            if (int(i) < p.shadow_light_count) {
                int unit = shadow_units[i];
                shadow = shadow_mask(unit, v_uv);
            }
            light += l.colour.rgb * l.colour.w * fall * fall * ndl * shadow;
        }
    }
    out_colour = vec4(base.rgb * light, base.a);
}
