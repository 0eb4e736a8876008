// churn3d_gpu_test.cpp: meshes, textures and render targets created, drawn and destroyed inside
// one 3D pass, frame after frame, on every backend: the pass goes on with the picture it had,
// every draw sees the texture as it was when it was drawn, and no validator reports anything.
#include "support/gpu_fixture.h"

#include "core/display.h"
#include "core/draw.h"
#include "core/error.h"
#include "core/resource.h"
#include "fx3d/environment3d.h"
#include "fx3d/parallel_record.h"
#include "fx3d/surface3d.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace tv::test {
namespace {

constexpr int size = 64;

::testing::AssertionResult near(Colour got, Colour want) {
    // Unlit, untextured or one-texel colours: only rounding differs between the backends.
    constexpr int tolerance = 3;
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << format_colour(got) << ", want " << format_colour(want);
}

Material unlit(Colour c, Bitmap* texture = nullptr) {
    Material m;
    m.lit = false;
    m.colour = c;
    m.texture = texture;
    return m;
}

// A w x h memory bitmap of one colour.
Bitmap* solid_bitmap(int w, int h, Colour c) {
    Bitmap* b = create_bitmap(w, h);
    if (!b) return nullptr;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) putpixel(b, x, y, c);
    return b;
}

// Centre pixel of the cube drawn at grid cell (column 0..3, row 0..1) of the default camera.
struct Cell {
    float x, y;  // world position
    int px, py;  // pixel of the surface, top row first
};
constexpr Cell cells[2][4] = {
    {{-1.2f, 0.6f, 8, 20}, {-0.4f, 0.6f, 24, 20}, {0.4f, 0.6f, 40, 20}, {1.2f, 0.6f, 56, 20}},
    {{-1.2f, -0.6f, 8, 44}, {-0.4f, -0.6f, 24, 44}, {0.4f, -0.6f, 40, 44}, {1.2f, -0.6f, 56, 44}},
};

glm::mat4 at(const Cell& c) { return glm::translate(glm::mat4(1), {c.x, c.y, 0}); }

// How the pass records its mesh draws: all at once on the main list, or queued past a threshold
// and replayed on the main list or recorded on worker threads when something needs the GPU.
struct Recording {
    const char* name;
    uint32_t threads;
    uint64_t threshold;
    int field;  // extra draws at the start of each pass, enough to fill worker chunks
};

void PrintTo(const Recording& r, std::ostream* os) { *os << r.name; }

class ResourceChurn3D : public GpuTest, public ::testing::WithParamInterface<Recording> {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        set_parallel_recording_threads(GetParam().threads);
        set_parallel_recording_threshold(GetParam().threshold);
    }
    void TearDown() override {
        end_surface_3d();
        clear_environment_3d();
        destroy_bitmap(changing);
        destroy_surface_3d(surface);
        // Back to the automatic thread count and the threshold the other tests found.
        set_parallel_recording_threads(0);
        set_parallel_recording_threshold(threshold);
        GpuTest::TearDown();
    }

    Surface3D* surface = nullptr;
    Bitmap* changing = nullptr;
    const uint64_t threshold = parallel_recording_threshold();
};

// Each frame, inside one pass: a new mesh drawn plain and instanced, a new texture, a texture
// changed between two of its draws (both force work to the GPU in the middle of the pass), and
// a render target created, drawn into, sampled and destroyed.
TEST_P(ResourceChurn3D, CreateDrawAndDestroyInsideAPassFrameAfterFrame) {
    constexpr int frames = 60;
    surface = create_surface_3d(size, size, 1);
    ASSERT_NE(surface, nullptr) << last_error();
    changing = solid_bitmap(1, 1, Colour(255, 255, 255));
    ASSERT_NE(changing, nullptr);
    const Colour red(255, 0, 0), blue(0, 0, 255), white(255, 255, 255);
    auto frame_colour = [](int frame) {
        return Colour(static_cast<uint8_t>(40 + 3 * frame), 200, static_cast<uint8_t>(250 - frame));
    };
    for (int frame = 0; frame < frames; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const Colour before = frame == 0 ? white : frame_colour(frame - 1);
        ASSERT_TRUE(begin_surface_3d(surface, Camera())) << last_error();
        clear_surface_3d(blue);

        Mesh* cube = create_cube_mesh(0.5f, white);
        ASSERT_NE(cube, nullptr) << last_error();
        // Far behind the grid, at the centre, which no check reads.
        const glm::mat4 far = glm::scale(glm::translate(glm::mat4(1), {0, 0, -6}), glm::vec3(0.2f));
        for (int i = 0; i < GetParam().field; ++i)
            ASSERT_TRUE(draw_mesh(cube, far, unlit(white))) << last_error();
        ASSERT_TRUE(draw_mesh(cube, at(cells[0][0]), unlit(red))) << last_error();
        std::vector<InstanceData3D> pair(2);
        pair[0].model = at(cells[0][1]);
        pair[0].colour = Colour(255, 255, 0);
        pair[1].model = at(cells[1][1]);
        pair[1].colour = Colour(255, 0, 255);
        ASSERT_TRUE(draw_mesh_instanced(cube, pair, unlit(white))) << last_error();

        // The changing texel, drawn, changed and drawn again.
        ASSERT_TRUE(draw_mesh(cube, at(cells[0][2]), unlit(white, changing))) << last_error();
        putpixel(changing, 0, 0, frame_colour(frame));
        ASSERT_TRUE(draw_mesh(cube, at(cells[1][2]), unlit(white, changing))) << last_error();

        Bitmap* fresh = solid_bitmap(4, 4, Colour(0, 255, 255));
        ASSERT_NE(fresh, nullptr);
        ASSERT_TRUE(draw_mesh(cube, at(cells[1][0]), unlit(white, fresh))) << last_error();

        Bitmap* target = create_render_target(16, 16);
        ASSERT_NE(target, nullptr) << last_error();
        ASSERT_TRUE(begin_render_target(target)) << last_error();
        clear_render_target(Colour(0, 255, 0));
        rectfill(screen, 0, 0, 16, 16, Colour(255, 128, 0));
        end_render_target();
        ASSERT_TRUE(draw_mesh(cube, at(cells[0][3]), unlit(white, target))) << last_error();
        destroy_bitmap(target);

        // Drawn after the target is gone and the mesh before it goes.
        ASSERT_TRUE(draw_mesh(cube, at(cells[1][3]), unlit(Colour(128, 128, 128)))) << last_error();
        destroy_mesh(cube);
        destroy_bitmap(fresh);
        end_surface_3d();

        // The check reads back every tenth frame and the last; the others go on unread.
        if (frame % 10 == 9 || frame == frames - 1) {
            Bitmap* picture = surface_3d_bitmap(surface);
            EXPECT_TRUE(near(getpixel(picture, 2, 2), blue));
            EXPECT_TRUE(near(getpixel(picture, cells[0][0].px, cells[0][0].py), red));
            EXPECT_TRUE(
                near(getpixel(picture, cells[0][1].px, cells[0][1].py), Colour(255, 255, 0)));
            EXPECT_TRUE(
                near(getpixel(picture, cells[1][1].px, cells[1][1].py), Colour(255, 0, 255)));
            EXPECT_TRUE(near(getpixel(picture, cells[0][2].px, cells[0][2].py), before));
            EXPECT_TRUE(
                near(getpixel(picture, cells[1][2].px, cells[1][2].py), frame_colour(frame)));
            EXPECT_TRUE(
                near(getpixel(picture, cells[1][0].px, cells[1][0].py), Colour(0, 255, 255)));
            EXPECT_TRUE(
                near(getpixel(picture, cells[0][3].px, cells[0][3].py), Colour(255, 128, 0)));
            EXPECT_TRUE(
                near(getpixel(picture, cells[1][3].px, cells[1][3].py), Colour(128, 128, 128)));
        }
        draw_sprite(surface_3d_bitmap(surface), 0, 0);
        show_video_bitmap();
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Recording, ResourceChurn3D,
                         ::testing::Values(Recording{"direct", 1, 256, 0},
                                           Recording{"queued", 4, 4, 0},
                                           Recording{"workers", 4, 4, 300}),
                         [](const ::testing::TestParamInfo<Recording>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tv::test
