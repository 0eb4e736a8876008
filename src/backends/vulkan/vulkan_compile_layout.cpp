// vulkan_compile_layout.cpp: a user stage written for OpenGL, with loose samplers and uniforms,
// laid out for Vulkan: samplers bound in order, uniforms gathered into push-constant blocks.
#include "backends/vulkan/vulkan_compile.h"

#include "core/glsl_text.h"

#include <algorithm>
#include <regex>

namespace tv::detail {
namespace {

constexpr uint32_t projection_bytes = 64;

struct Patterns {
    std::regex sampler{R"(^\s*uniform\s+(?:(?:highp|mediump|lowp)\s+)?(sampler\w+)\s+(\w+)\s*;.*)"};
    std::regex uniform{R"(^\s*uniform\s+(?:(?:highp|mediump|lowp)\s+)?(\w+)\s+(\w+)\s*)"
                       R"((?:\[\s*(\d{1,6})\s*\])?\s*;.*)"};
    std::regex extension{R"(^\s*#\s*extension\b.*)"};
    std::regex version{R"(^\s*#\s*version\b.*)"};
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// Size and alignment in a push-constant block (std430).
bool std430_layout(const std::string& type, uint32_t& size, uint32_t& alignment) {
    static const struct {
        const char* names[4];
        uint32_t size, alignment;
    } table[] = {
        {{"float", "int", "uint", "bool"}, 4, 4},
        {{"vec2", "ivec2", "uvec2", "bvec2"}, 8, 8},
        {{"vec3", "ivec3", "uvec3", "bvec3"}, 12, 16},
        {{"vec4", "ivec4", "uvec4", "bvec4"}, 16, 16},
        {{"mat2", nullptr, nullptr, nullptr}, 16, 8},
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

// Only declarations shorter than this are matched: libstdc++'s regex recurses per character.
bool match(const std::string& code, const std::regex& pattern, std::smatch& m) {
    const size_t end = code.find(';');
    if (end == std::string::npos || end >= 1024) return false;
    static thread_local std::string head;
    head.assign(code, 0, end + 1);
    return std::regex_match(head, m, pattern);
}

void count_braces(const std::string& code, long long& depth) {
    for (char c : code) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
}

}  // namespace

bool layout_user_stage(ShaderStage stage, const std::string& text, VulkanStageLayout& layout,
                       std::string& rewritten, std::string& error) {
    const Patterns& pat = patterns();
    const bool vertex = stage == ShaderStage::Vertex;
    std::vector<std::string> lines = glsl_lines(text);
    // The compiler defines VULKAN; the version is the text's own.
    GlslConditionals conditionals(std::map<std::string, std::string>{
        {"VULKAN", "100"}, {"__VERSION__", std::to_string(glsl_version(text))}});
    GlslCommentScanner comments;
    long long depth = 0;
    // The blocks go after the version and the extensions that must come first.
    long long block_after = -1;
    bool leading = true;
    bool projection = false;
    std::string members;
    uint32_t offset = projection_bytes;
    std::smatch m;
    for (size_t i = 0; i < lines.size(); ++i) {
        const GlslLine s = comments.scan(lines[i]);
        const bool is_directive = conditionals.directive(s.code);
        if (is_directive) {
            if (leading && conditionals.depth() == 0 && !s.ends_in_comment &&
                (std::regex_match(s.code, pat.version) || std::regex_match(s.code, pat.extension)))
                block_after = static_cast<long long>(i);
            continue;
        }
        if (!conditionals.active()) continue;
        if (!glsl_trim(s.code).empty()) leading = false;
        // A declaration split by a block comment is left to the compiler.
        if (depth == 0 && !s.starts_in_comment && !s.ends_in_comment) {
            if (match(s.code, pat.sampler, m)) {
                const std::string name = m[2].str();
                auto at = std::find(layout.samplers.begin(), layout.samplers.end(), name);
                const size_t binding = static_cast<size_t>(at - layout.samplers.begin());
                if (at == layout.samplers.end()) layout.samplers.push_back(name);
                lines[i] = "layout(set = 0, binding = " + std::to_string(binding) + ") uniform " +
                           m[1].str() + " " + name + ";";
            } else if (match(s.code, pat.uniform, m)) {
                const std::string type = m[1].str(), name = m[2].str();
                if (vertex) {
                    if (name != "uProjection" || type != "mat4" || m[3].matched) {
                        error = "The Vulkan backend gives a user vertex shader only the uniform "
                                "mat4 uProjection, not '" +
                                name + "'.";
                        return false;
                    }
                    projection = true;
                } else {
                    uint32_t size = 0, alignment = 0;
                    if (!std430_layout(type, size, alignment)) {
                        error = "Unsupported uniform type '" + type + "' for '" + name + "'.";
                        return false;
                    }
                    if (m[3].matched) {
                        const uint32_t count = static_cast<uint32_t>(std::stoul(m[3].str()));
                        size = (size + alignment - 1) / alignment * alignment * count;
                    }
                    offset = (offset + alignment - 1) / alignment * alignment;
                    layout.uniforms.push_back({name, offset - projection_bytes, size});
                    members += "    layout(offset = " + std::to_string(offset) + ") " + type + " " +
                               name + (m[3].matched ? "[" + m[3].str() + "]" : "") + ";\n";
                    offset += size;
                    layout.gathered = true;
                }
                lines[i].clear();
            }
        }
        count_braces(s.code, depth);
    }

    std::string block;
    if (projection) block += "layout(push_constant) uniform TvProjection { mat4 uProjection; };\n";
    if (!members.empty()) block += "layout(push_constant) uniform TvParams {\n" + members + "};\n";
    rewritten.clear();
    if (!block.empty() && block_after < 0) rewritten = block + "#line 1\n";
    for (size_t i = 0; i < lines.size(); ++i) {
        rewritten += lines[i];
        rewritten += '\n';
        if (!block.empty() && static_cast<long long>(i) == block_after)
            rewritten += block + "#line " + std::to_string(i + 2) + "\n";
    }
    return true;
}

}  // namespace tv::detail
