// arena_render_test.cpp: the arena's boxes and draws, on the recording renderer, and the HUD.
#include "arena.h"
#include "arena_render.h"

#include <torvak.h>
#include "support/recording_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fusegrid {
namespace {

// Checks how a Game becomes lists of box instances and how those lists become draw calls.
// build_arena_scene fills an ArenaScene with grid, voxel, object and particle instances, which the
// ArenaScene tests read directly. The ArenaDraw tests hand a built scene to draw_3d and count the
// mesh draws a recording renderer kept. The expected voxel totals follow from the wall pattern
// here, the outer border plus the cells whose row and column are both even, so a new arena layout
// means new numbers.
bool wall_at(int c, int r) {
    return c == 0 || c == grid_columns - 1 || r == 0 || r == grid_rows - 1 ||
           (c % 2 == 0 && r % 2 == 0);
}

// The walls of a wave and nothing else but the player.
Game walls_only() {
    Game g;
    // Seeded before start_wave, so that anything it picks at random is the same in every run.
    g.random.seed(31);
    start_wave(g);
    for (auto& row : g.cells) {
        for (Cell& c : row) {
            // Only the kind of a block changes; the walls that start_wave placed are left
            // standing.
            if (c.kind == CellBlock) c.kind = CellEmpty;
        }
    }
    g.bots.clear();
    return g;
}

// Every list in use: cells of all nine colours, bombs, flames, pickups, bots and a full load of
// particles in all nine colours.
Game full_arena() {
    Game g;
    for (int r = 0; r < grid_rows; ++r) {
        for (int c = 0; c < grid_columns; ++c) {
            g.cells[r][c].kind = wall_at(c, r) ? CellWall : CellBlock;
            // Walks through the palette in row order, so every colour gets some cells: with 13
            // columns and nine colours, row 1, column 2 is cell 15 and takes colour 6.
            g.cells[r][c].palette_index = (r * grid_columns + c) % palette_size;
        }
    }
    g.state = StatePlaying;
    g.player_x = column_centre(1);
    g.player_z = row_centre(1);
    g.bombs.push_back(Bomb{1, 1, 2, 1.0f, true});
    g.flames.push_back(Flame{1, 2, 0.3f});
    g.pickups.push_back(Pickup{3, 1, 0, 0.0f});
    g.pickups.push_back(Pickup{3, 3, 1, 0.0f});
    g.bots.push_back(Bot{5, 5, 1.0f, true});
    g.bots.push_back(Bot{7, 7, 1.0f, false});
    for (int i = 0; i < max_particles; ++i) {
        Particle p;
        p.palette_index = i % palette_size;
        p.life = 1.0f;
        // Delay and age repeat at different lengths, which mixes waiting and moving particles:
        // number 5 has delay 0.2 and age 0 and still waits, number 3 has delay 0 and age 0.3 and
        // is under way.
        p.delay = (i % 3) * 0.1f;
        p.age = (i % 5) * 0.1f;
        g.particles.push_back(p);
    }
    return g;
}

size_t wall_voxels_of_colour(int palette_index) {
    size_t n = 0;
    for (int r = 0; r < grid_rows; ++r) {
        for (int c = 0; c < grid_columns; ++c) {
            // A wall cell is 8 by 8 by 8 voxels, 512 in all. Cells whose row and column add up to
            // a multiple of 4 take colour 5 and other walls colour 0, so the remaining colours
            // give zero.
            if (wall_at(c, r) && ((r + c) % 4 == 0 ? 5 : 0) == palette_index) n += 512;
        }
    }
    return n;
}

TEST(ArenaScene, WallsOnlyArenaBoxes) {
    Game g = walls_only();
    ArenaScene scene;
    build_arena_scene(g, scene);
    EXPECT_EQ(scene.grid.size(), 26u);  // 14 lines across, 12 along
    size_t voxels = 0;
    for (int i = 0; i < palette_size; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(scene.voxels[i].size(), wall_voxels_of_colour(i));
        voxels += scene.voxels[i].size();
        EXPECT_TRUE(scene.particles[i].empty());
    }
    // On 13 by 11 cells the border has 44 walls and the inside 20, which makes 64.
    EXPECT_EQ(voxels, 64u * 512u);
    // Indexed by object list. The 2, 8 and 1 are the player's body, trim and beacon; the other
    // lists stay empty without bombs, flames, pickups or bots.
    const size_t objects[ObjectListCount] = {0, 0, 0, 0, 0, 2, 8, 1, 0};
    for (int i = 0; i < ObjectListCount; ++i) EXPECT_EQ(scene.objects[i].size(), objects[i]) << i;

    // The first voxel of the first wall: bottom layer, corner box of cell (0, 0).
    const tv::InstanceData3D& v = scene.voxels[5][0];
    // The diagonal holds the box's size and model[3] its position. The width of 0.23616 is less
    // than the step of 0.288 between voxels, which leaves a gap between neighbours.
    EXPECT_FLOAT_EQ(v.model[0][0], 0.23616f);
    EXPECT_FLOAT_EQ(v.model[1][1], 0.384f);
    // Eight voxels centred on the cell put the first one 3.5 steps before the centre, 1.008 units
    // to the side.
    EXPECT_FLOAT_EQ(v.model[3][0], column_centre(0) - 3.5f * 0.288f);
    EXPECT_FLOAT_EQ(v.model[3][1], 0.2f);
    EXPECT_FLOAT_EQ(v.model[3][2], row_centre(0) - 3.5f * 0.288f);
    EXPECT_FLOAT_EQ(v.model[3][3], 1.0f);
    EXPECT_EQ(v.colour, tv::Colour(255, 255, 255, 255));

    // Rebuilt from scratch: a second build gives the same counts.
    build_arena_scene(g, scene);
    EXPECT_EQ(scene.grid.size(), 26u);
    EXPECT_EQ(scene.voxels[5].size(), wall_voxels_of_colour(5));
}

TEST(ArenaScene, ObjectLooks) {
    Game g = walls_only();
    g.flames.push_back(Flame{1, 2, 0.6f});
    // The first flame has enough time left to be fully opaque; this one is caught fading at half
    // strength, where 127.5 is cut to an alpha of 127.
    g.flames.push_back(Flame{1, 3, 0.275f});
    g.bombs.push_back(Bomb{3, 1, 2, 1.0f, false});
    Particle waiting;
    waiting.palette_index = 2;
    waiting.delay = 0.2f;
    // The age is below the delay of 0.2, so this particle has not started yet.
    waiting.age = 0.1f;
    waiting.life = 1.0f;
    g.particles.push_back(waiting);
    Particle halfway = waiting;
    // 0.7 less the delay of 0.2 is 0.5, half of its life of 1.
    halfway.age = 0.7f;
    g.particles.push_back(halfway);
    g.time = 3.14159265f / 24.0f;  // sin(12 t) = 1: the bomb at its largest
    ArenaScene scene;
    build_arena_scene(g, scene);

    ASSERT_EQ(scene.objects[ListFlameCore].size(), 2u);
    EXPECT_EQ(scene.objects[ListFlameCore][0].colour, tv::Colour(255, 210, 115, 255));
    EXPECT_EQ(scene.objects[ListFlameGlow][0].colour, tv::Colour(255, 65, 12, 140));
    EXPECT_EQ(scene.objects[ListFlameCore][1].colour.a, 127);
    // A single bomb puts two boxes in this list: the first pulses with time, the second has a
    // colour of its own.
    ASSERT_EQ(scene.objects[ListBombs].size(), 2u);
    EXPECT_NEAR(scene.objects[ListBombs][0].model[0][0], 1.05f, 1e-4f);
    EXPECT_EQ(scene.objects[ListBombs][1].colour, tv::Colour(255, 220, 100, 255));
    ASSERT_EQ(scene.particles[2].size(), 2u);
    // A waiting particle is drawn all the same, at a fixed size and fully opaque.
    EXPECT_FLOAT_EQ(scene.particles[2][0].model[0][0], 0.364f);
    EXPECT_EQ(scene.particles[2][0].colour, tv::Colour(255, 255, 255, 255));
    // Half the life is left, so the size is 0.675 * 0.4 = 0.27 and the alpha is half of 255, cut
    // to 127.
    EXPECT_FLOAT_EQ(scene.particles[2][1].model[0][0], (0.45f + 0.45f * 0.5f) * 0.4f);
    EXPECT_EQ(scene.particles[2][1].colour.a, 127);
}

TEST(ArenaScene, CameraShakesAroundTheOverheadView) {
    Game g;
    // A new Game has no shake, so this is the resting view that the shaken one is measured
    // against.
    tv::Camera still = arena_camera(g);
    EXPECT_FLOAT_EQ(still.position.x, 0.0f);
    EXPECT_FLOAT_EQ(still.position.y, 54.0f);
    EXPECT_FLOAT_EQ(still.position.z, 24.0f);
    EXPECT_FLOAT_EQ(still.target.x, 0.0f);
    EXPECT_FLOAT_EQ(still.target.z, 0.0f);
    EXPECT_FLOAT_EQ(still.fov_deg, 43.0f);
    EXPECT_FLOAT_EQ(still.near, 1.0f);
    EXPECT_FLOAT_EQ(still.far, 220.0f);

    g.time = 0.01f;
    g.shake_amplitude = 3.0f;
    g.shake_left = 0.29f;
    g.shake_duration = 0.58f;
    // The strength falls with the time left: 3 * 0.29 / 0.58 = 1.5.
    EXPECT_FLOAT_EQ(shake_strength(g), 1.5f);
    tv::Camera shaken = arena_camera(g);
    // At time 0.01 the two phases are 0.83 and 0.97, so x and z swing at different rates.
    EXPECT_NEAR(shaken.position.x, std::sin(0.83f) * 1.5f, 1e-5f);
    EXPECT_NEAR(shaken.position.z, 24.0f + std::cos(0.97f) * 1.5f, 1e-5f);
    // The target moves in z by the same amount as the position, about 0.85, so the camera slides
    // along z without tilting.
    EXPECT_NEAR(shaken.target.z, std::cos(0.97f) * 1.5f, 1e-5f);
}

// A display on the recording renderer with the game's surface and cube.
class ArenaDraw : public ::testing::Test {
protected:
    void SetUp() override {
        scope = std::make_unique<tv::test::RecordingRendererScope>(true);
        ASSERT_TRUE(tv::set_gfx_mode(1, 960, 720, 0, 0)) << tv::last_error();
        renderer = tv::test::RecordingRendererScope::last_3d();
        ASSERT_NE(renderer, nullptr);
        surface = tv::create_surface_3d(960, 720, 4);
        ASSERT_NE(surface, nullptr) << tv::last_error();
        cube = tv::create_cube_mesh(1.0f, tv::Colour(255, 255, 255, 255));
        ASSERT_NE(cube, nullptr) << tv::last_error();
        // Forgets draws made during set-up, so the tests count only their own.
        renderer->mesh_draws.clear();
    }
    void TearDown() override {
        // A failed assertion can leave a test with the surface still begun, so it is ended first.
        // The mesh and surface then go while the display is still up, and the renderer's scope
        // goes last.
        tv::end_surface_3d();
        tv::destroy_mesh(cube);
        tv::destroy_surface_3d(surface);
        tv::display_shutdown();
        scope.reset();
    }

    std::unique_ptr<tv::test::RecordingRendererScope> scope;
    tv::test::RecordingRenderer3D* renderer = nullptr;
    tv::Surface3D* surface = nullptr;
    tv::Mesh* cube = nullptr;
    ArenaRenderer arena;
};

TEST_F(ArenaDraw, WallsOnlyArenaGivesSevenDraws) {
    Game g = walls_only();
    // draw_3d works from the scene stored in the renderer, so the scene has to be built from the
    // same game beforehand.
    build_arena_scene(g, arena.scene());
    ASSERT_TRUE(arena.draw_3d(g, surface, cube));
    // Floor, grid lines, the two wall colours, then player body, trim and beacon.
    const struct Expected {
        uint64_t instances;
        int blend;
        bool lit;
    } expected[] = {
        {0, 0, false},
        {26, 0, true},
        {wall_voxels_of_colour(0), 0, true},
        {wall_voxels_of_colour(5), 0, true},
        {2, 0, true},
        {8, 0, true},
        {1, 0, true},
    };
    // Stops here on a wrong count, because the loop reads one recorded draw for each expected row.
    ASSERT_EQ(renderer->mesh_draws.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const tv::test::MeshDraw& d = renderer->mesh_draws[i];
        EXPECT_EQ(d.mesh, cube->id);
        // Only the floor is drawn without an instance buffer, and it is recorded with an instance
        // count of 0.
        EXPECT_EQ(d.instance_buffer != 0, i != 0);
        EXPECT_EQ(d.instance_count, expected[i].instances);
        EXPECT_EQ(d.params.blend, expected[i].blend);
        // Unlit draws carry (0, 0, 0, 1) as their light.
        EXPECT_EQ(d.params.light[3] != 1.0f || d.params.light[0] != 0.0f, expected[i].lit);
    }
    // The floor's colour rides in the w of the normal rows.
    EXPECT_FLOAT_EQ(renderer->mesh_draws[0].params.normal_rows[0][3], 12.0f / 255.0f);
}

TEST_F(ArenaDraw, FullArenaStaysWithinTwentyNineDraws) {
    Game g = full_arena();
    build_arena_scene(g, arena.scene());
    ASSERT_TRUE(arena.draw_3d(g, surface, cube));
    // Floor and grid make 2 draws; nine voxel colours, nine object lists and nine particle colours
    // add 27.
    EXPECT_EQ(renderer->mesh_draws.size(), 29u);
    uint64_t instances = 0;
    int blended = 0;
    for (const tv::test::MeshDraw& d : renderer->mesh_draws) {
        instances += d.instance_count;
        blended += d.params.blend != 0;
    }
    // Bomb glow and flame glow add, the flame core and the nine particle lists blend.
    EXPECT_EQ(blended, 2 + 1 + 9);
    // Grid, voxels, then lists A to I, then the particles.
    EXPECT_EQ(instances, 26u + 143u * 512u + (2 + 1 + 1 + 1 + 2 + 2 + 8 + 1 + 3) + 9000u);
}

TEST_F(ArenaDraw, FailedSurfaceSkipsTheThreeDPass) {
    tv::Surface3D* other = tv::create_surface_3d(64, 64, 1);
    ASSERT_NE(other, nullptr);
    // With another surface already active, the begin inside draw_3d is refused, and it must return
    // false before it draws any mesh.
    ASSERT_TRUE(tv::begin_surface_3d(other, tv::Camera()));
    Game g = walls_only();
    build_arena_scene(g, arena.scene());
    EXPECT_FALSE(arena.draw_3d(g, surface, cube));
    EXPECT_TRUE(renderer->mesh_draws.empty());
    tv::end_surface_3d();
    tv::destroy_surface_3d(other);
}

}  // namespace
}  // namespace fusegrid
