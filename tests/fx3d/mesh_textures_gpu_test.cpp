// mesh_textures_gpu_test.cpp: the textures of mesh materials repeat outside 0..1, as models'
// coordinates expect, while the same bitmap drawn in 2D still clamps.
#include "support/gpu_fixture.h"

#include "assets/model3d.h"
#include "core/display.h"
#include "core/draw.h"
#include "core/error.h"
#include "core/resource.h"
#include "fx3d/environment3d.h"
#include "fx3d/surface3d.h"

#include <glm/gtc/matrix_transform.hpp>

#include <string>
#include <vector>

namespace tv::test {
namespace {

constexpr int size = 64;
const Colour red(255, 0, 0), green(0, 255, 0), blue(0, 0, 255), white(255, 255, 255);
const Colour black(0, 0, 0);

class MeshTextures : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        if (HasFatalFailure()) return;
        set_light_3d(Light3D());
        set_local_lights_3d({});
        surface = create_surface_3d(size, size, 1);
        ASSERT_NE(surface, nullptr) << last_error();
    }
    void TearDown() override {
        end_surface_3d();
        clear_environment_3d();
        destroy_surface_3d(surface);
        GpuTest::TearDown();
    }
    Colour read(int x, int y) { return getpixel(surface_3d_bitmap(surface), x, y); }

    Surface3D* surface = nullptr;
};

// A 2x2 texture, nearest filtered: red, green on the top row; blue, white below.
Bitmap* make_checker() {
    Bitmap* b = create_bitmap(2, 2);
    if (!b) return nullptr;
    putpixel(b, 0, 0, red);
    putpixel(b, 1, 0, green);
    putpixel(b, 0, 1, blue);
    putpixel(b, 1, 1, white);
    return b;
}

// A square of side 2 facing the camera, its texture coordinates running from u0, v0 at the top
// left to u0 + 1, v0 + 1 at the bottom right.
Mesh* make_square(float u0, float v0) {
    std::vector<Vertex3D> v(4);
    const float corners[4][4] = {
        {-1, 1, u0, v0}, {1, 1, u0 + 1, v0}, {1, -1, u0 + 1, v0 + 1}, {-1, -1, u0, v0 + 1}};
    for (int i = 0; i < 4; ++i) {
        v[i].position[0] = corners[i][0];
        v[i].position[1] = corners[i][1];
        v[i].normal[2] = 1;
        v[i].uv[0] = corners[i][2];
        v[i].uv[1] = corners[i][3];
    }
    return create_mesh(v, {0, 3, 2, 0, 2, 1});
}

TEST_F(MeshTextures, AMaterialTextureRepeatsOutsideZeroToOne) {
    Bitmap* checker = make_checker();
    ASSERT_NE(checker, nullptr);
    Material m;
    m.lit = false;
    m.cull = 2;
    m.texture = checker;
    // The square covers about 18 pixels either side of the centre: its quarters at +-9.
    const int c = size / 2, d = 9;
    for (float start : {0.0f, 5.0f, -3.0f}) {
        SCOPED_TRACE("coordinates from " + std::to_string(start));
        Mesh* square = make_square(start, start);
        ASSERT_NE(square, nullptr) << last_error();
        ASSERT_TRUE(begin_surface_3d(surface, Camera())) << last_error();
        clear_surface_3d(black);
        ASSERT_TRUE(draw_mesh(square, glm::mat4(1), m)) << last_error();
        end_surface_3d();
        EXPECT_EQ(read(c - d, c - d), red);
        EXPECT_EQ(read(c + d, c - d), green);
        EXPECT_EQ(read(c - d, c + d), blue);
        EXPECT_EQ(read(c + d, c + d), white);
        destroy_mesh(square);
    }

    // Drawn in 2D the same texture still clamps: a quad taking texels past the edge shows the
    // edge texel, not the far side.
    tv::clear_to_colour(tv::screen, black);
    detail::Vertex2D v[6];
    quad_vertices(0, 0, 40, 40, white, v);
    for (detail::Vertex2D& p : v) {
        p.u = p.u * 2;     // 0..2 across: the right half lies past the edge
        p.v = p.v * 0.5f;  // the top row only
    }
    ASSERT_TRUE(upload_bitmap(checker));
    ASSERT_TRUE(renderer().begin_2d(gpu_width, gpu_height));
    renderer().submit_2d(detail::PrimitiveType::Triangles, v, 6, checker->texture);
    EXPECT_EQ(getpixel(tv::screen, 5, 5), red);
    EXPECT_EQ(getpixel(tv::screen, 15, 5), green);
    // u 1.25: repeating would come back to the red texel.
    EXPECT_EQ(getpixel(tv::screen, 25, 5), green) << "past the edge: clamped to the last texel";
    destroy_bitmap(checker);
}

// Debian's BoxTextured: the face turned to the camera has u from 5 to 6, where clamping would
// draw the image's grey rim all over; repeating shows its blue sky and green hills.
TEST_F(MeshTextures, BoxTexturedShowsItsLogo) {
    Model* model = load_model("/usr/share/assimp/models/glTF2/BoxTextured-glTF/BoxTextured.gltf");
    ASSERT_NE(model, nullptr) << last_error();
    ASSERT_TRUE(begin_surface_3d(surface, Camera())) << last_error();
    clear_surface_3d(black);
    // The file turns its u 5..6 face up; a quarter turn about x brings it to the camera.
    ASSERT_TRUE(draw_model(model, glm::rotate(glm::mat4(1), glm::radians(90.0f), {1, 0, 0})))
        << last_error();
    end_surface_3d();
    // The face covers about 11 pixels either side of the centre.
    int sky = 0, hills = 0;
    for (int y = size / 2 - 9; y <= size / 2 + 9; ++y) {
        for (int x = size / 2 - 9; x <= size / 2 + 9; ++x) {
            const Colour p = read(x, y);
            sky += p.b > p.r + 40 && p.b > p.g;
            hills += p.g > p.r + 30 && p.g > p.b + 30;
        }
    }
    EXPECT_GT(sky, 10);
    EXPECT_GT(hills, 10);
    destroy_model(model);
}

}  // namespace
}  // namespace tv::test
