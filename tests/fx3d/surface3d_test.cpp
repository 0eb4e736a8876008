// surface3d_test.cpp: 3D surfaces, the camera's view-projection, lights and the render style.
#include "fx3d/fx3d_fixture.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

namespace tv::test {
namespace {

using Surface3DTest = Fx3dTest;

// Drives the 3D surface functions against the fixture's renderer, which records calls and can be
// told to fail, and compares what was stored or bound with expected values. A surface goes through
// create, begin, end and destroy. While one is begun, detail::active_3d() holds the surface, the
// camera and the matrix that several checks read. That active state is shared by all callers, so
// each test that begins a surface ends or destroys it before finishing.
TEST_F(Surface3DTest, SampleCountIsWhatTheBackendGrants) {
    struct Case {
        const char* name;
        int asked, granted;
    };
    const Case cases[] = {{"zero asks for one", 0, 1}, {"four", 4, 4}, {"eight lowered", 8, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects exactly one warm-up, so the entry left by the case before has to go
        // first.
        renderer->warm_ups.clear();
        Surface3D* s = create_surface_3d(640, 480, c.asked);
        ASSERT_NE(s, nullptr) << last_error();
        EXPECT_EQ(surface_3d_samples(s), c.granted);
        ASSERT_EQ(renderer->warm_ups.size(), 1u);
        // The warm-up must use the granted count, not the one asked for: asking for 8 here warms
        // up for 4.
        EXPECT_EQ(renderer->warm_ups[0], c.granted);
        Bitmap* b = surface_3d_bitmap(s);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->w, 640);
        EXPECT_EQ(b->h, 480);
        EXPECT_NE(b->texture, 0u);
        EXPECT_NE(b->framebuffer, 0u);
        // The image lives in the texture and framebuffer alone; no copy is kept in memory.
        EXPECT_TRUE(b->pixels.empty());
        destroy_surface_3d(s);
    }
    EXPECT_EQ(surface_3d_samples(nullptr), 1);
    EXPECT_EQ(surface_3d_bitmap(nullptr), nullptr);
}

TEST_F(Surface3DTest, CreationFailures) {
    EXPECT_EQ(create_surface_3d(0, 10, 1), nullptr);
    EXPECT_EQ(last_error(), "Surface dimensions must be positive");
    // The size below is valid, so the failure can only come from the renderer's refusal and not
    // from the dimension check.
    renderer->fail.insert("create_render_target_3d");
    EXPECT_EQ(create_surface_3d(10, 10, 1), nullptr);
    EXPECT_EQ(last_error(), "3D surfaces are not supported by the active graphics backend");
}

TEST_F(Surface3DTest, BeginTwiceFailsAndKeepsTheFirst) {
    Surface3D* a = create_surface_3d(64, 32, 1);
    Surface3D* b = create_surface_3d(64, 32, 1);
    ASSERT_TRUE(begin_surface_3d(a, Camera()));
    EXPECT_EQ(screen_width(), 64);
    // A refused begin must leave everything as it was: a stays active and its framebuffer stays
    // bound.
    EXPECT_FALSE(begin_surface_3d(b, Camera()));
    EXPECT_EQ(last_error(), "Invalid 3D surface state");
    EXPECT_EQ(detail::active_3d().surface, a);
    EXPECT_EQ(renderer->bound_target(), a->bitmap->framebuffer);
    end_surface_3d();
    EXPECT_EQ(detail::active_3d().surface, nullptr);
    EXPECT_EQ(renderer->bound_target(), 0u);
    EXPECT_FALSE(begin_surface_3d(nullptr, Camera()));
    destroy_surface_3d(a);
    destroy_surface_3d(b);
}

TEST_F(Surface3DTest, DestroyingTheActiveSurfaceEndsIt) {
    Surface3D* s = create_surface_3d(64, 32, 1);
    ASSERT_TRUE(begin_surface_3d(s, Camera()));
    // Counted while the surface still exists, so the drop of one after the destroy is its own
    // framebuffer.
    const size_t targets = renderer->framebuffers.size();
    destroy_surface_3d(s);
    EXPECT_EQ(detail::active_3d().surface, nullptr);
    EXPECT_EQ(renderer->bound_target(), 0u);
    EXPECT_EQ(renderer->framebuffers.size(), targets - 1);
}

TEST_F(Surface3DTest, ViewProjectionIsPerspectiveTimesLookAt) {
    // 200 by 100 gives the aspect ratio 2 that the expected matrix is built with.
    Surface3D* s = create_surface_3d(200, 100, 1);
    Camera cam;
    cam.position = {3, 4, 5};
    cam.target = {0, 1, 0};
    cam.fov_deg = 45;
    cam.near = 0.5f;
    cam.far = 200;
    ASSERT_TRUE(begin_surface_3d(s, cam));
    const glm::mat4 expected = glm::perspective(glm::radians(45.0f), 2.0f, 0.5f, 200.0f) *
                               glm::lookAt(cam.position, cam.target, cam.up);
    const glm::mat4 got = detail::active_3d().view_proj;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_EQ(got[c][r], expected[c][r]) << c << "," << r;
    // The GL depth range and right-handedness, element by element of the formula.
    const float t = std::tan(glm::radians(45.0f) / 2);
    const glm::mat4 p = glm::perspective(glm::radians(45.0f), 2.0f, 0.5f, 200.0f);
    EXPECT_FLOAT_EQ(p[0][0], 1 / (2 * t));
    // Indices are column, then row. With near 0.5 and far 200 the sum is 200.5 and the difference
    // 199.5, so this entry is about -1.005 and p[3][2] about -1.0025.
    EXPECT_FLOAT_EQ(p[2][2], -(200.5f) / 199.5f);
    EXPECT_FLOAT_EQ(p[2][3], -1.0f);
    EXPECT_FLOAT_EQ(p[3][2], -2 * 200 * 0.5f / 199.5f);

    cam.position = {0, 10, 0.1f};
    // A new camera takes effect at once on the active surface, without another begin.
    set_camera_3d(cam);
    const glm::mat4 moved = glm::perspective(glm::radians(45.0f), 2.0f, 0.5f, 200.0f) *
                            glm::lookAt(cam.position, cam.target, cam.up);
    EXPECT_EQ(detail::active_3d().view_proj, moved);
    end_surface_3d();
    // Without a surface the camera is not taken.
    set_camera_3d(Camera());
    // Ending keeps the last camera, so the position is still (0, 10, 0.1) and not that of the
    // default camera.
    EXPECT_EQ(detail::active_3d().camera.position, cam.position);
    destroy_surface_3d(s);
}

TEST_F(Surface3DTest, LightsAndStyleAreStoredAsGiven) {
    // One light more than the 16 that are kept. Each range equals its index, so a 15 in the last
    // place shows that the first sixteen stayed in order and the seventeenth was dropped.
    std::vector<LocalLight3D> lights(17);
    for (size_t i = 0; i < lights.size(); ++i) lights[i].range = static_cast<float>(i);
    set_local_lights_3d(lights);
    const std::vector<LocalLight3D> got = get_local_lights_3d();
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got[15].range, 15.0f);

    Light3D l;
    l.direction = {0, 0, 0};
    // An ambient above 1 comes back unclamped, even beside a zero direction.
    l.ambient = 2;
    set_light_3d(l);
    EXPECT_EQ(get_light_3d().ambient, 2.0f);
    set_render_style_3d(RenderStyle3D::Wireframe);
    EXPECT_EQ(render_style_3d(), RenderStyle3D::Wireframe);
}

TEST_F(Surface3DTest, ClearsNeedAnActiveSurface) {
    EXPECT_FALSE(clear_depth_3d());
    // The refusal is reported by the return value alone; no error text is set.
    EXPECT_EQ(last_error(), "");
    clear_surface_3d(Colour(1, 2, 3));
    // The call without a surface never reaches the renderer, so the count of 1 further down
    // belongs to the second clear.
    EXPECT_EQ(renderer->count_calls("clear_3d"), 0);
    Surface3D* s = create_surface_3d(16, 16, 1);
    ASSERT_TRUE(begin_surface_3d(s, Camera()));
    clear_surface_3d(Colour(1, 2, 3));
    EXPECT_TRUE(clear_depth_3d());
    EXPECT_EQ(renderer->count_calls("clear_3d"), 1);
    EXPECT_EQ(renderer->count_calls("clear_depth_3d"), 1);
    end_surface_3d();
    destroy_surface_3d(s);
}

}  // namespace
}  // namespace tv::test
