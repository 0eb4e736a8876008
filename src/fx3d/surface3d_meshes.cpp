// surface3d_meshes.cpp: meshes: creation, update, destruction, tangent generation, the
// primitive meshes and deferred creation on loader threads.
#include "fx3d/surface3d_internal.h"

#include "core/display_internal.h"
#include "core/error_internal.h"
#include "core/renderer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace tv {
namespace {

// Creates, updates and destroys meshes, derives missing tangents and builds plane, cube and sphere
// shapes. The shapes and both creation calls meet in make_mesh, which validates the arrays,
// generates tangents if none were given, and then either uploads at once or, inside a
// DeferredMeshScope, queues the mesh with its arrays for upload_deferred_mesh. CPU copies survive
// an upload just when retention was on at creation. The deferral list and the retention flag are
// per thread, while GPU ids are tied to the display generation that issued them.
constexpr const char* create_failed = "Unable to create mesh on the active graphics backend";
constexpr double pi = 3.14159265358979323846;

// Null means create_mesh uploads immediately; otherwise it points to the list of the innermost
// scope on this thread.
thread_local std::vector<detail::DeferredMesh>* g_deferred_meshes = nullptr;
thread_local bool g_retain_mesh_cpu_data = false;

// One non-zero component, the handedness in w included, counts as tangents supplied by the caller
// and turns generation off for the whole mesh.
bool all_tangents_zero(const std::vector<Vertex3D>& vertices) {
    for (const Vertex3D& v : vertices)
        for (float t : v.tangent)
            if (t != 0.0f) return false;
    return true;
}

// Frees both CPU copies completely; the counts stay.
void release_cpu_data(Mesh* mesh) {
    // Swapping with an empty temporary gives the memory back, whereas clear() would keep the
    // capacity.
    std::vector<Vertex3D>().swap(mesh->vertices);
    std::vector<uint32_t>().swap(mesh->indices);
}

// The mesh's id belongs to the renderer now active.
bool current_gpu_mesh(const Mesh* mesh) {
    return mesh->id != 0 && mesh->generation == detail::display_generation();
}

Vertex3D primitive_vertex(float x, float y, float z, float nx, float ny, float nz, float u, float v,
                          Colour c) {
    Vertex3D out;
    out.position[0] = x;
    out.position[1] = y;
    out.position[2] = z;
    out.normal[0] = nx;
    out.normal[1] = ny;
    out.normal[2] = nz;
    out.colour[0] = c.r / 255.0f;
    out.colour[1] = c.g / 255.0f;
    out.colour[2] = c.b / 255.0f;
    out.colour[3] = c.a / 255.0f;
    out.uv[0] = u;
    out.uv[1] = v;
    return out;
}

}  // namespace

namespace detail {

// The list is held by pointer and must outlive the scope. Scopes have to end in reverse order on
// the thread that opened them, since the destructor simply restores the saved pointer.
DeferredMeshScope::DeferredMeshScope(std::vector<DeferredMesh>& list)
    : previous(g_deferred_meshes) {
    g_deferred_meshes = &list;
}

DeferredMeshScope::~DeferredMeshScope() { g_deferred_meshes = previous; }

bool upload_deferred_mesh(const DeferredMesh& d) {
    Renderer* r = active_renderer();
    Mesh* mesh = d.mesh;
    uint32_t id = 0;
    // A failure leaves the mesh and its CPU arrays as they were, so the upload can be tried again.
    if (!mesh || !renderer_overrides(r, RendererOp::create_mesh) ||
        !r->create_mesh(mesh->vertices.data(), mesh->vertices.size(), mesh->indices.data(),
                        mesh->indices.size(), id)) {
        set_error(create_failed);
        return false;
    }
    mesh->id = id;
    mesh->generation = display_generation();
    // Uses the flag recorded at creation, because the retention setting of the uploading thread
    // may differ from the loader's.
    if (!d.retain_cpu_data) release_cpu_data(mesh);
    return true;
}

void generate_tangents(std::vector<Vertex3D>& vertices, const std::vector<uint32_t>& indices) {
    const size_t n = vertices.size();
    // Sums over the triangles sharing a vertex: the directions in which u and v grow.
    std::vector<glm::vec3> tan(n, glm::vec3(0.0f)), bit(n, glm::vec3(0.0f));
    for (size_t i = 0; i + 2 < indices.size(); i += 3) {
        const uint32_t i0 = indices[i], i1 = indices[i + 1], i2 = indices[i + 2];
        if (i0 >= n || i1 >= n || i2 >= n) continue;
        const Vertex3D& v0 = vertices[i0];
        const Vertex3D& v1 = vertices[i1];
        const Vertex3D& v2 = vertices[i2];
        const float du1 = v1.uv[0] - v0.uv[0], dv1 = v1.uv[1] - v0.uv[1];
        const float du2 = v2.uv[0] - v0.uv[0], dv2 = v2.uv[1] - v0.uv[1];
        const float r = du1 * dv2 - du2 * dv1;
        // Triangles whose uvs collapse to a line or point have no tangent direction, and 1 / r
        // would blow up.
        if (std::fabs(r) < 1e-12f) continue;
        const glm::vec3 p0(v0.position[0], v0.position[1], v0.position[2]);
        const glm::vec3 e1 = glm::vec3(v1.position[0], v1.position[1], v1.position[2]) - p0;
        const glm::vec3 e2 = glm::vec3(v2.position[0], v2.position[1], v2.position[2]) - p0;
        const float f = 1.0f / r;
        // Solves the two edges for position change per unit of u and v. For a 2 by 2 plane's first
        // triangle, e1 = (2, 0, 0), e2 = (2, 0, -2) and uv steps (1, 0) and (1, -1) give r = -1, t
        // = (2, 0, 0) and b = (0, 0, 2).
        const glm::vec3 t = (e1 * dv2 - e2 * dv1) * f;
        const glm::vec3 b = (e2 * du1 - e1 * du2) * f;
        for (uint32_t k : {i0, i1, i2}) {
            tan[k] += t;
            bit[k] += b;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        Vertex3D& v = vertices[i];
        const glm::vec3 nrm(v.normal[0], v.normal[1], v.normal[2]);
        // Removes the part along the normal so the tangent lies in the surface; this assumes a
        // unit normal.
        const glm::vec3 t = tan[i] - nrm * glm::dot(nrm, tan[i]);
        const float len2 = glm::dot(t, t);
        // Nothing usable was gathered, or it ran along the normal; the vertex keeps the tangent it
        // came with.
        if (len2 < 1e-12f) continue;
        const glm::vec3 u = t / std::sqrt(len2);
        v.tangent[0] = u.x;
        v.tangent[1] = u.y;
        v.tangent[2] = u.z;
        // The sign makes cross(normal, tangent) * w point towards falling v. On the plane above
        // the cross product is (0, 0, -2), opposite to b, so w is 1; mirrored uvs give -1.
        v.tangent[3] = glm::dot(glm::cross(nrm, t), bit[i]) >= 0.0f ? -1.0f : 1.0f;
    }
}

}  // namespace detail

bool mesh_cpu_data_retained() { return g_retain_mesh_cpu_data; }
// Takes effect for meshes this thread creates afterwards; existing ones keep or lack their copies
// as before.
void set_mesh_cpu_data_retained(bool retain) { g_retain_mesh_cpu_data = retain; }

namespace {

// create_mesh on arrays it may copy (lvalues) or take over (rvalues).
template <class Vertices, class Indices> Mesh* make_mesh(Vertices&& vertices, Indices&& indices) {
    // An rvalue argument deduces a non-reference type, so owned is true for create_mesh_from and
    // false for create_mesh.
    constexpr bool owned = !std::is_lvalue_reference<Vertices>::value;
    if (vertices.empty() || indices.empty() || indices.size() % 3 != 0) {
        detail::set_error("Mesh needs vertices and a whole number of triangles");
        return nullptr;
    }
    // The record keeps 32-bit counts: larger meshes are refused before anything is copied.
    constexpr uint64_t max_count = std::numeric_limits<uint32_t>::max();
    if (static_cast<uint64_t>(vertices.size()) > max_count ||
        static_cast<uint64_t>(indices.size()) > max_count) {
        detail::set_error(create_failed);
        return nullptr;
    }
    const uint64_t vertex_count = vertices.size();
    // Checked here once, so the backend and later tangent generation on retained indices can rely
    // on the range.
    for (uint32_t index : indices) {
        if (index >= vertex_count) {
            detail::set_error("Mesh index is out of range");
            return nullptr;
        }
    }
    try {
        std::vector<Vertex3D> generated;
        const bool generate = all_tangents_zero(vertices);
        if (generate) {
            // The branch is chosen at compile time because the borrowed vertices are const and
            // could not be written in place; they are copied first.
            if constexpr (owned) {
                detail::generate_tangents(vertices, indices);
            } else {
                generated = vertices;
                detail::generate_tangents(generated, indices);
            }
        }
        const std::vector<Vertex3D>& source = !owned && generate ? generated : vertices;
        // The CPU copy the record keeps: the generated one, else the given one.
        auto kept_vertices = [&]() -> std::vector<Vertex3D> {
            if (!owned && generate) return std::move(generated);
            return std::forward<Vertices>(vertices);
        };

        if (g_deferred_meshes) {
            Mesh* mesh = new Mesh;
            mesh->vertex_count = static_cast<uint32_t>(vertex_count);
            mesh->index_count = static_cast<uint32_t>(indices.size());
            // The arrays are kept whatever the retention flag says, since the later upload reads
            // them. The index count is taken above, before the indices may be moved away.
            mesh->vertices = kept_vertices();
            mesh->indices = std::forward<Indices>(indices);
            g_deferred_meshes->push_back({mesh, g_retain_mesh_cpu_data});
            return mesh;
        }

        detail::Renderer* r = detail::active_renderer();
        if (!r) {
            // A model loaded before set_gfx_mode lands here: say what is missing.
            detail::set_error(std::string(create_failed) + ": no display is open");
            return nullptr;
        }
        uint32_t id = 0;
        if (!detail::renderer_overrides(r, detail::RendererOp::create_mesh) ||
            !r->create_mesh(source.data(), vertex_count, indices.data(), indices.size(), id)) {
            detail::set_error(create_failed);
            return nullptr;
        }
        // A null result instead of an exception gives the chance to destroy the GPU mesh just
        // made.
        Mesh* mesh = new (std::nothrow) Mesh;
        if (!mesh) {
            if (detail::renderer_overrides(r, detail::RendererOp::destroy_mesh))
                r->destroy_mesh(id);
            detail::set_error(create_failed);
            return nullptr;
        }
        mesh->id = id;
        mesh->generation = detail::display_generation();
        mesh->vertex_count = static_cast<uint32_t>(vertex_count);
        mesh->index_count = static_cast<uint32_t>(indices.size());
        if (g_retain_mesh_cpu_data) {
            mesh->vertices = kept_vertices();
            mesh->indices = std::forward<Indices>(indices);
        }
        return mesh;
    } catch (const std::bad_alloc&) {
        detail::set_error(create_failed);
        return nullptr;
    }
}

}  // namespace

Mesh* create_mesh(const std::vector<Vertex3D>& vertices, const std::vector<uint32_t>& indices) {
    return make_mesh(vertices, indices);
}

namespace detail {
Mesh* create_mesh_from(std::vector<Vertex3D>&& vertices, std::vector<uint32_t>&& indices) {
    // The caller's arrays may be emptied or have tangents written into them, so they should not be
    // relied on afterwards.
    return make_mesh(std::move(vertices), std::move(indices));
}
}  // namespace detail

bool update_mesh_vertices(Mesh* mesh, const std::vector<Vertex3D>& vertices) {
    detail::Renderer* r = detail::active_renderer();
    if (!mesh || !r || vertices.size() != mesh->vertex_count) {
        detail::set_error("Mesh update needs the same vertex count as the mesh");
        return false;
    }
    // A mesh of an earlier display has no renderer object to update.
    if (!current_gpu_mesh(mesh) ||
        !detail::renderer_overrides(r, detail::RendererOp::update_mesh_vertices)) {
        detail::set_error("Unable to update mesh on the active graphics backend");
        return false;
    }
    try {
        std::vector<Vertex3D> generated;
        // Tangents can be rebuilt just when the indices were retained. Otherwise the array is
        // empty while index_count is not, and the zero tangents are uploaded as given.
        const bool generate =
            all_tangents_zero(vertices) && mesh->indices.size() == mesh->index_count;
        if (generate) {
            generated = vertices;
            detail::generate_tangents(generated, mesh->indices);
        }
        const std::vector<Vertex3D>& source = generate ? generated : vertices;
        if (!r->update_mesh_vertices(mesh->id, source.data(), source.size())) {
            detail::set_error("Unable to update mesh on the active graphics backend");
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        detail::set_error("Unable to update mesh on the active graphics backend");
        return false;
    }
}

void destroy_mesh(Mesh* mesh) {
    if (!mesh) return;
    detail::Renderer* r = detail::active_renderer();
    // Ids of an earlier display may name another object of the new renderer.
    if (current_gpu_mesh(mesh) && detail::renderer_overrides(r, detail::RendererOp::destroy_mesh))
        r->destroy_mesh(mesh->id);
    // A mesh still waiting in a deferred list must not be destroyed before its upload, as the list
    // holds a plain pointer to it.
    delete mesh;
}

Mesh* create_plane_mesh(float width, float depth, Colour c) {
    // The plane is centred on the origin and faces +y, with its triangles counter-clockwise seen
    // from above.
    const float h = width / 2, k = depth / 2;
    const std::vector<Vertex3D> v = {
        primitive_vertex(-h, 0, k, 0, 1, 0, 0, 1, c),
        primitive_vertex(h, 0, k, 0, 1, 0, 1, 1, c),
        primitive_vertex(h, 0, -k, 0, 1, 0, 1, 0, c),
        primitive_vertex(-h, 0, -k, 0, 1, 0, 0, 0, c),
    };
    return create_mesh(v, {0, 1, 2, 0, 2, 3});
}

Mesh* create_cube_mesh(float size, Colour c) {
    const float h = size / 2;
    struct Face {
        float n[3];
        float p[4][3];
    };
    // Corners run counter-clockwise seen from outside, starting where uv is (0, 1). Faces share no
    // vertices, because the three faces at a corner need different normals and uvs: 6 * 4 = 24
    // vertices.
    const Face faces[6] = {
        {{0, 0, 1}, {{-h, -h, h}, {h, -h, h}, {h, h, h}, {-h, h, h}}},
        {{0, 0, -1}, {{h, -h, -h}, {-h, -h, -h}, {-h, h, -h}, {h, h, -h}}},
        {{1, 0, 0}, {{h, -h, h}, {h, -h, -h}, {h, h, -h}, {h, h, h}}},
        {{-1, 0, 0}, {{-h, -h, -h}, {-h, -h, h}, {-h, h, h}, {-h, h, -h}}},
        {{0, 1, 0}, {{-h, h, h}, {h, h, h}, {h, h, -h}, {-h, h, -h}}},
        {{0, -1, 0}, {{-h, -h, -h}, {h, -h, -h}, {h, -h, h}, {-h, -h, h}}},
    };
    const float uvs[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    std::vector<Vertex3D> v;
    std::vector<uint32_t> idx;
    v.reserve(24);
    idx.reserve(36);
    for (uint32_t f = 0; f < 6; ++f) {
        for (int k = 0; k < 4; ++k) {
            const Face& face = faces[f];
            v.push_back(primitive_vertex(face.p[k][0], face.p[k][1], face.p[k][2], face.n[0],
                                         face.n[1], face.n[2], uvs[k][0], uvs[k][1], c));
        }
        // Face 2 starts at vertex 8 and yields the triangles 8, 9, 10 and 8, 10, 11.
        const uint32_t b = 4 * f;
        for (uint32_t i : {b, b + 1, b + 2, b, b + 2, b + 3}) idx.push_back(i);
    }
    return create_mesh(v, idx);
}

Mesh* create_sphere_mesh(float radius, int segments, int rings, Colour c) {
    if (segments < 3 || rings < 2) {
        detail::set_error("Sphere needs at least 3 segments and 2 rings");
        return nullptr;
    }
    // Bounded so the vertex and index counts stay well inside 32 bits.
    if (segments > 65535 || rings > 65535 ||
        static_cast<uint64_t>(segments + 1) * static_cast<uint64_t>(rings + 1) > (1u << 26)) {
        detail::set_error(create_failed);
        return nullptr;
    }
    std::vector<Vertex3D> v;
    std::vector<uint32_t> idx;
    try {
        v.reserve(static_cast<size_t>(rings + 1) * static_cast<size_t>(segments + 1));
        idx.reserve(static_cast<size_t>(rings) * static_cast<size_t>(segments) * 6);
    } catch (const std::bad_alloc&) {
        detail::set_error(create_failed);
        return nullptr;
    }
    for (int y = 0; y <= rings; ++y) {
        const double phi = pi * y / rings;
        // The last column repeats the first position with u = 1 instead of 0; sharing one vertex
        // would squeeze the whole texture backwards into the final segment. With 4 segments and 2
        // rings this makes 3 rows of 5 vertices.
        for (int x = 0; x <= segments; ++x) {
            const double theta = 2 * pi * x / segments;
            const float nx = static_cast<float>(std::sin(phi) * std::cos(theta));
            const float ny = static_cast<float>(std::cos(phi));
            const float nz = static_cast<float>(std::sin(phi) * std::sin(theta));
            v.push_back(primitive_vertex(radius * nx, radius * ny, radius * nz, nx, ny, nz,
                                         static_cast<float>(x) / segments,
                                         static_cast<float>(y) / rings, c));
        }
    }
    const uint32_t row = static_cast<uint32_t>(segments) + 1;
    for (uint32_t y = 0; y < static_cast<uint32_t>(rings); ++y) {
        for (uint32_t x = 0; x < static_cast<uint32_t>(segments); ++x) {
            // a is the upper left corner of a quad and b the vertex one row below. With 4
            // segments, y = 1 and x = 2 give a = 7 and b = 12.
            const uint32_t a = y * row + x, b = a + row;
            // Both triangles are counter-clockwise from outside. In the first and last row one of
            // the two has no area, because its pole vertices coincide.
            for (uint32_t i : {a, a + 1, b, a + 1, b + 1, b}) idx.push_back(i);
        }
    }
    return create_mesh(v, idx);
}

}  // namespace tv
