// mesh_draw_test.cpp: what the mesh draw packs into the per-draw record, on the recording
// renderer.
#include "fx3d/fx3d_fixture.h"

#include "core/system.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <cmath>

namespace tv::test {
namespace {

// Leaves a 64x32 surface active around each test, so a test can draw at once and read back the
// record the renderer got. The size makes the aspect ratio 2, which tells horizontal view values
// from vertical ones, and the camera stands off-axis so that its position is recognisable in a
// record.
class MeshDrawTest : public Fx3dTest {
protected:
    void SetUp() override {
        Fx3dTest::SetUp();
        cube = create_cube_mesh(1, Colour());
        surface = create_surface_3d(64, 32, 1);
        ASSERT_NE(cube, nullptr);
        ASSERT_NE(surface, nullptr);
        camera.position = {1, 2, 5};
        ASSERT_TRUE(begin_surface_3d(surface, camera));
        *detail::frame_counters() = FrameCounters{};
    }
    // The surface is ended before it is destroyed. A test may have ended it already or put a new
    // cube and surface in the members; whatever the members hold at this point is what gets freed.
    void TearDown() override {
        end_surface_3d();
        destroy_surface_3d(surface);
        destroy_mesh(cube);
        Fx3dTest::TearDown();
    }

    // Draws and returns the record the renderer received.
    const detail::MeshDrawParams& draw(const Material& m, const glm::mat4& model = glm::mat4(1)) {
        // The count before and after shows that one call made exactly one record. Without it, a
        // draw that was silently skipped would hand back the record of an earlier draw.
        const size_t before = renderer->mesh_draws.size();
        EXPECT_TRUE(draw_mesh(cube, model, m)) << last_error();
        EXPECT_EQ(renderer->mesh_draws.size(), before + 1);
        // A reference into the renderer's list, not a copy: finish reading a record before drawing
        // again, as the tests here do, because a growing list may move its elements.
        return renderer->mesh_draws.back().params;
    }

    Mesh* cube = nullptr;
    Surface3D* surface = nullptr;
    Camera camera;
};

// EXPECT_FLOAT_EQ allows only a few units in the last place, so expected values have to be worked
// out in float as the packing does.
void expect4(const float* got, float x, float y, float z, float w) {
    EXPECT_FLOAT_EQ(got[0], x);
    EXPECT_FLOAT_EQ(got[1], y);
    EXPECT_FLOAT_EQ(got[2], z);
    EXPECT_FLOAT_EQ(got[3], w);
}

TEST_F(MeshDrawTest, NeedsAMeshAndAnActiveSurface) {
    EXPECT_FALSE(draw_mesh(nullptr, glm::mat4(1), Material()));
    EXPECT_EQ(last_error(), "draw_mesh requires a mesh and an active 3D surface");
    end_surface_3d();
    // The mesh is valid this time and only the surface is missing; both cases share one message,
    // and neither reaches the renderer.
    EXPECT_FALSE(draw_mesh(cube, glm::mat4(1), Material()));
    EXPECT_EQ(last_error(), "draw_mesh requires a mesh and an active 3D surface");
    EXPECT_TRUE(renderer->mesh_draws.empty());
}

TEST_F(MeshDrawTest, MvpAndNormalRowsFollowTheModel) {
    // The scale is uneven on purpose: under an even one, the model's own rotation part would give
    // normals of the right direction and a missing inverse would go unnoticed.
    const glm::mat4 model =
        glm::scale(glm::rotate(glm::translate(glm::mat4(1), {1, 2, 3}), 0.7f, glm::vec3(0, 1, 1)),
                   {2, 3, 0.5f});
    Material m;
    m.colour = Colour(51, 102, 255, 255);
    const detail::MeshDrawParams& p = draw(m, model);
    const glm::mat4 mvp = detail::active_3d().view_proj * model;
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(p.mvp[i], glm::value_ptr(mvp)[i]);
    // glm indexes by column, so inv[k] is column k of the inverse, which is row k of the inverse
    // transpose, the matrix that keeps normals perpendicular.
    const glm::mat3 inv = glm::inverse(glm::mat3(model));
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(p.normal_rows[k][j], inv[k][j], 1e-5f);
    // The spare fourth value of each row carries a colour channel: 51 / 255 = 0.2, 102 / 255 = 0.4
    // and 255 / 255 = 1.
    EXPECT_FLOAT_EQ(p.normal_rows[0][3], 0.2f);
    EXPECT_FLOAT_EQ(p.normal_rows[1][3], 0.4f);
    EXPECT_FLOAT_EQ(p.normal_rows[2][3], 1.0f);
}

// Two divisions by zero are provoked at once: the zero y scale makes the determinant 0, and
// normalising a zero light direction is 0 / 0. A NaN from either would spread through the shading.
TEST_F(MeshDrawTest, SingularModelAndZeroLightGiveNoNaN) {
    Light3D l;
    l.direction = {0, 0, 0};
    set_light_3d(l);
    // A cube flattened into a floor decal.
    const detail::MeshDrawParams& p = draw(Material(), glm::scale(glm::mat4(1), {4, 0, 4}));
    // Runs to j = 3 to take in the colour channels stored beside the normal rows.
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 4; ++j) EXPECT_TRUE(std::isfinite(p.normal_rows[k][j]));
    // The flat face's normal still points up.
    const glm::vec3 up(p.normal_rows[0][1], p.normal_rows[1][1], p.normal_rows[2][1]);
    EXPECT_GT(up.y, 0.0f);
    // A zero direction falls back to that of a default light, and the record holds the vector
    // pointing towards the light, hence the minus sign.
    const glm::vec3 towards = -glm::normalize(Light3D().direction);
    expect4(p.light, towards.x, towards.y, towards.z, 0.25f);
}

TEST_F(MeshDrawTest, UnlitDrawGetsTheFlatNormalAndNoLighting) {
    Bitmap* nm = create_bitmap(2, 2);
    Material m;
    m.lit = false;
    // The normal map and the two local lights below are there to be ignored: the record must name
    // the shared flat map and a light count of 0.
    m.normal_map = nm;
    m.alpha_cutoff = 0.5f;
    set_local_lights_3d(std::vector<LocalLight3D>(2));
    const detail::MeshDrawParams& p = draw(m);
    Bitmap* flat = detail::flat_normal_bitmap();
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(p.normal_map, flat->texture);
    ASSERT_EQ(renderer->textures.count(flat->texture), 1u);
    const auto& texel = renderer->textures[flat->texture].rgba;
    // Decoded as value / 255 * 2 - 1 this is about (0, 0, 1), a normal that is not bent.
    EXPECT_EQ(texel, (std::vector<uint8_t>{128, 128, 255, 255}));
    // No direction and an ambient of 1 make colour * (ambient + n.l * light) come out as the plain
    // colour. The alpha cutoff still applies and travels in the fourth value of light_colour.
    expect4(p.light, 0, 0, 0, 1);
    expect4(p.light_colour, 1, 1, 1, 0.5f);
    expect4(p.pbr, 0, 1, 1, 1);
    expect4(p.camera_position, 0, 0, 0, 0);
    expect4(p.macro, -1, 1, 0, 0);
    destroy_bitmap(nm);
}

TEST_F(MeshDrawTest, LitPbrWithoutShadowsOrLocalsFillsPbrAndCamera) {
    Material m;
    m.pbr = true;
    // Out-of-range inputs show the limits: metallic 2 becomes 1, occlusion -1 becomes 0, and a
    // negative emissive channel becomes 0 while 2 passes, since emission has no upper limit of 1.
    m.metallic = 2;
    m.roughness = 0.25f;
    m.occlusion = -1;
    m.emissive = {0.5f, -1, 2};
    const detail::MeshDrawParams& p = draw(m);
    expect4(p.pbr, 1, 1, 0.25f, 0);
    expect4(p.emissive, 0.5f, 0, 2, 0);
    expect4(p.camera_position, 0, 0, 0, 0);
    const glm::vec3 f = glm::normalize(camera.target - camera.position);
    expect4(p.camera_forward, f.x, f.y, f.z, 0);
    const float t = std::tan(glm::radians(30.0f));
    // The right vector is scaled to half the view's width at distance 1: tan(30 degrees) * 64 /
    // 32, about 1.155.
    const glm::vec3 r = glm::normalize(glm::cross(f, camera.up)) * t * 2.0f;
    expect4(p.camera_right, r.x, r.y, r.z, 0);
    EXPECT_FLOAT_EQ(p.fog_view[2], 1 / 64.0f);
    EXPECT_FLOAT_EQ(p.fog_view[3], 1 / 32.0f);

    Material plain;
    plain.emissive = {1, 1, 1};
    const detail::MeshDrawParams& q = draw(plain);
    // Emission and the view vectors belong to the pbr path, so a plain lit material leaves them
    // zero even with emissive set.
    expect4(q.emissive, 0, 0, 0, 0);
    expect4(q.camera_forward, 0, 0, 0, 0);
}

TEST_F(MeshDrawTest, SpotLightPacking) {
    LocalLight3D spot;
    spot.position = {1, 2, 3};
    spot.colour = {1, 0.5f, 0};
    spot.intensity = 2;
    // This spot is wrong in every limit: range 0 is raised to 0.001, the outer angle 120 is cut to
    // 89 degrees, and the inner angle may not pass the outer one.
    spot.range = 0;
    spot.direction = {0, -2, 0};
    spot.outer_deg = 120;
    spot.inner_deg = 100;
    LocalLight3D cone = spot;
    cone.outer_deg = 30;
    cone.inner_deg = -1;
    LocalLight3D point;
    point.intensity = -3;
    set_local_lights_3d({spot, cone, point});
    const detail::MeshDrawParams& p = draw(Material());
    // Each light takes four entries, so light i starts at locals[4 * i]. The fourth value of
    // camera_position is the number of lights.
    expect4(p.camera_position, 1, 2, 5, 3);
    expect4(p.locals[0], 1, 2, 3, 0.001f);
    expect4(p.locals[1], 2, 1, 0, std::cos(glm::radians(89.0f)));
    // The fourth value is 1 / (cos inner - cos outer). Here both angles end up equal, so the
    // difference is held at 0.001 to avoid dividing by zero; 1 / 0.001f is 999.99994 in float.
    expect4(p.locals[2], 0, -1, 0, 999.99994f);
    expect4(p.locals[3], -1, 0, 0, 0);
    const float cos30 = std::cos(glm::radians(30.0f));
    expect4(p.locals[5], 2, 1, 0, cos30);
    // An inner angle of -1 becomes 0, whose cosine is 1, giving 1 / (1 - 0.866), about 7.46.
    expect4(p.locals[6], 0, -1, 0, 1 / (1 - cos30));
    // A point light has -1 as its cone cosine, which no direction falls below, and its negative
    // intensity is held at 0.
    expect4(p.locals[9], 0, 0, 0, -1);
    expect4(p.locals[10], 0, 0, 0, 0);
    expect4(p.shadow, 0, 0, 0, 0);
}

TEST_F(MeshDrawTest, ShadowMapsReachTheRecord) {
    ShadowMap3D map;
    map.surface = create_surface_3d(64, 64, 1);
    map.texel = 0.25f;
    map.light_matrix = glm::scale(glm::mat4(1), {2, 2, 2});
    LocalShadowMap3D local;
    local.atlas = create_render_target(192, 128);
    local.count = 1;
    local.faces[0] = 6;
    local.near[0] = 0.1f;
    local.far[0] = 9;
    // Light 1 uses shadow slot 0 and light 0 has none, so a mix-up of light index and slot index
    // would show in locals[3] and locals[7].
    local.slot_of_light[1] = 0;
    local.face_matrix[0][5] = glm::mat4(3);
    // Maps of this display; one of an earlier display is ignored.
    map.generation = local.generation = detail::display_generation();
    // The state keeps pointers, so the generation changed further down takes effect without
    // setting the maps again.
    detail::shadow_state().map = &map;
    detail::shadow_state().local = &local;
    set_local_lights_3d(std::vector<LocalLight3D>(2));

    const detail::MeshDrawParams& p = draw(Material());
    expect4(p.shadow, 1, 0.0015f, 0.25f, 1);
    EXPECT_EQ(p.shadow_map, map.surface->bitmap->texture);
    EXPECT_EQ(p.shadow_matrix[0], 2.0f);
    EXPECT_EQ(p.local_shadow_atlas, local.atlas->texture);
    expect4(p.locals[3], -1, 0, 0, 0);
    expect4(p.locals[7], 0, 0.1f, 9, 0);
    EXPECT_EQ(p.local_faces[0][5][0], 3.0f);
    EXPECT_EQ(p.local_faces[1][0][0], 0.0f);

    map.generation = local.generation = detail::display_generation() - 1;
    const detail::MeshDrawParams& stale = draw(Material());
    expect4(stale.shadow, 0, 0, 0, 0);
    EXPECT_EQ(stale.shadow_map, 0u);
    EXPECT_EQ(stale.local_shadow_atlas, 0u);
    expect4(stale.locals[7], -1, 0, 0, 0);
    // Made current again so that the unlit draw below drops the shadows because of its material,
    // not because the maps are stale.
    map.generation = local.generation = detail::display_generation();

    Material unlit;
    unlit.lit = false;
    const detail::MeshDrawParams& q = draw(unlit);
    expect4(q.shadow, 0, 0, 0, 0);
    EXPECT_EQ(q.shadow_map, 0u);
    destroy_surface_3d(map.surface);
    destroy_bitmap(local.atlas);
}

TEST_F(MeshDrawTest, CasterPassDrawsOnlyLitOpaqueMaterials) {
    ShadowMap3D map;
    // A non-null caster is what turns draw_mesh into the shadow pass. Wireframe is set to show
    // that this pass does not follow the render style.
    detail::active_3d().caster = &map;
    set_render_style_3d(RenderStyle3D::Wireframe);
    struct Case {
        const char* name;
        Material material;
    };
    Material unlit, blended, terrain;
    unlit.lit = false;
    blended.blend = 1;
    terrain.terrain = true;
    for (const Case& c :
         {Case{"unlit", unlit}, Case{"blended", blended}, Case{"terrain", terrain}}) {
        SCOPED_TRACE(c.name);
        // A skipped material still returns true: having nothing to cast is not an error.
        EXPECT_TRUE(draw_mesh(cube, glm::mat4(1), c.material));
    }
    EXPECT_TRUE(renderer->mesh_draws.empty());
    Material lit;
    lit.cull = 1;
    const detail::MeshDrawParams& p = draw(lit);
    EXPECT_EQ(p.shadow[0], 2.0f);
    // The material asked for cull mode 1, but casters are drawn with mode 2, no culling. They are
    // also left out of the mesh counter.
    EXPECT_EQ(p.cull, 2);
    EXPECT_EQ(p.style, 0u);
    EXPECT_EQ(detail::frame_counters()->meshes, 0u);
    renderer->fail.insert("draw_mesh");
    EXPECT_FALSE(draw_mesh(cube, glm::mat4(1), lit));
    EXPECT_EQ(last_error(), "Backend failed to draw the shadow caster");
}

TEST_F(MeshDrawTest, BlendAndCounters) {
    struct Case {
        const char* name;
        int material_blend;
        bool terrain;
        int32_t blend;
        float emissive_w;
    };
    const Case cases[] = {
        {"opaque", 0, false, 0, 0},
        {"additive", 2, false, 2, 128 / 255.0f},
        {"alpha", 5, false, 1, 128 / 255.0f},
        {"terrain", 1, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *detail::frame_counters() = FrameCounters{};
        Material m;
        m.blend = c.material_blend;
        m.terrain = c.terrain;
        m.colour.a = 128;
        const detail::MeshDrawParams& p = draw(m);
        EXPECT_EQ(p.blend, c.blend);
        EXPECT_FLOAT_EQ(p.emissive[3], c.emissive_w);
        EXPECT_EQ(detail::frame_counters()->meshes, 1u);
        EXPECT_EQ(detail::frame_counters()->blended_draws, c.blend != 0 ? 1u : 0u);
    }
}

TEST_F(MeshDrawTest, TerrainRouting) {
    TerrainLayers layers;
    layers.albedo_array = 7;
    layers.normal_array = 8;
    layers.layer_x[0] = 3;
    layers.layer_y[0] = 0;
    layers.layer_z[0] = 0;
    layers.layer_w[0] = 5;
    layers.average_rgb[1][2] = 0.5f;
    layers.average_w[1] = 0.25f;
    layers.macro_x = 2;
    layers.macro_y = 0;
    layers.macro_z = 4;
    Material m;
    m.terrain = true;
    for (int i = 0; i < 11; ++i) m.terrain_params[i] = static_cast<float>(i + 1);
    m.terrain_layers = &layers;
    const detail::MeshDrawParams& p = draw(m);
    // Terrain reuses the normal rows for its parameters, and the 1 to 11 set above show where each
    // lands. The -1 stands where a mesh has its red channel, a value no colour can give.
    expect4(p.normal_rows[0], 8, 9, 10, -1);
    expect4(p.normal_rows[1], 1, 2, 3, 4);
    expect4(p.normal_rows[2], 5, 6, 7, 11);
    EXPECT_EQ(p.terrain_albedo, 7u);
    EXPECT_EQ(p.terrain_normals, 8u);
    // Zeros in the second and third values become 1 and 0.001, while the first and fourth pass
    // unchanged; macro_y gets the same floor of 0.001.
    expect4(p.layers[0], 3, 1, 0.001f, 5);
    expect4(p.averages[1], 0, 0, 0.5f, 0.25f);
    expect4(p.macro, 2, 0.001f, 4, 0);

    InstanceBuffer* b = create_instance_buffer(4);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(update_instance_buffer(b, std::vector<InstanceData3D>(2)));
    // The buffer holds two uploaded instances, so the refusal can only come from the terrain
    // material.
    EXPECT_FALSE(draw_mesh_instanced(cube, b, m));
    EXPECT_EQ(last_error(), "Terrain shading cannot be drawn with draw_mesh_instanced");
    destroy_instance_buffer(b);
}

TEST_F(MeshDrawTest, FogAppliesOnlyToFoggedDrawsWithAnEnvironment) {
    Material m;
    EXPECT_EQ(draw(m).fog_beta[0], 0.0f);
    detail::FogState& fog = detail::fog_state();
    fog.have_environment = true;
    fog.beta[0] = 0.1f;
    fog.beta[2] = 0.3f;
    fog.colour[1] = 0.5f;
    const detail::MeshDrawParams& p = draw(m);
    expect4(p.fog_beta, 0.1f, 0, 0.3f, 0);
    expect4(p.fog_colour, 0, 0.5f, 0, 0);
    const float t = std::tan(glm::radians(30.0f));
    // Half the view's width and height at distance 1, then the size of one pixel as a fraction of
    // the surface.
    expect4(p.fog_view, 2 * t, t, 1 / 64.0f, 1 / 32.0f);
    m.fog = false;
    EXPECT_EQ(draw(m).fog_beta[0], 0.0f);
}

TEST_F(MeshDrawTest, UploadFailuresAndBackendFailures) {
    Bitmap* tex = create_bitmap(2, 2);
    Material m;
    m.texture = tex;
    renderer->fail.insert("create_texture");
    EXPECT_FALSE(draw_mesh(cube, glm::mat4(1), m));
    EXPECT_EQ(last_error(), "Unable to upload mesh texture");
    renderer->fail.clear();
    // The same bitmap uploads once the renderer recovers, so a failed upload is not remembered.
    const detail::MeshDrawParams& p = draw(m);
    EXPECT_EQ(p.texture, tex->texture);
    renderer->fail.insert("draw_mesh");
    EXPECT_FALSE(draw_mesh(cube, glm::mat4(1), m));
    EXPECT_EQ(last_error(), "Unable to draw mesh on the active graphics backend");
    destroy_bitmap(tex);
}

TEST_F(MeshDrawTest, NewDisplayGetsANewFlatNormalBitmap) {
    // Makes the flat normal bitmap on the first display, so that there is an old one to replace
    // after the mode change.
    draw(Material());
    end_surface_3d();
    destroy_surface_3d(surface);
    destroy_mesh(cube);
    ASSERT_TRUE(set_gfx_mode(1, 320, 240, 0, 0));
    // The new mode brings a new renderer, and draw() has to look at that one's records.
    renderer = RecordingRendererScope::last_3d();
    cube = create_cube_mesh(1, Colour());
    surface = create_surface_3d(64, 32, 1);
    ASSERT_TRUE(begin_surface_3d(surface, camera));
    const detail::MeshDrawParams& p = draw(Material());
    Bitmap* flat = detail::flat_normal_bitmap();
    EXPECT_EQ(p.normal_map, flat->texture);
    EXPECT_EQ(renderer->textures.count(flat->texture), 1u);
    // The old texture handle belongs to the earlier renderer; destroying it here could free an
    // unrelated texture with the same number.
    EXPECT_EQ(renderer->count_calls("destroy_texture"), 0);
}

}  // namespace
}  // namespace tv::test
