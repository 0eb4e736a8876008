// mesh_bench.cpp: the CPU cost of one draw_mesh on the OpenGL backend against a raw GL loop that
// issues the same draw with the same program, uniforms and textures; and, for instancing,
// 10000 cubes as one instanced draw against 10000 draw_mesh calls, with the heap allocations
// of steady frames that draw through the transient instance pool.
//
// Needs a display: run under X (scripts/test's Xvfb, or LIBGL_ALWAYS_SOFTWARE=1 for llvmpipe).
#include "alloc_counter.h"

#include "backends/gl/gl_compile.h"
#include "core/display_internal.h"
#include "core/error.h"
#include "core/renderer.h"
#include "core/resource.h"
#include "core/system.h"
#include "fx3d/surface3d.h"
#include "fx3d/surface3d_internal.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int surface_size = 64;
// Draws between two glFinish calls, so that both loops queue the same GPU work.
constexpr int batch = 256;

struct Stage {
    bool ok = false;
    std::string error;
    tv::Surface3D* surface = nullptr;
    tv::Mesh* cube = nullptr;
    tv::Material material;

    bool open() {
        if (surface) return ok;
        if (!tv::set_graphics_backend(tv::GraphicsBackend::OpenGL) ||
            !tv::set_gfx_mode(1, 320, 240, 0, 0)) {
            error = tv::last_error();
            return false;
        }
        tv::set_vsync(false);
        surface = tv::create_surface_3d(surface_size, surface_size, 1);
        cube = tv::create_cube_mesh(0.05f, tv::Colour(255, 255, 255));
        ok = surface && cube;
        if (!ok) error = tv::last_error();
        material.colour = tv::Colour(200, 100, 50);
        return ok;
    }
};

Stage& stage() {
    static Stage s;
    return s;
}

glm::mat4 model_of(int i) {
    return glm::translate(glm::mat4(1), {(i % 16) * 0.1f - 0.8f, (i / 16 % 16) * 0.1f - 0.8f, 0});
}

void BM_DrawMesh(benchmark::State& state) {
    Stage& s = stage();
    if (!s.open()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    tv::begin_surface_3d(s.surface, tv::Camera());
    // The first draws build the program and the driver's shader variants: not what is measured.
    for (int k = 0; k < batch; ++k) tv::draw_mesh(s.cube, model_of(k), s.material);
    glFinish();
    int i = 0;
    for (auto _ : state) {
        if (!tv::draw_mesh(s.cube, model_of(i), s.material)) {
            state.SkipWithError(tv::last_error().c_str());
            break;
        }
        if (++i % batch == 0) glFinish();
    }
    tv::end_surface_3d();
    glFinish();
}

// The same draw by hand: one program, locations looked up once, the record's values set per
// draw, state set once.
void BM_RawGLDraw(benchmark::State& state) {
    Stage& s = stage();
    if (!s.open()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    tv::begin_surface_3d(s.surface, tv::Camera());
    // One real draw fills the record the loop replays and makes the flat normal texture.
    tv::draw_mesh(s.cube, model_of(0), s.material);
    std::string error;
    const GLuint program =
        tv::detail::build_program(tv::detail::load_glsl_shader("mesh3d.vert"),
                                  tv::detail::load_glsl_shader("mesh3d.frag"), error);
    if (program == 0) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<tv::Vertex3D> vertices(24);
    std::vector<uint32_t> indices(36);
    for (uint32_t k = 0; k < 36; ++k) indices[k] = k % 24;
    GLuint vao = 0, vbo = 0, ibo = 0;
    glGenVertexArrays(1, &vao);
    glGenBuffers(1, &vbo);
    glGenBuffers(1, &ibo);
    glBindVertexArray(vao);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, 24 * sizeof(tv::Vertex3D), vertices.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ibo);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, 36 * 4, indices.data(), GL_STATIC_DRAW);
    const int sizes[6] = {3, 3, 4, 2, 4, 4};
    const size_t offsets[6] = {0, 12, 24, 40, 48, 64};
    for (GLuint a = 0; a < 6; ++a) {
        glEnableVertexAttribArray(a);
        glVertexAttribPointer(a, sizes[a], GL_FLOAT, GL_FALSE, 80,
                              reinterpret_cast<const void*>(offsets[a]));
    }
    const char* vec4_names[] = {"uShadow",      "uPbr",           "uEmissive",       "uCameraRight",
                                "uCameraUp",    "uCameraForward", "uCameraPosition", "uLight",
                                "uLightColour", "uFogColour",     "uFogBeta",        "uFogView"};
    GLint vec4_at[12];
    for (int k = 0; k < 12; ++k) vec4_at[k] = glGetUniformLocation(program, vec4_names[k]);
    const GLint mvp_at = glGetUniformLocation(program, "uMvp");
    const GLint rows_at = glGetUniformLocation(program, "uNormalRows");
    const GLint shadow_matrix_at = glGetUniformLocation(program, "uShadowMatrix");
    const GLint style_at = glGetUniformLocation(program, "uStyle");
    const char* samplers[] = {"uTexture", "uNormalMap", "uMaterial", "uShadowMap",
                              "uLocalShadowMap"};
    glUseProgram(program);
    for (int k = 0; k < 5; ++k) glUniform1i(glGetUniformLocation(program, samplers[k]), k);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glDisable(GL_BLEND);
    const tv::Bitmap* flat = tv::detail::flat_normal_bitmap();
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, flat ? flat->texture : 0);
    glActiveTexture(GL_TEXTURE0);
    const float zero4[4] = {0, 0, 0, 0}, one4[4] = {0, 1, 1, 1};
    const float light[4] = {0.3f, 0.8f, 0.5f, 0.25f}, light_colour[4] = {1, 1, 1, 0};
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const glm::mat4 view_proj = tv::detail::active_3d().view_proj;
    // As for draw_mesh: the driver's first draws of this state are not measured.
    for (int k = 0; k < batch; ++k) glDrawElements(GL_TRIANGLES, 36, GL_UNSIGNED_INT, nullptr);
    glFinish();
    int i = 0;
    for (auto _ : state) {
        const glm::mat4 mvp = view_proj * model_of(i);
        const glm::mat3 inv = glm::inverse(glm::mat3(model_of(i)));
        const float rows[12] = {inv[0][0], inv[0][1], inv[0][2], 0.8f,      inv[1][0], inv[1][1],
                                inv[1][2], 0.4f,      inv[2][0], inv[2][1], inv[2][2], 0.2f};
        glUniformMatrix4fv(mvp_at, 1, GL_FALSE, &mvp[0][0]);
        glUniform4fv(rows_at, 3, rows);
        glUniformMatrix4fv(shadow_matrix_at, 1, GL_FALSE, identity);
        glUniform1f(style_at, 0.0f);
        for (int k = 0; k < 12; ++k) glUniform4fv(vec4_at[k], 1, k == 1 ? one4 : zero4);
        glUniform4fv(vec4_at[7], 1, light);
        glUniform4fv(vec4_at[8], 1, light_colour);
        glDrawElements(GL_TRIANGLES, 36, GL_UNSIGNED_INT, nullptr);
        if (++i % batch == 0) glFinish();
    }
    glFinish();
    glBindVertexArray(0);
    glDeleteVertexArrays(1, &vao);
    glDeleteBuffers(1, &vbo);
    glDeleteBuffers(1, &ibo);
    glDeleteProgram(program);
    glUseProgram(0);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    tv::end_surface_3d();
    // The 2D path must set its program and state again.
    tv::detail::active_renderer()->begin_2d(1, 1);
}

constexpr int cube_count = 10000;

std::vector<tv::InstanceData3D>& cubes() {
    static std::vector<tv::InstanceData3D> all;
    if (all.empty()) {
        all.resize(cube_count);
        for (int i = 0; i < cube_count; ++i) {
            all[i].model = glm::translate(glm::mat4(1),
                                          {(i % 100) * 0.02f - 1.0f, (i / 100) * 0.02f - 1.0f, 0});
            all[i].colour = tv::Colour(255, static_cast<uint8_t>(i), 0);
        }
    }
    return all;
}

// One frame: 10000 cubes into the surface, then end_frame.
void BM_FrameOfCubes(benchmark::State& state) {
    Stage& s = stage();
    if (!s.open()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const bool instanced = state.range(0) != 0;
    const std::vector<tv::InstanceData3D>& all = cubes();
    tv::set_fps(0);
    const auto frame = [&] {
        tv::begin_surface_3d(s.surface, tv::Camera());
        tv::clear_surface_3d(tv::Colour(0, 0, 0));
        bool ok = true;
        if (instanced) {
            ok = tv::draw_mesh_instanced(s.cube, all, s.material);
        } else {
            for (const tv::InstanceData3D& c : all)
                ok = tv::draw_mesh(s.cube, c.model, s.material) && ok;
        }
        tv::end_surface_3d();
        glFinish();
        tv::end_frame();
        return ok;
    };
    // The first frames fill the pool, build the programs and let the driver compile its
    // shader variants; every later frame must reuse them.
    for (int warm = 0; warm < 8; ++warm) {
        if (!frame()) {
            state.SkipWithError(tv::last_error().c_str());
            return;
        }
    }
    long long allocations = 0, driver_allocations = 0;
    for (auto _ : state) {
        const long long before = allocation_count();
        alloc_counter::set_counting(true);
        const alloc_counter::Counts c_before = alloc_counter::counts();
        const bool ok = frame();
        driver_allocations += alloc_counter::counts().c - c_before.c;
        alloc_counter::set_counting(false);
        allocations += allocation_count() - before;
        if (!ok) {
            state.SkipWithError(tv::last_error().c_str());
            break;
        }
    }
    // operator new over all measured frames: the library's own allocations.
    state.counters["steady_allocations"] = static_cast<double>(allocations);
    // malloc and friends on this thread (drivers, X11), counted outside sanitizer builds.
    if (alloc_counter::counts_c_allocations())
        state.counters["c_allocations"] = static_cast<double>(driver_allocations);
}

BENCHMARK(BM_DrawMesh);
BENCHMARK(BM_RawGLDraw);
BENCHMARK(BM_FrameOfCubes)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (stage().surface) {
        tv::destroy_mesh(stage().cube);
        tv::destroy_surface_3d(stage().surface);
    }
    tv::shutdown();
    return 0;
}
