// gltf_scene.cpp: glTF nodes, the node walk with its parts, materials, primitives and images.
#include "assets/file_ref.h"
#include "assets/gltf_loader.h"
#include "assets/obj_loader.h"

#include "core/error_internal.h"
#include "core/load_stop.h"
#include "core/resource.h"
#include "fx3d/surface3d_internal.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include <cmath>
#include <cstring>
#include <utility>

namespace tv::detail {
namespace {

// Turns a parsed glTF document into the model's nodes, meshes, textures and parts.
// build_gltf_nodes fills the node list with its parents and rest pose, while visit_gltf_node
// separately walks the graph from a given node, carrying the world matrix down and making one part
// for each primitive that yields a mesh. A part takes its mesh from build_gltf_primitive and its
// textures from load_gltf_image, both through caches passed along the walk. The walk needs
// model.skins filled beforehand, because a part counts as skinned only when its skin index is
// found there. Bad content mostly costs one primitive or image and leaves a diagnostic, whereas a
// spent budget is recorded in the document record and stops further parts.
float json_float(const Json& v) { return static_cast<float>(json_double(v)); }

// The negated test also catches a NaN length, which a plain comparison with zero would let through
// to the division. glm's constructor takes w first.
glm::quat unit_or_identity(glm::quat q) {
    const float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (!(len > 0.0f)) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    return glm::quat(q.w / len, q.x / len, q.y / len, q.z / len);
}

// A member with exactly `n` entries, or null. Only arrays and objects have more than one.
const Json* sized_member(const Json& obj, const char* key, size_t n) {
    // A member of the wrong size counts as absent, so a three-entry rotation leaves the caller's
    // default in place. An object with n members does pass, and json_item then throws when its
    // entries are read by position.
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || !(it->is_array() || it->is_object()) || it->size() != n) return nullptr;
    return &*it;
}

glm::vec3 read_vec3(const Json& v) {
    return glm::vec3(json_float(json_item(v, 0)), json_float(json_item(v, 1)),
                     json_float(json_item(v, 2)));
}

// The w entry moves to the front because glm's constructor wants it there: a stored [0, 0, 0, 1]
// becomes quat(1, 0, 0, 0), the identity.
glm::quat read_quat(const Json& v) {  // stored x, y, z, w
    return glm::quat(json_float(json_item(v, 3)), json_float(json_item(v, 0)),
                     json_float(json_item(v, 1)), json_float(json_item(v, 2)));
}

// Decides whether a node is described by a matrix or by separate translation, rotation and scale.
// node_matrix and build_gltf_nodes both ask here, so they agree on which form a node uses.
const Json* matrix_member(const Json& node) {
    if (!node.is_object()) return nullptr;
    auto it = node.find("matrix");
    return it != node.end() && it->is_array() && it->size() == 16 ? &*it : nullptr;
}

// The texture reference's image, through the cache; `reached` tells whether the reference led
// to a texture with a "source".
Bitmap* texture_lookup(Model& model, Gltf& gltf, const Json& reference, GltfImageCache& images,
                       const Json** source = nullptr) {
    const Json& textures = gltf_collection(gltf, "textures");
    const int idx = json_value_int(reference, "index", -1);
    if (!json_valid_index(textures, idx)) return nullptr;
    const Json& texture = json_item(textures, idx);
    if (!texture.is_object() || !texture.contains("source")) return nullptr;
    // Set before the image is loaded, so a caller can tell a reference that led nowhere from an
    // image that failed to load: both return null. The pointer aims into the document and is valid
    // only while that stays unchanged.
    if (source) *source = &texture["source"];
    return load_gltf_image(model, gltf, json_int(texture["source"]), images);
}

// Overwrites only what the material states or gives a default for here; without a valid material
// index `m` keeps its initial values, pbr included. It runs for each part, and the image cache
// keeps repeated textures from being decoded again.
void apply_material(Model& model, Gltf& gltf, const Json& primitive, Material& m,
                    GltfImageCache& images) {
    const Json& materials = gltf_collection(gltf, "materials");
    const int index = json_value_int(primitive, "material", -1);
    if (!json_valid_index(materials, index)) return;
    const Json& mat = json_item(materials, index);
    m.pbr = true;
    if (json_value_bool(mat, "doubleSided", false)) m.cull = 2;
    const std::string alpha_mode = json_value_string(mat, "alphaMode", "OPAQUE");
    // Only MASK sets the cutoff. Every other mode, BLEND included, leaves the field as Material
    // initialised it.
    if (alpha_mode == "MASK")
        m.alpha_cutoff = static_cast<float>(json_value_double(mat, "alphaCutoff", 0.5));
    if (mat.contains("pbrMetallicRoughness")) {
        const Json& p = mat["pbrMetallicRoughness"];
        if (const Json* f = sized_member(p, "baseColorFactor", 4))
            m.colour = Colour(
                to_byte(json_double(json_item(*f, 0))), to_byte(json_double(json_item(*f, 1))),
                to_byte(json_double(json_item(*f, 2))), to_byte(json_double(json_item(*f, 3))));
        // The 1.0 defaults apply only when the pbrMetallicRoughness member exists; without it the
        // Material's own metallic and roughness stay.
        m.metallic = static_cast<float>(json_value_double(p, "metallicFactor", 1.0));
        m.roughness = static_cast<float>(json_value_double(p, "roughnessFactor", 1.0));
        if (p.contains("metallicRoughnessTexture")) {
            const Json* source = nullptr;
            Bitmap* b = texture_lookup(model, gltf, p["metallicRoughnessTexture"], images, &source);
            // Tests the reference, not the bitmap: when the image itself fails to load,
            // metallic_roughness becomes null and occlusion is still worked out below.
            if (source) {
                m.metallic_roughness = b;
                // Occlusion counts only when it lives in the same image.
                m.occlusion = 0.0f;
                const Json& occ = json_value(mat, "occlusionTexture", json_empty_object());
                const Json& textures = gltf_collection(gltf, "textures");
                const int oi = json_value_int(occ, "index", -1);
                if (json_valid_index(textures, oi)) {
                    const Json& t = json_item(textures, oi);
                    // Compares image numbers, not texture numbers. If textures 0 and 3 both have
                    // source 5, they name the same image and the occlusion strength is used; with
                    // sources 5 and 6 it stays 0.
                    if (t.is_object() && t.contains("source") && t["source"] == *source)
                        m.occlusion = static_cast<float>(json_value_double(occ, "strength", 1.0));
                }
            }
        }
        if (p.contains("baseColorTexture"))
            m.texture = texture_lookup(model, gltf, p["baseColorTexture"], images);
    }
    if (const Json* e = sized_member(mat, "emissiveFactor", 3)) {
        // The factor is applied only when no emissive texture is named, since this function loads
        // none for it to scale.
        if (!mat.contains("emissiveTexture")) {
            double strength = 1.0;
            auto ext = mat.find("extensions");
            if (ext != mat.end() && ext->is_object() &&
                ext->contains("KHR_materials_emissive_strength"))
                strength = json_value_double((*ext)["KHR_materials_emissive_strength"],
                                             "emissiveStrength", 1.0);
            // The product is not clamped here: a factor of 0.5 with a strength of 4 gives 2.0.
            m.emissive = glm::vec3(static_cast<float>(json_float(json_item(*e, 0)) * strength),
                                   static_cast<float>(json_float(json_item(*e, 1)) * strength),
                                   static_cast<float>(json_float(json_item(*e, 2)) * strength));
        }
    }
    if (mat.contains("normalTexture"))
        m.normal_map = texture_lookup(model, gltf, mat["normalTexture"], images);
}

// The box of the eight corners of the POSITION accessor's min and max, moved by `transform`.
void accessor_bounds(const Gltf& gltf, const Json& attributes, ModelPart& part) {
    // Any early return leaves has_bounds and the box as they were, so a part whose accessor lacks
    // a usable min and max simply has no bounds from here. part.transform must be set before the
    // call.
    const Json& accessors = gltf_collection(gltf, "accessors");
    const int position = json_value_int(attributes, "POSITION", -1);
    if (!json_valid_index(accessors, position)) return;
    const Json& a = json_item(accessors, position);
    if (!a.is_object()) return;
    auto lo = a.find("min"), hi = a.find("max");
    if (lo == a.end() || hi == a.end() || !lo->is_array() || !hi->is_array() || lo->size() != 3 ||
        hi->size() != 3)
        return;
    const glm::vec3 mn = read_vec3(*lo), mx = read_vec3(*hi);
    // The low three bits of k pick max or min for x, y and z: k = 5 takes max x, min y, max z. All
    // eight corners are needed because a rotation moves the extremes: turning a unit square by 45
    // degrees sends (0,0) and (1,1) to the same x, so those two alone would give a box of zero
    // width.
    for (int k = 0; k < 8; ++k) {
        const glm::vec3 c(k & 1 ? mx.x : mn.x, k & 2 ? mx.y : mn.y, k & 4 ? mx.z : mn.z);
        const glm::vec3 p = glm::vec3(part.transform * glm::vec4(c, 1.0f));
        // The first corner seeds both ends, so the box never includes a point that is not a moved
        // corner, such as the origin.
        if (k == 0) {
            part.bounds_min = part.bounds_max = p;
        } else {
            part.bounds_min = glm::min(part.bounds_min, p);
            part.bounds_max = glm::max(part.bounds_max, p);
        }
    }
    part.has_bounds = true;
}

// A primitive that makes no part is reported once per build, naming the mesh and primitive.
void report_dropped(Model& model, const Gltf& gltf, int mesh_index, int prim_index,
                    const std::string& reason, GltfWalk& walk) {
    const Json& mesh = json_item(gltf_collection(gltf, "meshes"), mesh_index);
    std::string text = "glTF mesh " + std::to_string(mesh_index);
    if (mesh.is_object()) {
        auto name = mesh.find("name");
        if (name != mesh.end() && name->is_string() && !name->get_ref<const std::string&>().empty())
            text += " (" + name->get<std::string>() + ")";
    }
    text += " primitive " + std::to_string(prim_index) + " dropped: " + reason;
    // Only the first message of the walk is kept in `walk`, while each one goes to the
    // diagnostics. The copy has to come before the move below.
    if (walk.first_dropped.empty()) walk.first_dropped = text;
    model.diagnostics.push_back(std::move(text));
}

// The accessors `primitive` builds its mesh from; false when one is named by something other
// than a whole number, which the builder refuses on its own.
bool geometry_key(const Json& primitive, GltfGeometryKey& key) {
    // Returning false only means the geometry cache is not used; the primitive is still handed to
    // the builder.
    if (!primitive.is_object()) return false;
    const Json& attributes = json_value(primitive, "attributes", json_empty_object());
    if (!attributes.is_object()) return false;
    auto member = [](const Json& obj, const char* name, int64_t& out) {
        auto it = obj.find(name);
        if (it == obj.end()) {
            // An absent mode is keyed as -1 although the builder reads it as 4. Two primitives
            // that differ only in stating mode 4 therefore get separate entries, which costs a
            // second decode but gives the same geometry.
            out = -1;
            return true;
        }
        if (!it->is_number_integer()) return false;
        out = json_int(*it);
        return true;
    };
    return member(primitive, "mode", key[0]) && member(attributes, "POSITION", key[1]) &&
           member(attributes, "NORMAL", key[2]) && member(attributes, "TEXCOORD_0", key[3]) &&
           member(attributes, "COLOR_0", key[4]) && member(attributes, "TANGENT", key[5]) &&
           member(primitive, "indices", key[6]);
}

// Gets the mesh first, fresh for a skinned primitive and through the two caches otherwise, and
// then describes it in a part. Without a mesh nothing is appended to the model's parts or skin
// bindings.
void make_part(Model& model, Gltf& gltf, const Json& node, int node_index, int mesh_index,
               int prim_index, const Json& primitive, const glm::mat4& world, GltfMeshCache& meshes,
               GltfImageCache& images, GltfWalk& walk) {
    const Json& attributes = json_value(primitive, "attributes", json_empty_object());
    const int skin = json_value_int(node, "skin", -1);
    // All of these must hold for skinning; otherwise the primitive becomes an ordinary static part
    // placed by its node's world matrix.
    const bool skinned = skin >= 0 && static_cast<size_t>(skin) < model.skins.size() &&
                         attributes.is_object() && attributes.contains("JOINTS_0") &&
                         attributes.contains("WEIGHTS_0");
    SkinAttributes skin_attributes;
    Mesh* mesh = nullptr;
    std::string reason;
    if (skinned) {
        // Neither cache is used here: skinning rewrites a mesh's vertices, so each skinned part
        // needs a mesh of its own. The same call fills the joints and weights that move into the
        // binding below.
        mesh = build_gltf_primitive(model, gltf, primitive, &skin_attributes, reason);
        if (!mesh) report_dropped(model, gltf, mesh_index, prim_index, reason, walk);
    } else {
        const auto key = std::make_pair(mesh_index, prim_index);
        auto it = meshes.primitives.find(key);
        // The entry may hold null for a primitive that failed earlier. It was reported then, so
        // this visit ends quietly at the null check below.
        if (it != meshes.primitives.end()) {
            mesh = it->second;
        } else {
            GltfGeometryKey geometry;
            const bool keyed = geometry_key(primitive, geometry);
            // An unkeyed primitive takes the end iterator and so falls through to the build,
            // exactly like a key that is not found.
            auto same = keyed ? meshes.geometry.find(geometry) : meshes.geometry.end();
            if (same != meshes.geometry.end()) {
                mesh = same->second.first;
                reason = same->second.second;
            } else {
                mesh = build_gltf_primitive(model, gltf, primitive, nullptr, reason);
                // A refusal for the budget is the load's, not this geometry's.
                if (keyed && gltf.over_budget.empty())
                    meshes.geometry.emplace(geometry, std::make_pair(mesh, reason));
            }
            // Stored even when null, so a node graph that reaches the same primitive again neither
            // rebuilds it nor reports it twice. A different primitive with the same failed
            // accessors does get its own report, using the reason kept in the geometry cache.
            meshes.primitives.emplace(key, mesh);
            if (!mesh) report_dropped(model, gltf, mesh_index, prim_index, reason, walk);
        }
    }
    if (!mesh) return;

    ModelPart part;
    // The node's name wins, then the mesh's, then an empty string.
    const Json& gltf_mesh = json_item(gltf_collection(gltf, "meshes"), mesh_index);
    part.name =
        json_value_string(node, "name", json_value_string(gltf_mesh, "name", std::string()));
    part.mesh = mesh;
    if (skinned) {
        ModelSkinBinding binding;
        // This is the index the part will have once it is pushed at the end of the function, so
        // nothing in between may add to model.parts. The skin_binding index below is likewise
        // taken just before its own push.
        binding.part = static_cast<int>(model.parts.size());
        binding.skin = skin;
        binding.joints = std::move(skin_attributes.joints);
        binding.weights = std::move(skin_attributes.weights);
        part.skin_binding = static_cast<int>(model.skin_bindings.size());
        model.skin_bindings.push_back(std::move(binding));
        // Skinned vertices are in model space already; bounds come after skinning.
    } else {
        part.transform = world;
        part.node = node_index;
        accessor_bounds(gltf, attributes, part);
    }
    apply_material(model, gltf, primitive, part.material, images);
    model.parts.push_back(std::move(part));
}

// Finds an optional vertex attribute of `comps` components (or `alt` ones) and `n` elements;
// an absent one leaves `view.components` 0.
bool optional_attribute(const Gltf& gltf, const Json& attributes, const char* name, int comps,
                        int alt, size_t n, GltfAccessorView& view, const char* message) {
    // Absence is a success. The caller tells it apart by `view.components` being 0, which is why
    // the view must be passed in freshly constructed.
    if (!attributes.contains(name)) return true;
    // The count must equal the POSITION count, because the vertex loop reads element i of every
    // present attribute for each i below n. `alt` lets COLOR_0 have 3 or 4 components; the others
    // pass the same number twice.
    if (!gltf_accessor_view(gltf, json_int(attributes[name]), view) ||
        (view.components != comps && view.components != alt) || view.count != n) {
        set_error(message);
        return false;
    }
    return true;
}

}  // namespace

// A valid matrix takes precedence and any separate members are then ignored. With neither form
// present the result is the identity.
glm::mat4 node_matrix(const Json& node) {
    if (const Json* m = matrix_member(node)) {
        glm::mat4 out(1.0f);
        // glTF stores matrices column by column and glm indexes the column first, so no transpose
        // is needed: entries 12, 13 and 14 land in out[3][0..2], the translation.
        for (int k = 0; k < 16; ++k) out[k / 4][k % 4] = json_float(json_item(*m, k));
        return out;
    }
    glm::mat4 t(1.0f), r(1.0f), s(1.0f);
    if (const Json* v = sized_member(node, "translation", 3))
        t = glm::translate(glm::mat4(1.0f), read_vec3(*v));
    if (const Json* v = sized_member(node, "rotation", 4)) r = glm::mat4_cast(read_quat(*v));
    if (const Json* v = sized_member(node, "scale", 3))
        s = glm::scale(glm::mat4(1.0f), read_vec3(*v));
    // Applied right to left. With scale 2, a 90 degree turn about z and a translation of (5,0,0),
    // the point (1,0,0) becomes (2,0,0), then (0,2,0), then (5,2,0). Another order would scale or
    // turn the translation too.
    return t * r * s;
}

// Works in two passes, since a node may list children that come later in the array: every node
// must exist before parents are assigned. json_count and json_walk treat null, collections and
// single values alike, which keeps the running index within the list.
void build_gltf_nodes(Model& model, const Gltf& gltf) {
    const Json& nodes = gltf_collection(gltf, "nodes");
    model.nodes.assign(json_count(nodes), ModelNode());
    size_t i = 0;
    json_walk(nodes, [&](const Json& node) {
        ModelNode& n = model.nodes[i++];
        n.name = json_value_string(node, "name", std::string());
        if (matrix_member(node)) {
            n.has_matrix = true;
            n.matrix = node_matrix(node);
            const glm::mat4& m = n.matrix;
            n.translation = glm::vec3(m[3]);
            glm::vec3 col[3] = {glm::vec3(m[0]), glm::vec3(m[1]), glm::vec3(m[2])};
            // The lengths of the three columns are the scale factors; dividing them out leaves the
            // rotation.
            glm::vec3 sc(glm::length(col[0]), glm::length(col[1]), glm::length(col[2]));
            // A negative determinant means a mirror, which no quaternion can express, so the flip
            // goes into the x scale. For the diagonal (2, -3, 1) the lengths are (2, 3, 1) and the
            // scale becomes (-2, 3, 1); the columns left over are (-1,0,0), (0,-1,0) and (0,0,1),
            // a half turn about z.
            if (glm::determinant(glm::mat3(col[0], col[1], col[2])) < 0.0f) sc.x = -sc.x;
            // A column of zero length is left alone, as dividing by its zero scale would give NaN.
            for (int k = 0; k < 3; ++k)
                if (sc[k] != 0.0f) col[k] /= sc[k];
            n.rotation = unit_or_identity(glm::quat_cast(glm::mat3(col[0], col[1], col[2])));
            n.scale = sc;
        } else {
            if (const Json* v = sized_member(node, "translation", 3)) n.translation = read_vec3(*v);
            if (const Json* v = sized_member(node, "scale", 3)) n.scale = read_vec3(*v);
            if (const Json* v = sized_member(node, "rotation", 4))
                n.rotation = unit_or_identity(read_quat(*v));
        }
        // The rest pose is copied last, so it holds the decomposed and normalised values, not the
        // raw ones.
        n.rest_translation = n.translation;
        n.rest_rotation = n.rotation;
        n.rest_scale = n.scale;
    });
    const size_t count = model.nodes.size();
    size_t parent = 0;
    json_walk(nodes, [&](const Json& node) {
        json_walk(json_value(node, "children", json_empty_array()), [&](const Json& c) {
            if (!c.is_number()) (void)c.get<double>();  // the library's type error
            const int child = json_int(c);
            // Children out of range and a node listing itself are ignored, and the first parent to
            // claim a child keeps it: if nodes 1 and 2 both list node 4, its parent is 1. The
            // walk, by contrast, visits such a node under both.
            if (child >= 0 && static_cast<size_t>(child) < count &&
                static_cast<size_t>(child) != parent && model.nodes[size_t(child)].parent < 0)
                model.nodes[size_t(child)].parent = static_cast<int>(parent);
        });
        ++parent;
    });
}

// Depth first: a node's own parts are made before its children are visited. `walk.on_path` must
// already have one entry per node, and `walk` is shared by the whole recursion, so its limits
// count work over all branches.
void visit_gltf_node(Model& model, Gltf& gltf, int node, const glm::mat4& parent, int depth,
                     GltfMeshCache& meshes, GltfImageCache& images, GltfWalk& walk) {
    const Json& nodes = gltf_collection(gltf, "nodes");
    if (depth > 64 || !json_valid_index(nodes, node)) return;
    // Neither the depth limit nor the cycle check bounds a graph that shares nodes. If each node
    // lists the next one twice, the node 20 levels down is reached 2^20 times, 1048576 visits,
    // without any cycle.
    if (walk.visits >= walk.max_visits || model.parts.size() >= walk.max_parts) {
        if (!walk.cap_reported)
            model.diagnostics.push_back("glTF node graph shares nodes too often: the walk "
                                        "stopped after " +
                                        std::to_string(walk.visits) + " visits");
        walk.cap_reported = true;
        return;
    }
    ++walk.visits;
    const Json& n = json_item(nodes, node);
    const glm::mat4 world = parent * node_matrix(n);
    if (!n.is_object()) return;

    if (n.contains("mesh")) {
        const int mesh = json_int(n["mesh"]);
        const Json& all = gltf_collection(gltf, "meshes");
        if (json_valid_index(all, mesh)) {
            int i = 0;
            json_walk(json_value(json_item(all, mesh), "primitives", json_empty_array()),
                      [&](const Json& primitive) {
                          // Asked again for every primitive, because make_part itself can add the
                          // last allowed part or use up the budget. The counter below advances
                          // even for skipped primitives, so `i` stays the position in the file
                          // that caches and reports rely on.
                          if (model.parts.size() < walk.max_parts && gltf.over_budget.empty() &&
                              !load_stop_requested())
                              make_part(model, gltf, n, node, mesh, i, primitive, world, meshes,
                                        images, walk);
                          ++i;
                      });
        }
    }
    if (n.contains("children")) {
        // Marked only while its children are walked and cleared afterwards. A node reached by two
        // separate branches, 0 to 1 to 3 and 0 to 2 to 3, is thus visited twice and not mistaken
        // for a cycle.
        walk.on_path[size_t(node)] = true;
        json_walk(n["children"], [&](const Json& c) {
            const int child = json_int(c);
            if (child >= 0 && static_cast<size_t>(child) < walk.on_path.size() &&
                walk.on_path[size_t(child)]) {
                // A cycle: the node is its own ancestor.
                if (!walk.cycle_reported)
                    model.diagnostics.push_back("glTF node " + std::to_string(node) +
                                                " lists its ancestor " + std::to_string(child) +
                                                " among its children");
                walk.cycle_reported = true;
                // Skips just this child; its siblings are still visited.
                return;
            }
            visit_gltf_node(model, gltf, child, world, depth + 1, meshes, images, walk);
        });
        walk.on_path[size_t(node)] = false;
    }
}

// Locates the accessors, charges the budget, gathers vertices, reads indices, fills `skin`, adds
// missing normals and creates the mesh, in that order. The mesh joins model.meshes only at the
// end, so a refusal leaves no partial mesh in the model. With `skin` given, the caller must have
// found JOINTS_0 and WEIGHTS_0: they are looked up below without a check.
Mesh* build_gltf_primitive(Model& model, Gltf& gltf, const Json& primitive, SkinAttributes* skin,
                           std::string& reason) {
    // Why no mesh was made; a reason with a message of its own has set it as the last error.
    auto refuse = [&reason](std::string why) -> Mesh* {
        reason = std::move(why);
        return nullptr;
    };
    // For faults found in this function. Where a called function has already set the error, use
    // refuse(last_error()) instead, which keeps its message.
    auto fail = [&refuse](const char* message) {
        set_error(message);
        return refuse(message);
    };
    const int mode = json_value_int(primitive, "mode", 4);
    // In glTF mode 4 is a triangle list, and it is also the default when the member is absent.
    if (mode != 4) return refuse("unsupported mode " + std::to_string(mode) + " (only triangles)");
    if (!primitive.contains("attributes")) return refuse("no attributes");
    const Json& attributes = primitive["attributes"];
    if (!attributes.is_object() || !attributes.contains("POSITION"))
        return refuse("no POSITION attribute");

    // Each vertex is gathered from the accessors where they lie: no copy of an attribute on
    // the way.
    GltfAccessorView pos;
    if (!gltf_accessor_view(gltf, json_int(attributes["POSITION"]), pos))
        return refuse(last_error());
    if (pos.components != 3)
        return refuse("POSITION accessor has " + std::to_string(pos.components) +
                      " components, not 3");
    const size_t n = static_cast<size_t>(pos.count);

    GltfAccessorView nrm, uv, col, tan;
    if (!optional_attribute(gltf, attributes, "NORMAL", 3, 3, n, nrm,
                            "Invalid glTF NORMAL accessor") ||
        !optional_attribute(gltf, attributes, "TEXCOORD_0", 2, 2, n, uv,
                            "Invalid glTF TEXCOORD_0 accessor") ||
        !optional_attribute(gltf, attributes, "COLOR_0", 3, 4, n, col,
                            "Invalid glTF COLOR_0 accessor") ||
        !optional_attribute(gltf, attributes, "TANGENT", 4, 4, n, tan,
                            "Invalid glTF TANGENT accessor"))
        return refuse(last_error());
    const bool has_normal = nrm.components != 0;

    // What decoding will make is charged before it is made: shared or overlapping accessors can
    // declare far more vertices than the file holds bytes.
    auto charge = [&](uint64_t elements, uint64_t bytes_each) {
        std::string why;
        const uint64_t bytes =
            elements > UINT64_MAX / bytes_each ? UINT64_MAX : elements * bytes_each;
        // A product that would overflow was raised to UINT64_MAX above, so it cannot wrap round to
        // a small charge. Without a files object there is no limit. Setting over_budget stops
        // make_part from being called again and keeps this refusal out of the geometry cache.
        if (!gltf.files || gltf.files->charge(bytes, why)) return true;
        gltf.over_budget = "glTF model " + gltf.path +
                           ": its decoded vertices and indices would exceed the load's limit of " +
                           std::to_string(gltf.files->budget()) + " bytes";
        reason = gltf.over_budget;
        return false;
    };
    // The two skin vectors add 16 bytes each per vertex, so 1000 skinned vertices are charged
    // 32000 bytes on top of their Vertex3D size.
    if (!charge(n, sizeof(Vertex3D) + (skin ? sizeof(glm::uvec4) + sizeof(glm::vec4) : 0)))
        return nullptr;

    // Built one by one: value-initialising n vertices first copies a default vertex into
    // each, a second pass over the whole array.
    std::vector<Vertex3D> vertices;
    // Reserving first gives the advice below real memory to refer to, and keeps emplace_back from
    // moving the vertices out of it.
    vertices.reserve(n);
    advise_huge_pages(vertices.data(), n * sizeof(Vertex3D));
    for (size_t i = 0; i < n; ++i) {
        Vertex3D& v = vertices.emplace_back();
        read_accessor_element(pos, i, v.position);
        if (has_normal) read_accessor_element(nrm, i, v.normal);
        if (uv.components) read_accessor_element(uv, i, v.uv);
        // A three-component colour writes only the first three floats; the fourth keeps the value
        // a new Vertex3D has.
        if (col.components) read_accessor_element(col, i, v.colour);
        if (tan.components) read_accessor_element(tan, i, v.tangent);
    }

    std::vector<uint32_t> indices;
    if (primitive.contains("indices")) {
        const Json& accessors = gltf_collection(gltf, "accessors");
        const int idx = json_int(primitive["indices"]);
        if (!json_valid_index(accessors, idx)) return fail("glTF index accessor is out of range");
        const Json& a = json_item(accessors, idx);
        const int type = json_value_int(a, "componentType", 0);
        // The glTF codes for unsigned byte, unsigned short and unsigned int. Normalised values are
        // refused because they would be fractions, not vertex numbers.
        if ((type != 5121 && type != 5123 && type != 5125) ||
            json_value_string(a, "type", std::string()) != "SCALAR" ||
            json_value_bool(a, "normalized", false))
            return fail("Invalid glTF index accessor type");
        // Integer components only (checked above), so every value is whole and not negative.
        GltfAccessorView view;
        if (!gltf_accessor_view(gltf, idx, view)) return refuse(last_error());
        if (view.components != 1) return refuse("index accessor is not SCALAR");
        if (!charge(view.count, sizeof(uint32_t))) return nullptr;
        read_accessor_indices(view, indices);
        for (uint32_t v : indices) {
            // With 4 vertices, 0 to 3 pass and 4 fails. This must come before normals are
            // generated, which uses the indices to find vertices.
            if (v >= n) return fail("glTF index is out of range");
        }
    } else {
        if (!charge(n, sizeof(uint32_t))) return nullptr;
        indices.reserve(n);
        advise_huge_pages(indices.data(), n * sizeof(uint32_t));
        // Without an index accessor the vertices are numbered in order, 0, 1, 2 and so on, so the
        // steps below deal with indexed triangles only.
        for (size_t i = 0; i < n; ++i) indices.push_back(static_cast<uint32_t>(i));
    }
    // Seven indices fail here. Zero indices pass, as 0 % 3 is 0, and are caught by the next line,
    // which gives a reason without setting the last error.
    if (indices.size() % 3 != 0) return fail("glTF triangle primitive has an incomplete triangle");
    if (indices.empty()) return refuse("no triangles");

    if (skin) {
        std::vector<double> j;  // doubles: joint numbers past 2^24 must not round
        std::vector<float> w;
        int jc = 0, wc = 0;
        if (!read_accessor(gltf, json_int(attributes["JOINTS_0"]), j, jc) || jc != 4 ||
            j.size() != n * 4 ||
            !read_accessor_values(gltf, json_int(attributes["WEIGHTS_0"]), w, wc) || wc != 4 ||
            w.size() != n * 4)
            return fail("Invalid glTF JOINTS_0 or WEIGHTS_0 accessor");
        skin->joints.resize(n);
        skin->weights.resize(n);
        for (size_t i = 0; i < n; ++i) {
            glm::vec4 wt(0.0f);
            for (int k = 0; k < 4; ++k) {
                // The negated comparison below turns NaN into joint 0 along with negative numbers;
                // converting either to an unsigned integer would be undefined.
                const double jv = std::trunc(j[i * 4 + size_t(k)]);
                // Saturated: a huge joint value stays out of range instead of wrapping.
                skin->joints[i][k] = !(jv >= 0.0)         ? 0u
                                     : jv >= 4294967295.0 ? UINT32_MAX
                                                          : static_cast<uint32_t>(jv);
                const float fw = w[i * 4 + size_t(k)];
                // Negative and NaN weights become 0, so neither can spoil the sum.
                wt[k] = fw > 0.0f ? fw : 0.0f;
            }
            const float sum = wt[0] + wt[1] + wt[2] + wt[3];
            // Scales the weights to add up to 1: (2, 1, 1, 0) becomes (0.5, 0.25, 0.25, 0). A
            // vertex with no positive weight keeps four zeros, which avoids dividing by zero.
            skin->weights[i] = sum > 0.0f ? wt / sum : glm::vec4(0.0f);
        }
    }

    // Has to run before the vectors are moved into the mesh, and after the checks that every index
    // is in range and the triangles are complete.
    if (!has_normal) generate_missing_normals(vertices, indices, std::vector<bool>());

    const bool retained = mesh_cpu_data_retained();
    if (skin) set_mesh_cpu_data_retained(true);  // skinning rewrites from the CPU copy
    Mesh* mesh = create_mesh_from(std::move(vertices), std::move(indices));
    // The setting outlives this call, so it is put back before the null check: a failed creation
    // must not leave retention switched on for later meshes.
    set_mesh_cpu_data_retained(retained);
    if (!mesh) return refuse(last_error());
    model.meshes.push_back(mesh);
    return mesh;
}

// Each image number is tried once per cache. A failure is stored as null, so later materials
// naming it get null without another decode or diagnostic.
Bitmap* load_gltf_image(Model& model, Gltf& gltf, int image, GltfImageCache& images) {
    auto cached = images.find(image);
    if (cached != images.end()) return cached->second;
    Bitmap* b = nullptr;
    std::string reason;  // why the image cannot be used; said once, as the cache asks once
    const Json& all = gltf_collection(gltf, "images");
    if (!json_valid_index(all, image) || !json_item(all, image).is_object()) {
        reason = "no such image";
    } else {
        const Json& img = json_item(all, image);
        // A uri takes precedence over a bufferView when both are present. One that is not a string
        // raises the JSON library's type error.
        if (img.contains("uri")) {
            std::string source, why;
            if (SharedBytes bytes = load_uri(gltf, img["uri"].get<std::string>(), source, why)) {
                if (!(b = load_bitmap_from_memory(bytes->data(), bytes->size())))
                    reason = last_error();
            } else {
                reason = source + ": " + why;
            }
        } else if (img.contains("bufferView")) {
            const Json& views = gltf_collection(gltf, "bufferViews");
            const int vi = json_int(img["bufferView"]);
            if (!json_valid_index(views, vi)) {
                reason = "bufferView " + std::to_string(vi) + " does not exist";
            } else {
                const Json& view = json_item(views, vi);
                const int buffer = json_value_int(view, "buffer", -1);
                if (buffer < 0 || static_cast<size_t>(buffer) >= gltf.buffers.size()) {
                    reason = "bufferView " + std::to_string(vi) + " names no buffer";
                } else {
                    const GltfBuffer& bytes = gltf.buffers[size_t(buffer)];
                    const uint64_t offset = json_value_u32(view, "byteOffset", 0);
                    const uint64_t length = json_value_u32(view, "byteLength", 0);
                    // Subtracting instead of adding offset and length means nothing can wrap, and
                    // the first test keeps the subtraction from going below zero. In a buffer of
                    // 100 bytes, offset 90 with length 20 is refused, since only 10 bytes remain.
                    if (offset > bytes.size || bytes.size - offset < length)
                        reason = "bufferView " + std::to_string(vi) + " lies past its buffer";
                    else if (!(b = load_bitmap_from_memory(bytes.data + offset, length)))
                        reason = last_error();
                }
            }
        } else {
            reason = "neither uri nor bufferView";
        }
    }
    if (b) {
        // Set once, on the bitmap that every material naming this image will share.
        b->mipmaps = 1;
        b->anisotropy = 16.0f;
        model.textures.push_back(b);
    } else {
        model.diagnostics.push_back("glTF image " + std::to_string(image) + " not used: " + reason);
    }
    images.emplace(image, b);
    return b;
}

}  // namespace tv::detail
