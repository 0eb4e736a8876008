// resource_pcx.cpp: PCX's row of the format table: its declared size and the check that its
// header agrees with itself. SDL_image decodes it.
#include "core/bytes.h"
#include "core/resource_formats.h"

namespace tv::detail {
namespace {
// A signed 16-bit field, as SDL_image reads the corners and the line length.
int64_t signed16(const uint8_t* p) { return static_cast<int64_t>(static_cast<int16_t>(le16(p))); }
}  // namespace

bool pcx_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h) {
    if (n < 12) return false;
    // Signed corners: a negative left edge widens the image.
    const int64_t sw = signed16(p + 8) - signed16(p + 4) + 1;
    const int64_t sh = signed16(p + 10) - signed16(p + 6) + 1;
    w = sw > 0 ? static_cast<uint64_t>(sw) : 0, h = sh > 0 ? static_cast<uint64_t>(sh) : 0;
    return true;
}

// A line of each plane must hold the width: SDL_image otherwise decodes a header with zero
// bytes per line as a huge image of nothing. It reads the line's length signed, as the corners.
bool pcx_consistent(const uint8_t* p, size_t n, std::string& reason) {
    if (n < 128) return true;  // SDL_image refuses a cut header itself
    const int64_t w = signed16(p + 8) - signed16(p + 4) + 1;
    const int64_t bits = p[3], line = signed16(p + 66);
    if (line < 0 || (w > 0 && line * 8 < w * bits)) {
        reason = "The PCX header's line of " + std::to_string(line) +
                 " bytes cannot hold its width of " + std::to_string(w) + " pixels";
        return false;
    }
    return true;
}

}  // namespace tv::detail
