// obj_model_test.cpp: OBJ models with their MTL libraries and textures, the loader entry, and
// model drawing and destruction on the recording renderer.
#include "assets/model3d.h"

#include "core/error.h"
#include "core/resource.h"
#include "fx3d/fx3d_fixture.h"
#include "fx3d/surface3d_internal.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace tv::test {
namespace {
namespace fs = std::filesystem;

struct ModelDeleter {
    void operator()(Model* m) const { destroy_model(m); }
};
using ModelPtr = std::unique_ptr<Model, ModelDeleter>;

fs::path scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("torvak_obj_" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

void write_png(const fs::path& p, Colour c) {
    fs::create_directories(p.parent_path());
    Bitmap* b = create_bitmap(2, 2);
    ASSERT_NE(b, nullptr);
    for (size_t i = 0; i < b->pixels.size(); i += 4) {
        b->pixels[i] = c.r;
        b->pixels[i + 1] = c.g;
        b->pixels[i + 2] = c.b;
        b->pixels[i + 3] = c.a;
    }
    ASSERT_TRUE(save_bitmap(b, p.string())) << last_error();
    destroy_bitmap(b);
}

const char* square = "v 0 0 0\r\nv 1 0 0\r\nv 1 1 0\r\nv 0 1 0\r\nvt 0 0\r\n";

// Loads with mesh creation deferred, so no renderer is needed.
class ObjModel : public ::testing::Test {
protected:
    Model* load(const fs::path& p) {
        detail::DeferredMeshScope scope(deferred);
        return load_obj_model(p.string());
    }
    std::vector<detail::DeferredMesh> deferred;
};

TEST_F(ObjModel, MaterialsAndTextures) {
    const fs::path dir = scratch() / "materials" / "models";
    write_png(dir / "textures" / "wood.png", Colour(200, 100, 50));
    write_png(dir.parent_path() / "textures" / "stone.png", Colour(9, 9, 9));
    const fs::path fifo = dir / "pipe.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The library and the model were written on Windows: CR LF line ends.
    write_text(dir / "lib.mtl",
               "newmtl red\r\nKd 2 -1 0.5\r\n"
               "newmtl single\r\nKd 0.3\r\n"
               "newmtl wood\r\nmap_Kd -s 1 1 1 textures\\wood.png\r\nnorm textures\\wood.png\r\n"
               "newmtl stone\r\nKd 0.5 0.5 0.5\r\nmap_Kd ../textures/stone.png\r\n"
               "newmtl gone\r\nmap_Kd missing.png\r\nmap_Bump missing.png\r\n"
               "newmtl pipe\r\nmap_Kd pipe.png\r\n");
    std::string obj = std::string("mtllib lib.mtl\r\n") + square;
    for (const char* m : {"red", "single", "wood", "stone", "gone", "pipe", "unlisted"})
        obj += std::string("usemtl ") + m + "\r\nf 1/1 2/1 3/1\r\n";
    write_text(dir / "model.obj", obj);

    const auto start = std::chrono::steady_clock::now();
    ModelPtr m(load(dir / "model.obj"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_NE(m, nullptr) << last_error();
    fs::remove(fifo);
    ASSERT_EQ(m->parts.size(), 7u);
    ASSERT_EQ(m->meshes.size(), 7u);
    EXPECT_EQ(deferred.size(), 7u);

    const struct {
        const char* name;
        Colour colour;
        bool texture;
        bool normal_map;
    } want[] = {
        {"red", Colour(255, 0, 128, 255), false, false},
        {"single", Colour(255, 255, 255, 255), false, false},
        {"wood", Colour(255, 255, 255, 255), true, true},
        {"stone", Colour(128, 128, 128, 255), true, false},
        {"gone", Colour(255, 255, 255, 255), false, false},
        {"pipe", Colour(255, 255, 255, 255), false, false},
        {"unlisted", Colour(255, 255, 255, 255), false, false},
    };
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(want[i].name);
        const ModelPart& p = m->parts[i];
        EXPECT_EQ(p.name, want[i].name);
        EXPECT_EQ(p.mesh, m->meshes[i]);
        EXPECT_EQ(p.material.colour, want[i].colour);
        EXPECT_EQ(p.material.texture != nullptr, want[i].texture);
        EXPECT_EQ(p.material.normal_map != nullptr, want[i].normal_map);
        EXPECT_EQ(p.node, -1);
        EXPECT_EQ(p.skin_binding, -1);
        EXPECT_TRUE(p.visible);
        EXPECT_FALSE(p.has_bounds);
        EXPECT_EQ(p.transform, glm::mat4(1.0f));
    }
    // One bitmap per file named: the wood texture is its own normal map.
    ASSERT_EQ(m->textures.size(), 2u);
    const Bitmap* wood = m->parts[2].material.texture;
    EXPECT_EQ(m->parts[2].material.normal_map, wood);
    EXPECT_EQ(wood->pixels[0], 200);
    EXPECT_EQ(wood->mipmaps, 1);
    EXPECT_EQ(wood->anisotropy, 16.0f);
    EXPECT_EQ(m->parts[3].material.texture->pixels[0], 9);
    // The FIFO was refused as a reference, not opened.
    bool fifo_named = false;
    for (const std::string& d : m->diagnostics)
        fifo_named = fifo_named || (d.find("pipe.png") != std::string::npos &&
                                    d.find("not a regular file") != std::string::npos);
    EXPECT_TRUE(fifo_named);

    EXPECT_EQ(m->active_clip, -1);
    EXPECT_EQ(m->clip_time, 0.0f);
    EXPECT_EQ(m->clip_speed, 1.0f);
    EXPECT_TRUE(m->clip_loop);
    EXPECT_TRUE(m->properties.empty());
    EXPECT_TRUE(m->nodes.empty());
}

TEST_F(ObjModel, LibraryReferences) {
    const fs::path dir = scratch() / "libraries";
    const fs::path fifo = dir / "pipe.mtl";
    fs::create_directories(dir);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_text(dir / "lib.mtl", "newmtl red\nKd 1 0 0\n");
    struct Case {
        const char* name;
        std::string mtllib;
        bool red;
        const char* diagnostic;
    };
    const Case cases[] = {
        {"found", "lib.mtl", true, nullptr},
        {"absolute", (dir / "lib.mtl").string(), true, nullptr},
        {"a FIFO", "pipe.mtl", false, "not a regular file"},
        {"a device", "/dev/zero", false, "not a regular file"},
        {"a folder", ".", false, "not a regular file"},
        {"missing", "nothing.mtl", false, "no such file"},
        {"a NUL byte", std::string("lib.mtl\0x", 9), false, "NUL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir / "model.obj",
                   "mtllib " + c.mtllib + "\n" + square + "usemtl red\nf 1 2 3\n");
        ModelPtr m(load(dir / "model.obj"));
        ASSERT_NE(m, nullptr) << last_error();
        EXPECT_EQ(m->parts[0].material.colour,
                  c.red ? Colour(255, 0, 0, 255) : Colour(255, 255, 255, 255));
        if (c.diagnostic) {
            ASSERT_EQ(m->diagnostics.size(), 1u);
            EXPECT_NE(m->diagnostics[0].find(c.diagnostic), std::string::npos) << m->diagnostics[0];
            EXPECT_NE(m->diagnostics[0].find("model.obj"), std::string::npos);
        } else {
            EXPECT_TRUE(m->diagnostics.empty());
        }
    }
    fs::remove(fifo);
}

// Each map is looked up on its own, and every texture that cannot be used is reported once,
// with the library that names it.
TEST_F(ObjModel, MapsOnTheirOwnAndEveryMissingTexture) {
    const fs::path dir = scratch() / "maps";
    write_png(dir / "bump.png", Colour(128, 128, 255));
    write_text(dir / "mats" / "lib.mtl", "newmtl bumpy\nnorm bump.png\n"
                                         "newmtl a\nmap_Kd gone_a.png\n"
                                         "newmtl b\nmap_Kd gone_b.png\nmap_bump gone_c.png\n"
                                         "newmtl again\nmap_Kd gone_a.png\n");
    std::string obj = std::string("mtllib mats/lib.mtl\n") + square;
    for (const char* m : {"bumpy", "a", "b", "again"})
        obj += std::string("usemtl ") + m + "\nf 1 2 3\n";
    write_text(dir / "model.obj", obj);
    ModelPtr m(load(dir / "model.obj"));
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_EQ(m->parts.size(), 4u);
    EXPECT_EQ(m->parts[0].material.texture, nullptr);
    ASSERT_NE(m->parts[0].material.normal_map, nullptr);
    EXPECT_EQ(m->parts[0].material.normal_map->pixels[2], 255);
    const char* missing[] = {"gone_a.png", "gone_b.png", "gone_c.png"};
    ASSERT_EQ(m->diagnostics.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(missing[i]);
        const std::string& d = m->diagnostics[i];
        EXPECT_NE(d.find(missing[i]), std::string::npos) << d;
        EXPECT_NE(d.find((dir / "mats" / "lib.mtl").string()), std::string::npos) << d;
    }
}

TEST_F(ObjModel, Failures) {
    const fs::path dir = scratch() / "failures";
    write_text(dir / "lines.obj", std::string(square) + "l 1 2\n");
    tv::clear_error();
    EXPECT_EQ(load(dir / "none.obj"), nullptr);
    EXPECT_EQ(last_error(), "Unable to open OBJ file: " + (dir / "none.obj").string() +
                                ": no such file or directory");
    EXPECT_EQ(load(dir / "lines.obj"), nullptr);
    EXPECT_EQ(last_error(), "OBJ data contains no faces: " + (dir / "lines.obj").string());
    EXPECT_EQ(load_obj_mesh((dir / "none.obj").string(), Colour()), nullptr);
    EXPECT_EQ(last_error(), "Unable to open OBJ file: " + (dir / "none.obj").string() +
                                ": no such file or directory");
    EXPECT_EQ(load_obj_mesh_from_memory(nullptr, 0, Colour()), nullptr);
    EXPECT_EQ(last_error(), "OBJ data is empty");
}

TEST_F(ObjModel, MeshJoinsTheGroups) {
    const std::string text = std::string(square) + "f 1 2 3\nusemtl a\nf 1 3 4\n";
    detail::DeferredMeshScope scope(deferred);
    Mesh* mesh = load_obj_mesh_from_memory(text.data(), text.size(), Colour(255, 0, 0, 255));
    ASSERT_NE(mesh, nullptr) << last_error();
    EXPECT_EQ(mesh->vertex_count, 6u);
    EXPECT_EQ(mesh->index_count, 6u);
    const std::vector<uint32_t> want = {0, 1, 2, 3, 4, 5};
    EXPECT_EQ(mesh->indices, want);
    EXPECT_EQ(mesh->vertices[4].colour[0], 1.0f);
    EXPECT_EQ(mesh->vertices[4].colour[1], 0.0f);
    destroy_mesh(mesh);
}

TEST(LoadModel, DispatchesOnTheLastExtension) {
    struct Case {
        const char* path;
        const char* error_prefix;  // the message, followed by the path (and why it did not open)
    };
    const Case cases[] = {
        {"/nowhere/Ship.OBJ", "Unable to open OBJ file: "},
        {"/nowhere/a.b/ship.obj", "Unable to open OBJ file: "},
        {"/nowhere/scene.GLB", "Unable to open glTF file: "},
        {"/nowhere/scene.glTF", "Unable to open glTF file: "},
        {"/nowhere/model", "Unsupported model format: "},
        {"/nowhere/.obj", "Unsupported model format: "},
        {"/nowhere/x.obj/", "Unsupported model format: "},
        {"/nowhere/dir.obj/model", "Unsupported model format: "},
        {"/nowhere/..", "Unsupported model format: "},
        {"/nowhere/model.dae", "Unsupported model format: "},
        {"/nowhere/plane.Ac", "Unable to open AC3D model: "},
        {"/nowhere/archive.tar.ac", "Unable to open AC3D model: "},
        {"/nowhere/.ac", "Unsupported model format: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        tv::clear_error();
        EXPECT_EQ(load_model(c.path), nullptr);
        const std::string message = last_error();
        const std::string want = std::string(c.error_prefix) + c.path;
        EXPECT_EQ(message.substr(0, want.size()), want);
        if (std::string(c.error_prefix) == "Unsupported model format: ") {
            EXPECT_EQ(message, want);
        } else {
            EXPECT_EQ(message, want + ": no such file or directory");
        }
    }
}

// Without a display (and outside the background loader) no mesh can be made: every reader
// says so instead of naming only the backend.
TEST(LoadModel, WithoutADisplaySaysSo) {
    const fs::path dir = scratch() / "no_display";
    const std::string gltf =
        R"({"asset": {"version": "2.0"}, "buffers": [{"byteLength": 36, "uri": )"
        R"("data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"}],)"
        R"("bufferViews": [{"buffer": 0, "byteLength": 36}],)"
        R"("accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"}],)"
        R"("meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}], "nodes": [{"mesh": 0}]})";
    const struct {
        const char* file;
        std::string text;
    } cases[] = {
        {"tri.obj", std::string(square) + "f 1 2 3\n"},
        {"tri.ac", "AC3Db\nOBJECT poly\nname \"tri\"\nnumvert 3\n0 0 0\n1 0 0\n0 1 0\n"
                   "numsurf 1\nSURF 0\nmat 0\nrefs 3\n0 0 0\n1 0 0\n2 0 0\nkids 0\n"},
        {"tri.gltf", gltf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_text(dir / c.file, c.text);
        clear_error();
        EXPECT_EQ(load_model((dir / c.file).string()), nullptr);
        EXPECT_NE(last_error().find("no display is open"), std::string::npos) << last_error();
    }
}

class ModelDraw : public Fx3dTest {
protected:
    void SetUp() override {
        Fx3dTest::SetUp();
        surface = create_surface_3d(32, 32, 1);
        ASSERT_NE(surface, nullptr);
        ASSERT_TRUE(begin_surface_3d(surface, Camera()));
    }
    void TearDown() override {
        end_surface_3d();
        destroy_surface_3d(surface);
        Fx3dTest::TearDown();
    }
    // A model of `n` parts sharing nothing, each a one-triangle mesh of its own.
    Model* model_of(int n) {
        Model* m = new Model;
        for (int i = 0; i < n; ++i) {
            std::vector<Vertex3D> v(3);
            v[1].position[0] = 1;
            v[2].position[1] = 1;
            Mesh* mesh = create_mesh(v, {0, 1, 2});
            EXPECT_NE(mesh, nullptr) << last_error();
            m->meshes.push_back(mesh);
            ModelPart p;
            p.mesh = mesh;
            m->parts.push_back(p);
        }
        return m;
    }
    Surface3D* surface = nullptr;
};

TEST_F(ModelDraw, AlphaThreshold) {
    struct Case {
        const char* name;
        uint8_t alpha;
        bool drawn;
    };
    const Case cases[] = {
        {"opaque", 255, true},
        {"128 is just over one half", 128, true},
        {"127 is under", 127, false},
        {"100", 100, false},
        {"0", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelPtr m(model_of(1));
        m->parts[0].material.colour.a = c.alpha;
        m->parts[0].material.blend = 1;  // the draw record carries alpha only when blending
        const size_t before = renderer->mesh_draws.size();
        EXPECT_TRUE(draw_model(m.get(), glm::mat4(1.0f))) << last_error();
        ASSERT_EQ(renderer->mesh_draws.size(), before + (c.drawn ? 1 : 0));
        if (c.drawn) {
            EXPECT_FLOAT_EQ(renderer->mesh_draws.back().params.emissive[3], c.alpha / 255.0f);
        }
        // The part's own material is left as it was.
        EXPECT_EQ(m->parts[0].material.colour.a, c.alpha);
    }
}

TEST_F(ModelDraw, PartsMatricesAndFailures) {
    ModelPtr m(model_of(3));
    m->parts[1].visible = false;
    m->parts[2].transform = glm::mat4(2.0f);
    const glm::mat4 world = glm::mat4(3.0f);
    EXPECT_TRUE(draw_model(m.get(), world));
    ASSERT_EQ(renderer->mesh_draws.size(), 2u);
    // The same draws made by hand give the same records: world, then the part's transform.
    ASSERT_TRUE(draw_mesh(m->parts[2].mesh, world * glm::mat4(2.0f), Material()));
    EXPECT_EQ(std::memcmp(renderer->mesh_draws[1].params.mvp, renderer->mesh_draws[2].params.mvp,
                          sizeof(float) * 16),
              0);
    EXPECT_FALSE(model_part_is_visible(m.get(), m->parts[1]));
    EXPECT_TRUE(model_part_is_visible(m.get(), m->parts[0]));
    EXPECT_FALSE(model_part_is_visible(nullptr, m->parts[0]));

    // A part whose draw fails makes the result false; the parts after it are still drawn.
    renderer->mesh_draws.clear();
    m->parts[1].visible = true;
    m->parts[1].mesh = nullptr;
    EXPECT_FALSE(draw_model(m.get(), world));
    EXPECT_EQ(renderer->mesh_draws.size(), 2u);

    ModelPtr empty(new Model);
    EXPECT_TRUE(draw_model(empty.get(), world));
    EXPECT_FALSE(draw_model(nullptr, world));
    EXPECT_EQ(last_error(), "draw_model requires a model");
}

TEST_F(ModelDraw, BlendAnimationAlpha) {
    struct Case {
        const char* name;
        float alpha;
        int byte;  // -1: not drawn
    };
    const Case cases[] = {
        {"one half", 0.5f, 128}, {"just under", 0.49f, -1}, {"over one", 1.5f, 255},
        {"zero", 0.0f, -1},      {"negative", -0.5f, -1},   {"three quarters", 0.75f, 191},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelPtr m(model_of(2));
        m->parts[0].name = "faded";
        m->parts[0].material.blend = 1;  // the draw record carries alpha only when blending
        ModelAnimation fade;
        fade.type = 3;
        fade.property = "fade";
        fade.objects = {"faded"};
        fade.minimum = -10.0f;
        fade.maximum = 10.0f;
        m->animations.push_back(fade);
        ASSERT_TRUE(set_model_property(m.get(), "fade", c.alpha));
        const size_t before = renderer->mesh_draws.size();
        EXPECT_TRUE(draw_model(m.get(), glm::mat4(1.0f))) << last_error();
        // The unnamed part is drawn whatever the fade does.
        ASSERT_EQ(renderer->mesh_draws.size(), before + (c.byte < 0 ? 1 : 2));
        if (c.byte >= 0) {
            EXPECT_FLOAT_EQ(renderer->mesh_draws[before].params.emissive[3], c.byte / 255.0f);
        }
    }
}

TEST_F(ModelDraw, AnimationMatrixSitsBetweenWorldAndPart) {
    ModelPtr m(model_of(1));
    m->parts[0].name = "p";
    m->parts[0].transform = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 5));
    ModelAnimation move;
    move.type = 1;
    move.property = "d";
    move.objects = {"p"};
    move.axis = glm::vec3(1, 0, 0);
    m->animations.push_back(move);
    ASSERT_TRUE(set_model_property(m.get(), "d", 2.0f));
    const glm::mat4 world = glm::scale(glm::mat4(1.0f), glm::vec3(3.0f));
    ASSERT_TRUE(draw_model(m.get(), world));
    const glm::mat4 expected =
        world * glm::translate(glm::mat4(1.0f), glm::vec3(2, 0, 0)) * m->parts[0].transform;
    ASSERT_TRUE(draw_mesh(m->parts[0].mesh, expected, Material()));
    const size_t n = renderer->mesh_draws.size();
    EXPECT_EQ(std::memcmp(renderer->mesh_draws[n - 2].params.mvp,
                          renderer->mesh_draws[n - 1].params.mvp, sizeof(float) * 16),
              0);
}

TEST_F(ModelDraw, DestroyFreesEachMeshAndTextureOnce) {
    Model* m = model_of(2);
    // Two parts share the first mesh; the model lists it once.
    m->parts[1].mesh = m->meshes[0];
    for (int i = 0; i < 2; ++i) {
        Bitmap* b = create_bitmap(2, 2);
        ASSERT_TRUE(upload_bitmap(b));
        m->textures.push_back(b);
    }
    m->parts[0].material.texture = m->textures[0];
    m->parts[1].material.texture = m->textures[0];
    const int meshes_before = renderer->count_calls("destroy_mesh");
    const int textures_before = renderer->count_calls("destroy_texture");
    destroy_model(m);
    EXPECT_EQ(renderer->count_calls("destroy_mesh") - meshes_before, 2);
    EXPECT_EQ(renderer->count_calls("destroy_texture") - textures_before, 2);
    destroy_model(nullptr);
}

}  // namespace
}  // namespace tv::test
