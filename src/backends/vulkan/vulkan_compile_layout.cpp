// vulkan_compile_layout.cpp: a user stage written for OpenGL, with loose samplers and uniforms,
// laid out for Vulkan: samplers bound in order, the projection pushed, the other uniforms
// gathered into one uniform block the program's stages share.
#include "backends/vulkan/vulkan_compile.h"

#include "core/glsl_text.h"

#include <algorithm>
#include <map>
#include <regex>

namespace tv::detail {
namespace {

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
    const bool compute = stage == ShaderStage::Compute;
    std::vector<std::string> lines = glsl_lines(text);
    const int version = glsl_version(text);
    // The compiler defines VULKAN; the version is the text's own.
    GlslConditionals conditionals(std::map<std::string, std::string>{
        {"VULKAN", "100"}, {"__VERSION__", std::to_string(version)}});
    GlslCommentScanner comments;
    long long depth = 0;
    // The blocks go after the version and the extensions that must come first.
    long long block_after = -1;
    bool leading = true;
    bool projection = false;
    // By offset: a block's members may not go back (a stage can name one the other declared
    // first after one of its own).
    std::map<uint32_t, std::string> members;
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
            if (!compute && match(s.code, pat.sampler, m)) {
                const std::string name = m[2].str();
                auto at = std::find(layout.samplers.begin(), layout.samplers.end(), name);
                const size_t binding = static_cast<size_t>(at - layout.samplers.begin());
                if (at == layout.samplers.end()) layout.samplers.push_back(name);
                lines[i] = "layout(set = 0, binding = " + std::to_string(binding) + ") uniform " +
                           m[1].str() + " " + name + ";";
            } else if (match(s.code, pat.uniform, m)) {
                const std::string type = m[1].str(), name = m[2].str();
                const std::string count = m[3].matched ? "[" + m[3].str() + "]" : "";
                if (vertex && name == "uProjection" && type == "mat4" && count.empty()) {
                    projection = true;
                    lines[i].clear();
                    count_braces(s.code, depth);
                    continue;
                }
                auto known =
                    std::find_if(layout.uniforms.begin(), layout.uniforms.end(),
                                 [&](const ShaderUniformLayout& u) { return u.name == name; });
                uint32_t offset = 0;
                if (known != layout.uniforms.end()) {
                    const size_t k = static_cast<size_t>(known - layout.uniforms.begin());
                    if (layout.declarations[k] != type + count) {
                        error = "The uniform '" + name + "' is declared as " +
                                layout.declarations[k] + " and as " + type + count + ".";
                        return false;
                    }
                    offset = known->offset;
                } else {
                    uint32_t size = 0, alignment = 0;
                    if (!glsl_std140_layout(type, size, alignment)) {
                        error = "Unsupported uniform type '" + type + "' for '" + name + "'.";
                        return false;
                    }
                    uint64_t bytes = size;
                    if (m[3].matched) {
                        alignment = 16;
                        bytes = uint64_t{(size + 15u) / 16u * 16u} * std::stoull(m[3].str());
                    }
                    const uint64_t at =
                        (uint64_t{layout.block_size} + alignment - 1) / alignment * alignment;
                    // Past this no device binds the block; the program's check names the limit.
                    if (at + bytes > 0x7fffffffu) {
                        error = "The uniform '" + name + "' does not fit in a uniform block.";
                        return false;
                    }
                    offset = static_cast<uint32_t>(at);
                    layout.uniforms.push_back({name, offset, static_cast<uint32_t>(bytes)});
                    layout.declarations.push_back(type + count);
                    layout.block_size = static_cast<uint32_t>(at + bytes);
                }
                members[offset] = "    layout(offset = " + std::to_string(offset) + ") " + type +
                                  " " + name + count + ";\n";
                layout.gathered = true;
                lines[i].clear();
            }
        }
        count_braces(s.code, depth);
    }

    std::string block;
    if (!members.empty()) {
        // Explicit bindings and member offsets came with GLSL 4.20 and 4.40; the directives
        // come before any declaration.
        if (version < 420) block += "#extension GL_ARB_shading_language_420pack : enable\n";
        if (version < 440) block += "#extension GL_ARB_enhanced_layouts : enable\n";
    }
    if (projection) block += "layout(push_constant) uniform TvProjection { mat4 uProjection; };\n";
    if (!members.empty()) {
        block += "layout(std140, set = " + std::to_string(user_uniform_set) +
                 ", binding = 0) uniform TvParams {\n";
        for (const auto& [offset, member] : members) block += member;
        block += "};\n";
    }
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
