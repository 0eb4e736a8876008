// d3dcompiler.h: the project's own HLSL compiler interface for platforms without one. Bytecode
// blobs hold SPIR-V with a reflection record; messages come back in an error blob.
#pragma once

#include <d3dcommon.h>

#define D3DCOMPILE_DEBUG (1u << 0)
#define D3DCOMPILE_SKIP_VALIDATION (1u << 1)
#define D3DCOMPILE_SKIP_OPTIMIZATION (1u << 2)
#define D3DCOMPILE_PACK_MATRIX_ROW_MAJOR (1u << 3)
#define D3DCOMPILE_PACK_MATRIX_COLUMN_MAJOR (1u << 4)
#define D3DCOMPILE_ENABLE_STRICTNESS (1u << 11)
#define D3DCOMPILE_ENABLE_BACKWARDS_COMPATIBILITY (1u << 12)
// The four levels share bits 14 and 15, so mask both with D3DCOMPILE_OPTIMIZATION_LEVEL2 and
// compare. Testing one bit is not enough: level 2 (0xC000) also matches level 0 (0x4000) and level
// 3 (0x8000), and level 1 is zero, the same as giving no level.
#define D3DCOMPILE_OPTIMIZATION_LEVEL0 (1u << 14)
#define D3DCOMPILE_OPTIMIZATION_LEVEL1 0u
#define D3DCOMPILE_OPTIMIZATION_LEVEL2 ((1u << 14) | (1u << 15))
#define D3DCOMPILE_OPTIMIZATION_LEVEL3 (1u << 15)
#define D3DCOMPILE_WARNINGS_ARE_ERRORS (1u << 18)

// A marker with the pointer value 1, not an object: compare against it before calling Open or
// Close.
#define D3D_COMPILE_STANDARD_FILE_INCLUDE (reinterpret_cast<ID3DInclude*>(static_cast<UINT_PTR>(1)))

HRESULT D3DCompile(LPCVOID source, SIZE_T source_size, LPCSTR source_name,
                   const D3D_SHADER_MACRO* defines, ID3DInclude* include, LPCSTR entry_point,
                   LPCSTR target, UINT flags1, UINT flags2, ID3DBlob** code, ID3DBlob** errors);
HRESULT D3DCreateBlob(SIZE_T size, ID3DBlob** blob);
// Must repeat D3DCompile's parameter list exactly, since a cast from FARPROC hides a mismatch.
typedef HRESULT (*pD3DCompile)(LPCVOID source, SIZE_T source_size, LPCSTR source_name,
                               const D3D_SHADER_MACRO* defines, ID3DInclude* include,
                               LPCSTR entry_point, LPCSTR target, UINT flags1, UINT flags2,
                               ID3DBlob** code, ID3DBlob** errors);
