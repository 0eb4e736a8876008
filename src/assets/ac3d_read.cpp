// ac3d_read.cpp: the line-based AC3D reader (header, materials, the object tree) and its entry.
// Every count from the file is checked against the lines left before anything is reserved.
#include "assets/ac3d.h"

#include "assets/file_ref.h"
#include "assets/obj_loader.h"
#include "core/error_internal.h"
#include "core/loader_guard.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

namespace tv {
namespace detail {
namespace {
// Bounds the numvert and numsurf counts. Reference and child counts are held by the lines left
// instead.
constexpr uint64_t max_ac3d_count = 10000000;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Callers pass the keyword with its trailing space, so "name " does not match a longer word that
// begins the same way.
bool starts_with(std::string_view line, std::string_view key) {
    return line.size() >= key.size() && line.compare(0, key.size(), key) == 0;
}

// Whitespace-separated values of one line, read as C-locale stream extraction reads them:
// the longest number at the position, text after the last wanted value left alone.
class Scanner {
public:
    // Keeps pointers into the line, so the text must outlive the scanner. A failed number read
    // moves past leading whitespace at most and leaves the output untouched.
    explicit Scanner(std::string_view l) : p(l.data()), e(l.data() + l.size()) {}

    void skip_space() {
        while (p < e && is_space(*p)) ++p;
    }
    bool at_end() {
        skip_space();
        return p == e;
    }
    std::string_view word() {
        skip_space();
        const char* s = p;
        while (p < e && !is_space(*p)) ++p;
        return std::string_view(s, static_cast<size_t>(p - s));
    }
    // A finite float; "inf", "nan" and values beyond the float range are not numbers.
    bool real(float& out) {
        skip_space();
        const char* s = p;
        // from_chars does not accept a leading plus, so it is stepped over here.
        if (s < e && *s == '+') ++s;
        const char* digits = s < e && *s == '-' ? s + 1 : s;
        // from_chars would take "inf" and "nan"; requiring a digit or a point after the sign keeps
        // them out.
        if (digits == e || !(std::isdigit(static_cast<unsigned char>(*digits)) || *digits == '.'))
            return false;
        float v = 0;
        const std::from_chars_result r = std::from_chars(s, e, v, std::chars_format::general);
        if (r.ec != std::errc() || !std::isfinite(v)) return false;
        p = r.ptr;
        out = v;
        return true;
    }
    bool int32(int32_t& out) {
        skip_space();
        const char* s = p;
        // The plus is skipped only when no minus follows, so "+5" reads as 5 while "+-5" fails.
        if (s < e && *s == '+' && s + 1 < e && *(s + 1) != '-') ++s;
        int32_t v = 0;
        const std::from_chars_result r = std::from_chars(s, e, v);
        if (r.ec != std::errc()) return false;
        p = r.ptr;
        out = v;
        return true;
    }
    // An unsigned 64-bit count; a minus sign wraps it round, as the stream does.
    bool count(uint64_t& out) {
        skip_space();
        const char* s = p;
        bool negative = false;
        // The sign is taken by hand because from_chars reads no minus into an unsigned type. "-1"
        // becomes 18446744073709551615, which the callers' limits then refuse.
        if (s < e && (*s == '+' || *s == '-')) negative = *s++ == '-';
        uint64_t v = 0;
        const std::from_chars_result r = std::from_chars(s, e, v);
        if (r.ec != std::errc()) return false;
        p = r.ptr;
        out = negative ? uint64_t{0} - v : v;
        return true;
    }

private:
    const char* p;
    const char* e;
};

// The value after a keyword of `key_len` characters.
bool read_count(std::string_view line, size_t key_len, uint64_t& out) {
    // substr throws when the line is shorter than key_len, so callers match the keyword first.
    Scanner s(line.substr(key_len));
    return s.count(out);
}

// On failure the values before the bad one are already in out, so callers read into a local array.
bool read_reals(std::string_view line, size_t key_len, float* out, int n) {
    Scanner s(line.substr(key_len));
    for (int i = 0; i < n; ++i)
        if (!s.real(out[i])) return false;
    return true;
}

bool parse_vec2(std::string_view line, glm::vec2& out) {
    Scanner s(line);
    // Drops the keyword. out is written only once both numbers are read.
    s.word();
    float v[2];
    if (!s.real(v[0]) || !s.real(v[1])) return false;
    out = glm::vec2(v[0], v[1]);
    return true;
}

uint8_t unit_byte(float v) {
    if (v < 0.0f) return 0;
    if (v > 1.0f) return 255;
    // Rounds to nearest, halves upwards: 0.5 gives 127.5 and so 128. The tests above keep the
    // result within a byte.
    return static_cast<uint8_t>(std::lround(v * 255.0f));
}

// SURF flags: automatic base, as strtoul reads them; beyond 32 bits is invalid.
bool parse_flags(std::string_view rest, uint32_t& out) {
    // strtoull needs a terminated string, and the view points into the middle of the file's text.
    const std::string text(rest);
    const char* s = text.c_str();
    while (is_space(*s)) ++s;
    // strtoull would accept a minus and wrap the value round, so signs are refused first.
    if (*s == '-' || *s == '+') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // look like a failure.
    errno = 0;
    // Base 0 lets the prefix choose: "0x30", "060" and "48" all give 48.
    const unsigned long long v = std::strtoull(s, &end, 0);
    if (end == s || errno == ERANGE || v > 0xffffffffull) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Reads SURF, mat and refs lines in exactly that order, then one line per corner, and leaves pos
// on the line after the last. The object's vertices must already be read, since the reference
// count and each index are checked against them.
bool parse_surface(const std::vector<std::string_view>& lines, size_t& pos, const AcObject& object,
                   AcSurface& surface, std::string& error) {
    if (pos >= lines.size() || !starts_with(lines[pos], "SURF ")) {
        error = "Expected AC3D SURF";
        return false;
    }
    if (!parse_flags(lines[pos].substr(5), surface.flags)) {
        error = "Invalid AC3D surface flags";
        return false;
    }
    ++pos;
    if (pos >= lines.size() || !starts_with(lines[pos], "mat ")) {
        error = "Expected AC3D surface material";
        return false;
    }
    {
        Scanner s(lines[pos].substr(4));
        if (!s.int32(surface.material) || surface.material < 0) {
            error = "Invalid AC3D surface material";
            return false;
        }
    }
    ++pos;
    if (pos >= lines.size() || !starts_with(lines[pos], "refs ")) {
        error = "Expected AC3D surface refs";
        return false;
    }
    uint64_t n = 0;
    const uint64_t left = lines.size() - pos - 1;
    // Holding n to the lines left is what lets the loop below index lines without a test of its
    // own. The vertex limit means a surface of a four-vertex object has at most four references.
    if (!read_count(lines[pos], 5, n) || n > object.vertices.size() || n > left) {
        error = "Invalid AC3D surface reference count";
        return false;
    }
    ++pos;
    surface.refs.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i, ++pos) {
        Scanner s(lines[pos]);
        AcRef ref;
        // The negative test must come before the cast, which would turn -1 into a huge value.
        // append_object relies on this range.
        if (!s.int32(ref.index) || ref.index < 0 ||
            static_cast<uint64_t>(ref.index) >= object.vertices.size() || !s.real(ref.uv.x) ||
            !s.real(ref.uv.y)) {
            error = "Invalid AC3D surface reference";
            return false;
        }
        surface.refs.push_back(ref);
    }
    return true;
}

// Skips the data text of D bytes: each line covers its length and its line end.
bool skip_data(const std::vector<std::string_view>& lines, size_t& pos, uint64_t bytes) {
    // Moves by whole lines: for 10 bytes and lines of 4 and 7 characters, covered goes to 5 and
    // then 13, and both lines are skipped. A length of 0 skips nothing.
    uint64_t covered = 0;
    while (covered < bytes) {
        if (pos >= lines.size()) return false;
        covered += static_cast<uint64_t>(lines[pos].size()) + 1;
        ++pos;
    }
    return true;
}

// Lets a unique_ptr release a half-built model through destroy_model on each early return.
struct ModelDeleter {
    void operator()(Model* m) const { destroy_model(m); }
};
}  // namespace

// The views point into text, which must stay alive while they are used. "a\n\nb" gives "a", an
// empty line and "b", and a final line feed adds no extra line.
std::vector<std::string_view> split_ac3d_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        const bool last = nl == std::string_view::npos;
        if (last) nl = text.size();
        size_t end = nl;
        // A last line without a line feed keeps its carriage return, as that is not part of a line
        // end.
        if (!last && end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

std::string quoted_value(std::string_view line) {
    const size_t a = line.find('"');
    if (a == std::string_view::npos) return std::string();
    const size_t b = line.find('"', a + 1);
    if (b == std::string_view::npos) return std::string();
    return std::string(line.substr(a + 1, b - a - 1));
}

bool parse_ac3d_material(std::string_view line, AcMaterial& out) {
    // The name: quoted with backslash escapes, or one word.
    size_t i = line.find(' ');
    // A line with no space puts i at the end, so the next test rejects it for want of a name.
    i = i == std::string_view::npos ? line.size() : i + 1;
    while (i < line.size() && is_space(line[i])) ++i;
    if (i >= line.size()) return false;
    std::string name;
    if (line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') {
            // Drops the backslash and keeps the next character as it is, so an escaped quote does
            // not end the name.
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            name.push_back(line[i++]);
        }
        if (i < line.size()) ++i;  // the closing quote
    } else {
        while (i < line.size() && !is_space(line[i])) name.push_back(line[i++]);
    }
    out.name = std::move(name);
    const std::string_view rest = line.substr(i);
    Scanner values(rest);
    // A material that omits these keys stays white and opaque.
    float rgb[3] = {1, 1, 1};
    float trans = 0;
    while (!values.at_end()) {
        const std::string_view key = values.word();
        float v[3];
        if (key == "rgb") {
            if (!values.real(rgb[0]) || !values.real(rgb[1]) || !values.real(rgb[2])) return false;
        } else if (key == "shi") {
            // The shininess must be a valid number, but its value is not kept.
            if (!values.real(v[0])) return false;
        } else if (key == "trans") {
            if (!values.real(trans)) return false;
        } else if (!values.real(v[0]) || !values.real(v[1]) || !values.real(v[2])) {
            return false;
        }
    }
    // Transparency is the reverse of alpha: trans 0.25 gives 0.75 * 255 = 191.25, stored as 191.
    const uint8_t alpha = trans < 0.0f ? 255 : trans > 1.0f ? 0 : unit_byte(1.0f - trans);
    out.colour = Colour(unit_byte(rgb[0]), unit_byte(rgb[1]), unit_byte(rgb[2]), alpha);
    return true;
}

// Reads keyword lines until a kids line, the only successful way out, so even a childless object
// needs "kids 0". pos is shared with the recursive calls, so each child starts where the one
// before it ended. Lines may come in varying order, but numvert must precede the surfaces that use
// it.
bool parse_object(const std::vector<std::string_view>& lines, size_t& pos, AcObject& object,
                  std::string& error, int depth) {
    if (pos >= lines.size() || !starts_with(lines[pos], "OBJECT ")) {
        error = "Expected AC3D OBJECT";
        return false;
    }
    if (depth >= max_ac3d_depth) {
        error = "AC3D objects nest too deeply";
        return false;
    }
    object.type = std::string(lines[pos].substr(7));
    ++pos;
    for (;;) {
        if (pos >= lines.size()) {
            error = "AC3D object is missing its kids count";
            return false;
        }
        const std::string_view line = lines[pos++];
        // Counted after pos has moved on, so it covers only the lines below the current one.
        const uint64_t left = lines.size() - pos;
        if (starts_with(line, "name ")) {
            object.name = quoted_value(line);
        } else if (starts_with(line, "texture ")) {
            object.texture = quoted_value(line);
        } else if (starts_with(line, "texrep ")) {
            if (!parse_vec2(line, object.texrep)) {
                error = "Invalid AC3D texrep";
                return false;
            }
        } else if (starts_with(line, "texoff ")) {
            if (!parse_vec2(line, object.texoff)) {
                error = "Invalid AC3D texoff";
                return false;
            }
        } else if (starts_with(line, "loc ")) {
            float v[3];
            if (!read_reals(line, 4, v, 3)) {
                error = "Invalid AC3D loc";
                return false;
            }
            // A translation is put on the left and a rotation on the right, so one loc and one rot
            // give the same matrix in either order: rotate first, then move.
            object.transform =
                glm::translate(glm::mat4(1.0f), glm::vec3(v[0], v[1], v[2])) * object.transform;
        } else if (starts_with(line, "rot ")) {
            float v[9];
            if (!read_reals(line, 4, v, 9)) {
                error = "Invalid AC3D rotation matrix";
                return false;
            }
            glm::mat4 r(1.0f);
            // The file's nine numbers fill the matrix row by row, while glm indexes the column
            // first: v[1] lands in r[1][0], row 0 of column 1.
            for (int row = 0; row < 3; ++row)
                for (int col = 0; col < 3; ++col) r[col][row] = v[row * 3 + col];
            object.transform = object.transform * r;
        } else if (starts_with(line, "numvert ")) {
            uint64_t n = 0;
            // With n no larger than the lines left, lines[pos++] below stays in range. A second
            // numvert appends to the vertices already there.
            if (!read_count(line, 8, n) || n > max_ac3d_count || n > left) {
                error = "Invalid AC3D vertex count";
                return false;
            }
            object.vertices.reserve(object.vertices.size() + static_cast<size_t>(n));
            for (uint64_t i = 0; i < n; ++i) {
                float v[3];
                if (!read_reals(lines[pos++], 0, v, 3)) {
                    error = "Invalid AC3D vertex";
                    return false;
                }
                object.vertices.emplace_back(v[0], v[1], v[2]);
            }
        } else if (starts_with(line, "numsurf ")) {
            uint64_t n = 0;
            // The count is not held to the lines left here; parse_surface fails when they run out.
            // The reserve is still bounded: a count of 9000000 with 300 lines left reserves 100.
            if (!read_count(line, 8, n) || n > max_ac3d_count) {
                error = "Invalid AC3D surface count";
                return false;
            }
            // A surface takes at least three lines: reserve no more than the file can hold.
            object.surfaces.reserve(object.surfaces.size() +
                                    static_cast<size_t>(std::min<uint64_t>(n, left / 3)));
            for (uint64_t i = 0; i < n; ++i) {
                AcSurface surface;
                if (!parse_surface(lines, pos, object, surface, error)) return false;
                object.surfaces.push_back(std::move(surface));
            }
        } else if (starts_with(line, "kids ")) {
            uint64_t n = 0;
            if (!read_count(line, 5, n) || n > left) {
                error = "Invalid AC3D child count";
                return false;
            }
            // A child takes at least two lines.
            object.kids.reserve(static_cast<size_t>(std::min<uint64_t>(n, left / 2)));
            for (uint64_t i = 0; i < n; ++i) {
                // The child is filled in place. The reference stays valid during the call, because
                // the recursion adds to the child's own kids and not to this vector.
                object.kids.emplace_back();
                if (!parse_object(lines, pos, object.kids.back(), error, depth + 1)) return false;
            }
            return true;
        } else if (starts_with(line, "data ")) {
            uint64_t n = 0;
            if (!read_count(line, 5, n)) {
                error = "Invalid AC3D data length";
                return false;
            }
            // The data text is skipped by length so that a line in it beginning with a keyword is
            // not taken for part of the object.
            if (!skip_data(lines, pos, n)) {
                error = "Truncated AC3D object data";
                return false;
            }
        }
        // Anything else (crease, url, subdiv, blank lines) is skipped.
    }
}

Model* load_ac3d_model_from_memory(std::string_view text, const std::string& path,
                                   LoadFiles* files) {
    const std::vector<std::string_view> lines = split_ac3d_lines(text);
    // Blank lines before the header are tolerated; the header line itself must match in full.
    size_t pos = 0;
    while (pos < lines.size() && lines[pos].empty()) ++pos;
    if (pos >= lines.size() || (lines[pos] != "AC3Db" && lines[pos] != "AC3Dc")) {
        set_error("Invalid AC3D header: " + path);
        return nullptr;
    }
    ++pos;
    std::vector<AcMaterial> materials;
    // Materials are read only directly after the header, and their order gives the index that a
    // surface's mat line refers to.
    while (pos < lines.size() && starts_with(lines[pos], "MATERIAL ")) {
        AcMaterial m;
        if (!parse_ac3d_material(lines[pos], m)) {
            set_error("Invalid AC3D material declaration: " + path);
            return nullptr;
        }
        materials.push_back(std::move(m));
        ++pos;
    }
    if (pos >= lines.size()) {
        set_error("AC3D file contains no root object");
        return nullptr;
    }
    AcObject root;
    std::string error;
    // One root object is read, and lines after its subtree are ignored. The path is added to the
    // message here because the parsers do not know it.
    if (!parse_object(lines, pos, root, error)) {
        set_error(error + ": " + path);
        return nullptr;
    }
    std::unique_ptr<Model, ModelDeleter> model(new Model);
    std::filesystem::path directory = std::filesystem::path(path).parent_path();
    // Lives for this one load and is shared by the whole tree, so objects that use the same
    // texture get the same bitmap.
    AcTextureCache cache;
    LoadFiles own(path);
    if (!append_object(*model, root, glm::mat4(1.0f), materials, directory, path, cache,
                       files ? *files : own))
        return nullptr;
    // Reached when the tree holds only groups, or surfaces that gave no usable triangle.
    if (model->parts.empty()) {
        set_error("AC3D file contains no drawable polygon surfaces: " + path);
        return nullptr;
    }
    // Hands the finished model to the caller; until here the unique_ptr would destroy it.
    return model.release();
}
}  // namespace detail

Model* load_ac3d_model(const std::string& path) {
    return detail::guarded_load([&]() -> Model* {
        // The lines are views into this buffer, so it must last until the load returns. Names kept
        // in the model are copies and do not depend on it.
        std::vector<uint8_t> bytes;
        std::string reason;
        if (!detail::read_model_file(path, bytes, reason)) {
            detail::set_error("Unable to open AC3D model: " + path + ": " + reason);
            return nullptr;
        }
        return detail::load_ac3d_model_from_memory(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path);
    });
}
}  // namespace tv
