// d3d12_shader_files.cpp: the HLSL files of the Direct3D 12 backend's built-in pipelines (the
// d3d folder of the shader root) and the one routine that compiles them.
#include "backends/d3d12/d3d12_renderer.h"

#include "core/shader_paths.h"

namespace tv::detail {

std::string d3d12_load_shader(const std::string& name) {
    std::filesystem::path relative = std::filesystem::path("d3d") / name;
    std::vector<uint8_t> bytes;
    std::string reason;
    if (!read_shader_file(find_shader_root(relative) / relative, bytes, reason))
        return std::string();
    return std::string(bytes.begin(), bytes.end());
}

bool d3d12_compile_shader(const std::string& text, const char* target, ID3DBlob** bytecode,
                          std::string& error, UINT extra_flags, const D3D_SHADER_MACRO* macros) {
    *bytecode = nullptr;
    ID3DBlob* code = nullptr;
    ID3DBlob* messages = nullptr;
    HRESULT hr = D3DCompile(text.data(), text.size(), nullptr, macros, nullptr, "main", target,
                            D3DCOMPILE_ENABLE_STRICTNESS | extra_flags, 0, &code, &messages);
    if (FAILED(hr) || !code) {
        if (messages && messages->GetBufferSize() > 0) {
            error.assign(static_cast<const char*>(messages->GetBufferPointer()),
                         messages->GetBufferSize());
            while (!error.empty() && error.back() == '\0') error.pop_back();
        } else {
            error = "Unable to compile the D3D12 built-in shader.";
        }
        if (messages) messages->Release();
        if (code) code->Release();
        return false;
    }
    if (messages) messages->Release();
    *bytecode = code;
    return true;
}

}  // namespace tv::detail
