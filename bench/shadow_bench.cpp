// shadow_bench.cpp: a frame of a field of 1000 instanced cubes over a plane with the directional
// shadow map (its caster pass plus the receiving frame) against the same frame without shadows,
// on the OpenGL backend, in the same run. The difference of the two is the cost of the shadow
// pass and of receiving; their ratio is what shadows multiply a frame by.
//
// Needs a display: run under X (scripts/test's Xvfb, with LIBGL_ALWAYS_SOFTWARE=1 for llvmpipe).
#include "core/display.h"
#include "core/error.h"
#include "core/system.h"
#include "fx3d/surface3d.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>

#include <string>
#include <vector>

namespace {

constexpr int surface_size = 512;
constexpr int shadow_size = 1024;
constexpr int cubes = 1000;

struct Stage {
    bool ok = false;
    std::string error;
    tv::Surface3D* surface = nullptr;
    tv::Mesh* cube = nullptr;
    tv::Mesh* plane = nullptr;
    tv::InstanceBuffer* field = nullptr;
    tv::ShadowMap3D* map = nullptr;
    tv::Camera camera;

    bool open() {
        if (surface) return ok;
        if (!tv::set_graphics_backend(tv::GraphicsBackend::OpenGL) ||
            !tv::set_gfx_mode(1, 320, 240, 0, 0)) {
            error = tv::last_error();
            return false;
        }
        tv::set_vsync(false);
        surface = tv::create_surface_3d(surface_size, surface_size, 1);
        cube = tv::create_cube_mesh(0.6f, tv::Colour(200, 120, 60));
        plane = tv::create_plane_mesh(60, 60, tv::Colour(255, 255, 255));
        field = tv::create_instance_buffer(cubes);
        map = tv::create_shadow_map_3d(shadow_size);
        std::vector<tv::InstanceData3D> instances(cubes);
        for (int i = 0; i < cubes; ++i)
            instances[i].model = glm::translate(
                glm::mat4(1), {(i % 40) * 1.2f - 24.0f, 0.3f + (i % 3) * 0.4f, (i / 40) * 1.2f - 15.0f});
        ok = surface && cube && plane && field && map &&
             tv::update_instance_buffer(field, instances);
        if (!ok) error = tv::last_error();
        camera.position = {0, 18, 28};
        camera.target = {0, 0, 0};
        return ok;
    }

    bool draw_field() {
        return tv::draw_mesh(plane, glm::mat4(1), tv::Material()) &&
               tv::draw_mesh_instanced(cube, field, tv::Material());
    }

    bool frame() {
        if (!tv::begin_surface_3d(surface, camera)) return false;
        tv::clear_surface_3d(tv::Colour(0, 0, 0));
        const bool drawn = draw_field();
        tv::end_surface_3d();
        return drawn;
    }

    bool shadowed_frame() {
        if (!tv::begin_shadow_pass_3d(map, {0, 0, 0}, 32)) return false;
        const bool cast = draw_field();
        tv::end_shadow_pass_3d();
        tv::set_shadow_map_3d(map, 0.0015f);
        const bool drawn = cast && frame();
        tv::set_shadow_map_3d(nullptr, 0.0015f);
        return drawn;
    }
};

Stage& stage() {
    static Stage s;
    return s;
}

template <bool Shadows>
void BM_CubeFieldFrame(benchmark::State& state) {
    Stage& s = stage();
    if (!s.open()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    // First frames build the programs.
    for (int i = 0; i < 3; ++i) Shadows ? s.shadowed_frame() : s.frame();
    glFinish();
    for (auto _ : state) {
        if (!(Shadows ? s.shadowed_frame() : s.frame())) {
            state.SkipWithError(tv::last_error().c_str());
            break;
        }
        glFinish();
    }
}

void BM_FrameWithoutShadows(benchmark::State& state) { BM_CubeFieldFrame<false>(state); }
void BM_FrameWithDirectionalShadows(benchmark::State& state) { BM_CubeFieldFrame<true>(state); }

BENCHMARK(BM_FrameWithoutShadows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameWithDirectionalShadows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
