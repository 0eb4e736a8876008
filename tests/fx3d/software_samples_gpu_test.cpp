// software_samples_gpu_test.cpp: the sample count a 3D surface is granted on a software
// rasteriser (1, unless the program or TORVAK_KEEP_SAMPLES keeps the count), seen both in the
// count reported and in the edges drawn.
#include "support/gpu_fixture.h"

#include "core/draw.h"
#include "core/error.h"
#include "core/software_device.h"
#include "fx3d/surface3d.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cstdlib>
#include <string>

namespace tv::test {
namespace {

constexpr int size = 64;
const Colour red(255, 0, 0), blue(0, 0, 255);

class SoftwareSamples : public GpuTest {
protected:
    void TearDown() override {
        set_keep_sample_count(false);
        unsetenv(detail::keep_samples_variable);
        GpuTest::TearDown();
    }
};

// Pixels on the edge of a turned red cube over blue that are neither colour: only a
// multisampled surface blends an edge.
int blended_edge_pixels(Surface3D* surface, Mesh* cube) {
    Material m;
    m.lit = false;
    m.colour = red;
    if (!begin_surface_3d(surface, Camera())) return -1;
    clear_surface_3d(blue);
    const glm::mat4 turned = glm::rotate(glm::mat4(1), 0.5f, glm::vec3(0, 0, 1));
    if (!draw_mesh(cube, turned, m)) return -1;
    end_surface_3d();
    Bitmap* b = surface_3d_bitmap(surface);
    int blended = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const Colour c = getpixel(b, x, y);
            blended += c != red && c != blue;
        }
    return blended;
}

TEST_F(SoftwareSamples, ASoftwareDeviceGrantsOneSampleUnlessAskedToKeepThem) {
    const bool software = renderer().software_device();
    struct Case {
        const char* name;
        bool program_keeps;
        const char* variable;  // null: unset
        int asked;
        bool kept;  // on a software device; a GPU always keeps the count
    };
    const Case cases[] = {
        {"four on the policy", false, nullptr, 4, false},
        {"two on the policy", false, nullptr, 2, false},
        {"kept by the program", true, nullptr, 4, true},
        {"kept by the environment", false, "1", 4, true},
        {"a zero keeps nothing", false, "0", 4, false},
        {"one asked", false, nullptr, 1, true},
    };
    Mesh* cube = create_cube_mesh(1, Colour(255, 255, 255));
    ASSERT_NE(cube, nullptr) << last_error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_keep_sample_count(c.program_keeps);
        if (c.variable)
            setenv(detail::keep_samples_variable, c.variable, 1);
        else
            unsetenv(detail::keep_samples_variable);
        Surface3D* surface = create_surface_3d(size, size, c.asked);
        ASSERT_NE(surface, nullptr) << last_error();
        const int granted = surface_3d_samples(surface);
        if (software && !c.kept) {
            EXPECT_EQ(granted, 1);
        } else {
            // Mesa's rasterisers offer 4; a GPU may offer fewer than asked.
            EXPECT_GE(granted, software ? c.asked : 1);
            EXPECT_LE(granted, c.asked);
        }
        const int blended = blended_edge_pixels(surface, cube);
        ASSERT_GE(blended, 0) << last_error();
        if (granted == 1)
            EXPECT_EQ(blended, 0);
        else
            EXPECT_GT(blended, 0) << "a surface of " << granted << " samples drew hard edges";
        destroy_surface_3d(surface);
    }
    destroy_mesh(cube);
}

}  // namespace
}  // namespace tv::test
