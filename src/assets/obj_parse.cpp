// obj_parse.cpp: the OBJ text parser, the corner cache and the shared small helpers.
#include "assets/obj_loader.h"

#include "assets/file_ref.h"
#include "core/error_internal.h"
#include "core/load_stop.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace tv::detail {
namespace {
// Turns OBJ text into indexed triangle groups, one per material name. parse_obj cuts the buffer
// into lines and hands each to Parser, which appends positions, normals and texture coordinates to
// flat arrays and, for a face, resolves each corner against what has been read so far. CornerMap
// gives equal corners one shared vertex within a group. After the last line, groups without
// triangles are dropped and generate_missing_normals completes the rest, which needs their full
// index lists. A failed load returns false with the error text set and may leave the output partly
// filled.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Reads one line in place: tokens are pointer pairs into the caller's text, not null-terminated
// and valid only while that text is. Reading a token moves p past it, so fields must be read in
// order.
struct Cursor {
    const char* p;
    const char* end;
    void skip_space() {
        while (p < end && is_space(*p)) ++p;
    }
    // The next whitespace-separated token; empty at the end of the line.
    bool token(const char*& s, const char*& e) {
        skip_space();
        s = p;
        while (p < end && !is_space(*p)) ++p;
        e = p;
        return s != e;
    }
};

bool token_is(const char* s, const char* e, const char* word) {
    const size_t n = std::strlen(word);
    return static_cast<size_t>(e - s) == n && std::memcmp(s, word, n) == 0;
}

// A whole token as a float, "C" locale whatever the process locale is.
bool parse_float(const char* s, const char* e, float& out) {
    // std::from_chars accepts a leading minus but not a plus.
    if (s < e && *s == '+') ++s;
    const std::from_chars_result r = std::from_chars(s, e, out);
    // The pointer test refuses trailing characters: "1.5x" stops at the x and fails. A value
    // outside float's range fails through ec.
    return r.ec == std::errc() && r.ptr == e;
}

// `required` numbers, then up to `n` - `required` optional ones; a missing optional number keeps
// the value `out` holds. False for a missing required number or any token that is no number.
bool read_floats(Cursor& c, float* out, int required, int n) {
    for (int i = 0; i < n; ++i) {
        const char *s, *e;
        // Running out of tokens is fine once i has reached `required`: "vt 0.5" stops at i = 1
        // with required = 1, and out[1] keeps its default.
        if (!c.token(s, e)) return i >= required;
        if (!parse_float(s, e, out[i])) return false;
    }
    return true;
}

// A face index field: an optional sign and base-10 digits, within 32 bits.
bool parse_index(const char* s, const char* e, int64_t& out) {
    bool negative = false;
    if (s < e && (*s == '+' || *s == '-')) negative = *s++ == '-';
    if (s == e) return false;
    int64_t v = 0;
    for (; s < e; ++s) {
        if (*s < '0' || *s > '9') return false;
        v = v * 10 + (*s - '0');
        // Testing after each digit keeps v from overflowing however long the token is. The bound
        // is one above INT32_MAX so that -2147483648 gets through; the check after the sign is
        // applied refuses the positive value.
        if (v > int64_t{2147483648}) return false;
    }
    v = negative ? -v : v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    out = v;
    return true;
}

// 0 is absent; otherwise the resolved entry, or false when out of range.
bool resolve(int64_t i, size_t n, uint32_t& out) {
    if (i == 0) {
        out = CornerMap::absent;
        return true;
    }
    // Positive indices count from 1 and negative ones back from the newest entry. With n = 5, 1
    // gives 0, 5 and -1 both give 4, and 6 and -6 are out of range. n is the count at this point
    // of the text, so a negative index cannot be resolved later.
    const int64_t k = i > 0 ? i - 1 : static_cast<int64_t>(n) + i;
    if (k < 0 || k >= static_cast<int64_t>(n)) return false;
    out = static_cast<uint32_t>(k);
    return true;
}

uint64_t hash_key(uint64_t a, uint64_t b) {
    uint64_t h = a * 0x9e3779b97f4a7c15ULL ^ b * 0xc2b2ae3d27d4eb4fULL;
    // slot_of uses only the low bits, so higher ones are folded into them.
    return h ^ (h >> 29);
}

// Keeps the parse state between lines. The position, normal and texture coordinate arrays serve
// all groups, while vertices, indices and the corner map belong to one group. It holds references
// to the output and the name, so both must outlive it, and start must run before the first line
// because face indexes data.groups[current].
class Parser {
public:
    Parser(Colour c, ObjData& out, const std::string& name) : data(out), name(name) {
        colour[0] = c.r / 255.0f;
        colour[1] = c.g / 255.0f;
        colour[2] = c.b / 255.0f;
        colour[3] = c.a / 255.0f;
    }

    bool line(const char* s, const char* e) {
        Cursor c{s, e};
        const char *ks, *ke;
        if (!c.token(ks, ke)) return true;
        const size_t kn = static_cast<size_t>(ke - ks);
        // A record that does not read fails the load: skipping it would shift every later
        // index, and faces would bind to the wrong entries.
        if (kn == 1 && *ks == 'v') {
            float v[4] = {0.0f, 0.0f, 0.0f, 1.0f};  // w is read and dropped
            if (!read_floats(c, v, 3, 4)) return fail("Invalid OBJ vertex");
            positions.insert(positions.end(), v, v + 3);
        } else if (kn == 2 && ks[0] == 'v' && ks[1] == 'n') {
            float v[3];
            if (!read_floats(c, v, 3, 3)) return fail("Invalid OBJ normal");
            normals.insert(normals.end(), v, v + 3);
        } else if (kn == 2 && ks[0] == 'v' && ks[1] == 't') {
            float v[3] = {0.0f, 0.0f, 0.0f};  // v and w are optional; w is dropped
            if (!read_floats(c, v, 1, 3)) return fail("Invalid OBJ texture coordinate");
            texcoords.insert(texcoords.end(), v, v + 2);
        } else if (kn == 1 && *ks == 'f') {
            return face(c);
        } else if (token_is(ks, ke, "usemtl")) {
            const char *ns, *ne;
            // A bare "usemtl" leaves an empty token, which selects the unnamed group made by
            // start.
            c.token(ns, ne);
            use_group(std::string(ns, ne));
        } else if (token_is(ks, ke, "mtllib")) {
            // The name is the rest of the line, so it may contain spaces. A later mtllib replaces
            // an earlier one.
            c.skip_space();
            // Files written on Windows end the name in a carriage return.
            const char* last = c.end;
            while (last > c.p && is_space(last[-1])) --last;
            data.mtllib.assign(c.p, last);
        }
        return true;
    }

private:
    bool face(Cursor& c) {
        // This reference holds for the whole face, since only use_group adds groups and it runs on
        // other lines.
        ObjGroup& g = data.groups[current];
        if (!reserved) {
            // Most large files are one group whose vertices are about as many as its
            // positions: room for them up front saves growing both tables step by step.
            reserved = true;
            const size_t n = positions.size() / 3;
            g.vertices.reserve(n);
            g.has_normal.reserve(n);
            g.corner_vertices.reserve(n);
        }
        corners.clear();
        const char *s, *e;
        while (c.token(s, e)) {
            uint32_t vertex = 0;
            if (!corner(g, s, e, vertex)) return false;
            corners.push_back(vertex);
        }
        // Splits the polygon into a fan around its first corner: corners 0 1 2 3 give triangles 0
        // 1 2 and 0 2 3. With fewer than three corners no index is added.
        for (size_t k = 2; k < corners.size(); ++k) {
            g.indices.push_back(corners[0]);
            g.indices.push_back(corners[k - 1]);
            g.indices.push_back(corners[k]);
        }
        return true;
    }

    // Finds or creates the group's vertex for one face corner, written as position/texture/normal
    // with the last two optional, and returns its index in `vertex`.
    bool corner(ObjGroup& g, const char* s, const char* e, uint32_t& vertex) {
        // Fields not written stay empty ranges. Each slash closes one field and opens the next up
        // to e, so "7//3" splits into "7", an empty field and "3".
        const char* field[3][2] = {{s, e}, {e, e}, {e, e}};
        int slashes = 0;
        for (const char* q = s; q < e; ++q) {
            if (*q != '/') continue;
            if (++slashes > 2) {
                return fail("Invalid OBJ face corner");
            }
            field[slashes - 1][1] = q;
            field[slashes][0] = q + 1;
            field[slashes][1] = e;
        }
        int64_t idx[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            if (field[i][0] != field[i][1] && !parse_index(field[i][0], field[i][1], idx[i])) {
                return fail("Invalid OBJ face index");
            }
        }
        uint32_t p, t, n;
        // The position is mandatory, so index 0, which resolve would accept as absent, is refused
        // first.
        if (idx[0] == 0 || !resolve(idx[0], positions.size() / 3, p)) {
            return fail("OBJ face references a missing position");
        }
        if (!resolve(idx[1], texcoords.size() / 2, t)) {
            return fail("OBJ face references a missing texture coordinate");
        }
        if (!resolve(idx[2], normals.size() / 3, n)) {
            return fail("OBJ face references a missing normal");
        }
        // Records how the corner was written: "1" gives 0, "1/2" gives 6, "1//3" gives 9 and
        // "1/2/3" gives 11. As part of the key, it keeps corners written in different forms on
        // separate vertices.
        const uint32_t shape = static_cast<uint32_t>(slashes) * 4 +
                               (field[1][0] != field[1][1] ? 2 : 0) +
                               (field[2][0] != field[2][1] ? 1 : 0);
        vertex = g.corner_vertices.find(p, t, n, shape);
        if (vertex != CornerMap::absent) return true;

        Vertex3D v;
        std::memcpy(v.position, &positions[size_t{p} * 3], sizeof v.position);
        if (n != CornerMap::absent) {
            std::memcpy(v.normal, &normals[size_t{n} * 3], sizeof v.normal);
        } else {
            // A placeholder, marked false in has_normal below. It survives only if
            // generate_missing_normals finds no usable direction for this vertex.
            v.normal[0] = 0.0f;
            v.normal[1] = 1.0f;
            v.normal[2] = 0.0f;
        }
        std::memcpy(v.colour, colour, sizeof v.colour);
        if (t != CornerMap::absent) {
            v.uv[0] = texcoords[size_t{t} * 2];
            // Flips the vertical texture axis: 0.25 in the text becomes 0.75.
            v.uv[1] = 1.0f - texcoords[size_t{t} * 2 + 1];
        }
        // The index is the size before the push. vertices and has_normal must grow together, as
        // they are matched by position.
        vertex = static_cast<uint32_t>(g.vertices.size());
        g.vertices.push_back(v);
        g.has_normal.push_back(n != CornerMap::absent);
        g.corner_vertices.insert(p, t, n, shape, vertex);
        return true;
    }

    // Makes the named group current, creating it on first use. Returning to an earlier name
    // continues that group, so its triangles end up together even when the text alternates between
    // materials.
    void use_group(const std::string& name) {
        auto it = by_name.find(name);
        if (it != by_name.end()) {
            current = it->second;
            return;
        }
        current = data.groups.size();
        data.groups.emplace_back();
        data.groups.back().name = name;
        by_name.emplace(name, current);
    }

    // The message, then where: the file (when known) and the line.
    bool fail(const char* message) {
        std::string where = name.empty() ? "line " + std::to_string(line_number)
                                         : name + ":" + std::to_string(line_number);
        set_error(std::string(message) + ": " + where);
        return false;
    }

public:
    uint64_t line_number = 0;

    // The unnamed group takes any faces that come before the first usemtl.
    void start() {
        data.groups.clear();
        data.mtllib.clear();
        use_group(std::string());
    }

private:
    ObjData& data;
    const std::string& name;
    float colour[4];
    std::vector<float> positions, normals, texcoords;
    std::vector<uint32_t> corners;
    std::unordered_map<std::string, size_t> by_name;
    size_t current = 0;
    bool reserved = false;
};
}  // namespace

uint32_t CornerMap::find(uint32_t p, uint32_t t, uint32_t n, uint32_t shape) const {
    if (slots.empty()) return absent;
    const uint64_t a = p | (uint64_t{t} << 32);
    // Packs n into the low 32 bits and shape above it, with bit 40 set so that a used key is never
    // 0, the mark of a free slot. shape must stay below 256 to keep clear of that bit, and insert
    // must build the key identically.
    const uint64_t b = n | (uint64_t{shape} << 32) | (uint64_t{1} << 40);
    const Slot& s = slots[slot_of(a, b)];
    return s.b == b && s.a == a ? s.vertex : absent;
}

// Linear probing: returns the slot holding the key, or the free slot where it belongs. The mask
// needs a power-of-two table, and the loop ends only if the key or a free slot exists.
size_t CornerMap::slot_of(uint64_t a, uint64_t b) const {
    const size_t mask = slots.size() - 1;
    size_t i = static_cast<size_t>(hash_key(a, b)) & mask;
    while (slots[i].b != 0 && (slots[i].a != a || slots[i].b != b)) i = (i + 1) & mask;
    return i;
}

// Sizes the table so n entries fill at most half of it: n = 1000 doubles 64 up to 2048. It never
// shrinks.
void CornerMap::reserve(size_t n) {
    if (n * 2 <= slots.size()) return;
    size_t want = 64;
    while (want < n * 2) want *= 2;
    rehash(want);
}

void CornerMap::grow() { rehash(slots.empty() ? 64 : slots.size() * 2); }

void CornerMap::rehash(size_t size) {
    std::vector<Slot> old;
    old.swap(slots);
    slots.resize(size);
    // Slots depend on the mask, so entries are placed afresh. count stays as it is because the
    // entries are the same.
    for (const Slot& s : old)
        if (s.b != 0) slots[slot_of(s.a, s.b)] = s;
}

void CornerMap::insert(uint32_t p, uint32_t t, uint32_t n, uint32_t shape, uint32_t vertex) {
    // Keeps the table at most half full, so probing meets a free slot: with 64 slots the 33rd
    // entry doubles it to 128. Growing must come before slot_of, whose result would be stale
    // afterwards.
    if ((count + 1) * 2 > slots.size()) grow();
    const uint64_t a = p | (uint64_t{t} << 32);
    const uint64_t b = n | (uint64_t{shape} << 32) | (uint64_t{1} << 40);
    Slot& s = slots[slot_of(a, b)];
    if (s.b == 0) ++count;
    s = Slot{a, b, vertex};
}

bool parse_obj(const char* data, uint64_t size, Colour colour, ObjData& out,
               const std::string& name) {
    const std::string in_file = name.empty() ? std::string() : ": " + name;
    if (!data || size == 0) {
        set_error("OBJ data is empty" + in_file);
        return false;
    }
    Parser parser(colour, out, name);
    parser.start();
    const char* p = data;
    const char* end = data + size;
    while (p < end) {
        const char* nl =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* line_end = nl ? nl : end;
        ++parser.line_number;
        // Polls for a stop request once every 1024 lines.
        if ((parser.line_number & 0x3ff) == 0 && load_stop_requested()) {
            set_error(load_stopped_text);
            return false;
        }
        if (!parser.line(p, line_end)) return false;
        p = nl ? nl + 1 : end;
    }
    std::vector<ObjGroup> kept;
    for (ObjGroup& g : out.groups) {
        if (load_stop_requested()) {
            set_error(load_stopped_text);
            return false;
        }
        if (g.indices.empty()) continue;
        generate_missing_normals(g.vertices, g.indices, g.has_normal);
        kept.push_back(std::move(g));
    }
    out.groups.swap(kept);
    if (out.groups.empty()) {
        set_error("OBJ data contains no faces" + in_file);
        return false;
    }
    return true;
}

bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& out) {
    std::string reason;
    std::vector<uint8_t> bytes;
    // `out` is replaced only on success; the reason for a failure is not passed on.
    if (!read_model_file(path, bytes, reason)) return false;
    out.swap(bytes);
    return true;
}

uint8_t to_byte(double value) {
    if (!(value >= 0.0)) return 0;  // NaN too
    if (value > 1.0) return 255;
    // Rounds to nearest: 0.5 gives 127.5 and so 128.
    return static_cast<uint8_t>(std::lround(255.0 * value));
}

// Gives each vertex without a normal the normalised sum of its triangles' cross products. Vertices
// that have one are left alone, and those beyond the end of has_normal count as missing.
void generate_missing_normals(std::vector<Vertex3D>& vertices, const std::vector<uint32_t>& indices,
                              const std::vector<bool>& has_normal) {
    bool all = has_normal.size() >= vertices.size();
    for (size_t i = 0; all && i < vertices.size(); ++i) all = has_normal[i];
    if (all) return;
    std::vector<float> acc(vertices.size() * 3, 0.0f);
    for (size_t i = 0; i + 2 < indices.size(); i += 3) {
        const uint32_t i0 = indices[i], i1 = indices[i + 1], i2 = indices[i + 2];
        if (i0 >= vertices.size() || i1 >= vertices.size() || i2 >= vertices.size()) continue;
        const float* p0 = vertices[i0].position;
        const float* p1 = vertices[i1].position;
        const float* p2 = vertices[i2].position;
        const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        // The cross product is left unnormalised, so its length, twice the triangle's area,
        // weights larger triangles more. Points (0,0,0), (1,0,0), (0,1,0) give (0,0,1); reversing
        // the winding flips the sign.
        const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                            e1[0] * e2[1] - e1[1] * e2[0]};
        for (uint32_t v : {i0, i1, i2})
            for (int k = 0; k < 3; ++k) acc[size_t{v} * 3 + k] += n[k];
    }
    for (size_t i = 0; i < vertices.size(); ++i) {
        if (i < has_normal.size() && has_normal[i]) continue;
        const float* a = &acc[i * 3];
        const float len2 = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
        // Unused vertices, degenerate triangles and cancelling sums give 0, and huge coordinates
        // can overflow; the existing normal then stays instead of becoming NaN.
        if (len2 == 0.0f || !std::isfinite(len2)) continue;
        const float inv = 1.0f / std::sqrt(len2);
        for (int k = 0; k < 3; ++k) vertices[i].normal[k] = a[k] * inv;
    }
}

}  // namespace tv::detail
