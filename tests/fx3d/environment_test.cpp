// environment_test.cpp: environment defaults, the sky gradient and the scattering model, fog
// extinction and its cache, cloud presets and rows, and the sky record on the recording renderer.
#include "fx3d/fx3d_fixture.h"

#include "fx3d/environment3d_internal.h"

#include <cmath>

namespace tv::test {
namespace {

using EnvironmentTest = Fx3dTest;

// The plain tests pass an Environment3D by value to the sky, sun, fog and cloud functions and need
// no display. The EnvironmentTest ones run on the fixture's recording renderer, because they store
// an environment in the module and then read the cached fog state and the parameters of recorded
// draws. sky_record packs an environment into the same 28 rows that a sky draw hands the renderer,
// so the cloud rows can be checked without a surface.
glm::vec3 rgb(Colour c) { return glm::vec3(c.r, c.g, c.b) / 255.0f; }

// A tolerance of 0 is allowed and demands equality, since EXPECT_NEAR passes when the difference
// equals the tolerance.
void expect_vec3_near(const glm::vec3& got, const glm::vec3& want, float tolerance) {
    EXPECT_NEAR(got.x, want.x, tolerance);
    EXPECT_NEAR(got.y, want.y, tolerance);
    EXPECT_NEAR(got.z, want.z, tolerance);
}

// EXPECT_FLOAT_EQ accepts a few units in the last place, so values from 1e-6 up to 6371000 share
// one check, while an expected 0 leaves practically no slack. The trace names the row, as a
// failure here would otherwise report the same line for every caller.
void expect_row(const detail::SkyDrawParams& p, int row, float x, float y, float z, float w) {
    SCOPED_TRACE("row " + std::to_string(row));
    EXPECT_FLOAT_EQ(p.rows[row][0], x);
    EXPECT_FLOAT_EQ(p.rows[row][1], y);
    EXPECT_FLOAT_EQ(p.rows[row][2], z);
    EXPECT_FLOAT_EQ(p.rows[row][3], w);
}

TEST(Environment3D, Defaults) {
    const Environment3D e;
    EXPECT_EQ(e.sun_direction, glm::vec3(-0.4f, -1.0f, -0.6f));
    EXPECT_EQ(e.sun_size_deg, 1.2f);
    EXPECT_EQ(e.zenith, Colour(70, 120, 215, 255));
    EXPECT_EQ(e.horizon, Colour(175, 205, 235, 255));
    EXPECT_EQ(e.fog_colour, Colour(175, 205, 235, 255));
    EXPECT_TRUE(e.fog);
    EXPECT_EQ(e.fog_density, 0.0f);
    EXPECT_EQ(e.fog_height_falloff, 0.0004f);
    EXPECT_FALSE(e.atmospheric);
    EXPECT_EQ(e.planet_radius, 6371000.0f);
    EXPECT_EQ(e.atmosphere_thickness, 100000.0f);
    EXPECT_EQ(e.rayleigh, glm::vec3(5.8e-6f, 1.35e-5f, 3.31e-5f));
    EXPECT_EQ(e.mie, 2.1e-5f);
    EXPECT_EQ(e.mie_g, 0.76f);
    EXPECT_EQ(e.ground_albedo, glm::vec3(0.18f, 0.2f, 0.15f));
    // With every slot off by default, an untouched environment leaves the cloud rows of the sky
    // record at zero.
    for (const CloudLayer& c : e.clouds) {
        EXPECT_FALSE(c.enabled);
        EXPECT_EQ(c.altitude, 2500.0f);
        EXPECT_EQ(c.thickness, 1500.0f);
    }
    // The module's environment before any set is a default one.
    EXPECT_EQ(detail::current_environment().mie_height, 1200.0f);
}

TEST(Environment3D, PlainSkyUpDownAndSunGlow) {
    Environment3D e;
    // A sun straight below: no glow above the horizon.
    e.sun_direction = {0, 1, 0};
    expect_vec3_near(atmosphere_sky_colour(e, {0, 1, 0}), rgb(e.zenith), 1e-6f);
    // This view looks straight at the sun and still gets the bare ground colour, 0.55 of the
    // horizon: the glow must not show below the horizon.
    expect_vec3_near(atmosphere_sky_colour(e, {0, -1, 0}), 0.55f * rgb(e.horizon), 1e-6f);
    // Halfway down the blend to the ground colour: x = 0.5, smoothstep 0.5.
    expect_vec3_near(atmosphere_sky_colour(e, {0, -0.125f, std::sqrt(1 - 0.125f * 0.125f)}),
                     rgb(e.horizon) * (0.5f + 0.55f * 0.5f), 1e-5f);

    // The default sun adds 0.18 c^48 + 0.4 c^600 of its colour.
    e = Environment3D();
    // sun_direction is the way the light travels, so the direction towards the sun is its
    // negation. It is not unit length by default.
    const glm::vec3 l = -glm::normalize(e.sun_direction);
    // For a view straight up, the cosine to the sun is just l.y, here about 0.811. The c^48 term
    // then gives a glow factor near 8e-6 and the c^600 term vanishes.
    const float c = l.y;
    const float glow = 0.18f * std::pow(c, 48.0f) + 0.4f * std::pow(c, 600.0f);
    // The view has length 2 on purpose: unless it is normalised, the cosine would double and the
    // powers would explode.
    expect_vec3_near(atmosphere_sky_colour(e, {0, 2, 0}),
                     rgb(e.zenith) + atmosphere_sun_colour(e) * glow, 1e-6f);
    // Looking into the sun, the glow dominates.
    const glm::vec3 at_sun = atmosphere_sky_colour(e, l);
    // Here c is 1, so the glow factor is 0.18 + 0.4 = 0.58.
    EXPECT_GT(at_sun.x, rgb(e.zenith).x + 0.4f);
}

TEST(Environment3D, ScatteringMissesAndGrazesGiveBlack) {
    Environment3D e;
    e.atmospheric = true;
    e.altitude = 200000;  // above the atmosphere's top at 100 km
    const float r = e.planet_radius + e.altitude;
    const float top = e.planet_radius + e.atmosphere_thickness;
    struct Case {
        const char* name;
        glm::vec3 direction;
    };
    // A ray at angle a from straight down passes the planet's centre at r * sin(a). Setting that
    // to top makes it just touch the air: 6,471,000 / 6,571,000 gives sin_a of about 0.985 and
    // cos_a of about 0.174.
    const float sin_a = top / r, cos_a = std::sqrt(1 - sin_a * sin_a);
    const Case cases[] = {
        {"horizontal, passing above the atmosphere", {1, 0, 0}},
        {"away from the planet", {0, 1, 0}},
        {"tangent to the top of the atmosphere", {sin_a, -cos_a, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tolerance is above zero because rounding can let the tangent ray clip a sliver of
        // air.
        expect_vec3_near(atmosphere_sky_colour(e, c.direction), glm::vec3(0.0f), 1e-5f);
    }
    // Straight down through the whole atmosphere there is light.
    EXPECT_GT(atmosphere_sky_colour(e, {0, -1, 0}).z, 0.01f);
}

TEST(Environment3D, ScatteringLooksLikeASky) {
    Environment3D e;
    e.atmospheric = true;
    // The light travels down and towards -z, so the sun stands on the +z side. The vector's length
    // is not 1.
    e.sun_direction = {0, -1, -1};  // sun 45 degrees up
    const glm::vec3 zenith = atmosphere_sky_colour(e, {0, 1, 0});
    // Rayleigh scattering: a blue zenith.
    EXPECT_GT(zenith.z, zenith.y);
    EXPECT_GT(zenith.y, zenith.x);
    for (int i = 0; i < 3; ++i) {
        EXPECT_GT(zenith[i], 0.0f);
        EXPECT_LT(zenith[i], 1.0f);
    }
    // The ground seen from 1 km carries the albedo, greener than it is red.
    e.altitude = 1000;
    const glm::vec3 ground = atmosphere_sky_colour(e, {0, -1, 0});
    EXPECT_GT(ground.y, 0.0f);

    // Sunlight: reddened through the air, black below the horizon, white above the air.
    const glm::vec3 sun = atmosphere_sun_colour(e);
    // The Rayleigh coefficients rise from red to blue, so blue loses the most on the way through
    // the air.
    EXPECT_GT(sun.x, sun.y);
    EXPECT_GT(sun.y, sun.z);
    EXPECT_LT(sun.x, 1.0f);
    // The light now travels upwards, which puts the sun under the ground; the result must be
    // exactly zero, not just dark.
    e.sun_direction = {0, 1, 0};
    EXPECT_EQ(atmosphere_sun_colour(e), glm::vec3(0.0f));
    e.sun_direction = {0, -1, 0};
    // 300 km is above the 100 km atmosphere and the sun is overhead, so its light crosses no air.
    e.altitude = 300000;
    EXPECT_EQ(atmosphere_sun_colour(e), glm::vec3(1.0f));
}

TEST(Environment3D, FogExtinctionAndTransmittance) {
    Environment3D e;
    e.fog_density = 0.01f;
    expect_vec3_near(detail::fog_extinction(e), glm::vec3(0.01f), 1e-9f);
    // 0.01 per metre over 100 m is an optical depth of 1, leaving about 0.37.
    expect_vec3_near(atmosphere_transmittance(e, 100), glm::vec3(std::exp(-1.0f)), 1e-6f);
    // A negative distance counts as zero; used as it is, it would brighten the scene by exp(0.05).
    expect_vec3_near(atmosphere_transmittance(e, -5), glm::vec3(1.0f), 0);
    e.altitude = 1000;
    // The falloff of 0.0004 times 1000 m gives exp(-0.4), so the extinction drops to about 0.0067.
    expect_vec3_near(detail::fog_extinction(e), glm::vec3(0.01f * std::exp(-0.4f)), 1e-9f);
    e.altitude = -50;  // below sea level counts as sea level
    expect_vec3_near(detail::fog_extinction(e), glm::vec3(0.01f), 1e-9f);
    e.fog = false;
    EXPECT_EQ(atmosphere_transmittance(e, 100), glm::vec3(1.0f));

    Environment3D a;
    a.atmospheric = true;
    a.haze = 2;
    a.altitude = 8000;
    // Haze scales both terms, and both thin out by the one factor exp(-8000 / 8000), even though
    // mie has its own height of 1200 elsewhere. For red this is 2 * (5.8e-6 + 2.331e-5) * 0.368,
    // about 2.14e-5.
    const glm::vec3 want = 2.0f * (a.rayleigh + glm::vec3(1.11f * a.mie)) * std::exp(-1.0f);
    expect_vec3_near(detail::fog_extinction(a), want, 1e-10f);
}

TEST_F(EnvironmentTest, SettingCachesTheFogEveryDrawReceives) {
    Environment3D e;
    e.fog_density = 0.01f;
    e.fog_colour = Colour(255, 0, 51);
    set_environment_3d(e);
    // Held by reference, so the checks after each later set or clear see the live state.
    const detail::FogState& fog = detail::fog_state();
    EXPECT_TRUE(fog.have_environment);
    EXPECT_FLOAT_EQ(fog.beta[1], 0.01f);
    EXPECT_FLOAT_EQ(fog.colour[0], 1.0f);
    EXPECT_FLOAT_EQ(fog.colour[2], 0.2f);

    Mesh* mesh = create_cube_mesh(1, Colour(255, 255, 255));
    Surface3D* s = create_surface_3d(64, 32, 1);
    ASSERT_TRUE(begin_surface_3d(s, Camera()));
    ASSERT_TRUE(draw_mesh(mesh, glm::mat4(1.0f), Material()));
    ASSERT_EQ(renderer->mesh_draws.size(), 1u);
    EXPECT_FLOAT_EQ(renderer->mesh_draws[0].params.fog_beta[0], 0.01f);
    EXPECT_FLOAT_EQ(renderer->mesh_draws[0].params.fog_colour[2], 0.2f);

    // Fog off: no extinction, the colour stays as it was.
    e.fog = false;
    // The colour changes in the same call that turns fog off, so a cached red still at 1 shows
    // that disabled fog leaves the colour alone.
    e.fog_colour = Colour(0, 0, 0);
    set_environment_3d(e);
    EXPECT_EQ(fog.beta[0], 0.0f);
    EXPECT_FLOAT_EQ(fog.colour[0], 1.0f);
    ASSERT_TRUE(draw_mesh(mesh, glm::mat4(1.0f), Material()));
    EXPECT_EQ(renderer->mesh_draws[1].params.fog_beta[0], 0.0f);

    // Fog goes back on first, so that clearing has a non-zero extinction to remove.
    e.fog = true;
    set_environment_3d(e);
    clear_environment_3d();
    EXPECT_FALSE(fog.have_environment);
    EXPECT_EQ(fog.beta[2], 0.0f);
    end_surface_3d();
    destroy_surface_3d(s);
    destroy_mesh(mesh);
}

TEST_F(EnvironmentTest, AtmosphericFogIsTheSkyBesideTheSun) {
    Environment3D e;
    e.atmospheric = true;
    // The sun straight along up has no azimuth: the side comes from x instead.
    e.sun_direction = {0, -3, 0};
    const glm::vec3 v = detail::fog_sampling_direction(e);
    expect_vec3_near(v, glm::normalize(glm::vec3(0, 0.03f, -1)), 1e-6f);
    set_environment_3d(e);
    const glm::vec3 sky = atmosphere_sky_colour(e, v);
    EXPECT_FLOAT_EQ(detail::fog_state().colour[0], sky.x);
    EXPECT_FLOAT_EQ(detail::fog_state().colour[2], sky.z);

    // Otherwise 90 degrees from the sun's azimuth, 0.03 above the horizon.
    e.sun_direction = {1, -1, 0};
    expect_vec3_near(detail::fog_sampling_direction(e), glm::normalize(glm::vec3(0, 0.03f, 1)),
                     1e-6f);
}

TEST(Environment3D, CloudPresets) {
    struct Case {
        int type;
        float altitude, coverage, scale, wind_x, thickness;
        bool detail;
    };
    // Types 9 and -1 name no preset and take the fallback numbers, whose altitude and thickness
    // equal those of a default CloudLayer.
    const Case cases[] = {
        {0, 1500, 0.45f, 3500, 12, 1200, true}, {1, 1300, 0.6f, 5000, 12, 600, true},
        {2, 700, 0.8f, 12000, 12, 400, false},  {3, 4500, 0.5f, 4000, 12, 500, false},
        {4, 9000, 0.5f, 9000, 30, 300, false},  {5, 1000, 0.42f, 8000, 12, 9000, true},
        {9, 2500, 0.5f, 6000, 12, 1500, false}, {-1, 2500, 0.5f, 6000, 12, 1500, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const CloudLayer l = cloud_layer(static_cast<CloudType>(c.type));
        EXPECT_TRUE(l.enabled);
        // An unknown type is stored unchanged, not replaced by a known one.
        EXPECT_EQ(static_cast<int>(l.type), c.type);
        EXPECT_EQ(l.altitude, c.altitude);
        EXPECT_EQ(l.coverage, c.coverage);
        EXPECT_EQ(l.scale, c.scale);
        EXPECT_EQ(l.wind_x, c.wind_x);
        EXPECT_EQ(l.thickness, c.thickness);
        EXPECT_EQ(l.detail_flag, c.detail);
    }
}

detail::SkyDrawParams sky_record(const Environment3D& e) {
    detail::ActiveCameraInfo info;
    info.width = 200;
    info.height = 100;
    detail::SkyDrawParams p;
    detail::build_sky_params(e, info, p);
    return p;
}

TEST(Environment3D, CloudRowsAreOrderedFarthestFirst) {
    Environment3D e;
    // Drift is minus wind times time: after 100 seconds the cirrus wind (30, 8) gives (-3000,
    // -800).
    e.cloud_time = 100;
    e.clouds[0] = cloud_layer(CloudType::Cumulus);       // 1500 m
    e.clouds[1] = cloud_layer(CloudType::Cirrus);        // 9000 m
    // Slot 2 stays disabled. Enabled layers are packed without gaps, four rows each from row 12,
    // so three layers fill rows 12 to 23.
    e.clouds[3] = cloud_layer(CloudType::Cumulonimbus);  // 1000 m
    const detail::SkyDrawParams p = sky_record(e);
    // Cirrus: wind (30, 8).
    expect_row(p, 12, 9000, 0.5f, 0.6f, 9000);
    expect_row(p, 13, 0.85f, -3000, -800, 300);
    // The first value is 3.0 spread over the 300 m thickness, 0.01 per metre. The last is the
    // angle of the reversed wind.
    expect_row(p, 14, 3.0f / 300, 0.5f, 1, std::atan2(-8.0f, -30.0f));
    expect_row(p, 15, 5, 1.6f, 3, 0.04f);
    expect_row(p, 16, 1500, 0.45f, 0.9f, 3500);
    expect_row(p, 17, 0.35f, -1200, -400, 1200);
    expect_row(p, 18, 4.5f / 1200, 0.5f, 3, std::atan2(-4.0f, -12.0f));
    expect_row(p, 19, 1, 1, 0, 0);
    expect_row(p, 20, 1000, 0.42f, 1.0f, 8000);
    expect_row(p, 23, 1, 0.7f, 2, 0);
    for (int row = 24; row < 28; ++row) expect_row(p, row, 0, 0, 0, 0);

    // Seen from 5500 m the 1000 m layer is the farthest; the two 9000 m layers tie and keep
    // their array order.
    e.altitude = 5500;
    e.clouds[2] = cloud_layer(CloudType::Cumulus);
    e.clouds[2].altitude = 9000;
    const detail::SkyDrawParams q = sky_record(e);
    EXPECT_EQ(q.rows[12][0], 1000.0f);
    EXPECT_EQ(q.rows[16][0], 1500.0f);
    EXPECT_EQ(q.rows[20][0], 9000.0f);
    // Altitude cannot tell the tied layers apart, but this value can: it is 5 for cirrus and 1 for
    // cumulus.
    EXPECT_EQ(q.rows[23][0], 5.0f);  // the cirrus, clouds[1], before clouds[2]
    EXPECT_EQ(q.rows[24][0], 9000.0f);
    EXPECT_EQ(q.rows[27][0], 1.0f);
}

TEST(Environment3D, CloudRowClampsAndDrift) {
    Environment3D e;
    // A reference to slot 0: assigning to c further down overwrites the layer inside e.
    CloudLayer& c = e.clouds[0];
    c = cloud_layer(CloudType::Stratus);
    c.scale = 0.25f;
    c.thickness = 0.5f;
    c.density = 0.01f;
    c.wind_x = 0;
    c.wind_z = 0;
    detail::SkyDrawParams p = sky_record(e);
    // The scale of 0.25 and the thickness of 0.5 are both raised to 1.
    EXPECT_EQ(p.rows[12][3], 1.0f);
    EXPECT_EQ(p.rows[13][3], 1.0f);
    EXPECT_EQ(p.rows[14][0], 0.25f);  // D = 0.25 over T = 1
    // Negated zero wind is -0, and atan2(-0, -0) is -pi, so a windless layer needs its own case.
    EXPECT_EQ(p.rows[14][3], 0.0f);   // no wind, no heading
    expect_row(p, 15, 1, 0.6f, 1, -0.08f);

    // Ten days of drift at 12 m/s, wrapped at scale * 1024 = 3,584,000 m: a float product
    // would be off by metres.
    c = cloud_layer(CloudType::Cumulus);
    e.cloud_time = 864000.25;
    p = sky_record(e);
    const double wrap = 3500.0 * 1024.0;
    // 12 * 864000.25 is 10,368,003; taking off two wraps leaves 3,200,003. The z drift of
    // 3,456,001 is still below one wrap.
    EXPECT_FLOAT_EQ(p.rows[13][1], static_cast<float>(-std::fmod(12.0 * 864000.25, wrap)));
    EXPECT_FLOAT_EQ(p.rows[13][2], static_cast<float>(-std::fmod(4.0 * 864000.25, wrap)));
}

TEST_F(EnvironmentTest, DrawSkyErrorsAndRecord) {
    // The missing surface is reported before the missing environment.
    EXPECT_FALSE(draw_sky_3d());
    EXPECT_EQ(last_error(), "draw_sky_3d requires an active 3D surface");
    Surface3D* s = create_surface_3d(200, 100, 1);
    Camera cam;
    cam.position = {0, 0, 0};
    cam.target = {0, 0, -5};
    cam.fov_deg = 90;
    ASSERT_TRUE(begin_surface_3d(s, cam));
    EXPECT_FALSE(draw_sky_3d());
    EXPECT_EQ(last_error(), "draw_sky_3d requires set_environment_3d() first");

    Environment3D e;
    e.atmospheric = true;
    e.sun_direction = {0, 0, 0};  // degenerate: the sun stands straight up
    e.up = {0, 5, 0};
    e.altitude = 12;
    e.sky_params[1] = 0.5;
    set_environment_3d(e);
    // Makes the recording renderer refuse the draw, to reach the backend error path.
    renderer->fail.insert("draw_sky");
    EXPECT_FALSE(draw_sky_3d());
    EXPECT_EQ(last_error(), "The active graphics backend cannot draw the sky");
    renderer->fail.clear();
    ASSERT_TRUE(draw_sky_3d());
    // One record after two attempts: the refused draw left none.
    ASSERT_EQ(renderer->sky_draws.size(), 1u);
    const detail::SkyDrawParams& p = renderer->sky_draws[0];
    expect_row(p, 0, 1, 0, 0, 2);  // aspect 2 times tan 45
    expect_row(p, 1, 0, 1, 0, 1);
    expect_row(p, 2, 0, 0, -1, 1);
    expect_row(p, 3, 0, 1, 0, 1);
    // The up vector of length 5 arrives normalised, with the altitude in w.
    expect_row(p, 4, 0, 1, 0, 12);
    // The last value is the cosine of half the sun's 1.2 degree size.
    expect_row(p, 5, 70 / 255.0f, 120 / 255.0f, 215 / 255.0f, std::cos(glm::radians(0.6f)));
    expect_row(p, 6, 175 / 255.0f, 205 / 255.0f, 235 / 255.0f, 0.76f);
    expect_row(p, 7, 5.8e-6f, 1.35e-5f, 3.31e-5f, 8000);
    expect_row(p, 8, 2.1e-5f, 1200, 6371000, 100000);
    expect_row(p, 9, 0, 0.5f, 0, 0);
    expect_row(p, 10, 0.18f, 0.2f, 0.15f, 0);
    const glm::vec3 sun = atmosphere_sun_colour(e);
    expect_row(p, 11, sun.x, sun.y, sun.z, 0);
    for (int row = 12; row < 28; ++row) expect_row(p, row, 0, 0, 0, 0);

    // The surface is still active, so only the cleared environment can cause this failure.
    clear_environment_3d();
    EXPECT_FALSE(draw_sky_3d());
    EXPECT_EQ(last_error(), "draw_sky_3d requires set_environment_3d() first");
    end_surface_3d();
    destroy_surface_3d(s);
}

}  // namespace
}  // namespace tv::test
