// environment3d.h: sun, sky colours, fog, a single-scattering atmosphere and cloud layers; the
// sky draw and the atmosphere functions a program can colour its own things with.
#pragma once

#include "core/types.h"

#include <glm/glm.hpp>

namespace tv {

// Selects a preset of cloud_layer() and the sky shader's per-type shading.
enum class CloudType : int {
    Cumulus = 0,
    Stratocumulus = 1,
    Stratus = 2,
    Altocumulus = 3,
    Cirrus = 4,
    Cumulonimbus = 5,
};

struct CloudLayer {
    bool enabled = false;
    CloudType type = CloudType::Cumulus;
    float altitude = 2500;  // metres above the planet surface
    float coverage = 0.5f;
    float density = 0.9f;
    float scale = 6000;  // metres of one noise period
    float layer_param = 0.35f;
    float wind_x = 12;  // metres per second
    float wind_z = 4;
    bool detail_flag = false;
    float thickness = 1500;
};

struct Environment3D {
    glm::vec3 sun_direction = glm::vec3(-0.4f, -1.0f, -0.6f);  // the way the sunlight travels
    float sun_intensity = 1;
    float sun_size_deg = 1.2f;  // angular diameter of the sun disc
    glm::vec3 up = glm::vec3(0, 1, 0);
    float altitude = 0;  // viewer height above the planet surface, metres
    double sky_params[3] = {0, 0, 0};
    double cloud_time = 0;  // seconds driving cloud drift
    Colour zenith = Colour(70, 120, 215, 255);
    Colour horizon = Colour(175, 205, 235, 255);
    bool fog = true;
    Colour fog_colour = Colour(175, 205, 235, 255);  // without atmosphere
    float fog_density = 0;                           // extinction per metre at altitude 0
    float fog_height_falloff = 0.0004f;
    bool atmospheric = false;
    float planet_radius = 6371000;
    float atmosphere_thickness = 100000;
    glm::vec3 rayleigh = glm::vec3(5.8e-6f, 1.35e-5f, 3.31e-5f);  // scattering per metre
    float mie = 2.1e-5f;
    float rayleigh_height = 8000;
    float mie_height = 1200;
    float mie_g = 0.76f;
    float haze = 1;  // multiplier of the atmospheric fog extinction
    glm::vec3 ground_albedo = glm::vec3(0.18f, 0.2f, 0.15f);
    CloudLayer clouds[4];
};

// Caches the fog extinction and colour that every fogged mesh draw receives.
void set_environment_3d(const Environment3D& env);
void clear_environment_3d();
// Draws the sky of the current environment into the active 3D surface, behind what is there.
bool draw_sky_3d();

CloudLayer cloud_layer(CloudType type);

// Light of the sun after its path through the atmosphere to the viewer.
glm::vec3 atmosphere_sun_colour(const Environment3D& env);
// What fog lets through over `distance` metres at the viewer's altitude.
glm::vec3 atmosphere_transmittance(const Environment3D& env, float distance);
// The sky seen along `direction`, without clouds and without the sun disc.
glm::vec3 atmosphere_sky_colour(const Environment3D& env, const glm::vec3& direction);

}  // namespace tv
