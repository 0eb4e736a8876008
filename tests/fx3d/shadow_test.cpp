// shadow_test.cpp: the directional shadow map and the local shadow atlas on the recording
// renderer: light matrices, pass state, slots, faces and planes, the atlas layout, destroys.
#include "fx3d/fx3d_fixture.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>

namespace tv::test {
namespace {

// Checks the bookkeeping of the directional shadow map and the local shadow atlas on a renderer
// that records calls instead of drawing. Tests run passes through the public interface, then
// compare the map's own fields, the global active 3D state and the recorded draws, targets and
// framebuffers. Framebuffer counts taken before and after show what a creation or destroy leaves
// behind. Passes must be closed before the next one opens, so the fixture ends any open pass
// before the mesh goes.
class ShadowTest : public Fx3dTest {
protected:
    void TearDown() override {
        end_shadow_pass_3d();
        destroy_mesh(cube_mesh);
        Fx3dTest::TearDown();
    }

    // The light matrix of a pass around `centre`.
    glm::mat4 pass_matrix(ShadowMap3D* map, const glm::vec3& centre, float radius) {
        // An empty pass is enough: begin computes the matrix from the current light, and the map
        // keeps it after the pass ends.
        EXPECT_TRUE(begin_shadow_pass_3d(map, centre, radius)) << last_error();
        end_shadow_pass_3d();
        return map->light_matrix;
    }

    // Made on first use, so tests that draw nothing create no mesh; TearDown destroys it.
    Mesh* cube() {
        if (!cube_mesh) cube_mesh = create_cube_mesh(1, Colour());
        return cube_mesh;
    }

    Mesh* cube_mesh = nullptr;
};

// glm indexes by column first, so a failure prints the column and then the row.
void expect_matrix_near(const glm::mat4& a, const glm::mat4& b, float tolerance) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_NEAR(a[c][r], b[c][r], tolerance) << c << "," << r;
}

TEST_F(ShadowTest, CreationChecksAndDefaults) {
    // 63 is the largest refused size; 64 is accepted below.
    EXPECT_EQ(create_shadow_map_3d(63), nullptr);
    EXPECT_EQ(last_error(), "Shadow map size must be at least 64");
    EXPECT_EQ(create_local_shadow_map_3d(63, 2), nullptr);
    EXPECT_EQ(last_error(), "Local shadow face size must be at least 64");

    ShadowMap3D* map = create_shadow_map_3d(64);
    ASSERT_NE(map, nullptr) << last_error();
    EXPECT_EQ(map->size, 64);
    // Identity and a texel of 0 stand until the first pass writes real values.
    EXPECT_EQ(map->light_matrix, glm::mat4(1.0f));
    EXPECT_EQ(map->texel, 0.0f);
    EXPECT_EQ(map->surface->bitmap->w, 64);
    EXPECT_EQ(map->surface->samples, 1);

    struct Case {
        int asked, granted;
    };
    // The light count is clamped to 1..4 instead of refused: 0 becomes 1, 9 becomes 4.
    for (const Case& c : {Case{0, 1}, Case{3, 3}, Case{9, 4}}) {
        SCOPED_TRACE(c.asked);
        LocalShadowMap3D* local = create_local_shadow_map_3d(64, c.asked);
        ASSERT_NE(local, nullptr) << last_error();
        EXPECT_EQ(local->max_lights, c.granted);
        // Each light takes three columns and two rows of 64 pixel faces, so four lights need 192
        // by 512.
        EXPECT_EQ(local->atlas->w, 192);
        EXPECT_EQ(local->atlas->h, 128 * c.granted);
        EXPECT_EQ(local->count, 0);
        // -1 marks a light without a slot; a new map has none assigned.
        EXPECT_EQ(local->slot_of_light[15], -1);
        destroy_local_shadow_map_3d(local);
    }

    // No atlas: the face surface goes too.
    const size_t targets = renderer->framebuffers.size();
    // A 64 pixel face surface fits under this limit but the 192 wide atlas does not, so creation
    // fails halfway.
    renderer->max_target_side = 100;
    EXPECT_EQ(create_local_shadow_map_3d(64, 1), nullptr);
    EXPECT_EQ(renderer->framebuffers.size(), targets);
    // 64 still fits the side limit, so this failure comes from the 3D target call alone.
    renderer->fail.insert("create_render_target_3d");
    EXPECT_EQ(create_shadow_map_3d(64), nullptr);
    EXPECT_EQ(last_error(), "3D surfaces are not supported by the active graphics backend");
    destroy_shadow_map_3d(map);
    // The earlier count included this map's single framebuffer.
    EXPECT_EQ(renderer->framebuffers.size(), targets - 1);
}

TEST_F(ShadowTest, LightMatrixIsTexelSnapped) {
    ShadowMap3D* map = create_shadow_map_3d(256);
    // The box is 64 units wide, and 64 / 256 gives the texel.
    const float radius = 32;  // texel 0.25
    const glm::mat4 at_origin = pass_matrix(map, {0, 0, 0}, radius);
    EXPECT_FLOAT_EQ(map->texel, 0.25f);

    // Along s, across the light: less than half a texel keeps the matrix.
    const glm::vec3 d = glm::normalize(Light3D().direction);
    // s and u span the plane across the light, where snapping applies; they are built from the
    // default light, which this test leaves in place.
    const glm::vec3 s = glm::normalize(glm::cross(d, glm::vec3(0, 1, 0)));
    const glm::vec3 u = glm::cross(s, d);
    // 0.12 is under half of 0.25, so the centre rounds back to the same texel.
    expect_matrix_near(pass_matrix(map, 0.12f * s, radius), at_origin, 1e-6f);
    expect_matrix_near(pass_matrix(map, -0.12f * u, radius), at_origin, 1e-6f);
    // Past half a texel the projection moves one whole texel.
    const glm::mat4 moved = pass_matrix(map, 0.13f * s, radius);
    // 0.13 rounds up to a full texel of 0.25, which is 0.25 / 32, about 0.0078, in clip space. The
    // sign is negative because the box moves towards s and the world shifts the other way within
    // it.
    EXPECT_NEAR(moved[3][0], at_origin[3][0] - 0.25f / radius, 1e-6f);
    EXPECT_NEAR(moved[3][1], at_origin[3][1], 1e-6f);

    // The box: +-r across the light, +-2r along it, from the snapped centre.
    const glm::vec3 centre(10, 3, -7);
    const glm::mat4 m = pass_matrix(map, centre, radius);
    const glm::vec4 far_corner = m * glm::vec4(centre + 2.0f * radius * d, 1.0f);
    // Depth is held to a tight tolerance, since the snapping moves the centre only across the
    // light.
    EXPECT_NEAR(far_corner.z, 1.0f, 1e-5f);
    const glm::vec4 side = m * glm::vec4(centre + radius * s, 1.0f);
    // Snapping can shift the centre by half a texel, about 0.0039 in clip space, so the bound of
    // one texel leaves room for it.
    EXPECT_NEAR(side.x, 1.0f, 0.25f / radius);
    destroy_shadow_map_3d(map);
}

TEST_F(ShadowTest, UpVectorOfTheLightBasis) {
    struct Case {
        const char* name;
        glm::vec3 direction;
        glm::vec3 s;  // first row's direction
    };
    // A light parallel to the up vector would give a zero cross product, and normalising that
    // yields NaN. Straight down therefore needs x as up: (0,-1,0) cross (1,0,0) is (0,0,1).
    const Case cases[] = {
        {"straight down uses x as up", {0, -1, 0}, {0, 0, 1}},
        {"nearly straight down", {0.01f, -1, 0}, {0, 0, 1}},
        {"tilted uses y as up", {0, -1, -1}, {1, 0, 0}},
    };
    ShadowMap3D* map = create_shadow_map_3d(64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Light3D light;
        light.direction = c.direction;
        set_light_3d(light);
        // Row 0 of the matrix is s divided by the radius, so a radius of 1 lets the entries be
        // compared with s directly. They sit in row 0 of columns 0 to 2.
        const glm::mat4 m = pass_matrix(map, {0, 0, 0}, 1);
        EXPECT_NEAR(m[0][0], c.s.x, 1e-2f);
        EXPECT_NEAR(m[1][0], c.s.y, 1e-2f);
        EXPECT_NEAR(m[2][0], c.s.z, 1e-2f);
        for (float v : {m[0][0], m[1][1], m[2][2]}) EXPECT_FALSE(std::isnan(v));
    }
    destroy_shadow_map_3d(map);
}

TEST_F(ShadowTest, DirectionalPassState) {
    ShadowMap3D* map = create_shadow_map_3d(128);
    Surface3D* other = create_surface_3d(32, 32, 1);
    Material blended;
    // A blended material is expected to cast nothing; see the draw count below.
    blended.blend = 1;

    EXPECT_FALSE(begin_shadow_pass_3d(nullptr, {}, 1));
    EXPECT_EQ(last_error(), "Invalid shadow pass state");
    clear_error();
    // The radius must be positive, as the box would otherwise have no width.
    EXPECT_FALSE(begin_shadow_pass_3d(map, {}, 0));
    EXPECT_EQ(last_error(), "Invalid shadow pass state");
    // An open surface blocks a shadow pass, because both use the same active 3D state.
    ASSERT_TRUE(begin_surface_3d(other, Camera()));
    EXPECT_FALSE(begin_shadow_pass_3d(map, {}, 5));
    end_surface_3d();

    const int clears = renderer->count_calls("clear_3d");
    ASSERT_TRUE(begin_shadow_pass_3d(map, {1, 0, 0}, 5));
    // Held by reference, so the checks after the pass ends read the live state and not a copy.
    const detail::Active3D& a = detail::active_3d();
    EXPECT_EQ(a.caster, map);
    EXPECT_EQ(a.surface, map->surface);
    EXPECT_EQ(a.view_proj, map->light_matrix);
    EXPECT_EQ(renderer->bound_target(), map->surface->bitmap->framebuffer);
    EXPECT_EQ(renderer->count_calls("clear_3d"), clears + 1);
    // A second pass or a surface cannot start meanwhile.
    EXPECT_FALSE(begin_shadow_pass_3d(map, {}, 5));
    EXPECT_FALSE(begin_surface_3d(other, Camera()));

    ASSERT_TRUE(draw_mesh(cube(), glm::mat4(1.0f), Material()));
    // Skipping a blended caster still counts as success: the call returns true but no draw is
    // recorded.
    ASSERT_TRUE(draw_mesh(cube(), glm::mat4(1.0f), blended));
    ASSERT_EQ(renderer->mesh_draws.size(), 1u);
    // The value 2 in shadow[0] marks a caster draw, for the local faces as well.
    EXPECT_EQ(renderer->mesh_draws[0].params.shadow[0], 2.0f);
    EXPECT_EQ(renderer->mesh_draws[0].params.cull, 2);
    EXPECT_EQ(renderer->mesh_draws[0].target, map->surface->bitmap->framebuffer);
    // The model matrix is identity, so the combined matrix is the light matrix itself.
    EXPECT_EQ(renderer->mesh_draws[0].params.mvp[0], map->light_matrix[0][0]);

    end_shadow_pass_3d();
    EXPECT_EQ(a.caster, nullptr);
    EXPECT_EQ(a.surface, nullptr);
    EXPECT_EQ(renderer->bound_target(), 0u);
    end_shadow_pass_3d();  // nothing to end
    // An unmatched end must not pop a target that it never pushed.
    EXPECT_EQ(renderer->target_stack.size(), 0u);
    destroy_surface_3d(other);
    destroy_shadow_map_3d(map);
}

TEST_F(ShadowTest, SettersAndDestroys) {
    ShadowMap3D* map = create_shadow_map_3d(64);
    // Starts at 0 so that the default bias is seen to be written even when no map is set.
    float bias = 0;
    EXPECT_EQ(get_shadow_map_3d(&bias), nullptr);
    EXPECT_FLOAT_EQ(bias, 0.0015f);
    set_shadow_map_3d(map, 0.01f);
    // The bias pointer is optional.
    EXPECT_EQ(get_shadow_map_3d(nullptr), map);
    EXPECT_EQ(get_shadow_map_3d(&bias), map);
    EXPECT_FLOAT_EQ(bias, 0.01f);

    // Destroying it mid-pass ends the pass and forgets it as the current map.
    const size_t targets = renderer->framebuffers.size();
    // The map is both current and being filled here, so the destroy has to clear two references
    // and pop the target.
    ASSERT_TRUE(begin_shadow_pass_3d(map, {}, 4));
    destroy_shadow_map_3d(map);
    EXPECT_EQ(get_shadow_map_3d(nullptr), nullptr);
    EXPECT_EQ(detail::active_3d().caster, nullptr);
    EXPECT_EQ(detail::active_3d().surface, nullptr);
    EXPECT_TRUE(renderer->target_stack.empty());
    EXPECT_EQ(renderer->framebuffers.size(), targets - 1);
    destroy_shadow_map_3d(nullptr);

    LocalShadowMap3D* local = create_local_shadow_map_3d(64, 1);
    set_local_shadow_map_3d(local);
    EXPECT_EQ(get_local_shadow_map_3d(), local);
    destroy_local_shadow_map_3d(local);
    EXPECT_EQ(get_local_shadow_map_3d(), nullptr);
    // The atlas map's framebuffers came and went since the count was taken, so only the
    // directional map's one is missing.
    EXPECT_EQ(renderer->framebuffers.size(), targets - 1);
    destroy_local_shadow_map_3d(nullptr);
}

// The direction keeps its default, which the tests below expect to mean a point light with six
// faces.
LocalLight3D light_at(glm::vec3 position, float range, bool cast) {
    LocalLight3D l;
    l.position = position;
    l.range = range;
    l.cast_shadow = cast;
    return l;
}

TEST_F(ShadowTest, LocalSlotsFacesAndPlanes) {
    LocalShadowMap3D* map = create_local_shadow_map_3d(64, 2);
    ASSERT_NE(map, nullptr);
    LocalLight3D spot = light_at({0, 4, 0}, 5, true);
    spot.outer_deg = 5;
    spot.direction = {0, -1, 0};
    // Slots go to casting lights in list order. Light 0 casts nothing, lights 1 and 2 take slots 0
    // and 1, and light 3 casts but finds both slots taken.
    set_local_lights_3d({light_at({1, 1, 1}, 20, false), light_at({2, 0, 0}, 20, true), spot,
                         light_at({3, 0, 0}, 8, true)});
    int calls = 0;
    // The callback runs once per face, each time with the shared face surface bound, so it must
    // draw all its casters on every call.
    ASSERT_TRUE(render_local_shadows_3d(map, [&] {
        ++calls;
        const detail::Active3D& a = detail::active_3d();
        EXPECT_TRUE(a.local_caster);
        EXPECT_EQ(a.surface, map->surface);
        EXPECT_EQ(renderer->bound_target(), map->surface->bitmap->framebuffer);
        EXPECT_TRUE(draw_mesh(cube(), glm::mat4(1.0f), Material()));
    }));
    EXPECT_EQ(calls, 7);  // six faces of the point light, one of the spot
    EXPECT_EQ(map->count, 2);
    // Indexed by the light's place in the list; -1 covers both the light that does not cast and
    // the one left over.
    const int slots[4] = {-1, 0, 1, -1};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(map->slot_of_light[i], slots[i]) << i;
    EXPECT_EQ(map->faces[0], 6);
    EXPECT_EQ(map->faces[1], 1);
    // The far plane is the light's range, while the near plane differs with it: 0.08 for range 20
    // and 0.05 for range 5.
    EXPECT_FLOAT_EQ(map->near[0], 0.08f);
    EXPECT_FLOAT_EQ(map->far[0], 20.0f);
    EXPECT_FLOAT_EQ(map->near[1], 0.05f);
    EXPECT_FLOAT_EQ(map->far[1], 5.0f);
    EXPECT_FALSE(detail::active_3d().local_caster);
    EXPECT_EQ(detail::active_3d().surface, nullptr);
    EXPECT_TRUE(renderer->target_stack.empty());

    // The +Y face of the point light looks up with z as its up vector; the spot looks down
    // with its clamped 20 degree field.
    const glm::mat4 plus_y = glm::perspective(glm::radians(94.0f), 1.0f, 0.08f, 20.0f) *
                             glm::lookAt(glm::vec3(2, 0, 0), glm::vec3(2, 1, 0), {0, 0, 1});
    // Face 2 is the +Y face. The field is 94 degrees, so each face reaches 2 degrees past its
    // quarter turn on each side and neighbours overlap.
    expect_matrix_near(map->face_matrix[0][2], plus_y, 1e-5f);
    // The cotangent of 47 degrees, half the field of 94.
    EXPECT_NEAR(map->face_matrix[0][0][1][1], 0.9325151f, 1e-5f);
    const glm::mat4 down = glm::perspective(glm::radians(20.0f), 1.0f, 0.05f, 5.0f) *
                           glm::lookAt(glm::vec3(0, 4, 0), glm::vec3(0, 3, 0), {0, 0, 1});
    expect_matrix_near(map->face_matrix[1][0], down, 1e-5f);
    // Every face's caster draw saw that face's matrix.
    ASSERT_EQ(renderer->mesh_draws.size(), 7u);
    // mvp[5] is column 1, row 1. It is 0 for this face, whose up vector is z, but about 0.93 for
    // the first face, so a matrix left over from face 0 would show.
    EXPECT_NEAR(renderer->mesh_draws[2].params.mvp[5], plus_y[1][1], 1e-5f);
    // Draw 6 is the spot's only face, after the six of the point light.
    EXPECT_EQ(renderer->mesh_draws[6].params.shadow[0], 2.0f);
    destroy_local_shadow_map_3d(map);
}

TEST_F(ShadowTest, SpotFieldOfViewClampsAndZeroDirection) {
    struct Case {
        const char* name;
        float outer_deg;
        glm::vec3 direction;
        int faces;
        float fov_deg;
    };
    // The expected fields fit twice the outer angle plus 6 degrees, held within 20..170: 30 gives
    // 66, 5 gives 16 and clamps to 20, 100 gives 206 and clamps to 170.
    const Case cases[] = {
        {"narrow spot clamps to 20", 5, {1, 0, 0}, 1, 20},
        {"30 degree spot", 30, {1, 0, 0}, 1, 66},
        {"wide spot clamps to 170", 100, {1, 0, 0}, 1, 170},
        {"zero direction is a point light", 30, {0, 0, 0}, 6, 94},
    };
    // One map serves all the cases, so each render must overwrite the slot, including a change
    // from one face to six.
    LocalShadowMap3D* map = create_local_shadow_map_3d(64, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalLight3D l = light_at({0, 0, 0}, 10, true);
        l.outer_deg = c.outer_deg;
        l.direction = c.direction;
        set_local_lights_3d({l});
        int calls = 0;
        ASSERT_TRUE(render_local_shadows_3d(map, [&] { ++calls; }));
        EXPECT_EQ(calls, c.faces);
        EXPECT_EQ(map->faces[0], c.faces);
        // A perspective matrix holds the cotangent of half the field at column 1, row 1; 66
        // degrees gives about 1.54.
        const float focal = 1.0f / std::tan(glm::radians(c.fov_deg) / 2);
        EXPECT_NEAR(map->face_matrix[0][0][1][1], focal, 1e-4f);
    }
    destroy_local_shadow_map_3d(map);
}

TEST_F(ShadowTest, AtlasLayout) {
    LocalShadowMap3D* map = create_local_shadow_map_3d(64, 2);
    set_local_lights_3d({light_at({0, 0, 0}, 10, true), light_at({5, 0, 0}, 10, true)});
    // Discards what was submitted so far, so that the loop below sees only this render.
    renderer->take_submissions();
    ASSERT_TRUE(render_local_shadows_3d(map, [] {}));
    // Each face is one sprite of the face surface at column f mod 3, row 2 s + f div 3.
    std::vector<std::pair<float, float>> corners;
    for (const Submission& s : renderer->take_submissions()) {
        // Keeps only draws of the face texture into the atlas; other submissions, such as those
        // for another target, are passed over.
        if (s.target != map->atlas->framebuffer || s.texture != map->surface->bitmap->texture ||
            s.vertices.empty())
            continue;
        // The smallest x and y over the vertices give the sprite's top left corner, whatever order
        // the vertices come in.
        float x = s.vertices[0].x, y = s.vertices[0].y;
        for (const detail::Vertex2D& v : s.vertices) {
            x = std::min(x, v.x);
            y = std::min(y, v.y);
        }
        corners.emplace_back(x, y);
    }
    std::vector<std::pair<float, float>> expected;
    // For example, face 4 of slot 1 belongs at column 1, row 3, which is 64, 192.
    for (int s = 0; s < 2; ++s)
        for (int f = 0; f < 6; ++f)
            expected.emplace_back(static_cast<float>(64 * (f % 3)),
                                  static_cast<float>(64 * (2 * s + f / 3)));
    // Both lists are sorted because only the positions matter, not the order of the copies.
    std::sort(corners.begin(), corners.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(corners, expected);
    destroy_local_shadow_map_3d(map);
}

TEST_F(ShadowTest, LocalPassFailures) {
    LocalShadowMap3D* map = create_local_shadow_map_3d(64, 1);
    struct Case {
        const char* name;
        LocalShadowMap3D* map;
        std::function<void()> casters;
    };
    // The null in the second case makes an empty std::function, which has to be refused before it
    // is called.
    const Case cases[] = {{"no map", nullptr, [] {}}, {"no casters", map, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so that a message left by the first cannot satisfy the second.
        clear_error();
        EXPECT_FALSE(render_local_shadows_3d(c.map, c.casters));
        EXPECT_EQ(last_error(), "Invalid local shadow pass state");
    }
    Surface3D* s = create_surface_3d(32, 32, 1);
    ASSERT_TRUE(begin_surface_3d(s, Camera()));
    EXPECT_FALSE(render_local_shadows_3d(map, [] {}));
    end_surface_3d();

    // No light casts: the atlas is cleared and nothing else happens.
    set_local_lights_3d({light_at({0, 0, 0}, 10, false)});
    int calls = 0;
    // Having nothing to cast is a success, not a failure.
    EXPECT_TRUE(render_local_shadows_3d(map, [&] { ++calls; }));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(map->count, 0);

    // A failing target bind stops at once; what was written stays.
    set_local_lights_3d({light_at({0, 0, 0}, 10, true)});
    renderer->fail.insert("begin_render_target");
    EXPECT_FALSE(render_local_shadows_3d(map, [&] { ++calls; }));
    EXPECT_EQ(calls, 0);
    // The slot is counted before the first face is bound, so the count stays 1 although no face
    // was drawn.
    EXPECT_EQ(map->count, 1);
    // Lifted before the clean-up, so the remaining calls run normally.
    renderer->fail.clear();
    EXPECT_TRUE(renderer->target_stack.empty());
    destroy_surface_3d(s);
    destroy_local_shadow_map_3d(map);
}

TEST_F(ShadowTest, DestroyingTheLocalMapFromItsOwnPass) {
    LocalShadowMap3D* map = create_local_shadow_map_3d(64, 1);
    set_local_shadow_map_3d(map);
    set_local_lights_3d({light_at({0, 0, 0}, 10, true)});
    const size_t targets = renderer->framebuffers.size();
    int calls = 0;
    // The callback destroys the map during the first of six faces. The pass has to notice this on
    // return and stop: one call, and a false result.
    EXPECT_FALSE(render_local_shadows_3d(map, [&] {
        ++calls;
        destroy_local_shadow_map_3d(map);
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last_error(), "Invalid local shadow pass state");
    EXPECT_EQ(get_local_shadow_map_3d(), nullptr);
    EXPECT_FALSE(detail::active_3d().local_caster);
    EXPECT_EQ(detail::active_3d().surface, nullptr);
    EXPECT_TRUE(renderer->target_stack.empty());
    // A local map owns two framebuffers, the face surface and the atlas, and both must be gone.
    EXPECT_EQ(renderer->framebuffers.size(), targets - 2);

    // Ending the face pass from inside stops the pass as well, without a second pop.
    map = create_local_shadow_map_3d(64, 1);
    Bitmap* outer = create_render_target(16, 16);
    // An outer target sits beneath the pass. The callback's end already pops the face target, so a
    // second pop by the pass would unbind this one.
    ASSERT_TRUE(begin_render_target(outer));
    EXPECT_FALSE(render_local_shadows_3d(map, [] { end_surface_3d(); }));
    EXPECT_EQ(renderer->bound_target(), outer->framebuffer);
    end_render_target();
    destroy_bitmap(outer);
    destroy_local_shadow_map_3d(map);
}

TEST_F(ShadowTest, MapsOfAnEarlierDisplay) {
    ShadowMap3D* map = create_shadow_map_3d(64);
    LocalShadowMap3D* local = create_local_shadow_map_3d(64, 1);
    set_shadow_map_3d(map, 0.002f);
    set_local_shadow_map_3d(local);
    // Both maps are still current when their display closes, so the pointers outlive the renderer
    // that made their targets.
    display_shutdown();
    ASSERT_TRUE(set_gfx_mode(1, 320, 240, 0, 0)) << last_error();
    // The fixture's pointer still names the closed display's renderer and must be taken anew.
    renderer = RecordingRendererScope::last_3d();
    // The new renderer's ids start again; a stale map must name none of them.
    Surface3D* fresh = create_surface_3d(64, 64, 1);
    EXPECT_FALSE(begin_shadow_pass_3d(map, {}, 4));
    EXPECT_FALSE(render_local_shadows_3d(local, [] {}));
    destroy_shadow_map_3d(map);
    destroy_local_shadow_map_3d(local);
    // A destroy sent with a stale id could hit the fresh surface, so none may reach the new
    // renderer.
    EXPECT_EQ(renderer->count_calls("destroy_render_target"), 0);
    // The stale maps must still be forgotten as current, or the getters would return destroyed
    // objects.
    EXPECT_EQ(get_shadow_map_3d(nullptr), nullptr);
    EXPECT_EQ(get_local_shadow_map_3d(), nullptr);
    EXPECT_EQ(renderer->framebuffers.count(fresh->bitmap->framebuffer), 1u);
    destroy_surface_3d(fresh);
}

}  // namespace
}  // namespace tv::test
