// environment3d_internal.h: the environment module's own helpers, shared by its files and
// reached by tests: fog extinction, optical depth, the fog sampling ray and the sky record.
#pragma once

#include "fx3d/environment3d.h"
#include "fx3d/surface3d_internal.h"

#include <glm/glm.hpp>

namespace tv::detail {

// Fog extinction per metre and channel at the viewer's altitude.
glm::vec3 fog_extinction(const Environment3D& env);

// Rayleigh and Mie optical depths (in metres of sea-level air) along `length` metres of the ray
// from `origin` (planet-centred) along the unit `direction`, from six midpoint samples.
void optical_depth(const Environment3D& env, const glm::vec3& origin, const glm::vec3& direction,
                   float length, float& rayleigh_depth, float& mie_depth);

// normalize(`up`), or (0, 1, 0) for a degenerate one.
glm::vec3 environment_up(const Environment3D& env);
// The unit vector towards the sun, or (0, 1, 0) for a degenerate sun direction.
glm::vec3 environment_sun(const Environment3D& env);

// The direction the atmospheric fog colour is sampled along: 90 degrees from the sun's azimuth,
// just above the horizon.
glm::vec3 fog_sampling_direction(const Environment3D& env);

// The environment set last, or the defaults.
const Environment3D& current_environment();

// The sky record of `env` seen through the camera and surface size in `info`.
void build_sky_params(const Environment3D& env, const ActiveCameraInfo& info, SkyDrawParams& out);

}  // namespace tv::detail
