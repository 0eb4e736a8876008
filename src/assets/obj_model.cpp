// obj_model.cpp: OBJ meshes and models, the MTL material library and the model's textures.
#include "assets/file_ref.h"
#include "assets/obj_loader.h"

#include "core/error_internal.h"
#include "core/load_stop.h"
#include "core/loader_guard.h"
#include "core/resource.h"
#include "core/resource_internal.h"

#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <new>

namespace tv {
using namespace detail;

namespace {
// Builds a single Mesh, or a Model with one mesh and part per material group, from OBJ text. The
// model route parses the geometry first, then reads the material library, then walks the groups,
// loading textures as materials ask for them and caching them by their written name. Failed
// geometry or a stop request abandons the load, while an unreadable library or texture only adds a
// diagnostic. The public entry points run the actual work inside guarded_load.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits the range [s, e) into words. Carriage returns count as space, so lines ending in CRLF
// leave no stray character on the last word; newlines do not, as the caller has already cut the
// lines.
std::vector<std::string> tokens(const char* s, const char* e) {
    std::vector<std::string> out;
    while (s < e) {
        while (s < e && is_space(*s)) ++s;
        const char* t = s;
        while (s < e && !is_space(*s)) ++s;
        // Trailing space ends the scan with an empty word, which is dropped.
        if (t != s) out.emplace_back(t, s);
    }
    return out;
}

// from_chars rejects a leading plus sign, so it is skipped first. The whole word must be consumed:
// "0.5x" fails, and so does an empty word.
bool parse_double(const std::string& t, double& out) {
    const char* s = t.data();
    const char* e = s + t.size();
    if (s < e && *s == '+') ++s;
    const std::from_chars_result r = std::from_chars(s, e, out);
    return r.ec == std::errc() && r.ptr == e;
}

}  // namespace

MtlLibrary detail::parse_mtl(const std::vector<uint8_t>& bytes) {
    MtlLibrary lib;
    MtlEntry* current = nullptr;
    const char* p = reinterpret_cast<const char*>(bytes.data());
    const char* end = p + bytes.size();
    while (p < end) {
        const char* nl =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        // The last line may lack a newline; it then runs to the end of the buffer.
        const char* line_end = nl ? nl : end;
        const std::vector<std::string> t = tokens(p, line_end);
        p = nl ? nl + 1 : end;
        if (t.empty()) continue;
        const std::string& key = t[0];
        if (key == "newmtl") {
            // Repeating a name reopens the same entry, so later statements overwrite earlier ones
            // and fields not mentioned again keep their values.
            current = &lib[t.size() > 1 ? t[1] : std::string()];
            continue;
        }
        // Statements before the first newmtl belong to no material and are dropped.
        if (!current) continue;
        if (key == "Kd") {
            double rgb[3];
            // The colour changes only when all three numbers parse; otherwise the entry keeps what
            // it had, white by default.
            if (t.size() >= 4 && parse_double(t[1], rgb[0]) && parse_double(t[2], rgb[1]) &&
                parse_double(t[3], rgb[2]))
                current->colour = Colour(to_byte(rgb[0]), to_byte(rgb[1]), to_byte(rgb[2]), 255);
        } else if (key == "map_Kd") {
            // Options come before the file name: the last word is the name.
            current->diffuse_map = t.size() > 1 ? t.back() : std::string();
        } else if (key == "norm" || key == "map_Bump" || key == "map_bump" || key == "bump") {
            // As with the diffuse map, "bump -bm 0.5 n.png" yields "n.png". The four spellings
            // share one field, so the last one in the material wins.
            current->normal_map = t.size() > 1 ? t.back() : std::string();
        }
    }
    return lib;
}

namespace {
// Any exit before release() hands the partly built model to destroy_model.
struct ModelDeleter {
    void operator()(Model* m) const { destroy_model(m); }
};
using ModelPtr = std::unique_ptr<Model, ModelDeleter>;

// One texture per text as written in the library; a failure is remembered as null.
Bitmap* texture_for(const std::string& obj_path, const std::string& text, Model& model,
                    std::map<std::string, Bitmap*>& cache, LoadFiles& files) {
    // A remembered null is returned as well, so a bad texture used by many materials is tried and
    // reported once.
    auto it = cache.find(text);
    if (it != cache.end()) return it->second;
    std::string fixed = text;
    // Backslash separators become forward slashes for the lookup only; the cache key stays the
    // text as written.
    for (char& c : fixed)
        if (c == '\\') c = '/';
    Bitmap* b = nullptr;
    std::filesystem::path resolved;
    std::string error;
    if (resolve_model_reference(obj_path, fixed, resolved, error)) {
        // Read through the load's budget from the descriptor that was checked.
        std::string reason;
        if (SharedBytes bytes = files.read_path(resolved, reason)) {
            b = load_bitmap_bytes(bytes->data(), bytes->size(), resolved.string());
            if (b) {
                b->mipmaps = 1;
                b->anisotropy = 16.0f;
                // The cache lets each loaded bitmap enter this list once, even when several parts
                // point at it.
                model.textures.push_back(b);
            } else {
                model.diagnostics.push_back("Texture " + text + ": " + last_error());
            }
        } else {
            error = reference_error(obj_path, fixed, reason);
            set_error(error);
            model.diagnostics.push_back(error);
        }
    } else {
        set_error(error);
        model.diagnostics.push_back(error);
    }
    cache.emplace(text, b);
    return b;
}

std::string open_failure(const std::string& path, const std::string& reason) {
    return "Unable to open OBJ file: " + path + ": " + reason;
}
}  // namespace

namespace detail {
Model* load_obj_model_from_bytes(std::vector<uint8_t> bytes, const std::string& path,
                                 LoadFiles& files) {
    ObjData obj;
    if (!parse_obj(reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                   Colour(255, 255, 255, 255), obj, path))
        return nullptr;
    // Swapping with an empty vector frees the file text before meshes are built; clear() would
    // keep the capacity.
    std::vector<uint8_t>().swap(bytes);

    ModelPtr model(new Model);
    MtlLibrary lib;
    if (!obj.mtllib.empty()) {
        std::string error;
        // A library that cannot be read leaves every material white.
        if (SharedBytes mtl = files.read_reference(path, obj.mtllib, error))
            lib = parse_mtl(*mtl);
        else
            model->diagnostics.push_back(error);
    }

    std::map<std::string, Bitmap*> cache;
    // A texture that cannot be used also says which library named it.
    const std::string library =
        (std::filesystem::path(path).parent_path() / std::filesystem::path(obj.mtllib)).string();
    auto texture = [&](const std::string& text) {
        // Only diagnostics added by this call get the library name. A cache hit adds none, so no
        // message receives the suffix twice.
        const size_t reported = model->diagnostics.size();
        Bitmap* b = texture_for(path, text, *model, cache, files);
        for (size_t k = reported; k < model->diagnostics.size(); ++k)
            model->diagnostics[k] += " (named in " + library + ")";
        return b;
    };
    for (ObjGroup& g : obj.groups) {
        // Checked once per group, so a cancelled load ends between two meshes.
        if (load_stop_requested()) {
            set_error(load_stopped_text);
            return nullptr;  // the guard frees what was made
        }
        Mesh* mesh = create_mesh(g.vertices, g.indices);
        if (!mesh) return nullptr;  // the mesh error stands; the guard frees what was made
        // The model takes the mesh before any texture work, so a later early return frees it along
        // with the rest.
        model->meshes.push_back(mesh);
        // Releases the group's vertices as soon as its mesh exists, so the parsed copy of the
        // whole model does not stay in memory beside the meshes.
        std::vector<Vertex3D>().swap(g.vertices);
        ModelPart part;
        part.name = g.name;
        part.mesh = mesh;
        // A group whose name is not in the library keeps the part's default material.
        auto entry = lib.find(g.name);
        if (entry != lib.end()) {
            part.material.colour = entry->second.colour;
            // Each map on its own: a normal map needs no diffuse map.
            if (!entry->second.diffuse_map.empty())
                part.material.texture = texture(entry->second.diffuse_map);
            if (!entry->second.normal_map.empty())
                part.material.normal_map = texture(entry->second.normal_map);
        }
        model->parts.push_back(std::move(part));
    }
    // Ownership passes to the caller here; until this point the guard would destroy the model.
    return model.release();
}
}  // namespace detail

namespace {
Model* load_obj_model_unguarded(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::string reason;
    if (!read_model_file(path, bytes, reason)) {
        set_error(open_failure(path, reason));
        return nullptr;
    }
    LoadFiles files(path);
    return load_obj_model_from_bytes(std::move(bytes), path, files);
}

// Flattens all groups into one mesh. Material names and the library are ignored, and the given
// colour goes to the parser.
Mesh* load_obj_mesh_unguarded(const char* data, uint64_t size, Colour colour,
                              const std::string& name = std::string()) {
    ObjData obj;
    if (!parse_obj(data, size, colour, obj, name)) return nullptr;
    // A single group needs no merging, so its arrays are used directly.
    if (obj.groups.size() == 1) return create_mesh(obj.groups[0].vertices, obj.groups[0].indices);
    std::vector<Vertex3D> vertices;
    std::vector<uint32_t> indices;
    for (const ObjGroup& g : obj.groups) {
        // Group indices start at zero, so each is shifted by the vertices already merged: after a
        // first group of 4 vertices, index 0 of the second becomes 4.
        const uint32_t base = static_cast<uint32_t>(vertices.size());
        vertices.insert(vertices.end(), g.vertices.begin(), g.vertices.end());
        for (uint32_t i : g.indices) indices.push_back(base + i);
    }
    return create_mesh(vertices, indices);
}

}  // namespace

Mesh* load_obj_mesh(const std::string& path, Colour colour) {
    return guarded_load([&]() -> Mesh* {
        std::vector<uint8_t> bytes;
        std::string reason;
        if (!read_model_file(path, bytes, reason)) {
            set_error(open_failure(path, reason));
            return nullptr;
        }
        return load_obj_mesh_unguarded(reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                                       colour, path);
    });
}

// No name is passed on, so a parse error can give the line but no file.
Mesh* load_obj_mesh_from_memory(const char* data, uint64_t size, Colour colour) {
    return guarded_load([&] { return load_obj_mesh_unguarded(data, size, colour); });
}

Model* load_obj_model(const std::string& path) {
    return guarded_load([&] { return load_obj_model_unguarded(path); });
}

}  // namespace tv
