// d3d12_shader_files.cpp: the HLSL files of the Direct3D 12 backend's built-in pipelines (the
// d3d folder of the shader root) and the one routine that compiles them.
#include "backends/d3d12/d3d12_renderer.h"

#include <iterator>

#include "core/shader_paths.h"

namespace tv::detail {

bool d3d12_load_shader(const std::string& name, std::string& text, std::string& error) {
    return read_builtin_shader(std::filesystem::path("d3d") / name, text, error);
}

// Compiles the entry point main for the given target. On success the caller owns *bytecode; on
// failure it is null and error holds the reason. There is no include handler, so the text must be
// complete in itself.
bool d3d12_compile_shader(const std::string& text, const char* target, ID3DBlob** bytecode,
                          std::string& error, UINT extra_flags, const D3D_SHADER_MACRO* macros,
                          const char* file) {
    *bytecode = nullptr;
    ID3DBlob* code = nullptr;
    ID3DBlob* messages = nullptr;
    HRESULT hr = D3DCompile(text.data(), text.size(), nullptr, macros, nullptr, "main", target,
                            D3DCOMPILE_ENABLE_STRICTNESS | extra_flags, 0, &code, &messages);
    if (FAILED(hr) || !code) {
        if (messages && messages->GetBufferSize() > 0) {
            // The size of the message blob can count a terminating zero, which is trimmed below so
            // that the text can be joined to other text.
            error.assign(static_cast<const char*>(messages->GetBufferPointer()),
                         messages->GetBufferSize());
            while (!error.empty() && error.back() == '\0') error.pop_back();
        } else {
            error = "Unable to compile the D3D12 built-in shader.";
        }
        if (file)
            error = builtin_shader_failure("compile", std::filesystem::path("d3d") / file, error);
        if (messages) messages->Release();
        if (code) code->Release();
        return false;
    }
    // Warnings from a successful compile are dropped and error is left as it was.
    if (messages) messages->Release();
    *bytecode = code;
    return true;
}

namespace {

// What compile_builtin_stage needs for one stage. load_failure is put before the reason when the
// file cannot be read; flags and macros go on to d3d12_compile_shader.
struct StageSource {
    const char* file;
    const char* profile;
    const char* load_failure;
    UINT flags;
    const D3D_SHADER_MACRO* macros;
};

// D3DCompile finds the end of the macros by the null pair.
const D3D_SHADER_MACRO specialised[] = {{"SPECIALISED", "1"}, {nullptr, nullptr}};
const char* const load_2d = "Unable to load the D3D12 default 2D shader assets. ";
const char* const load_mesh = "Unable to load the D3D12 3D mesh shaders. ";
const char* const load_sky = "Unable to load the D3D12 sky shaders. ";

// In BuiltinStage order; as the pipelines use them: the mesh pixel stage specialised without
// features, the sky's unoptimised.
const StageSource stage_sources[] = {
    {"default_2d.vert.hlsl", "vs_5_0", load_2d, 0, nullptr},
    {"default_2d.frag.hlsl", "ps_5_0", load_2d, 0, nullptr},
    {"mesh3d.vert.hlsl", "vs_5_0", load_mesh, 0, nullptr},
    {"mesh3d_instanced.vert.hlsl", "vs_5_0", load_mesh, 0, nullptr},
    {"mesh3d.frag.hlsl", "ps_5_0", load_mesh, 0, specialised},
    {"sky.vert.hlsl", "vs_5_0", load_sky, 0, nullptr},
    {"sky.frag.hlsl", "ps_5_0", load_sky, D3DCOMPILE_OPTIMIZATION_LEVEL0, nullptr},
};
}  // namespace

// Returns the member itself by reference, so compile_builtin_stage can both test and fill it.
ID3DBlob*& D3D12Renderer::builtin_stage_slot(BuiltinStage stage) {
    switch (stage) {
    case BuiltinStage::Vertex2D:
        return vertex_shader_2d;
    case BuiltinStage::Pixel2D:
        return pixel_shader_2d;
    case BuiltinStage::MeshVertex:
        return mesh_vertex_shader;
    case BuiltinStage::MeshInstancedVertex:
        return mesh_instanced_vertex_shader;
    case BuiltinStage::MeshPixel:
        return mesh_pixel_shader;
    case BuiltinStage::SkyVertex:
        return sky_vertex_shader;
    case BuiltinStage::SkyPixel:
    // Count is not a stage; it shares the last slot so that every path returns a reference.
    case BuiltinStage::Count:
        break;
    }
    return sky_pixel_shader;
}

// Compiles one stage unless its slot is already filled, so a repeated call after a failure takes
// up just the stages still lacking. Failures are left in error_message.
bool D3D12Renderer::compile_builtin_stage(BuiltinStage stage) {
    // Catches a stage added without a table row, but not rows in the wrong order, which would
    // compile the wrong file for a stage.
    static_assert(std::size(stage_sources) == static_cast<size_t>(BuiltinStage::Count));
    ID3DBlob*& slot = builtin_stage_slot(stage);
    if (slot) return true;
    const StageSource& source = stage_sources[static_cast<size_t>(stage)];
    std::string text, reason;
    if (!d3d12_load_shader(source.file, text, reason)) {
        error_message = source.load_failure + reason;
        return false;
    }
    ID3DBlob* code = nullptr;
    if (!d3d12_compile_shader(text, source.profile, &code, error_message, source.flags,
                              source.macros, source.file))
        return false;
    // Stored after success, so a filled slot means a usable stage.
    slot = code;
    return true;
}

// Compiles the table's stages and then three variants of the 2D shaders, stopping at the first
// failure and copying its message to error. What was compiled before the failure is kept.
bool D3D12Renderer::compile_builtin_stages(std::string& error) {
    error_message.clear();
    for (size_t i = 0; i < static_cast<size_t>(BuiltinStage::Count); ++i)
        if (!compile_builtin_stage(static_cast<BuiltinStage>(i))) {
            error = error_message;
            return false;
        }
    // The variants reuse the two 2D files, each with one macro name and a slot of its own. The
    // chain of tests stops at the first that fails, so error_message still describes that one.
    if (!compile_2d_variant("default_2d.frag.hlsl", "ps_5_0", "NORMAL_PASS",
                            pixel_shader_2d_normal) ||
        !compile_2d_variant("default_2d.vert.hlsl", "vs_5_0", "FLAT_COLOUR",
                            vertex_shader_2d_flat) ||
        !compile_2d_variant("default_2d.frag.hlsl", "ps_5_0", "FLAT_COLOUR",
                            pixel_shader_2d_flat)) {
        error = error_message;
        return false;
    }
    return true;
}

}  // namespace tv::detail
