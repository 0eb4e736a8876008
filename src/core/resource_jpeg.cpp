// resource_jpeg.cpp: JPEG's row of the format table: its declared size, the check that its coded
// data is whole, and CMYK and YCCK JPEGs decoded by libjpeg: SDL_image hands their four
// channels on as RGBA, the ink as colour and the black as alpha.
#include "core/bytes.h"
#include "core/error_internal.h"
#include "core/resource_formats.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <string>

namespace tv::detail {
namespace {

struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

void jpeg_failed(j_common_ptr c) {
    auto* f = reinterpret_cast<JpegFailure*>(c->err);
    (*c->err->format_message)(c, f->text);
    std::longjmp(f->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

// Adobe's inverted inks (Photoshop writes them so, and Pillow and browsers read every CMYK JPEG
// so) to RGB as Pillow converts them: each colour times the remaining black, rounded as its
// MULDIV255.
uint8_t ink_to_colour(int ink, int black) {
    const int t = (255 - ink) * black + 128;
    return static_cast<uint8_t>(black - (((t >> 8) + t) >> 8));
}

// Everything libjpeg may jump out of lives here and holds no C++ object. 0: not a four-channel
// JPEG; 1: decoded into `out`; -1: failed, with the reason in f.text.
int decode_cmyk(jpeg_decompress_struct& d, JpegFailure& f, const uint8_t* p, size_t n,
                Bitmap*& out) {
    Bitmap* volatile b = nullptr;
    if (setjmp(f.jump)) {
        destroy_bitmap(b);
        return -1;
    }
    jpeg_mem_src(&d, p, static_cast<unsigned long>(n));
    jpeg_read_header(&d, TRUE);
    if (d.jpeg_color_space != JCS_CMYK && d.jpeg_color_space != JCS_YCCK) return 0;
    d.out_color_space = JCS_CMYK;
    jpeg_start_decompress(&d);
    if (image_too_large(d.output_width, d.output_height)) {
        set_error(image_too_large_message(d.output_width, d.output_height));
        return -1;
    }
    b = create_bitmap(static_cast<int>(d.output_width), static_cast<int>(d.output_height));
    if (!b) return -1;
    const size_t row = static_cast<size_t>(d.output_width) * 4;
    while (d.output_scanline < d.output_height) {
        JSAMPROW line = &b->pixels[static_cast<size_t>(d.output_scanline) * row];
        jpeg_read_scanlines(&d, &line, 1);
    }
    // Four bytes in, four out: converted in place.
    uint8_t* px = b->pixels.data();
    for (size_t i = 0; i < row * d.output_height; i += 4) {
        const int black = px[i + 3];
        px[i] = ink_to_colour(px[i], black);
        px[i + 1] = ink_to_colour(px[i + 1], black);
        px[i + 2] = ink_to_colour(px[i + 2], black);
        px[i + 3] = 255;
    }
    out = b;
    return 1;
}

}  // namespace

// The size in the first start-of-frame segment.
bool jpeg_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h) {
    size_t at = 2;
    while (at + 4 <= n) {
        if (p[at] != 0xFF) return false;
        const uint8_t m = p[at + 1];
        if (m == 0xFF) {  // fill byte
            at += 1;
            continue;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        if (m == 0xD9 || m == 0xDA) return false;
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            if (at + 9 > n) return false;
            h = be16(p + at + 5), w = be16(p + at + 7);
            return true;
        }
        at += 2 + be16(p + at + 2);
    }
    return false;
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
            return image_ends_early("JPEG", reason);
        }
        at += 2 + length;
    }
    return image_ends_early("JPEG", reason);
}

bool load_cmyk_jpeg(const uint8_t* data, size_t size, Bitmap*& out) {
    out = nullptr;
    jpeg_decompress_struct d;
    JpegFailure f{};
    d.err = jpeg_std_error(&f.manager);
    f.manager.error_exit = jpeg_failed;
    f.manager.emit_message = jpeg_quiet;
    if (setjmp(f.jump)) {
        set_error(std::string("Unable to decode the JPEG image: ") + f.text);
        return true;
    }
    jpeg_create_decompress(&d);
    const int done = decode_cmyk(d, f, data, size, out);
    jpeg_destroy_decompress(&d);
    if (done < 0) {
        if (!out && f.text[0]) set_error(std::string("Unable to decode the JPEG image: ") + f.text);
        return true;
    }
    return done == 1;
}

}  // namespace tv::detail
