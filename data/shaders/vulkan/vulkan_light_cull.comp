#version 450
// vulkan_light_cull.comp: one invocation per screen tile lists the lights whose circle touches
// the tile. Buffers: 0 lights (position xy, radius, height; colour rgb, intensity), 1 per-tile
// counts, 2 per-tile indices (max_tile_lights each), 3 shadow data (read by the lighting pass).
layout(local_size_x = 8, local_size_y = 8) in;

const uint max_tile_lights = 64u;

struct Light {
    vec4 position;  // x, y in pixels, radius, height
    vec4 colour;    // rgb, intensity
};

layout(std430, set = 0, binding = 0) readonly buffer Lights { Light lights[]; };
layout(std430, set = 0, binding = 1) writeonly buffer TileCounts { uint tile_counts[]; };
layout(std430, set = 0, binding = 2) writeonly buffer TileIndices { uint tile_indices[]; };

layout(push_constant) uniform Params {
    ivec2 screen_size;
    ivec2 tile_count;
    int light_count;
} p;

void main() {
    uvec2 tile = gl_GlobalInvocationID.xy;
    if (p.tile_count.x <= 0 || p.tile_count.y <= 0) return;
    if (tile.x >= uint(p.tile_count.x) || tile.y >= uint(p.tile_count.y)) return;
    vec2 size = vec2(p.screen_size) / vec2(p.tile_count);
    vec2 lo = vec2(tile) * size;
    vec2 hi = lo + size;
    uint index = tile.y * uint(p.tile_count.x) + tile.x;
    uint count = 0u;
    for (int i = 0; i < p.light_count && count < max_tile_lights; ++i) {
        vec4 l = lights[i].position;
        vec2 nearest = clamp(l.xy, lo, hi);
        if (distance(nearest, l.xy) <= l.z) {
            tile_indices[index * max_tile_lights + count] = uint(i);
            count += 1u;
        }
    }
    tile_counts[index] = count;
}
