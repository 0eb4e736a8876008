// many_draws_scene.h: a 3D frame of about 1,800 textured draws over the public API (cube, sphere
// and plane grids, instanced fields, normal-mapped, PBR and translucent materials, a local light
// changed mid-frame, fog, one mesh rewritten every frame) recorded in parallel past 1,000 draws.
// The frame-memory test and the frame benchmark draw the same scene.
#pragma once

#include "core/types.h"
#include "fx3d/surface3d.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tv::test {

class ManyDrawsScene {
public:
    static constexpr int width = 320;
    static constexpr int height = 240;
    static constexpr uint64_t parallel_threshold = 1000;

    ~ManyDrawsScene() { destroy(); }

    // Needs an open display; false with the reason in `error`. Switches parallel recording on
    // with the given threshold.
    bool create(uint64_t threshold = parallel_threshold);
    void destroy();
    // One frame into the surface, shown and waited for; false with the reason in `error`.
    bool frame();
    // Mesh draws one frame makes.
    uint64_t draws_per_frame() const { return draws; }
    Surface3D* surface_3d() const { return surface; }

    std::string error;

private:
    bool draw_scene();
    bool fail(const char* what);

    Surface3D* surface = nullptr;
    Bitmap* albedo = nullptr;
    Bitmap* normals = nullptr;
    Bitmap* metal_rough = nullptr;
    Mesh* cube = nullptr;
    Mesh* sphere = nullptr;
    Mesh* plane = nullptr;
    Mesh* patch = nullptr;
    InstanceBuffer* field = nullptr;
    std::vector<Vertex3D> patch_vertices;
    std::vector<InstanceData3D> transient;
    uint64_t frames = 0;
    uint64_t draws = 0;
};

}  // namespace tv::test
