// instancing_bench.cpp: one frame of 10000 instanced cubes drawn into a 512 x 512 3D surface
// and waited for, on OpenGL and on Vulkan in the same run; their ratio compares the backends'
// instanced path. Each backend opens its own display in turn.
//
// Needs a display: run under X (scripts/test's Xvfb, with llvmpipe and lavapipe).
#include "core/display.h"
#include "core/error.h"
#include "core/system.h"
#include "fx3d/surface3d.h"

#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>

#include <string>
#include <vector>

namespace {

constexpr int surface_size = 512;
constexpr int cubes = 10000;

void BM_TenThousandInstancedCubes(benchmark::State& state, tv::GraphicsBackend backend) {
    if (!tv::set_graphics_backend(backend) || !tv::set_gfx_mode(1, 320, 240, 0, 0)) {
        state.SkipWithError(tv::last_error().c_str());
        return;
    }
    tv::set_vsync(false);
    tv::Surface3D* surface = tv::create_surface_3d(surface_size, surface_size, 1);
    tv::Mesh* cube = tv::create_cube_mesh(0.5f, tv::Colour(200, 120, 60));
    tv::InstanceBuffer* field = tv::create_instance_buffer(cubes);
    std::vector<tv::InstanceData3D> instances(cubes);
    for (int i = 0; i < cubes; ++i)
        instances[i].model = glm::translate(
            glm::mat4(1), {(i % 100) * 0.6f - 30.0f, 0.0f, (i / 100) * 0.6f - 30.0f});
    tv::Camera camera;
    camera.position = {0, 30, 40};
    camera.target = {0, 0, 0};
    const bool ready = surface && cube && field && tv::update_instance_buffer(field, instances);
    auto frame = [&] {
        if (!tv::begin_surface_3d(surface, camera)) return false;
        tv::clear_surface_3d(tv::Colour(0, 0, 0));
        const bool drawn = tv::draw_mesh_instanced(cube, field, tv::Material());
        tv::end_surface_3d();
        tv::show_video_bitmap();
        tv::end_frame();
        tv::wait_for_graphics();
        return drawn;
    };
    if (!ready || !frame()) {
        state.SkipWithError(tv::last_error().c_str());
    } else {
        for (auto _ : state) {
            if (!frame()) {
                state.SkipWithError(tv::last_error().c_str());
                break;
            }
        }
    }
    tv::destroy_instance_buffer(field);
    tv::destroy_mesh(cube);
    tv::destroy_surface_3d(surface);
    tv::shutdown();
}

BENCHMARK_CAPTURE(BM_TenThousandInstancedCubes, gl, tv::GraphicsBackend::OpenGL)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TenThousandInstancedCubes, vulkan, tv::GraphicsBackend::Vulkan)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
