// obj_bench.cpp: reading a large OBJ (a generated grid of over a million triangles with
// texture coordinates and normals) with the library's parser, against tinyobjloader on the
// same file in the same run.
#include "assets/model3d.h"
#include "assets/obj_loader.h"
#include "fx3d/surface3d_internal.h"

#include <benchmark/benchmark.h>
#include <tiny_obj_loader.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {
namespace fs = std::filesystem;
constexpr int grid = 710;  // 709 * 709 * 2 = 1,005,362 triangles

// The file is written on the first call and the same path returned afterwards. Each benchmark
// calls this before its timed loop, so generating the grid is not measured. The process id in the
// name keeps two runs at once from sharing a file.
const std::string& obj_path() {
    static const std::string path = [] {
        const fs::path p =
            fs::temp_directory_path() / ("torvak_obj_bench_" + std::to_string(getpid()) + ".obj");
        std::ofstream out(p, std::ios::binary);
        char line[128];
        for (int z = 0; z < grid; ++z)
            for (int x = 0; x < grid; ++x) {
                std::snprintf(line, sizeof line, "v %.4f %.4f %.4f\n", x * 0.1,
                              0.01 * ((x * z) % 17), z * 0.1);
                out << line;
            }
        for (int z = 0; z < grid; ++z)
            for (int x = 0; x < grid; ++x) {
                // Dividing by grid - 1 = 709 makes the last column and row land on exactly 1.
                std::snprintf(line, sizeof line, "vt %.5f %.5f\n", x / double(grid - 1),
                              z / double(grid - 1));
                out << line;
            }
        out << "vn 0 1 0\n";
        for (int z = 0; z + 1 < grid; ++z)
            for (int x = 0; x + 1 < grid; ++x) {
                // OBJ indices start at 1, hence the + 1. For x = 0, z = 0 the corners are a = 1, b
                // = 2, c = 711, d = 712, giving triangles 1 711 2 and 2 711 712. The largest
                // index, 504100, has six digits, so both faces take about 100 characters and fit
                // in line.
                const int a = z * grid + x + 1, b = a + 1, c = a + grid, d = c + 1;
                std::snprintf(line, sizeof line,
                              "f %d/%d/1 %d/%d/1 %d/%d/1\nf %d/%d/1 %d/%d/1 %d/%d/1\n", a, a, c, c,
                              b, b, b, b, c, c, d, d);
                out << line;
            }
        return p.string();
    }();
    return path;
}

void BM_TorvakParseObj(benchmark::State& state) {
    const std::string& path = obj_path();
    size_t triangles = 0;
    for (auto _ : state) {
        // Reading the file is timed too, because tinyobjloader opens and reads the path itself in
        // its own loop.
        std::vector<uint8_t> bytes;
        tv::detail::read_file(path, bytes);
        tv::detail::ObjData data;
        if (!tv::detail::parse_obj(reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                                   tv::Colour(255, 255, 255, 255), data))
            state.SkipWithError("parse failed");
        // The file has no group or material lines; three indices make one triangle.
        triangles = data.groups.empty() ? 0 : data.groups[0].indices.size() / 3;
        benchmark::DoNotOptimize(data);
    }
    state.counters["triangles"] = static_cast<double>(triangles);
}
BENCHMARK(BM_TorvakParseObj)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole mesh loader: parse, then tangents and the mesh record (deferred: no renderer).
void BM_TorvakLoadObjMesh(benchmark::State& state) {
    const std::string& path = obj_path();
    for (auto _ : state) {
        // Declared before the scope that is given it, so it outlives that scope. The mesh is
        // destroyed while the scope is still open, and each iteration starts with an empty list.
        std::vector<tv::detail::DeferredMesh> deferred;
        tv::detail::DeferredMeshScope scope(deferred);
        tv::Mesh* mesh = tv::load_obj_mesh(path, tv::Colour(255, 255, 255, 255));
        if (!mesh) state.SkipWithError("load failed");
        tv::destroy_mesh(mesh);
    }
}
BENCHMARK(BM_TorvakLoadObjMesh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TinyObjLoader(benchmark::State& state) {
    const std::string& path = obj_path();
    size_t triangles = 0;
    for (auto _ : state) {
        tinyobj::attrib_t attrib;
        std::vector<tinyobj::shape_t> shapes;
        std::vector<tinyobj::material_t> materials;
        std::string warn, err;
        if (!tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, path.c_str(), nullptr,
                              true))
            state.SkipWithError("tinyobjloader failed");
        // The last argument of LoadObj asks for triangles, so each entry here stands for one
        // triangle and the count compares with the other parser's.
        triangles = shapes.empty() ? 0 : shapes[0].mesh.num_face_vertices.size();
        benchmark::DoNotOptimize(shapes);
    }
    state.counters["triangles"] = static_cast<double>(triangles);
}
BENCHMARK(BM_TinyObjLoader)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // The error_code form does not throw if the file cannot be removed.
    fs::remove(obj_path(), ec);
    return 0;
}
