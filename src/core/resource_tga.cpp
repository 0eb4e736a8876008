// resource_tga.cpp: TGA's row of the format table: its declared size and the check that its
// pixels are all in the file. SDL_image decodes it.
#include "core/bytes.h"
#include "core/resource_formats.h"

namespace tv::detail {

bool tga_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h) {
    if (n < 18) return false;
    w = le16(p + 12), h = le16(p + 14);
    return true;
}

// Uncompressed: the header, its ID and colour map, then every pixel. Run-length coded: the
// packets must cover every pixel before the data runs out.
bool tga_complete(const uint8_t* p, size_t n, std::string& reason) {
    if (n < 18) return image_ends_early("TGA", reason);
    const uint64_t type = p[2];
    const uint64_t map_bytes = p[1] ? le16(p + 5) * ((p[7] + 7u) / 8u) : 0;
    const uint64_t w = le16(p + 12), h = le16(p + 14), bpp = (p[16] + 7u) / 8u;
    uint64_t at = 18 + p[0] + map_bytes;
    if (bpp == 0 || (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11))
        return true;  // not an image SDL_image decodes: it says so itself
    const uint64_t pixels = w * h;
    if (type < 9) {
        if (at > n || (n - at) / bpp < pixels) return image_ends_early("TGA", reason);
        return true;
    }
    uint64_t covered = 0;
    while (covered < pixels) {
        if (at >= n) return image_ends_early("TGA", reason);
        const uint8_t c = p[at++];
        const uint64_t count = (c & 127u) + 1u;
        const uint64_t bytes = (c & 128u) ? bpp : count * bpp;
        if (n - at < bytes) return image_ends_early("TGA", reason);
        at += bytes;
        covered += count;
    }
    return true;
}

}  // namespace tv::detail
