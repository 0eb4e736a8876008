// d3d12_com.h: COM ownership and HRESULT text, shared by every file of the Direct3D 12 backend.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace tv::detail {

// Drops one reference and forgets the pointer; a null pointer is left alone.
template <typename T> void release(T*& object) {
    if (object) {
        object->Release();
        object = nullptr;
    }
}

// "message (HRESULT 0x0000000A)." with the HRESULT as eight hexadecimal digits.
inline std::string hresult_error(const char* message, long hr) {
    // The HRESULT is a 32-bit value whatever the width of long.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%08lX",
                  static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    return std::string(message) + " (HRESULT 0x" + digits + ").";
}

}  // namespace tv::detail
