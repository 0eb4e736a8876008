// surface3d.h: the immediate 3D front end: vertex, material and instance records, meshes,
// instance buffers and render queues, 3D surfaces, camera, lights and the shadow-map records
// the mesh draw reads.
#pragma once

#include "core/resource.h"
#include "core/types.h"

#include <glm/glm.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tv {

// The mesh vertex, twenty floats: the GPU vertex layout of every backend. A new mesh whose
// tangents are all exactly zero has them generated.
struct Vertex3D {
    float position[3] = {0, 0, 0};
    float normal[3] = {0, 0, 0};  // not renormalised anywhere
    float colour[4] = {1, 1, 1, 1};
    float uv[2] = {0, 0};
    float tangent[4] = {0, 0, 0, 0};  // xyz tangent, w handedness
    float extra[4] = {0, 0, 0, 0};    // shader input 5, passed unchanged
};
static_assert(sizeof(Vertex3D) == 80, "Vertex3D is twenty floats");
static_assert(offsetof(Vertex3D, position) == 0, "Vertex3D layout");
static_assert(offsetof(Vertex3D, normal) == 12, "Vertex3D layout");
static_assert(offsetof(Vertex3D, colour) == 24, "Vertex3D layout");
static_assert(offsetof(Vertex3D, uv) == 40, "Vertex3D layout");
static_assert(offsetof(Vertex3D, tangent) == 48, "Vertex3D layout");
static_assert(offsetof(Vertex3D, extra) == 64, "Vertex3D layout");

// Terrain texture arrays and the layer table; the caller owns it.
struct TerrainLayers {
    uint32_t albedo_array = 0;  // renderer texture-array id; 0 = no layer data
    uint32_t normal_array = 0;
    int32_t layer_x[8] = {};
    int32_t layer_y[8] = {};
    float layer_z[8] = {};
    int32_t layer_w[8] = {};
    float average_rgb[8][3] = {};
    float average_w[8] = {};
    int32_t macro_x = 0;
    float macro_y = 0;
    float macro_z = 0;
};

// How one draw's surface looks; copied into render queues.
struct Material {
    Colour colour = Colour(255, 255, 255, 255);
    bool lit = true;  // lighting, normal map, shadows, local lights and casting only when set
    Bitmap* texture = nullptr;
    Bitmap* normal_map = nullptr;
    int cull = 0;  // 0 back faces culled, 1 front faces, 2 none
    bool fog = true;
    float alpha_cutoff = 0;
    int blend = 0;  // 0 opaque, 2 additive, any other value alpha blending
    bool pbr = false;
    float metallic = 1;
    float roughness = 1;
    Bitmap* metallic_roughness = nullptr;
    float occlusion = 1;
    glm::vec3 emissive = glm::vec3(0.0f);
    bool terrain = false;
    float terrain_params[11] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const TerrainLayers* terrain_layers = nullptr;
};

struct InstanceData3D {
    glm::mat4 model = glm::mat4(1.0f);  // column-major
    Colour colour = Colour(255, 255, 255, 255);
};

// An indexed triangle list in the renderer and, optionally, on the CPU.
struct Mesh {
    uint32_t id = 0;  // 0 while a deferred upload is pending
    uint32_t vertex_count = 0;
    uint32_t index_count = 0;
    std::vector<Vertex3D> vertices;  // kept when retention was on, or while deferred
    std::vector<uint32_t> indices;
    int generation = 0;  // display generation the renderer mesh belongs to
};

struct InstanceBuffer {
    uint32_t id = 0;
    uint64_t capacity = 0;
    uint64_t count = 0;  // written by the last successful update
    int generation = 0;  // display generation the renderer buffer belongs to
};

struct Surface3D {
    Bitmap* bitmap = nullptr;
    int samples = 1;  // what the backend granted
};

struct Camera {
    glm::vec3 position = glm::vec3(0, 0, 3);
    glm::vec3 target = glm::vec3(0, 0, 0);
    glm::vec3 up = glm::vec3(0, 1, 0);
    float fov_deg = 60;  // vertical
    float near = 0.1f;
    float far = 1000;
};

struct Light3D {
    glm::vec3 direction = glm::vec3(-0.4f, -1.0f, -0.6f);  // the way the light travels
    float ambient = 0.25f;
    glm::vec3 colour = glm::vec3(1, 1, 1);
};

struct LocalLight3D {
    glm::vec3 position = glm::vec3(0, 0, 0);
    glm::vec3 colour = glm::vec3(1, 1, 1);
    float intensity = 1;
    float range = 10;
    glm::vec3 direction = glm::vec3(0, -1, 0);  // spot axis
    float inner_deg = 0;
    float outer_deg = 0;  // 0 or less: a point light
    bool cast_shadow = false;
};

// Copied into every non-caster draw; Wireframe is wireframe on every backend, the other values
// only reach the shaders.
enum class RenderStyle3D : int {
    Shaded = 0,
    Wireframe = 2,
};

// A square depth surface rendered from the directional light.
struct ShadowMap3D {
    Surface3D* surface = nullptr;
    int size = 0;
    glm::mat4 light_matrix = glm::mat4(1.0f);  // world to light clip space of the last pass
    float texel = 0;                           // world size of one shadow texel of the last pass
    int generation = 0;                        // display generation the surface belongs to
};

// An atlas of perspective views of up to four local lights.
struct LocalShadowMap3D {
    Surface3D* surface = nullptr;  // where each face is rendered
    Bitmap* atlas = nullptr;
    int face_size = 0;
    int max_lights = 1;
    int count = 0;  // casters assigned by the last pass
    int slot_of_light[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int faces[4] = {};
    float near[4] = {};
    float far[4] = {};
    glm::mat4 face_matrix[4][6] = {};
    int generation = 0;  // display generation the surface and atlas belong to
};

// Mesh draws recorded now and replayed later in order.
class RenderQueue3D {
public:
    struct Entry {
        const Mesh* mesh = nullptr;
        glm::mat4 model = glm::mat4(1.0f);
        Material material;
        const InstanceBuffer* instances = nullptr;  // null for a plain draw
    };

    void draw_mesh(const Mesh* mesh, const glm::mat4& model, const Material& material);
    // The buffer is read again at submission: updates in between are seen.
    void draw_mesh_instanced(const Mesh* mesh, const InstanceBuffer* instances,
                             const Material& material);
    void clear() { entries.clear(); }

    std::vector<Entry> entries;
};

// Meshes.
Mesh* create_mesh(const std::vector<Vertex3D>& vertices, const std::vector<uint32_t>& indices);
bool update_mesh_vertices(Mesh* mesh, const std::vector<Vertex3D>& vertices);
void destroy_mesh(Mesh* mesh);
// The calling thread's choice to keep CPU copies of the meshes it creates.
bool mesh_cpu_data_retained();
void set_mesh_cpu_data_retained(bool retain);
Mesh* create_plane_mesh(float width, float depth, Colour colour);
Mesh* create_cube_mesh(float size, Colour colour);
Mesh* create_sphere_mesh(float radius, int segments, int rings, Colour colour);

// Drawing.
bool draw_mesh(const Mesh* mesh, const glm::mat4& model, const Material& material);
bool draw_mesh_instanced(const Mesh* mesh, const InstanceBuffer* instances,
                         const Material& material);
// Borrows a transient buffer of the frame's pool.
bool draw_mesh_instanced(const Mesh* mesh, const std::vector<InstanceData3D>& instances,
                         const Material& material);
bool submit_render_queue(const RenderQueue3D& queue);

// Instance buffers.
InstanceBuffer* create_instance_buffer(uint64_t capacity);
bool update_instance_buffer(InstanceBuffer* buffer, const std::vector<InstanceData3D>& instances);
void destroy_instance_buffer(InstanceBuffer* buffer);

// 3D surfaces and the camera.
Surface3D* create_surface_3d(int width, int height, int samples);
// On a software rasteriser (Mesa's llvmpipe or lavapipe) a surface is granted 1 sample whatever
// is asked, since each further sample multiplies the rasteriser's work; true keeps the count
// asked for, as TORVAK_KEEP_SAMPLES=1 does. A GPU always keeps it (up to what it offers).
void set_keep_sample_count(bool keep);
bool keep_sample_count();
void destroy_surface_3d(Surface3D* surface);
Bitmap* surface_3d_bitmap(Surface3D* surface);
int surface_3d_samples(const Surface3D* surface);
bool begin_surface_3d(Surface3D* surface, const Camera& camera);
void end_surface_3d();
void set_camera_3d(const Camera& camera);
void clear_surface_3d(Colour c);
bool clear_depth_3d();

// Shadow maps. The casters are drawn with ordinary mesh draws inside a pass; receiving draws
// read the maps set here until they are changed or destroyed.
ShadowMap3D* create_shadow_map_3d(int size);
void destroy_shadow_map_3d(ShadowMap3D* map);
// Renders from the directional light over a box of +-radius across it and +-2 radius along it.
bool begin_shadow_pass_3d(ShadowMap3D* map, const glm::vec3& centre, float radius);
void end_shadow_pass_3d();
// Null disables directional shadows.
void set_shadow_map_3d(const ShadowMap3D* map, float bias);
const ShadowMap3D* get_shadow_map_3d(float* bias);
LocalShadowMap3D* create_local_shadow_map_3d(int face_size, int max_lights);
void destroy_local_shadow_map_3d(LocalShadowMap3D* map);
// One whole pass: every casting local light gets a slot, and draw_casters runs once per face.
bool render_local_shadows_3d(LocalShadowMap3D* map, const std::function<void()>& draw_casters);
void set_local_shadow_map_3d(const LocalShadowMap3D* map);
const LocalShadowMap3D* get_local_shadow_map_3d();

// Lights and render style; they persist across frames.
void set_light_3d(const Light3D& light);
Light3D get_light_3d();
// Keeps the first sixteen.
void set_local_lights_3d(const std::vector<LocalLight3D>& lights);
std::vector<LocalLight3D> get_local_lights_3d();
void set_render_style_3d(RenderStyle3D style);
RenderStyle3D render_style_3d();

}  // namespace tv
