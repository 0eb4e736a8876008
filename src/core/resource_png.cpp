// resource_png.cpp: PNG's row of the format table: its declared size, the check that its chunks
// are whole, and the PNGs SDL_image decodes wrongly or not at all, decoded by libpng instead: a
// grey PNG with a transparent grey value (SDL_image 2.6 gives its surface the wrong palette),
// one that ends after its image data without IEND, and an icon's PNG images.
#include "core/bytes.h"
#include "core/error_internal.h"
#include "core/resource_formats.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace tv::detail {
namespace {

// Where the chunks of a PNG end: at IEND, at the end of the data right after an IDAT, or
// before either (a chunk cut short, or stray bytes that are no whole chunk).
enum class PngEnd { iend, image_data, early };
PngEnd png_end(const uint8_t* p, size_t n) {
    uint64_t at = 8;
    bool last_was_image_data = false;
    while (at + 12 <= n) {
        const uint64_t length = be32(p + at);
        if (length > n - at - 12) return PngEnd::early;
        if (std::memcmp(p + at + 4, "IEND", 4) == 0) return PngEnd::iend;
        last_was_image_data = std::memcmp(p + at + 4, "IDAT", 4) == 0;
        at += 12 + length;
    }
    return at == n && last_was_image_data ? PngEnd::image_data : PngEnd::early;
}

// A PNG whose chunks are whole and end right after an IDAT, with no IEND: its image data may
// be whole, and libpng reads it where SDL_image would refuse it.
bool png_lacks_iend(const uint8_t* p, size_t n) {
    return n >= 8 && png_end(p, n) == PngEnd::image_data;
}

// One read from memory; the struct's owner destroys libpng's state.
struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    const uint8_t* data = nullptr;
    size_t size = 0, at = 0;
    char text[160] = {};

    ~PngRead() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

void png_failed(png_structp png, png_const_charp message) {
    auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
    std::snprintf(r->text, sizeof r->text, "%s", message);
    png_longjmp(png, 1);
}
void png_warned(png_structp, png_const_charp) {}

void png_from_memory(png_structp png, png_bytep out, size_t n) {
    auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
    if (r->size - r->at < n) png_error(png, "The PNG image data ends early");
    std::memcpy(out, r->data + r->at, n);
    r->at += n;
}

// The two functions libpng may jump out of hold no C++ object: the jump skips no destructor.
// The header, and the transforms that make every row 8-bit RGBA.
bool read_header(PngRead& r, png_uint_32& w, png_uint_32& h) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_set_read_fn(r.png, &r, png_from_memory);
    png_read_info(r.png, r.info);
    w = png_get_image_width(r.png, r.info);
    h = png_get_image_height(r.png, r.info);
    if (image_too_large(w, h)) {
        std::snprintf(r.text, sizeof r.text, "%s", image_too_large_message(w, h).c_str());
        return false;
    }
    png_set_expand(r.png);  // low bit depths to 8, the transparent value to alpha
    png_set_strip_16(r.png);
    png_set_gray_to_rgb(r.png);
    png_set_add_alpha(r.png, 0xFF, PNG_FILLER_AFTER);  // when there is none yet
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    if (png_get_rowbytes(r.png, r.info) != static_cast<size_t>(w) * 4) {
        std::snprintf(r.text, sizeof r.text, "Unexpected PNG row layout");
        return false;
    }
    return true;
}

// The pixels; what follows the image data is not needed.
bool read_rows(PngRead& r, png_bytep* rows) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_read_image(r.png, rows);
    return true;
}

// A PNG SDL_image decodes wrongly (grey with a transparent grey value) or does not read (one
// without IEND).
bool png_needs_libpng(const uint8_t* p, size_t n) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n < 33 || std::memcmp(p, signature, 8) != 0 || std::memcmp(p + 12, "IHDR", 4) != 0)
        return false;
    if (png_lacks_iend(p, n)) return true;
    if (p[25] != PNG_COLOR_TYPE_GRAY) return false;
    // A tRNS chunk comes before the image data.
    size_t at = 8;
    while (n - at >= 12) {
        const uint64_t length = be32(p + at);
        if (std::memcmp(p + at + 4, "IDAT", 4) == 0) return false;
        if (std::memcmp(p + at + 4, "tRNS", 4) == 0) return true;
        if (length > n - at - 12) return false;
        at += 12 + static_cast<size_t>(length);
    }
    return false;
}

}  // namespace

bool png_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h) {
    if (n < 24 || std::memcmp(p + 12, "IHDR", 4) != 0) return false;
    w = be32(p + 16), h = be32(p + 20);
    return true;
}

// Every chunk up to IEND lies within the data: SDL_image's reader ignores a short read, so
// libpng reads the last chunk header again and again, warning each time, and never returns.
// Data that ends right after a whole IDAT may hold the whole image: libpng reads it (below).
bool png_complete(const uint8_t* p, size_t n, std::string& reason) {
    if (png_end(p, n) != PngEnd::early) return true;
    return image_ends_early("PNG", reason);
}

// Every PNG: whether it lacks IEND shows only at its end.
bool png_may_need_own(const uint8_t*, size_t n) { return n > 25; }

bool png_own_reader(const uint8_t* data, size_t size, Bitmap*& out) {
    out = nullptr;
    if (!png_needs_libpng(data, size)) return false;
    out = load_png(data, size);
    return true;
}

Bitmap* load_png(const uint8_t* data, size_t size) {
    PngRead r;
    r.data = data;
    r.size = size;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, png_failed, png_warned);
    if (r.png) r.info = png_create_info_struct(r.png);
    if (!r.info) {
        set_error("Out of memory");
        return nullptr;
    }
    png_uint_32 w = 0, h = 0;
    if (!read_header(r, w, h)) {
        set_error(r.text);
        return nullptr;
    }
    Bitmap* b = create_bitmap(static_cast<int>(w), static_cast<int>(h));
    if (!b) return nullptr;
    std::vector<png_bytep> rows;
    try {
        rows.resize(h);
    } catch (const std::bad_alloc&) {
        destroy_bitmap(b);
        set_error("Out of memory");
        return nullptr;
    }
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = &b->pixels[static_cast<size_t>(y) * w * 4];
    if (!read_rows(r, rows.data())) {
        destroy_bitmap(b);
        set_error(r.text);
        return nullptr;
    }
    return b;
}

}  // namespace tv::detail
