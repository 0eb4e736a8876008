// glsl_text.cpp: comments, decidable conditionals, the version and named compiler logs of a
// user's GLSL text.
#include "core/glsl_text.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

namespace tv::detail {
namespace {

// Reads GLSL text line by line without compiling it. A scanner strips comments and remembers an
// open block comment between lines; the resulting code can be fed to a tracker of preprocessor
// conditionals, which hands each condition to a small recursive-descent evaluator that may answer
// "unknown". Lines must therefore go through the scanner and the tracker in source order, one
// object of each per text. Separate helpers find the version number, give std140 sizes and rewrite
// compiler logs so that they name the user's file and lines.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A preprocessor expression over integers, with "not known" as a third outcome: any name that
// is no known macro, or a form this parser does not take, makes the whole result unknown.
class Expression {
public:
    // Keeps a reference to the macro map, so the map must outlive this object. Tokenising happens
    // here; a character outside the accepted set marks the whole expression as failed.
    Expression(const std::string& text, const std::map<std::string, std::string>& macros)
        : macros(macros) {
        tokenise(text);
    }
    // Meant for one call per object, since parsing moves the token position forward. Tokens left
    // over after a full parse, as in "1 2", also make the result unknown.
    std::optional<int64_t> value() {
        if (failed) return std::nullopt;
        std::optional<int64_t> v = logical_or();
        if (failed || at < tokens.size()) return std::nullopt;
        return v;
    }

private:
    void tokenise(const std::string& s) {
        for (size_t i = 0; i < s.size();) {
            const char c = s[i];
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++i;
            } else if (word_char(c)) {
                size_t j = i;
                while (j < s.size() && word_char(s[j])) ++j;
                tokens.push_back(s.substr(i, j - i));
                i = j;
            } else {
                // Two-character operators are tried first; otherwise "<=" would split into "<" and
                // "=", and the lone "=" would fail the expression.
                static const char* const pairs[] = {"&&", "||", "==", "!=", "<=", ">="};
                bool two = false;
                for (const char* p : pairs) {
                    if (s.compare(i, 2, p) == 0) {
                        tokens.emplace_back(p);
                        i += 2;
                        two = true;
                        break;
                    }
                }
                if (two) continue;
                // Arithmetic signs and single "&" or "|" end up here, so an expression such as "A
                // + 1" is unknown as a whole.
                if (std::string("()!<>").find(c) == std::string::npos) failed = true;
                tokens.emplace_back(1, c);
                ++i;
            }
        }
    }
    bool take(const char* t) {
        if (at < tokens.size() && tokens[at] == t) {
            ++at;
            return true;
        }
        return false;
    }
    // Each level: unknown (nullopt) stays unknown unless the known side decides alone.
    std::optional<int64_t> logical_or() {
        std::optional<int64_t> v = logical_and();
        while (take("||")) {
            // The right side is parsed even when the left already decides, because its tokens must
            // be consumed and a syntax error in it must still be noticed.
            std::optional<int64_t> r = logical_and();
            // One known nonzero side is enough: "defined(GL_X) || 1" is 1 although the left side
            // is unknown, whereas "defined(GL_X) || 0" stays unknown.
            if ((v && *v) || (r && *r))
                v = 1;
            else if (v && r)
                v = 0;
            else
                v = std::nullopt;
        }
        return v;
    }
    std::optional<int64_t> logical_and() {
        std::optional<int64_t> v = comparison();
        while (take("&&")) {
            std::optional<int64_t> r = comparison();
            // The mirror case of the "or" above: a known zero on either side gives 0 whatever the
            // other side is, and an unknown side paired with a nonzero one stays unknown.
            if ((v && !*v) || (r && !*r))
                v = 0;
            else if (v && r)
                v = 1;
            else
                v = std::nullopt;
        }
        return v;
    }
    std::optional<int64_t> comparison() {
        std::optional<int64_t> v = unary();
        for (;;) {
            std::string op = at < tokens.size() ? tokens[at] : std::string();
            if (op != "==" && op != "!=" && op != "<" && op != ">" && op != "<=" && op != ">=")
                return v;
            ++at;
            std::optional<int64_t> r = unary();
            // A comparison with an unknown operand is unknown, but the loop goes on so that the
            // rest of the chain is still consumed.
            if (!v || !r) {
                v = std::nullopt;
                continue;
            }
            const int64_t a = *v, b = *r;
            v = op == "=="   ? a == b
                : op == "!=" ? a != b
                : op == "<"  ? a < b
                : op == ">"  ? a > b
                : op == "<=" ? a <= b
                             : a >= b;
        }
    }
    std::optional<int64_t> unary() {
        if (take("!")) {
            std::optional<int64_t> v = unary();
            return v ? std::optional<int64_t>(!*v) : std::nullopt;
        }
        return primary();
    }
    std::optional<int64_t> primary() {
        if (at >= tokens.size()) {
            failed = true;
            return std::nullopt;
        }
        if (take("(")) {
            std::optional<int64_t> v = logical_or();
            // A missing closing bracket sets the flag rather than returning at once; value()
            // checks it after the parse and discards the result.
            if (!take(")")) failed = true;
            return v;
        }
        const std::string t = tokens[at++];
        if (t == "defined") {
            // Both "defined NAME" and "defined(NAME)" are accepted, and a closing bracket is
            // required only when one was opened.
            const bool paren = take("(");
            if (at >= tokens.size() || !word_char(tokens[at][0])) {
                failed = true;
                return std::nullopt;
            }
            const std::string name = tokens[at++];
            if (paren && !take(")")) failed = true;
            if (macros.count(name)) return 1;
            // Extension and reserved macros may be the compiler's own.
            if (name.compare(0, 3, "GL_") == 0 || name.compare(0, 2, "__") == 0)
                return std::nullopt;
            return 0;
        }
        if (std::isdigit(static_cast<unsigned char>(t[0]))) return number(t);
        if (!word_char(t[0])) {
            failed = true;
            return std::nullopt;
        }
        auto m = macros.find(t);
        // An undefined name counts as unknown instead of 0, since the compiler may define it
        // itself.
        if (m == macros.end()) return std::nullopt;
        // The macro's text is read as a plain number and not expanded further: with A defined as
        // B, or as nothing, A is unknown.
        return number(glsl_trim(m->second));
    }
    static std::optional<int64_t> number(const std::string& t) {
        // Eighteen decimal digits always fit in an int64_t, so stoll cannot throw. Suffixed or
        // hexadecimal forms such as "1u" and "0x10" are unknown.
        if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoll(t);
    }

    const std::map<std::string, std::string>& macros;
    std::vector<std::string> tokens;
    size_t at = 0;
    bool failed = false;
};

}  // namespace

// Must be called on the lines of a text in order, because in_block carries an open comment from
// one call to the next.
GlslLine GlslCommentScanner::scan(const std::string& line) {
    GlslLine out;
    out.starts_in_comment = in_block;
    for (size_t i = 0; i < line.size(); ++i) {
        if (in_block) {
            if (line[i] == '*' && i + 1 < line.size() && line[i + 1] == '/') {
                in_block = false;
                out.code += ' ';
                ++i;
            }
            continue;
        }
        if (line[i] == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
        if (line[i] == '/' && i + 1 < line.size() && line[i + 1] == '*') {
            in_block = true;
            ++i;
            continue;
        }
        out.code += line[i];
    }
    out.ends_in_comment = in_block;
    return out;
}

std::string glsl_trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\f\v");
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(" \t\r\f\v");
    return s.substr(a, b - a + 1);
}

// A final line end adds no empty last line, while blank lines inside the text are kept so that
// indexes still match line numbers. Empty text gives no lines.
std::vector<std::string> glsl_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

GlslConditionals::GlslConditionals(std::map<std::string, std::string> predefined)
    : macros(std::move(predefined)) {}

bool GlslConditionals::directive(const std::string& code) {
    std::string t = glsl_trim(code);
    if (t.empty() || t[0] != '#') return false;
    // Space between "#" and the name is allowed, so "#  define" is read like "#define".
    size_t p = t.find_first_not_of(" \t", 1);
    std::string rest = p == std::string::npos ? std::string() : t.substr(p);
    size_t n = 0;
    while (n < rest.size() && word_char(rest[n])) ++n;
    std::string name = rest.substr(0, n);
    std::string argument = glsl_trim(rest.substr(n));
    // Taken before the frames change: for an opening directive this is the state of the enclosing
    // block, and for define and undef it says whether the line counts at all.
    bool parent = active();
    if (name == "if") {
        int v = evaluate(argument);
        // An unknown condition (-1) leaves the branch active but undecided, so later branches stay
        // active too. A true one (1) is active and decided, which shuts the branches after it.
        frames.push_back({parent, parent && v != 0, v == 1});
    } else if (name == "ifdef" || name == "ifndef") {
        // Rewritten as a "defined" expression so that names the compiler may define itself come
        // out unknown by the same rule as in "#if".
        int v = evaluate((name == "ifdef" ? "defined(" : "!defined(") + argument + ")");
        frames.push_back({parent, parent && v != 0, v == 1});
    } else if (name == "elif" && !frames.empty()) {
        Frame& f = frames.back();
        // Once an earlier branch is known to be taken, this condition no longer matters and counts
        // as false. After "#if 0", "#elif 1" becomes active and decided, and a following "#else"
        // is then inactive.
        int v = f.decided ? 0 : evaluate(argument);
        f.active = f.parent && v != 0;
        f.decided = f.decided || v == 1;
    } else if (name == "else" && !frames.empty()) {
        Frame& f = frames.back();
        f.active = f.parent && !f.decided;
        f.decided = true;
    } else if (name == "endif" && !frames.empty()) {
        frames.pop_back();
    } else if (name == "define" && parent) {
        size_t k = 0;
        while (k < argument.size() && word_char(argument[k])) ++k;
        // A function-like macro is not followed here: its name stays unknown.
        if (k > 0 && (k == argument.size() || argument[k] != '('))
            macros[argument.substr(0, k)] = glsl_trim(argument.substr(k));
    } else if (name == "undef" && parent) {
        macros.erase(argument);
    }
    // Kept for unrecognised directives such as "version" too, so callers can read it through
    // name(). Lines that are no directive return earlier and leave the previous name in place.
    last_name = name;
    return true;
}

// A fresh parser is built on each call, so the answer reflects the macros recorded up to this
// line.
int GlslConditionals::evaluate(const std::string& expression) const {
    std::optional<int64_t> v = Expression(expression, macros).value();
    if (!v) return -1;
    return *v != 0 ? 1 : 0;
}

// size and alignment are written only when the type is found. A vec3 takes 12 bytes but aligns to
// 16, so a float placed after it can use the remaining 4; matrices count 16 bytes per column,
// giving 48 for mat3.
bool glsl_std140_layout(const std::string& type, uint32_t& size, uint32_t& alignment) {
    static const struct {
        const char* names[4];
        uint32_t size, alignment;
    } table[] = {
        {{"float", "int", "uint", "bool"}, 4, 4},
        {{"vec2", "ivec2", "uvec2", "bvec2"}, 8, 8},
        {{"vec3", "ivec3", "uvec3", "bvec3"}, 12, 16},
        {{"vec4", "ivec4", "uvec4", "bvec4"}, 16, 16},
        {{"mat2", nullptr, nullptr, nullptr}, 32, 16},
        {{"mat3", nullptr, nullptr, nullptr}, 48, 16},
        {{"mat4", nullptr, nullptr, nullptr}, 64, 16},
    };
    for (const auto& row : table) {
        for (const char* n : row.names) {
            if (n && type == n) {
                size = row.size;
                alignment = row.alignment;
                return true;
            }
        }
    }
    return false;
}

// Only the first line with code on it decides, since GLSL allows nothing but comments and blank
// space before "#version". "#version 300 es" gives 300.
int glsl_version(const std::string& text) {
    GlslCommentScanner comments;
    for (const std::string& line : glsl_lines(text)) {
        std::string code = glsl_trim(comments.scan(line).code);
        if (code.empty()) continue;
        if (code[0] != '#') return 110;
        code = glsl_trim(code.substr(1));
        if (code.compare(0, 7, "version") != 0) return 110;
        code = glsl_trim(code.substr(7));
        size_t digits = 0;
        // At most six digits are read, which keeps stoi within the range of an int.
        while (digits < code.size() && digits < 6 &&
               std::isdigit(static_cast<unsigned char>(code[digits])))
            ++digits;
        return digits > 0 ? std::stoi(code.substr(0, digits)) : 110;
    }
    return 110;
}

// With origin "0", file "a.frag" and a line table whose sixth entry is 3, "ERROR: 0:6: msg"
// becomes "ERROR: a.frag:3: msg". Lines that match no known form are copied unchanged.
std::string name_glsl_log(const std::string& log, const std::string& origin,
                          const std::string& file, const std::vector<int>* lines) {
    const std::string shown = file.empty() ? std::string("<memory>") : file;
    const std::string marker = origin + ":";
    std::string out;
    out.reserve(log.size());
    for (const std::string& line : glsl_lines(log)) {
        // "ERROR: 0:6: ..." (glslang), "0:6(12): error: ..." (Mesa), a path in place of 0.
        size_t at = std::string::npos;
        for (const char* prefix : {"", "ERROR: ", "WARNING: "}) {
            const std::string lead = std::string(prefix) + marker;
            // A digit must follow the marker, so that message text which merely begins with the
            // origin and a colon is not rewritten.
            if (line.compare(0, lead.size(), lead) == 0 && line.size() > lead.size() &&
                std::isdigit(static_cast<unsigned char>(line[lead.size()]))) {
                at = std::string(prefix).size();
                break;
            }
        }
        if (line == origin) {
            out += shown;  // glslangValidator names the file on a line of its own
        } else if (at == std::string::npos) {
            out += line;
        } else {
            size_t number = at + origin.size() + 1, end = number;
            while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
            std::string digits = line.substr(number, end - number);
            // The length limit keeps stoul from overflowing. A number of 0 or one beyond the table
            // is left as the compiler gave it.
            if (lines && digits.size() < 9) {
                const size_t n = std::stoul(digits);
                if (n >= 1 && n <= lines->size()) digits = std::to_string((*lines)[n - 1]);
            }
            out += line.substr(0, at) + shown + ":" + digits + line.substr(end);
        }
        out += '\n';
    }
    // Each line was given a line end above, so the last one is taken off again when the log did
    // not end with one.
    if (!log.empty() && log.back() != '\n' && !out.empty()) out.pop_back();
    return out;
}

}  // namespace tv::detail
