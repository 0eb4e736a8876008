// d3d12_glsl_translate.cpp: one rewritten GLSL stage through glslang to SPIR-V under Vulkan
// rules, then through SPIRV-Cross to HLSL shader model 5.1, with its storage-register count.
#include "backends/d3d12/d3d12_glsl.h"

#include "core/glsl_text.h"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv_cross/spirv_hlsl.hpp>

#include <exception>
#include <mutex>
#include <regex>

namespace tv::detail {
namespace {

// Takes a stage from GLSL to HLSL in a fixed order: rewriting, glslang parse and link, SPIR-V
// generation, then SPIRV-Cross. Each step needs the previous one's output, and the first failure
// fills `error` and returns false. The reflection comes mostly from the rewriting; the group-count
// flag and storage-register count are added once SPIRV-Cross has the module.
std::once_flag initialised;

EShLanguage glslang_stage(TranslateStage stage) {
    switch (stage) {
    case TranslateStage::Vertex:
        return EShLangVertex;
    case TranslateStage::Fragment:
        return EShLangFragment;
    default:
        return EShLangCompute;
    }
}

// Returns the highest register plus one, gaps included: u0 and u5 give 6, while u17 is ignored.
// The length test also keeps stoul from overflowing.
uint32_t count_storage_registers(const std::string& hlsl) {
    static const std::regex register_pattern(R"(register\(u(\d+))");
    uint32_t count = 0;
    for (std::sregex_iterator it(hlsl.begin(), hlsl.end(), register_pattern), end; it != end;
         ++it) {
        const std::string digits = (*it)[1].str();
        // Only u0 to u15 count; longer numbers are image registers or beyond.
        if (digits.size() > 2) continue;
        uint32_t n = static_cast<uint32_t>(std::stoul(digits));
        if (n < glsl_image_binding_base && n + 1 > count) count = n + 1;
    }
    return count;
}

}  // namespace

bool d3d12_shader_translation_available() { return true; }

bool translate_glsl_to_hlsl(const std::string& source, TranslateStage stage,
                            const std::unordered_map<std::string, int>* vertex_outputs,
                            std::vector<std::string>* samplers, TranslatedShader& out,
                            std::string& error, const std::string& file) {
    // Clears what an earlier translation left, because the rewriting appends to these lists and
    // numbers images by their size.
    out = TranslatedShader();
    std::string text;
    if (!preprocess_glsl(source, stage, vertex_outputs, samplers, out, text, error)) return false;
    // glslang needs its process-wide setup before any parse; concurrent first callers wait here
    // until it is done.
    std::call_once(initialised, [] { glslang::InitializeProcess(); });

    EShLanguage language = glslang_stage(stage);
    glslang::TShader shader(language);
    const char* strings[] = {text.c_str()};
    const int lengths[] = {static_cast<int>(text.size())};
    shader.setStringsWithLengths(strings, lengths, 1);
    shader.setEnvInput(glslang::EShSourceGlsl, language, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
    auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
    glslang::TShader::ForbidIncluder includer;
    if (!shader.parse(GetDefaultResources(), 450, ENoProfile, false, false, messages, includer)) {
        // The text is passed as a single string, which glslang's log calls "0"; the line map turns
        // its line numbers into those of the source.
        error = "GLSL compile failed: " +
                name_glsl_log(shader.getInfoLog(), "0", file, &out.source_lines);
        return false;
    }
    // Declared after the shader so that it is destroyed first, as the program refers to the shader
    // it was given.
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(messages)) {
        error = "GLSL link failed: " +
                name_glsl_log(program.getInfoLog(), "0", file, &out.source_lines);
        return false;
    }
    std::vector<unsigned int> spirv;
    glslang::SpvOptions options;
    glslang::GlslangToSpv(*program.getIntermediate(language), spirv, &options);
    if (spirv.empty()) {
        error = "GLSL to SPIR-V conversion produced no output.";
        return false;
    }
    // SPIRV-Cross reports errors by throwing, so they are turned into the same false-and-message
    // result here.
    try {
        spirv_cross::CompilerHLSL compiler(std::vector<uint32_t>(spirv.begin(), spirv.end()));
        spirv_cross::CompilerHLSL::Options hlsl;
        hlsl.shader_model = 51;
        // Shader model 5.1 has no point size or point coordinate; these two options let shaders
        // that use them still convert.
        hlsl.point_size_compat = true;
        hlsl.point_coord_compat = true;
        // Puts read-only buffers in u registers too, where the count below finds them.
        hlsl.force_storage_buffer_as_uav = true;
        compiler.set_hlsl_options(hlsl);
        // HLSL has no group-count input: the counts come in a constant buffer of their own.
        if (const spirv_cross::VariableID counts = compiler.remap_num_workgroups_builtin()) {
            // Must be set before compile, which writes the register into the HLSL. The id is zero
            // when the stage does not read the counts.
            compiler.set_decoration(counts, spv::DecorationDescriptorSet, 0);
            compiler.set_decoration(counts, spv::DecorationBinding, glsl_num_workgroups_binding);
            out.num_workgroups = true;
        }
        out.hlsl = compiler.compile();
    } catch (const std::exception& e) {
        error = std::string("SPIR-V to HLSL failed: ") + e.what();
        return false;
    }
    out.storage_buffer_count = count_storage_registers(out.hlsl);
    return true;
}

}  // namespace tv::detail
