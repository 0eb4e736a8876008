// gltf_loader.h: the glTF reader's document record, JSON reading helpers and steps.
#pragma once

#include "assets/model3d.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tv::detail {

using Json = nlohmann::json;

// One buffer's bytes: owned (a URI's) or borrowed from the GLB file, which outlives the load.
struct GltfBuffer {
    std::shared_ptr<const std::vector<uint8_t>> owner;
    const uint8_t* data = nullptr;
    size_t size = 0;
    static GltfBuffer owning(std::vector<uint8_t> bytes) {
        return shared(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
    }
    // Bytes that other buffers naming the same file share.
    static GltfBuffer shared(std::shared_ptr<const std::vector<uint8_t>> kept) {
        GltfBuffer b;
        b.data = kept->data();
        b.size = kept->size();
        b.owner = std::move(kept);
        return b;
    }
};

class LoadFiles;

// The document being read; one per load.
struct Gltf {
    Json document;
    std::string path;  // as given to the loader; file references resolve beside it
    std::filesystem::path base_directory;
    // One entry per "buffers" entry. Buffers without a URI all see the one binary chunk in
    // place instead of each holding a copy: a container listing it many times cannot
    // multiply its size.
    std::vector<GltfBuffer> buffers;
    // What the load reads through URIs: each file once, all under one budget. The vertices and
    // indices the primitives decode are charged to the same budget.
    LoadFiles* files = nullptr;
    // Set when decoding would pass that budget: the load then fails with this message.
    std::string over_budget;
};

// The accessors a primitive's mesh is built from (mode, POSITION, NORMAL, TEXCOORD_0, COLOR_0,
// TANGENT, indices; -1 where absent).
using GltfGeometryKey = std::array<int64_t, 7>;

// Meshes built so far, by (mesh index, primitive position), and by the accessors they were
// decoded from: primitives of different meshes that name the same accessors share one mesh, so
// an accessor shared by many primitives is decoded once. Null entries (with the reason) too.
struct GltfMeshCache {
    std::map<std::pair<int, int>, Mesh*> primitives;
    std::map<GltfGeometryKey, std::pair<Mesh*, std::string>> geometry;
};
using GltfImageCache = std::map<int, Bitmap*>;

// Per-load bookkeeping of the node walk: the nodes on the current path (a child already on it
// is a cycle) and the total work done, which a graph sharing nodes many times could blow up.
struct GltfWalk {
    std::vector<bool> on_path;
    uint64_t visits = 0;
    uint64_t max_visits = 0;
    uint64_t max_parts = 0;
    bool cycle_reported = false;
    bool cap_reported = false;
    std::string first_dropped;  // the first primitive that made no part, and why
};

struct SkinAttributes {
    std::vector<glm::uvec4> joints;
    std::vector<glm::vec4> weights;
};

// JSON reading. Every number is read as a double, range-checked, then converted, so that
// out-of-range values saturate instead of being converted undefinedly; a wrong kind of value
// raises the JSON library's own type error.
size_t json_count(const Json& v);  // array or object size; 0 for null; 1 otherwise
bool json_valid_index(const Json& collection, int64_t index);
const Json& json_item(const Json& collection, int64_t index);  // positional; throws for objects
int json_int(const Json& v);                                   // saturates to the int range
uint32_t json_u32(const Json& v);                              // negative or too large: UINT32_MAX
uint64_t json_u64(const Json& v);                              // negative or too large: UINT64_MAX
double json_double(const Json& v);
int json_value_int(const Json& obj, const char* key, int fallback);
uint32_t json_value_u32(const Json& obj, const char* key, uint32_t fallback);
double json_value_double(const Json& obj, const char* key, double fallback);
bool json_value_bool(const Json& obj, const char* key, bool fallback);
std::string json_value_string(const Json& obj, const char* key, const std::string& fallback);
// The member, or `fallback` itself: pass a long-lived fallback such as the two below.
const Json& json_value(const Json& obj, const char* key, const Json& fallback);
const Json& json_empty_object();
const Json& json_empty_array();
// Elements of an array, member values of an object in key order, nothing for null, else the
// value itself.
template <class F> void json_walk(const Json& v, F&& f) {
    if (v.is_null()) return;
    if (v.is_array() || v.is_object()) {
        for (const Json& e : v) f(e);
        return;
    }
    f(v);
}
// document.value(name, []) for the top-level collections.
const Json& gltf_collection(const Gltf& gltf, const char* name);

// The bytes a URI names: a data: URI decoded (at most max_data_uri_bytes) or a file read through
// the load's files. Null with `source` (the file, or "data: URI") and a short `reason`.
std::shared_ptr<const std::vector<uint8_t>> load_uri(const Gltf& gltf, const std::string& uri,
                                                     std::string& source, std::string& reason);

// An accessor's elements where they lie in their buffer, after every layout and range check.
struct GltfAccessorView {
    const uint8_t* base = nullptr;  // the first element
    uint64_t count = 0;
    int components = 0;
    int component_type = 0;
    uint64_t stride = 0;
    bool normalized = false;
};
// The checks and messages of read_accessor; `view.components` is set even when they fail.
bool gltf_accessor_view(const Gltf& gltf, int accessor, GltfAccessorView& view);
// Element `i`'s values converted as read_accessor converts them, narrowed to float.
void read_converted_element(const GltfAccessorView& view, uint64_t i, float* out);
inline void read_accessor_element(const GltfAccessorView& view, uint64_t i, float* out) {
    if (view.component_type != 5126) return read_converted_element(view, i, out);
    // Floats are copied as they are (little-endian host): the common sizes with a constant
    // length, since this runs for every attribute of every vertex.
    const uint8_t* e = view.base + i * view.stride;
    switch (view.components) {
    case 2:
        std::memcpy(out, e, 8);
        break;
    case 3:
        std::memcpy(out, e, 12);
        break;
    case 4:
        std::memcpy(out, e, 16);
        break;
    default:
        std::memcpy(out, e, size_t(view.components) * 4);
        break;
    }
}
// An index accessor's values (integer components only) as 32-bit indices.
void read_accessor_indices(const GltfAccessorView& view, std::vector<uint32_t>& indices);
bool read_accessor(const Gltf& gltf, int accessor, std::vector<double>& values, int& components);
// The same checks and values, narrowed to float or (for integer components) uint32_t.
template <class Out>
bool read_accessor_values(const Gltf& gltf, int accessor, std::vector<Out>& values,
                          int& components);

glm::mat4 node_matrix(const Json& node);
void build_gltf_nodes(Model& model, const Gltf& gltf);
void visit_gltf_node(Model& model, Gltf& gltf, int node, const glm::mat4& parent, int depth,
                     GltfMeshCache& meshes, GltfImageCache& images, GltfWalk& walk);
// Null with `reason` set when the primitive makes no mesh.
Mesh* build_gltf_primitive(Model& model, Gltf& gltf, const Json& primitive, SkinAttributes* skin,
                           std::string& reason);
Bitmap* load_gltf_image(Model& model, Gltf& gltf, int image, GltfImageCache& images);

void load_gltf_skins(Model& model, const Gltf& gltf);
void load_gltf_clips(Model& model, const Gltf& gltf);

// The whole loader on bytes already read; `path` names them for references and messages. URIs
// are read through `files` (a budget of its own when null).
Model* load_gltf_from_memory(const std::vector<uint8_t>& bytes, const std::string& path,
                             LoadFiles* files = nullptr);

}  // namespace tv::detail
