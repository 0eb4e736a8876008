// hlsl_check.cpp: compiles one HLSL file with a profile through the layer's D3DCompile, as the
// Direct3D 12 backend compiles it at run time; prints the compiler's message and fails on error.
// Usage: torvak_hlsl_check <profile> <file> [O0] [-DNAME]...
#include <d3dcompiler.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <profile> <file> [O0] [-DNAME]...\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[2], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "%s: cannot be read\n", argv[2]);
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    UINT flags = D3DCOMPILE_ENABLE_STRICTNESS;
    // A shader built in variants is checked once per variant, its macros named here.
    std::vector<D3D_SHADER_MACRO> macros;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "O0") == 0) {
            flags |= D3DCOMPILE_OPTIMIZATION_LEVEL0;
        } else if (std::strncmp(argv[i], "-D", 2) == 0 && argv[i][2] != '\0') {
            macros.push_back({argv[i] + 2, "1"});
        } else {
            std::fprintf(stderr, "%s: unknown option '%s'\n", argv[0], argv[i]);
            return 2;
        }
    }
    macros.push_back({nullptr, nullptr});
    ID3DBlob* code = nullptr;
    ID3DBlob* errors = nullptr;
    HRESULT hr = D3DCompile(text.data(), text.size(), argv[2], macros.data(), nullptr, "main",
                            argv[1], flags, 0, &code, &errors);
    if (errors) {
        std::fprintf(stderr, "%s: %.*s\n", argv[2], static_cast<int>(errors->GetBufferSize()),
                     static_cast<const char*>(errors->GetBufferPointer()));
        errors->Release();
    }
    if (code) code->Release();
    return FAILED(hr) ? 1 : 0;
}
