// many_draws_scene.cpp: the scene of many textured draws, built and drawn through the public API.
#include "support/many_draws_scene.h"

#include "core/display.h"
#include "core/draw.h"
#include "core/error.h"
#include "core/resource.h"
#include "core/system.h"
#include "fx3d/environment3d.h"
#include "fx3d/parallel_record.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>

namespace tv::test {

namespace {

// Builds and draws a fixed, heavy 3D frame: create() makes the bitmaps, meshes and instance data,
// and frame() opens the surface, runs draw_scene(), then shows the result. The helpers here
// compute pixels, placements and the moving patch from plain formulas, so the same frame number
// gives the same input. create() has to succeed before frame(), and it starts with destroy(), so a
// scene can be built again. Every failed step in create() and frame() goes through fail(), which
// puts the step's name and the library's reason in `error`.
constexpr int texture_size = 64;
constexpr int patch_cells = 8;  // the rewritten mesh is a grid of 8 x 8 quads

// A bitmap of a checker, bumps or a metal/roughness split: every texel differs from its
// neighbours, so sampling does real work.
Bitmap* pattern_bitmap(int kind) {
    Bitmap* b = create_bitmap(texture_size, texture_size);
    if (!b) return nullptr;
    for (int y = 0; y < texture_size; ++y) {
        for (int x = 0; x < texture_size; ++x) {
            // Cells are 8 texels wide, so x = 8, y = 0 gives 1 + 0 and is odd, while x = 8, y = 8
            // gives 2 and is even.
            const bool odd = ((x / 8) + (y / 8)) % 2 != 0;
            Colour c;
            if (kind == 0) {
                c = odd ? Colour(220, 180, 90) : Colour(60, 110, 170);
            } else if (kind == 1) {
                // a stays within -0.4 to 0.4, so red lies in 77 to 178 and green in 92 to 164, and
                // neither cast can leave the byte range.
                const float a = 0.4f * std::sin(x * 0.5f) * std::cos(y * 0.5f);
                c = Colour(static_cast<uint8_t>(128 + 127 * a), static_cast<uint8_t>(128 - 90 * a),
                           235);
            } else {
                c = Colour(0, odd ? 200 : 60, odd ? 30 : 230);
            }
            putpixel(b, x, y, c);
        }
    }
    return b;
}

glm::mat4 at(float x, float y, float z, float scale = 1.0f) {
    // The scale applies before the translation, so it never shrinks the offset: with x = 2 and
    // scale 0.5, the point (1, 0, 0) lands at 2.5.
    return glm::scale(glm::translate(glm::mat4(1.0f), {x, y, z}), glm::vec3(scale));
}

// The patch's vertices for a frame: a wave that moves, so each frame's upload differs.
void fill_patch(std::vector<Vertex3D>& v, uint64_t frame) {
    v.resize((patch_cells + 1) * (patch_cells + 1));
    for (int z = 0; z <= patch_cells; ++z) {
        for (int x = 0; x <= patch_cells; ++x) {
            Vertex3D& p = v[z * (patch_cells + 1) + x];
            // Height depends on x and the frame only. The remainder keeps the phase small and
            // makes the wave start over after 64 frames.
            const float h = 0.3f * std::sin(0.7f * x + 0.2f * static_cast<float>(frame % 64));
            p.position[0] = x * 0.5f - 2.0f;
            p.position[1] = h;
            p.position[2] = z * 0.5f - 2.0f;
            p.normal[1] = 1.0f;
            p.uv[0] = x / float(patch_cells);
            p.uv[1] = z / float(patch_cells);
            p.tangent[0] = 1.0f;
            p.tangent[3] = 1.0f;
        }
    }
}

std::vector<uint32_t> patch_indices() {
    std::vector<uint32_t> i;
    const uint32_t row = patch_cells + 1;
    for (uint32_t z = 0; z < patch_cells; ++z) {
        for (uint32_t x = 0; x < patch_cells; ++x) {
            const uint32_t a = z * row + x;
            // Two triangles share the edge from a + row to a + 1. With row = 9, the first cell
            // gives 0, 9, 1 and 1, 9, 10.
            i.insert(i.end(), {a, a + row, a + 1, a + 1, a + row, a + row + 1});
        }
    }
    return i;
}

}  // namespace

bool ManyDrawsScene::fail(const char* what) {
    error = std::string(what) + ": " + last_error();
    return false;
}

// A failure part-way leaves what was already made in the fields, for the next destroy() to
// release. `frames` is not reset, so a rebuilt scene continues the patch's wave.
bool ManyDrawsScene::create(uint64_t threshold) {
    destroy();
    surface = create_surface_3d(width, height, 1);
    if (!surface) return fail("create_surface_3d");
    albedo = pattern_bitmap(0);
    normals = pattern_bitmap(1);
    metal_rough = pattern_bitmap(2);
    if (!albedo || !normals || !metal_rough) return fail("create_bitmap");
    cube = create_cube_mesh(0.5f, Colour(255, 255, 255));
    sphere = create_sphere_mesh(0.3f, 16, 12, Colour(255, 255, 255));
    plane = create_plane_mesh(0.8f, 0.8f, Colour(255, 255, 255));
    fill_patch(patch_vertices, 0);
    // This fixes the patch at 81 vertices. draw_scene() refills the same vector at the same size,
    // so its updates match the mesh.
    patch = create_mesh(patch_vertices, patch_indices());
    if (!cube || !sphere || !plane || !patch) return fail("create mesh");
    field = create_instance_buffer(400);
    std::vector<InstanceData3D> instances(400);
    for (int i = 0; i < 400; ++i) {
        instances[i].model = at((i % 20) * 1.1f - 11.0f, -1.5f, (i / 20) * -1.1f, 0.6f);
        instances[i].colour = Colour(static_cast<uint8_t>(100 + i % 150), 180, 200);
    }
    if (!field || !update_instance_buffer(field, instances)) return fail("instance buffer");
    transient.resize(64);
    for (int i = 0; i < 64; ++i)
        transient[i].model = at((i % 8) * 0.9f - 3.6f, 3.0f, (i / 8) * -0.9f - 2.0f, 0.4f);
    set_parallel_recording(true);
    set_parallel_recording_threshold(threshold);
    Environment3D env;
    env.fog_density = 0.02f;
    env.fog_colour = Colour(150, 160, 180);
    set_environment_3d(env);
    return true;
}

// Also runs on a scene that is empty or half built, so handles may be null here. Clearing them
// afterwards keeps a second call, such as the destructor's, from releasing them twice.
void ManyDrawsScene::destroy() {
    destroy_instance_buffer(field);
    for (Mesh* m : {cube, sphere, plane, patch}) destroy_mesh(m);
    for (Bitmap* b : {albedo, normals, metal_rough}) destroy_bitmap(b);
    destroy_surface_3d(surface);
    field = nullptr;
    cube = sphere = plane = patch = nullptr;
    albedo = normals = metal_rough = nullptr;
    surface = nullptr;
}

bool ManyDrawsScene::draw_scene() {
    bool ok = true;
    draws = 0;
    auto draw = [&](const Mesh* m, const glm::mat4& model, const Material& material) {
        // The draw stands left of && so that it still runs after an earlier failure. `draws`
        // therefore counts attempts, 1,802 for a full frame.
        ok = draw_mesh(m, model, material) && ok;
        ++draws;
    };
    Material textured;
    textured.texture = albedo;
    // Each material copies an earlier one and adds to it, so pbr carries both the albedo and the
    // normal map, while glass has no normal map.
    Material bumped = textured;
    bumped.normal_map = normals;
    Material pbr = bumped;
    pbr.pbr = true;
    pbr.metallic = 0.6f;
    pbr.roughness = 0.5f;
    pbr.metallic_roughness = metal_rough;
    Material glass = textured;
    glass.blend = 1;
    glass.colour = Colour(200, 230, 255, 110);

    LocalLight3D lamp;
    lamp.position = {0.0f, 2.0f, -4.0f};
    lamp.colour = {1.0f, 0.8f, 0.6f};
    lamp.range = 12.0f;
    set_local_lights_3d({lamp});
    // 600 cubes, textured and normal-mapped in turn.
    for (int i = 0; i < 600; ++i)
        draw(cube, at((i % 30) * 0.8f - 12.0f, 0.0f, (i / 30) * -0.8f - 1.0f),
             i % 2 ? bumped : textured);
    // 500 PBR spheres.
    for (int i = 0; i < 500; ++i)
        draw(sphere, at((i % 25) * 0.8f - 10.0f, 1.0f, (i / 25) * -0.8f - 1.0f), pbr);
    // The light moves part-way through the frame.
    lamp.position = {3.0f, 1.5f, -8.0f};
    lamp.colour = {0.5f, 0.7f, 1.0f};
    lamp.outer_deg = 40.0f;
    lamp.inner_deg = 25.0f;
    // 1,100 draws come before this change of light and 702 after it. The range of 12 carries over
    // from the first lamp.
    set_local_lights_3d({lamp});
    // 400 floor tiles, PBR and plain in turn.
    for (int i = 0; i < 400; ++i)
        draw(plane, at((i % 20) * 0.8f - 8.0f, -0.5f, (i / 20) * -0.8f), i % 2 ? pbr : textured);
    // The instanced fields: one buffer drawn many times, and a transient list.
    for (int i = 0; i < 40; ++i) {
        Material m = i % 2 ? pbr : bumped;
        // Parity picks mesh and material together: even turns draw bumped cubes, odd ones PBR
        // spheres. Each call counts as one draw, however many instances it covers.
        ok = draw_mesh_instanced(i % 2 ? sphere : cube, field, m) && ok;
        ++draws;
    }
    ok = draw_mesh_instanced(cube, transient, textured) && ok;
    ++draws;
    // The rewritten mesh.
    fill_patch(patch_vertices, frames);
    ok = update_mesh_vertices(patch, patch_vertices) && ok;
    draw(patch, at(0.0f, 2.0f, -3.0f), bumped);
    // 260 translucent cubes last, over the rest.
    for (int i = 0; i < 260; ++i)
        draw(cube, at((i % 20) * 0.7f - 7.0f, 2.2f, (i / 20) * -0.7f - 1.5f, 0.8f), glass);
    return ok;
}

bool ManyDrawsScene::frame() {
    Camera camera;
    camera.position = {0.0f, 6.0f, 8.0f};
    camera.target = {0.0f, 0.0f, -6.0f};
    if (!begin_surface_3d(surface, camera)) return fail("begin_surface_3d");
    clear_surface_3d(Colour(20, 24, 40));
    // The result is kept rather than returned at once, so that end_surface_3d() still closes the
    // surface when a draw failed.
    const bool drawn = draw_scene();
    end_surface_3d();
    if (!drawn) return fail("draw");
    draw_sprite(surface_3d_bitmap(surface), 0, 0);
    show_video_bitmap();
    end_frame();
    wait_for_graphics();
    // Only a completed frame advances the counter, so a failed one is retried with the same patch
    // shape.
    ++frames;
    return true;
}

}  // namespace tv::test
