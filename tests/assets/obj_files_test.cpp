// obj_files_test.cpp: every OBJ file of Debian's assimp-testmodels loads (or fails cleanly),
// and its triangle and vertex counts agree with tinyobjloader's after fan triangulation.
#include "assets/model3d.h"
#include "assets/obj_loader.h"

#include "core/error.h"
#include "fx3d/surface3d_internal.h"

#include <gtest/gtest.h>
#include <tiny_obj_loader.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace {
namespace fs = std::filesystem;

struct Counts {
    size_t triangles = 0;
    size_t vertices = 0;  // distinct corners per material group
};

// tinyobjloader's reading: distinct (position, texture coordinate, normal) per material.
bool tinyobj_counts(const fs::path& p, Counts& out) {
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    const std::string dir = p.parent_path().string() + "/";
    if (!tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, p.c_str(), dir.c_str(), true))
        return false;
    std::set<std::tuple<int, int, int, int>> corners;
    for (const tinyobj::shape_t& s : shapes) {
        size_t at = 0;
        for (size_t f = 0; f < s.mesh.num_face_vertices.size(); ++f) {
            const int material = f < s.mesh.material_ids.size() ? s.mesh.material_ids[f] : -1;
            for (unsigned k = 0; k < s.mesh.num_face_vertices[f]; ++k, ++at) {
                const tinyobj::index_t& i = s.mesh.indices[at];
                corners.emplace(material, i.vertex_index, i.texcoord_index, i.normal_index);
            }
            out.triangles += 1;
        }
    }
    out.vertices = corners.size();
    return true;
}

TEST(ObjFiles, AssimpTestModels) {
    const fs::path root = "/usr/share/assimp/models";
    // Where the two readers differ, and why.
    const std::map<std::string, std::string> differ = {
        {"OBJ/box_longline.obj",
         "a 936-corner face that repeats its four corners: the fan gives 934 triangles, "
         "tinyobjloader's ear clipping drops the degenerate ears and keeps 234"},
        {"OBJ/concave_polygon.obj",
         "a 66-corner concave face: the fan gives 64 triangles over all its corners, "
         "tinyobjloader's ear clipping stops after 44 and never uses 14 corners"},
        {"OBJ/space_in_material_name.obj", "the same concave face as concave_polygon.obj"},
        {"OBJ/number_formats.obj",
         "six positions written like 3.1+e2, which is no number: we refuse the file at the first "
         "of them, where dropping it would shift every later index"},
    };
    size_t files = 0;
    for (const char* folder : {"OBJ", "invalid"}) {
        std::error_code ec;
        for (const fs::directory_entry& e : fs::directory_iterator(root / folder, ec)) {
            if (e.path().extension() != ".obj") continue;
            const std::string name = std::string(folder) + "/" + e.path().filename().string();
            SCOPED_TRACE(name);
            ++files;
            // The whole model loader, with its library and textures.
            {
                std::vector<tv::detail::DeferredMesh> deferred;
                tv::detail::DeferredMeshScope scope(deferred);
                tv::Model* m = tv::load_obj_model(e.path().string());
                if (m) {
                    EXPECT_EQ(m->parts.size(), deferred.size());
                }
                tv::destroy_model(m);
            }
            std::vector<uint8_t> bytes;
            ASSERT_TRUE(tv::detail::read_file(e.path(), bytes));
            tv::detail::ObjData data;
            const bool ours = tv::detail::parse_obj(reinterpret_cast<const char*>(bytes.data()),
                                                    bytes.size(), tv::Colour(), data);
            Counts mine, theirs;
            for (const tv::detail::ObjGroup& g : data.groups) {
                mine.triangles += g.indices.size() / 3;
                mine.vertices += g.vertices.size();
            }
            const bool tiny = tinyobj_counts(e.path(), theirs);
            auto it = differ.find(name);
            if (it != differ.end()) {
                std::printf("%s: ours %s %zu/%zu, tinyobjloader %s %zu/%zu (%s)\n", name.c_str(),
                            ours ? "ok" : tv::last_error().c_str(), mine.triangles, mine.vertices,
                            tiny ? "ok" : "failed", theirs.triangles, theirs.vertices,
                            it->second.c_str());
                continue;
            }
            if (!ours) {
                // Both find nothing to draw.
                EXPECT_EQ(theirs.triangles, 0u) << tv::last_error();
                continue;
            }
            EXPECT_TRUE(tiny);
            EXPECT_EQ(mine.triangles, theirs.triangles);
            EXPECT_EQ(mine.vertices, theirs.vertices);
        }
    }
    EXPECT_GE(files, 25u);
}

// A position that does not read fails the load with the file and line; skipping it would bind
// later faces to the wrong positions.
TEST(ObjFiles, UnreadablePositionFailsAtItsLine) {
    const std::string path = "/usr/share/assimp/models/OBJ/number_formats.obj";
    std::vector<tv::detail::DeferredMesh> deferred;
    tv::detail::DeferredMeshScope scope(deferred);
    tv::clear_error();
    EXPECT_EQ(tv::load_obj_model(path), nullptr);
    EXPECT_EQ(tv::last_error(), "Invalid OBJ vertex: " + path + ":11");
    EXPECT_TRUE(deferred.empty());
}
}  // namespace
