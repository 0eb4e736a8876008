// arena_render.h: the arena as instanced boxes in a 3D surface, with bloom and the HUD.
#pragma once

#include "arena.h"
#include "arena_hud.h"

#include <torvak.h>

#include <array>
#include <vector>

namespace fusegrid {

constexpr int palette_size = 9;
extern const tv::Colour palette[palette_size];

// The object lists, drawn in this order after the voxels.
enum ObjectList : int {
    ListBombs,
    ListBombGlow,
    ListFlameCore,
    ListFlameGlow,
    ListPickups,
    ListPlayerBody,
    ListPlayerTrim,
    ListBeacon,
    ListBots,
    ObjectListCount
};

// One frame's boxes, grouped by material; rebuilt from scratch every frame (the vectors keep
// their capacity, so a steady frame allocates nothing).
struct ArenaScene {
    std::vector<tv::InstanceData3D> grid;
    std::array<std::vector<tv::InstanceData3D>, palette_size> voxels;
    std::array<std::vector<tv::InstanceData3D>, ObjectListCount> objects;
    std::array<std::vector<tv::InstanceData3D>, palette_size> particles;
};

// Camera shake strength now.
float shake_strength(const Game& game);
tv::Camera arena_camera(const Game& game);
// Fills every list from the game record; needs no GPU.
void build_arena_scene(const Game& game, ArenaScene& scene);

class ArenaRenderer {
public:
    // The whole picture: the lists from the game, the 3D pass into the surface, then the
    // surface and its glow onto the cleared screen.
    void render(const Game& game, tv::Surface3D* surface, const tv::Mesh* cube,
                const tv::Bloom& bloom);
    // The 3D pass of the lists as they stand; false when the surface could not be begun.
    bool draw_3d(const Game& game, tv::Surface3D* surface, const tv::Mesh* cube);
    // The surface onto the cleared screen, and its glow when the 3D pass was drawn.
    static void compose(tv::Surface3D* surface, const tv::Bloom& bloom, bool with_glow);
    ArenaScene& scene() { return scene_; }

private:
    ArenaScene scene_;
};

}  // namespace fusegrid
