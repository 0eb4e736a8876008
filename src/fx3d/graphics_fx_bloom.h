// graphics_fx_bloom.h: the glow post-process: bright pass, separable blur at reduced size and
// the composite over the current 2D target.
#pragma once

#include "core/resource.h"
#include "fx3d/graphics_fx.h"

#include <string>

namespace tv {

class Bloom {
public:
    Bloom() = default;
    ~Bloom();
    Bloom(Bloom&& other) noexcept;
    Bloom& operator=(Bloom&& other) noexcept;
    Bloom(const Bloom&) = delete;
    Bloom& operator=(const Bloom&) = delete;

    // Loads the three programs; true at once when they are loaded already.
    bool initialise();
    // Releases programs and targets; the parameters stay.
    void shutdown();
    bool is_valid() const;
    // The text of the first program that is not valid.
    const std::string& error() const;

    // Kept in range; a value that is not finite is refused and the setting stays.
    void set_threshold(float t);  // kept in [0, 1]
    void set_intensity(float i);  // kept >= 0
    void set_radius(float r);     // kept >= 0
    void set_downsample(int d);   // kept >= 1
    float threshold() const { return threshold_value; }
    float intensity() const { return intensity_value; }
    float radius() const { return radius_value; }
    int downsample() const { return downsample_value; }

    // Both glow targets at w by h, re-created when their size differs.
    bool ensure_targets(int w, int h) const;
    // Draws the source with its glow into (x, y, w, h) of the current 2D target; a size of 0 or
    // less takes the target's. Draws nothing when not initialised or on failure.
    void apply(Bitmap* source, int x, int y, int w, int h) const;

    // The glow targets (bright pass and final glow; blur intermediate); null until made.
    Bitmap* glow_target() const { return target_a; }
    Bitmap* blur_target() const { return target_b; }

private:
    void release_targets() const;

    Shader bright;
    Shader blur;
    Shader composite;
    float threshold_value = 0.7f;
    float intensity_value = 0.9f;
    float radius_value = 1.5f;
    int downsample_value = 2;
    mutable Bitmap* target_a = nullptr;
    mutable Bitmap* target_b = nullptr;
    mutable int target_generation = 0;  // display generation the targets were made in
};

}  // namespace tv
