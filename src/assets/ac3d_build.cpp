// ac3d_build.cpp: the AC3D object tree into parts, meshes and textures: one part per object
// and material, every surface corner a vertex of its own, flat or smooth normals.
#include "assets/ac3d.h"

#include "assets/file_ref.h"
#include "core/error_internal.h"
#include "core/load_stop.h"
#include "core/resource.h"
#include "core/resource_internal.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace tv::detail {
namespace {
// Of a surface's flags only these two bits are looked at when parts are built. A value of 0x30
// sets both, and the remaining bits have no effect here.
constexpr uint32_t surf_smooth = 0x10;
constexpr uint32_t surf_two_sided = 0x20;

// Collects the surfaces of one object that share a material index. vertices and normal_sums grow
// together, so entry i of each belongs to the same corner, and the two must stay equal in length.
// Only corners of smooth surfaces enter shared_vertices.
struct SurfaceBucket {
    std::vector<Vertex3D> vertices;
    std::vector<uint32_t> indices;
    std::vector<glm::vec3> normal_sums;
    std::unordered_map<int32_t, std::vector<uint32_t>> shared_vertices;
    std::vector<int32_t> shared_order;  // file vertices in first-seen order
    bool two_sided = false;
};

// The part's texture: loaded once per load by resolved path, a failure remembered as null.
// Resolved by the one rule of references inside models; the resolved path is the one opened,
// checked and read: no other name of it is looked at.
Bitmap* texture_for(Model& model, const AcObject& object, const std::filesystem::path& directory,
                    const std::string& model_path, AcTextureCache& cache, LoadFiles& files) {
    (void)directory;  // the model's folder, which the rule takes from model_path
    std::string name = object.texture;
    std::replace(name.begin(), name.end(), '\\', '/');
    std::filesystem::path target;
    std::string error;
    const bool resolved = resolve_model_reference(model_path, name, target, error);
    // An unresolved name serves as its own key, so its failure is cached too.
    const std::string key = resolved ? target.string() : name;
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    Bitmap* b = nullptr;
    std::string reason;
    if (!resolved) {
        set_error(error);
    } else if (SharedBytes bytes = files.read_path(key, reason)) {
        // Another name of a file already read (the load reads each file once and shares its
        // bytes): the same texture, said and counted once.
        const std::string same_file =
            std::string(1, '\0') + std::to_string(reinterpret_cast<uintptr_t>(bytes.get()));
        // The key starts with a zero byte so that it cannot equal a path. This return adds no
        // cache entry, so the size test in append_object sees nothing new and a failure is not
        // reported twice.
        auto seen = cache.find(same_file);
        if (seen != cache.end()) return seen->second;
        b = load_bitmap_bytes(bytes->data(), bytes->size(), key);
        if (b) {
            b->mipmaps = 1;
            b->anisotropy = 16.0f;
            model.textures.push_back(b);
        }
        cache.emplace(same_file, b);
    } else {
        set_error(reference_error(model_path, name, reason));
    }
    cache.emplace(key, b);
    return b;
}
}  // namespace

// Works depth first: the object's own parts come before those of its children. Corner indices are
// used unchecked, so the tree must come from parse_object, which has tested them against the
// vertex list.
bool append_object(Model& model, const AcObject& object, const glm::mat4& parent,
                   const std::vector<AcMaterial>& materials, const std::filesystem::path& directory,
                   const std::string& model_path, AcTextureCache& cache, LoadFiles& files,
                   int depth) {
    if (depth >= max_ac3d_depth) {
        set_error("AC3D objects nest too deeply: " + model_path);
        return false;
    }
    if (load_stop_requested()) {
        set_error(load_stopped_text);
        return false;
    }
    // The object's own transform applies first, then its parent's: a child at loc 1 0 0 under a
    // parent at loc 0 2 0 has its origin at (1, 2, 0).
    const glm::mat4 world = parent * object.transform;
    // The map is ordered, so parts are added by ascending material index whatever the order of the
    // surfaces.
    std::map<int32_t, SurfaceBucket> buckets;
    std::vector<uint32_t> corners;
    for (const AcSurface& s : object.surfaces) {
        // Points and lines make no triangle. They leave before the material test, so a bad index
        // on them does not fail the load.
        if (s.refs.size() < 3) continue;
        // A file without materials may use any index; its parts then keep the default colour.
        if (!materials.empty() && static_cast<size_t>(s.material) >= materials.size()) {
            set_error("AC3D surface references a missing material: " + model_path);
            return false;
        }
        SurfaceBucket& b = buckets[s.material];
        if (b.vertices.empty()) {
            // At most every corner of the object lands in this bucket.
            size_t corners_left = 0;
            for (const AcSurface& t : object.surfaces)
                corners_left += t.material == s.material ? t.refs.size() : 0;
            b.vertices.reserve(corners_left);
            b.normal_sums.reserve(corners_left);
        }
        if (s.flags & surf_two_sided) b.two_sided = true;
        const bool smooth = (s.flags & surf_smooth) != 0;
        // Translates a position in this surface's refs into an index in the bucket, which may
        // already hold corners of earlier surfaces.
        corners.clear();
        for (const AcRef& r : s.refs) {
            const uint32_t index = static_cast<uint32_t>(b.vertices.size());
            corners.push_back(index);
            Vertex3D v;
            const glm::vec3& p = object.vertices[static_cast<size_t>(r.index)];
            v.position[0] = p.x;
            v.position[1] = p.y;
            v.position[2] = p.z;
            v.normal[1] = 1.0f;
            v.uv[0] = r.uv.x * object.texrep.x + object.texoff.x;
            // Scale and offset apply before v is flipped: v 0.25 with repeat 2 and offset 0.1
            // gives 1 - 0.6 = 0.4.
            v.uv[1] = 1.0f - (r.uv.y * object.texrep.y + object.texoff.y);
            b.vertices.push_back(v);
            b.normal_sums.emplace_back(0.0f);
            if (smooth) {
                auto [entry, fresh] = b.shared_vertices.try_emplace(r.index);
                if (fresh) b.shared_order.push_back(r.index);
                entry->second.push_back(index);
            }
        }
        bool have_face = false;
        glm::vec3 face(0.0f);
        const glm::vec3& p0 = object.vertices[static_cast<size_t>(s.refs[0].index)];
        // Cuts the polygon into a fan around its first corner: corners 0 1 2 3 become triangles 0
        // 1 2 and 0 2 3.
        for (size_t i = 2; i < s.refs.size(); ++i) {
            const glm::vec3& p1 = object.vertices[static_cast<size_t>(s.refs[i - 1].index)];
            const glm::vec3& p2 = object.vertices[static_cast<size_t>(s.refs[i].index)];
            const glm::vec3 n = glm::cross(p1 - p0, p2 - p0);
            // Drops triangles without usable area. Written as a negated comparison, the test also
            // drops a NaN, which would otherwise spread into the shared normals.
            if (!(glm::dot(n, n) > 1e-20f)) continue;
            b.indices.push_back(corners[0]);
            b.indices.push_back(corners[i - 1]);
            b.indices.push_back(corners[i]);
            if (smooth) {
                // The cross product is left at full length, twice the triangle's area, so larger
                // triangles weigh more in a smooth normal.
                b.normal_sums[corners[0]] += n;
                b.normal_sums[corners[i - 1]] += n;
                b.normal_sums[corners[i]] += n;
            } else if (!have_face) {
                // A flat surface takes the normal of its first usable triangle for all its
                // corners.
                face = n / glm::length(n);
                have_face = true;
            }
        }
        if (!smooth && have_face)
            for (uint32_t c : corners) b.normal_sums[c] = face;
    }

    for (auto& [material, b] : buckets) {
        if (b.indices.empty()) continue;
        // Joins normals across surfaces, but only within this object and material. If two smooth
        // surfaces meet at a file vertex with sums (0, 0, 2) and (0, 2, 0), the total (0, 2, 2)
        // becomes about (0, 0.71, 0.71) on both corners. Opposite sums that cancel fall back to
        // straight up, as a zero vector cannot be normalized.
        for (int32_t file_vertex : b.shared_order) {
            const std::vector<uint32_t>& list = b.shared_vertices[file_vertex];
            glm::vec3 sum(0.0f);
            for (uint32_t i : list) sum += b.normal_sums[i];
            const glm::vec3 n =
                glm::dot(sum, sum) > 1e-20f ? glm::normalize(sum) : glm::vec3(0, 1, 0);
            for (uint32_t i : list) b.normal_sums[i] = n;
        }
        glm::vec3 lo(0.0f), hi(0.0f);
        for (size_t i = 0; i < b.vertices.size(); ++i) {
            Vertex3D& v = b.vertices[i];
            v.normal[0] = b.normal_sums[i].x;
            v.normal[1] = b.normal_sums[i].y;
            v.normal[2] = b.normal_sums[i].z;
            // Only the bounds are in world space. The mesh keeps object space positions and
            // normals, and the part carries the world matrix.
            const glm::vec3 w =
                glm::vec3(world * glm::vec4(v.position[0], v.position[1], v.position[2], 1.0f));
            // The first vertex seeds the box; starting from zero would stretch it to the origin.
            lo = i == 0 ? w : glm::min(lo, w);
            hi = i == 0 ? w : glm::max(hi, w);
        }
        Mesh* mesh = create_mesh(b.vertices, b.indices);
        if (!mesh) {
            // The mesh's own reason (no display open, say) follows the name.
            set_error("Unable to create AC3D mesh: " + object.name + " (" + last_error() + ")");
            return false;
        }
        model.meshes.push_back(mesh);
        ModelPart part;
        part.name = object.name;
        part.mesh = mesh;
        if (static_cast<size_t>(material) < materials.size())
            part.material.colour = materials[static_cast<size_t>(material)].colour;
        part.material.cull = b.two_sided ? 2 : 0;
        if (!object.texture.empty()) {
            // A failed lookup adds a cache entry the first time only, so growth of the cache tells
            // a new failure from a remembered one.
            const size_t tried = cache.size();
            part.material.texture = texture_for(model, object, directory, model_path, cache, files);
            // Said once per texture file, the first time it fails.
            if (!part.material.texture && cache.size() > tried)
                model.diagnostics.push_back("AC3D texture of object \"" + object.name +
                                            "\" not used: " + last_error());
        }
        part.transform = world;
        part.bounds_min = lo;
        part.bounds_max = hi;
        part.has_bounds = true;
        model.parts.push_back(std::move(part));
    }
    // Releases this object's corner data before descending, so a deep tree does not hold the
    // buckets of every ancestor at once.
    buckets.clear();

    for (const AcObject& kid : object.kids)
        if (!append_object(model, kid, world, materials, directory, model_path, cache, files,
                           depth + 1))
            return false;
    return true;
}
}  // namespace tv::detail
