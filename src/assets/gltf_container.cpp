// gltf_container.cpp: the glTF loader's steps, the GLB container, buffers, URIs and accessors.
#include "assets/file_ref.h"
#include "assets/gltf_loader.h"
#include "assets/model_clips.h"
#include "assets/obj_loader.h"

#include "core/bytes.h"
#include "core/error_internal.h"
#include "core/load_stop.h"
#include "core/loader_guard.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace tv {
namespace detail {
namespace {

// Loads a glTF or GLB file into a Model. The container step finds the JSON and the binary chunk;
// the document step then checks the version, fills the buffers, builds nodes and skins, walks the
// scene and reads the clips, in an order where later steps index what earlier ones filled.
// Accessors pass through gltf_accessor_view, which checks the bounds once so the element readers
// need no checks of their own. JSON type errors travel as exceptions and end as an error message
// and a null result.
constexpr uint32_t chunk_json = 0x4E4F534Au;
constexpr uint32_t chunk_bin = 0x004E4942u;

// Frees a partly built model on each early return and when an exception passes through; release()
// at the end of a good load hands it to the caller.
struct ModelDeleter {
    void operator()(Model* m) const { destroy_model(m); }
};
using ModelPtr = std::unique_ptr<Model, ModelDeleter>;

// Accepts the standard and the URL-safe alphabet together. Padding, white space and other
// characters give -1, which load_uri skips.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits must exist, so a '%' too near the end is copied as it stands, as is one
        // followed by anything but two hex digits. "a%20b" becomes "a b".
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Zero stands for an element type that is not read, MAT2 and MAT3 among them; gltf_accessor_view
// then refuses the accessor.
int component_count(const std::string& type) {
    if (type == "SCALAR") return 1;
    if (type == "VEC2") return 2;
    if (type == "VEC3") return 3;
    if (type == "VEC4") return 4;
    if (type == "MAT4") return 16;
    return 0;
}

// Bytes per component by glTF's type codes: signed and unsigned bytes, signed and unsigned shorts,
// then unsigned int and float. Zero marks an unknown code.
uint32_t component_size(int type) {
    switch (type) {
    case 5120:
    case 5121:
        return 1;
    case 5122:
    case 5123:
        return 2;
    case 5125:
    case 5126:
        return 4;
    default:
        return 0;
    }
}

// One component as a double, scaled when normalized (never for 32-bit components).
template <class T> double component_value(const uint8_t* p, bool normalized) {
    T v;
    // Copied instead of dereferenced because the address need not be aligned for T: offsets are
    // checked within the buffer, not against the memory address.
    std::memcpy(&v, p, sizeof(T));  // little-endian host
    double d = static_cast<double>(v);
    if (normalized) {
        // Signed types have one more negative value than positive, so -128 / 127 would fall below
        // -1; -128 and -127 both give -1.
        if (std::is_same<T, int8_t>::value) d = std::max(d / 127.0, -1.0);
        if (std::is_same<T, uint8_t>::value) d = d / 255.0;
        if (std::is_same<T, int16_t>::value) d = std::max(d / 32767.0, -1.0);
        if (std::is_same<T, uint16_t>::value) d = d / 65535.0;
    }
    return d;
}

// Reads `count` elements of `components` values each, converting by the component type. The
// value is always formed as a double first, so a narrower output holds exactly the double
// narrowed.
template <class T, class Out>
void read_elements(const uint8_t* base, uint64_t count, int components, uint64_t stride,
                   bool normalized, Out* out) {
    if constexpr (std::is_same<T, Out>::value) {
        // component_value never scales a float or a uint32_t, so copying them is right even when
        // normalized is set.
        if (!normalized || std::is_floating_point<T>::value || std::is_same<T, uint32_t>::value) {
            // Same type in and out: plain copies (little-endian host), whole when packed.
            const size_t element = sizeof(T) * size_t(components);
            if (stride == element) {
                std::memcpy(out, base, size_t(count) * element);
            } else {
                // Interleaved data: only the element's own bytes are copied. A VEC3 of floats with
                // a stride of 32 copies 12 bytes and steps over the other 20.
                for (uint64_t i = 0; i < count; ++i)
                    std::memcpy(out + i * uint64_t(components), base + i * stride, element);
            }
            return;
        }
    }
    for (uint64_t i = 0; i < count; ++i) {
        // The source advances by the stride while the output is written without gaps.
        const uint8_t* e = base + i * stride;
        for (int j = 0; j < components; ++j)
            *out++ = static_cast<Out>(component_value<T>(e + size_t(j) * sizeof(T), normalized));
    }
}

template <class T> void read_one(const uint8_t* e, int components, bool normalized, float* out) {
    for (int j = 0; j < components; ++j)
        out[j] = static_cast<float>(component_value<T>(e + size_t(j) * sizeof(T), normalized));
}

// Roots: the default scene's nodes, or else every node that is nobody's child.
std::vector<int> gltf_roots(const Gltf& gltf) {
    std::vector<int> roots;
    const Json& scenes = gltf_collection(gltf, "scenes");
    const Json& nodes = gltf_collection(gltf, "nodes");
    // A document that names no default scene uses scene 0; only when that index is not valid are
    // the roots worked out from the child lists.
    const int scene = json_value_int(gltf.document, "scene", 0);
    if (json_valid_index(scenes, scene)) {
        json_walk(json_value(json_item(scenes, scene), "nodes", json_empty_array()),
                  [&](const Json& n) { roots.push_back(json_int(n)); });
        return roots;
    }
    const size_t count = json_count(nodes);
    std::vector<bool> child(count, false);
    json_walk(nodes, [&](const Json& node) {
        json_walk(json_value(node, "children", json_empty_array()), [&](const Json& c) {
            if (!c.is_number()) (void)c.get<double>();  // the library's type error
            const int i = json_int(c);
            if (i >= 0 && static_cast<size_t>(i) < count) child[static_cast<size_t>(i)] = true;
        });
    });
    // A node that lists itself, or sits in a closed ring, is somebody's child and so does not
    // become a root here.
    for (size_t i = 0; i < count; ++i)
        if (!child[i]) roots.push_back(static_cast<int>(i));
    return roots;
}

// Parts a strict tree would make: every node's mesh, once. The walk may do a few times that
// (nodes shared by several parents) but no more.
uint64_t tree_part_count(const Gltf& gltf) {
    const Json& meshes = gltf_collection(gltf, "meshes");
    uint64_t parts = 0;
    json_walk(gltf_collection(gltf, "nodes"), [&](const Json& node) {
        // This count only sets a limit for the walk, so malformed entries are passed over here
        // instead of raising a type error.
        if (!node.is_object()) return;
        auto m = node.find("mesh");
        if (m == node.end() || !m->is_number()) return;
        const int index = json_int(*m);
        // json_valid_index also accepts positions in an object, where access by number would
        // throw, hence the separate array test.
        if (!json_valid_index(meshes, index) || !meshes.is_array()) return;
        const Json& mesh = meshes[static_cast<size_t>(index)];
        if (!mesh.is_object()) return;
        auto p = mesh.find("primitives");
        parts += p == mesh.end() ? 0 : json_count(*p);
    });
    return parts;
}

// A version of 1 or 1.x, as text or, as some glTF 1.0 writers gave it, as a number.
bool states_version_one(const Json& asset) {
    if (!asset.is_object()) return false;
    const auto v = asset.find("version");
    if (v == asset.end()) return false;
    if (v->is_number()) return v->get<double>() >= 1 && v->get<double>() < 2;
    if (!v->is_string()) return false;
    const std::string& text = v->get_ref<const std::string&>();
    // The dot is part of the prefix, so "1.0" matches and "10.0" does not.
    return text == "1" || text.rfind("1.", 0) == 0;
}

// Appends to gltf.buffers and returns a model the caller owns, or null with the error set. The
// binary chunk is not copied, so the bytes it points into must outlive the call.
Model* load_gltf_document(Gltf& gltf, const GltfBuffer& bin) {
    ModelPtr model(new Model);
    try {
        // Version, read before anything else: a glTF 1.0 file differs in most of what follows.
        const Json& asset = json_value(gltf.document, "asset", json_empty_object());
        const std::string named = gltf.path.empty() ? std::string() : ": " + gltf.path;
        // Tested first because a version written as a number would make the string read below
        // throw, and the user would see a type error instead of the real cause.
        if (states_version_one(asset)) {
            set_error("Only glTF 2.x is supported: glTF 1.0 is not read" + named);
            return nullptr;
        }
        const std::string version = json_value_string(asset, "version", std::string());
        // A missing version reads as empty and is refused; otherwise only the major digit counts,
        // so "2.1" is accepted.
        if (version.empty() || version[0] != '2') {
            set_error("Only glTF 2.x is supported" + named);
            return nullptr;
        }
        // Buffers.
        bool failed = false;
        std::string why;
        json_walk(gltf_collection(gltf, "buffers"), [&](const Json& b) {
            // After a failure the remaining entries do nothing, which keeps the first buffer's
            // reason.
            if (failed) return;
            if (b.is_object() && b.contains("uri")) {
                const Json& uri = b["uri"];
                if (!uri.is_string()) (void)uri.get<std::string>();  // the library's type error
                std::string source, reason;
                SharedBytes bytes =
                    load_uri(gltf, uri.get_ref<const std::string&>(), source, reason);
                if (!bytes) {
                    failed = true;
                    // Each earlier entry added exactly one buffer, so the current size is the
                    // index of the one that failed.
                    why = " " + std::to_string(gltf.buffers.size()) + ": " + source + ": " + reason;
                    return;
                }
                gltf.buffers.push_back(GltfBuffer::shared(std::move(bytes)));
            } else {
                // A buffer without a URI stands for the GLB's binary chunk. It is pushed even when
                // there is no such chunk, so that buffer indices keep matching the document.
                gltf.buffers.push_back(bin);
            }
        });
        if (failed) {
            set_error("Unable to load glTF buffer" + why);
            return nullptr;
        }

        const std::vector<int> roots = gltf_roots(gltf);
        // Nodes come before skins, since joints are checked against model->nodes.
        build_gltf_nodes(*model, gltf);
        load_gltf_skins(*model, gltf);

        GltfMeshCache mesh_cache;
        GltfImageCache image_cache;
        GltfWalk walk;
        walk.on_path.assign(model->nodes.size(), false);
        // Nodes shared by several parents are visited once per path, which can double at each
        // level: 30 levels that each list the next node twice would make about a billion visits.
        // Ten nodes allow 104.
        walk.max_visits = 4 * uint64_t{model->nodes.size()} + 64;
        // The same kind of limit for parts: 25 parts in a strict tree allow 164.
        walk.max_parts = 4 * tree_part_count(gltf) + 64;
        for (int root : roots)
            visit_gltf_node(*model, gltf, root, glm::mat4(1.0f), 0, mesh_cache, image_cache, walk);
        // A stop can leave the walk incomplete, so the model is dropped instead of being returned
        // with parts absent.
        if (load_stop_requested()) {
            set_error(load_stopped_text);
            return nullptr;
        }

        // Tested before the empty-model case below, so a load that ran out of budget reports that
        // and not a lack of meshes.
        if (!gltf.over_budget.empty()) {
            set_error(gltf.over_budget);
            return nullptr;
        }
        load_gltf_clips(*model, gltf);

        if (!model->skin_bindings.empty()) {
            skin_model_parts(*model);  // the rest pose: no clip plays yet
            // Skinned parts are bounded by their vertices as posed just above, so this loop has to
            // follow skin_model_parts().
            for (const ModelSkinBinding& b : model->skin_bindings) {
                if (b.skinned_vertices.empty()) continue;
                if (b.part < 0 || static_cast<size_t>(b.part) >= model->parts.size()) continue;
                ModelPart& part = model->parts[static_cast<size_t>(b.part)];
                for (const Vertex3D& v : b.skinned_vertices) {
                    const glm::vec3 p(v.position[0], v.position[1], v.position[2]);
                    // The first vertex seeds both corners; starting from zero would pull the
                    // origin into the box. Bounds that already exist are only widened.
                    if (!part.has_bounds) {
                        part.bounds_min = part.bounds_max = p;
                        part.has_bounds = true;
                    } else {
                        part.bounds_min = glm::min(part.bounds_min, p);
                        part.bounds_max = glm::max(part.bounds_max, p);
                    }
                }
            }
        }

        if (model->parts.empty()) {
            // The first primitive that was dropped tells the user most.
            std::string message = "glTF file contains no drawable triangle meshes";
            if (!walk.first_dropped.empty()) message += ": " + walk.first_dropped;
            set_error(message);
            return nullptr;
        }
    } catch (const Json::exception& e) {
        // Only the JSON library's exceptions end here; others pass to the caller, with the model
        // freed on the way.
        set_error(std::string("Invalid glTF data: ") + e.what());
        return nullptr;
    }
    return model.release();
}

}  // namespace

// A lone value counts as one item and null as none, so callers can ask for a count without
// checking the type first.
size_t json_count(const Json& v) {
    if (v.is_array() || v.is_object()) return v.size();
    return v.is_null() ? 0 : 1;
}

// The sign is tested before the cast, which would turn -1 into a huge number. An index can be
// valid for an object or a lone value too, and json_item then throws.
bool json_valid_index(const Json& collection, int64_t index) {
    return index >= 0 && static_cast<uint64_t>(index) < json_count(collection);
}

const Json& json_item(const Json& collection, int64_t index) {
    // Positional access on anything but an array raises the library's error.
    return collection[static_cast<size_t>(index)];
}

// Reads a number as an int, cutting fractions towards zero and clamping to the int range. A plain
// cast could turn 4294967296 into the valid index 0; clamped to INT_MAX, it fails the range checks
// instead.
int json_int(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        return u > uint64_t{INT_MAX} ? INT_MAX : static_cast<int>(u);
    }
    if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        return i > INT_MAX ? INT_MAX : i < INT_MIN ? INT_MIN : static_cast<int>(i);
    }
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        // The limits are tested before the cast, because converting a double outside the int range
        // is undefined.
        if (d >= double(INT_MAX)) return INT_MAX;
        if (!(d > double(INT_MIN))) return INT_MIN;  // NaN too
        return static_cast<int>(d);
    }
    return v.get<int>();  // not a number: the library's type error
}

// Negative numbers become UINT64_MAX instead of an error, so a negative offset or stride fails the
// layout checks that follow.
uint64_t json_u64(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        return i < 0 ? UINT64_MAX : static_cast<uint64_t>(i);
    }
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        // Compared with 2^64 itself, because UINT64_MAX has no exact double. The negated test also
        // catches NaN, while -0.5 has been cut to -0.0 and gives 0.
        if (!(d >= 0.0) || d >= 18446744073709551616.0) return UINT64_MAX;
        return static_cast<uint64_t>(d);
    }
    return v.get<uint64_t>();
}

// Clamps instead of wrapping: 4294967297 gives UINT32_MAX, not 1, and so does -1.
uint32_t json_u32(const Json& v) {
    const uint64_t u = json_u64(v);
    return u > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(u);
}

double json_double(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    return v.get<double>();
}

namespace {
// value() on anything but an object is the library's type error.
const Json* member(const Json& obj, const char* key) {
    // The call is made for its exception: past this line obj is an object. The pointer returned
    // below points into obj and lasts only while obj is unchanged.
    if (!obj.is_object()) (void)obj.value(key, 0);
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}
}  // namespace

// The fallback serves only an absent key. A member that is present with the wrong type, null
// included, throws instead.
int json_value_int(const Json& obj, const char* key, int fallback) {
    const Json* m = member(obj, key);
    return m ? json_int(*m) : fallback;
}

uint32_t json_value_u32(const Json& obj, const char* key, uint32_t fallback) {
    const Json* m = member(obj, key);
    return m ? json_u32(*m) : fallback;
}

double json_value_double(const Json& obj, const char* key, double fallback) {
    const Json* m = member(obj, key);
    return m ? json_double(*m) : fallback;
}

// Stricter than json_int, which takes a boolean as a number: here a number is a type error.
bool json_value_bool(const Json& obj, const char* key, bool fallback) {
    const Json* m = member(obj, key);
    return m ? m->get<bool>() : fallback;
}

std::string json_value_string(const Json& obj, const char* key, const std::string& fallback) {
    const Json* m = member(obj, key);
    return m ? m->get<std::string>() : fallback;
}

// Returns a reference and copies nothing, so the fallback must outlive the result. A temporary
// passed here would leave the reference dangling.
const Json& json_value(const Json& obj, const char* key, const Json& fallback) {
    const Json* m = member(obj, key);
    return m ? *m : fallback;
}

// One static object, so references to it stay valid after json_value returns.
const Json& json_empty_object() {
    static const Json empty = Json::object();
    return empty;
}

const Json& json_empty_array() {
    static const Json empty = Json::array();
    return empty;
}

// An absent collection reads as an empty array: walking it does nothing and no index into it is
// valid.
const Json& gltf_collection(const Gltf& gltf, const char* name) {
    return json_value(gltf.document, name, json_empty_array());
}

// Returns the bytes behind a URI, or null with a reason. The source text is filled in on failure
// too, because the caller's message names it.
SharedBytes load_uri(const Gltf& gltf, const std::string& uri, std::string& source,
                     std::string& reason) {
    if (uri.compare(0, 5, "data:") == 0) {
        source = "data: URI";
        const size_t comma = uri.find(',');
        if (comma == std::string::npos) {
            reason = "no ',' before the payload";
            return nullptr;
        }
        std::vector<uint8_t> out;
        // At most three bytes per four characters; never more than the cap is set aside.
        out.reserve(static_cast<size_t>(
            std::min<uint64_t>((uri.size() - comma) / 4 * 3 + 3, max_data_uri_bytes)));
        uint32_t acc = 0;
        int bits = 0;
        for (size_t i = comma + 1; i < uri.size(); ++i) {
            const int v = base64_value(uri[i]);
            if (v < 0) continue;
            // The accumulator takes six bits a character and gives up a byte once eight are
            // waiting. For "TWFu", T and W are 19 and 22: 19 * 64 + 22 = 1238 in 12 bits, and 1238
            // >> 4 = 77, the letter M, with four bits kept for the next byte. Fewer than eight
            // bits left at the end are dropped, so padding is not needed.
            acc = (acc << 6 | uint32_t(v)) & 0xffffffu;
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                // Tested before the push, so the output never grows past the cap.
                if (out.size() == max_data_uri_bytes) {
                    reason =
                        "decodes to more than " + std::to_string(max_data_uri_bytes) + " bytes";
                    return nullptr;
                }
                out.push_back(static_cast<uint8_t>(acc >> bits));
            }
        }
        // Decoded bytes do not enter the LoadFiles map, so they are charged here, once for each
        // time the URI is decoded.
        if (gltf.files && !gltf.files->charge(out.size(), reason)) return nullptr;
        return std::make_shared<const std::vector<uint8_t>>(std::move(out));
    }
    // Files go through the one rule for references inside model files: beside the glTF file,
    // regular files only, size-capped, each read once per load.
    std::filesystem::path resolved;
    SharedBytes bytes;
    if (gltf.files) {
        // File names are escaped in URIs: "my%20mesh.bin" opens "my mesh.bin". An escaped NUL is
        // decoded here and then refused when the reference is resolved.
        bytes = gltf.files->read(gltf.path, percent_decode(uri), resolved, reason);
    } else {
        // Without a shared LoadFiles the budget and the read-once rule cover this one reference
        // only.
        LoadFiles own(gltf.path);
        bytes = own.read(gltf.path, percent_decode(uri), resolved, reason);
    }
    // The path is empty when the reference was refused before it could be resolved; the message
    // then shows the URI's own text.
    source = resolved.empty() ? "\"" + percent_decode(uri) + "\"" : resolved.string();
    return bytes;
}

// Checks an accessor and describes it as a base pointer, a count and a stride. On success, element
// i lies inside its buffer for each i below the count, and the element readers rely on that. On
// failure the error is set and only the component count may have been written.
bool gltf_accessor_view(const Gltf& gltf, int accessor, GltfAccessorView& out) {
    const Json& accessors = gltf_collection(gltf, "accessors");
    if (!json_valid_index(accessors, accessor)) {
        set_error("glTF accessor index is out of range");
        return false;
    }
    const Json& a = json_item(accessors, accessor);
    const int components = component_count(json_value_string(a, "type", std::string()));
    // Written before the checks, so the caller learns the element width even when a later one
    // fails.
    out.components = components;
    const int type = json_value_int(a, "componentType", 0);
    const Json* count_member = member(a, "count");
    const uint64_t count = count_member ? json_u32(*count_member) : 0;
    const bool normalized = json_value_bool(a, "normalized", false);
    const uint32_t csize = component_size(type);
    if (csize == 0 || components == 0) {
        set_error("Unsupported glTF accessor type");
        return false;
    }
    if (a.contains("sparse")) {
        set_error("Sparse glTF accessors are not supported");
        return false;
    }
    if (!a.contains("bufferView")) {
        set_error("glTF accessor has no bufferView");
        return false;
    }
    const Json& views = gltf_collection(gltf, "bufferViews");
    const int view_index = json_int(a["bufferView"]);
    if (!json_valid_index(views, view_index)) {
        set_error("glTF bufferView index is out of range");
        return false;
    }
    const Json& view = json_item(views, view_index);
    const int buffer = json_value_int(view, "buffer", -1);
    if (buffer < 0 || static_cast<size_t>(buffer) >= gltf.buffers.size()) {
        set_error("glTF buffer index is out of range");
        return false;
    }
    const GltfBuffer& bytes = gltf.buffers[static_cast<size_t>(buffer)];
    // Every offset in 64 bits: the 32-bit sums could wrap.
    const uint64_t view_offset = json_value_u32(view, "byteOffset", 0);
    const uint64_t view_length = json_value_u32(view, "byteLength", 0);
    const uint64_t accessor_offset = json_value_u32(a, "byteOffset", 0);
    const uint64_t element = uint64_t{csize} * uint64_t(components);
    const Json* stride_member = member(view, "byteStride");
    // Without byteStride the elements are packed. An explicit 0 is not read as packed; it fails
    // the layout test below.
    const uint64_t stride = stride_member ? json_u64(*stride_member) : element;
    const uint64_t size = bytes.size;
    // The order matters: each subtraction is reached only after the comparison that keeps it from
    // going below zero. A stated stride must also hold a whole element and be a multiple of 4 from
    // 4 to 252.
    if (size < view_offset || size - view_offset < view_length || view_length < accessor_offset ||
        view_offset % csize != 0 || accessor_offset % csize != 0 || stride < element ||
        (stride_member && (stride < 4 || stride > 252 || stride % 4 != 0))) {
        set_error("Invalid glTF bufferView or accessor layout");
        return false;
    }
    // The last element needs its own bytes but no padding after it. With 12-byte elements, a
    // stride of 16 and 60 bytes, (60 - 12) / 16 = 3, so a count of 4 fits and 5 does not. Dividing
    // avoids a product that could overflow.
    if (count > 0 && (view_length - accessor_offset < element ||
                      (view_length - accessor_offset - element) / stride < count - 1)) {
        set_error("glTF accessor reads past the end of its bufferView");
        return false;
    }
    // Points into the buffer and owns nothing, so the view is valid only while gltf.buffers keeps
    // those bytes.
    out.base = bytes.data + view_offset + accessor_offset;
    out.count = count;
    out.component_type = type;
    out.stride = stride;
    // 32-bit components are never scaled.
    out.normalized = normalized && csize < 4;
    return true;
}

// Reads one element as floats. There is no check here: i must be below view.count, and out needs
// room for view.components floats, up to 16.
void read_converted_element(const GltfAccessorView& view, uint64_t i, float* out) {
    const uint8_t* e = view.base + i * view.stride;
    switch (view.component_type) {
    case 5120:
        read_one<int8_t>(e, view.components, view.normalized, out);
        break;
    case 5121:
        read_one<uint8_t>(e, view.components, view.normalized, out);
        break;
    case 5122:
        read_one<int16_t>(e, view.components, view.normalized, out);
        break;
    case 5123:
        read_one<uint16_t>(e, view.components, view.normalized, out);
        break;
    case 5125:
        read_one<uint32_t>(e, view.components, false, out);
        break;
    // Only float is left, since gltf_accessor_view refuses unknown types, so the bytes are copied
    // as they are.
    default:
        std::memcpy(out, e, size_t(view.components) * 4);
        break;
    }
}

void read_accessor_indices(const GltfAccessorView& view, std::vector<uint32_t>& indices) {
    const size_t count = static_cast<size_t>(view.count * uint64_t(view.components));
    const uint8_t* base = view.base;
    // The address itself is tested, because reading through a uint32_t pointer needs real
    // alignment and a chunk inside a file's bytes may not have it.
    if (view.component_type == 5125 && view.stride == 4 &&
        reinterpret_cast<uintptr_t>(base) % alignof(uint32_t) == 0) {
        // Packed and aligned: one copy, without zero-filling the vector first.
        const uint32_t* first = reinterpret_cast<const uint32_t*>(base);
        indices.clear();
        indices.reserve(count);
        advise_huge_pages(indices.data(), count * sizeof(uint32_t));
        indices.assign(first, first + count);
        return;
    }
    std::vector<uint32_t> out;
    out.reserve(count);
    // The advice goes between reserve() and resize(), because resize() writes zeros and so touches
    // each page.
    advise_huge_pages(out.data(), count * sizeof(uint32_t));
    out.resize(count);
    if (count > 0) {
        switch (view.component_type) {
        case 5121:
            read_elements<uint8_t>(base, view.count, view.components, view.stride, false,
                                   out.data());
            break;
        case 5123:
            read_elements<uint16_t>(base, view.count, view.components, view.stride, false,
                                    out.data());
            break;
        // Reads four bytes per component, so the caller must pass only the unsigned types: 5121,
        // 5123 or 5125.
        default:
            read_elements<uint32_t>(base, view.count, view.components, view.stride, false,
                                    out.data());
            break;
        }
    }
    indices.swap(out);
}

template <class Out>
bool read_accessor_values(const Gltf& gltf, int accessor, std::vector<Out>& values,
                          int& components) {
    GltfAccessorView v;
    v.components = components;  // kept when the index itself is out of range
    const bool ok = gltf_accessor_view(gltf, accessor, v);
    components = v.components;
    if (!ok) return false;
    const uint64_t count = v.count;
    const uint8_t* base = v.base;
    const uint64_t stride = v.stride;
    const bool normalized = v.normalized;
    // Filled on the side and swapped in at the end, so the caller's values change only on success.
    std::vector<Out> out(static_cast<size_t>(count * uint64_t(components)));
    if (count > 0) {
        switch (v.component_type) {
        case 5120:
            read_elements<int8_t>(base, count, components, stride, normalized, out.data());
            break;
        case 5121:
            read_elements<uint8_t>(base, count, components, stride, normalized, out.data());
            break;
        case 5122:
            read_elements<int16_t>(base, count, components, stride, normalized, out.data());
            break;
        case 5123:
            read_elements<uint16_t>(base, count, components, stride, normalized, out.data());
            break;
        case 5125:
            read_elements<uint32_t>(base, count, components, stride, false, out.data());
            break;
        default:
            read_elements<float>(base, count, components, stride, false, out.data());
            break;
        }
    }
    values.swap(out);
    return true;
}

// The template's body is in this file, so other files can link only to the types instantiated
// here; the double version comes from read_accessor below.
template bool read_accessor_values(const Gltf&, int, std::vector<float>&, int&);
template bool read_accessor_values(const Gltf&, int, std::vector<uint32_t>&, int&);

bool read_accessor(const Gltf& gltf, int accessor, std::vector<double>& values, int& components) {
    return read_accessor_values(gltf, accessor, values, components);
}

// Takes GLB or plain JSON, told apart by the first four bytes. The path serves messages and
// relative references. Without a LoadFiles from the caller, the load gets its own budget.
Model* load_gltf_from_memory(const std::vector<uint8_t>& bytes, const std::string& path,
                             LoadFiles* files) {
    Gltf gltf;
    gltf.path = path;
    LoadFiles own(path);
    gltf.files = files ? files : &own;
    gltf.base_directory = std::filesystem::path(path).parent_path();
    GltfBuffer bin;  // the binary chunk, read in place
    try {
        if (bytes.size() >= 12 && std::memcmp(bytes.data(), "glTF", 4) == 0) {
            const uint64_t size = bytes.size();
            bool have_json = false, have_bin = false;
            // Chunk advances in 64 bits: a length near 2^32 must not wrap the offset.
            for (uint64_t offset = 12; size >= 20 && offset + 8 <= size;) {
                const uint64_t n = le32(bytes.data() + offset);
                const uint32_t type = le32(bytes.data() + offset + 4);
                if (n > size - offset - 8) break;  // a truncated chunk ends the container
                const uint8_t* data = bytes.data() + offset + 8;
                // The first chunk of each kind wins; repeated and unknown chunks are stepped over.
                if (type == chunk_json && !have_json) {
                    // The last two arguments keep parse errors as exceptions, caught below, and
                    // refuse comments in the JSON.
                    gltf.document = Json::parse(data, data + n, nullptr, true, false);
                    have_json = true;
                } else if (type == chunk_bin && !have_bin) {
                    // The chunk is not copied, so bytes must stay unchanged until the document has
                    // been loaded.
                    bin.data = data;
                    bin.size = static_cast<size_t>(n);
                    have_bin = true;
                }
                // Chunks are padded to four bytes: a length of 13 advances by 8 + 16 = 24.
                offset += 8 + ((n + 3) & ~uint64_t{3});
            }
            // Looked at only when no JSON chunk was found, to give a version 1 file a clearer
            // message than the one below.
            if (!have_json && le32(bytes.data() + 4) == 1) {
                // Binary glTF 1.0 has one content block where 2.0 has chunks.
                set_error("Only glTF 2.x is supported: glTF 1.0 is not read" +
                          (path.empty() ? std::string() : ": " + path));
                return nullptr;
            }
            if (!have_json) {
                set_error("GLB file has no JSON chunk");
                return nullptr;
            }
        } else {
            gltf.document = Json::parse(bytes.begin(), bytes.end(), nullptr, true, false);
        }
    } catch (const Json::exception& e) {
        set_error(std::string("Invalid glTF JSON: ") + e.what());
        return nullptr;
    }
    return load_gltf_document(gltf, bin);
}

}  // namespace detail

Model* load_gltf_model(const std::string& path) {
    return detail::guarded_load([&]() -> Model* {
        std::vector<uint8_t> bytes;
        std::string reason;
        if (!detail::read_model_file(path, bytes, reason)) {
            detail::set_error("Unable to open glTF file: " + path + ": " + reason);
            return nullptr;
        }
        // The model file's own size is not counted in the budget, which starts at zero here for
        // what the document refers to.
        return detail::load_gltf_from_memory(bytes, path);
    });
}

}  // namespace tv
