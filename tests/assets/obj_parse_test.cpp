// obj_parse_test.cpp: the OBJ parser's corners, indices, groups, normals and messages.
#include "assets/obj_loader.h"

#include "core/error.h"

#include <gtest/gtest.h>

#include <string>

namespace {
using tv::detail::ObjData;
using tv::detail::ObjGroup;

bool parse(const std::string& text, ObjData& out, tv::Colour c = tv::Colour(255, 255, 255, 255),
           const std::string& name = std::string()) {
    tv::clear_error();
    return tv::detail::parse_obj(text.data(), text.size(), c, out, name);
}

void expect_position(const tv::Vertex3D& v, float x, float y, float z) {
    EXPECT_EQ(v.position[0], x);
    EXPECT_EQ(v.position[1], y);
    EXPECT_EQ(v.position[2], z);
}

const char* quad = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";

TEST(ObjParse, ErrorsInTheirOrder) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const std::string q = quad;
    // The faces of `q` are on its fifth line.
    const Case cases[] = {
        {"empty", "", "OBJ data is empty"},
        {"three slashes", q + "f 1/1/1/1 2 3\n", "Invalid OBJ face corner: line 5"},
        {"three slashes before any position", "f 1///\n", "Invalid OBJ face corner: line 1"},
        {"trailing letters", q + "f 1x 2 3\n", "Invalid OBJ face index: line 5"},
        {"sign alone", q + "f - 2 3\n", "Invalid OBJ face index: line 5"},
        {"beyond 32 bits", q + "f 4294967297 2 3\n", "Invalid OBJ face index: line 5"},
        {"bad texture field before a missing position", q + "f 9/x 2 3\n",
         "Invalid OBJ face index: line 5"},
        {"corner 0", q + "f 0 1 2\n", "OBJ face references a missing position: line 5"},
        {"position past the end", q + "f 1 2 5\n",
         "OBJ face references a missing position: line 5"},
        {"relative before the start", q + "f -5 1 2\n",
         "OBJ face references a missing position: line 5"},
        {"texture coordinate first", q + "f 1/1/1 2 3\n",
         "OBJ face references a missing texture coordinate: line 5"},
        {"normal", q + "vt 0 0\nf 1/1/1 2 3\n", "OBJ face references a missing normal: line 6"},
        {"no faces", q + "# nothing\nl 1 2\n", "OBJ data contains no faces"},
        {"only two-corner faces", q + "f 1 2\nf 3 4\n", "OBJ data contains no faces"},
        {"windows line ends, no faces", "v 0 0 0\r\n\r\n", "OBJ data contains no faces"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjData d;
        EXPECT_FALSE(parse(c.text, d));
        EXPECT_EQ(tv::last_error(), c.error);
    }
}

TEST(ObjParse, FanTriangulationAndCornerReuse) {
    ObjData d;
    ASSERT_TRUE(parse(std::string(quad) + "vt 0 0\nf 1 2 3 4\nf 1/1 1/1 2/1 3/1\n", d));
    ASSERT_EQ(d.groups.size(), 1u);
    const ObjGroup& g = d.groups[0];
    // The quad's four new corners, then three more: the repeated 1/1 reuses its vertex.
    ASSERT_EQ(g.vertices.size(), 7u);
    const std::vector<uint32_t> want = {0, 1, 2, 0, 2, 3, 4, 4, 5, 4, 5, 6};
    EXPECT_EQ(g.indices, want);
}

TEST(ObjParse, CornerForms) {
    ObjData d;
    ASSERT_TRUE(parse(std::string(quad) + "vt 0.25 0.75\nvn 0 0 1\n"
                                          "f 1//1 1/0/1 1/1/1\n",
                      d));
    const ObjGroup& g = d.groups[0];
    // 1//1 and 1/0/1 are written differently and stay two vertices.
    ASSERT_EQ(g.vertices.size(), 3u);
    EXPECT_EQ(g.vertices[1].uv[0], 0.0f);
    EXPECT_EQ(g.vertices[1].uv[1], 0.0f);
    // The V flip: (0.25, 0.75) becomes (0.25, 0.25).
    EXPECT_EQ(g.vertices[2].uv[0], 0.25f);
    EXPECT_EQ(g.vertices[2].uv[1], 0.25f);
    EXPECT_EQ(g.vertices[2].normal[2], 1.0f);
    EXPECT_TRUE(g.has_normal[0]);
}

TEST(ObjParse, RelativeIndices) {
    ObjData d;
    ASSERT_TRUE(parse(std::string(quad) + "f -1 -2 -3\n", d));
    expect_position(d.groups[0].vertices[0], 0, 1, 0);
    expect_position(d.groups[0].vertices[1], 1, 1, 0);
    expect_position(d.groups[0].vertices[2], 1, 0, 0);

    // An exporter writing each quad after its own four vertices: relative indices name new
    // vertices each time, so the two quads share nothing.
    ObjData two;
    ASSERT_TRUE(parse(std::string(quad) + "f -4 -3 -2 -1\n" +
                          "v 5 0 0\nv 6 0 0\nv 6 1 0\nv 5 1 0\nf -4 -3 -2 -1\n",
                      two));
    const ObjGroup& g = two.groups[0];
    ASSERT_EQ(g.vertices.size(), 8u);
    expect_position(g.vertices[4], 5, 0, 0);
    expect_position(g.vertices[7], 5, 1, 0);
    const std::vector<uint32_t> want = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
    EXPECT_EQ(g.indices, want);

    // Absolute and relative names of one vertex share it.
    ObjData mixed;
    ASSERT_TRUE(parse(std::string(quad) + "f 1 2 3\nf -4 -2 -1\n", mixed));
    EXPECT_EQ(mixed.groups[0].vertices.size(), 4u);
}

TEST(ObjParse, MaterialGroups) {
    ObjData d;
    ASSERT_TRUE(parse(std::string(quad) + "f 1 2 3\n"
                                          "usemtl red\nf 1 2 3\n"
                                          "usemtl blue\nf 1 3 4\n"
                                          "usemtl red\nf 1 3 4\n",
                      d));
    ASSERT_EQ(d.groups.size(), 3u);
    EXPECT_EQ(d.groups[0].name, "");
    EXPECT_EQ(d.groups[1].name, "red");
    EXPECT_EQ(d.groups[2].name, "blue");
    // The same corner text in another group is a vertex of its own.
    EXPECT_EQ(d.groups[0].vertices.size(), 3u);
    EXPECT_EQ(d.groups[1].vertices.size(), 4u);
    EXPECT_EQ(d.groups[1].indices.size(), 6u);

    // The unnamed group without triangles is dropped.
    ObjData named;
    ASSERT_TRUE(parse(std::string(quad) + "f 1 2\nusemtl a\nf 1 2 3\n", named));
    ASSERT_EQ(named.groups.size(), 1u);
    EXPECT_EQ(named.groups[0].name, "a");
}

TEST(ObjParse, MissingNormals) {
    ObjData d;
    // Counter-clockwise in the xz plane seen from above: +y. The second face has area 0.
    ASSERT_TRUE(parse("v 0 0 0\nv 0 0 1\nv 1 0 0\nv 5 5 5\n"
                      "f 1 2 3\nusemtl flat\nf 4 4 4\n",
                      d));
    ASSERT_EQ(d.groups.size(), 2u);
    for (const tv::Vertex3D& v : d.groups[0].vertices) {
        EXPECT_FLOAT_EQ(v.normal[0], 0.0f);
        EXPECT_FLOAT_EQ(v.normal[1], 1.0f);
        EXPECT_FLOAT_EQ(v.normal[2], 0.0f);
    }
    ObjData slanted;
    ASSERT_TRUE(parse("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 0\nf 1 2 3\nf 4 4 4\n", slanted));
    EXPECT_FLOAT_EQ(slanted.groups[0].vertices[0].normal[2], 1.0f);
    const tv::Vertex3D& degenerate = slanted.groups[0].vertices[3];
    EXPECT_EQ(degenerate.normal[1], 1.0f);  // kept (0, 1, 0)
    EXPECT_EQ(degenerate.normal[2], 0.0f);

    // Given normals are never changed.
    ObjData given;
    ASSERT_TRUE(parse("v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 1 0 0\nf 1//1 2 3\n", given));
    EXPECT_EQ(given.groups[0].vertices[0].normal[0], 1.0f);
    EXPECT_FLOAT_EQ(given.groups[0].vertices[1].normal[2], 1.0f);
}

TEST(ObjParse, LinesAndNumbers) {
    ObjData d;
    ASSERT_TRUE(parse("# comment\n"
                      "v 1.5e0 -2.5 +3\n"  // position 1
                      "  v\t0 0 0 1 \r\n"  // position 2: tabs, CR and a w
                      "vt 0.5\n"           // texture coordinate 1: v is 0
                      "vt 0.5 0.5 0.9\n"   // texture coordinate 2: w is dropped
                      "o name\ng group\ns 1\n"
                      "mtllib  lib with spaces.mtl \r\n"
                      "f 1/2 2/2 1/1\n",
                      d, tv::Colour(255, 0, 51, 102)));
    const ObjGroup& g = d.groups[0];
    ASSERT_EQ(g.vertices.size(), 3u);
    expect_position(g.vertices[0], 1.5f, -2.5f, 3.0f);
    expect_position(g.vertices[1], 0, 0, 0);
    EXPECT_EQ(g.vertices[0].uv[1], 0.5f);
    EXPECT_EQ(g.vertices[2].uv[0], 0.5f);
    EXPECT_EQ(g.vertices[2].uv[1], 1.0f);
    EXPECT_FLOAT_EQ(g.vertices[0].colour[0], 1.0f);
    EXPECT_FLOAT_EQ(g.vertices[0].colour[1], 0.0f);
    EXPECT_FLOAT_EQ(g.vertices[0].colour[2], 0.2f);
    EXPECT_FLOAT_EQ(g.vertices[0].colour[3], 0.4f);
    for (float t : g.vertices[0].tangent) EXPECT_EQ(t, 0.0f);
    // The rest of the line, without the white space (a Windows CR included) at its end.
    EXPECT_EQ(d.mtllib, "lib with spaces.mtl");
}

// A record that does not read fails where it is; one with only its required numbers keeps its
// place, so later indices still name the entries they were written for.
TEST(ObjParse, VertexRecordsFailOrKeepTheirIndex) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // null: loads
    };
    const std::string tri = "f 1/1/1 2/1/1 3/1/1\n";
    const std::string vt = "vt 0 0\n", vn = "vn 0 0 1\n";
    const std::string three = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    const Case cases[] = {
        {"position with two numbers", "v 0 0 0\nv 1 0\nv 0 1 0\n" + vt + vn + tri,
         "Invalid OBJ vertex: m.obj:2"},
        {"position with a word", "v 0 0 0\nv nope 0 0\nv 0 1 0\n" + vt + vn + tri,
         "Invalid OBJ vertex: m.obj:2"},
        {"position with a bad w", three + "v 0 0 1 w\n" + vt + vn + tri,
         "Invalid OBJ vertex: m.obj:4"},
        {"bare position", three + "v\n" + vt + vn + tri, "Invalid OBJ vertex: m.obj:4"},
        {"normal with two numbers", three + vt + "vn 0 1\n" + tri, "Invalid OBJ normal: m.obj:5"},
        {"normal with a word", three + vt + "vn 0 x 1\n" + tri, "Invalid OBJ normal: m.obj:5"},
        {"bare texture coordinate", three + "vt\n" + vn + tri,
         "Invalid OBJ texture coordinate: m.obj:4"},
        {"texture coordinate with a bad v", three + "vt 0.5 v\n" + vn + tri,
         "Invalid OBJ texture coordinate: m.obj:4"},
        {"position with w", "v 0 0 0 1\nv 1 0 0 0.5\nv 0 1 0\n" + vt + vn + tri, nullptr},
        {"position with w and colour", three + "v 5 5 5 1 0 0\n" + vt + vn + tri, nullptr},
        {"texture coordinate with only u", three + "vt 0.25\n" + vn + tri, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjData d;
        EXPECT_EQ(parse(c.text, d, tv::Colour(255, 255, 255, 255), "m.obj"), c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(tv::last_error(), c.error);
        }
    }
    // "vt u" takes index 1, so the face's index 2 still names the second record.
    ObjData d;
    ASSERT_TRUE(parse(three + "vt 0.25\nvt 0.75 0.5\nf 1/2 2/1 3/2\n", d));
    const ObjGroup& g = d.groups[0];
    EXPECT_EQ(g.vertices[0].uv[0], 0.75f);
    EXPECT_EQ(g.vertices[0].uv[1], 0.5f);
    EXPECT_EQ(g.vertices[1].uv[0], 0.25f);
    EXPECT_EQ(g.vertices[1].uv[1], 1.0f);
    // Without a name the line alone says where; so do the whole-file messages with one.
    EXPECT_FALSE(parse(three + "v 1\n" + tri, d));
    EXPECT_EQ(tv::last_error(), "Invalid OBJ vertex: line 4");
    EXPECT_FALSE(parse(three, d, tv::Colour(), "m.obj"));
    EXPECT_EQ(tv::last_error(), "OBJ data contains no faces: m.obj");
}

TEST(ObjParse, ToByte) {
    struct Case {
        double in;
        uint8_t out;
    };
    for (const Case c : {Case{2.0, 255}, Case{-1.0, 0}, Case{0.5, 128}, Case{1.0, 255},
                         Case{0.0, 0}, Case{0.2, 51}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(tv::detail::to_byte(c.in), c.out);
    }
    EXPECT_EQ(tv::detail::to_byte(std::nan("")), 0);
}

}  // namespace
