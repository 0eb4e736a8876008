// gltf_fixture.h: small glTF documents built in tests, written beside each other in a scratch
// folder, and loaded with mesh creation deferred so that no renderer is needed.
#pragma once

#include "assets/model3d.h"

#include "core/error.h"
#include "fx3d/surface3d_internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tv::test {

using nlohmann::json;
namespace fs = std::filesystem;

struct ModelDeleter {
    void operator()(Model* m) const { destroy_model(m); }
};
using ModelPtr = std::unique_ptr<Model, ModelDeleter>;

inline fs::path gltf_scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("torvak_gltf_" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string base64(const std::vector<uint8_t>& in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        for (int k = 3; k >= 0; --k) out += a[(v >> (6 * k)) & 63];
    }
    if (i + 1 == in.size()) {
        const uint32_t v = uint32_t(in[i]) << 16;
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// A document whose one buffer holds everything added with view().
struct GltfDoc {
    json j = {{"asset", {{"version", "2.0"}}}};
    std::vector<uint8_t> bin;

    int view(const void* data, size_t n, int stride = 0) {
        while (bin.size() % 4) bin.push_back(0);
        json v = {{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", n}};
        if (stride) v["byteStride"] = stride;
        const uint8_t* p = static_cast<const uint8_t*>(data);
        bin.insert(bin.end(), p, p + n);
        j["bufferViews"].push_back(v);
        return int(j["bufferViews"].size()) - 1;
    }
    int accessor(int view, int component_type, const char* type, size_t count,
                 const json& extra = json::object()) {
        json a = {{"bufferView", view},
                  {"componentType", component_type},
                  {"type", type},
                  {"count", count}};
        a.update(extra);
        j["accessors"].push_back(a);
        return int(j["accessors"].size()) - 1;
    }
    int floats(const std::vector<float>& v, const char* type, int comps) {
        return accessor(view(v.data(), v.size() * 4), 5126, type, v.size() / size_t(comps));
    }
    int u16(const std::vector<uint16_t>& v) {
        return accessor(view(v.data(), v.size() * 2), 5123, "SCALAR", v.size());
    }
    // One triangle (0,0,0) (1,0,0) (0,1,0) with min and max, and its mesh; extra primitive
    // members and attributes merge in.
    int triangle_mesh(const json& primitive = json::object(),
                      const json& attributes = json::object()) {
        const int pos = floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", 3);
        j["accessors"][size_t(pos)]["min"] = {0, 0, 0};
        j["accessors"][size_t(pos)]["max"] = {1, 1, 0};
        json attrs = {{"POSITION", pos}};
        attrs.update(attributes);
        json prim = {{"attributes", attrs}};
        prim.update(primitive);
        j["meshes"].push_back({{"primitives", {prim}}});
        return int(j["meshes"].size()) - 1;
    }
    int node(const json& n) {
        j["nodes"].push_back(n);
        return int(j["nodes"].size()) - 1;
    }
    std::string text() const {
        json out = j;
        if (!out.contains("buffers"))
            out["buffers"] = {{{"byteLength", bin.size()},
                               {"uri", "data:application/octet-stream;base64," + base64(bin)}}};
        return out.dump();
    }
    fs::path write(const std::string& name) const {
        const fs::path p = gltf_scratch() / name;
        write_bytes(p, text());
        return p;
    }
};

// Loads with deferred meshes; the list says how many meshes were made.
class GltfTest : public ::testing::Test {
protected:
    Model* load(const fs::path& p) {
        detail::DeferredMeshScope scope(deferred);
        clear_error();
        return load_gltf_model(p.string());
    }
    ModelPtr load_doc(const GltfDoc& d, const std::string& name) {
        return ModelPtr(load(d.write(name)));
    }
    std::vector<detail::DeferredMesh> deferred;
};

}  // namespace tv::test
