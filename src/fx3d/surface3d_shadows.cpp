// surface3d_shadows.cpp: the directional shadow map with its texel-snapped light matrix, the
// local shadow atlas of up to four point or spot lights, their passes, setters and destroys.
#include "fx3d/surface3d_internal.h"

#include "core/display_internal.h"
#include "core/draw.h"
#include "core/error_internal.h"
#include "core/renderer.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

namespace tv {
namespace detail {
namespace {

// Half of 94 is 47 degrees, so the focal length is 1 / tan(47), about 0.93: a true 90-degree face
// edge lands at 0.93 of the half-width and the rest is the overlap.
constexpr float point_face_fov_deg = 94.0f;  // a little over 90: neighbouring faces overlap

// Each map stores the generation it was made in. A mismatch means its GPU ids belong to a display
// that has gone.
bool current_generation(int generation) { return generation == display_generation(); }

// The directional light's travel, normalised; a zero direction takes the default one, as the
// mesh draw does, so the map and its receivers agree.
glm::vec3 light_direction() {
    // The length test is negated so that a NaN length fails it too and takes the default
    // direction.
    const glm::vec3 d = get_light_3d().direction;
    const float len = glm::length(d);
    if (!(len > 1e-12f) || !std::isfinite(len)) return glm::normalize(Light3D().direction);
    return d / len;
}

// Resets only the pass records. Where the target is still open the caller must also call
// end_render_target.
void clear_pass_surface() {
    Active3D& a = active_3d();
    a.caster = nullptr;
    a.local_caster = false;
    a.surface = nullptr;
}

// Clears to white, the value the local atlas is also cleared to. With a renderer that does not
// override clear_3d this does nothing.
void clear_if_overridden() {
    Renderer* r = active_renderer();
    if (renderer_overrides(r, RendererOp::clear_3d)) r->clear_3d(1, 1, 1, 1);
}

// A surface of an earlier display: its ids name nothing now (or something of the new renderer),
// so only the memory goes.
void forget_gpu_ids(Bitmap* b) {
    // Null is accepted, so callers can pass a surface's bitmap or an atlas without a test.
    if (!b) return;
    b->texture = 0;
    b->framebuffer = 0;
}

// The perspective of a local shadow face: aspect 1, column-major, depth -1..1.
glm::mat4 face_projection(float focal, float near, float far) {
    // The caller must keep far above near. With near 1 and far 3 the depth terms are -2 and -3: a
    // point 1 ahead gives (2 - 3) / 1 = -1, a point 3 ahead gives (6 - 3) / 3 = 1.
    glm::mat4 p(0.0f);
    p[0][0] = focal;
    p[1][1] = focal;
    p[2][2] = -(far + near) / (far - near);
    p[2][3] = -1.0f;
    p[3][2] = -2.0f * far * near / (far - near);
    return p;
}

// Always returns false, so a caller can set the error and leave in one statement.
bool local_pass_failed() {
    set_error("Invalid local shadow pass state");
    return false;
}

// Builds an orthographic world-to-clip matrix looking along `direction`, which must be unit length
// because the side axes and the depth scale are built straight from it.
glm::mat4 directional_light_matrix(const glm::vec3& direction, const glm::vec3& centre,
                                   float radius, int size, float& texel) {
    const glm::vec3 d = direction;
    // Within about 8 degrees of vertical the cross product with the y axis shrinks towards zero,
    // so the x axis stands in.
    const glm::vec3 up = std::fabs(d.y) > 0.99f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
    const glm::vec3 s = glm::normalize(glm::cross(d, up));
    const glm::vec3 u = glm::cross(s, d);
    // World size of one texel: radius 50 over 1000 texels gives 0.1.
    texel = 2.0f * radius / static_cast<float>(size);
    // Snapping the centre to whole texels keeps the map's texels fixed in the world while the
    // centre follows the camera: no shimmering edges.
    const float sx = std::round(glm::dot(s, centre) / texel) * texel;
    // With a texel of 0.5, a coordinate of 3.3 is 6.6 texels, rounds to 7 and becomes 3.5. Depth
    // along d is not snapped.
    const float sy = std::round(glm::dot(u, centre) / texel) * texel;
    const float r = radius;
    glm::mat4 m(0.0f);
    // Sideways the box reaches one radius from the centre, in depth two. With radius 10, points 10
    // along s or 20 along d both land on 1, so casters well outside the sphere towards the light
    // still fit.
    const glm::vec3 rows[3] = {s / r, u / r, d / (2.0f * r)};
    const float offsets[3] = {-sx / r, -sy / r, -glm::dot(d, centre) / (2.0f * r)};
    // glm indexes column first, so each row is spread over the four columns.
    for (int row = 0; row < 3; ++row) {
        m[0][row] = rows[row].x;
        m[1][row] = rows[row].y;
        m[2][row] = rows[row].z;
        m[3][row] = offsets[row];
    }
    m[3][3] = 1.0f;
    return m;
}

}  // namespace
}  // namespace detail

// The map owns its surface until destroy_shadow_map_3d. Returns null on failure, with nothing left
// allocated.
ShadowMap3D* create_shadow_map_3d(int size) {
    if (size < 64) {
        detail::set_error("Shadow map size must be at least 64");
        return nullptr;
    }
    Surface3D* surface = create_surface_3d(size, size, 1);
    if (!surface) return nullptr;
    ShadowMap3D* map = new (std::nothrow) ShadowMap3D;
    if (!map) {
        destroy_surface_3d(surface);
        detail::set_error("Out of memory");
        return nullptr;
    }
    map->surface = surface;
    map->size = size;
    map->generation = detail::display_generation();
    return map;
}

// Null is ignored. The map may be destroyed while selected or even inside its own pass, so both
// references are dropped before the memory goes.
void destroy_shadow_map_3d(ShadowMap3D* map) {
    if (!map) return;
    detail::ShadowState& shadows = detail::shadow_state();
    if (shadows.map == map) shadows.map = nullptr;
    detail::Active3D& a = detail::active_3d();
    if (map->surface && !detail::current_generation(map->generation)) {
        // The display that owned the surface is gone, and with it any pass.
        detail::forget_gpu_ids(map->surface->bitmap);
        if (a.caster == map) detail::clear_pass_surface();
    } else if (a.caster == map || (map->surface && a.surface == map->surface)) {
        // The pass must end before the surface is freed, or the target stack would still hold its
        // bitmap.
        detail::clear_pass_surface();
        end_render_target();
    }
    destroy_surface_3d(map->surface);
    delete map;
}

// Fails if any 3D pass is open, since a.surface marks one. The negated radius test refuses NaN as
// well as zero and negatives.
bool begin_shadow_pass_3d(ShadowMap3D* map, const glm::vec3& centre, float radius) {
    detail::Active3D& a = detail::active_3d();
    if (!map || !map->surface || !map->surface->bitmap || !(radius > 0.0f) || a.surface ||
        !detail::current_generation(map->generation)) {
        detail::set_error("Invalid shadow pass state");
        return false;
    }
    float texel = 0;
    const glm::mat4 m = detail::directional_light_matrix(detail::light_direction(), centre, radius,
                                                         map->size, texel);
    map->light_matrix = m;
    map->texel = texel;
    if (!begin_render_target(map->surface->bitmap)) return false;
    // Pass state is set only once the target is open, so a failed begin leaves no pass behind.
    a.caster = map;
    a.surface = map->surface;
    // The camera is a plain default; the light's whole view is in view_proj.
    a.camera = Camera();
    a.view_proj = m;
    detail::clear_if_overridden();
    return true;
}

// Keyed on the caster, so a call outside a directional pass, or inside a local face pass, does
// nothing.
void end_shadow_pass_3d() {
    detail::Active3D& a = detail::active_3d();
    if (!a.caster) return;
    a.caster = nullptr;
    a.surface = nullptr;
    end_render_target();
}

// Keeps the pointer without taking ownership. Destroying the map resets it to null but leaves the
// bias.
void set_shadow_map_3d(const ShadowMap3D* map, float bias) {
    detail::ShadowState& s = detail::shadow_state();
    s.map = map;
    s.bias = bias;
}

const ShadowMap3D* get_shadow_map_3d(float* bias) {
    const detail::ShadowState& s = detail::shadow_state();
    if (bias) *bias = s.bias;
    return s.map;
}

// Two objects back the map: one face-sized surface that every face is drawn into, and the atlas
// the faces are copied to. Both belong to the map.
LocalShadowMap3D* create_local_shadow_map_3d(int face_size, int max_lights) {
    if (face_size < 64) {
        detail::set_error("Local shadow face size must be at least 64");
        return nullptr;
    }
    // An odd light count is clamped, not refused: 0 becomes 1 and 9 becomes 4.
    max_lights = std::clamp(max_lights, 1, 4);
    // 3 by 8 faces of this size must fit an int before any backend limit applies.
    if (face_size > INT_MAX / 8) {
        detail::set_error("Local shadow face size is too large");
        return nullptr;
    }
    Surface3D* surface = create_surface_3d(face_size, face_size, 1);
    if (!surface) return nullptr;
    // Three columns and two rows of faces per light: size 512 with four lights gives 1536 x 4096.
    Bitmap* atlas = create_render_target(3 * face_size, 2 * face_size * max_lights);
    LocalShadowMap3D* map = atlas ? new (std::nothrow) LocalShadowMap3D : nullptr;
    if (!map) {
        // Only a failed allocation of the map itself sets this error. Without an atlas, whatever
        // create_render_target reported stands.
        if (atlas) {
            destroy_bitmap(atlas);
            detail::set_error("Out of memory");
        }
        destroy_surface_3d(surface);
        return nullptr;
    }
    map->surface = surface;
    map->atlas = atlas;
    map->face_size = face_size;
    map->max_lights = max_lights;
    map->generation = detail::display_generation();
    return map;
}

void destroy_local_shadow_map_3d(LocalShadowMap3D* map) {
    if (!map) return;
    detail::ShadowState& shadows = detail::shadow_state();
    if (shadows.local == map) shadows.local = nullptr;
    detail::Active3D& a = detail::active_3d();
    // With an earlier display's map the ids are dropped first and no target is ended, as that
    // stack is not this map's.
    if (!detail::current_generation(map->generation)) {
        if (map->surface) detail::forget_gpu_ids(map->surface->bitmap);
        detail::forget_gpu_ids(map->atlas);
    } else if (map->surface && a.surface == map->surface) {
        // Destroyed from inside its own pass (by draw_casters): end the face pass; the pass
        // sees the surface gone and stops.
        detail::clear_pass_surface();
        end_render_target();
    }
    destroy_bitmap(map->atlas);
    destroy_surface_3d(map->surface);
    delete map;
}

// Calls draw_casters once per face: once for a spot, six times for a point light. No other 3D pass
// may be open.
bool render_local_shadows_3d(LocalShadowMap3D* map, const std::function<void()>& draw_casters) {
    detail::Active3D& a = detail::active_3d();
    if (!map || !map->surface || !map->surface->bitmap || !map->atlas || !draw_casters ||
        !detail::active_renderer() || a.surface || !detail::current_generation(map->generation))
        return detail::local_pass_failed();

    const std::vector<LocalLight3D>& lights = detail::local_lights_3d();
    map->count = 0;
    std::fill(std::begin(map->slot_of_light), std::end(map->slot_of_light), -1);
    // Slots go in list order to the first casting lights among the first 16. With flags no, yes,
    // yes and room for one, the slots are -1, 0, -1.
    for (size_t i = 0; i < lights.size() && i < 16 && map->count < map->max_lights; ++i)
        if (lights[i].cast_shadow) map->slot_of_light[i] = map->count++;

    // The whole atlas goes white first, so cells that no face fills stay white.
    if (!begin_render_target(map->atlas)) return false;
    clear_render_target(Colour(255, 255, 255, 255));
    end_render_target();

    // Held in locals because draw_casters may destroy the map: the check after it must not read
    // through `map`.
    Surface3D* face_surface = map->surface;
    Bitmap* atlas = map->atlas;
    const int face_size = map->face_size;
    // Copies: draw_casters may change the light list.
    const std::vector<LocalLight3D> casting(lights.begin(), lights.end());
    for (size_t i = 0; i < casting.size() && i < 16; ++i) {
        const int s = map->slot_of_light[i];
        if (s < 0) continue;
        const LocalLight3D& l = casting[i];
        // Range 50 gives near 0.2, range 10 the floor of 0.05. Far is at least twice near, so the
        // projection never divides by zero, even at range 0.
        const float near = std::max(0.05f, 0.004f * l.range);
        const float far = std::max(2.0f * near, l.range);
        map->near[s] = near;
        map->far[s] = far;
        // A cone angle without a direction counts as a point light, which also keeps a zero vector
        // away from normalize below.
        const bool spot = l.outer_deg > 0.0f && glm::dot(l.direction, l.direction) > 0.0f;
        static const glm::vec3 axes[6] = {{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                          {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};
        const int faces = spot ? 1 : 6;
        // The spot's full cone plus 3 degrees each side: outer 30 gives 66, outer 5 is raised to
        // 20, outer 90 is held to 170, where the tangent is still finite.
        const float fov = spot ? std::clamp(2.0f * l.outer_deg + 6.0f, 20.0f, 170.0f)
                               : detail::point_face_fov_deg;
        const float focal = 1.0f / std::tan(glm::radians(fov) * 0.5f);
        const glm::mat4 projection = detail::face_projection(focal, near, far);
        map->faces[s] = faces;
        for (int f = 0; f < faces; ++f) {
            const glm::vec3 d = spot ? glm::normalize(l.direction) : axes[f];
            // The two vertical faces take z as up, since lookAt cannot use an up vector parallel
            // to the view.
            const glm::vec3 up = std::fabs(d.y) > 0.99f ? glm::vec3(0, 0, 1) : glm::vec3(0, 1, 0);
            const glm::mat4 m = projection * glm::lookAt(l.position, l.position + d, up);
            // Stored by slot, not by light index; look it up through slot_of_light.
            map->face_matrix[s][f] = m;

            if (!begin_render_target(face_surface->bitmap)) return false;
            a.local_caster = true;
            a.camera = Camera();
            a.surface = face_surface;
            a.view_proj = m;
            detail::clear_if_overridden();
            draw_casters();
            // The casters ended the face pass (end_surface_3d) or destroyed the map: its target
            // is already off the stack, and the map may be gone.
            if (a.surface != face_surface) {
                a.local_caster = false;
                return detail::local_pass_failed();
            }
            // The face pass must be closed before the atlas opens, because the sprite reads the
            // bitmap just drawn.
            a.local_caster = false;
            a.surface = nullptr;
            end_render_target();

            if (!begin_render_target(atlas)) return false;
            // Slot 1, face 4 at size 512 goes to column 1, row 2 + 1 = 3, so x 512, y 1536. A spot
            // fills only the first of its six cells.
            draw_sprite(face_surface->bitmap, static_cast<float>((f % 3) * face_size),
                        static_cast<float>((2 * s + f / 3) * face_size));
            end_render_target();
        }
    }
    return true;
}

// The pointer is borrowed; destroy_local_shadow_map_3d resets it if this map is still selected.
void set_local_shadow_map_3d(const LocalShadowMap3D* map) { detail::shadow_state().local = map; }

const LocalShadowMap3D* get_local_shadow_map_3d() { return detail::shadow_state().local; }

}  // namespace tv
