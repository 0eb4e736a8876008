// resource_own.cpp: which images go to a reader of the library's own instead of SDL_image,
// which decodes them to wrong pixels.
#include "core/resource_internal.h"

#include <cstring>

namespace tv::detail {
namespace {
bool is(const char* format, const char* name) { return std::strcmp(format, name) == 0; }
}  // namespace

bool may_need_own_reader(const char* format, const uint8_t* head, size_t n) {
    // Every PNG: whether it lacks IEND shows only at its end.
    if (is(format, "PNG")) return n > 25;
    if (is(format, "WEBP")) return webp_is_animated(head, n);
    return is(format, "ICO") || is(format, "CUR") || is(format, "JPG") || is(format, "TIF");
}

bool load_with_own_reader(const char* format, const uint8_t* data, size_t size, Bitmap*& out) {
    out = nullptr;
    if (is(format, "PNG")) {
        if (!png_needs_libpng(data, size)) return false;
        out = load_png(data, size);
        return true;
    }
    if (is(format, "ICO") || is(format, "CUR")) return load_icon(data, size, out);
    if (is(format, "JPG")) return load_cmyk_jpeg(data, size, out);
    if (is(format, "TIF")) return load_unassociated_tiff(data, size, out);
    if (is(format, "WEBP") && webp_is_animated(data, size)) {
        out = load_animated_webp(data, size);
        return true;
    }
    return false;
}

}  // namespace tv::detail
