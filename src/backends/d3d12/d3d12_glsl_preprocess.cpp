// d3d12_glsl_preprocess.cpp: rewrites the top-level declarations of a GLSL stage, line by line,
// onto the Direct3D 12 backend's register layout: loose uniforms into one std140 block, samplers
// and storage images onto their bindings, varyings onto matching locations.
#include "backends/d3d12/d3d12_glsl.h"

#include "core/glsl_text.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>

namespace tv::detail {
namespace {

// Gives a stage's declarations fixed bindings and locations by walking its lines twice. The first
// walk only records the locations the source assigns itself; the second replaces matching
// declarations outside braces, sets loose uniforms aside and notes where their block may be
// inserted. The uniforms are then laid out as one block, and the lines are joined behind a new
// prologue together with a line map for compiler messages. Each walk starts its own comment
// scanner, conditional tracker and brace depth, so both judge the same lines to be active code.
struct Patterns {
    std::regex version{R"(^\s*#\s*version\b.*)"};
    std::regex sampler{R"(^\s*uniform\s+(?:(?:highp|mediump|lowp)\s+)?(sampler\w+)\s+(\w+)\s*;.*)"};
    std::regex image{R"(^\s*layout\s*\(([^)]*)\)\s*uniform\s+((?:(?:readonly|writeonly|coherent|)"
                     R"(volatile|restrict|highp|mediump|lowp)\s+)*)(image\w+)\s+(\w+)\s*;.*)"};
    // The array length must be literal digits, so "uniform float w[N];" does not match and stays
    // as written. A plain sampler declaration also fits this pattern, which is why samplers are
    // tested first.
    std::regex uniform{R"(^\s*uniform\s+(?:(?:highp|mediump|lowp)\s+)?(\w+)\s+(\w+)\s*)"
                       R"((?:\[\s*(\d+)\s*\])?\s*;.*)"};
    std::regex varying{R"(^\s*((?:flat|smooth|noperspective)\s+)?(in|out)\s+)"
                       R"(((?:(?:highp|mediump|lowp)\s+)?\w+)\s+(\w+)\s*;.*)"};
    // Takes a layout whose sole item is the location. Group 1 is the number, 2 the direction and 3
    // the name.
    std::regex located{R"(^\s*layout\s*\(\s*location\s*=\s*(\d+)\s*\)\s*)"
                       R"((?:(?:flat|smooth|noperspective)\s+)?(in|out)\s+)"
                       R"((?:(?:highp|mediump|lowp)\s+)?\w+\s+(\w+)\s*;.*)"};
};

// Compiled on the first call and then shared read-only, since building a regex is costly.
const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// libstdc++'s regex engine recurses once per character, so only short declarations are matched;
// every declaration the patterns take ends at its first ";", which is all they need to see.
constexpr size_t match_limit = 1024;

// The groups in `m` point into `head`, which outlives the call but is overwritten by the next one
// on the same thread. Read them before calling match again. A line without ";" or with its first
// one at 1024 or later is no match and stays unchanged.
bool match(const std::string& code, const std::regex& pattern, std::smatch& m) {
    size_t end = code.find(';');
    if (end == std::string::npos || end >= match_limit) return false;
    static thread_local std::string head;
    head.assign(code, 0, end + 1);
    return std::regex_match(head, m, pattern);
}

// Decimal digits as a number; false when it exceeds `limit`, so no size or binding can wrap.
bool parse_bounded(const std::string& digits, uint64_t limit, uint64_t& value) {
    // The limit is tested after each digit, so long input stops early: "12" against 7 passes at 1
    // and fails at 12. After a failure `value` holds just the digits read so far, so callers must
    // not use it.
    value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > limit) return false;
    }
    return true;
}

// For messages: "0012" gives "12", and a string of zeros keeps a single one.
std::string without_leading_zeros(const std::string& digits) {
    size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : digits.substr(first);
}

using ScannedLine = GlslLine;
using CommentScanner = GlslCommentScanner;

std::string trim(const std::string& s) { return glsl_trim(s); }

// glslang compiles under Vulkan rules, which define VULKAN; the text is compiled with it
// undefined, so a "#ifdef VULKAN" push-constant block gives way to the "#else" uniforms this
// rewriting gathers, as the OpenGL form of the same text.
GlslConditionals conditionals_of_stage() {
    // Matches the "#version 450" the result opens with, so conditionals on __VERSION__ choose the
    // same branch here as in glslang.
    return GlslConditionals(std::map<std::string, std::string>{{"__VERSION__", "450"}});
}

bool is_code(const std::string& code) { return !trim(code).empty(); }

// Both walks call this after examining a line, so a declaration is judged by the depth at which
// its line starts. "} else {" leaves the depth unchanged.
void count_braces(const std::string& code, long long& depth) {
    for (char c : code) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
}

// A rewritten declaration keeps the block-comment state of the line it replaces.
std::string keep_comment_state(const ScannedLine& s, const std::string& text) {
    std::string out;
    if (s.starts_in_comment) out += "*/ ";
    out += text;
    if (s.ends_in_comment) out += out.empty() ? "/*" : " /*";
    return out;
}

// With 0, 1 and 3 taken, a search from 0 gives 2. The caller must add the result to the set
// itself.
int next_free(int from, const std::set<int>& taken) {
    while (taken.count(from)) ++from;
    return from;
}

// A loose uniform waiting for the block; the gathering order becomes the member order. `count` has
// meaning only for arrays.
struct Gathered {
    std::string type, name;
    bool array = false;
    uint64_t count = 0;
};

}  // namespace

std::string strip_comment(const std::string& line) {
    size_t p = line.find("//");
    return p == std::string::npos ? line : line.substr(0, p);
}

bool scalar_or_vector_layout(const std::string& type, TypeLayout& layout) {
    return glsl_std140_layout(type, layout.size, layout.alignment);
}

// Expects a fresh `out`, since lists in it are appended to and their sizes read. Run the vertex
// stage first, so that its outputs can be passed to the fragment stage. On failure `result` is
// untouched, but `out` and the shared sampler list may already hold entries.
bool preprocess_glsl(const std::string& source, TranslateStage stage,
                     const std::unordered_map<std::string, int>* vertex_outputs,
                     std::vector<std::string>* samplers, TranslatedShader& out, std::string& result,
                     std::string& error) {
    const Patterns& pat = patterns();
    const std::vector<std::string> lines = glsl_lines(source);
    const bool vertex = stage == TranslateStage::Vertex;
    const bool fragment = stage == TranslateStage::Fragment;
    std::smatch m;

    // First pass: the locations the source gives itself, so numbered ones go around them.
    std::set<int> taken_in, taken_out;
    {
        CommentScanner comments;
        GlslConditionals conditionals = conditionals_of_stage();
        long long depth = 0;
        for (const std::string& line : lines) {
            ScannedLine s = comments.scan(line);
            // The tracker must see each line, as directives change its state. Skipped branches
            // also keep their braces out of the depth; otherwise an "#if" and "#else" that each
            // open main would count two.
            if (conditionals.directive(s.code) || !conditionals.active()) continue;
            uint64_t location = 0;
            // The bound keeps the number within int. A larger one is not recorded, and its
            // declaration goes to glslang as written.
            if (depth == 0 && match(s.code, pat.located, m) &&
                parse_bounded(m[1].str(), 0x7fffffff, location)) {
                bool output = m[2].str() == "out";
                (output ? taken_out : taken_in).insert(static_cast<int>(location));
                if (vertex && output) out.vertex_outputs[m[3].str()] = static_cast<int>(location);
            }
            count_braces(s.code, depth);
        }
    }

    // Each source line yields exactly one entry, even if emptied, so entry i stands for source
    // line i + 1. The line map relies on this.
    std::vector<std::string> output;
    output.reserve(lines.size());
    std::vector<Gathered> gathered;
    // The block goes after the directives that must come first, outside any conditional.
    long long block_after = -1;
    // `leading` lasts until the first active code. An extension directive before that keeps
    // `extension_pending` set until a place outside conditionals and comments is reached.
    bool leading = true, extension_pending = false;
    // Fragment inputs without a known vertex output count from 16, apart from the low locations
    // that vertex outputs take by counting from 0.
    int next_vertex_in = 0, next_vertex_out = 0, next_fragment_in = 16, next_fragment_out = 0;
    CommentScanner comments;
    GlslConditionals conditionals = conditionals_of_stage();
    long long depth = 0;
    for (const std::string& line : lines) {
        ScannedLine s = comments.scan(line);
        std::string text = line;
        bool is_directive = conditionals.directive(s.code);
        if (is_directive || !conditionals.active()) {
            // The result has its own version line, and GLSL allows just one, so the source's is
            // blanked. Directives have no ";", so match cannot serve here and the length is
            // checked directly.
            if (is_directive && conditionals.active() && depth == 0 &&
                conditionals.name() == "version" && s.code.size() < match_limit &&
                std::regex_match(s.code, pat.version))
                text = keep_comment_state(s, "");
            if (leading && is_directive && conditionals.name() == "extension")
                extension_pending = true;
            output.push_back(std::move(text));
            // For an extension inside "#ifdef" the place is the closing "#endif" line; any
            // earlier, the block would vanish whenever the condition is false. Each later leading
            // extension moves the place down.
            if (extension_pending && conditionals.depth() == 0 && !s.ends_in_comment) {
                block_after = static_cast<long long>(output.size()) - 1;
                extension_pending = false;
            }
            continue;
        }
        if (is_code(s.code)) leading = false;
        if (depth == 0) {
            if (match(s.code, pat.sampler, m)) {
                // The binding is the name's index in the list. If the vertex stage left "a" and
                // "b" in a shared list, "b" here gets 1 again and a new "c" gets 2, so one binding
                // serves both stages.
                std::vector<std::string>& list = samplers ? *samplers : out.samplers;
                std::string name = m[2].str();
                auto at = std::find(list.begin(), list.end(), name);
                size_t binding = static_cast<size_t>(at - list.begin());
                if (at == list.end()) list.push_back(name);
                // Without a shared list, `list` is out.samplers itself and already has the name.
                if (samplers) out.samplers.push_back(name);
                text =
                    keep_comment_state(s, "layout(set = 0, binding = " + std::to_string(binding) +
                                              ") uniform " + m[1].str() + " " + name + ";");
            } else if (match(s.code, pat.image, m)) {
                static const std::regex binding_item(R"(\s*binding\s*=\s*(\d+)\s*)");
                std::string qualifiers = m[1].str(), kept;
                std::string digits;
                size_t start = 0;
                // Splits the qualifiers at commas and takes out the binding. "rgba8, binding = 2"
                // leaves "rgba8," in `kept` and "2" in `digits`, giving "layout(rgba8,set = 0,
                // binding = 18)".
                while (true) {
                    size_t comma = qualifiers.find(',', start);
                    std::string item = qualifiers.substr(
                        start, comma == std::string::npos ? comma : comma - start);
                    // A separate match object, because the groups in `m` are still needed below.
                    std::smatch b;
                    if (std::regex_match(item, b, binding_item))
                        digits = b[1].str();
                    else
                        kept += item + ",";
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
                // An image without a binding gets the number of distinct bindings seen so far: 2
                // after images at 0 and 1.
                uint64_t binding = out.image_bindings.size();
                if (!digits.empty() &&
                    !parse_bounded(digits, glsl_image_binding_limit - 1, binding)) {
                    error = "Image binding " + without_leading_zeros(digits) +
                            " exceeds the D3D12 limit.";
                    return false;
                }
                // Reached by the default only, as written bindings were bounded above: once 0 to 7
                // are all in use, the next unnumbered image would get 8.
                if (binding >= glsl_image_binding_limit) {
                    error =
                        "Image binding " + std::to_string(binding) + " exceeds the D3D12 limit.";
                    return false;
                }
                auto b32 = static_cast<uint32_t>(binding);
                if (std::find(out.image_bindings.begin(), out.image_bindings.end(), b32) ==
                    out.image_bindings.end())
                    out.image_bindings.push_back(b32);
                // Reflection keeps the source's number, 0 to 7; only the text adds 16, which
                // leaves the registers below u16 to storage buffers.
                out.images[m[4].str()] = b32;
                text = keep_comment_state(s, "layout(" + kept + "set = 0, binding = " +
                                                 std::to_string(binding + glsl_image_binding_base) +
                                                 ") uniform " + m[2].str() + m[3].str() + " " +
                                                 m[4].str() + ";");
            } else if (match(s.code, pat.uniform, m)) {
                Gathered g;
                g.type = m[1].str();
                g.name = m[2].str();
                g.array = m[3].matched;
                // Anything past the limit cannot fit: the block check below reports it.
                if (g.array && !parse_bounded(m[3].str(), glsl_params_limit, g.count))
                    g.count = glsl_params_limit + 1;
                gathered.push_back(std::move(g));
                text = keep_comment_state(s, "");
            } else if (match(s.code, pat.varying, m)) {
                bool in = m[2].str() == "in";
                int location = 0;
                if (vertex && !in) {
                    location = next_free(next_vertex_out, taken_out);
                    taken_out.insert(location);
                    out.vertex_outputs[m[4].str()] = location;
                    next_vertex_out = location + 1;
                } else if (vertex) {
                    // Inputs in declaration order too: all at 0 they would alias one another.
                    location = next_free(next_vertex_in, taken_in);
                    taken_in.insert(location);
                    next_vertex_in = location + 1;
                } else if (fragment && in) {
                    // The conditional needs an iterator of the same type on both sides. The empty
                    // one is never compared, because the next test checks the pointer first.
                    auto known = vertex_outputs ? vertex_outputs->find(m[4].str())
                                                : decltype(vertex_outputs->find(""))();
                    if (vertex_outputs && known != vertex_outputs->end()) {
                        // Varyings pair by name, so a vertex "uv" at 1 is read from 1 whatever the
                        // order of the fragment's inputs.
                        location = known->second;
                    } else {
                        location = next_free(next_fragment_in, taken_in);
                        taken_in.insert(location);
                        next_fragment_in = location + 1;
                    }
                } else if (fragment) {
                    location = next_free(next_fragment_out, taken_out);
                    taken_out.insert(location);
                    next_fragment_out = location + 1;
                }
                // Group 1 carries its own trailing space, or is empty when there is no
                // interpolation word.
                text = keep_comment_state(s, "layout(location = " + std::to_string(location) +
                                                 ") " + m[1].str() + m[2].str() + " " + m[3].str() +
                                                 " " + m[4].str() + ";");
            }
        }
        count_braces(s.code, depth);
        output.push_back(std::move(text));
        // Needed again here for an extension line whose block comment runs on: the comment may
        // close on a line that is not a directive.
        if (extension_pending && conditionals.depth() == 0 && !s.ends_in_comment) {
            block_after = static_cast<long long>(output.size()) - 1;
            extension_pending = false;
        }
    }

    std::string block;
    if (!gathered.empty()) {
        // Compute stages share the fragment binding, 13.
        uint32_t binding = vertex ? glsl_vertex_params_binding : glsl_fragment_params_binding;
        block = "layout(std140, set = 0, binding = " + std::to_string(binding) +
                ") uniform TvParams {\n";
        uint64_t offset = 0;
        for (const Gathered& g : gathered) {
            TypeLayout layout;
            if (!scalar_or_vector_layout(g.type, layout)) {
                error = "Unsupported uniform type '" + g.type + "' for '" + g.name + "'.";
                return false;
            }
            uint64_t size = layout.size, alignment = layout.alignment;
            // std140 gives array elements a 16-byte stride: float[3] takes 16 * 3 = 48 bytes, not
            // 12.
            if (g.array) {
                alignment = 16;
                size = (size + 15) / 16 * 16 * g.count;
            }
            // Rounds up to the member's alignment. For vec3, float, vec2 the offsets are 0, 12 and
            // 16; the end at 24 makes params_size 32.
            offset = (offset + alignment - 1) / alignment * alignment;
            if (offset + size > glsl_params_limit) {
                error = "The uniform '" + g.name + "' does not fit in the " +
                        std::to_string(glsl_params_limit) + "-byte D3D12 constant buffer.";
                return false;
            }
            out.uniforms[g.name] = {static_cast<uint32_t>(offset), static_cast<uint32_t>(size)};
            offset += size;
            block += "    " + g.type + " " + g.name;
            if (g.array) block += "[" + std::to_string(g.count) + "]";
            block += ";\n";
        }
        block += "};";
        out.params_size = static_cast<uint32_t>((offset + 15) / 16 * 16);
    }

    // Which line of the text each line the compiler sees comes from, for its messages; the
    // lines this rewriting adds take the number of the text's line after them.
    out.source_lines.clear();
    // Adds one map entry per newline, so text passed here must end with one.
    auto added = [&](const std::string& lines_of_text, int next_line) {
        for (char c : lines_of_text)
            if (c == '\n') out.source_lines.push_back(next_line);
    };
    result = "#version 450\n";
    // Must follow the version line, which has to come first, and precede all source text that
    // tests the macro.
    if (source.find("VULKAN") != std::string::npos) result += "#undef VULKAN\n";
    if (!block.empty() && block_after < 0) result += block + "\n";
    added(result, 1);
    for (size_t i = 0; i < output.size(); ++i) {
        result += output[i];
        result += '\n';
        out.source_lines.push_back(static_cast<int>(i) + 1);
        if (!block.empty() && static_cast<long long>(i) == block_after) {
            result += block + "\n";
            // Index i is line i + 1, so the line after the block is i + 2.
            added(block + "\n", static_cast<int>(i) + 2);
        }
    }
    return true;
}

}  // namespace tv::detail
