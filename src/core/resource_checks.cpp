// resource_checks.cpp: the image data SDL_image's readers take without a word when it ends early
// or contradicts its header (they then return a full-size image, the rest blank, or spend
// seconds on a few bytes), looked at before they get it.
#include "core/resource_internal.h"

#include <algorithm>
#include <cstring>

namespace tv::detail {
namespace {

uint64_t le16(const uint8_t* p) { return static_cast<uint64_t>(p[0] | p[1] << 8); }
uint64_t be16(const uint8_t* p) { return static_cast<uint64_t>(p[0] << 8 | p[1]); }

bool ends_early(const char* format, std::string& reason) {
    reason = std::string("The ") + format + " image data ends early";
    return false;
}

// Uncompressed: the header, its ID and colour map, then every pixel. Run-length coded: the
// packets must cover every pixel before the data runs out.
bool tga_complete(const uint8_t* p, size_t n, std::string& reason) {
    if (n < 18) return ends_early("TGA", reason);
    const uint64_t type = p[2];
    const uint64_t map_bytes = p[1] ? le16(p + 5) * ((p[7] + 7u) / 8u) : 0;
    const uint64_t w = le16(p + 12), h = le16(p + 14), bpp = (p[16] + 7u) / 8u;
    uint64_t at = 18 + p[0] + map_bytes;
    if (bpp == 0 || (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11))
        return true;  // not an image SDL_image decodes: it says so itself
    const uint64_t pixels = w * h;
    if (type < 9) {
        if (at > n || (n - at) / bpp < pixels) return ends_early("TGA", reason);
        return true;
    }
    uint64_t covered = 0;
    while (covered < pixels) {
        if (at >= n) return ends_early("TGA", reason);
        const uint8_t c = p[at++];
        const uint64_t count = (c & 127u) + 1u;
        const uint64_t bytes = (c & 128u) ? bpp : count * bpp;
        if (n - at < bytes) return ends_early("TGA", reason);
        at += bytes;
        covered += count;
    }
    return true;
}

// Where the chunks of a PNG end: at IEND, at the end of the data right after an IDAT, or
// before either (a chunk cut short, or stray bytes that are no whole chunk).
enum class PngEnd { iend, image_data, early };
PngEnd png_end(const uint8_t* p, size_t n) {
    uint64_t at = 8;
    bool last_was_image_data = false;
    while (at + 12 <= n) {
        const uint64_t length = be16(p + at) << 16 | be16(p + at + 2);
        if (length > n - at - 12) return PngEnd::early;
        if (std::memcmp(p + at + 4, "IEND", 4) == 0) return PngEnd::iend;
        last_was_image_data = std::memcmp(p + at + 4, "IDAT", 4) == 0;
        at += 12 + length;
    }
    return at == n && last_was_image_data ? PngEnd::image_data : PngEnd::early;
}

// Every chunk up to IEND lies within the data: SDL_image's reader ignores a short read, so
// libpng reads the last chunk header again and again, warning each time, and never returns.
// Data that ends right after a whole IDAT may hold the whole image: libpng reads it (below).
bool png_complete(const uint8_t* p, size_t n, std::string& reason) {
    if (png_end(p, n) != PngEnd::early) return true;
    return ends_early("PNG", reason);
}

// The first scan's coded data must reach the end-of-image marker: libjpeg reads a cut file to
// its end, warns (which SDL_image does not pass on) and fills the rest grey.
bool jpeg_complete(const uint8_t* p, size_t n, std::string& reason) {
    size_t at = 2;
    while (at + 4 <= n) {
        if (p[at] != 0xFF) return true;  // not a well-formed header: libjpeg decides
        const uint8_t m = p[at + 1];
        if (m == 0xFF) {
            at += 1;
            continue;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            at += 2;
            continue;
        }
        if (m == 0xD9) return true;
        const size_t length = static_cast<size_t>(be16(p + at + 2));
        if (m == 0xDA) {
            // Inside coded data 0xFF is followed by 0 or a restart marker; 0xFF 0xD9 is the end.
            for (size_t i = at + 2 + length; i + 1 < n; ++i) {
                const void* mark = std::memchr(p + i, 0xFF, n - 1 - i);
                if (!mark) break;
                i = static_cast<size_t>(static_cast<const uint8_t*>(mark) - p);
                if (p[i + 1] == 0xD9) return true;
            }
            return ends_early("JPEG", reason);
        }
        at += 2 + length;
    }
    return ends_early("JPEG", reason);
}

// The first image's declared size is within the limits, and every strip or tile of it lies
// within the file: libtiff reads the others as errors it only prints, and SDL_image's reader
// goes on past them.
bool tiff_complete(const uint8_t* p, size_t n, std::string& reason) {
    if (n < 8) return true;
    const bool big = p[0] == 'M';
    auto u16 = [&](uint64_t at) { return big ? be16(p + at) : le16(p + at); };
    auto u32 = [&](uint64_t at) {
        return big ? be16(p + at) << 16 | be16(p + at + 2) : le16(p + at + 2) << 16 | le16(p + at);
    };
    if (u16(2) != 42) return true;  // BigTIFF and the like: libtiff decides
    const uint64_t ifd = u32(4);
    if (ifd > n || n - ifd < 2) return true;  // libtiff refuses that itself
    const uint64_t entries = u16(ifd);
    if ((n - ifd - 2) / 12 < entries) return true;
    // The value array of an entry: its offset in the file and the size of one element.
    struct Array {
        uint64_t at = 0, count = 0, size = 0;
        bool present = false;
    } offsets, counts;
    uint64_t w = 0, h = 0;
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t e = ifd + 2 + 12 * i;
        const uint64_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
        // The size SDL_image allocates the whole image for before it reads a pixel. A size
        // given twice counts at the larger: libtiff takes the first.
        if ((tag == 256 || tag == 257) && count >= 1 && (type == 3 || type == 4)) {
            uint64_t& side = tag == 256 ? w : h;
            side = std::max<uint64_t>(side, type == 3 ? u16(e + 8) : u32(e + 8));
        }
        Array* a = tag == 273 || tag == 324   ? &offsets
                   : tag == 279 || tag == 325 ? &counts
                                              : nullptr;
        if (!a || (type != 3 && type != 4)) continue;
        a->size = type == 3 ? 2 : 4;
        a->count = count;
        a->at = count * a->size <= 4 ? e + 8 : u32(e + 8);
        if (a->at > n || (n - a->at) / a->size < count) return ends_early("TIFF", reason);
        a->present = true;
    }
    if (image_too_large(w, h)) {
        reason = image_too_large_message(w, h);
        return false;
    }
    if (!offsets.present || !counts.present) return true;
    auto value = [&](const Array& a, uint64_t i) {
        return a.size == 2 ? u16(a.at + 2 * i) : u32(a.at + 4 * i);
    };
    for (uint64_t i = 0; i < offsets.count && i < counts.count; ++i) {
        const uint64_t at = value(offsets, i), bytes = value(counts, i);
        if (at > n || n - at < bytes) return ends_early("TIFF", reason);
    }
    return true;
}

// A line of each plane must hold the width: SDL_image otherwise decodes a header with zero
// bytes per line as a huge image of nothing. It reads the line's length signed, as the corners.
bool pcx_consistent(const uint8_t* p, size_t n, std::string& reason) {
    if (n < 128) return true;  // SDL_image refuses a cut header itself
    const auto at = [p](size_t i) {
        return static_cast<int64_t>(static_cast<int16_t>(le16(p + i)));
    };
    const int64_t w = at(8) - at(4) + 1;
    const int64_t bits = p[3], line = at(66);
    if (line < 0 || (w > 0 && line * 8 < w * bits)) {
        reason = "The PCX header's line of " + std::to_string(line) +
                 " bytes cannot hold its width of " + std::to_string(w) + " pixels";
        return false;
    }
    return true;
}

}  // namespace

bool png_lacks_iend(const uint8_t* p, size_t n) {
    return n >= 8 && png_end(p, n) == PngEnd::image_data;
}

bool needs_image_check(const char* format) {
    for (const char* f : {"TGA", "JPG", "TIF", "PCX", "PNG"})
        if (std::strcmp(format, f) == 0) return true;
    return false;
}

bool image_data_complete(const char* format, const uint8_t* p, size_t n, std::string& reason) {
    if (std::strcmp(format, "TGA") == 0) return tga_complete(p, n, reason);
    if (std::strcmp(format, "JPG") == 0) return jpeg_complete(p, n, reason);
    if (std::strcmp(format, "TIF") == 0) return tiff_complete(p, n, reason);
    if (std::strcmp(format, "PCX") == 0) return pcx_consistent(p, n, reason);
    if (std::strcmp(format, "PNG") == 0) return png_complete(p, n, reason);
    return true;
}

}  // namespace tv::detail
