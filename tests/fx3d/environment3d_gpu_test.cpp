// environment3d_gpu_test.cpp: the sky drawn on a real backend against the CPU atmosphere model,
// through the public interface.
#include "support/gpu_fixture.h"

#include <torvak.h>

#include <glm/gtc/matrix_transform.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>
#include <string>

namespace tv::test {
namespace {

class Sky3D : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        // The sky is depth-tested against the cleared far plane.
        if (!detail::renderer_overrides(gpu_renderer(), detail::RendererOp::draw_sky) ||
            !detail::renderer_overrides(gpu_renderer(), detail::RendererOp::clear_3d))
            GTEST_SKIP() << "The " << gpu_backend_name() << " backend has no sky draw yet.";
    }
    void TearDown() override {
        end_surface_3d();
        clear_environment_3d();
        GpuTest::TearDown();
    }
};

// The view ray through the centre of pixel (x, y), y from the top, as the sky shader forms it.
glm::vec3 pixel_ray(const Camera& cam, int w, int h, int x, int y) {
    const glm::vec3 f = glm::normalize(cam.target - cam.position);
    const glm::vec3 r = glm::normalize(glm::cross(f, cam.up));
    const glm::vec3 u = glm::cross(r, f);
    const float t = std::tan(glm::radians(cam.fov_deg) * 0.5f);
    const float aspect = static_cast<float>(w) / static_cast<float>(h);
    const float nx = 2.0f * (static_cast<float>(x) + 0.5f) / static_cast<float>(w) - 1.0f;
    const float ny = 1.0f - 2.0f * (static_cast<float>(y) + 0.5f) / static_cast<float>(h);
    return glm::normalize(f + r * (nx * aspect * t) + u * (ny * t));
}

TEST_F(Sky3D, TopPixelMatchesTheCpuModel) {
    constexpr int w = 48, h = 32;
    Surface3D* surface = create_surface_3d(w, h, 1);
    ASSERT_NE(surface, nullptr) << last_error();
    Camera cam;
    cam.position = {0, 0, 0};
    cam.target = {0, 0.6f, -1};
    struct Case {
        const char* name;
        bool atmospheric;
        float altitude;
        glm::vec3 sun_direction;  // behind the camera: no sun disc in view
    };
    const Case cases[] = {
        {"plain gradient with sun glow", false, 0, {0.3f, -0.5f, -1}},
        {"atmosphere, high sun", true, 0, {0.3f, -0.9f, -0.4f}},
        {"atmosphere from 3 km, low sun", true, 3000, {0.2f, -0.1f, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Environment3D env;
        env.atmospheric = c.atmospheric;
        env.altitude = c.altitude;
        env.sun_direction = c.sun_direction;
        set_environment_3d(env);
        ASSERT_TRUE(begin_surface_3d(surface, cam));
        clear_surface_3d(Colour(255, 0, 255));
        ASSERT_TRUE(draw_sky_3d()) << last_error();
        end_surface_3d();
        const Image image = read_target(surface->bitmap->framebuffer, w, h);
        for (int x : {w / 2, 3}) {
            SCOPED_TRACE("column " + std::to_string(x));
            const glm::vec3 want = atmosphere_sky_colour(env, pixel_ray(cam, w, h, x, 0));
            const Colour got = image.at(x, 0);
            // 3 of 255: single-precision exp and pow differ between the CPU library and the
            // shader over the 16 view and 96 light samples, plus rounding to 8 bits.
            EXPECT_NEAR(got.r, std::min(1.0f, want.x) * 255.0f, 3.0f);
            EXPECT_NEAR(got.g, std::min(1.0f, want.y) * 255.0f, 3.0f);
            EXPECT_NEAR(got.b, std::min(1.0f, want.z) * 255.0f, 3.0f);
        }
    }
    destroy_surface_3d(surface);
}

TEST_F(Sky3D, CloudsDrawOverTheSky) {
    constexpr int w = 64, h = 32;
    Surface3D* surface = create_surface_3d(w, h, 1);
    Camera cam;
    cam.position = {0, 0, 0};
    cam.target = {0, 1, -0.2f};  // looking nearly straight up
    Environment3D env;
    env.sun_direction = {0, -1, 1};
    set_environment_3d(env);
    ASSERT_TRUE(begin_surface_3d(surface, cam));
    clear_surface_3d(Colour(0, 0, 0));
    ASSERT_TRUE(draw_sky_3d());
    end_surface_3d();
    const Image clear = read_target(surface->bitmap->framebuffer, w, h);

    env.clouds[0] = cloud_layer(CloudType::Stratus);  // 80% cover
    env.clouds[0].coverage = 1.2f;
    set_environment_3d(env);
    ASSERT_TRUE(begin_surface_3d(surface, cam));
    clear_surface_3d(Colour(0, 0, 0));
    ASSERT_TRUE(draw_sky_3d());
    end_surface_3d();
    const Image cloudy = read_target(surface->bitmap->framebuffer, w, h);
    // An overcast layer overhead turns the blue zenith towards white, on average over the view
    // (the noise leaves a few thin spots).
    auto blueness = [&](const Image& image) {
        double sum = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) sum += image.at(x, y).b - image.at(x, y).r;
        return sum / (w * h);
    };
    EXPECT_GT(blueness(clear), 100.0);
    EXPECT_LT(blueness(cloudy), 60.0);
    destroy_surface_3d(surface);
}

// Meshes drawn before the sky keep their pixels; the sky fills the rest.
TEST_F(Sky3D, GeometryDrawnBeforeTheSkyStays) {
    if (!detail::renderer_overrides(gpu_renderer(), detail::RendererOp::draw_mesh))
        GTEST_SKIP() << "The " << gpu_backend_name() << " backend draws no meshes yet.";
    constexpr int w = 64, h = 64;
    Surface3D* surface = create_surface_3d(w, h, 1);
    Mesh* cube = create_cube_mesh(1, Colour(255, 255, 255));
    ASSERT_TRUE(surface && cube) << last_error();
    set_environment_3d(Environment3D());
    Material red;
    red.lit = false;
    red.fog = false;
    red.colour = Colour(255, 0, 0);
    ASSERT_TRUE(begin_surface_3d(surface, Camera()));
    clear_surface_3d(Colour(0, 0, 255));
    ASSERT_TRUE(draw_mesh(cube, glm::mat4(1.0f), red));
    ASSERT_TRUE(draw_sky_3d());
    // Later geometry is tested against the cube, not against the sky.
    Material green = red;
    green.colour = Colour(0, 255, 0);
    ASSERT_TRUE(draw_mesh(cube, glm::translate(glm::mat4(1.0f), {0, 0, -1}), green));
    end_surface_3d();
    const Image image = read_target(surface->bitmap->framebuffer, w, h);
    EXPECT_EQ(image.at(w / 2, h / 2), Colour(255, 0, 0));
    const Colour corner = image.at(1, 1);
    EXPECT_NE(corner, Colour(0, 0, 255));
    EXPECT_GT(corner.b, 150);
    destroy_mesh(cube);
    destroy_surface_3d(surface);
}

// A two-layer array, red then green, and a ground of two halves whose vertices pick slots 0
// and 1: each half takes its slot's layer. Lit from straight above with no ambient, the colour
// also shows the mesh normal was not bent by a normal array that is not there.
TEST_F(Sky3D, TerrainTakesTheChosenLayer) {
    if (!detail::renderer_overrides(gpu_renderer(), detail::RendererOp::draw_mesh) ||
        !detail::renderer_overrides(gpu_renderer(), detail::RendererOp::create_texture_array))
        GTEST_SKIP() << "The " << gpu_backend_name() << " backend draws no terrain yet.";
    constexpr int w = 32, h = 32;
    std::vector<uint8_t> texels;
    for (Colour c : {Colour(255, 0, 0), Colour(0, 255, 0)})
        for (int i = 0; i < 16; ++i) texels.insert(texels.end(), {c.r, c.g, c.b, 255});
    detail::TextureArrayDesc desc;
    desc.width = desc.height = 4;
    desc.layers = 2;
    desc.levels = 1;
    desc.data_size = texels.size();
    uint32_t array = 0;
    ASSERT_TRUE(gpu_renderer()->create_texture_array(desc, texels.data(), array));

    std::vector<Vertex3D> vertices;
    std::vector<uint32_t> indices;
    for (int half = 0; half < 2; ++half) {
        const float x0 = half == 0 ? -10.0f : 0.0f, x1 = x0 + 10.0f;
        const uint32_t base = static_cast<uint32_t>(vertices.size());
        const float corners[4][2] = {{x0, 10}, {x1, 10}, {x1, -10}, {x0, -10}};
        for (const auto& p : corners) {
            Vertex3D v;
            v.position[0] = p[0];
            v.position[2] = p[1];
            v.normal[1] = 1;
            v.tangent[0] = 1;
            v.extra[0] = static_cast<float>(half);  // the layer slot
            vertices.push_back(v);
        }
        for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) indices.push_back(base + i);
    }
    Mesh* ground = create_mesh(vertices, indices);
    Surface3D* surface = create_surface_3d(w, h, 1);
    ASSERT_TRUE(surface && ground) << last_error();
    Light3D sun;
    sun.direction = {0, -1, 0};
    sun.ambient = 0;
    set_light_3d(sun);
    Camera cam;
    cam.position = {0, 5, 2};
    TerrainLayers layers;
    layers.albedo_array = array;
    layers.layer_x[0] = 1;  // slot 0: green
    layers.layer_x[1] = 0;  // slot 1: red
    for (float& z : layers.layer_z) z = 1;
    Material m;
    m.terrain = true;
    m.fog = false;
    m.terrain_layers = &layers;
    ASSERT_TRUE(begin_surface_3d(surface, cam));
    clear_surface_3d(Colour(0, 0, 0));
    ASSERT_TRUE(draw_mesh(ground, glm::mat4(1.0f), m)) << last_error();
    end_surface_3d();
    const Image image = read_target(surface->bitmap->framebuffer, w, h);
    struct Case {
        int x;
        Colour want;
    };
    for (const Case& c : {Case{w / 4, Colour(0, 255, 0)}, Case{3 * w / 4, Colour(255, 0, 0)}}) {
        SCOPED_TRACE(c.x);
        const Colour got = image.at(c.x, h / 2);
        EXPECT_NEAR(got.r, c.want.r, 2) << format_colour(got);
        EXPECT_NEAR(got.g, c.want.g, 2) << format_colour(got);
        EXPECT_NEAR(got.b, c.want.b, 2) << format_colour(got);
    }
    set_light_3d(Light3D());
    destroy_mesh(ground);
    destroy_surface_3d(surface);
    gpu_renderer()->destroy_texture_array(array);
}

}  // namespace
}  // namespace tv::test
