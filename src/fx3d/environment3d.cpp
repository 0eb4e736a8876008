// environment3d.cpp: the current environment and its fog cache, the cloud-layer presets and the
// sky record handed to the backend's sky draw.
#include "fx3d/environment3d_internal.h"

#include "core/display_internal.h"
#include "core/error_internal.h"
#include "core/renderer.h"

#include <algorithm>
#include <cmath>

namespace tv {
namespace detail {
namespace {

// Keeps one environment for the whole process and turns it into what the renderer consumes.
// set_environment_3d stores a copy and derives the fog extinction and colour once, into the shared
// fog state; draw_sky_3d later reads the stored copy, packs it with the active camera into rows of
// four floats and passes them to the backend. The have_environment flag in the fog state links the
// two, so setting must come before drawing. cloud_layer stands apart and only fills in a layer for
// the caller to put into an environment.
Environment3D& current() {
    static Environment3D env;
    return env;
}

void set_row(SkyDrawParams& p, int row, const glm::vec3& v, float w) {
    p.rows[row][0] = v.x;
    p.rows[row][1] = v.y;
    p.rows[row][2] = v.z;
    p.rows[row][3] = w;
}

void set_row(SkyDrawParams& p, int row, float x, float y, float z, float w) {
    set_row(p, row, glm::vec3(x, y, z), w);
}

glm::vec3 colour_rgb(Colour c) { return glm::vec3(c.r, c.g, c.b) / 255.0f; }

// The per-type shading vector of the sky shader.
void type_row(SkyDrawParams& p, int row, CloudType type) {
    // Switching on the integer lets Cumulus and values outside the enum share the default row.
    switch (static_cast<int>(type)) {
    case 1:
        set_row(p, row, 1.7f, 1.3f, 1.0f, 0.0f);
        break;
    case 2:
        set_row(p, row, 1.0f, 0.6f, 1.0f, -0.08f);
        break;
    case 3:
        set_row(p, row, 1.0f, 1.8f, 1.0f, 0.0f);
        break;
    case 4:
        set_row(p, row, 5.0f, 1.6f, 3.0f, 0.04f);
        break;
    case 5:
        set_row(p, row, 1.0f, 0.7f, 2.0f, 0.0f);
        break;
    default:
        set_row(p, row, 1.0f, 1.0f, 0.0f, 0.0f);
        break;
    }
}

void cloud_rows(SkyDrawParams& p, int row, const CloudLayer& c, double time) {
    // The floors of 1 keep the wrap length above zero here and the division by thickness below
    // finite.
    const float s = std::max(1.0f, c.scale);
    const float t = std::max(1.0f, c.thickness);
    // Drift in double: after hours of cloud time a float product has lost its metres.
    const double wrap = static_cast<double>(s) * 1024.0;
    const float drift_x =
        static_cast<float>(-std::fmod(static_cast<double>(c.wind_x) * time, wrap));
    const float drift_z =
        static_cast<float>(-std::fmod(static_cast<double>(c.wind_z) * time, wrap));
    // The two branches meet at density 0.05, where both give 0.25, so thin layers hold that floor
    // without a jump. Density 0.9 gives 4.5, which row + 2 divides by the thickness: 0.003 per
    // metre at 1500 m.
    const float d = c.density < 0.05f ? 0.25f : 5.0f * c.density;
    const float speed = std::sqrt(c.wind_x * c.wind_x + c.wind_z * c.wind_z);
    // In near calm the direction is only noise, so the heading is fixed at 0.
    const float heading = speed > 1e-4f ? std::atan2(-c.wind_z, -c.wind_x) : 0.0f;
    set_row(p, row, c.altitude, c.coverage, c.density, s);
    set_row(p, row + 1, c.layer_param, drift_x, drift_z, t);
    set_row(p, row + 2, d / t, 0.5f, c.detail_flag ? 3.0f : 1.0f, heading);
    type_row(p, row + 3, c.type);
}

}  // namespace

const Environment3D& current_environment() { return current(); }

void build_sky_params(const Environment3D& env, const ActiveCameraInfo& info, SkyDrawParams& out) {
    out = SkyDrawParams();
    const Camera& cam = info.camera;
    // The target must differ from the position and `up` must not lie along the view, or these
    // normalisations have no direction to return. The last cross product needs none, since r and f
    // are perpendicular unit vectors.
    const glm::vec3 f = glm::normalize(cam.target - cam.position);
    const glm::vec3 r = glm::normalize(glm::cross(f, cam.up));
    const glm::vec3 u = glm::cross(r, f);
    const float t = std::tan(glm::radians(cam.fov_deg) * 0.5f);
    const float aspect =
        static_cast<float>(info.width) / static_cast<float>(std::max(info.height, 1));

    // The w values of rows 0 and 1 are the half width and half height of the view at distance 1. A
    // 90 degree field of view gives t = 1, and a 1920 by 1080 surface then gives 1.78 and 1.
    set_row(out, 0, r, aspect * t);
    set_row(out, 1, u, t);
    set_row(out, 2, f, env.atmospheric ? 1.0f : 0.0f);
    set_row(out, 3, environment_sun(env), env.sun_intensity);
    set_row(out, 4, environment_up(env), env.altitude);
    // The cosine of the disc's angular radius, hence half the diameter, can be compared directly
    // with a dot product of unit vectors.
    set_row(out, 5, colour_rgb(env.zenith), std::cos(glm::radians(env.sun_size_deg) / 2.0f));
    set_row(out, 6, colour_rgb(env.horizon), env.mie_g);
    set_row(out, 7, env.rayleigh, env.rayleigh_height);
    set_row(out, 8, env.mie, env.mie_height, env.planet_radius, env.atmosphere_thickness);
    set_row(out, 9, static_cast<float>(env.sky_params[0]), static_cast<float>(env.sky_params[1]),
            static_cast<float>(env.sky_params[2]), 0.0f);
    set_row(out, 10, env.ground_albedo, 0.0f);
    set_row(out, 11, atmosphere_sun_colour(env), 0.0f);

    // Farthest layer first, so that the shader composites back to front.
    int order[4] = {0, 1, 2, 3};
    int n = 0;
    for (int i = 0; i < 4; ++i)
        if (env.clouds[i].enabled) order[n++] = i;
    // Distance is measured from the viewer's altitude, so the order also holds from above or
    // between layers: at 5000 m, a layer at 9000 (4000 away) comes before one at 1500 (3500 away).
    // Layers at equal distance keep their slot order.
    std::stable_sort(order, order + n, [&](int a, int b) {
        return std::fabs(env.clouds[a].altitude - env.altitude) >
               std::fabs(env.clouds[b].altitude - env.altitude);
    });
    // Each enabled layer takes four rows from row 12 on, so four layers end at row 27. Rows of
    // absent layers keep the values from the reset at the top.
    for (int k = 0; k < n; ++k) cloud_rows(out, 12 + 4 * k, env.clouds[order[k]], env.cloud_time);
}

}  // namespace detail

void set_environment_3d(const Environment3D& env) {
    detail::FogState& fog = detail::fog_state();
    fog.have_environment = true;
    detail::current() = env;
    // Zero extinction is what turns fog off; the cached colour may stay stale because nothing is
    // blended towards it.
    if (!env.fog) {
        fog.beta[0] = fog.beta[1] = fog.beta[2] = 0.0f;
        return;
    }
    const glm::vec3 beta = detail::fog_extinction(env);
    // The atmospheric colour is sampled in a single direction here, so all fogged draws share it
    // until the environment is set again. Changing the sun or altitude therefore needs another
    // call.
    const glm::vec3 colour = env.atmospheric
                                 ? atmosphere_sky_colour(env, detail::fog_sampling_direction(env))
                                 : detail::colour_rgb(env.fog_colour);
    for (int i = 0; i < 3; ++i) {
        fog.beta[i] = beta[i];
        fog.colour[i] = colour[i];
    }
}

// The stored environment itself stays, and current_environment still returns it; only the flag and
// the extinction are reset.
void clear_environment_3d() {
    detail::FogState& fog = detail::fog_state();
    fog.have_environment = false;
    fog.beta[0] = fog.beta[1] = fog.beta[2] = 0.0f;
}

bool draw_sky_3d() {
    detail::Renderer* r = detail::active_renderer();
    detail::ActiveCameraInfo info;
    if (!r || !detail::active_camera_info(info)) {
        detail::set_error("draw_sky_3d requires an active 3D surface");
        return false;
    }
    if (!detail::fog_state().have_environment) {
        detail::set_error("draw_sky_3d requires set_environment_3d() first");
        return false;
    }
    detail::SkyDrawParams params;
    detail::build_sky_params(detail::current(), info, params);
    // The override test comes first, so draw_sky is called only on a backend that implements it. A
    // failed draw reports the same error.
    if (!detail::renderer_overrides(r, detail::RendererOp::draw_sky) || !r->draw_sky(params)) {
        detail::set_error("The active graphics backend cannot draw the sky");
        return false;
    }
    return true;
}

CloudLayer cloud_layer(CloudType type) {
    struct Preset {
        float altitude, coverage, density, scale, layer_param, wind_x, wind_z;
        bool detail;
        float thickness;
    };
    static const Preset presets[7] = {
        {1500, 0.45f, 0.9f, 3500, 0.35f, 12, 4, true, 1200},
        {1300, 0.6f, 0.85f, 5000, 0.4f, 12, 4, true, 600},
        {700, 0.8f, 0.8f, 12000, 0.6f, 12, 4, false, 400},
        {4500, 0.5f, 0.6f, 4000, 0.45f, 12, 4, false, 500},
        {9000, 0.5f, 0.6f, 9000, 0.85f, 30, 8, false, 300},
        {1000, 0.42f, 1.0f, 8000, 0.3f, 12, 4, true, 9000},
        {2500, 0.5f, 0.9f, 6000, 0.35f, 12, 4, false, 1500},
    };
    const int t = static_cast<int>(type);
    // Rows 0 to 5 follow the order of CloudType, so the two must change together. Any other value
    // takes row 6, which repeats the defaults of CloudLayer.
    const Preset& p = presets[t >= 0 && t <= 5 ? t : 6];
    CloudLayer c;
    c.enabled = true;
    c.type = type;
    c.altitude = p.altitude;
    c.coverage = p.coverage;
    c.density = p.density;
    c.scale = p.scale;
    c.layer_param = p.layer_param;
    c.wind_x = p.wind_x;
    c.wind_z = p.wind_z;
    c.detail_flag = p.detail;
    c.thickness = p.thickness;
    return c;
}

}  // namespace tv
