// bytes.h: little- and big-endian integers read from bytes of a file, for every binary reader.
#pragma once

#include <cstdint>

namespace tv::detail {

// Each reads from p on, which must hold the integer's bytes; the result is unsigned, widened to
// 32 bits so that arithmetic on it neither promotes to int nor wraps at 16 bits.
inline uint32_t le16(const unsigned char* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
inline uint32_t le24(const unsigned char* p) { return le16(p) | uint32_t{p[2]} << 16; }
inline uint32_t le32(const unsigned char* p) { return le24(p) | uint32_t{p[3]} << 24; }
inline uint32_t be16(const unsigned char* p) { return uint32_t{p[0]} << 8 | p[1]; }
inline uint32_t be32(const unsigned char* p) { return be16(p) << 16 | be16(p + 2); }

}  // namespace tv::detail
