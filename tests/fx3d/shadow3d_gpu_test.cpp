// shadow3d_gpu_test.cpp: directional and local shadow maps cast and received on a real backend,
// through the public interface.
#include "support/gpu_fixture.h"

#include <torvak.h>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tv::test {
namespace {

// Casts a cube and a plane into shadow maps on a real backend, draws them again into a 128 by 128
// surface, and compares the brightness of pixels read back at chosen world points. Each test sets
// its light, fills a map in a shadow pass and makes that map current before rendering. Drawing the
// same scene with and without the map shows which darkness comes from the shadow alone. Light,
// current maps and local lights are global state, so the fixture resets them after each test.
constexpr int size = 128;

class Shadows3D : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        // A skip returns from SetUp but TearDown still runs, with the surface and both meshes
        // null.
        if (!detail::renderer_overrides(gpu_renderer(), detail::RendererOp::draw_mesh) ||
            !detail::renderer_overrides(gpu_renderer(), detail::RendererOp::clear_3d))
            GTEST_SKIP() << "The " << gpu_backend_name() << " backend draws no meshes yet.";
        surface = create_surface_3d(size, size, 1);
        plane = create_plane_mesh(10, 10, Colour(255, 255, 255));
        cube = create_cube_mesh(1, Colour(255, 255, 255));
        ASSERT_TRUE(surface && plane && cube) << last_error();
        // Low from the side: the ground under a raised cube stays in view.
        camera.position = {8, 1, 0};
        camera.target = {0, 0, 0};
    }
    // A failed ASSERT can leave a pass open, so passes are ended and the global state reset before
    // the meshes and surface go.
    void TearDown() override {
        end_shadow_pass_3d();
        end_surface_3d();
        set_shadow_map_3d(nullptr, 0.0015f);
        set_local_shadow_map_3d(nullptr);
        set_local_lights_3d({});
        set_light_3d(Light3D());
        destroy_mesh(cube);
        destroy_mesh(plane);
        destroy_surface_3d(surface);
        GpuTest::TearDown();
    }

    void draw_scene(const glm::mat4& cube_model, bool with_cube = true) {
        draw_mesh(plane, glm::mat4(1.0f), Material());
        if (with_cube) draw_mesh(cube, cube_model, Material());
    }

    // The scene callback runs between begin and end; the pixels are read only once the surface has
    // ended.
    Image render(const std::function<void()>& scene) {
        EXPECT_TRUE(begin_surface_3d(surface, camera)) << last_error();
        clear_surface_3d(Colour(0, 0, 0));
        scene();
        end_surface_3d();
        return read_target(surface->bitmap->framebuffer, size, size);
    }

    // The pixel where a world point lands, y from the top.
    Colour at(const Image& image, const glm::vec3& world) {
        // Rebuilds the view from the fixture's camera, so a test that moves the camera must do so
        // before rendering and leave it there. The aspect is 1 because the surface is square.
        const glm::mat4 view_proj =
            glm::perspective(glm::radians(camera.fov_deg), 1.0f, camera.near, camera.far) *
            glm::lookAt(camera.position, camera.target, camera.up);
        const glm::vec4 clip = view_proj * glm::vec4(world, 1);
        const float x = (clip.x / clip.w * 0.5f + 0.5f) * size;
        // Clip y points up while image rows count down, hence the subtraction. The camera's target
        // projects to 0, 0 and so lands on pixel 64, 64.
        const float y = (0.5f - clip.y / clip.w * 0.5f) * size;
        // A point on the right edge gives x = 128, one past the last column, and is clamped to
        // 127.
        return image.at(std::clamp(static_cast<int>(x), 0, size - 1),
                        std::clamp(static_cast<int>(y), 0, size - 1));
    }

    Surface3D* surface = nullptr;
    Mesh* plane = nullptr;
    Mesh* cube = nullptr;
    Camera camera;
};

TEST_F(Shadows3D, CubeShadowsThePlaneUnderAStraightDownLight) {
    Light3D light;
    light.direction = {0, -1, 0};
    light.ambient = 0.3f;
    light.colour = {0.6f, 0.6f, 0.6f};
    set_light_3d(light);
    // The scale applies first, so the doubled cube hangs with its origin at height 3.
    const glm::mat4 raised = glm::scale(glm::translate(glm::mat4(1), {0, 3, 0}), {2, 2, 2});
    ShadowMap3D* map = create_shadow_map_3d(512);
    ASSERT_NE(map, nullptr) << last_error();
    ASSERT_TRUE(begin_shadow_pass_3d(map, {0, 0, 0}, 8)) << last_error();
    draw_scene(raised);
    end_shadow_pass_3d();

    // The pass only fills the map; receiving starts once the map is made current, and null turns
    // it off again.
    set_shadow_map_3d(map, 0.0015f);
    const Image shadowed = render([&] { draw_scene(raised); });
    set_shadow_map_3d(nullptr, 0.0015f);
    const Image plain = render([&] { draw_scene(raised); });

    const glm::vec3 under(0, 0, 0), open_ground(0, 0, 3);
    const Colour dark = at(shadowed, under), lit = at(shadowed, open_ground);
    // Lit ground is ambient plus light (0.9), shadowed ground ambient alone (0.3).
    EXPECT_GT(lit.r, dark.r + 100) << format_colour(lit) << " " << format_colour(dark);
    // 0.3 * 255 is 76.5, so values from 71 to 82 pass.
    EXPECT_NEAR(dark.r, 0.3f * 255, 6);
    // Without the map the ground under the cube is as bright as open ground, so the dark pixel is
    // the map's doing.
    EXPECT_NEAR(at(plain, under).r, lit.r, 1);
    EXPECT_NEAR(at(plain, open_ground).r, lit.r, 1);
    destroy_shadow_map_3d(map);
}

TEST_F(Shadows3D, FlatPlaneWithoutOccluderHasNoAcne) {
    Light3D light;
    light.direction = {0.5f, -1, 0.3f};  // oblique: the case self-shadowing shows first
    light.ambient = 0.2f;
    set_light_3d(light);
    ShadowMap3D* map = create_shadow_map_3d(256);
    ASSERT_TRUE(begin_shadow_pass_3d(map, {0, 0, 0}, 6));
    // Only the plane casts and receives, so any dark pixel would be the plane shadowing itself.
    draw_scene(glm::mat4(1.0f), false);
    end_shadow_pass_3d();
    set_shadow_map_3d(map, 0.0015f);
    // Higher up, so that the whole sampled square from -3 to 3 is in view.
    camera.position = {0, 6, 4};
    const Image image = render([&] { draw_scene(glm::mat4(1.0f), false); });
    int lowest = 255, highest = 0;
    for (float x = -3; x <= 3; x += 0.5f)
        for (float z = -3; z <= 3; z += 0.5f) {
            const Colour c = at(image, {x, 0, z});
            lowest = std::min<int>(lowest, c.r);
            highest = std::max<int>(highest, c.r);
        }
    // The plane faces the light evenly: one brightness, within rounding.
    EXPECT_LE(highest - lowest, 2) << lowest << ".." << highest;
    // An entirely shadowed plane would also be even; ambient alone gives only 0.2 * 255 = 51.
    EXPECT_GT(lowest, 150);
    destroy_shadow_map_3d(map);
}

TEST_F(Shadows3D, PointLightAtlasShadowsThePlane) {
    Light3D dim;
    // The directional light adds ambient only, about 13 of 255, so the bulb provides nearly all
    // the brightness.
    dim.colour = {0, 0, 0};
    dim.ambient = 0.05f;
    set_light_3d(dim);
    LocalLight3D bulb;
    bulb.position = {0, 4, 0};
    bulb.range = 12;
    bulb.cast_shadow = true;
    set_local_lights_3d({bulb});
    const glm::mat4 between = glm::translate(glm::mat4(1), {0, 2, 0});
    LocalShadowMap3D* map = create_local_shadow_map_3d(128, 1);
    ASSERT_NE(map, nullptr) << last_error();
    ASSERT_TRUE(render_local_shadows_3d(map, [&] { draw_scene(between); })) << last_error();
    // The bulb is given no direction, so it is expected to count as a point light and fill six
    // faces.
    EXPECT_EQ(map->faces[0], 6);

    set_local_shadow_map_3d(map);
    const Image shadowed = render([&] { draw_scene(between); });
    set_local_shadow_map_3d(nullptr);
    const Image plain = render([&] { draw_scene(between); });
    // The ray from the bulb to x = 3 is at x = 1.5 when it passes the cube's height, so that
    // ground stays lit.
    const glm::vec3 under(0, 0, 0), aside(3, 0, 0);
    // Unshadowed, the ground under the bulb is its brightest: (1 - 4/12)^2 of its light.
    EXPECT_GT(at(plain, under).r, 90);
    EXPECT_LT(at(shadowed, under).r, 30) << format_colour(at(shadowed, under));
    EXPECT_NEAR(at(shadowed, aside).r, at(plain, aside).r, 2);
    EXPECT_GT(at(shadowed, aside).r, 50);
    destroy_local_shadow_map_3d(map);
}

}  // namespace
}  // namespace tv::test
