// hlsl_check.cpp: compiles one HLSL file with a profile through the layer's D3DCompile, as the
// Direct3D 12 backend compiles it at run time; prints the compiler's message and fails on error.
// Usage: torvak_hlsl_check <profile> <file> [O0]
#include <d3dcompiler.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <profile> <file> [O0]\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[2], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "%s: cannot be read\n", argv[2]);
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    UINT flags = D3DCOMPILE_ENABLE_STRICTNESS;
    if (argc > 3 && std::strcmp(argv[3], "O0") == 0)
        flags |= D3DCOMPILE_OPTIMIZATION_LEVEL0;
    ID3DBlob* code = nullptr;
    ID3DBlob* errors = nullptr;
    HRESULT hr = D3DCompile(text.data(), text.size(), argv[2], nullptr, nullptr, "main", argv[1],
                            flags, 0, &code, &errors);
    if (errors) {
        std::fprintf(stderr, "%s: %.*s\n", argv[2], static_cast<int>(errors->GetBufferSize()),
                     static_cast<const char*>(errors->GetBufferPointer()));
        errors->Release();
    }
    if (code)
        code->Release();
    return FAILED(hr) ? 1 : 0;
}
