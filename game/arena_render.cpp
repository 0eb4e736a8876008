// arena_render.cpp: the arena made of one unit cube drawn as instanced boxes, at most 29 draws.
#include "arena_render.h"

#include <glm/mat4x4.hpp>

#include <algorithm>
#include <cmath>

namespace fusegrid {

// Turns the game record into lists of coloured boxes and draws each list with one instanced call,
// so the number of draws does not grow with the number of boxes. A frame runs in three steps:
// build_arena_scene refills the lists, draw_3d submits them to the 3D surface, and compose copies
// that surface to the screen and adds the glow. The lists are the only link between the first two
// steps, so they must be rebuilt before drawing. Palette indices from cells and particles pick
// both the list and its material.
const tv::Colour palette[palette_size] = {
    {25, 230, 255, 255},  {255, 35, 205, 255}, {255, 125, 25, 255},
    {110, 255, 65, 255},  {255, 230, 45, 255}, {150, 75, 255, 255},
    {240, 250, 255, 255}, {180, 255, 30, 255}, {255, 60, 170, 255},
};

namespace {

constexpr tv::Colour white{255, 255, 255, 255};

// translate(position) * scale(size).
glm::mat4 box_matrix(glm::vec3 position, glm::vec3 size) {
    // GLM matrices are indexed by column: the diagonal holds the scale and column 3 the
    // translation. The cube is scaled about its own centre first, so position is the centre of the
    // finished box.
    glm::mat4 m(1.0f);
    m[0][0] = size.x;
    m[1][1] = size.y;
    m[2][2] = size.z;
    m[3] = glm::vec4(position, 1.0f);
    return m;
}

void push_box(std::vector<tv::InstanceData3D>& list, glm::vec3 position, glm::vec3 size,
              tv::Colour colour) {
    tv::InstanceData3D instance;
    instance.model = box_matrix(position, size);
    instance.colour = colour;
    list.push_back(instance);
}

void push_box(std::vector<tv::InstanceData3D>& list, glm::vec3 position, float size,
              tv::Colour colour) {
    push_box(list, position, glm::vec3(size), colour);
}

tv::Material material(tv::Colour colour, bool lit, int blend) {
    tv::Material m;
    m.colour = colour;
    m.lit = lit;
    m.blend = blend;
    m.cull = 0;
    m.fog = false;
    m.alpha_cutoff = 0.0f;
    m.pbr = false;
    m.metallic = 1.0f;
    m.roughness = 1.0f;
    m.occlusion = 1.0f;
    return m;
}

// Clamps before converting, since a float outside 0..255 has no defined value as a uint8_t. The
// fraction is cut off: 0.5 gives 127.
uint8_t alpha_of(float a) {
    if (a < 0.0f) return 0;
    if (a > 1.0f) return 255;
    return static_cast<uint8_t>(static_cast<int>(a * 255.0f));
}

struct ObjectMaterial {
    tv::Colour colour;
    int blend;
};

// Indexed by ObjectList, so the rows must stay in the order of that enum; a new list needs its row
// at the same place.
constexpr ObjectMaterial object_materials[ObjectListCount] = {
    {{255, 125, 25, 255}, 0}, {{255, 125, 25, 100}, 2}, {{255, 230, 45, 255}, 1},
    {{255, 125, 25, 255}, 2}, {{110, 255, 65, 255}, 0}, {{180, 255, 30, 255}, 0},
    {{255, 60, 170, 255}, 0}, {{255, 230, 45, 255}, 0}, {{255, 35, 205, 255}, 0},
};

// Each wall or block becomes 8 x 8 x 8 = 512 boxes. Centres lie 0.288 apart across and 0.4 apart
// upwards, while the boxes are slightly smaller, which leaves thin gaps between them. The stack is
// 3.2 high, the same as a cell's width.
void build_voxels(const Game& game, ArenaScene& scene) {
    for (int r = 0; r < grid_rows; ++r) {
        for (int c = 0; c < grid_columns; ++c) {
            const Cell& cell = game.cells[r][c];
            if (cell.kind == CellEmpty) continue;
            // Keeps a bad index from reaching past the end of the voxel lists; such a cell is
            // simply not drawn.
            if (cell.palette_index < 0 || cell.palette_index >= palette_size) continue;
            auto& list = scene.voxels[cell.palette_index];
            const float cx = column_centre(c);
            const float cz = row_centre(r);
            for (int ly = 0; ly < 8; ++ly) {
                for (int vz = 0; vz < 8; ++vz) {
                    for (int vx = 0; vx < 8; ++vx) {
                        push_box(list,
                                 {cx + (static_cast<float>(vx) - 3.5f) * 0.288f,
                                  (static_cast<float>(ly) + 0.5f) * 0.4f,
                                  cz + (static_cast<float>(vz) - 3.5f) * 0.288f},
                                 {0.23616f, 0.384f, 0.23616f}, white);
                    }
                }
            }
        }
    }
}

void build_objects(const Game& game, ArenaScene& scene) {
    auto& o = scene.objects;
    const float t = game.time;
    // Swings between 0.68 and 1.0, so a bomb's body is between 0.714 and 1.05 wide. All bombs
    // share the game's clock and pulse together.
    const float pulse = std::sin(12.0f * t) * 0.16f + 0.84f;
    for (const Bomb& b : game.bombs) {
        const float cx = column_centre(b.x), cz = row_centre(b.y);
        push_box(o[ListBombs], {cx, 0.52f, cz}, 1.05f * pulse, white);
        push_box(o[ListBombs], {cx, 1.12f, cz}, {0.26f, 0.24f, 0.26f}, {255, 220, 100, 255});
        push_box(o[ListBombGlow], {cx, 0.12f, cz}, {1.8f * pulse, 0.12f, 1.8f * pulse}, white);
    }
    for (const Flame& f : game.flames) {
        const float cx = column_centre(f.x), cz = row_centre(f.y);
        // Fades with the time left: 0.275 s gives 0.5 and so alpha 127, and the glow below takes
        // 0.55 of that, 69.
        const uint8_t alpha = alpha_of(f.time_left / 0.55f);
        push_box(o[ListFlameCore], {cx, 0.26f, cz}, {2.944f, 0.32f, 2.944f},
                 {255, 210, 115, alpha});
        // At 4.16 the glow is wider than the 3.2 cell, so the glows of neighbouring flames overlap
        // into one strip, while the 2.944 cores stay apart.
        push_box(o[ListFlameGlow], {cx, 0.08f, cz}, {4.16f, 0.1f, 4.16f},
                 {255, 65, 12, static_cast<uint8_t>(static_cast<int>(alpha * 0.55f))});
    }
    // The pickup's own time sets its height, between 0.54 and 0.90. update adds 3 per second to
    // it, so one bob takes about 2.1 seconds.
    for (const Pickup& p : game.pickups) {
        push_box(o[ListPickups],
                 {column_centre(p.x), 0.72f + 0.18f * std::sin(p.time), row_centre(p.y)}, 0.72f,
                 p.type == 0 ? palette[4] : palette[3]);
    }
    const float px = game.player_x, pz = game.player_z;
    push_box(o[ListPlayerBody], {px, 0.75f, pz}, {1.05f, 1.3f, 0.9f}, palette[7]);
    push_box(o[ListPlayerBody], {px, 1.62f, pz}, {0.78f, 0.72f, 0.78f}, palette[6]);
    auto& trim = o[ListPlayerTrim];
    push_box(trim, {px, 1.65f, pz + 0.4f}, {0.48f, 0.24f, 0.16f}, palette[8]);
    push_box(trim, {px - 0.3f, 0.14f, pz}, {0.34f, 0.26f, 0.48f}, palette[8]);
    push_box(trim, {px + 0.3f, 0.14f, pz}, {0.34f, 0.26f, 0.48f}, palette[8]);
    // A pole from height 1.8 to 4.6 carries the bobbing beacon above the 3.2 high walls, which
    // keeps the player easy to find.
    push_box(trim, {px, 3.2f, pz}, {0.18f, 2.8f, 0.18f}, palette[8]);
    push_box(o[ListBeacon], {px, 4.95f + 0.18f * std::sin(6.0f * t), pz}, 1.0f, white);
    // These four bars form a square outline on the floor, 2.7 across and centred on the player.
    push_box(trim, {px, 0.06f, pz - 1.35f}, {2.7f, 0.08f, 0.09f}, palette[8]);
    push_box(trim, {px, 0.06f, pz + 1.35f}, {2.7f, 0.08f, 0.09f}, palette[8]);
    push_box(trim, {px - 1.35f, 0.06f, pz}, {0.09f, 0.08f, 2.7f}, palette[8]);
    push_box(trim, {px + 1.35f, 0.06f, pz}, {0.09f, 0.08f, 2.7f}, palette[8]);
    for (const Bot& b : game.bots) {
        if (!b.alive) continue;
        const float cx = column_centre(b.x), cz = row_centre(b.y);
        push_box(o[ListBots], {cx, 0.62f, cz}, 1.12f, palette[1]);
        push_box(o[ListBots], {cx - 0.32f, 1.05f, cz - 0.35f}, {0.16f, 0.18f, 0.16f}, palette[6]);
        push_box(o[ListBots], {cx + 0.32f, 1.05f, cz - 0.35f}, {0.16f, 0.18f, 0.16f}, palette[6]);
    }
}

void build_particles(const Game& game, ArenaScene& scene) {
    for (const Particle& p : game.particles) {
        if (p.palette_index < 0 || p.palette_index >= palette_size) continue;
        auto& list = scene.particles[p.palette_index];
        // Until its delay has passed a fragment stays whole and opaque, so the broken block seems
        // to come apart piece by piece.
        if (p.age < p.delay) {
            push_box(list, p.position, 0.364f, white);
            continue;
        }
        // Falls from 1 to 0 over the fragment's life, not counting the delay. With age 0.6, delay
        // 0.1 and life 1.0 it is 0.5, giving alpha 127 and size 0.27. The outer branches hold the
        // end values when f leaves 0..1.
        const float f = 1.0f - (p.age - p.delay) / p.life;
        uint8_t alpha;
        float size;
        if (f < 0.0f) {
            alpha = 0;
            size = 0.18f;
        } else if (f > 1.0f) {
            alpha = 255;
            size = 0.36f;
        } else {
            alpha = static_cast<uint8_t>(static_cast<int>(255.0f * f));
            size = (0.45f + 0.45f * f) * 0.4f;
        }
        push_box(list, p.position, size, {255, 255, 255, alpha});
    }
}

}  // namespace

// Fades in a straight line as shake_left runs out: amplitude 0.55 with 0.1 of 0.2 seconds left
// gives 0.275. A fresh record has duration 0, and the test avoids dividing by it.
float shake_strength(const Game& game) {
    if (game.shake_duration <= 0.0f) return 0.0f;
    return game.shake_amplitude * game.shake_left / game.shake_duration;
}

// The same offset goes to position and target, so a shake slides the view without tilting it. The
// two axes swing at different rates, which keeps the motion from following one line. The 24 units
// between position and target in z also keep the view direction from lining up with the up vector.
tv::Camera arena_camera(const Game& game) {
    const float s = shake_strength(game);
    const float t = game.time;
    const float sx = std::sin(83.0f * t) * s;
    const float sz = std::cos(97.0f * t) * s;
    tv::Camera camera;
    camera.position = glm::vec3(sx, 54.0f, 24.0f + sz);
    camera.target = glm::vec3(sx, 0.0f, sz);
    camera.up = glm::vec3(0.0f, 1.0f, 0.0f);
    camera.fov_deg = 43.0f;
    camera.near = 1.0f;
    camera.far = 220.0f;
    return camera;
}

void build_arena_scene(const Game& game, ArenaScene& scene) {
    // Without clearing, the boxes of earlier frames would stay in the lists and pile up.
    scene.grid.clear();
    for (auto& l : scene.voxels) l.clear();
    for (auto& l : scene.objects) l.clear();
    for (auto& l : scene.particles) l.clear();
    // Thirteen columns need 14 lines, and eleven rows need 12. The literals repeat the grid's size
    // (13 x 3.2 = 41.6, half of it 20.8), so they must change together with the constants in
    // arena.h.
    for (int i = 0; i <= 13; ++i) {
        push_box(scene.grid, {static_cast<float>(i) * 3.2f - 20.8f, -0.005f, 0.0f},
                 {0.035f, 0.025f, 35.2f}, white);
    }
    for (int j = 0; j <= 11; ++j) {
        push_box(scene.grid, {0.0f, -0.005f, static_cast<float>(j) * 3.2f - 17.6f},
                 {41.6f, 0.025f, 0.035f}, white);
    }
    build_voxels(game, scene);
    build_objects(game, scene);
    build_particles(game, scene);
}

bool ArenaRenderer::draw_3d(const Game& game, tv::Surface3D* surface, const tv::Mesh* cube) {
    // Returns before anything is drawn, and render passes the result on so that no glow is added
    // to a surface without a new picture.
    if (!tv::begin_surface_3d(surface, arena_camera(game))) return false;
    tv::clear_surface_3d(tv::Colour(5, 2, 20, 255));
    tv::Light3D light;
    light.direction = glm::vec3(-0.45f, -0.85f, -0.35f);
    light.ambient = 0.42f;
    light.colour = glm::vec3(1.0f, 1.0f, 1.0f);
    tv::set_light_3d(light);

    // The slab reaches 0.5 past the grid on each side, and its top at -0.04 lies below the grid
    // lines, so the two surfaces do not coincide.
    tv::draw_mesh(cube, box_matrix({0.0f, -0.24f, 0.0f}, {42.6f, 0.4f, 36.2f}),
                  material({12, 8, 28, 255}, false, 0));
    tv::draw_mesh_instanced(cube, scene_.grid, material({40, 180, 210, 255}, true, 0));
    // Empty lists are skipped here and below. With all in use the count is floor 1, grid 1, voxels
    // 9, objects 9 and particles 9, which makes 29.
    for (int i = 0; i < palette_size; ++i) {
        if (!scene_.voxels[i].empty()) {
            tv::draw_mesh_instanced(cube, scene_.voxels[i], material(palette[i], true, 0));
        }
    }
    for (int i = 0; i < ObjectListCount; ++i) {
        if (!scene_.objects[i].empty()) {
            tv::draw_mesh_instanced(
                cube, scene_.objects[i],
                material(object_materials[i].colour, true, object_materials[i].blend));
        }
    }
    for (int i = 0; i < palette_size; ++i) {
        if (!scene_.particles[i].empty()) {
            tv::draw_mesh_instanced(cube, scene_.particles[i], material(palette[i], true, 1));
        }
    }
    tv::end_surface_3d();
    return true;
}

void ArenaRenderer::compose(tv::Surface3D* surface, const tv::Bloom& bloom, bool with_glow) {
    tv::clear_to_colour(tv::screen, tv::Colour(0, 0, 0, 255));
    tv::Bitmap* picture = tv::surface_3d_bitmap(surface);
    tv::draw_sprite(picture, 0, 0);
    // The 960 by 720 area matches the surface and window created in main; another size has to be
    // changed in all of these places.
    if (with_glow) bloom.apply(picture, 0, 0, 960, 720);
}

void ArenaRenderer::render(const Game& game, tv::Surface3D* surface, const tv::Mesh* cube,
                           const tv::Bloom& bloom) {
    build_arena_scene(game, scene_);
    // The argument is evaluated first, so the 3D pass has ended before compose reads the surface's
    // bitmap.
    compose(surface, bloom, draw_3d(game, surface, cube));
}

}  // namespace fusegrid
