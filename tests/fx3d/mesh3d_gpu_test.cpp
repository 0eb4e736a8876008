// mesh3d_gpu_test.cpp: meshes drawn into 3D surfaces on a real backend, read back through the
// surface bitmap: coverage, orientation, depth, blending, culling, lighting, wireframe and
// instancing.
#include "support/gpu_fixture.h"

#include "core/display.h"
#include "core/draw.h"
#include "core/error.h"
#include "core/resource.h"
#include "core/system.h"
#include "fx3d/environment3d.h"
#include "fx3d/parallel_record.h"
#include "fx3d/surface3d.h"
#include "fx3d/surface3d_internal.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>

namespace tv::test {
namespace {

constexpr int size = 64;
const Colour red(255, 0, 0), blue(0, 0, 255), green(0, 255, 0);

::testing::AssertionResult near(Colour got, Colour want, int tolerance) {
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << format_colour(got) << ", want "
                                         << format_colour(want) << " +- " << tolerance;
}

Material unlit(Colour c) {
    Material m;
    m.lit = false;
    m.colour = c;
    return m;
}

// One 64x64 surface per test, at the sample count of the parameter, cleared to blue. The count
// is kept on a software device too, so the multisampled path is the one tested.
class Mesh3DGpu : public GpuTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        if (HasFatalFailure()) return;
        set_keep_sample_count(true);
        set_light_3d(Light3D());
        set_local_lights_3d({});
        set_render_style_3d(RenderStyle3D::Shaded);
        surface = create_surface_3d(size, size, GetParam());
        ASSERT_NE(surface, nullptr) << last_error();
        cube = create_cube_mesh(1, Colour(255, 255, 255));
        ASSERT_NE(cube, nullptr) << last_error();
    }
    void TearDown() override {
        end_surface_3d();
        clear_environment_3d();
        set_render_style_3d(RenderStyle3D::Shaded);
        destroy_mesh(cube);
        destroy_surface_3d(surface);
        set_keep_sample_count(false);
        GpuTest::TearDown();
    }

    void begin(const Camera& camera = Camera(), Colour clear = blue) {
        ASSERT_TRUE(begin_surface_3d(surface, camera)) << last_error();
        clear_surface_3d(clear);
    }
    // Ends the surface and reads one pixel of its bitmap, top row first.
    Colour end_and_read(int x, int y) {
        end_surface_3d();
        return getpixel(surface_3d_bitmap(surface), x, y);
    }
    Colour read(int x, int y) { return getpixel(surface_3d_bitmap(surface), x, y); }

    Surface3D* surface = nullptr;
    Mesh* cube = nullptr;
};

TEST_P(Mesh3DGpu, UnlitCubeCoversTheCentreOnly) {
    begin();
    ASSERT_TRUE(draw_mesh(cube, glm::mat4(1), unlit(red))) << last_error();
    end_surface_3d();
    EXPECT_EQ(read(size / 2, size / 2), red);
    EXPECT_EQ(read(1, 1), blue);
    EXPECT_EQ(read(size - 2, size - 2), blue);
    EXPECT_EQ(surface_3d_samples(surface) >= 1, true);
}

TEST_P(Mesh3DGpu, RaisedCubeAppearsInTheUpperRows) {
    begin();
    ASSERT_TRUE(draw_mesh(cube, glm::translate(glm::mat4(1), {0, 0.8f, 0}), unlit(red)));
    end_surface_3d();
    EXPECT_EQ(read(size / 2, size / 4), red);
    EXPECT_EQ(read(size / 2, size * 3 / 4), blue);
}

TEST_P(Mesh3DGpu, DepthOrderDoesNotDependOnDrawOrder) {
    const glm::mat4 near_cube = glm::translate(glm::mat4(1), {0, 0, 1});
    // The near cube covers about 18 pixels either side of the centre, the far one the whole
    // surface.
    const glm::mat4 far_cube = glm::scale(glm::translate(glm::mat4(1), {0, 0, -2}), {4, 4, 4});
    for (bool near_first : {true, false}) {
        SCOPED_TRACE(near_first ? "near first" : "far first");
        begin();
        if (near_first) {
            ASSERT_TRUE(draw_mesh(cube, near_cube, unlit(green)));
        }
        ASSERT_TRUE(draw_mesh(cube, far_cube, unlit(red)));
        if (!near_first) {
            ASSERT_TRUE(draw_mesh(cube, near_cube, unlit(green)));
        }
        end_surface_3d();
        EXPECT_EQ(read(size / 2, size / 2), green);
        // The far cube shows around the near one.
        EXPECT_EQ(read(size / 2, size / 2 - 26), red);
    }
}

// The cube's front face 0.15 from the camera (near plane 0.1) lies in the nearer half of the
// clip-space depth range, which a backend clipping at depth 0 instead of -w loses.
TEST_P(Mesh3DGpu, AFaceJustPastTheNearPlaneIsDrawn) {
    begin();
    ASSERT_TRUE(draw_mesh(cube, glm::translate(glm::mat4(1), {0, 0, 2.35f}), unlit(red)));
    EXPECT_EQ(end_and_read(size / 2, size / 2), red);
}

TEST_P(Mesh3DGpu, HalfAlphaBlendsAndWritesNoDepth) {
    begin();
    Material half = unlit(Colour(255, 0, 0, 128));
    half.blend = 1;
    ASSERT_TRUE(draw_mesh(cube, glm::mat4(1), half));
    end_surface_3d();
    EXPECT_TRUE(near(read(size / 2, size / 2), Colour(128, 0, 127), 2));

    // A cube behind, drawn afterwards, is not hidden by the blended one.
    begin();
    ASSERT_TRUE(draw_mesh(cube, glm::mat4(1), half));
    ASSERT_TRUE(draw_mesh(cube, glm::translate(glm::mat4(1), {0, 0, -1}), unlit(green)));
    end_surface_3d();
    EXPECT_EQ(read(size / 2, size / 2), green);
}

// Blended meshes add coverage to the surface's alpha, never take it away: an opaque surface
// stays opaque and shows the same colours wherever it is drawn.
TEST_P(Mesh3DGpu, BlendedMeshesLeaveAnOpaqueSurfaceOpaque) {
    struct Case {
        const char* name;
        int blend;
    };
    for (const Case& c : {Case{"alpha", 1}, Case{"additive", 2}}) {
        SCOPED_TRACE(c.name);
        begin();
        Material half = unlit(Colour(255, 0, 0, 128));
        half.blend = c.blend;
        ASSERT_TRUE(draw_mesh(cube, glm::mat4(1), half)) << last_error();
        end_surface_3d();
        const Colour on_surface = read(size / 2, size / 2);
        EXPECT_EQ(on_surface.a, 255);
        tv::clear_to_colour(tv::screen, Colour(255, 255, 255));
        draw_sprite(surface_3d_bitmap(surface), 0, 0);
        EXPECT_TRUE(near(getpixel(tv::screen, size / 2, size / 2), on_surface, 1));
    }
}

// An opaque material does not blend: a texture's alpha below one leaves its colour as it is.
TEST_P(Mesh3DGpu, AnOpaqueMaterialDoesNotBlendItsTexture) {
    Bitmap* texel = create_bitmap(1, 1);
    ASSERT_NE(texel, nullptr);
    putpixel(texel, 0, 0, Colour(255, 0, 0, 128));
    Material m = unlit(Colour(255, 255, 255));
    m.texture = texel;
    begin();
    ASSERT_TRUE(draw_mesh(cube, glm::mat4(1), m)) << last_error();
    end_surface_3d();
    EXPECT_TRUE(near(read(size / 2, size / 2), red, 1));
    destroy_bitmap(texel);
}

// Draws in a row, each changing one thing from the one before (the light's ambient, lit or
// not, the texture), in both orders; the second round begins after a read-back, with the state
// the first round ended on. A backend that keeps what is already bound must still take each
// change, and bind everything again after a submission.
TEST_P(Mesh3DGpu, DrawsInARowEachTakeTheirOwnState) {
    Bitmap* red_texel = create_bitmap(1, 1);
    Bitmap* green_texel = create_bitmap(1, 1);
    ASSERT_TRUE(red_texel && green_texel);
    putpixel(red_texel, 0, 0, red);
    putpixel(green_texel, 0, 0, green);
    struct Draw {
        const char* name;
        float x, y;     // cube centre; the pixel read is the one the centre projects to
        float ambient;  // negative: unlit, textured over a white material
        Bitmap* texture;
        Colour want;
    };
    // Facing the light, a lit face shows colour * (ambient + 1).
    const Draw draws[] = {
        {"lit, ambient one half", -0.8f, 0.8f, 0.5f, nullptr, Colour(150, 150, 150)},
        {"lit, no ambient", 0.8f, 0.8f, 0.0f, nullptr, Colour(100, 100, 100)},
        {"unlit, red texel", -0.8f, -0.8f, -1.0f, red_texel, red},
        {"unlit, green texel", 0.8f, -0.8f, -1.0f, green_texel, green},
    };
    Light3D light;
    light.direction = {0, 0, -1};
    light.colour = {1, 1, 1};
    const int n = static_cast<int>(std::size(draws));
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "last to first" : "first to last");
        begin();
        for (int k = 0; k < n; ++k) {
            const Draw& d = draws[reversed ? n - 1 - k : k];
            Material m = unlit(Colour(255, 255, 255));
            if (d.ambient >= 0) {
                m = Material();
                m.colour = Colour(100, 100, 100);
                light.ambient = d.ambient;
                set_light_3d(light);
            }
            m.texture = d.texture;
            const glm::mat4 at =
                glm::scale(glm::translate(glm::mat4(1), {d.x, d.y, 0}), glm::vec3(0.6f));
            ASSERT_TRUE(draw_mesh(cube, at, m)) << d.name << ": " << last_error();
        }
        end_surface_3d();
        // The default camera: 3 away with a vertical field of 60 degrees.
        const float pixels_per_unit = size / (2.0f * 3.0f * std::tan(glm::radians(30.0f)));
        for (const Draw& d : draws) {
            SCOPED_TRACE(d.name);
            const int px = static_cast<int>(std::lround(size / 2 + d.x * pixels_per_unit));
            const int py = static_cast<int>(std::lround(size / 2 - d.y * pixels_per_unit));
            EXPECT_TRUE(near(read(px, py), d.want, 2));
        }
    }
    set_light_3d(Light3D());
    destroy_bitmap(green_texel);
    destroy_bitmap(red_texel);
}

TEST_P(Mesh3DGpu, CullModesOnAPlane) {
    Mesh* plane = create_plane_mesh(2, 2, Colour(255, 255, 255));
    ASSERT_NE(plane, nullptr);
    Camera above;
    above.position = {0, 3, 0};
    above.up = {0, 0, -1};
    Camera below = above;
    below.position = {0, -3, 0};
    struct Case {
        const char* name;
        const Camera* camera;
        int cull;
        bool visible;
    };
    const Case cases[] = {
        {"front, back culled", &above, 0, true}, {"front, front culled", &above, 1, false},
        {"front, no culling", &above, 2, true},  {"back, back culled", &below, 0, false},
        {"back, front culled", &below, 1, true}, {"back, no culling", &below, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        begin(*c.camera);
        Material m = unlit(red);
        m.cull = c.cull;
        ASSERT_TRUE(draw_mesh(plane, glm::mat4(1), m));
        EXPECT_EQ(end_and_read(size / 2, size / 2), c.visible ? red : blue);
    }
    destroy_mesh(plane);
}

TEST_P(Mesh3DGpu, LitPlaneUnderAStraightDownLight) {
    Mesh* plane = create_plane_mesh(2, 2, Colour(255, 255, 255));
    ASSERT_NE(plane, nullptr);
    Light3D light;
    light.direction = {0, -1, 0};
    light.ambient = 0.25f;
    light.colour = {1, 1, 1};
    set_light_3d(light);
    Camera above;
    above.position = {0, 3, 0};
    above.up = {0, 0, -1};
    begin(above);
    Material m;
    m.colour = Colour(160, 80, 40);
    ASSERT_TRUE(draw_mesh(plane, glm::mat4(1), m));
    // colour * (ambient + n.l * light colour) with n.l = 1 under the flat normal map.
    EXPECT_TRUE(near(end_and_read(size / 2, size / 2), Colour(200, 100, 50), 2));

    // Tilted away by 60 degrees, n.l is one half.
    begin(above);
    ASSERT_TRUE(draw_mesh(plane, glm::rotate(glm::mat4(1), glm::radians(60.0f), {1, 0, 0}), m));
    EXPECT_TRUE(near(end_and_read(size / 2, size / 2), Colour(120, 60, 30), 2));
    destroy_mesh(plane);
}

// A backend may read a normal map of a single texel as a value rather than a texture: it must
// shade as a larger map of that texel everywhere does.
TEST_P(Mesh3DGpu, ANormalMapOfOneTexelShadesAsALargerMapOfItsTexel) {
    Mesh* plane = create_plane_mesh(2, 2, Colour(255, 255, 255));
    ASSERT_NE(plane, nullptr);
    Light3D light;
    light.direction = {0, -1, 0};
    light.ambient = 0.25f;
    light.colour = {1, 1, 1};
    set_light_3d(light);
    Camera above;
    above.position = {0, 3, 0};
    above.up = {0, 0, -1};
    // Tilted 45 degrees along the tangent: n.l about 0.71.
    const Colour tilted(218, 128, 218);
    Bitmap* one = create_bitmap(1, 1);
    Bitmap* four = create_bitmap(2, 2);
    ASSERT_TRUE(one && four);
    putpixel(one, 0, 0, tilted);
    for (int i = 0; i < 4; ++i) putpixel(four, i % 2, i / 2, tilted);
    Colour got[2];
    for (int i = 0; i < 2; ++i) {
        begin(above);
        Material m;
        m.colour = Colour(160, 80, 40);
        m.normal_map = i == 0 ? one : four;
        ASSERT_TRUE(draw_mesh(plane, glm::mat4(1), m)) << last_error();
        got[i] = end_and_read(size / 2, size / 2);
    }
    EXPECT_TRUE(near(got[0], Colour(153, 77, 38), 4)) << "the map bends the normal";
    EXPECT_TRUE(near(got[0], got[1], 1));
    destroy_bitmap(one);
    destroy_bitmap(four);
    destroy_mesh(plane);
}

// With no ambient and a black sun, only a point light lights the plane, and only within its
// range: the local lights reach the shader.
TEST_P(Mesh3DGpu, PointLightLightsOnlyWithinItsRange) {
    Mesh* plane = create_plane_mesh(2, 2, Colour(255, 255, 255));
    ASSERT_NE(plane, nullptr);
    Light3D dark;
    dark.ambient = 0;
    dark.colour = {0, 0, 0};
    set_light_3d(dark);
    LocalLight3D point;
    point.position = {0.5f, 0.5f, 0};
    point.range = 0.9f;
    point.intensity = 4;
    set_local_lights_3d({point});
    Camera above;
    above.position = {0, 3, 0};
    above.up = {0, 0, -1};
    begin(above);
    Material m;
    m.colour = Colour(200, 200, 200);
    ASSERT_TRUE(draw_mesh(plane, glm::mat4(1), m)) << last_error();
    end_surface_3d();
    set_local_lights_3d({});
    // World x = +-0.5 on the plane, 3 units below the camera.
    const int offset = static_cast<int>(0.5f / (3 * std::tan(glm::radians(30.0f))) * size / 2);
    const Colour under = read(size / 2 + offset, size / 2);
    EXPECT_GT(under.r, 60) << format_colour(under);
    EXPECT_EQ(read(size / 2 - offset, size / 2), Colour(0, 0, 0));
    destroy_mesh(plane);
}

// Fog mixes towards its colour by the transmittance exp(-beta d), d the distance along the view
// ray; a material without fog keeps its colour.
TEST_P(Mesh3DGpu, FogFadesTheCubeByItsDistance) {
    detail::FogState& fog = detail::fog_state();
    fog.have_environment = true;
    for (int i = 0; i < 3; ++i) {
        fog.beta[i] = 0.2f;
        fog.colour[i] = i == 1 ? 1.0f : 0.0f;
    }
    begin();
    ASSERT_TRUE(draw_mesh(cube, glm::mat4(1), unlit(red))) << last_error();
    end_surface_3d();
    // The front face is 2.5 from the camera at the centre pixel.
    const float t = std::exp(-0.2f * 2.5f);
    EXPECT_TRUE(near(
        read(size / 2, size / 2),
        Colour(static_cast<uint8_t>(255 * t + 0.5f), static_cast<uint8_t>(255 * (1 - t) + 0.5f), 0),
        3));

    Material clear_air = unlit(red);
    clear_air.fog = false;
    begin();
    ASSERT_TRUE(draw_mesh(cube, glm::mat4(1), clear_air));
    EXPECT_EQ(end_and_read(size / 2, size / 2), red);
}

TEST_P(Mesh3DGpu, WireframeLeavesTheInteriorClear) {
    Mesh* plane = create_plane_mesh(2, 2, Colour(255, 255, 255));
    ASSERT_NE(plane, nullptr);
    Camera above;
    above.position = {0, 3, 0};
    above.up = {0, 0, -1};
    begin(above);
    set_render_style_3d(RenderStyle3D::Wireframe);
    ASSERT_TRUE(draw_mesh(plane, glm::mat4(1), unlit(red)));
    set_render_style_3d(RenderStyle3D::Shaded);
    end_surface_3d();
    // Off both the edges and the diagonal.
    const int x = size / 2 + 8, y = size / 2 + 8;
    EXPECT_EQ(read(x, y), blue);

    // The next draw fills again.
    begin(above);
    ASSERT_TRUE(draw_mesh(plane, glm::mat4(1), unlit(red)));
    EXPECT_EQ(end_and_read(x, y), red);
    destroy_mesh(plane);
}

TEST_P(Mesh3DGpu, InstancesTakeTheirOwnMatrixAndColour) {
    begin();
    std::vector<InstanceData3D> instances(3);
    const Colour colours[3] = {red, green, Colour(255, 255, 0)};
    for (int i = 0; i < 3; ++i) {
        instances[i].model =
            glm::scale(glm::translate(glm::mat4(1), {(i - 1) * 1.1f, 0, 0}), {0.5f, 0.5f, 0.5f});
        instances[i].colour = colours[i];
    }
    ASSERT_TRUE(draw_mesh_instanced(cube, instances, unlit(Colour(255, 255, 255)))) << last_error();
    end_surface_3d();
    // Instance i sits at x = (i - 1) * 1.1 in world space, 3 units from the camera.
    const float px_per_unit = size / 2 / (std::tan(glm::radians(30.0f)) * 2.75f);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const int x = static_cast<int>(size / 2 + (i - 1) * 1.1f * px_per_unit);
        EXPECT_EQ(read(x, size / 2), colours[i]);
    }
    end_frame();
}

// A buffer updated between two draws of one frame: the first draw keeps what it was given.
TEST_P(Mesh3DGpu, AnInstanceBufferUpdatedAfterADrawKeepsThatDrawsInstances) {
    InstanceBuffer* buffer = create_instance_buffer(1);
    ASSERT_NE(buffer, nullptr) << last_error();
    const float px_per_unit = size / 2 / (std::tan(glm::radians(30.0f)) * 2.75f);
    const float xs[2] = {-0.6f, 0.6f};
    const Colour colours[2] = {red, green};
    begin();
    for (int i = 0; i < 2; ++i) {
        std::vector<InstanceData3D> one(1);
        one[0].model = glm::scale(glm::translate(glm::mat4(1), {xs[i], 0, 0}), {0.4f, 0.4f, 0.4f});
        one[0].colour = colours[i];
        ASSERT_TRUE(update_instance_buffer(buffer, one)) << last_error();
        ASSERT_TRUE(draw_mesh_instanced(cube, buffer, unlit(Colour(255, 255, 255))))
            << last_error();
    }
    end_surface_3d();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read(static_cast<int>(size / 2 + xs[i] * px_per_unit), size / 2), colours[i]);
    }
    end_frame();
    destroy_instance_buffer(buffer);
}

TEST_P(Mesh3DGpu, TenThousandInstancesAreOneInstancedDraw) {
    std::vector<InstanceData3D> instances(10000);
    for (int i = 0; i < 10000; ++i) {
        // A 100 by 100 grid of touching cubes over -1..1.
        const float x = (static_cast<float>(i % 100) - 49.5f) * 0.02f;
        const float y = (static_cast<float>(i / 100) - 49.5f) * 0.02f;
        instances[i].model =
            glm::scale(glm::translate(glm::mat4(1), {x, y, 0}), glm::vec3(0.0201f));
        instances[i].colour = red;
    }
    end_frame();
    begin(Camera(), blue);
    ASSERT_TRUE(draw_mesh_instanced(cube, instances, unlit(Colour(255, 255, 255)))) << last_error();
    end_surface_3d();
    end_frame();
    const FrameStats stats = get_frame_stats();
    EXPECT_EQ(stats.counters.instanced_draws, 1u);
    EXPECT_EQ(stats.counters.instances, 10000u);
    EXPECT_EQ(stats.counters.meshes, 0u);
    EXPECT_EQ(read(size / 2, size / 2), red);
}

// What every backend shows without looking at drawn pixels: the clear, the frame's counters
// and the pipeline cache.
TEST_P(Mesh3DGpu, ASurfaceClearCoversEveryPixel) {
    begin(Camera(), green);
    end_surface_3d();
    for (int y : {0, size / 2, size - 1})
        for (int x : {0, size / 2, size - 1}) EXPECT_EQ(read(x, y), green) << x << ", " << y;
    begin(Camera(), red);
    EXPECT_EQ(end_and_read(size - 1, 0), red);
}

// Creating the surface warmed up every solid pipeline at its sample count.
TEST_P(Mesh3DGpu, WarmedUpPipelinesServeEverySolidDrawAndCountIt) {
    std::vector<InstanceData3D> instances(2);
    end_frame();
    const uint64_t before = renderer().pipelines_created();
    begin();
    for (int blend = 0; blend < 3; ++blend) {
        for (int cull = 0; cull < 3; ++cull) {
            Material m = unlit(red);
            m.blend = blend;
            m.cull = cull;
            ASSERT_TRUE(draw_mesh(cube, glm::mat4(1), m)) << last_error();
            ASSERT_TRUE(draw_mesh_instanced(cube, instances, m)) << last_error();
        }
    }
    end_surface_3d();
    end_frame();
    const FrameStats stats = get_frame_stats();
    EXPECT_EQ(renderer().pipelines_created(), before);
    EXPECT_EQ(stats.counters.meshes, 9u);
    EXPECT_EQ(stats.counters.instanced_draws, 9u);
    EXPECT_EQ(stats.counters.instances, 18u);
}

// Past the threshold, a backend that records in parallel spreads the queued draws over threads.
TEST_P(Mesh3DGpu, ManyDrawsInOneSurfaceAreAllCounted) {
    set_parallel_recording_threshold(256);
    set_parallel_recording_threads(4);
    end_frame();
    begin();
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(draw_mesh(cube, glm::mat4(1), unlit(red))) << i;
    end_surface_3d();
    end_frame();
    set_parallel_recording_threads(0);
    const FrameStats stats = get_frame_stats();
    EXPECT_EQ(stats.counters.meshes, 600u);
    // At most 256 draws since the last flush are recorded directly (fewer when earlier frames
    // counted some), the rest in chunks of at least 128.
    if (renderer().supports_parallel_recording()) {
        EXPECT_GE(stats.parallel_draws, 344u);
        EXPECT_LT(stats.parallel_draws, 600u);
    } else {
        EXPECT_EQ(stats.parallel_draws, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, Mesh3DGpu, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "x";
                         });

}  // namespace
}  // namespace tv::test
