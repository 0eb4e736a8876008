// gl_environment3d_gpu_test.cpp: the OpenGL sky and terrain programs: every uniform the backend
// sets resolves in the shipped files, and the sky draw's depth and state rules.
#include "support/gl_state_snapshot.h"
#include "support/gpu_fixture.h"

#include "backends/gl/gl_compile.h"
#include <torvak.h>
#include "fx3d/surface3d_records.h"

#include <GL/glew.h>

#include <string>
#include <vector>

namespace tv::test {
namespace {

using GLEnvironment = GpuTest;

// A name that does not resolve would be skipped silently at every draw; an array indexed only
// with constants shrinks, and "uLocals[64]" then names nothing.
TEST_F(GLEnvironment, EveryUniformTheBackendSetsResolves) {
    struct Program {
        const char* vertex;
        const char* fragment;
        std::vector<const char*> uniforms;
    };
    const Program programs[] = {
        {"terrain.vert",
         "terrain.frag",
         {"uShadowMap", "uLocalShadowMap", "uShadow",      "uShadowMatrix", "uCameraPosition",
          "uLocals",    "uLocals[64]",     "uLocals[159]", "uAlbedo",       "uNormals",
          "uMvp",       "uTerrain",        "uTurn",        "uLayers",       "uLayers[7]",
          "uAverage",   "uAverage[7]",     "uMacro",       "uPbr",          "uStyle",
          "uLight",     "uLightColour",    "uFogColour",   "uFogBeta",      "uFogView"}},
        {"sky.vert", "sky.frag", {"uSky", "uSky[27]"}},
    };
    for (const Program& p : programs) {
        SCOPED_TRACE(p.fragment);
        std::string error;
        const uint32_t program = detail::build_program_files(p.vertex, p.fragment, error);
        ASSERT_NE(program, 0u) << error;
        for (const char* name : p.uniforms)
            EXPECT_NE(glGetUniformLocation(program, name), -1) << name;
        glDeleteProgram(program);
    }
}

class GLSky : public GpuTest {
protected:
    void TearDown() override {
        end_surface_3d();
        clear_environment_3d();
    }
};

// The sky is tested against depth but writes none: what stands nearer than the far plane keeps
// its colour and its depth. A scissored depth clear stands in for drawn geometry.
TEST_F(GLSky, KeepsNearerDepthAndTheStateItFound) {
    constexpr int w = 32, h = 32;
    Surface3D* surface = create_surface_3d(w, h, 1);
    ASSERT_NE(surface, nullptr) << last_error();
    set_environment_3d(Environment3D());
    struct Case {
        const char* name;
        bool depth_test, cull, blend;
    };
    const Case cases[] = {{"all off", false, false, false}, {"all on", true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(begin_surface_3d(surface, Camera()));
        glClearColor(1, 0, 0, 1);
        glClearDepth(1.0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glClearColor(0, 0, 0, 0);
        glEnable(GL_SCISSOR_TEST);
        glScissor(0, 0, 8, 8);
        glClearDepth(0.5);
        glClear(GL_DEPTH_BUFFER_BIT);
        glClearDepth(1.0);
        glDisable(GL_SCISSOR_TEST);
        if (c.depth_test)
            glEnable(GL_DEPTH_TEST);
        else
            glDisable(GL_DEPTH_TEST);
        if (c.cull)
            glEnable(GL_CULL_FACE);
        else
            glDisable(GL_CULL_FACE);
        if (c.blend)
            glEnable(GL_BLEND);
        else
            glDisable(GL_BLEND);
        const GLStateSnapshot before = capture_gl_state();
        ASSERT_TRUE(draw_sky_3d()) << last_error();
        const GLStateSnapshot after = capture_gl_state();
        EXPECT_TRUE(gl_state_differences(before, after).empty())
            << ::testing::PrintToString(gl_state_differences(before, after));
        EXPECT_EQ(glIsEnabled(GL_DEPTH_TEST), c.depth_test ? GL_TRUE : GL_FALSE);
        EXPECT_EQ(glIsEnabled(GL_CULL_FACE), c.cull ? GL_TRUE : GL_FALSE);
        EXPECT_EQ(glIsEnabled(GL_BLEND), c.blend ? GL_TRUE : GL_FALSE);

        float depth[2] = {0, 0};
        glReadPixels(2, 2, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth[0]);
        glReadPixels(20, 20, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth[1]);
        EXPECT_FLOAT_EQ(depth[0], 0.5f);
        EXPECT_FLOAT_EQ(depth[1], 1.0f);
        end_surface_3d();
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

        // Bottom-left block in GL terms is the bottom-left of the image, top row first.
        const Image image = read_target(surface->bitmap->framebuffer, w, h);
        EXPECT_EQ(image.at(2, h - 3), Colour(255, 0, 0));
        EXPECT_NE(image.at(20, 10), Colour(255, 0, 0));
    }
    destroy_surface_3d(surface);
}

// A terrain draw: blending as found, depth written even when the record says blend, every other
// state put back; without a normal array "uMacro".w is 0.
TEST_F(GLSky, TerrainDrawKeepsTheStateAndFlagsNoNormalArray) {
    if (!detail::renderer_overrides(gpu_renderer(), detail::RendererOp::draw_mesh))
        GTEST_SKIP() << "The OpenGL mesh path is not built.";
    const uint8_t texel[4] = {40, 200, 90, 255};
    detail::TextureArrayDesc desc;
    desc.width = desc.height = desc.layers = desc.levels = 1;
    desc.data_size = sizeof(texel);
    uint32_t array = 0;
    ASSERT_TRUE(gpu_renderer()->create_texture_array(desc, texel, array));
    uint32_t mesh = 0;
    std::vector<Vertex3D> v(3);
    v[0].position[0] = -1;
    v[0].position[1] = -1;
    v[1].position[0] = 3;
    v[1].position[1] = -1;
    v[2].position[0] = -1;
    v[2].position[1] = 3;
    const uint32_t indices[3] = {0, 1, 2};
    ASSERT_TRUE(gpu_renderer()->create_mesh(v.data(), 3, indices, 3, mesh));
    Surface3D* surface = create_surface_3d(16, 16, 1);
    ASSERT_TRUE(begin_surface_3d(surface, Camera()));
    clear_surface_3d(Colour(0, 0, 0));
    detail::MeshDrawParams p;
    p.mvp[0] = p.mvp[5] = p.mvp[10] = p.mvp[15] = 1;  // identity: the triangle covers the target
    p.terrain_albedo = array;
    p.blend = 1;
    p.cull = 2;
    p.light[3] = 1;
    p.macro[0] = -1;
    p.macro[1] = 1;
    for (auto& layer : p.layers) layer[1] = layer[2] = layer[3] = 1;
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE);
    glDepthMask(GL_FALSE);
    const GLStateSnapshot before = capture_gl_state();
    ASSERT_TRUE(gpu_renderer()->draw_mesh(mesh, p));
    const GLStateSnapshot after = capture_gl_state();
    EXPECT_TRUE(gl_state_differences(before, after).empty())
        << ::testing::PrintToString(gl_state_differences(before, after));
    glDepthMask(GL_TRUE);
    glDisable(GL_BLEND);
    float depth = 1;
    glReadPixels(8, 8, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
    EXPECT_NEAR(depth, 0.5f, 1e-3f);  // written at z 0 despite the blend field

    // The terrain program is the linked one with "uTurn".
    GLint found = 0;
    for (GLuint name = 1; name < 4096 && found == 0; ++name)
        if (glIsProgram(name) && glGetUniformLocation(name, "uTurn") != -1)
            found = static_cast<GLint>(name);
    ASSERT_NE(found, 0);
    float macro[4] = {9, 9, 9, 9};
    glGetUniformfv(static_cast<GLuint>(found), glGetUniformLocation(found, "uMacro"), macro);
    EXPECT_EQ(macro[3], 0.0f);
    EXPECT_EQ(macro[0], -1.0f);
    end_surface_3d();
    destroy_surface_3d(surface);
    gpu_renderer()->destroy_mesh(mesh);
    gpu_renderer()->destroy_texture_array(array);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
}  // namespace tv::test
