// gltf_container_test.cpp: the glTF loader's container, versions, buffers, URIs and accessors.
#include "gltf_fixture.h"

#include "assets/gltf_loader.h"

namespace tv::test {
namespace {

// The bytes are taken by shifting, lowest first, so the result does not depend on the host: 12
// becomes 0c 00 00 00.
std::string u32le(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char((v >> (8 * i)) & 0xff);
    return s;
}

// The length is taken before the padding, so a chunk of "abc" declares 3 bytes and occupies 4. A
// reader has to round the length up to a multiple of 4 to find the next header; the case with the
// unknown chunk depends on that.
std::string chunk(uint32_t type, std::string data, bool pad = true) {
    const uint32_t n = uint32_t(data.size());
    if (pad)
        while (data.size() % 4) data += ' ';
    return u32le(n) + u32le(type) + data;
}

// Written lowest byte first, these are the characters "JSON" and "BIN" followed by a zero byte.
constexpr uint32_t json_type = 0x4E4F534A, bin_type = 0x004E4942;

std::string glb(const std::string& chunks, uint32_t version = 2) {
    return "glTF" + u32le(version) + u32le(uint32_t(12 + chunks.size())) + chunks;
}

// A document drawing one triangle from buffer 0 without a URI (the GLB chunk).
std::string triangle_json(int buffers = 1) {
    // The view points at the last buffer, so triangle_json(2) draws from buffer 1. Its 36 bytes
    // are three vertices of three 4-byte floats (component type 5126). There is no scene, and the
    // node is drawn all the same.
    json j = {{"asset", {{"version", "2.0"}}},
              {"bufferViews", {{{"buffer", buffers - 1}, {"byteLength", 36}}}},
              {"accessors",
               {{{"bufferView", 0}, {"componentType", 5126}, {"type", "VEC3"}, {"count", 3}}}},
              {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}}}}}}}}},
              {"nodes", {{{"mesh", 0}}}}};
    for (int i = 0; i < buffers; ++i) j["buffers"].push_back({{"byteLength", 36}});
    return j.dump();
}

// The floats are copied in host order, which matches the file format on a little-endian machine.
// Vertex 1 is (1, 0, 0).
std::string triangle_bin() {
    const float p[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    return std::string(reinterpret_cast<const char*>(p), sizeof p);
}

class GltfContainer : public GltfTest {};

TEST_F(GltfContainer, GlbAndJsonContainers) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;  // prefix of the last error; null when the load succeeds
    };
    const std::string tri = triangle_json(), bin = triangle_bin();
    // The 19-byte file has 7 bytes after the header, one short of a chunk header. Neither the
    // version 1 nor the length 7 in the header stops a load when the chunks are good. A chunk that
    // declares 1000 bytes but holds fewer is dropped and those before it are kept, so the load
    // fails when the JSON chunk itself is cut but not when a later one is. Of two JSON chunks the
    // first counts, and the malformed second does no harm.
    const Case cases[] = {
        {"glb of 12 bytes", "glTF" + u32le(2) + u32le(12), "GLB file has no JSON chunk"},
        {"glb of 19 bytes", "glTF" + u32le(2) + u32le(19) + "1234567",
         "GLB file has no JSON chunk"},
        {"short file of another kind is JSON text", "xlTF" + u32le(2) + u32le(12),
         "Invalid glTF JSON: "},
        {"empty file", "", "Invalid glTF JSON: "},
        {"empty JSON chunk", glb(chunk(json_type, "")), "Invalid glTF JSON: "},
        {"JSON with a comment", "{/* c */}", "Invalid glTF JSON: "},
        {"good", glb(chunk(json_type, tri) + chunk(bin_type, bin)), nullptr},
        {"header version 1 and wrong total length",
         "glTF" + u32le(1) + u32le(7) + chunk(json_type, tri) + chunk(bin_type, bin), nullptr},
        // Binary glTF 1.0: one content block of length and format 0 (JSON) after the header.
        {"binary glTF 1.0", "glTF" + u32le(1) + u32le(20 + 2) + u32le(2) + u32le(0) + "{}",
         "Only glTF 2.x is supported: glTF 1.0 is not read: "},
        {"truncated last chunk keeps those before",
         glb(chunk(json_type, tri) + chunk(bin_type, bin) + u32le(1000) + u32le(7) + "xx"),
         nullptr},
        {"truncated JSON chunk", glb(u32le(1000) + u32le(json_type) + tri),
         "GLB file has no JSON chunk"},
        {"second JSON chunk ignored",
         glb(chunk(json_type, tri) + chunk(json_type, "{]") + chunk(bin_type, bin)), nullptr},
        {"unknown chunk skipped",
         glb(chunk(7, "abc") + chunk(json_type, tri) + chunk(bin_type, bin)), nullptr},
        {"no BIN chunk: the buffer is empty", glb(chunk(json_type, tri)),
         "glTF file contains no drawable triangle meshes"},
        {"JSON text", "{\"asset\":{\"version\":\"2.0\"}}",
         "glTF file contains no drawable triangle meshes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name ends in .glb for the plain JSON cases too: the content decides how the file is
        // read, not the extension.
        write_bytes(gltf_scratch() / "c.glb", c.bytes);
        ModelPtr m(load(gltf_scratch() / "c.glb"));
        if (c.error) {
            EXPECT_EQ(m, nullptr);
            // rfind from position 0 tests for a prefix; the rest of a message, such as the detail
            // of a JSON error, is left open.
            EXPECT_EQ(last_error().rfind(c.error, 0), 0u) << last_error();
        } else {
            ASSERT_NE(m, nullptr) << last_error();
            EXPECT_EQ(m->parts.size(), 1u);
        }
    }
}

TEST_F(GltfContainer, BuffersWithoutUriEachSeeTheBinaryChunk) {
    // Buffer 1 carries the triangle; buffer 0 gets the same chunk.
    write_bytes(gltf_scratch() / "two.glb",
                glb(chunk(json_type, triangle_json(2)) + chunk(bin_type, triangle_bin())));
    ModelPtr m(load(gltf_scratch() / "two.glb"));
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_EQ(deferred.size(), 1u);
    // The x of 1 shows that buffer 1 received the BIN chunk. The mesh is read from the deferred
    // list that the load filled.
    EXPECT_EQ(deferred[0].mesh->vertices[1].position[0], 1.0f);
}

TEST_F(GltfContainer, Versions) {
    struct Case {
        const char* name;
        json asset;
        const char* error;
    };
    // "20" passes and "10" fails without the hint about 1.0, so the text decides and not the size
    // of the number. A numeric 1 gets the message about glTF 1.0, but a numeric 2.0 is refused as
    // invalid data: for glTF 2 the version has to be a string.
    const Case cases[] = {
        {"2.0", {{"version", "2.0"}}, nullptr},
        {"2.1", {{"version", "2.1"}}, nullptr},
        {"20", {{"version", "20"}}, nullptr},
        {"1.0", {{"version", "1.0"}}, "Only glTF 2.x is supported: glTF 1.0 is not read: "},
        {"1", {{"version", "1"}}, "Only glTF 2.x is supported: glTF 1.0 is not read: "},
        // glTF 1.0 writers (collada2gltf) gave the version as a number.
        {"1 as a number", {{"version", 1}}, "Only glTF 2.x is supported: glTF 1.0 is not read: "},
        {"10", {{"version", "10"}}, "Only glTF 2.x is supported: "},
        {"empty", {{"version", ""}}, "Only glTF 2.x is supported: "},
        {"absent", json::object(), "Only glTF 2.x is supported: "},
        {"number", {{"version", 2.0}}, "Invalid glTF data: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GltfDoc d;
        d.node({{"mesh", d.triangle_mesh()}});
        d.j["asset"] = c.asset;
        ModelPtr m = load_doc(d, "v.gltf");
        if (c.error) {
            EXPECT_EQ(m, nullptr);
            const std::string error = last_error();
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            if (error.rfind("Only", 0) == 0) {
                EXPECT_EQ(error.substr(error.size() - 6), "v.gltf") << "names the file";
            }
        } else {
            EXPECT_NE(m, nullptr) << last_error();
        }
    }
}

TEST_F(GltfContainer, MissingFileAndBadBufferUris) {
    EXPECT_EQ(load(gltf_scratch() / "none.gltf"), nullptr);
    EXPECT_EQ(last_error(), "Unable to open glTF file: " + (gltf_scratch() / "none.gltf").string() +
                                ": no such file or directory");
    // The message says which buffer, which file and why.
    const struct {
        const char* uri;
        std::string error;
    } cases[] = {
        {"data:application/octet-stream;base64AAAA",
         "Unable to load glTF buffer 1: data: URI: no ',' before the payload"},
        {"missing.bin",
         "Unable to load glTF buffer 1: " + (gltf_scratch() / "missing.bin").string() +
             ": no such file or directory"},
        {"", "Unable to load glTF buffer 1: \"\": empty reference"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        GltfDoc d;
        d.node({{"mesh", d.triangle_mesh()}});
        // Buffer 0 is a valid data URI with an empty payload, so the load gets past it and the
        // error has to name buffer 1. An empty uri is an error of its own, unlike an absent one,
        // which stands for the GLB chunk.
        d.j["buffers"] = {{{"uri", "data:,"}}, {{"uri", c.uri}}};
        EXPECT_EQ(load_doc(d, "b.gltf"), nullptr);
        EXPECT_EQ(last_error(), c.error);
    }
}

TEST(GltfUri, DataAndFileUris) {
    struct Case {
        const char* name;
        std::string uri;
        bool ok;
        std::vector<uint8_t> bytes;
    };
    write_bytes(gltf_scratch() / "uri dir" / "a b.bin", "xyz");
    // A "%" without two hex digits is kept as it stands, so these two files really have the sign
    // in their names.
    write_bytes(gltf_scratch() / "uri dir" / "%2.bin", "p2");
    write_bytes(gltf_scratch() / "uri dir" / "%zz.bin", "pz");
    write_bytes(gltf_scratch() / "uri dir" / "a+b.bin", "plus");
    // The payload is decoded as base64 with or without the marker. "+/8=" has the values 62, 63
    // and 60, which are 18 bits: fb, ff and two bits over, which are dropped. "QUJD" gives ABC,
    // and "RA" gives 12 bits: 0x44, the letter D, and four dropped. White space and "=" add no
    // bits.
    const Case cases[] = {
        {"media type and marker", "data:application/octet-stream;base64,AAAA", true, {0, 0, 0}},
        {"nothing before the comma", "data:,AAAA", true, {0, 0, 0}},
        {"standard alphabet", "data:,+/8=", true, {0xfb, 0xff}},
        {"URL-safe alphabet", "data:,-_8", true, {0xfb, 0xff}},
        {"white space and padding skipped", "data:,A A\nA=A", true, {0, 0, 0}},
        {"leftover bits dropped", "data:,QUJD\nRA", true, {'A', 'B', 'C', 'D'}},
        {"empty payload", "data:x,", true, {}},
        {"no comma", "data:AAAA", false, {}},
        {"percent-encoded space", "a%20b.bin", true, {'x', 'y', 'z'}},
        {"percent with one character", "%2.bin", true, {'p', '2'}},
        {"percent without hex digits", "%zz.bin", true, {'p', 'z'}},
        {"plus stays plus", "a+b.bin", true, {'p', 'l', 'u', 's'}},
        {"missing file", "nothing.bin", false, {}},
        {"a folder", "..", false, {}},
    };
    detail::Gltf g;
    g.path = (gltf_scratch() / "uri dir" / "m.gltf").string();
    g.base_directory = gltf_scratch() / "uri dir";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string source, reason;
        const std::shared_ptr<const std::vector<uint8_t>> bytes =
            detail::load_uri(g, c.uri, source, reason);
        // Success is a non-null pointer, not a non-empty vector: "data:x," succeeds with no bytes.
        EXPECT_EQ(bytes != nullptr, c.ok) << reason;
        // The pointer is tested again because EXPECT does not stop the case and a null one must
        // not be dereferenced.
        if (c.ok && bytes) {
            EXPECT_EQ(*bytes, c.bytes);
        } else {
            EXPECT_FALSE(reason.empty());
        }
    }
}

// read_accessor on one view of `data`, with the accessor and view members of each case.
TEST(GltfAccessor, LayoutRangeAndConversion) {
    struct Case {
        const char* name;
        json accessor;
        // The strides refused below are 8, shorter than a 12-byte element; 6, not a multiple of
        // the 4-byte component; and 256, above the 252 that glTF allows.
        json view;
        const char* error;
        std::vector<double> values;
    };
    // The first 16 bytes serve the integer cases, which read 255, 0, 1, 0 at the start. The last
    // 16 are the little-endian floats 1, 2, 3 and 4: the bytes 0, 0, 128, 63 are 0x3f800000, which
    // is 1.0.
    const uint8_t data[32] = {255, 0, 1,   0,  0, 0, 0, 0,  3, 0, 0,  0,  4, 0, 0,   0,
                              0,   0, 128, 63, 0, 0, 0, 64, 0, 0, 64, 64, 0, 0, 128, 64};
    const json f3 = {{"bufferView", 0}, {"componentType", 5126}, {"type", "VEC3"}, {"count", 1}};
    // The view covers the four floats. One VEC3 takes 12 of its 16 bytes; a second would end at
    // 24.
    const json view = {{"buffer", 0}, {"byteOffset", 16}, {"byteLength", 16}};
    // base is taken by value, so f3 and view stay unchanged from case to case; members of extra
    // replace those with the same key.
    auto with = [](json base, const json& extra) {
        base.update(extra);
        return base;
    };
    // With stride 8 the scalars at 0 and 8 of the view are 1 and 3. The bytes 255, 0, 1, 0 are 255
    // + 65536 = 65791 as an unsigned int, 255 and 1 as unsigned shorts, and -1 / 127 for the first
    // signed byte. An accessor offset of 8 plus 12 bytes ends at 20, past 16; a view of 17 bytes
    // from 16 ends at 33, past 32. Index 4294967296 would wrap to 0 in 32 bits. The key "sparse"
    // is enough for refusal, even with null.
    const Case cases[] = {
        {"float VEC3", f3, view, nullptr, {1, 2, 3}},
        {"count 0", with(f3, {{"count", 0}}), view, nullptr, {}},
        {"count absent",
         json{{"bufferView", 0}, {"componentType", 5126}, {"type", "VEC3"}},
         view,
         nullptr,
         {}},
        {"stride 8 on a 12-byte element",
         f3,
         with(view, {{"byteStride", 8}}),
         "Invalid glTF bufferView or accessor layout",
         {}},
        {"stride 256",
         with(f3, {{"type", "SCALAR"}}),
         with(view, {{"byteStride", 256}}),
         "Invalid glTF bufferView or accessor layout",
         {}},
        {"stride 6",
         with(f3, {{"type", "SCALAR"}}),
         with(view, {{"byteStride", 6}}),
         "Invalid glTF bufferView or accessor layout",
         {}},
        {"stride 8 on floats",
         with(f3, {{"type", "SCALAR"}, {"count", 2}}),
         with(view, {{"byteStride", 8}}),
         nullptr,
         {1, 3}},
        {"unsigned byte normalized",
         {{"bufferView", 0},
          {"componentType", 5121},
          {"type", "SCALAR"},
          {"count", 2},
          {"normalized", true}},
         {{"buffer", 0}, {"byteLength", 2}},
         nullptr,
         {1.0, 0.0}},
        {"unsigned int normalized ignored",
         {{"bufferView", 0},
          {"componentType", 5125},
          {"type", "SCALAR"},
          {"count", 1},
          {"normalized", true}},
         {{"buffer", 0}, {"byteLength", 4}},
         nullptr,
         {65791.0}},
        {"signed byte normalized clamps",
         {{"bufferView", 0},
          {"componentType", 5120},
          {"type", "VEC2"},
          {"count", 1},
          {"normalized", true}},
         {{"buffer", 0}, {"byteLength", 2}},
         nullptr,
         {-1.0 / 127.0, 0.0}},
        {"unsigned short",
         {{"bufferView", 0}, {"componentType", 5123}, {"type", "VEC2"}, {"count", 1}},
         {{"buffer", 0}, {"byteLength", 4}},
         nullptr,
         {255.0, 1.0}},
        {"reads past the end",
         with(f3, {{"count", 2}}),
         view,
         "glTF accessor reads past the end of its bufferView",
         {}},
        {"accessor offset past the element",
         with(f3, {{"byteOffset", 8}}),
         view,
         "glTF accessor reads past the end of its bufferView",
         {}},
        {"view past the buffer",
         f3,
         with(view, {{"byteLength", 17}}),
         "Invalid glTF bufferView or accessor layout",
         {}},
        {"view offset past the buffer",
         f3,
         with(view, {{"byteOffset", 36}, {"byteLength", 0}}),
         "Invalid glTF bufferView or accessor layout",
         {}},
        {"misaligned offset",
         with(f3, {{"byteOffset", 2}}),
         view,
         "Invalid glTF bufferView or accessor layout",
         {}},
        {"signed int",
         with(f3, {{"componentType", 5124}}),
         view,
         "Unsupported glTF accessor type",
         {}},
        {"MAT3", with(f3, {{"type", "MAT3"}}), view, "Unsupported glTF accessor type", {}},
        {"no type",
         json{{"bufferView", 0}, {"componentType", 5126}, {"count", 1}},
         view,
         "Unsupported glTF accessor type",
         {}},
        {"sparse",
         with(f3, {{"sparse", nullptr}}),
         view,
         "Sparse glTF accessors are not supported",
         {}},
        {"no bufferView",
         json{{"componentType", 5126}, {"type", "VEC3"}, {"count", 1}},
         view,
         "glTF accessor has no bufferView",
         {}},
        {"bufferView out of range",
         with(f3, {{"bufferView", 1}}),
         view,
         "glTF bufferView index is out of range",
         {}},
        {"buffer out of range",
         f3,
         with(view, {{"buffer", 1}}),
         "glTF buffer index is out of range",
         {}},
        {"no buffer", f3, json{{"byteLength", 16}}, "glTF buffer index is out of range", {}},
        // Out-of-range numbers saturate instead of wrapping into valid ones.
        {"huge count",
         with(f3, {{"count", 1e20}}),
         view,
         "glTF accessor reads past the end of its bufferView",
         {}},
        {"negative count",
         with(f3, {{"count", -1}}),
         view,
         "glTF accessor reads past the end of its bufferView",
         {}},
        {"huge bufferView",
         with(f3, {{"bufferView", 4294967296.0}}),
         view,
         "glTF bufferView index is out of range",
         {}},
        {"negative offset",
         with(f3, {{"byteOffset", -4}}),
         view,
         "Invalid glTF bufferView or accessor layout",
         {}},
        {"float count truncated", with(f3, {{"count", 1.9}}), view, nullptr, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detail::Gltf g;
        g.document = {{"accessors", {c.accessor}}, {"bufferViews", {c.view}}};
        g.buffers.push_back(
            detail::GltfBuffer::owning(std::vector<uint8_t>(data, data + sizeof data)));
        // The 42 must be gone after a success: a count of 0 has to leave an empty vector, so the
        // result replaces what was there.
        std::vector<double> values = {42};
        int comps = -1;
        // Neighbouring cases expect the same text, so an error left by the previous case would
        // pass for this one.
        clear_error();
        const bool ok = detail::read_accessor(g, 0, values, comps);
        EXPECT_EQ(ok, c.error == nullptr) << last_error();
        if (c.error) {
            EXPECT_EQ(last_error(), c.error);
        } else {
            EXPECT_EQ(values, c.values);
        }
    }
    // An empty document has no accessors list at all; index 0 is then out of range, reported as an
    // error and not thrown.
    detail::Gltf g;
    g.document = json::object();
    std::vector<double> values;
    int comps = 7;
    EXPECT_FALSE(detail::read_accessor(g, 0, values, comps));
    EXPECT_EQ(last_error(), "glTF accessor index is out of range");
}

}  // namespace
}  // namespace tv::test
