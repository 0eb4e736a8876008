// file_ref_test.cpp: what model loads read: every file once, under one budget per load, no load
// blocked by a FIFO, no file read when its size alone refuses it, and the file checked is the
// file read.
#include "assets/file_ref.h"

#include "assets/model3d.h"
#include "assets/model_animation_io.h"
#include "gltf_fixture.h"
#include "support/bounded_call.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>

namespace tv::test {
namespace {
using namespace std::chrono_literals;

// create_directories leaves what an earlier run put in the folder, so a test that makes links or
// FIFOs here must remove the old names first: link, symlink and mkfifo fail when the name exists.
fs::path scratch(const std::string& name) {
    const fs::path d = gltf_scratch() / "file_ref" / name;
    fs::create_directories(d);
    return d;
}

// ftruncate sets the length without writing data, so a file of hundreds of megabytes takes almost
// no disk where the file system supports holes, while stat reports its full size and a read gives
// zeros.
void write_sparse(const fs::path& p, uint64_t size) {
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

void write_png(const fs::path& p) {
    Bitmap* b = create_bitmap(2, 2);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(save_bitmap(b, p.string())) << last_error();
    destroy_bitmap(b);
}

TEST(LoadFiles, ReadsEachFileOnceUnderOneBudget) {
    const fs::path dir = scratch("budget");
    write_bytes(dir / "a.bin", std::string(600, 'a'));
    write_bytes(dir / "c.bin", std::string(600, 'c'));
    write_bytes(dir / "d.bin", std::string(800, 'd'));
    fs::create_directories(dir / "sub");
    fs::remove(dir / "hard.bin");
    // A hard link has a path of its own with no ".." or symlink to resolve, so comparing names
    // cannot show that it is a.bin; the device and inode can.
    ASSERT_EQ(::link((dir / "a.bin").c_str(), (dir / "hard.bin").c_str()), 0);
    const std::string model = (dir / "model.gltf").string();
    // The budget is 1000 bytes for the whole load and the cap is 700 for one file. a.bin with 600
    // fits both, c.bin with 600 fits the cap but not what is left, and d.bin with 800 is past the
    // cap.
    detail::LoadFiles files(model, 1000, 700);

    // One file under four names: read once, the same bytes for all.
    fs::path resolved;
    std::string reason;
    const detail::SharedBytes first = files.read(model, "a.bin", resolved, reason);
    ASSERT_NE(first, nullptr) << reason;
    EXPECT_EQ(resolved, dir / "a.bin");
    for (const char* name : {"./a.bin", "sub/../a.bin", "hard.bin"}) {
        SCOPED_TRACE(name);
        // These are pointers being compared: the names must share one buffer, and equal bytes in a
        // second buffer would fail.
        EXPECT_EQ(files.read(model, name, resolved, reason), first) << reason;
    }
    EXPECT_EQ(files.files_read(), 1u);
    EXPECT_EQ(files.used(), 600u);

    struct Case {
        const char* name;
        const char* file;
        std::string reason;
    };
    // With 600 bytes used, c.bin would bring the total to 1200. d.bin breaks both limits, 800
    // against 700 and 1400 against 1000, and its reason shows that the per-file cap is the one
    // reported.
    const Case refused[] = {
        {"past the budget", "c.bin",
         "the files one load of " + model + " reads would exceed 1000 bytes"},
        {"past the per-file cap", "d.bin", "file larger than 700 bytes"},
        {"missing", "none.bin", "no such file or directory"},
        {"a folder", "sub", "not a regular file (a directory)"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(files.read(model, c.file, resolved, reason), nullptr);
        EXPECT_EQ(reason, c.reason);
        // Refused on its size: nothing was read.
        EXPECT_EQ(files.used(), 600u);
    }
    std::string error;
    EXPECT_EQ(files.read_reference(model, "c.bin", error), nullptr);
    EXPECT_EQ(error, "Unable to use \"c.bin\" referenced by " + model + ": the files one load of " +
                         model + " reads would exceed 1000 bytes");
    // Decoded data counts too.
    EXPECT_FALSE(files.charge(401, reason));
    // 600 + 400 is exactly the budget and is accepted; 401 was one too many. The refused charge
    // must add nothing, or this one would fail too.
    EXPECT_TRUE(files.charge(400, reason));
    EXPECT_EQ(files.used(), 1000u);
}

// No load waits on a FIFO, wherever it is named: the model itself, a buffer, a library, a
// texture, an image, the geometry of a PropertyList; and a file too large is refused on its size.
class ModelReferences : public ::testing::Test {
protected:
    // Clearing the error first makes last_error() after the call belong to this load. The scope
    // lasts until the loader returns and is given `deferred`, which outlives it.
    Model* load(const fs::path& p) {
        detail::DeferredMeshScope scope(deferred);
        clear_error();
        const std::string path = p.string();
        // The length test comes first because size() - 4 would wrap around on a shorter path and
        // compare would throw out_of_range.
        return path.size() > 4 && path.compare(path.size() - 4, 4, ".xml") == 0
                   ? load_flightgear_model(path)
                   : load_model(path);
    }
    std::vector<detail::DeferredMesh> deferred;
};

// A triangle whose positions are in a data: URI, with `buffers` appended after it and an image.
std::string gltf_text(const std::vector<std::string>& buffers, const std::string& image) {
    GltfDoc d;
    const int mesh = d.triangle_mesh({{"material", 0}});
    d.j["nodes"] = {{{"mesh", mesh}}};
    d.j["scenes"] = {{{"nodes", {0}}}};
    d.j["scene"] = 0;
    d.j["materials"] = {{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}};
    d.j["textures"] = {{{"source", 0}}};
    d.j["images"] = {{{"uri", image}}};
    // Buffer 0 holds the triangle, so the appended ones start at index 1, which is the number the
    // expected errors name.
    d.j["buffers"] = {{{"byteLength", d.bin.size()},
                       {"uri", "data:application/octet-stream;base64," + base64(d.bin)}}};
    for (const std::string& b : buffers) d.j["buffers"].push_back({{"uri", b}});
    return d.j.dump();
}

TEST_F(ModelReferences, FifosAreRefusedAtOnce) {
    const fs::path dir = scratch("fifos");
    const fs::path fifo = dir / "pipe";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const char* name : {"pipe.obj", "pipe.gltf", "pipe.png", "pipe.mtl"}) {
        fs::remove(dir / name);
        // The target is relative to the link's own folder. The four names reach the same FIFO, and
        // their extensions present it as different kinds of file.
        ASSERT_EQ(::symlink("pipe", (dir / name).c_str()), 0);
    }
    const std::string square = "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\n";
    write_bytes(dir / "tex.mtl", "newmtl a\nmap_Kd pipe.png\n");
    write_bytes(dir / "textured.obj", "mtllib tex.mtl\n" + square + "usemtl a\nf 1/1 2/1 3/1\n");
    write_bytes(dir / "library.obj", "mtllib pipe.mtl\n" + square + "f 1 2 3\n");
    write_bytes(dir / "buffer.gltf", gltf_text({"pipe"}, "none.png"));
    write_bytes(dir / "image.gltf", gltf_text({}, "pipe.png"));
    write_bytes(dir / "geometry.xml", "<PropertyList><path>pipe.obj</path></PropertyList>");

    const std::string fifo_reason = "not a regular file (a FIFO)";
    struct Case {
        const char* name;
        const char* file;
        std::string error;       // the load fails with this message; empty: the load succeeds
        std::string diagnostic;  // when it succeeds: a diagnostic holding this, if not empty
    };
    // The first four cases lose the geometry itself, so the load fails. The last three lose a
    // library or an image, and the model still loads without a texture. The glTF image case leaves
    // its diagnostic empty, so nothing is checked about the messages there.
    const Case cases[] = {
        {"OBJ file", "pipe.obj",
         "Unable to open OBJ file: " + (dir / "pipe.obj").string() + ": " + fifo_reason, ""},
        {"glTF file", "pipe.gltf",
         "Unable to open glTF file: " + (dir / "pipe.gltf").string() + ": " + fifo_reason, ""},
        {"glTF buffer", "buffer.gltf",
         "Unable to load glTF buffer 1: " + (dir / "pipe").string() + ": " + fifo_reason, ""},
        {"PropertyList geometry", "geometry.xml",
         "Unable to open OBJ file: " + (dir / "pipe.obj").string() + ": " + fifo_reason, ""},
        {"MTL library", "library.obj", "", fifo_reason},
        {"OBJ texture", "textured.obj", "", fifo_reason},
        {"glTF image", "image.gltf", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model* m = nullptr;
        // Opening a FIFO for reading blocks until a writer opens it, unless O_NONBLOCK is given,
        // so a loader that opened first and checked later could wait without end; the call is held
        // to one second.
        EXPECT_TRUE(returns_within(1s, {fifo}, [&] { m = load(dir / c.file); }));
        ModelPtr model(m);
        if (!c.error.empty()) {
            EXPECT_EQ(model, nullptr);
            EXPECT_EQ(last_error(), c.error);
            continue;
        }
        ASSERT_NE(model, nullptr) << last_error();
        ASSERT_FALSE(model->parts.empty());
        EXPECT_EQ(model->parts[0].material.texture, nullptr);
        EXPECT_TRUE(model->textures.empty());
        if (!c.diagnostic.empty()) {
            bool found = false;
            for (const std::string& d : model->diagnostics)
                found = found || d.find(c.diagnostic) != std::string::npos;
            EXPECT_TRUE(found);
        }
    }
}

TEST_F(ModelReferences, SizeAloneRefusesAReferenceAndSharedFilesAreReadOnce) {
    const fs::path dir = scratch("sizes");
    // Sparse: reading either would take hundreds of megabytes; their size refuses them.
    write_sparse(dir / "huge.bin", uint64_t{300} << 20);
    write_sparse(dir / "huge.obj", uint64_t{300} << 20);
    write_bytes(dir / "huge.gltf", gltf_text({"huge.bin"}, "none.png"));
    write_bytes(dir / "huge.xml", "<PropertyList><path>huge.obj</path></PropertyList>");
    // Twenty buffers naming one 60 MiB file, under several names: 1.2 GB if each were read,
    // past the budget of a load; read once, 60 MiB.
    write_sparse(dir / "big.bin", uint64_t{60} << 20);
    fs::create_directories(dir / "sub");
    std::vector<std::string> names;
    // "%2E" decodes to "." and "sub/.." leads back to the folder, so the third spelling is big.bin
    // too. The folder sub has to exist for the system to resolve it.
    const char* spellings[] = {"big.bin", "./big.bin", "sub/../big%2Ebin"};
    for (int i = 0; i < 20; ++i) names.push_back(spellings[i % 3]);
    write_bytes(dir / "many.gltf", gltf_text(names, "none.png"));

    // 268435456 is 256 MiB. The huge files have 300 MiB and are past it; big.bin with 60 MiB is
    // under it, so its size alone does not refuse it.
    const std::string cap = "file larger than 268435456 bytes";
    struct Case {
        const char* name;
        const char* file;
        std::string error;  // empty: loads
    };
    const Case cases[] = {
        {"glTF buffer past the cap", "huge.gltf",
         "Unable to load glTF buffer 1: " + (dir / "huge.bin").string() + ": " + cap},
        {"PropertyList geometry past the cap", "huge.xml",
         "Unable to open OBJ file: " + (dir / "huge.obj").string() + ": " + cap},
        {"twenty buffers, one file", "many.gltf", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model* m = nullptr;
        EXPECT_TRUE(returns_within(10s, {}, [&] { m = load(dir / c.file); }));
        ModelPtr model(m);
        if (c.error.empty()) {
            // none.png is not written by this test, and that does not fail the load: a missing
            // image costs the texture, not the model.
            EXPECT_NE(model, nullptr) << last_error();
        } else {
            EXPECT_EQ(model, nullptr);
            EXPECT_EQ(last_error(), c.error);
        }
    }
}

// Every reference inside a model follows the one rule: "link/../x" is where the system takes
// it (through the link), never the lexical shortcut; the shortcut's files here are FIFOs, so a
// reader that took it would fail or block.
TEST_F(ModelReferences, OneRuleForEveryReference) {
    const fs::path dir = scratch("one_rule");
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_directories(dir / "real" / "deeper");
    // The system follows link to real/deeper before applying "..", so link/../m.obj is real/m.obj.
    // Cancelling "link/.." as text gives m.obj in this folder instead, which is a link to the
    // FIFO.
    ASSERT_EQ(::symlink("real/deeper", (dir / "link").c_str()), 0);
    const std::string square = "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\n";
    write_bytes(dir / "real" / "m.obj", square + "f 1 2 3\n");
    // real/ has no entry called link, so this map_Kd has to be resolved from the folder of b.obj,
    // not from that of the library that contains it.
    write_bytes(dir / "real" / "m.mtl", "newmtl a\nKd 1 0 0\nmap_Kd link/../t.png\n");
    write_png(dir / "real" / "t.png");
    for (const char* name : {"m.obj", "m.mtl", "t.png"})
        ASSERT_EQ(::symlink("pipe", (dir / name).c_str()), 0);
    write_bytes(dir / "a.xml", "<PropertyList><path>link/../m.obj</path></PropertyList>");
    write_bytes(dir / "b.obj", "mtllib link/../m.mtl\n" + square + "usemtl a\nf 1/1 2/1 3/1\n");
    write_bytes(dir / "c.ac",
                "AC3Db\nMATERIAL \"m\" rgb 1 1 1 amb 0 0 0 emis 0 0 0 spec 0 0 0 shi 0 trans 0\n"
                "OBJECT world\nkids 1\nOBJECT poly\nname \"p\"\ntexture \"link/../t.png\"\n"
                "numvert 3\n0 0 0\n1 0 0\n0 1 0\nnumsurf 1\nSURF 0x10\nmat 0\nrefs 3\n"
                "0 0 0\n1 1 0\n2 0 1\nkids 0\n");
    write_bytes(dir / "d.gltf", gltf_text({}, "link/../t.png"));
    struct Case {
        const char* name;
        const char* file;
        bool textured;
    };
    // m.obj names no library, so a.xml has no texture to check; the other three reach real/t.png.
    const Case cases[] = {
        {"PropertyList <path>", "a.xml", false},
        {"OBJ mtllib and its map_Kd", "b.obj", true},
        {"AC3D texture", "c.ac", true},
        {"glTF image", "d.gltf", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model* m = nullptr;
        EXPECT_TRUE(returns_within(1s, {dir / "pipe"}, [&] { m = load(dir / c.file); }));
        ModelPtr model(m);
        ASSERT_NE(model, nullptr) << last_error();
        ASSERT_FALSE(model->parts.empty());
        // A texture that cannot be read still lets the load succeed, so success alone would hide a
        // wrong path; each diagnostic becomes a failure with its own text.
        for (const std::string& d : model->diagnostics) ADD_FAILURE() << d;
        if (!c.textured) continue;
        ASSERT_EQ(model->textures.size(), 1u);
        EXPECT_EQ(model->textures[0]->w, 2);
        EXPECT_EQ(model->parts[0].material.texture, model->textures[0]);
    }
}

// A file of the user's named like a temporary is not touched by a save beside it.
TEST(AnimationJsonSave, LeavesFilesNamedLikeTemporariesAlone) {
    const fs::path dir = scratch("json_save");
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) fs::remove(e.path());
    const std::string mine(100000, 'x');
    // A save that used this name for its temporary would truncate the file or rename it away; the
    // size and the names checked below would show that.
    write_bytes(dir / ".anim.json.tmp", mine);
    Model model;
    ASSERT_TRUE(save_model_animations_json(&model, (dir / "anim.json").string())) << last_error();
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    // Exactly two names also means that the save leaves no temporary of its own behind.
    EXPECT_EQ(names, (std::set<std::string>{".anim.json.tmp", "anim.json"}));
    EXPECT_EQ(fs::file_size(dir / ".anim.json.tmp"), mine.size());
    Model back;
    // The model has no clips, and the file written for it must still be readable.
    EXPECT_TRUE(load_model_animations_json(&back, (dir / "anim.json").string())) << last_error();
}

}  // namespace
}  // namespace tv::test
