// gltf_bench.cpp: loading a large GLB (a generated grid of over a million triangles with
// normals, tangents and texture coordinates) with the library's loader, against tinygltf
// parsing the same file and reading its accessors, in the same run.
#include "assets/model3d.h"
#include "fx3d/surface3d_internal.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <tiny_gltf.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {
namespace fs = std::filesystem;
// Counts vertices along a side, not squares, hence the 709 in the sum. The 710 * 710 = 504,100
// vertices are more than 16-bit indices can address, so the index list is uint32_t.
constexpr uint32_t grid = 710;  // 709 * 709 * 2 = 1,005,362 triangles

// Copies the elements' raw bytes in host order, so T must be trivially copyable; here it is float
// or uint32_t.
template <class T> void append(std::vector<uint8_t>& out, const std::vector<T>& v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v.data());
    out.insert(out.end(), p, p + v.size() * sizeof(T));
}

// Writes the lowest byte first whatever the host's order, as GLB requires: 2 becomes 02 00 00 00.
void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
}

// The static initialiser builds and writes the file on the first call, and later calls return the
// same path. Both benchmarks call this before their timed loops, so generating the file is never
// measured.
const std::string& glb_path() {
    static const std::string path = [] {
        std::vector<float> pos, nrm, tan, uv;
        for (uint32_t z = 0; z < grid; ++z)
            for (uint32_t x = 0; x < grid; ++x) {
                // The remainder keeps heights between 0 and 16 * 0.01 = 0.16, the y bound declared
                // for the positions below.
                pos.insert(pos.end(), {x * 0.1f, 0.01f * float((x * z) % 17), z * 0.1f});
                nrm.insert(nrm.end(), {0, 1, 0});
                tan.insert(tan.end(), {1, 0, 0, 1});
                // Dividing by grid - 1 makes the last vertex of a row land on exactly 1.
                uv.insert(uv.end(), {x / float(grid - 1), z / float(grid - 1)});
            }
        std::vector<uint32_t> idx;
        for (uint32_t z = 0; z + 1 < grid; ++z)
            for (uint32_t x = 0; x + 1 < grid; ++x) {
                // The first square has a = 0, b = 1, c = 710, d = 711, giving triangles (0, 710,
                // 1) and (1, 710, 711). Both wind counter-clockwise seen from above, which agrees
                // with the +y normals.
                const uint32_t a = z * grid + x, b = a + 1, c = a + grid, d = c + 1;
                idx.insert(idx.end(), {a, c, b, b, c, d});
            }
        std::vector<uint8_t> bin;
        nlohmann::json j = {{"asset", {{"version", "2.0"}}},
                            {"scene", 0},
                            {"scenes", {{{"nodes", {0}}}}},
                            {"nodes", {{{"mesh", 0}}}}};
        // Adds one buffer view and one accessor over it, and returns the accessor's index. The
        // byte offset is taken from bin's size, so it must be read before the data is appended.
        // Four bytes per element holds for both float and uint32_t.
        auto add = [&](const auto& v, int type, const char* kind, size_t count) {
            j["bufferViews"].push_back(
                {{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", v.size() * 4}});
            append(bin, v);
            j["accessors"].push_back({{"bufferView", j["bufferViews"].size() - 1},
                                      {"componentType", type},
                                      {"type", kind},
                                      {"count", count}});
            return j["accessors"].size() - 1;
        };
        const size_t n = pos.size() / 3;
        const size_t p = add(pos, 5126, "VEC3", n), q = add(nrm, 5126, "VEC3", n);
        const size_t t = add(tan, 5126, "VEC4", n), u = add(uv, 5126, "VEC2", n);
        const size_t i = add(idx, 5125, "SCALAR", idx.size());
        // glTF requires bounds on the position accessor; the other accessors go without.
        j["accessors"][p]["min"] = {0, 0, 0};
        j["accessors"][p]["max"] = {grid * 0.1, 0.16, grid * 0.1};
        nlohmann::json prim = {
            {"attributes", {{"POSITION", p}, {"NORMAL", q}, {"TANGENT", t}, {"TEXCOORD_0", u}}},
            {"indices", i}};
        // The arrays are made explicitly because braces round a single json value can be read as a
        // copy of it instead of a one-element array.
        nlohmann::json mesh = nlohmann::json::object();
        mesh["primitives"] = nlohmann::json::array({prim});
        j["meshes"] = nlohmann::json::array({mesh});
        // A buffer with no uri refers to the GLB's own binary chunk.
        j["buffers"] = {{{"byteLength", bin.size()}}};
        // GLB chunks must end on a 4-byte boundary, and JSON is padded with spaces. The binary
        // chunk needs no padding, since it holds only 4-byte values.
        std::string text = j.dump();
        while (text.size() % 4) text += ' ';
        std::string file = "glTF";
        put_u32(file, 2);
        // The total covers the 12-byte header and, for each chunk, 8 bytes of length and type
        // before its data.
        put_u32(file, uint32_t(12 + 8 + text.size() + 8 + bin.size()));
        put_u32(file, uint32_t(text.size()));
        put_u32(file, 0x4E4F534A);
        file += text;
        put_u32(file, uint32_t(bin.size()));
        put_u32(file, 0x004E4942);
        file.append(reinterpret_cast<const char*>(bin.data()), bin.size());
        // The process id keeps runs at the same time from sharing a file.
        const fs::path out =
            fs::temp_directory_path() / ("torvak_gltf_bench_" + std::to_string(getpid()) + ".glb");
        // The temporary stream is flushed and closed at the end of this statement, before anyone
        // opens the path.
        std::ofstream(out, std::ios::binary) << file;
        return out.string();
    }();
    // The 36 MB file goes when the program ends.
    static const struct Remover {
        // Constructed after path, so destroyed before it, and the string is still valid here. The
        // error_code overload keeps a failed removal from throwing out of a destructor.
        ~Remover() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } remover;
    return path;
}

// The whole loader: container, accessors, vertices and the mesh record (deferred: no renderer).
void BM_TorvakLoadGlb(benchmark::State& state) {
    const std::string& path = glb_path();
    size_t triangles = 0;
    for (auto _ : state) {
        // Declared before the scope that refers to it, so it outlives that scope in each
        // iteration.
        std::vector<tv::detail::DeferredMesh> deferred;
        tv::detail::DeferredMeshScope scope(deferred);
        tv::Model* m = tv::load_gltf_model(path);
        if (!m) {
            state.SkipWithError("load failed");
            break;
        }
        triangles = m->parts[0].mesh->index_count / 3;
        // Freed inside the loop, so the measured time includes releasing the model.
        tv::destroy_model(m);
    }
    state.counters["triangles"] = static_cast<double>(triangles);
}
BENCHMARK(BM_TorvakLoadGlb)->Unit(benchmark::kMillisecond)->UseRealTime();

// tinygltf: parse the file, then copy every accessor of the primitive out as floats and
// indices, as a loader would before building its mesh.
void BM_TinygltfLoadGlb(benchmark::State& state) {
    const std::string& path = glb_path();
    for (auto _ : state) {
        tinygltf::Model model;
        tinygltf::TinyGLTF loader;
        std::string err, warn;
        if (!loader.LoadBinaryFromFile(&model, &err, &warn, path)) {
            state.SkipWithError(err.c_str());
            break;
        }
        std::vector<std::vector<float>> attributes;
        std::vector<uint32_t> indices;
        const tinygltf::Primitive& prim = model.meshes[0].primitives[0];
        for (const auto& a : prim.attributes) {
            const tinygltf::Accessor& acc = model.accessors[size_t(a.second)];
            const tinygltf::BufferView& view = model.bufferViews[size_t(acc.bufferView)];
            const uint8_t* src =
                model.buffers[size_t(view.buffer)].data.data() + view.byteOffset + acc.byteOffset;
            const size_t comps = size_t(tinygltf::GetNumComponentsInType(uint32_t(acc.type)));
            // With no stride given in the view this is the packed element size, 12 bytes for a
            // VEC3. The copy below takes 4 bytes per component, which fits because every attribute
            // in this file is float.
            const size_t stride = size_t(acc.ByteStride(view));
            std::vector<float> out(acc.count * comps);
            for (size_t e = 0; e < acc.count; ++e)
                std::memcpy(&out[e * comps], src + e * stride, comps * 4);
            attributes.push_back(std::move(out));
        }
        const tinygltf::Accessor& acc = model.accessors[size_t(prim.indices)];
        const tinygltf::BufferView& view = model.bufferViews[size_t(acc.bufferView)];
        const uint8_t* src =
            model.buffers[size_t(view.buffer)].data.data() + view.byteOffset + acc.byteOffset;
        indices.resize(acc.count);
        // One block copy is enough because the generated indices are tightly packed uint32_t; a
        // file with narrower indices would need converting.
        std::memcpy(indices.data(), src, acc.count * 4);
        // Keeps the compiler from dropping copies whose results are otherwise unused.
        benchmark::DoNotOptimize(attributes);
        benchmark::DoNotOptimize(indices);
    }
}
BENCHMARK(BM_TinygltfLoadGlb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
