// shadow_bench.cpp: a frame of a field of 1000 instanced cubes over a plane with the directional
// shadow map (its caster pass plus the receiving frame) against the same frame without shadows,
// on the OpenGL backend, in the same run. The difference of the two is the cost of the shadow
// pass and of receiving; their ratio is what shadows multiply a frame by.
//
// Then 1, 10 and 100 casters drawn one draw_mesh each, through the shadow pass and the
// receiving frame, on every backend in turn: what one caster draw costs, and how the backends
// compare on it. Last, the same frame of a real model of many parts (the two-cylinder engine of
// Debian's assimp-testmodels, skipped without it), each part its own draw with its own material.
//
// Needs a display: run under X (scripts/test's Xvfb, with LIBGL_ALWAYS_SOFTWARE=1 for llvmpipe).
#include "core/display.h"
#include "core/error.h"
#include "assets/model3d.h"
#include "core/system.h"
#include "fx3d/surface3d.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

// Times frames against two long-lived stages, each holding a display with its meshes, target
// surface and shadow map, so setup stays outside the timed loops. A case opens its stage, draws a
// few untimed frames, then times frames that end by waiting for the graphics work. A shadowed
// frame renders the casters into the map, selects the map, draws the scene to the surface and
// deselects the map. The caster stage tears down the cube field's display before opening its own,
// so the field cases have to run first, which registration order gives them.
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

    // The benchmark library calls a case several times while it settles the iteration count, so a
    // repeat call returns the stored result. If the display itself failed, surface is still null
    // and the next call tries again.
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
        // Lays the cubes in 40 columns and 25 rows, cycling through three heights. Cube 999 has
        // column 39, row 24 and height step 0, so it lands at (22.8, 0.3, 13.8). The instances are
        // uploaded once here, which keeps the upload out of the frame times.
        for (int i = 0; i < cubes; ++i)
            instances[i].model =
                glm::translate(glm::mat4(1), {(i % 40) * 1.2f - 24.0f, 0.3f + (i % 3) * 0.4f,
                                              (i / 40) * 1.2f - 15.0f});
        ok = surface && cube && plane && field && map &&
             tv::update_instance_buffer(field, instances);
        if (!ok) error = tv::last_error();
        camera.position = {0, 18, 28};
        camera.target = {0, 0, 0};
        return ok;
    }

    // Both the shadow pass and the receiving frame draw through this, so casters and receivers are
    // the same geometry. The cubes are skipped if the plane fails.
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

    // The extent of 32 covers the field: the farthest cube centre is about 28.3 from the origin in
    // the ground plane. If casting fails the receiving frame is not drawn, and the result is
    // false.
    bool shadowed_frame() {
        if (!tv::begin_shadow_pass_3d(map, {0, 0, 0}, 32)) return false;
        const bool cast = draw_field();
        tv::end_shadow_pass_3d();
        tv::set_shadow_map_3d(map, 0.0015f);
        const bool drawn = cast && frame();
        // The map selection outlasts the frame, so it is cleared here; otherwise a later plain
        // frame() would still receive shadows and the comparison would be lost.
        tv::set_shadow_map_3d(nullptr, 0.0015f);
        return drawn;
    }
};

Stage& stage() {
    static Stage s;
    return s;
}

// The flag is a template argument, so both cases share the same setup, warm-up and loop and differ
// only in the frame they call.
template <bool Shadows> void BM_CubeFieldFrame(benchmark::State& state) {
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
        // OpenGL queues commands, so without this wait the loop would time their submission and
        // not the drawing.
        glFinish();
    }
}

void BM_FrameWithoutShadows(benchmark::State& state) { BM_CubeFieldFrame<false>(state); }
void BM_FrameWithDirectionalShadows(benchmark::State& state) { BM_CubeFieldFrame<true>(state); }

// Wall-clock time is used because work done by the GPU or by driver threads does not show in this
// thread's CPU time.
BENCHMARK(BM_FrameWithoutShadows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameWithDirectionalShadows)->Unit(benchmark::kMillisecond)->UseRealTime();

// One display per backend, opened when its first caster case runs and closed for the next.
struct CasterStage {
    bool ok = false;
    std::string error;
    tv::GraphicsBackend backend = tv::GraphicsBackend::OpenGL;
    tv::Surface3D* surface = nullptr;
    tv::Mesh* cube = nullptr;
    tv::Mesh* plane = nullptr;
    tv::ShadowMap3D* map = nullptr;
    tv::Camera camera;
    tv::Model* model = nullptr;
    // Remembers a failed load too, so repeated calls on one display do not go back to the file.
    bool model_tried = false;
    glm::vec3 model_centre{0.0f};
    float model_radius = 1.0f;

    // Resources go before the display that made them. Nulling surface tells open() that nothing is
    // left to close, and clearing model_tried lets the next display load its own copy.
    void close() {
        tv::destroy_model(model);
        model = nullptr;
        model_tried = false;
        tv::destroy_shadow_map_3d(map);
        tv::destroy_mesh(plane);
        tv::destroy_mesh(cube);
        tv::destroy_surface_3d(surface);
        map = nullptr;
        plane = cube = nullptr;
        surface = nullptr;
        tv::shutdown();
    }

    // Calls for the backend already open reuse its display, so the 1, 10 and 100 caster cases
    // share one. When a backend cannot start, surface stays null and the next call goes straight
    // to opening.
    bool open(tv::GraphicsBackend b) {
        if (surface && b == backend) return ok;
        if (surface) close();
        // The cube field's display is open on the first call.
        Stage& field = stage();
        if (field.surface) {
            tv::destroy_shadow_map_3d(field.map);
            tv::destroy_instance_buffer(field.field);
            tv::destroy_mesh(field.plane);
            tv::destroy_mesh(field.cube);
            tv::destroy_surface_3d(field.surface);
            // Resetting the stage drops the destroyed pointers, so this branch is not taken again
            // for them.
            field = Stage();
            tv::shutdown();
        }
        backend = b;
        if (!tv::set_graphics_backend(b) || !tv::set_gfx_mode(1, 320, 240, 0, 0)) {
            error = tv::last_error();
            ok = false;
            return false;
        }
        tv::set_vsync(false);
        surface = tv::create_surface_3d(surface_size, surface_size, 1);
        cube = tv::create_cube_mesh(0.6f, tv::Colour(200, 120, 60));
        plane = tv::create_plane_mesh(60, 60, tv::Colour(255, 255, 255));
        map = tv::create_shadow_map_3d(shadow_size);
        ok = surface && cube && plane && map;
        if (!ok) error = tv::last_error();
        camera.position = {0, 18, 28};
        camera.target = {0, 0, 0};
        return ok;
    }

    // A grid ten wide with a spacing of 2, running from -9 to 9 when 100 are drawn. Caster 37 has
    // column 7 and row 3, giving x = 5 and z = -3.
    glm::mat4 place(int i) const {
        return glm::translate(glm::mat4(1), {(i % 10) * 2.0f - 9.0f, 0.3f, (i / 10) * 2.0f - 9.0f});
    }

    bool frame(int casters) {
        if (!tv::begin_shadow_pass_3d(map, {0, 0, 0}, 16)) return false;
        bool ok_draws = true;
        for (int i = 0; i < casters; ++i)
            ok_draws = tv::draw_mesh(cube, place(i), tv::Material()) && ok_draws;
        tv::end_shadow_pass_3d();
        tv::set_shadow_map_3d(map, 0.0015f);
        if (!tv::begin_surface_3d(surface, camera)) return false;
        tv::clear_surface_3d(tv::Colour(0, 0, 0));
        ok_draws = tv::draw_mesh(plane, glm::mat4(1), tv::Material()) && ok_draws;
        for (int i = 0; i < casters; ++i)
            ok_draws = tv::draw_mesh(cube, place(i), tv::Material()) && ok_draws;
        tv::end_surface_3d();
        tv::set_shadow_map_3d(nullptr, 0.0015f);
        return present() && ok_draws;
    }

    // Waits through the library and not with glFinish, since this stage also runs on backends
    // other than OpenGL.
    static bool present() {
        tv::show_video_bitmap();
        tv::end_frame();
        tv::wait_for_graphics();
        return true;
    }

    // The model once per display; false with the reason when it cannot be had.
    bool load_model() {
        if (model || model_tried) return model != nullptr;
        model_tried = true;
        model = tv::load_model(engine_model_path);
        if (!model) {
            error = tv::last_error();
            return false;
        }
        // Part bounds are in the model's space already.
        glm::vec3 lo(1e30f), hi(-1e30f);
        for (const tv::ModelPart& part : model->parts) {
            if (!part.has_bounds) continue;
            lo = glm::min(lo, part.bounds_min);
            hi = glm::max(hi, part.bounds_max);
        }
        // With no bounded part, lo is still above hi, so both collapse to the origin and the
        // radius falls to its floor of 0.001. Otherwise the radius is half the box diagonal: a box
        // 2 units on each side gives about 1.73.
        if (!(lo.x <= hi.x)) lo = hi = glm::vec3(0.0f);
        model_centre = (lo + hi) * 0.5f;
        model_radius = std::max(0.5f * glm::length(hi - lo), 1e-3f);
        return true;
    }

    // Everything scales with the model's radius, so a model of any size is framed alike. The eye
    // sits about 1.79 radii from the centre, which puts the bounding sphere between 0.79 and 2.79
    // radii away, well inside the near and far planes.
    bool model_frame() {
        tv::Camera view;
        view.position = model_centre + glm::vec3(0.0f, 0.8f, 1.6f) * model_radius;
        view.target = model_centre;
        view.near = 0.01f * model_radius;
        view.far = 10.0f * model_radius;
        if (!tv::begin_shadow_pass_3d(map, model_centre, model_radius)) return false;
        bool ok_draws = tv::draw_model(model, glm::mat4(1));
        tv::end_shadow_pass_3d();
        tv::set_shadow_map_3d(map, 0.0015f);
        if (!tv::begin_surface_3d(surface, view)) return false;
        tv::clear_surface_3d(tv::Colour(0, 0, 0));
        ok_draws = tv::draw_model(model, glm::mat4(1)) && ok_draws;
        tv::end_surface_3d();
        tv::set_shadow_map_3d(nullptr, 0.0015f);
        return present() && ok_draws;
    }

    static constexpr const char* engine_model_path =
        "/usr/share/assimp/models/glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb";
};

CasterStage& caster_stage() {
    static CasterStage s;
    return s;
}

void BM_ShadowCasters(benchmark::State& state, tv::GraphicsBackend backend) {
    CasterStage& s = caster_stage();
    if (!s.open(backend)) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const int casters = static_cast<int>(state.range(0));
    // First frames build the programs.
    for (int i = 0; i < 2; ++i) s.frame(casters);
    for (auto _ : state) {
        if (!s.frame(casters)) {
            // SkipWithError does not leave the loop by itself, so the break is needed.
            state.SkipWithError(tv::last_error().c_str());
            break;
        }
    }
}

void BM_ShadowModel(benchmark::State& state, tv::GraphicsBackend backend) {
    CasterStage& s = caster_stage();
    if (!s.open(backend) || !s.load_model()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    for (int i = 0; i < 2; ++i) s.model_frame();
    for (auto _ : state) {
        if (!s.model_frame()) {
            state.SkipWithError(tv::last_error().c_str());
            break;
        }
    }
    state.counters["parts"] = static_cast<double>(s.model->parts.size());
}

const std::pair<const char*, tv::GraphicsBackend> caster_backends[] = {
    {"gl", tv::GraphicsBackend::OpenGL},
    {"vulkan", tv::GraphicsBackend::Vulkan},
    {"d3d12", tv::GraphicsBackend::Direct3D12},
};

// The initialiser runs before main and registers the cases by its side effect; the bool only gives
// it something to initialise. Names come out as BM_ShadowCasters/gl/10 and so on. The model cases
// follow all the caster cases, so in a full run each backend's display is opened a second time for
// its model.
const bool caster_cases = [] {
    for (const auto& [name, backend] : caster_backends)
        benchmark::RegisterBenchmark((std::string("BM_ShadowCasters/") + name).c_str(),
                                     BM_ShadowCasters, backend)
            ->Arg(1)
            ->Arg(10)
            ->Arg(100)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    for (const auto& [name, backend] : caster_backends)
        benchmark::RegisterBenchmark((std::string("BM_ShadowModel/") + name).c_str(),
                                     BM_ShadowModel, backend)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
