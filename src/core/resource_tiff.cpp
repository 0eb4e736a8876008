// resource_tiff.cpp: TIFFs with unassociated alpha read by libtiff's scanline interface:
// SDL_image reads through libtiff's RGBA interface, which premultiplies such colours.
#include "core/error_internal.h"
#include "core/resource_internal.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace tv::detail {
namespace {

struct Memory {
    const uint8_t* data;
    toff_t size, at;
};

tmsize_t read_memory(thandle_t h, void* out, tmsize_t n) {
    auto* m = static_cast<Memory*>(h);
    if (n < 0) return 0;
    const toff_t got = std::min<toff_t>(static_cast<toff_t>(n), m->size - m->at);
    std::memcpy(out, m->data + m->at, static_cast<size_t>(got));
    m->at += got;
    return static_cast<tmsize_t>(got);
}
tmsize_t write_memory(thandle_t, void*, tmsize_t) { return 0; }
toff_t seek_memory(thandle_t h, toff_t offset, int whence) {
    auto* m = static_cast<Memory*>(h);
    const toff_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->size : 0;
    if (offset > m->size || base > m->size - offset) return static_cast<toff_t>(-1);
    return m->at = base + offset;
}
int close_memory(thandle_t) { return 0; }
toff_t size_of_memory(thandle_t h) { return static_cast<Memory*>(h)->size; }

struct TiffClose {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

}  // namespace

bool load_unassociated_tiff(const uint8_t* data, size_t size, Bitmap*& out) {
    out = nullptr;
    Memory memory{data, size, 0};
    // "m": no memory mapping, the reads above serve every byte.
    std::unique_ptr<TIFF, TiffClose> tiff(TIFFClientOpen("memory", "rm", &memory, read_memory,
                                                         write_memory, seek_memory, close_memory,
                                                         size_of_memory, nullptr, nullptr));
    if (!tiff) return false;
    TIFF* t = tiff.get();
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, samples = 0, planar = 0, photometric = 0, orientation = 0, extras = 0;
    uint16_t* extra = nullptr;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h) ||
        !TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits) ||
        !TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples) ||
        !TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar) ||
        !TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) ||
        !TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation) ||
        !TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extras, &extra))
        return false;
    // 8-bit RGBA or grey and alpha, pixel by pixel, rows top first, in strips; anything else
    // with unassociated alpha keeps SDL_image's reading.
    const bool rgb = photometric == PHOTOMETRIC_RGB && samples == 4;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK && samples == 2;
    if (extras != 1 || !extra || extra[0] != EXTRASAMPLE_UNASSALPHA || bits != 8 ||
        planar != PLANARCONFIG_CONTIG || orientation != ORIENTATION_TOPLEFT || TIFFIsTiled(t) ||
        !(rgb || grey) || w == 0 || h == 0)
        return false;
    if (image_too_large(w, h)) {
        set_error(image_too_large_message(w, h));
        return true;
    }
    std::vector<uint8_t> line;
    if (TIFFScanlineSize64(t) != static_cast<uint64_t>(w) * samples ||
        !allocate_bytes(line, static_cast<uint64_t>(w) * samples))
        return false;
    out = create_bitmap(static_cast<int>(w), static_cast<int>(h));
    if (!out) return true;
    for (uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(t, line.data(), y, 0) < 0) {
            destroy_bitmap(out);
            out = nullptr;
            set_error("The TIF image data ends early");
            return true;
        }
        uint8_t* dst = &out->pixels[static_cast<size_t>(y) * w * 4];
        for (uint32_t x = 0; x < w; ++x, dst += 4) {
            const uint8_t* s = &line[static_cast<size_t>(x) * samples];
            dst[0] = s[0];
            dst[1] = rgb ? s[1] : s[0];
            dst[2] = rgb ? s[2] : s[0];
            dst[3] = s[samples - 1];
        }
    }
    return true;
}

}  // namespace tv::detail
