// gltf_files_test.cpp: the glTF and GLB files of Debian's assimp-testmodels: the box in its
// three containers, broken files, the skin, and every file loading or failing cleanly.
#include "gltf_fixture.h"

#include "core/resource.h"
#include "fx3d/fx3d_fixture.h"

#include <chrono>

namespace tv::test {
namespace {

const fs::path root = "/usr/share/assimp/models";

class GltfFiles : public GltfTest {};

TEST_F(GltfFiles, BoxTexturedInEveryContainer) {
    const char* files[] = {"glTF2/BoxTextured-glTF/BoxTextured.gltf",
                           "glTF2/BoxTextured-glTF-Embedded/BoxTextured.gltf",
                           "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb"};
    std::vector<std::vector<Vertex3D>> vertices;
    std::vector<std::vector<uint32_t>> indices;
    for (const char* f : files) {
        SCOPED_TRACE(f);
        deferred.clear();
        ModelPtr m(load(root / f));
        ASSERT_NE(m, nullptr) << last_error();
        ASSERT_EQ(m->parts.size(), 1u);
        ASSERT_EQ(m->meshes.size(), 1u);
        ASSERT_EQ(m->textures.size(), 1u);
        EXPECT_EQ(m->parts[0].material.texture, m->textures[0]);
        EXPECT_EQ(m->textures[0]->w, 211);
        EXPECT_TRUE(m->parts[0].has_bounds);
        ASSERT_EQ(deferred.size(), 1u);
        vertices.push_back(deferred[0].mesh->vertices);
        indices.push_back(deferred[0].mesh->indices);
    }
    ASSERT_EQ(vertices[0].size(), 24u);
    EXPECT_EQ(indices[0].size(), 36u);
    for (size_t k = 1; k < vertices.size(); ++k) {
        EXPECT_EQ(indices[k], indices[0]);
        ASSERT_EQ(vertices[k].size(), vertices[0].size());
        EXPECT_EQ(std::memcmp(vertices[k].data(), vertices[0].data(),
                              vertices[0].size() * sizeof(Vertex3D)),
                  0);
    }
}

TEST_F(GltfFiles, BrokenFiles) {
    struct Case {
        const char* file;
        const char* error;  // prefix; null: loads
    };
    const Case cases[] = {
        {"glTF2/wrongTypes/badArray.gltf", "Invalid glTF data: "},
        {"glTF2/wrongTypes/badObject.gltf", "Invalid glTF data: "},
        // Members the reader never looks at: a texture reference's extensions, a normal
        // texture's scale, a scene's name; an index of -1 is no texture.
        {"glTF2/wrongTypes/badExtension.gltf", nullptr},
        {"glTF2/wrongTypes/badNumber.gltf", nullptr},
        {"glTF2/wrongTypes/badString.gltf", nullptr},
        {"glTF2/wrongTypes/badUint.gltf", nullptr},
        // Its buffer lives in another folder, and buffers are read before the scene.
        {"glTF2/SchemaFailures/sceneWrongType.gltf", "Unable to load glTF buffer"},
        // Their one primitive is dropped, and the message says which and why.
        {"glTF2/IndexOutOfRange/IndexOutOfRange.gltf",
         "glTF file contains no drawable triangle meshes: glTF mesh 0 (Mesh) primitive 0 dropped: "
         "glTF index is out of range"},
        {"glTF2/IndexOutOfRange/AllIndicesOutOfRange.gltf",
         "glTF file contains no drawable triangle meshes: glTF mesh 0 (Mesh) primitive 0 dropped: "
         "glTF index is out of range"},
        {"glTF2/TestNoRootNode/NoScene.gltf", "glTF file contains no drawable triangle meshes"},
        {"glTF2/TestNoRootNode/SceneWithoutNodes.gltf",
         "glTF file contains no drawable triangle meshes"},
        {"glTF2/RecursiveNodes/RecursiveNodes.gltf",
         "glTF file contains no drawable triangle meshes"},
        {"glTF2/MissingBin/BoxTextured.gltf", "Unable to load glTF buffer"},
        {"glTF/BoxTextured-glTF/BoxTextured.gltf",
         "Only glTF 2.x is supported: glTF 1.0 is not read: "},
        {"glTF/BoxTextured-glTF-Binary/BoxTextured.glb",
         "Only glTF 2.x is supported: glTF 1.0 is not read: "},
        // Its version is the number 1.
        {"glTF/CesiumMilkTruck/CesiumMilkTruck.gltf",
         "Only glTF 2.x is supported: glTF 1.0 is not read: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ModelPtr m(load(root / c.file));
        if (c.error) {
            EXPECT_EQ(m, nullptr);
            const std::string error = last_error();
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            if (error.rfind("Only", 0) == 0) {
                const std::string file = (root / c.file).string();
                EXPECT_EQ(error.substr(error.size() - file.size()), file) << error;
            }
        } else {
            ASSERT_NE(m, nullptr) << last_error();
            EXPECT_EQ(m->parts.size(), 1u);
        }
    }
}

// Its one clip animates morph-target weights only: the cube loads with no clip, and the
// diagnostic says what was left out and why.
TEST_F(GltfFiles, MorphTargetClipIsLeftOutSayingWhy) {
    ModelPtr m(
        load(root / "glTF2/glTF-Sample-Models/AnimatedMorphCube-glTF/AnimatedMorphCube.gltf"));
    ASSERT_NE(m, nullptr) << last_error();
    EXPECT_EQ(m->parts.size(), 1u);
    EXPECT_TRUE(m->clips.empty());
    EXPECT_EQ(m->diagnostics, std::vector<std::string>{"Square: weights channel left out: "
                                                       "morph-target weights are not animated"});
}

TEST_F(GltfFiles, SimpleSkin) {
    ModelPtr m(load(root / "glTF2/simple_skin/simple_skin.gltf"));
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_EQ(m->skins.size(), 1u);
    EXPECT_EQ(m->skins[0].joints, (std::vector<int>{1, 2}));
    ASSERT_EQ(m->clips.size(), 1u);
    EXPECT_EQ(m->clips[0].name, "animation0");
    EXPECT_EQ(m->clips[0].duration, 5.5f);
    ASSERT_FALSE(m->clips[0].channels.empty());
    EXPECT_EQ(m->clips[0].channels[0].times.size(), 12u);
    ASSERT_EQ(m->skin_bindings.size(), 1u);
    EXPECT_TRUE(m->parts[0].has_bounds);
    // Playing it bends the skinned copy away from the bind pose.
    ASSERT_TRUE(play_model_clip(m.get(), "animation0", true, 1));
    update_model_clip(m.get(), 2.0f);
    const Mesh* mesh = m->parts[0].mesh;
    const std::vector<Vertex3D>& skinned = m->skin_bindings[0].skinned_vertices;
    ASSERT_EQ(skinned.size(), mesh->vertices.size());
    bool moved = false;
    for (size_t i = 0; i < skinned.size(); ++i)
        moved = moved || skinned[i].position[0] != mesh->vertices[i].position[0];
    EXPECT_TRUE(moved);
}

TEST_F(GltfFiles, EveryFileLoadsOrFailsWithAMessage) {
    size_t files = 0, loaded = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        if (ext != ".gltf" && ext != ".glb") continue;
        SCOPED_TRACE(it->path().string());
        ++files;
        deferred.clear();
        const auto start = std::chrono::steady_clock::now();
        ModelPtr m(load(it->path()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        if (m) {
            ++loaded;
            EXPECT_FALSE(m->parts.empty());
            EXPECT_EQ(m->meshes.size(), deferred.size());
        } else {
            EXPECT_FALSE(last_error().empty());
        }
        // Through the loader entry too.
        std::vector<detail::DeferredMesh> more;
        detail::DeferredMeshScope scope(more);
        ModelPtr again(load_model(it->path().string()));
        EXPECT_EQ(again != nullptr, m != nullptr);
    }
    EXPECT_GE(files, 50u);
    EXPECT_GE(loaded, 20u);
}

// Drawn on the recording renderer: one mesh draw with the box's texture, uploaded top row first
// as the PNG has it (glTF texture coordinates start at the image's top left, so nothing is
// flipped anywhere).
class GltfDraw : public Fx3dTest {};

TEST_F(GltfDraw, TexturedBoxDrawsWithItsTexture) {
    Surface3D* surface = create_surface_3d(32, 32, 1);
    ASSERT_NE(surface, nullptr);
    ASSERT_TRUE(begin_surface_3d(surface, Camera()));
    ModelPtr m(load_model((root / "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb").string()));
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_TRUE(draw_model(m.get(), glm::mat4(1.0f))) << last_error();
    ASSERT_EQ(renderer->mesh_draws.size(), 1u);
    const uint32_t texture = renderer->mesh_draws[0].params.texture;
    ASSERT_NE(texture, 0u);
    EXPECT_EQ(texture, m->textures[0]->texture);
    Bitmap* png = load_bitmap((root / "glTF2/BoxTextured-glTF/CesiumLogoFlat.png").string());
    ASSERT_NE(png, nullptr) << last_error();
    const MemoryTexture& uploaded = renderer->textures.at(texture);
    ASSERT_EQ(uploaded.rgba.size(), png->pixels.size());
    EXPECT_TRUE(
        std::equal(png->pixels.begin(), png->pixels.begin() + png->w * 4, uploaded.rgba.begin()));
    destroy_bitmap(png);
    m.reset();
    end_surface_3d();
    destroy_surface_3d(surface);
}

}  // namespace
}  // namespace tv::test
