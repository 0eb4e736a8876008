// resource_formats.cpp: the table of image formats, in SDL_image's own order of signature
// tests, with the sizes of the formats SDL_image alone reads (BMP, QOI).
#include "core/resource_formats.h"

#include "core/bytes.h"

#include <SDL_image.h>

namespace tv::detail {
namespace {

bool qoi_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h) {
    if (n < 14) return false;
    w = be32(p + 4), h = be32(p + 8);
    return true;
}

bool bmp_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h) {
    if (n < 26) return false;
    if (le32(p + 14) == 12) {
        w = le16(p + 18), h = le16(p + 20);
    } else {
        const int32_t sw = static_cast<int32_t>(le32(p + 18));
        const int32_t sh = static_cast<int32_t>(le32(p + 22));
        w = sw < 0 ? 0 : static_cast<uint64_t>(sw);
        // A negative height means rows top first.
        h = static_cast<uint64_t>(sh < 0 ? -static_cast<int64_t>(sh) : sh);
    }
    return true;
}

// Name, signature, refused, declared size, reader, completeness, may need its own reader, own
// reader. SVG (its rasteriser writes out of bounds on large images), XPM (its reader
// dereferences null on rows shorter than the declared width) and XCF (its reader trusts the
// layer and tile sizes of the file: 155 bytes make it allocate gigabytes) are refused.
const ImageFormat formats[] = {
    {"TGA", nullptr, false, tga_size, nullptr, tga_complete, nullptr, nullptr},
    {"AVIF", IMG_isAVIF, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"CUR", IMG_isCUR, false, icon_size, nullptr, nullptr, nullptr, load_icon},
    {"ICO", IMG_isICO, false, icon_size, nullptr, nullptr, nullptr, load_icon},
    {"BMP", IMG_isBMP, false, bmp_size, nullptr, nullptr, nullptr, nullptr},
    {"GIF", IMG_isGIF, false, gif_size, load_gif, nullptr, nullptr, nullptr},
    {"JPG", IMG_isJPG, false, jpeg_size, nullptr, jpeg_complete, nullptr, load_cmyk_jpeg},
    {"JXL", IMG_isJXL, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"LBM", IMG_isLBM, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"PCX", IMG_isPCX, false, pcx_size, nullptr, pcx_consistent, nullptr, nullptr},
    {"PNG", IMG_isPNG, false, png_size, nullptr, png_complete, png_may_need_own, png_own_reader},
    {"PNM", IMG_isPNM, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"SVG", IMG_isSVG, true, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"TIF", IMG_isTIF, false, nullptr, nullptr, tiff_complete, nullptr, load_unassociated_tiff},
    {"XCF", IMG_isXCF, true, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"XPM", IMG_isXPM, true, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"XV", IMG_isXV, false, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"WEBP", IMG_isWEBP, false, webp_size, nullptr, nullptr, webp_is_animated, webp_own_reader},
    {"QOI", IMG_isQOI, false, qoi_size, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const ImageFormat* image_format_of(SDL_RWops* src, const char* type) {
    // TGA has no signature: a stream typed TGA goes to its reader.
    if (type && SDL_strcasecmp(type, "TGA") == 0) return &formats[0];
    for (const ImageFormat& f : formats)
        if (f.is && f.is(src)) return &f;
    return nullptr;
}

bool image_ends_early(const char* format, std::string& reason) {
    reason = std::string("The ") + format + " image data ends early";
    return false;
}

}  // namespace tv::detail
