// d3d12_glsl.h: GLSL user shaders for the Direct3D 12 backend: the rewriting of a stage onto
// the backend's fixed register layout, and its translation to HLSL shader model 5.1.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tv::detail {

enum class TranslateStage : int { Vertex = 0, Fragment = 1, Compute = 2 };

// Where one loose uniform lives in its stage's "TvParams" block.
struct TranslatedUniform {
    uint32_t offset = 0;
    uint32_t size = 0;  // arrays: the whole array with a 16-byte stride
};

struct TranslatedShader {
    std::string hlsl;
    std::unordered_map<std::string, TranslatedUniform> uniforms;
    uint32_t params_size = 0;  // a multiple of 16; 0 without loose uniforms
    std::vector<std::string> samplers;
    std::unordered_map<std::string, int> vertex_outputs;
    std::vector<uint32_t> image_bindings;              // 0 to 7, each once, in first-use order
    std::unordered_map<std::string, uint32_t> images;  // storage image name -> binding
    uint32_t storage_buffer_count = 0;                 // highest UAV register below u16, plus one
    // A compute stage reads gl_NumWorkGroups: the HLSL takes the group counts (three uints)
    // from constant buffer b14, which the dispatch fills.
    bool num_workgroups = false;
    // For each line of the rewritten text, the line of the source it stands for.
    std::vector<int> source_lines;
};

// The std140 placement of a plain GLSL type.
struct TypeLayout {
    uint32_t size = 0;
    uint32_t alignment = 0;
};

// Register layout of a rewritten stage.
constexpr uint32_t glsl_vertex_params_binding = 12;
constexpr uint32_t glsl_fragment_params_binding = 13;
constexpr uint32_t glsl_num_workgroups_binding = 14;
constexpr uint32_t glsl_image_binding_base = 16;
constexpr uint32_t glsl_image_binding_limit = 8;
// The largest constant buffer Direct3D 12 binds.
constexpr uint32_t glsl_params_limit = 65536;

// The part of a line before the first "//".
std::string strip_comment(const std::string& line);
bool scalar_or_vector_layout(const std::string& type, TypeLayout& layout);

// Rewrites one stage so that its resources and varyings carry the backend's bindings and
// locations, filling the stage's reflection into `out`. `vertex_outputs` (the vertex stage's,
// for the fragment stage) and `samplers` (shared by the stages of a program) may be null.
bool preprocess_glsl(const std::string& source, TranslateStage stage,
                     const std::unordered_map<std::string, int>* vertex_outputs,
                     std::vector<std::string>* samplers, TranslatedShader& out, std::string& result,
                     std::string& error);

// The rewriting, then glslang to SPIR-V under Vulkan rules, then SPIRV-Cross to HLSL 5.1.
// Compiler messages name `file`, or "<memory>" when it is empty, with the lines of `source`.
bool translate_glsl_to_hlsl(const std::string& source, TranslateStage stage,
                            const std::unordered_map<std::string, int>* vertex_outputs,
                            std::vector<std::string>* samplers, TranslatedShader& out,
                            std::string& error, const std::string& file = std::string());

bool d3d12_shader_translation_available();

}  // namespace tv::detail
