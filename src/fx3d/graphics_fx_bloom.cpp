// graphics_fx_bloom.cpp: the glow post-process over three user programs and two render targets.
#include "fx3d/graphics_fx_bloom.h"

#include "core/display_internal.h"
#include "core/draw_internal.h"
#include "core/gl2d.h"
#include "core/renderer.h"
#include "core/shader_paths.h"

#include <cmath>
#include <algorithm>
#include <utility>

namespace tv {
namespace {

constexpr int blur_iterations = 4;

// The GLSL programs reach the look of Vulkan's built-in ones with these scales of radius and
// intensity; they run on OpenGL and, translated, on Direct3D 12.
constexpr float glsl_radius_scale = 0.45f;
constexpr float glsl_intensity_scale = 0.12f;

// Coordinates as the 2D calls give them for the bitmap (turned over for OpenGL targets), which
// the backend hands a program top down.
bool turned(const Bitmap* b) {
    const detail::UvRect uv = detail::bitmap_uv(b);
    return uv.v0 > uv.v1;
}
bool runs_glsl_programs() { return graphics_backend() != GraphicsBackend::Vulkan; }

void ortho(int w, int h, float out[16]) { detail::gl2d_ortho_matrix(w, h, out); }

}  // namespace

Bloom::~Bloom() { shutdown(); }

Bloom::Bloom(Bloom&& other) noexcept
    : bright(std::move(other.bright)), blur(std::move(other.blur)),
      composite(std::move(other.composite)), threshold_value(other.threshold_value),
      intensity_value(other.intensity_value), radius_value(other.radius_value),
      downsample_value(other.downsample_value), target_a(other.target_a), target_b(other.target_b),
      target_generation(other.target_generation) {
    other.target_a = nullptr;
    other.target_b = nullptr;
}

Bloom& Bloom::operator=(Bloom&& other) noexcept {
    if (this == &other) return *this;
    shutdown();
    bright = std::move(other.bright);
    blur = std::move(other.blur);
    composite = std::move(other.composite);
    threshold_value = other.threshold_value;
    intensity_value = other.intensity_value;
    radius_value = other.radius_value;
    downsample_value = other.downsample_value;
    target_a = other.target_a;
    target_b = other.target_b;
    target_generation = other.target_generation;
    other.target_a = nullptr;
    other.target_b = nullptr;
    return *this;
}

bool Bloom::initialise() {
    if (is_valid()) return true;
    // By path, so that a file that cannot be read is named in error().
    auto path = [](const char* file) {
        const std::filesystem::path relative = std::filesystem::path("glsl") / file;
        return (detail::find_shader_root(relative) / relative).string();
    };
    const std::string vertex = path("fullscreen.vert");
    return bright.load_files(vertex, path("bright_pass.frag"), {}, {}, "bloom-bright") &&
           blur.load_files(vertex, path("blur.frag"), {}, {}, "bloom-blur") &&
           composite.load_files(vertex, path("composite.frag"), {}, {}, "bloom-composite");
}

void Bloom::release_targets() const {
    detail::destroy_owned_target(target_a, target_generation);
    detail::destroy_owned_target(target_b, target_generation);
    target_a = nullptr;
    target_b = nullptr;
}

void Bloom::shutdown() {
    bright.reset();
    blur.reset();
    composite.reset();
    release_targets();
}

bool Bloom::is_valid() const {
    return bright.is_valid() && blur.is_valid() && composite.is_valid();
}

const std::string& Bloom::error() const {
    if (!bright.is_valid()) return bright.error();
    if (!blur.is_valid()) return blur.error();
    return composite.error();
}

// A value that is not finite is refused: the setting keeps its value, so no pass is drawn with
// a NaN or an infinite weight.
void Bloom::set_threshold(float t) {
    if (std::isfinite(t)) threshold_value = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
}
void Bloom::set_intensity(float i) {
    if (std::isfinite(i)) intensity_value = i < 0.0f ? 0.0f : i;
}
void Bloom::set_radius(float r) {
    if (std::isfinite(r)) radius_value = r < 0.0f ? 0.0f : r;
}
void Bloom::set_downsample(int d) { downsample_value = d <= 0 ? 1 : d; }

bool Bloom::ensure_targets(int w, int h) const {
    // Targets of an earlier display are only memory now: they are replaced.
    const bool current = target_generation == detail::display_generation();
    if (current && target_a && target_b && target_a->w == w && target_a->h == h) return true;
    if (!current) release_targets();
    destroy_bitmap(target_a);
    destroy_bitmap(target_b);
    target_a = nullptr;
    target_b = nullptr;
    target_generation = detail::display_generation();
    target_a = create_render_target(w, h);
    target_b = create_render_target(w, h);
    return target_a && target_b;
}

void Bloom::apply(Bitmap* source, int x, int y, int w, int h) const {
    if (!source || !is_valid() || !upload_bitmap(source)) return;
    if (w <= 0) w = screen_width();
    if (h <= 0) h = screen_height();
    if (w <= 0 || h <= 0) return;
    const int dw = std::max(1, w / downsample_value);
    const int dh = std::max(1, h / downsample_value);
    const bool glsl = runs_glsl_programs();
    const float radius = glsl ? glsl_radius_scale * radius_value : radius_value;
    const float intensity = glsl ? glsl_intensity_scale * intensity_value : intensity_value;
    if (!ensure_targets(dw, dh)) return;

    float projection[16];
    ortho(dw, dh, projection);
    const Colour clear(0, 0, 0, 0);

    // Bright pass. A program reads every texture upright with v running top down, on OpenGL
    // too, so the passes are the same on every backend.
    if (!begin_render_target(target_a)) return;
    clear_render_target(clear);
    bright.set_uniform("source", 0);
    bright.set_uniform("threshold", threshold_value);
    bright.set_uniform_mat4("uProjection", projection);
    detail::submit_fullscreen_quad(0, 0, dw, dh, source->texture, turned(source), false);
    end_render_target();

    for (int i = 0; i < blur_iterations; ++i) {
        if (!begin_render_target(target_b)) return;
        clear_render_target(clear);
        blur.set_uniform("source", 0);
        blur.set_uniform("premultipliedSource", 1);
        blur.set_uniform("premultipliedOutput", 1);
        blur.set_uniform("opacity", 1.0f);
        blur.set_uniform("texel", 1.0f / static_cast<float>(dw), 1.0f / static_cast<float>(dh));
        blur.set_uniform("radius", radius);
        blur.set_uniform("direction", 1.0f, 0.0f);
        blur.set_uniform_mat4("uProjection", projection);
        detail::submit_fullscreen_quad(0, 0, dw, dh, target_a->texture, turned(target_a), true);
        end_render_target();

        if (!begin_render_target(target_a)) return;
        clear_render_target(clear);
        blur.set_uniform("direction", 0.0f, 1.0f);
        detail::submit_fullscreen_quad(0, 0, dw, dh, target_b->texture, turned(target_b), true);
        end_render_target();
    }

    // Composite into the target that was current on entry; source and glow are read alike.
    detail::Renderer* r = detail::active_renderer();
    if (!r) return;
    composite.set_uniform("intensity", intensity);
    r->bind_texture_unit(1, target_a->texture);
    composite.set_uniform("bloomTex", 1);
    composite.set_uniform("source", 0);
    ortho(screen_width(), screen_height(), projection);
    composite.set_uniform_mat4("uProjection", projection);
    detail::submit_fullscreen_quad(x, y, w, h, source->texture, turned(source), true);
    composite.stop();
}

}  // namespace tv
