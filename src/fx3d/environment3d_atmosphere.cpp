// environment3d_atmosphere.cpp: the CPU single-scattering atmosphere, the plain sky gradient and
// the fog extinction. The sky shader of every backend computes the same model per pixel.
#include "fx3d/environment3d_internal.h"

#include <algorithm>
#include <cmath>

namespace tv {
namespace detail {
namespace {

// Computes sky, sunlight and fog colours on the CPU from an Environment3D, without keeping any
// state. Positions are in metres from the planet's centre, with the viewer placed along the
// environment's up vector. The scattering path marches the view ray through the air and, at each
// sample, measures the way to the sun with intersect_sphere and optical_depth; the plain path
// blends two colours and adds a sun glow. Both are reached through atmosphere_sky_colour, which
// first normalises the directions that the helpers rely on.
constexpr float pi = 3.14159265358979f;
constexpr float mie_extinction = 1.11f;  // Mie extinction over Mie scattering

// A ray from `o` along the unit `d` against the centred sphere of radius r.
struct SphereHit {
    bool hit = false;  // disc >= 0
    float near = 0, far = 0;
};

// Solves t*t + 2bt + c = 0, which has no leading factor because `d` must be a unit vector. From 20
// away, looking at the centre of a sphere of radius 10: b = -20, c = 300, disc = 100, so near is
// 10 and far is 30. Negative distances lie behind the origin.
SphereHit intersect_sphere(const glm::vec3& o, const glm::vec3& d, float r) {
    const float b = glm::dot(o, d);
    // |o|^2 - r^2 as a product: the difference of two squares near 4e13 loses the whole
    // altitude in single precision.
    const float lo = glm::length(o);
    const float c = (lo - r) * (lo + r);
    const float disc = b * b - c;
    SphereHit h;
    if (disc < 0.0f) return h;
    const float s = std::sqrt(disc);
    h.hit = true;
    h.near = -b - s;
    h.far = -b + s;
    return h;
}

// Requiring near > 0 means the whole sphere lies ahead, so a point on or just under the surface is
// not shadowed by the ground it touches.
bool planet_blocks(const SphereHit& h) { return h.hit && h.near > 0.0f && h.far > 0.0f; }

glm::vec3 colour_rgb(Colour c) { return glm::vec3(c.r, c.g, c.b) / 255.0f; }

glm::vec3 exp3(const glm::vec3& v) {
    return glm::vec3(std::exp(v.x), std::exp(v.y), std::exp(v.z));
}

// Light of the sun reaching `p` (planet-centred), 0 when the planet shadows it.
bool sun_transmittance(const Environment3D& env, const glm::vec3& p, const glm::vec3& l,
                       glm::vec3& out, float& dr, float& dm) {
    dr = 0;
    dm = 0;
    // On this return `out` is left untouched, so callers set it to zero beforehand.
    if (planet_blocks(intersect_sphere(p, l, env.planet_radius))) return false;
    const SphereHit top = intersect_sphere(p, l, env.planet_radius + env.atmosphere_thickness);
    // A ray leaving the atmosphere behind it crosses no air.
    if (!top.hit || top.far <= 0.0f) {
        out = glm::vec3(1.0f);
        return true;
    }
    optical_depth(env, p, l, top.far, dr, dm);
    out = exp3(-(env.rayleigh * dr + glm::vec3(mie_extinction * env.mie * dm)));
    return true;
}

glm::vec3 plain_sky(const Environment3D& env, const glm::vec3& d, const glm::vec3& up,
                    const glm::vec3& l) {
    const float h = glm::dot(d, up);
    const glm::vec3 zenith = colour_rgb(env.zenith), horizon = colour_rgb(env.horizon);
    glm::vec3 base;
    if (h >= 0.0f) {
        // `h` is the sine of the elevation. The power below 1 makes the horizon band narrow: h =
        // 0.1 already takes about 35% of the zenith colour.
        const float t = std::pow(std::min(1.0f, h), 0.45f);
        base = zenith * t + horizon * (1.0f - t);
    } else {
        // Below the horizon the colour eases down to 55% of the horizon colour, reached at h =
        // -0.25. At h = -0.125, x and s are both 0.5, which gives 77.5%.
        const float x = std::min(1.0f, -4.0f * h);
        const float s = x * x * (3.0f - 2.0f * x);
        base = horizon * (1.0f - s) + 0.55f * horizon * s;
    }
    const float c = std::max(0.0f, glm::dot(d, l));
    const float glow = 0.18f * std::pow(c, 48.0f) + 0.4f * std::pow(c, 600.0f);
    return base + atmosphere_sun_colour(env) * glow;
}

glm::vec3 scattered_sky(const Environment3D& env, const glm::vec3& d, const glm::vec3& up,
                        const glm::vec3& l) {
    const float r = env.planet_radius;
    const glm::vec3 o = up * (r + env.altitude);
    const SphereHit top = intersect_sphere(o, d, r + env.atmosphere_thickness);
    if (!top.hit) return glm::vec3(0.0f);
    // A viewer above the atmosphere starts marching where the ray enters it; one inside starts at
    // the eye.
    const float t0 = std::max(0.0f, top.near);
    float t1 = top.far;
    bool ground = false;
    const SphereHit planet = intersect_sphere(o, d, r);
    if (planet.hit && planet.far > 0.0f) {
        // A start below the surface has its near hit behind it, so the exit point stands in for
        // the ground.
        const float tg = planet.near > 0.0f ? planet.near : planet.far;
        if (tg > t0) {
            t1 = std::min(tg, t1);
            ground = true;
        }
    }
    if (t1 - t0 <= 0.0f) return glm::vec3(0.0f);

    const float seg = (t1 - t0) / 16.0f;
    float od_r = 0, od_m = 0;
    glm::vec3 sum_r(0.0f), sum_m(0.0f);
    for (int i = 0; i < 16; ++i) {
        const glm::vec3 p = o + d * (t0 + (static_cast<float>(i) + 0.5f) * seg);
        const float h = std::max(0.0f, glm::length(p) - r);
        // Density is multiplied by the segment length here, so these terms serve both as optical
        // depth and as the weight of the light scattered in.
        const float rho_r = std::exp(-h / env.rayleigh_height) * seg;
        const float rho_m = std::exp(-h / env.mie_height) * seg;
        od_r += rho_r;
        od_m += rho_m;
        const SphereHit sun_top = intersect_sphere(p, l, r + env.atmosphere_thickness);
        // The depths were added before this skip on purpose: air in the planet's shadow scatters
        // no sunlight but still dims what lies beyond it.
        if (!sun_top.hit || planet_blocks(intersect_sphere(p, l, r))) continue;
        float ld_r = 0, ld_m = 0;
        optical_depth(env, p, l, sun_top.far, ld_r, ld_m);
        // One exponential covers both legs, sun to sample and sample to eye, because their depths
        // add.
        const glm::vec3 a = exp3(
            -(env.rayleigh * (od_r + ld_r) + glm::vec3(mie_extinction * env.mie * (od_m + ld_m))));
        sum_r += a * rho_r;
        sum_m += a * rho_m;
    }

    const float mu = glm::dot(d, l);
    const float g = env.mie_g;
    const float phase_r = 3.0f / (16.0f * pi) * (1.0f + mu * mu);
    // The floor keeps the base of the power positive when g nears 1 and the ray points at the sun,
    // where 1 + g*g - 2*g*mu approaches zero.
    const float phase_m =
        3.0f / (8.0f * pi) * (1.0f - g * g) * (1.0f + mu * mu) /
        ((2.0f + g * g) * std::pow(std::max(1e-4f, 1.0f + g * g - 2.0f * g * mu), 1.5f));
    glm::vec3 colour =
        env.sun_intensity * (sum_r * env.rayleigh * phase_r + sum_m * env.mie * phase_m);

    if (ground) {
        const glm::vec3 gp = o + d * t1;
        const glm::vec3 n = glm::normalize(gp);
        const float cos_l = std::max(0.0f, glm::dot(n, l));
        glm::vec3 sun(0.0f);
        float dr = 0, dm = 0;
        // At Earth's radius neighbouring floats are 0.5 m apart, so the point is lifted 2 m to
        // keep rounding from putting it under the surface. If the planet blocks the sun, `sun`
        // stays zero and the ground adds nothing.
        sun_transmittance(env, gp + 2.0f * n, l, sun, dr, dm);
        const glm::vec3 view =
            exp3(-(env.rayleigh * od_r + glm::vec3(mie_extinction * env.mie * od_m)));
        colour += env.ground_albedo * cos_l * sun * view * env.sun_intensity * 0.12f;
    }
    // Compresses unbounded light into the range below 1: a value of 1 becomes 0.63, and large
    // values level off instead of clipping.
    return glm::vec3(1.0f) - exp3(-colour);
}

}  // namespace

glm::vec3 environment_up(const Environment3D& env) {
    const float len = glm::length(env.up);
    return len > 1e-6f ? env.up / len : glm::vec3(0, 1, 0);
}

glm::vec3 environment_sun(const Environment3D& env) {
    const float len = glm::length(env.sun_direction);
    // Negated because sun_direction is the way the light travels, while the callers need the way
    // to the sun.
    return len > 1e-6f ? -env.sun_direction / len : glm::vec3(0, 1, 0);
}

glm::vec3 fog_extinction(const Environment3D& env) {
    const float h = std::max(0.0f, env.altitude);
    if (env.atmospheric) {
        // The Mie term thins with the Rayleigh scale height too: fog is one layer.
        return env.haze * (env.rayleigh + glm::vec3(mie_extinction * env.mie)) *
               std::exp(-h / env.rayleigh_height);
    }
    // Negative density or falloff counts as zero, so fog can neither brighten with distance nor
    // thicken with height.
    return glm::vec3(std::max(0.0f, env.fog_density) *
                     std::exp(-std::max(0.0f, env.fog_height_falloff) * h));
}

void optical_depth(const Environment3D& env, const glm::vec3& origin, const glm::vec3& direction,
                   float length, float& rayleigh_depth, float& mie_depth) {
    rayleigh_depth = 0;
    mie_depth = 0;
    // Samples sit at segment middles: 600 m gives steps of 100 m, sampled at 50, 150 and so on up
    // to 550. Points below the surface count as sea level, which keeps the exponentials at 1 or
    // less.
    const float step = length / 6.0f;
    for (int i = 0; i < 6; ++i) {
        const glm::vec3 p = origin + direction * ((static_cast<float>(i) + 0.5f) * step);
        const float h = std::max(0.0f, glm::length(p) - env.planet_radius);
        rayleigh_depth += std::exp(-h / env.rayleigh_height) * step;
        mie_depth += std::exp(-h / env.mie_height) * step;
    }
}

glm::vec3 fog_sampling_direction(const Environment3D& env) {
    const glm::vec3 up = environment_up(env);
    glm::vec3 side = glm::cross(up, environment_sun(env));
    // With the sun straight along up the cross product vanishes, so another horizontal axis has to
    // be chosen before normalising.
    if (glm::length(side) < 0.001f) side = glm::cross(up, glm::vec3(1, 0, 0));
    // An up along x has no side from x either.
    if (glm::length(side) < 0.001f) side = glm::cross(up, glm::vec3(0, 0, 1));
    // The 0.03 lifts the ray about 1.7 degrees, enough to look along the air rather than into the
    // ground.
    return glm::normalize(glm::normalize(side) + 0.03f * up);
}

}  // namespace detail

glm::vec3 atmosphere_sun_colour(const Environment3D& env) {
    const glm::vec3 up = detail::environment_up(env);
    // Altitudes below zero are raised to the surface, so the path to the sun starts in the air.
    const glm::vec3 o = up * (std::max(0.0f, env.altitude) + env.planet_radius);
    glm::vec3 out(0.0f);
    float dr = 0, dm = 0;
    if (!detail::sun_transmittance(env, o, detail::environment_sun(env), out, dr, dm))
        return glm::vec3(0.0f);
    return out;
}

glm::vec3 atmosphere_transmittance(const Environment3D& env, float distance) {
    if (!env.fog) return glm::vec3(1.0f);
    // Beer-Lambert falloff per channel: an extinction of 0.001 over 1000 m lets through exp(-1),
    // about 37%. Negative distances count as zero and let everything through.
    return detail::exp3(-detail::fog_extinction(env) * std::max(0.0f, distance));
}

glm::vec3 atmosphere_sky_colour(const Environment3D& env, const glm::vec3& direction) {
    const glm::vec3 up = detail::environment_up(env);
    const float len = glm::length(direction);
    // A zero direction has no colour of its own; looking up is the nearest sane answer.
    const glm::vec3 d = len > 0.0f && std::isfinite(len) ? direction / len : up;
    const glm::vec3 l = detail::environment_sun(env);
    return env.atmospheric ? detail::scattered_sky(env, d, up, l)
                           : detail::plain_sky(env, d, up, l);
}

}  // namespace tv
