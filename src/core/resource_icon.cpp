// resource_icon.cpp: the ICO and CUR rows of the format table: the sizes an icon file declares,
// and icons decoded here, from the image a viewer shows (the largest, then the
// deepest, as Pillow takes it): SDL_image's icon reader takes the image of most colours (the
// first of several true-colour ones), reads no PNG image, and lays the AND mask over a 32-bit
// image's own alpha, so every partly transparent pixel the mask marks opaque comes out opaque.
#include "core/bytes.h"
#include "core/error_internal.h"
#include "core/resource_formats.h"

#include <SDL_image.h>

#include <cstring>
#include <vector>

namespace tv::detail {
namespace {

// An uncompressed 32-bit bitmap with alpha, rows bottom first, with the file's own alpha (the
// mask is not looked at, as Pillow does); false when the image is not one.
bool load_bitmap_32(const uint8_t* dib, uint64_t size, Bitmap*& out) {
    const int32_t w = static_cast<int32_t>(le32(dib + 4)), h2 = static_cast<int32_t>(le32(dib + 8));
    if (le32(dib) < 40 || le16(dib + 14) != 32 || le32(dib + 16) != 0 || w <= 0 || h2 <= 1)
        return false;
    const uint64_t h = static_cast<uint64_t>(h2) / 2;
    if (image_too_large(static_cast<uint64_t>(w), h)) return false;
    const uint64_t row = static_cast<uint64_t>(w) * 4, start = le32(dib);
    if (start > size || (size - start) / row < h) return false;
    // An old icon with no alpha at all (every byte 0) is drawn by its mask: SDL_image's.
    bool any_alpha = false;
    for (uint64_t i = 3; i < row * h && !any_alpha; i += 4) any_alpha = dib[start + i] != 0;
    if (!any_alpha) return false;
    out = create_bitmap(w, static_cast<int>(h));
    if (!out) return true;
    for (uint64_t y = 0; y < h; ++y) {
        const uint8_t* src = dib + start + (h - 1 - y) * row;
        uint8_t* dst = &out->pixels[y * row];
        for (uint64_t x = 0; x < row; x += 4) {
            dst[x] = src[x + 2];
            dst[x + 1] = src[x + 1];
            dst[x + 2] = src[x];
            dst[x + 3] = src[x + 3];
        }
    }
    return true;
}

// SDL_image's reading of one image of an icon file (its entry, and `size` bytes from its
// start), given to it as a file of that image alone.
Bitmap* load_one_image(const uint8_t* p, const uint8_t* entry, const uint8_t* image,
                       uint64_t size) {
    std::vector<uint8_t> icon;
    if (!allocate_bytes(icon, 6 + 16 + size)) {
        set_error("Out of memory");
        return nullptr;
    }
    std::memcpy(icon.data(), p, 4);  // reserved and type
    icon[4] = 1;
    std::memcpy(&icon[6], entry, 12);  // all but the offset
    icon[6 + 12] = 6 + 16;
    std::memcpy(&icon[6 + 16], image, size);
    SDL_RWops* rw = SDL_RWFromConstMem(icon.data(), static_cast<int>(icon.size()));
    SDL_ClearError();
    SDL_Surface* surface = rw ? IMG_LoadTyped_RW(rw, 1, le16(p + 2) == 2 ? "CUR" : "ICO") : nullptr;
    if (!surface) {
        const std::string said = SDL_GetError();
        set_error(!said.empty() ? said : "Unable to decode the ICO image");
        return nullptr;
    }
    return load_bitmap_from_surface(surface);
}
}  // namespace

// The largest size among the images of an ICO or CUR file: each directory entry points at a
// BMP header (its height counts the image and its mask) or a PNG.
bool icon_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h) {
    if (n < 6) return false;
    const size_t count = le16(p + 4);
    bool found = false;
    for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= n; ++i) {
        const size_t at = le32(p + 6 + 16 * i + 12);
        uint64_t iw = 0, ih = 0;
        if (at < n && n - at >= 24 && std::memcmp(p + at, "\x89PNG", 4) == 0) {
            iw = be32(p + at + 16), ih = be32(p + at + 20);
        } else if (at < n && n - at >= 12) {
            const int32_t sw = static_cast<int32_t>(le32(p + at + 4));
            const int32_t sh = static_cast<int32_t>(le32(p + at + 8));
            iw = static_cast<uint64_t>(sw < 0 ? -static_cast<int64_t>(sw) : sw);
            ih = static_cast<uint64_t>(sh < 0 ? -static_cast<int64_t>(sh) : sh);
        } else {
            continue;
        }
        if (!found || image_too_large(iw, ih)) w = iw, h = ih;
        found = true;
        if (image_too_large(w, h)) break;
    }
    return found;
}

bool load_icon(const uint8_t* p, size_t n, Bitmap*& out) {
    out = nullptr;
    if (n < 6 || le16(p) != 0 || (le16(p + 2) != 1 && le16(p + 2) != 2)) return false;
    const size_t count = le16(p + 4);
    size_t best = 0;
    uint64_t best_area = 0, best_depth = 0;
    for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= n; ++i) {
        const uint8_t* e = p + 6 + 16 * i;
        const uint64_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256, depth = le16(e + 6);
        if (i == 0 || w * h > best_area || (w * h == best_area && depth > best_depth))
            best = i, best_area = w * h, best_depth = depth;
    }
    if (count == 0 || 6 + 16 * (best + 1) > n) return false;
    const uint8_t* e = p + 6 + 16 * best;
    const uint64_t size = le32(e + 8), at = le32(e + 12);
    if (at >= n || size > n - at) return false;
    const uint8_t* image = p + at;
    // A PNG image, as every 256-pixel icon since Windows Vista holds.
    static const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size >= 8 && std::memcmp(image, png_signature, 8) == 0) {
        out = load_png(image, static_cast<size_t>(size));
        return true;
    }
    if (size < 40) return false;
    if (load_bitmap_32(image, size, out)) return true;
    // Any other bitmap: SDL_image's reading of that image alone, where there are several. It
    // gets every byte from the image on, as it reads past a size written too small.
    if (count < 2) return false;
    out = load_one_image(p, e, image, n - at);
    return true;
}

}  // namespace tv::detail
