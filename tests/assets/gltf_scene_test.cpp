// gltf_scene_test.cpp: glTF roots, nodes and the node walk, primitives, materials and images.
#include "gltf_fixture.h"

#include "assets/file_ref.h"
#include "assets/gltf_loader.h"
#include "core/resource.h"

#include <chrono>

namespace tv::test {
namespace {

class GltfScene : public GltfTest {};

TEST_F(GltfScene, Roots) {
    struct Case {
        const char* name;
        json scene;   // null: no "scene" member
        json scenes;  // null: no "scenes"
        size_t parts;
    };
    // Nodes 0 and 1 are roots (1 has child 2); each draws the triangle.
    const Case cases[] = {
        {"default scene's nodes", nullptr, {{{"nodes", {1}}}}, 2},
        {"scene with no nodes", 0, {json::object()}, 0},
        {"scene 5 of one", 5, {{{"nodes", {1}}}}, 3},
        {"negative scene", -1, {{{"nodes", {1}}}}, 3},
        {"huge scene", 1e300, {{{"nodes", {1}}}}, 3},
        {"no scenes", nullptr, nullptr, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GltfDoc d;
        const int mesh = d.triangle_mesh();
        d.node({{"mesh", mesh}});
        d.node({{"mesh", mesh}, {"children", {2, 7, -1}}});
        d.node({{"mesh", mesh}});
        if (!c.scene.is_null()) d.j["scene"] = c.scene;
        if (!c.scenes.is_null()) d.j["scenes"] = c.scenes;
        ModelPtr m = load_doc(d, "roots.gltf");
        if (c.parts == 0) {
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(last_error(), "glTF file contains no drawable triangle meshes");
        } else {
            ASSERT_NE(m, nullptr) << last_error();
            EXPECT_EQ(m->parts.size(), c.parts);
            EXPECT_EQ(m->meshes.size(), 1u);
        }
    }
}

TEST_F(GltfScene, NodeRecords) {
    GltfDoc d;
    const int mesh = d.triangle_mesh();
    // 0: a mirroring matrix; 1: 15 entries, so its TRS counts; 2: zero rotation; 3: child of
    // 0 and 1, parent is the lower; 4: lists itself.
    d.node({{"name", "mirror"},
            {"matrix", {-2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 5, 6, 7, 1}},
            {"children", {3}}});
    d.node({{"matrix", std::vector<int>(15, 1)},
            {"translation", {1, 2, 3}},
            {"scale", {2, 2, 2}},
            {"children", {3}}});
    d.node({{"rotation", {0, 0, 0, 0}}, {"mesh", mesh}});
    d.node({{"mesh", mesh}, {"rotation", {0, 0, 0, 2}}});
    d.node({{"children", {4}}});
    ModelPtr m = load_doc(d, "nodes.gltf");
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_EQ(m->nodes.size(), 5u);
    const ModelNode& mirror = m->nodes[0];
    EXPECT_EQ(mirror.name, "mirror");
    EXPECT_TRUE(mirror.has_matrix);
    EXPECT_EQ(mirror.translation, glm::vec3(5, 6, 7));
    EXPECT_FLOAT_EQ(mirror.scale.x, -2);
    EXPECT_FLOAT_EQ(mirror.scale.y, 3);
    EXPECT_FLOAT_EQ(mirror.scale.z, 4);
    EXPECT_NEAR(std::fabs(mirror.rotation.w), 1.0f, 1e-6f);
    EXPECT_FALSE(m->nodes[1].has_matrix);
    EXPECT_EQ(m->nodes[1].translation, glm::vec3(1, 2, 3));
    EXPECT_EQ(m->nodes[1].rest_scale, glm::vec3(2, 2, 2));
    EXPECT_EQ(m->nodes[2].rotation, glm::quat(1, 0, 0, 0));
    EXPECT_EQ(m->nodes[3].parent, 0);
    EXPECT_EQ(m->nodes[4].parent, -1);
    // Node 3 is drawn under both parents; its non-unit rotation scales the part, not the node.
    EXPECT_EQ(m->nodes[3].rotation, glm::quat(1, 0, 0, 0));
    ASSERT_EQ(m->parts.size(), 3u);
    EXPECT_EQ(m->parts[0].node, 3);
    EXPECT_FLOAT_EQ(m->parts[0].transform[3][0], 5.0f);
    EXPECT_FLOAT_EQ(m->parts[0].transform[0][0], -2.0f);
    EXPECT_EQ(m->parts[1].node, 3);
    EXPECT_FLOAT_EQ(m->parts[1].transform[3][2], 3.0f);
    EXPECT_EQ(m->parts[2].node, 2);
    // Bounds: the accessor box moved by the part's transform.
    EXPECT_TRUE(m->parts[1].has_bounds);
    EXPECT_EQ(m->parts[2].bounds_min, glm::vec3(0, 0, 0));
    EXPECT_EQ(m->parts[2].bounds_max, glm::vec3(1, 1, 0));
}

TEST_F(GltfScene, WalkDepthAndSharedNodes) {
    struct Case {
        const char* name;
        int nodes;
        int copies;  // how often each node lists the next one
        bool self;   // the last node also lists itself twice
        size_t parts;
    };
    const Case cases[] = {
        {"chain of 70", 70, 1, false, 65},
        {"node listing itself twice", 1, 0, true, 1},
        {"each node lists the next twice", 70, 2, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GltfDoc d;
        const int mesh = d.triangle_mesh();
        for (int i = 0; i < c.nodes; ++i) {
            json n = {{"mesh", mesh}};
            if (i + 1 < c.nodes) n["children"] = std::vector<int>(size_t(c.copies), i + 1);
            if (c.self && i + 1 == c.nodes) n["children"] = {i, i};
            d.node(n);
        }
        d.j["scenes"] = {{{"nodes", {0}}}};
        const auto start = std::chrono::steady_clock::now();
        ModelPtr m = load_doc(d, "walk.gltf");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        ASSERT_NE(m, nullptr) << last_error();
        if (c.parts) {
            EXPECT_EQ(m->parts.size(), c.parts);
        } else {
            // Exponentially many paths: the walk stops at its cap and says so.
            EXPECT_LE(m->parts.size(), 4u * 70 + 64);
            EXPECT_GT(m->parts.size(), 65u);
            EXPECT_FALSE(m->diagnostics.empty());
        }
        if (c.self) {
            EXPECT_EQ(m->diagnostics.size(), 1u);
        }
    }
}

TEST_F(GltfScene, MeshCacheAndSkinnedMeshes) {
    GltfDoc d;
    const std::vector<uint8_t> joints(12, 0);
    const int j = d.accessor(d.view(joints.data(), joints.size()), 5121, "VEC4", 3);
    const int w = d.floats({1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4);
    const int skinned = d.triangle_mesh(json::object(), {{"JOINTS_0", j}, {"WEIGHTS_0", w}});
    const int broken = d.triangle_mesh({{"mode", 0}});
    d.j["skins"] = {{{"joints", {0}}}};
    d.node({{"mesh", skinned}, {"name", "first"}});
    d.node({{"mesh", skinned}});
    d.node({{"mesh", skinned}, {"skin", 0}});
    d.node({{"mesh", skinned}, {"skin", 0}});
    d.node({{"mesh", broken}});
    d.node({{"mesh", broken}});
    d.j["meshes"][size_t(skinned)]["name"] = "box";
    ModelPtr m = load_doc(d, "cache.gltf");
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_EQ(m->parts.size(), 4u);
    EXPECT_EQ(m->meshes.size(), 3u);  // one shared, one per skinned node
    EXPECT_EQ(m->parts[0].mesh, m->parts[1].mesh);
    EXPECT_NE(m->parts[2].mesh, m->parts[3].mesh);
    EXPECT_EQ(m->parts[0].name, "first");
    EXPECT_EQ(m->parts[1].name, "box");
    ASSERT_EQ(m->skin_bindings.size(), 2u);
    EXPECT_EQ(m->parts[3].skin_binding, 1);
    EXPECT_EQ(m->parts[3].node, -1);
    EXPECT_EQ(m->skin_bindings[1].part, 3);
    // Skinned meshes keep their CPU copy; bounds come from the skinned vertices.
    EXPECT_TRUE(deferred[1].retain_cpu_data);
    EXPECT_FALSE(deferred[0].retain_cpu_data);
    EXPECT_TRUE(m->parts[2].has_bounds);
    EXPECT_EQ(m->parts[2].bounds_max, glm::vec3(1, 1, 0));
}

TEST_F(GltfScene, PrimitivesNamingTheSameAccessorsShareOneMesh) {
    // A megabyte of positions that a hundred meshes all name: decoded once, not a hundred times.
    GltfDoc d;
    std::vector<float> positions(3 * 87381, 0.5f);
    const int pos = d.floats(positions, "VEC3", 3);
    const std::vector<uint16_t> tri = {0, 1, 2};
    const int idx = d.u16(tri);
    for (int i = 0; i < 100; ++i) {
        d.j["meshes"].push_back({{"primitives", {{{"attributes", {{"POSITION", pos}}}}}}});
        d.node({{"mesh", i}});
    }
    // The same positions with other indices, or another attribute, are other geometry.
    d.j["meshes"].push_back(
        {{"primitives", {{{"attributes", {{"POSITION", pos}}}, {"indices", idx}}}}});
    d.node({{"mesh", 100}});
    const int nrm = d.floats(positions, "VEC3", 3);
    d.j["meshes"].push_back(
        {{"primitives", {{{"attributes", {{"POSITION", pos}, {"NORMAL", nrm}}}}}}});
    d.node({{"mesh", 101}});
    ModelPtr m = load_doc(d, "shared_accessor.gltf");
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_EQ(m->parts.size(), 102u);
    EXPECT_EQ(m->meshes.size(), 3u);
    EXPECT_EQ(deferred.size(), 3u);
    for (size_t i = 1; i < 100; ++i) EXPECT_EQ(m->parts[i].mesh, m->parts[0].mesh);
    EXPECT_NE(m->parts[100].mesh, m->parts[0].mesh);
    EXPECT_NE(m->parts[101].mesh, m->parts[0].mesh);
}

TEST_F(GltfScene, DecodedGeometryCountsAgainstTheLoadBudget) {
    // Twenty accessors over one small view of byte positions: each decodes to many times the
    // bytes it reads, so the files alone would stay far under the budget.
    const size_t vertices = 1023;  // whole triangles
    const uint64_t per_primitive = vertices * (sizeof(Vertex3D) + sizeof(uint32_t));
    std::vector<uint8_t> positions(3 * vertices, 7);
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "one accessor" : "an accessor each");
        GltfDoc d;
        const int view = d.view(positions.data(), positions.size());
        int pos = d.accessor(view, 5121, "VEC3", vertices, {{"normalized", true}});
        for (int i = 0; i < 20; ++i) {
            if (!shared && i > 0)
                pos = d.accessor(view, 5121, "VEC3", vertices, {{"normalized", true}});
            d.j["meshes"].push_back({{"primitives", {{{"attributes", {{"POSITION", pos}}}}}}});
            d.node({{"mesh", i}});
        }
        const std::string text = d.text();
        const std::vector<uint8_t> bytes(text.begin(), text.end());
        const uint64_t budget = positions.size() + 5 * per_primitive;
        detail::LoadFiles files("budget.gltf", budget);
        detail::DeferredMeshScope scope(deferred);
        clear_error();
        ModelPtr m(detail::load_gltf_from_memory(bytes, "budget.gltf", &files));
        if (shared) {
            ASSERT_NE(m, nullptr) << last_error();
            EXPECT_EQ(m->parts.size(), 20u);
            EXPECT_EQ(m->meshes.size(), 1u);
        } else {
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(last_error(), "glTF model budget.gltf: its decoded vertices and indices "
                                    "would exceed the load's limit of " +
                                        std::to_string(budget) + " bytes");
            EXPECT_LE(files.used(), budget);
        }
        deferred.clear();
    }
}

TEST_F(GltfScene, PrimitiveFailures) {
    struct Case {
        const char* name;
        json primitive;
        json attributes;
        const char* error;   // the message left by a primitive that makes no part
        const char* reason;  // its diagnostic's reason; null: the same as the message
    };
    // Accessors 1 to 7 of every document, in this order.
    enum { big = 1, past = 2, seven = 3, normalized = 4, floats = 5, vec2 = 6, two = 7 };
    const Case cases[] = {
        {"mode 0", {{"mode", 0}}, json::object(), "", "unsupported mode 0 (only triangles)"},
        {"mode 5", {{"mode", 5}}, json::object(), "", "unsupported mode 5 (only triangles)"},
        {"no attributes", {{"attributes", nullptr}}, json::object(), "", "no attributes"},
        {"positions of two components",
         json::object(),
         {{"POSITION", vec2}},
         "",
         "POSITION accessor has 2 components, not 3"},
        {"index 0xffffffff",
         {{"indices", big}},
         json::object(),
         "glTF index is out of range",
         nullptr},
        {"index equal to the vertex count",
         {{"indices", past}},
         json::object(),
         "glTF index is out of range",
         nullptr},
        {"seven indices",
         {{"indices", seven}},
         json::object(),
         "glTF triangle primitive has an incomplete triangle",
         nullptr},
        {"normalized indices",
         {{"indices", normalized}},
         json::object(),
         "Invalid glTF index accessor type",
         nullptr},
        {"float indices",
         {{"indices", floats}},
         json::object(),
         "Invalid glTF index accessor type",
         nullptr},
        {"index accessor past the end",
         {{"indices", 99}},
         json::object(),
         "glTF index accessor is out of range",
         nullptr},
        {"two-component colours",
         json::object(),
         {{"COLOR_0", vec2}},
         "Invalid glTF COLOR_0 accessor",
         nullptr},
        {"normals of the wrong count",
         json::object(),
         {{"NORMAL", two}},
         "Invalid glTF NORMAL accessor",
         nullptr},
        {"texture coordinates unreadable",
         json::object(),
         {{"TEXCOORD_0", 99}},
         "Invalid glTF TEXCOORD_0 accessor",
         nullptr},
        {"tangents of three components",
         json::object(),
         {{"TANGENT", two}},
         "Invalid glTF TANGENT accessor",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GltfDoc d;
        const int mesh = d.triangle_mesh(c.primitive, c.attributes);
        if (c.primitive.contains("attributes"))
            d.j["meshes"][0]["primitives"][0].erase("attributes");
        const uint32_t big_index[3] = {0, 1, 0xffffffffu};
        const uint32_t past_index[6] = {0, 1, 2, 1, 2, 3};
        const uint16_t seven_index[8] = {0, 1, 2, 0, 1, 2, 0, 0};
        const float float_index[3] = {0, 1, 2};
        d.accessor(d.view(big_index, 12), 5125, "SCALAR", 3);
        d.accessor(d.view(past_index, 24), 5125, "SCALAR", 6);
        d.accessor(d.view(seven_index, 16), 5123, "SCALAR", 7);
        d.accessor(d.view(seven_index, 16), 5123, "SCALAR", 6, {{"normalized", true}});
        d.accessor(d.view(float_index, 12), 5126, "SCALAR", 3);
        d.floats({1, 1, 1, 1, 1, 1}, "VEC2", 2);
        d.floats({0, 0, 1, 0, 0, 1}, "VEC3", 3);
        d.node({{"mesh", mesh}});
        d.node({{"mesh", mesh}});  // the failed build is neither retried nor reported again
        // A good mesh keeps the load going, so the primitive's own message stays.
        d.node({{"mesh", d.triangle_mesh()}});
        d.j["meshes"][0]["name"] = "bad";
        const std::string diagnostic = std::string("glTF mesh 0 (bad) primitive 0 dropped: ") +
                                       (c.reason ? c.reason : c.error);
        ModelPtr m = load_doc(d, "prim.gltf");
        ASSERT_NE(m, nullptr) << last_error();
        EXPECT_EQ(m->parts.size(), 1u);
        EXPECT_EQ(last_error(), c.error);
        EXPECT_EQ(m->diagnostics, std::vector<std::string>{diagnostic});
        EXPECT_EQ(deferred.size(), 1u);
        deferred.clear();

        // With nothing else to draw the load fails, and its message keeps the first reason.
        d.j["nodes"].erase(2);
        d.j["meshes"].push_back(
            {{"primitives", {{{"attributes", {{"POSITION", 0}}}, {"mode", 1}}}}});
        d.node({{"mesh", 2}});
        EXPECT_EQ(load_doc(d, "prim.gltf"), nullptr);
        EXPECT_EQ(last_error(), "glTF file contains no drawable triangle meshes: " + diagnostic);
        deferred.clear();
    }
}

TEST_F(GltfScene, VertexAttributes) {
    GltfDoc d;
    const int col = d.floats({1, 0, 0, 0, 1, 0, 0, 0, 1}, "VEC3", 3);
    const std::vector<uint8_t> uv = {0, 0, 255, 0, 0, 255};
    const int tex =
        d.accessor(d.view(uv.data(), uv.size()), 5121, "VEC2", 3, {{"normalized", true}});
    const int mesh =
        d.triangle_mesh({{"indices", d.u16({0, 1, 2})}}, {{"COLOR_0", col}, {"TEXCOORD_0", tex}});
    d.node({{"mesh", mesh}});
    ModelPtr m = load_doc(d, "attrs.gltf");
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_EQ(deferred.size(), 1u);
    const std::vector<Vertex3D>& v = deferred[0].mesh->vertices;
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].colour[0], 1.0f);
    EXPECT_EQ(v[0].colour[3], 1.0f);  // three components: alpha 1
    EXPECT_EQ(v[1].uv[0], 1.0f);
    EXPECT_EQ(v[2].uv[1], 1.0f);      // v as stored
    EXPECT_EQ(v[0].normal[2], 1.0f);  // generated from the counter-clockwise triangle
}

// Positions, normals and tangents interleaved in one strided view, read in place; byte indices.
TEST_F(GltfScene, InterleavedAttributes) {
    GltfDoc d;
    std::vector<float> inter;  // per vertex: position 3, normal 3, tangent 4
    for (int i = 0; i < 3; ++i) {
        const float p[10] = {float(i == 1), float(i == 2), 0.5f, 0, 0, -1, 1, 0, 0, -1};
        inter.insert(inter.end(), p, p + 10);
    }
    const int v = d.view(inter.data(), inter.size() * 4, 40);
    const int pos = d.accessor(v, 5126, "VEC3", 3);
    const int nrm = d.accessor(v, 5126, "VEC3", 3, {{"byteOffset", 12}});
    const int tan = d.accessor(v, 5126, "VEC4", 3, {{"byteOffset", 24}});
    const uint8_t index_bytes[3] = {2, 1, 0};
    const int idx = d.accessor(d.view(index_bytes, 3), 5121, "SCALAR", 3);
    d.j["meshes"].push_back(
        {{"primitives",
          {{{"attributes", {{"POSITION", pos}, {"NORMAL", nrm}, {"TANGENT", tan}}},
            {"indices", idx}}}}});
    d.node({{"mesh", 0}});
    ModelPtr m = load_doc(d, "interleaved.gltf");
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_EQ(deferred.size(), 1u);
    const Mesh& mesh = *deferred[0].mesh;
    ASSERT_EQ(mesh.vertices.size(), 3u);
    EXPECT_EQ(mesh.indices, (std::vector<uint32_t>{2, 1, 0}));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Vertex3D& x = mesh.vertices[size_t(i)];
        EXPECT_EQ(x.position[0], float(i == 1));
        EXPECT_EQ(x.position[1], float(i == 2));
        EXPECT_EQ(x.position[2], 0.5f);
        EXPECT_EQ(x.normal[2], -1.0f);  // as given, not generated
        EXPECT_EQ(x.tangent[0], 1.0f);
        EXPECT_EQ(x.tangent[3], -1.0f);
        EXPECT_EQ(x.colour[3], 1.0f);
    }
}

TEST_F(GltfScene, Materials) {
    struct Case {
        const char* name;
        json material;  // null: the primitive names material 5
        Material expect;
    };
    auto mat = [](auto f) {
        Material m;
        m.pbr = true;
        f(m);
        return m;
    };
    const Case cases[] = {
        {"base colour factor",
         {{"pbrMetallicRoughness", {{"baseColorFactor", {2, -1, 0.5, 1}}}}},
         mat([](Material& m) { m.colour = Colour(255, 0, 128, 255); })},
        {"three-entry factor",
         {{"pbrMetallicRoughness",
           {{"baseColorFactor", {0, 0, 0}}, {"metallicFactor", 0.25}, {"roughnessFactor", 2}}}},
         mat([](Material& m) {
             m.metallic = 0.25f;
             m.roughness = 2.0f;
         })},
        {"blend draws opaque", {{"alphaMode", "BLEND"}}, mat([](Material&) {})},
        {"mask default cutoff",
         {{"alphaMode", "MASK"}, {"doubleSided", true}},
         mat([](Material& m) {
             m.alpha_cutoff = 0.5f;
             m.cull = 2;
         })},
        {"emissive strength",
         {{"emissiveFactor", {0.5, 0.5, 0.5}},
          {"extensions", {{"KHR_materials_emissive_strength", {{"emissiveStrength", 4}}}}}},
         mat([](Material& m) { m.emissive = glm::vec3(2.0f); })},
        {"emissive texture",
         {{"emissiveFactor", {0.5, 0.5, 0.5}}, {"emissiveTexture", {{"index", 0}}}},
         mat([](Material&) {})},
        {"occlusion in the same image",
         {{"pbrMetallicRoughness", {{"metallicRoughnessTexture", {{"index", 0}}}}},
          {"occlusionTexture", {{"index", 1}, {"strength", 0.5}}}},
         mat([](Material& m) { m.occlusion = 0.5f; })},
        {"occlusion without strength",
         {{"pbrMetallicRoughness", {{"metallicRoughnessTexture", {{"index", 0}}}}},
          {"occlusionTexture", {{"index", 1}}}},
         mat([](Material& m) { m.occlusion = 1.0f; })},
        {"occlusion in another image",
         {{"pbrMetallicRoughness", {{"metallicRoughnessTexture", {{"index", 0}}}}},
          {"occlusionTexture", {{"index", 2}}}},
         mat([](Material& m) { m.occlusion = 0.0f; })},
        {"occlusion without metallic-roughness",
         {{"occlusionTexture", {{"index", 0}, {"strength", 0.5}}}},
         mat([](Material&) {})},
        {"material index past the end", nullptr, Material()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GltfDoc d;
        d.node({{"mesh", d.triangle_mesh({{"material", c.material.is_null() ? 5 : 0}})}});
        if (!c.material.is_null()) d.j["materials"] = {c.material};
        // Textures 0 and 1 share image 0, whose bytes do not decode; texture 2 uses image 1.
        d.j["textures"] = {{{"source", 0}}, {{"source", 0}}, {{"source", 1}}};
        d.j["images"] = {{{"uri", "data:,AAAA"}}, {{"uri", "data:,AAAA"}}};
        ModelPtr m = load_doc(d, "mat.gltf");
        ASSERT_NE(m, nullptr) << last_error();
        const Material& got = m->parts[0].material;
        EXPECT_EQ(got.colour.r, c.expect.colour.r);
        EXPECT_EQ(got.colour.g, c.expect.colour.g);
        EXPECT_EQ(got.colour.b, c.expect.colour.b);
        EXPECT_EQ(got.colour.a, c.expect.colour.a);
        EXPECT_EQ(got.pbr, c.expect.pbr);
        EXPECT_EQ(got.cull, c.expect.cull);
        EXPECT_EQ(got.blend, 0);
        EXPECT_EQ(got.alpha_cutoff, c.expect.alpha_cutoff);
        EXPECT_EQ(got.metallic, c.expect.metallic);
        EXPECT_EQ(got.roughness, c.expect.roughness);
        EXPECT_EQ(got.occlusion, c.expect.occlusion);
        EXPECT_EQ(got.emissive, c.expect.emissive);
        EXPECT_TRUE(m->textures.empty());
    }
}

TEST_F(GltfScene, ImagesThroughTheCache) {
    // A 2x2 PNG, once by URI beside the file and once from a buffer view; both textures of
    // the first image share one bitmap.
    Bitmap* b = create_bitmap(2, 2);
    ASSERT_NE(b, nullptr);
    const fs::path png = gltf_scratch() / "img" / "red dot.png";
    fs::create_directories(png.parent_path());
    ASSERT_TRUE(save_bitmap(b, png.string())) << last_error();
    destroy_bitmap(b);
    std::ifstream in(png, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    GltfDoc d;
    d.node({{"mesh", d.triangle_mesh({{"material", 0}})}});
    const int view = d.view(bytes.data(), bytes.size());
    d.j["materials"] = {
        {{"pbrMetallicRoughness",
          {{"baseColorTexture", {{"index", 0}}}, {"metallicRoughnessTexture", {{"index", 1}}}}},
         {"normalTexture", {{"index", 2}}}}};
    d.j["textures"] = {{{"source", 0}}, {{"source", 1}}, {{"source", 0}}};
    // The media type is not read: the decoder goes by the bytes.
    d.j["images"] = {{{"uri", "red%20dot.png"}},
                     {{"bufferView", view}, {"mimeType", "image/jpeg"}}};
    write_bytes(gltf_scratch() / "img" / "m.gltf", d.text());
    ModelPtr m(load(gltf_scratch() / "img" / "m.gltf"));
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_EQ(m->textures.size(), 2u);
    const Material& mat = m->parts[0].material;
    EXPECT_EQ(mat.metallic_roughness, m->textures[0]);  // read first, by the material steps
    EXPECT_EQ(mat.texture, m->textures[1]);
    EXPECT_EQ(mat.normal_map, m->textures[1]);
    EXPECT_EQ(mat.occlusion, 0.0f);
    EXPECT_EQ(m->textures[0]->mipmaps, 1);
    EXPECT_EQ(m->textures[0]->anisotropy, 16.0f);
    EXPECT_EQ(m->textures[0]->filter, 0);
    EXPECT_TRUE(m->diagnostics.empty());
}

// An image that cannot be used leaves the texture empty and says why, once per image.
TEST_F(GltfScene, UnusableImages) {
    const std::string junk = "not an image at all";
    struct Case {
        const char* name;
        json image;          // the one image; "view" stands for a buffer view of `junk`
        const char* reason;  // how the diagnostic ends
    };
    const Case cases[] = {
        {"missing file", {{"uri", "nowhere.png"}}, "nowhere.png: no such file or directory"},
        {"data URI without a comma",
         {{"uri", "data:image/png;base64"}},
         ": data: URI: no ',' before the payload"},
        {"bytes of no image", {{"bufferView", "view"}}, nullptr},
        {"buffer view past the end", {{"bufferView", 9}}, "bufferView 9 does not exist"},
        {"neither member", {{"name", "x"}}, "neither uri nor bufferView"},
        {"no such image", nullptr, "no such image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GltfDoc d;
        d.node({{"mesh", d.triangle_mesh({{"material", 0}})}});
        d.node({{"mesh", d.triangle_mesh({{"material", 0}})}});
        json image = c.image;
        if (image.contains("bufferView") && image["bufferView"] == "view")
            image["bufferView"] = d.view(junk.data(), junk.size());
        d.j["materials"] = {{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}};
        d.j["textures"] = {{{"source", c.image.is_null() ? 4 : 0}}};
        if (!c.image.is_null()) d.j["images"] = {image};
        ModelPtr m = load_doc(d, "images.gltf");
        ASSERT_NE(m, nullptr) << last_error();
        ASSERT_EQ(m->parts.size(), 2u);
        EXPECT_EQ(m->parts[0].material.texture, nullptr);
        ASSERT_EQ(m->diagnostics.size(), 1u);
        const std::string& d0 = m->diagnostics[0];
        const std::string image_number = c.image.is_null() ? "4" : "0";
        EXPECT_EQ(d0.rfind("glTF image " + image_number + " not used: ", 0), 0u) << d0;
        if (c.reason) {
            const std::string end = c.reason;
            EXPECT_TRUE(d0.size() >= end.size() &&
                        d0.compare(d0.size() - end.size(), end.size(), end) == 0)
                << d0;
        } else {
            EXPECT_GT(d0.size(), std::string("glTF image 0 not used: ").size()) << d0;
        }
    }
}

}  // namespace
}  // namespace tv::test
