// ac3d_test.cpp: the AC3D reader's messages and limits, the geometry builder, textures through
// the shared reference rule, and the AC3D files of Debian's assimp-testmodels.
#include "assets/ac3d.h"

#include "core/error.h"
#include "core/resource.h"
#include "fx3d/surface3d_internal.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace tv::test {
namespace {
namespace fs = std::filesystem;

// Hands a model back through destroy_model, so a test left early by a failed ASSERT still frees
// it. unique_ptr skips its deleter for a null pointer, so a refused file needs no special case.
struct ModelDeleter {
    void operator()(Model* m) const { destroy_model(m); }
};
using ModelPtr = std::unique_ptr<Model, ModelDeleter>;

// The process id in the folder name keeps test processes that run at the same time out of each
// other's files.
fs::path scratch() {
    // The lambda runs at the first call alone; later calls return the same path without touching
    // the disk.
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("torvak_ac3d_" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// Creates the folders above the file too. The stream is a temporary, closed at the end of the
// statement, so the text is on disk when this returns.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Meshes are only recorded, so no renderer is needed.
class Ac3d : public ::testing::Test {
protected:
    // Parses text with no file behind it; the path supplies the name that messages end in, hence
    // "m.ac" throughout the expected errors. Clearing the error first means last_error()
    // afterwards can't be left over from an earlier read.
    Model* read(const std::string& text, const std::string& path = "m.ac") {
        detail::DeferredMeshScope scope(deferred);
        clear_error();
        return detail::load_ac3d_model_from_memory(text, path);
    }
    // The same set-up as read(), but through the entry that opens a file, for tests of paths and
    // textures.
    Model* load(const fs::path& p) {
        detail::DeferredMeshScope scope(deferred);
        clear_error();
        return load_ac3d_model(p.string());
    }
    // Kept in the fixture because the meshes recorded under a scope must outlast it. GoogleTest
    // builds a new fixture object for each test, so it starts empty.
    std::vector<detail::DeferredMesh> deferred;
};

// One poly object around `body` (its numvert/numsurf lines), with no children.
std::string poly(const std::string& body, const std::string& materials = "") {
    // The body has to end with a newline, or "kids 0" would run into its last line. Materials
    // stand between the header and the object.
    return "AC3Db\n" + materials + "OBJECT poly\n" + body + "kids 0\n";
}

// A unit square in the z = 0 plane, counter-clockwise seen from +z. It is a plain C string, so
// callers wrap it in std::string before adding a literal.
const char* square_vertices = "numvert 4\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n";

// Writes one SURF block and counts the newlines in `refs` for its "refs" line, so quad_refs gives
// "refs 4". A last corner without a newline would go uncounted. Flags are passed as text so that
// tests can try hexadecimal, octal and malformed ones.
std::string surface(const std::string& flags, int mat, const std::string& refs) {
    int n = 0;
    for (char c : refs) n += c == '\n';
    return "SURF " + flags + "\nmat " + std::to_string(mat) + "\nrefs " + std::to_string(n) + "\n" +
           refs;
}

// Per corner: the vertex index, then u and v as the file has them, before the reader flips v.
const std::string quad_refs = "0 0 0\n1 1 0\n2 1 1\n3 0 1\n";

// Runs broken files through the reader and compares the whole message, so both the wording and
// which check fires first are fixed.
TEST_F(Ac3d, ReaderMessages) {
    // Each group's single child is the next object and the last poly closes the chain, so the
    // counts all agree and depth is the one thing wrong.
    std::string deep = "AC3Db\n";
    for (int i = 0; i < 300; ++i) deep += "OBJECT group\nkids 1\n";
    deep += "OBJECT poly\nkids 0\n";
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // poly() puts "kids 0" after the body, which matters to the counts: "numvert 5" with one
    // vertex line has two lines left, so the count is refused before a vertex is parsed. Likewise
    // "kids 3" is followed by two lines. The limits are tried from both sides: 10000001 surfaces
    // are too many, while 10000000 pass the count check and fail at the missing SURF.
    const Case cases[] = {
        {"empty file", "", "Invalid AC3D header: m.ac"},
        {"header with a space", "AC3Db \nOBJECT world\nkids 0\n", "Invalid AC3D header: m.ac"},
        {"upper-case B", "AC3DB\nOBJECT world\nkids 0\n", "Invalid AC3D header: m.ac"},
        {"version a", "AC3Da\nOBJECT world\nkids 0\n", "Invalid AC3D header: m.ac"},
        {"only the header", "\n\nAC3Db\n", "AC3D file contains no root object"},
        {"bad material", "AC3Db\nMATERIAL \"m\" rgb x 0 0\nOBJECT world\nkids 0\n",
         "Invalid AC3D material declaration: m.ac"},
        {"not an object", "AC3Db\nSURF 0\n", "Expected AC3D OBJECT: m.ac"},
        {"no kids line", "AC3Db\nOBJECT world\nname \"w\"\n",
         "AC3D object is missing its kids count: m.ac"},
        {"kids without a space", "AC3Db\nOBJECT world\nkids\n",
         "AC3D object is missing its kids count: m.ac"},
        {"vertex count past the lines", poly("numvert 5\n0 0 0\n"),
         "Invalid AC3D vertex count: m.ac"},
        {"vertex count past the limit", poly("numvert 10000001\n"),
         "Invalid AC3D vertex count: m.ac"},
        {"negative vertex count wraps", poly("numvert -1\n"), "Invalid AC3D vertex count: m.ac"},
        {"bad vertex", poly("numvert 1\n0 x 0\n"), "Invalid AC3D vertex: m.ac"},
        {"vertex beyond float", poly("numvert 1\n0 1e39 0\n"), "Invalid AC3D vertex: m.ac"},
        {"bad loc", poly("loc 1 2\n"), "Invalid AC3D loc: m.ac"},
        {"infinite loc", poly("loc 1 2 inf\n"), "Invalid AC3D loc: m.ac"},
        {"bad rot", poly("rot 1 0 0 0 1 0 0 0\n"), "Invalid AC3D rotation matrix: m.ac"},
        {"bad texrep", poly("texrep 1\n"), "Invalid AC3D texrep: m.ac"},
        {"bad texoff", poly("texoff a b\n"), "Invalid AC3D texoff: m.ac"},
        {"surface count past the limit", poly("numsurf 10000001\n"),
         "Invalid AC3D surface count: m.ac"},
        // A 20-byte object claiming ten million surfaces fails at its first one.
        {"huge surface count, few lines", poly("numsurf 10000000\n"), "Expected AC3D SURF: m.ac"},
        {"surface flags letters",
         poly(std::string(square_vertices) + "numsurf 1\n" + surface("ab", 0, quad_refs)),
         "Invalid AC3D surface flags: m.ac"},
        {"surface flags past 32 bits",
         poly(std::string(square_vertices) + "numsurf 1\n" + surface("0x100000000", 0, quad_refs)),
         "Invalid AC3D surface flags: m.ac"},
        {"no mat line", poly(std::string(square_vertices) + "numsurf 1\nSURF 0\nrefs 0\n"),
         "Expected AC3D surface material: m.ac"},
        {"negative mat",
         poly(std::string(square_vertices) + "numsurf 1\n" + surface("0", -1, quad_refs)),
         "Invalid AC3D surface material: m.ac"},
        {"no refs line", poly(std::string(square_vertices) + "numsurf 1\nSURF 0\nmat 0\n"),
         "Expected AC3D surface refs: m.ac"},
        {"refs past the vertices",
         poly("numvert 3\n0 0 0\n1 0 0\n1 1 0\nnumsurf 1\nSURF 0\nmat 0\nrefs 4\n0 0 0\n1 0 0\n2 0 "
              "0\n2 0 0\n"),
         "Invalid AC3D surface reference count: m.ac"},
        {"reference equal to the count",
         poly("numvert 3\n0 0 0\n1 0 0\n1 1 0\nnumsurf 1\n" +
              surface("0", 0, "0 0 0\n1 0 0\n3 0 0\n")),
         "Invalid AC3D surface reference: m.ac"},
        {"surfaces before their vertices",
         poly("numsurf 1\n" + surface("0", 0, "0 0 0\n1 0 0\n2 0 0\n") +
              "numvert 3\n0 0 0\n1 0 0\n1 1 0\n"),
         "Invalid AC3D surface reference count: m.ac"},
        {"child count past the lines", "AC3Db\nOBJECT world\nkids 3\nOBJECT poly\nkids 0\n",
         "Invalid AC3D child count: m.ac"},
        {"bad data length", poly("data x\n"), "Invalid AC3D data length: m.ac"},
        {"data past the end", "AC3Db\nOBJECT poly\ndata 100\nabc\n",
         "Truncated AC3D object data: m.ac"},
        {"nesting past the limit", deep, "AC3D objects nest too deeply: m.ac"},
        {"nothing to draw", "AC3Db\nOBJECT world\nkids 0\n",
         "AC3D file contains no drawable polygon surfaces: m.ac"},
        {"collinear corners only",
         poly("numvert 3\n0 0 0\n1 0 0\n2 0 0\nnumsurf 1\n" +
              surface("0", 0, "0 0 0\n1 0 0\n2 0 0\n")),
         "AC3D file contains no drawable polygon surfaces: m.ac"},
        {"missing material",
         poly(std::string(square_vertices) + "numsurf 1\n" + surface("0", 3, quad_refs),
              "MATERIAL a\nMATERIAL b\nMATERIAL c\n"),
         "AC3D surface references a missing material: m.ac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Times the read as well: a reader that reserved or looped by a claimed count, rather than
        // by the lines present, would show up here. Two seconds is far more than these small texts
        // need.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(read(c.text), nullptr);
        EXPECT_EQ(last_error(), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

// Colours are floats from 0 to 1 in the file and bytes in the result; transparency is the reverse
// of alpha.
TEST_F(Ac3d, Materials) {
    // `colour` counts for nothing where `ok` is false.
    struct Case {
        const char* line;
        Colour colour;
        bool ok;
    };
    // Values are clamped, then scaled and rounded: trans 0.25 gives 0.75 * 255 = 191.25, so alpha
    // 191; rgb 2 -1 0.5 gives 255, 0 and 127.5 rounded up to 128. A key left out keeps opaque
    // white. A missing name, a key without its number, a word for a number or one beyond float
    // refuses the line.
    const Case cases[] = {
        {"MATERIAL \"red\" rgb 1 0 0 amb 0.2 0.2 0.2 emis 0 0 0 spec 0 0 0 shi 10 trans 0.25",
         Colour(255, 0, 0, 191), true},
        {"MATERIAL \"x\" rgb 2 -1 0.5", Colour(255, 0, 128, 255), true},
        {"MATERIAL \"x\" trans 1.5", Colour(255, 255, 255, 0), true},
        {"MATERIAL \"x\" trans -1", Colour(255, 255, 255, 255), true},
        {"MATERIAL \"only a name\"", Colour(255, 255, 255, 255), true},
        {"MATERIAL plain rgb 0 1 0", Colour(0, 255, 0, 255), true},
        {"MATERIAL ", Colour(), false},
        {"MATERIAL \"x\" rgb 1 x 0", Colour(), false},
        {"MATERIAL \"x\" shi", Colour(), false},
        {"MATERIAL \"x\" rgb 1 1 1e39", Colour(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new material per line, so a value from the previous case can't pass for a default.
        detail::AcMaterial m;
        ASSERT_EQ(detail::parse_ac3d_material(c.line, m), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(m.colour.r, c.colour.r);
        EXPECT_EQ(m.colour.g, c.colour.g);
        EXPECT_EQ(m.colour.b, c.colour.b);
        EXPECT_EQ(m.colour.a, c.colour.a);
    }
    detail::AcMaterial m;
    // In the text parsed, the inner quotes carry a backslash. They must not end the name, and the
    // backslashes are dropped from it.
    ASSERT_TRUE(detail::parse_ac3d_material("MATERIAL \"a \\\"b\\\" c\" rgb 1 1 1", m));
    EXPECT_EQ(m.name, "a \"b\" c");
}

// Calls the line splitter and the object parser directly, to see values that a finished model no
// longer shows, such as the raw surface flags. Lines with unknown words, and blank ones, are
// passed over. The second data block stands right before the texture line, so taking one line too
// many would lose the texture.
TEST_F(Ac3d, ObjectLines) {
    const std::string text =
        "OBJECT poly\nname \"thing\"\ncrease 30\nurl http://x\n\nsubdiv 2\n"
        "data 12\nabcde\nfghijkl\n"
        "data 5\nabcde\n"
        "texture \"a\\b.png\"\n"
        "numvert 3\n0 0 0\n1 0 0\n0 1 0\n"
        "numsurf 3\n" +
        surface("0x30", 0, "0 0 0\n1 0 0\n2 0 0\n") + surface("030", 0, "0 0 0\n1 0 0\n2 0 0\n") +
        surface("  20 trailing", 0, "0 0 0\n1 0 0\n2 0 0\n") + "kids 0\nOBJECT never read\n";
    // string_view owns no characters, so the text stays in a named variable that outlives the
    // lines.
    const std::vector<std::string_view> lines = detail::split_ac3d_lines(text);
    // Both input and output: parsing starts at this line and leaves it after the object. The text
    // has no header, so the object is at 0.
    size_t pos = 0;
    detail::AcObject o;
    std::string error;
    ASSERT_TRUE(detail::parse_object(lines, pos, o, error)) << error;
    // The last index is that of "OBJECT never read", which also shows that the final newline adds
    // no empty line.
    EXPECT_EQ(pos, lines.size() - 1);  // the second top-level object is left alone
    EXPECT_EQ(o.type, "poly");
    EXPECT_EQ(o.name, "thing");
    // A backslash that isn't before a quote stays in the value, unlike the escaped quotes in a
    // material's name.
    EXPECT_EQ(o.texture, "a\\b.png");
    ASSERT_EQ(o.surfaces.size(), 3u);
    // The prefix picks the base, as in C: 0x30 is 48, octal 030 is 24, and plain 20 is 20 despite
    // the blanks before it and the word after.
    EXPECT_EQ(o.surfaces[0].flags, 48u);
    EXPECT_EQ(o.surfaces[1].flags, 24u);
    EXPECT_EQ(o.surfaces[2].flags, 20u);
    // Without a closing quote there is no value, rather than the rest of the line.
    EXPECT_EQ(detail::quoted_value("name \"only one"), "");
    // One carriage return before the newline belongs to the line ending; a second one is content
    // and stays, as the next check shows.
    EXPECT_EQ(detail::split_ac3d_lines("a\r\nb\r\r\nc").size(), 3u);
    EXPECT_EQ(detail::split_ac3d_lines("a\r\nb\r\r\nc")[1], "b\r");
}

// The simplest drawable file, followed through to its mesh: triangles, normals, texture
// coordinates, culling and bounds.
TEST_F(Ac3d, QuadAndFlatNormal) {
    ModelPtr m(
        read(poly(std::string(square_vertices) + "numsurf 1\n" + surface("0", 0, quad_refs))));
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_EQ(m->parts.size(), 1u);
    const Mesh* mesh = m->parts[0].mesh;
    ASSERT_EQ(mesh->vertices.size(), 4u);
    // A polygon becomes a fan around its first corner: 0 1 2, then 0 2 3. The four corners are
    // shared by both triangles.
    EXPECT_EQ(mesh->indices, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
    // The edges (1, 0, 0) and (1, 1, 0) from the first corner have the cross product (0, 0, 1),
    // which is the normal at all four.
    for (const Vertex3D& v : mesh->vertices) {
        EXPECT_FLOAT_EQ(v.normal[2], 1.0f);  // counter-clockwise from the front faces the viewer
        EXPECT_FLOAT_EQ(v.colour[3], 1.0f);
    }
    // Corner 2 is written "2 1 1", so u stays 1 and v becomes 1 - 1 = 0.
    EXPECT_FLOAT_EQ(mesh->vertices[2].uv[0], 1.0f);
    EXPECT_FLOAT_EQ(mesh->vertices[2].uv[1], 0.0f);  // V is flipped
    const ModelPart& p = m->parts[0];
    // The flags are 0, without the 0x20 bit that makes a surface two-sided, so culling stays at 0.
    EXPECT_EQ(p.material.cull, 0);
    EXPECT_TRUE(p.has_bounds);
    EXPECT_EQ(p.bounds_max, glm::vec3(1, 1, 0));
    EXPECT_EQ(p.material.colour.a, 255);
}

// The surfaces use materials 2, 0, 2 and 1 in that order, so parts sorted by material can be told
// from parts in order of first use.
TEST_F(Ac3d, PartsPerMaterialInOrder) {
    const std::string mats = "MATERIAL a rgb 1 0 0\nMATERIAL b rgb 0 1 0\nMATERIAL c rgb 0 0 1\n";
    const std::string tri = "0 0 0\n1 0 0\n2 0 0\n";
    ModelPtr m(read(poly(std::string(square_vertices) + "numsurf 4\n" + surface("0", 2, tri) +
                             surface("0x20", 0, tri) + surface("0", 2, tri) +
                             surface("0", 1, "0 0 0\n1 0 0\n"),  // two corners: skipped
                         mats)));
    ASSERT_NE(m, nullptr) << last_error();
    // Material b has just the two-corner surface, which draws nothing, so it gets no part at all.
    ASSERT_EQ(m->parts.size(), 2u);
    EXPECT_EQ(m->parts[0].material.colour.r, 255);
    EXPECT_EQ(m->parts[0].mesh->vertices.size(), 3u);
    EXPECT_EQ(m->parts[0].material.cull, 2);  // one two-sided surface unculls the part
    EXPECT_EQ(m->parts[1].material.colour.b, 255);
    // Two triangles with three corners each: equal corners of different surfaces aren't merged.
    EXPECT_EQ(m->parts[1].mesh->vertices.size(), 6u);
    EXPECT_EQ(m->parts[1].material.cull, 0);
    EXPECT_EQ(m->meshes.size(), 2u);

    // Without materials any index is accepted and parts are opaque white.
    ModelPtr w(read(poly(std::string(square_vertices) + "numsurf 1\n" + surface("0", 7, tri))));
    ASSERT_NE(w, nullptr) << last_error();
    // Index 7 passes here because the file lists no materials; with three listed, index 3 is the
    // "missing material" error of ReaderMessages.
    EXPECT_EQ(w->parts[0].material.colour.g, 255);
}

// Follows a child object under a moved parent, then checks how loc and rot combine.
TEST_F(Ac3d, TextureCoordinatesAndTransforms) {
    const std::string text =
        "AC3Db\nOBJECT world\nloc 0 2 0\nkids 1\nOBJECT poly\nname \"child\"\nloc 1 0 0\n"
        "texrep 2 2\ntexoff 0.5 0\nnumvert 3\n0 0 0\n1 0 0\n0 1 0\nnumsurf 1\n" +
        surface("0", 0, "0 0.25 0.25\n1 0 0\n2 0 0\n") + "kids 0\n";
    ModelPtr m(read(text));
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_EQ(m->parts.size(), 1u);
    const ModelPart& p = m->parts[0];
    EXPECT_EQ(p.name, "child");
    // Repeat and offset come first: u = 0.25 * 2 + 0.5 = 1, and v = 0.25 * 2 + 0 = 0.5, flipped to
    // 1 - 0.5 = 0.5. Flipping v before the repeat would give 1.5.
    EXPECT_FLOAT_EQ(p.mesh->vertices[0].uv[0], 1.0f);
    EXPECT_FLOAT_EQ(p.mesh->vertices[0].uv[1], 0.5f);
    // The parent's loc (0, 2, 0) and the child's (1, 0, 0) add up to (1, 2, 0).
    EXPECT_EQ(p.transform, glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 0)));
    // Bounds are taken after the transform: the triangle's corners span 0 to 1 in x and y, moved
    // by (1, 2, 0).
    EXPECT_EQ(p.bounds_min, glm::vec3(1, 2, 0));
    EXPECT_EQ(p.bounds_max, glm::vec3(2, 3, 0));

    // loc and rot give translate(loc) * R in either order; R is written row by row.
    for (const char* lines :
         {"loc 1 2 3\nrot 0 -1 0 1 0 0 0 0 1\n", "rot 0 -1 0 1 0 0 0 0 1\nloc 1 2 3\n"}) {
        SCOPED_TRACE(lines);
        ModelPtr r(read(poly(std::string(lines) + square_vertices + "numsurf 1\n" +
                             surface("0", 0, quad_refs))));
        ASSERT_NE(r, nullptr) << last_error();
        // With R read by rows, (1, 0, 0) turns to (0, 1, 0), and loc moves it to (1, 3, 3). Read
        // by columns it would end at (1, 1, 3).
        const glm::vec4 x = r->parts[0].transform * glm::vec4(1, 0, 0, 1);
        EXPECT_NEAR(x.x, 1.0f, 1e-6f);
        EXPECT_NEAR(x.y, 3.0f, 1e-6f);
        EXPECT_NEAR(x.z, 3.0f, 1e-6f);
    }
}

TEST_F(Ac3d, SmoothNormalsPerMaterial) {
    // Two triangles meeting along x = 0, folded: the shared corners average their faces,
    // weighted by area; the material-1 copy of the same surface keeps its own normal.
    const std::string text = poly(
        "numvert 4\n0 0 0\n0 1 0\n1 0 0\n0 0 2\nnumsurf 3\n" +
            surface("0x10", 0, "0 0 0\n2 0 0\n1 0 0\n") +  // in z = 0 plane, normal +z, area 1/2
            surface("0x10", 0, "0 0 0\n1 0 0\n3 0 0\n") +  // in x = 0 plane, normal +x, area 1
            surface("0x10", 1, "0 0 0\n2 0 0\n1 0 0\n"),
        "MATERIAL a\nMATERIAL b\n");
    ModelPtr m(read(text));
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_EQ(m->parts.size(), 2u);
    const std::vector<Vertex3D>& v = m->parts[0].mesh->vertices;
    // The cross products of the edges are (0, 0, 1) and (2, 0, 0), twice each face's area, so
    // their plain sum (2, 0, 1) is already weighted.
    const glm::vec3 shared = glm::normalize(glm::vec3(2, 0, 1));
    // Vertices are stored per corner, three to a surface, so the second surface starts at 3.
    for (int corner : {0, 3}) {  // file vertex 0 in both surfaces
        EXPECT_NEAR(v[corner].normal[0], shared.x, 1e-5f);
        EXPECT_NEAR(v[corner].normal[2], shared.z, 1e-5f);
    }
    EXPECT_NEAR(v[1].normal[2], 1.0f, 1e-5f);  // file vertex 2 only in the first surface
    const std::vector<Vertex3D>& other = m->parts[1].mesh->vertices;
    // Smoothing across materials would have tilted this normal towards +x as well.
    EXPECT_NEAR(other[0].normal[2], 1.0f, 1e-5f);
}

// Five objects name their textures in different ways: two spellings of one file, a missing file
// twice, and a FIFO. Paths are relative to the model's folder, hence the sibling folders "models"
// and "textures".
TEST_F(Ac3d, TexturesThroughTheReferenceRule) {
    const fs::path dir = scratch() / "tex";
    Bitmap* b = create_bitmap(2, 2);
    ASSERT_NE(b, nullptr);
    fs::create_directories(dir / "textures");
    ASSERT_TRUE(save_bitmap(b, (dir / "textures" / "t.png").string())) << last_error();
    destroy_bitmap(b);
    // Needed before the mkfifo below, which makes no folders. It also fails on an existing name,
    // so a leftover FIFO is unlinked first.
    fs::create_directories(dir / "models");
    ::unlink((dir / "models" / "fifo.png").c_str());
    ASSERT_EQ(::mkfifo((dir / "models" / "fifo.png").c_str(), 0600), 0);
    const std::string tri =
        "numvert 3\n0 0 0\n1 0 0\n0 1 0\nnumsurf 1\n" + surface("0", 0, "0 0 0\n1 0 0\n2 0 0\n");
    auto object = [&](const std::string& texture) {
        return "OBJECT poly\ntexture \"" + texture + "\"\n" + tri + "kids 0\n";
    };
    write_text(dir / "models" / "m.ac",
               "AC3Db\nOBJECT world\nkids 5\n" + object("../textures/t.png") +
                   object("..\\textures\\.\\t.png") + object("missing.png") +
                   object("missing.png") + object("fifo.png"));
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // here does. The reader has to look at the file's type before it opens it.
    const auto start = std::chrono::steady_clock::now();
    ModelPtr m(load(dir / "models" / "m.ac"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_EQ(m->parts.size(), 5u);
    ASSERT_EQ(m->textures.size(), 1u);  // one file, shared by the two parts naming it
    EXPECT_EQ(m->parts[0].material.texture, m->textures[0]);
    EXPECT_EQ(m->parts[1].material.texture, m->textures[0]);
    EXPECT_EQ(m->textures[0]->mipmaps, 1);
    EXPECT_FLOAT_EQ(m->textures[0]->anisotropy, 16.0f);
    // An unusable texture costs the part its texture, not the model its load.
    for (int i : {2, 3, 4}) {
        EXPECT_EQ(m->parts[static_cast<size_t>(i)].material.texture, nullptr);
    }
    // Each file that cannot be used is said once, with the reason.
    ASSERT_EQ(m->diagnostics.size(), 2u);
    // Diagnostics come in the order of first use, and the second object naming missing.png adds
    // none.
    EXPECT_NE(m->diagnostics[0].find("missing.png"), std::string::npos) << m->diagnostics[0];
    EXPECT_NE(m->diagnostics[0].find("no such file"), std::string::npos) << m->diagnostics[0];
    EXPECT_NE(m->diagnostics[1].find("fifo.png"), std::string::npos) << m->diagnostics[1];
    EXPECT_NE(m->diagnostics[1].find("not a regular file"), std::string::npos) << m->diagnostics[1];

    EXPECT_EQ(load(dir / "models" / "none.ac"), nullptr);
    EXPECT_EQ(last_error(), "Unable to open AC3D model: " + (dir / "models" / "none.ac").string() +
                                ": no such file or directory");
}

// Runs over real files from the installed package. Some may be refused, but then with a message;
// those accepted must have parts, with one mesh for each.
TEST_F(Ac3d, AssimpTestModels) {
    const fs::path root = "/usr/share/assimp/models/AC";
    size_t files = 0, loaded = 0;
    // With an error code to fill, a missing folder gives an empty walk instead of an exception,
    // and the counts at the end fail the test.
    std::error_code ec;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root, ec)) {
        const std::string ext = e.path().extension().string();
        if (ext != ".ac" && ext != ".acc") continue;
        SCOPED_TRACE(e.path().string());
        ++files;
        ModelPtr m(load(e.path()));
        if (m) {
            ++loaded;
            EXPECT_FALSE(m->parts.empty());
            EXPECT_EQ(m->meshes.size(), m->parts.size());
        } else {
            EXPECT_FALSE(last_error().empty());
        }
        // Otherwise the list would go on growing with the meshes of files already done.
        deferred.clear();
    }
    // Lower bounds, so further files in the package don't break the test.
    EXPECT_GE(files, 8u);
    EXPECT_GE(loaded, 4u);
}
}  // namespace
}  // namespace tv::test
