// surface3d.cpp: 3D surfaces, the camera and its view-projection, lights and the render style.
#include "fx3d/surface3d_internal.h"

#include "core/display_internal.h"
#include "core/error_internal.h"
#include "core/renderer.h"
#include "core/resource_internal.h"
#include "core/software_device.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <new>

namespace tv {
namespace detail {
namespace {

constexpr size_t max_local_lights = 16;

struct LightState {
    Light3D light;
    std::vector<LocalLight3D> locals;
    RenderStyle3D style = RenderStyle3D::Shaded;
};

LightState& light_state() {
    static LightState s;
    return s;
}

float bitmap_aspect(const Bitmap* b) {
    return b->h > 0 ? static_cast<float>(b->w) / static_cast<float>(b->h) : 1.0f;
}

}  // namespace

Active3D& active_3d() {
    static Active3D a;
    return a;
}

ShadowState& shadow_state() {
    static ShadowState s;
    return s;
}

FogState& fog_state() {
    static FogState s;
    return s;
}

void forget_active_surface_3d() {
    Active3D& a = active_3d();
    a.surface = nullptr;
    a.caster = nullptr;
    a.local_caster = false;
}

glm::mat4 camera_view_projection(const Camera& camera, float aspect) {
    return glm::perspective(glm::radians(camera.fov_deg), aspect, camera.near, camera.far) *
           glm::lookAt(camera.position, camera.target, camera.up);
}

bool active_camera_info(ActiveCameraInfo& info) {
    const Active3D& a = active_3d();
    if (!a.surface || !a.surface->bitmap) return false;
    info.camera = a.camera;
    info.width = a.surface->bitmap->w;
    info.height = a.surface->bitmap->h;
    return true;
}

const std::vector<LocalLight3D>& local_lights_3d() { return light_state().locals; }

bool shadow_caster_pass() {
    const Active3D& a = active_3d();
    return a.caster != nullptr || a.local_caster;
}

}  // namespace detail

Surface3D* create_surface_3d(int width, int height, int samples) {
    if (width <= 0 || height <= 0) {
        detail::set_error("Surface dimensions must be positive");
        return nullptr;
    }
    samples = std::max(samples, 1);
    if (!detail::require_display("Unable to create the 3D surface")) return nullptr;
    detail::Renderer* r = detail::active_renderer();
    uint32_t texture = 0, framebuffer = 0;
    const bool creates = detail::renderer_overrides(r, detail::RendererOp::create_render_target_3d);
    if (creates) samples = detail::samples_to_request(samples, r->software_device());
    if (!creates || !r->create_render_target_3d(width, height, samples, texture, framebuffer)) {
        detail::set_error("3D surfaces are not supported by the active graphics backend");
        return nullptr;
    }
    samples = std::max(samples, 1);
    if (detail::renderer_overrides(r, detail::RendererOp::warm_up_pipelines))
        r->warm_up_pipelines(samples);
    Bitmap* b = new (std::nothrow) Bitmap;
    Surface3D* s = b ? new (std::nothrow) Surface3D : nullptr;
    if (!s) {
        delete b;
        r->destroy_render_target(texture, framebuffer);
        detail::set_error("3D surfaces are not supported by the active graphics backend");
        return nullptr;
    }
    b->w = width;
    b->h = height;
    b->texture = texture;
    b->framebuffer = framebuffer;
    detail::stamp_gpu_generation(b);
    s->bitmap = b;
    s->samples = samples;
    return s;
}

void destroy_surface_3d(Surface3D* s) {
    if (!s) return;
    detail::Active3D& a = detail::active_3d();
    if (a.surface == s) {
        a.surface = nullptr;
        end_render_target();
    }
    destroy_bitmap(s->bitmap);
    delete s;
}

void set_keep_sample_count(bool keep) { detail::set_program_keeps_samples(keep); }
bool keep_sample_count() { return detail::program_keeps_samples(); }

Bitmap* surface_3d_bitmap(Surface3D* s) { return s ? s->bitmap : nullptr; }
int surface_3d_samples(const Surface3D* s) { return s ? s->samples : 1; }

bool begin_surface_3d(Surface3D* s, const Camera& camera) {
    detail::Active3D& a = detail::active_3d();
    if (!s || !s->bitmap || a.surface) {
        detail::set_error("Invalid 3D surface state");
        return false;
    }
    if (!begin_render_target(s->bitmap)) return false;
    a.camera = camera;
    a.surface = s;
    a.view_proj = detail::camera_view_projection(camera, detail::bitmap_aspect(s->bitmap));
    return true;
}

void end_surface_3d() {
    detail::Active3D& a = detail::active_3d();
    if (!a.surface) return;
    a.surface = nullptr;
    end_render_target();
}

void set_camera_3d(const Camera& camera) {
    detail::Active3D& a = detail::active_3d();
    if (!a.surface || !a.surface->bitmap) return;
    a.camera = camera;
    a.view_proj = detail::camera_view_projection(camera, detail::bitmap_aspect(a.surface->bitmap));
}

void clear_surface_3d(Colour c) {
    detail::Renderer* r = detail::active_renderer();
    if (!detail::active_3d().surface ||
        !detail::renderer_overrides(r, detail::RendererOp::clear_3d))
        return;
    r->clear_3d(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
}

bool clear_depth_3d() {
    detail::Renderer* r = detail::active_renderer();
    if (!detail::active_3d().surface ||
        !detail::renderer_overrides(r, detail::RendererOp::clear_depth_3d))
        return false;
    return r->clear_depth_3d();
}

void set_light_3d(const Light3D& light) { detail::light_state().light = light; }
Light3D get_light_3d() { return detail::light_state().light; }

void set_local_lights_3d(const std::vector<LocalLight3D>& lights) {
    const size_t n = std::min(lights.size(), detail::max_local_lights);
    detail::light_state().locals.assign(lights.begin(), lights.begin() + static_cast<long>(n));
}

std::vector<LocalLight3D> get_local_lights_3d() { return detail::light_state().locals; }

void set_render_style_3d(RenderStyle3D style) { detail::light_state().style = style; }
RenderStyle3D render_style_3d() { return detail::light_state().style; }

}  // namespace tv
