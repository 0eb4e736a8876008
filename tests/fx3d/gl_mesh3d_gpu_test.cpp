// gl_mesh3d_gpu_test.cpp: the OpenGL mesh path: limits and ids of meshes and instance buffers,
// the GL state around every 3D operation, and the uniforms of the two mesh programs.
#include "support/gl_state_snapshot.h"
#include "support/gpu_fixture.h"

#include "backends/gl/gl_compile.h"
#include "backends/gl/gl_state.h"
#include "core/error.h"
#include "fx3d/surface3d.h"
#include "fx3d/surface3d_records.h"

#include <GL/glew.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tv::test {
namespace {

// Exercises the renderer's mesh and instance-buffer calls on a live OpenGL context. The limit
// tests feed counts, null pointers and stale ids to the renderer directly, then check that no GL
// error was left behind. The state test goes through the public 3D functions instead: it sets
// unusual GL state, snapshots it around one operation at a time and reports each difference. The
// last test links both vertex shaders with the shared fragment shader and compares the uniforms GL
// reports with a table. The tests share one GL context, so state set by hand has to be put back
// before a test ends.
std::vector<Vertex3D> triangle() {
    std::vector<Vertex3D> v(3);
    v[1].position[0] = 1;
    v[2].position[1] = 1;
    return v;
}

using GLMeshes = GpuTest;

TEST_F(GLMeshes, MeshLimitsAndIds) {
    auto& r = renderer();
    const std::vector<Vertex3D> v = triangle();
    const uint32_t idx[3] = {0, 1, 2};
    // Starts at a value other than 0, so the check below proves that a refused create writes 0 to
    // the id and does not just leave it alone.
    uint32_t id = 99;
    // Refused before any memory is read: the counts alone are out of range.
    EXPECT_FALSE(r.create_mesh(v.data(), 3, idx, 0, id));
    EXPECT_EQ(id, 0u);
    // 2147483648 is 2^31, one more than the signed 32-bit count of a GL draw call can hold. Only
    // three indices exist behind the pointer, so a refusal that came after copying began would
    // read past the array.
    EXPECT_FALSE(r.create_mesh(v.data(), 3, idx, 2147483648ull, id));
    EXPECT_FALSE(r.create_mesh(v.data(), 115292150460684698ull, idx, 3, id));
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(r.create_mesh(v.data(), 3, idx, 3, a));
    ASSERT_TRUE(r.create_mesh(v.data(), 3, idx, 3, b));
    EXPECT_EQ(b, a + 1);
    r.destroy_mesh(b);
    ASSERT_TRUE(r.create_mesh(v.data(), 3, idx, 3, c));
    // The id of the destroyed mesh is not handed out again, so a stale id cannot come to name a
    // newer mesh.
    EXPECT_EQ(c, b + 1);
    const std::vector<Vertex3D> four(4);
    // The mesh was created with 3 vertices, and an update with 4 would not fit it.
    EXPECT_FALSE(r.update_mesh_vertices(a, four.data(), 4));
    EXPECT_TRUE(r.update_mesh_vertices(a, v.data(), 3));
    EXPECT_FALSE(r.update_mesh_vertices(b, v.data(), 3));
    r.destroy_mesh(a);
    r.destroy_mesh(c);
    // An id that was never created is ignored, without raising a GL error.
    r.destroy_mesh(12345);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GLMeshes, InstanceBufferLimits) {
    auto& r = renderer();
    uint32_t id = 0;
    ASSERT_TRUE(r.create_instance_buffer(4, id));
    // A null pointer is accepted when the count is 0, while the same pointer with a count of 2 is
    // refused below although 2 fits the capacity of 4.
    EXPECT_TRUE(r.update_instance_buffer(id, nullptr, 0));
    std::vector<detail::InstanceGpu> records(5);
    EXPECT_FALSE(r.update_instance_buffer(id, records.data(), 5));
    EXPECT_FALSE(r.update_instance_buffer(id, nullptr, 2));
    EXPECT_TRUE(r.update_instance_buffer(id, records.data(), 4));
    uint32_t mesh = 0;
    const std::vector<Vertex3D> v = triangle();
    const uint32_t idx[3] = {0, 1, 2};
    ASSERT_TRUE(r.create_mesh(v.data(), 3, idx, 3, mesh));
    detail::MeshDrawParams p;
    // Instance counts of 0 and of 5, one past the capacity, are refused, as is an unknown buffer
    // id.
    EXPECT_FALSE(r.draw_mesh_instanced(mesh, p, id, 0));
    EXPECT_FALSE(r.draw_mesh_instanced(mesh, p, id, 5));
    EXPECT_FALSE(r.draw_mesh_instanced(mesh, p, id + 100, 1));
    r.destroy_mesh(mesh);
    r.destroy_instance_buffer(id);
    // A capacity whose byte size GL cannot carry is refused before any GL call.
    uint32_t huge = 0;
    // At only 8 bytes a record, 2^60 records take 2^63 bytes, one more than a signed 64-bit size
    // holds. At 16 bytes the product wraps to 0 in 64 bits, so a check on the multiplied size
    // alone could pass.
    EXPECT_FALSE(r.create_instance_buffer(1ull << 60, huge));
    EXPECT_EQ(huge, 0u);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Sets state no operation would choose, then checks every 3D operation leaves it.
TEST_F(GLMeshes, EveryOperationKeepsTheGLState) {
    auto& r = renderer();
    Surface3D* s = create_surface_3d(32, 32, 4);
    ASSERT_NE(s, nullptr) << last_error();
    Mesh* cube = create_cube_mesh(1, Colour(255, 255, 255));
    ASSERT_NE(cube, nullptr);
    InstanceBuffer* buffer = create_instance_buffer(8);
    ASSERT_NE(buffer, nullptr);
    ASSERT_TRUE(update_instance_buffer(buffer, std::vector<InstanceData3D>(3)));
    ASSERT_TRUE(begin_surface_3d(s, Camera()));
    r.flush_2d();

    // Each unit gets its own texture, so a binding lost or restored to the wrong unit shows up as
    // a difference.
    GLuint textures[5] = {};
    glGenTextures(5, textures);
    for (int unit = 0; unit < 5; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, textures[unit]);
    }
    // Unit 3 is neither the first unit nor the last one bound, so code that simply resets the
    // active unit to 0 is caught.
    glActiveTexture(GL_TEXTURE3);
    GLuint buffers[1] = {};
    glGenBuffers(1, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glEnable(GL_BLEND);
    // Four different factors reveal a restore that mixes up source and destination or colour and
    // alpha.
    glBlendFuncSeparate(GL_DST_COLOR, GL_ZERO, GL_ONE_MINUS_DST_ALPHA, GL_SRC_COLOR);
    glDisable(GL_DEPTH_TEST);
    glDepthFunc(GL_GEQUAL);
    // Clears obey the depth mask, the colour mask and the scissor test, so a clear that is to
    // reach the whole surface has to change these and then put them back.
    glDepthMask(GL_FALSE);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_FRONT_AND_BACK);
    glFrontFace(GL_CW);
    glEnable(GL_SCISSOR_TEST);
    // These fractions are exact in binary, so they can be compared after a round trip through GL
    // without a tolerance.
    glClearColor(0.25f, 0.5f, 0.75f, 0.125f);
    glClearDepth(0.5);
    glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);

    Material lit;
    Material blended;
    blended.blend = 2;
    blended.cull = 1;
    Material none;
    none.cull = 2;
    none.lit = false;
    // Matches the cube's vertex count, 6 faces of 4 vertices, since an update with more vertices
    // than the mesh has is refused.
    const std::vector<Vertex3D> verts(24);
    struct Operation {
        const char* name;
        std::function<void()> run;
    };
    const Operation operations[] = {
        {"draw_mesh lit", [&] { EXPECT_TRUE(draw_mesh(cube, glm::mat4(1), lit)) << last_error(); }},
        {"draw_mesh blended", [&] { EXPECT_TRUE(draw_mesh(cube, glm::mat4(1), blended)); }},
        {"draw_mesh wireframe",
         [&] {
             // The style is set outside the material and outlasts the draw, so it goes back to
             // Shaded before the later operations run.
             set_render_style_3d(RenderStyle3D::Wireframe);
             EXPECT_TRUE(draw_mesh(cube, glm::mat4(1), none));
             set_render_style_3d(RenderStyle3D::Shaded);
         }},
        {"draw_mesh_instanced", [&] { EXPECT_TRUE(draw_mesh_instanced(cube, buffer, lit)); }},
        {"update_instance_buffer",
         [&] { EXPECT_TRUE(update_instance_buffer(buffer, std::vector<InstanceData3D>(2))); }},
        {"update_mesh_vertices", [&] { EXPECT_TRUE(update_mesh_vertices(cube, verts)); }},
        {"create and destroy a mesh", [&] { destroy_mesh(create_plane_mesh(1, 1, Colour())); }},
        {"create and destroy an instance buffer",
         [&] { destroy_instance_buffer(create_instance_buffer(16)); }},
        {"clear_3d", [&] { clear_surface_3d(Colour(1, 2, 3)); }},
        {"clear_depth_3d", [&] { EXPECT_TRUE(clear_depth_3d()); }},
    };
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.name);
        // Old errors are dropped first, so the check after the operation blames only this one.
        detail::drain_gl_errors();
        // Taken afresh for each operation: state leaked by one becomes the starting point of the
        // next and is reported once, under the right name.
        const auto before = capture_gl_state();
        op.run();
        const auto after = capture_gl_state();
        for (const std::string& d : gl_state_differences(before, after)) ADD_FAILURE() << d;
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }

    glActiveTexture(GL_TEXTURE0);
    for (int unit = 0; unit < 5; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    glActiveTexture(GL_TEXTURE0);
    glDeleteTextures(5, textures);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glDeleteBuffers(1, buffers);
    // From here the values set by hand return to GL's defaults, before the surface is ended and
    // its objects are destroyed.
    glDisable(GL_BLEND);
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    glDisable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glFrontFace(GL_CCW);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0, 0, 0, 0);
    glClearDepth(1.0);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    end_surface_3d();
    destroy_instance_buffer(buffer);
    destroy_mesh(cube);
    destroy_surface_3d(s);
    r.begin_2d(1, 1);
}

// Every uniform the draw sets resolves in both programs with the type it is set as.
TEST_F(GLMeshes, UniformsOfBothProgramsHaveTheirTypes) {
    // GL reports an array under the name of its first element, hence the [0] in some keys. Setting
    // a uniform with a call of the wrong type is a GL error and leaves its value unchanged.
    const std::map<std::string, GLenum> expected = {
        {"uTexture", GL_SAMPLER_2D},
        {"uNormalMap", GL_SAMPLER_2D},
        {"uMaterial", GL_SAMPLER_2D},
        {"uShadowMap", GL_SAMPLER_2D},
        {"uShadow", GL_FLOAT_VEC4},
        {"uShadowMatrix", GL_FLOAT_MAT4},
        {"uPbr", GL_FLOAT_VEC4},
        {"uStyle", GL_FLOAT},
        {"uEmissive", GL_FLOAT_VEC4},
        {"uCameraRight", GL_FLOAT_VEC4},
        {"uCameraUp", GL_FLOAT_VEC4},
        {"uCameraForward", GL_FLOAT_VEC4},
        {"uCameraPosition", GL_FLOAT_VEC4},
        {"uLocals[0]", GL_FLOAT_VEC4},
        {"uLocalShadowMap", GL_SAMPLER_2D},
        {"uMvp", GL_FLOAT_MAT4},
        {"uNormalRows[0]", GL_FLOAT_VEC4},
        {"uLight", GL_FLOAT_VEC4},
        {"uLightColour", GL_FLOAT_VEC4},
        {"uFogColour", GL_FLOAT_VEC4},
        {"uFogBeta", GL_FLOAT_VEC4},
        {"uFogView", GL_FLOAT_VEC4},
    };
    for (const char* vertex : {"mesh3d.vert", "mesh3d_instanced.vert"}) {
        SCOPED_TRACE(vertex);
        std::string error;
        const GLuint program = detail::build_program(
            detail::load_glsl_shader(vertex), detail::load_glsl_shader("mesh3d.frag"), error);
        ASSERT_NE(program, 0u) << error;
        std::map<std::string, std::pair<GLenum, GLint>> active;
        GLint count = 0;
        // Only active uniforms are listed. One that the linker removed as unused is missing here,
        // just like one that was renamed.
        glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
        for (GLint i = 0; i < count; ++i) {
            char name[128] = {};
            GLint n = 0;
            GLenum type = 0;
            glGetActiveUniform(program, static_cast<GLuint>(i), sizeof(name), nullptr, &n, &type,
                               name);
            active[name] = {type, n};
        }
        for (const auto& [name, type] : expected) {
            SCOPED_TRACE(name);
            // Stops the test when the name is missing, because the lookup on the next line would
            // insert an empty entry.
            ASSERT_EQ(active.count(name), 1u);
            EXPECT_EQ(active[name].first, type);
        }
        // The second value is the array size GL reports, in elements, so this asks for at least
        // 160 vec4s.
        EXPECT_GE(active["uLocals[0]"].second, 160);
        EXPECT_EQ(active["uNormalRows[0]"].second, 3);
        EXPECT_GE(glGetUniformLocation(program, "uLocals[64]"), 0);
        glDeleteProgram(program);
    }
}

}  // namespace
}  // namespace tv::test
