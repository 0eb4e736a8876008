// dds_decode.cpp: BC1, BC2 and BC3 block decoding with integer (truncating) interpolation.
#include "assets/dds_internal.h"

#include "core/bytes.h"

namespace tv::detail {
namespace {

// Decodes one 4x4 block at a time: two 5:6:5 endpoints are widened to 8 bits, a four-entry palette
// is built from them and two bits per pixel pick an entry. The BC2 and BC3 decoders first run the
// BC1 decoder on the block's second half and then overwrite the alpha it wrote, so that order must
// stay.
void expand565(uint16_t c, int out[3]) {
    const int r5 = (c >> 11) & 31, g6 = (c >> 5) & 63, b5 = c & 31;
    out[0] = (r5 << 3) | (r5 >> 2);
    out[1] = (g6 << 2) | (g6 >> 4);
    out[2] = (b5 << 3) | (b5 >> 2);
}
}  // namespace

void decode_bc1_block(const uint8_t* block, uint8_t* rgba, bool four_colour_only) {
    const uint16_t c0 = le16(block), c1 = le16(block + 2);
    int e0[3], e1[3];
    expand565(c0, e0);
    expand565(c1, e1);
    uint8_t palette[4][4];
    for (int k = 0; k < 3; ++k) {
        palette[0][k] = static_cast<uint8_t>(e0[k]);
        palette[1][k] = static_cast<uint8_t>(e1[k]);
    }
    palette[0][3] = palette[1][3] = 255;
    // The order of the endpoints selects the mode. Equal endpoints fall in the other branch, whose
    // fourth entry is transparent black.
    if (four_colour_only || c0 > c1) {
        for (int k = 0; k < 3; ++k) {
            palette[2][k] = static_cast<uint8_t>((2 * e0[k] + e1[k]) / 3);
            palette[3][k] = static_cast<uint8_t>((e0[k] + 2 * e1[k]) / 3);
        }
        palette[2][3] = palette[3][3] = 255;
    } else {
        for (int k = 0; k < 3; ++k) {
            palette[2][k] = static_cast<uint8_t>((e0[k] + e1[k]) / 2);
            palette[3][k] = 0;
        }
        palette[2][3] = 255;
        palette[3][3] = 0;
    }
    const uint32_t bits = le32(block + 4);
    for (int p = 0; p < 16; ++p) {
        const uint8_t* c = palette[(bits >> (2 * p)) & 3];
        for (int k = 0; k < 4; ++k) rgba[p * 4 + k] = c[k];
    }
}

void decode_bc2_block(const uint8_t* block, uint8_t* rgba) {
    decode_bc1_block(block + 8, rgba, true);
    for (int p = 0; p < 16; ++p) {
        // Even pixels use the low nibble. Times 17 spreads 0..15 over 0..255, since 15 * 17 = 255.
        const int nibble = (block[p / 2] >> ((p & 1) * 4)) & 15;
        rgba[p * 4 + 3] = static_cast<uint8_t>(nibble * 17);
    }
}

void decode_bc3_block(const uint8_t* block, uint8_t* rgba) {
    decode_bc1_block(block + 8, rgba, true);
    const int a0 = block[0], a1 = block[1];
    int table[8] = {a0, a1, 0, 0, 0, 0, 0, 0};
    if (a0 > a1) {
        // With a0 = 255 and a1 = 0, k = 1 gives 6 * 255 / 7 = 218.
        for (int k = 1; k <= 6; ++k) table[k + 1] = ((7 - k) * a0 + k * a1) / 7;
    } else {
        for (int k = 1; k <= 4; ++k) table[k + 1] = ((5 - k) * a0 + k * a1) / 5;
        table[6] = 0;
        table[7] = 255;
    }
    uint64_t bits = 0;
    // Gathered into one integer because a 3-bit index can straddle two bytes.
    for (int i = 0; i < 6; ++i) bits |= static_cast<uint64_t>(block[2 + i]) << (8 * i);
    for (int p = 0; p < 16; ++p)
        rgba[p * 4 + 3] = static_cast<uint8_t>(table[(bits >> (3 * p)) & 7]);
}

}  // namespace tv::detail
