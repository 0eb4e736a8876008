// surface3d_internal.h: the 3D front end's state and the entry points the library's other
// parts use: the active surface and pass flags, the shadow and fog state that every mesh draw
// reads, deferred meshes for loader threads, and the transient instance pool.
#pragma once

#include "fx3d/surface3d.h"
#include "fx3d/surface3d_records.h"

#include <glm/glm.hpp>

#include <cstdint>
#include <vector>

namespace tv {

// The one path of every 3D draw; instance buffer 0 means a single draw.
bool submit_mesh_draw(const Mesh* mesh, const glm::mat4& model, const Material& material,
                      uint32_t instance_buffer, uint64_t instance_count);

namespace detail {

// The active 3D target and camera; the shadow passes use the same slot.
struct Active3D {
    Surface3D* surface = nullptr;
    glm::mat4 view_proj = glm::mat4(1.0f);
    Camera camera;
    ShadowMap3D* caster = nullptr;  // during a directional shadow pass
    bool local_caster = false;      // while a local shadow face is drawn
};
Active3D& active_3d();
// At display shut-down: the render-target stack is gone, so no surface or pass stays active.
void forget_active_surface_3d();

// The view-projection of a camera: glm's perspective times lookAt, depth range -1..1.
glm::mat4 camera_view_projection(const Camera& camera, float aspect);

struct ActiveCameraInfo {
    Camera camera;
    int width = 0;
    int height = 0;
};
// False, leaving `info` untouched, unless a surface with a bitmap is active.
bool active_camera_info(ActiveCameraInfo& info);

const std::vector<LocalLight3D>& local_lights_3d();
// A shadow caster pass (directional or local) is in progress.
bool shadow_caster_pass();

// Receiving shadows: what the shadow-map setters store.
struct ShadowState {
    const ShadowMap3D* map = nullptr;
    float bias = 0.0015f;
    const LocalShadowMap3D* local = nullptr;
};
ShadowState& shadow_state();

// The fog every fogged draw receives, cached by the environment setter.
struct FogState {
    bool have_environment = false;
    float beta[3] = {0, 0, 0};  // extinction per channel
    float colour[3] = {0, 0, 0};
};
FogState& fog_state();

// Fills the camera block; false when no 3D surface is active.
bool apply_pbr_camera(MeshDrawParams& params);
// Fills the fog block when fog applies.
void apply_environment(MeshDrawParams& params, bool fog);

// A mesh made on a loader thread; its GPU upload waits for the main thread.
struct DeferredMesh {
    Mesh* mesh = nullptr;
    bool retain_cpu_data = false;
};

// While alive, create_mesh on this thread appends to `list` instead of calling the renderer.
// Scopes nest.
class DeferredMeshScope {
public:
    explicit DeferredMeshScope(std::vector<DeferredMesh>& list);
    ~DeferredMeshScope();
    DeferredMeshScope(const DeferredMeshScope&) = delete;
    DeferredMeshScope& operator=(const DeferredMeshScope&) = delete;

private:
    std::vector<DeferredMesh>* previous;
};

// create_mesh taking over the caller's arrays: a loader's large mesh is not copied again.
Mesh* create_mesh_from(std::vector<Vertex3D>&& vertices, std::vector<uint32_t>&& indices);

// Main thread: creates the GPU mesh of a deferred mesh.
bool upload_deferred_mesh(const DeferredMesh& deferred);

// Tangents from the uv gradients of the complete triangles.
void generate_tangents(std::vector<Vertex3D>& vertices, const std::vector<uint32_t>& indices);

// The frame's transient instance buffers: recycled by end_frame, released at display shut-down.
void recycle_transient_instance_buffers();
void release_transient_instance_buffers();
// The pool's buffers in creation order, null where a caller destroyed one.
std::vector<InstanceBuffer*> transient_instance_buffer_list();

// The flat normal bitmap the draw binds when no normal map applies; null when it cannot be
// made. Remade after a display change.
Bitmap* flat_normal_bitmap();

}  // namespace detail
}  // namespace tv
