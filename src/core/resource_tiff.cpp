// resource_tiff.cpp: TIFF's row of the format table: the check that its strips and tiles lie in
// the file, and TIFFs with unassociated alpha read strip by strip or tile by tile with libtiff:
// SDL_image reads through libtiff's RGBA interface, which premultiplies such colours.
#include "core/bytes.h"
#include "core/error_internal.h"
#include "core/resource_formats.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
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

// How the file lays out its samples, and where they go in the bitmap.
struct Layout {
    uint32_t w = 0, h = 0;
    int samples = 0;  // per pixel: 4 (RGB and alpha) or 2 (grey and alpha)
    int bytes = 0;    // per sample: 1 or 2 (libtiff hands 16-bit samples in host order)
    bool grey = false;
};

// Copies a decoded strip or tile of bw x bh pixels at (x0, y0) into the bitmap, clipped to the
// image: every sample interleaved (plane < 0) or only the samples of one plane. A 16-bit
// sample keeps its high byte, as Pillow reads it.
void place(Bitmap* out, const Layout& l, const uint8_t* block, uint32_t x0, uint32_t y0,
           uint32_t bw, uint32_t bh, int plane) {
    const size_t per_pixel = plane < 0 ? static_cast<size_t>(l.samples) : 1;
    const size_t pixel_bytes = per_pixel * static_cast<size_t>(l.bytes);
    for (uint32_t y = 0; y < bh && y0 + y < l.h; ++y) {
        const uint8_t* row = block + static_cast<size_t>(y) * bw * pixel_bytes;
        for (uint32_t x = 0; x < bw && x0 + x < l.w; ++x) {
            const uint8_t* s = row + static_cast<size_t>(x) * pixel_bytes;
            uint8_t* d = &out->pixels[(static_cast<size_t>(y0 + y) * l.w + x0 + x) * 4];
            for (size_t i = 0; i < per_pixel; ++i) {
                uint8_t v = s[i];
                if (l.bytes == 2) {
                    uint16_t wide = 0;
                    std::memcpy(&wide, s + 2 * i, 2);
                    v = static_cast<uint8_t>(wide >> 8);
                }
                const size_t sample = plane < 0 ? i : static_cast<size_t>(plane);
                if (!l.grey)
                    d[sample] = v;
                else if (sample == 0)
                    d[0] = d[1] = d[2] = v;
                else
                    d[3] = v;
            }
        }
    }
}

// A tile this large is allowed over any image.
constexpr uint64_t any_tile_bytes = 16ull << 20;

// The most bytes a codec can make of one byte of the file, where that is known: none, PackBits
// (2 bytes give 128), LZW (a code of 9 bits or more gives at most 4096 bytes) and Deflate
// (1032). 0 for the others.
uint64_t greatest_expansion(uint16_t compression) {
    switch (compression) {
    case COMPRESSION_NONE:
        return 1;
    case COMPRESSION_PACKBITS:
        return 64;
    case COMPRESSION_LZW:
        return 4096;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return 1032;
    default:
        return 0;
    }
}

// Reads every strip or tile of every plane into the bitmap; false with the reason when it
// cannot. `file_size` is the size of the whole file.
bool read_blocks(TIFF* t, const Layout& l, bool separate, uint64_t file_size, Bitmap* out,
                 std::string& reason) {
    reason = "The TIF image data ends early";
    const int planes = separate ? l.samples : 1;
    const uint64_t pixel_bytes =
        static_cast<uint64_t>(separate ? 1 : l.samples) * static_cast<uint64_t>(l.bytes);
    std::vector<uint8_t> block;
    if (TIFFIsTiled(t)) {
        uint32_t tw = 0, th = 0;
        uint16_t compression = COMPRESSION_NONE;
        if (!TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(t, TIFFTAG_TILELENGTH, &th) ||
            tw == 0 || th == 0)
            return false;
        TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
        // A tile is decoded whole across but only down to the image's last row, so a tile
        // taller than the image costs no more than the image's rows.
        const uint64_t tile_row = static_cast<uint64_t>(tw) * pixel_bytes;
        const uint64_t need = tile_row * std::min(th, l.h);
        // Bounded before anything is allocated: by the image (a tile may be twice the image's
        // own part of it, or any tile up to 16 MiB, as writers' usual 256 or 1024 pixels give
        // small images), and by what the file could hold (a few hundred bytes cannot hold a
        // tile of hundreds of megabytes).
        const uint64_t image_part = static_cast<uint64_t>(l.w) * pixel_bytes * std::min(th, l.h);
        const uint64_t expansion = greatest_expansion(compression);
        const std::string size = std::to_string(tw) + "x" + std::to_string(th);
        if (need > 2 * max_image_bytes || (need > any_tile_bytes && need > 2 * image_part)) {
            reason = "The TIF tiles are too large: " + size;
            return false;
        }
        if (expansion != 0 && need / expansion > file_size) {
            reason = "The TIF tiles are larger than the file can hold: " + size;
            return false;
        }
        if (!allocate_bytes(block, need)) {
            reason = "Out of memory";
            return false;
        }
        for (int p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < l.h; y += th)
                for (uint32_t x = 0; x < l.w; x += tw) {
                    const uint64_t rows = std::min(th, l.h - y);
                    const tmsize_t bytes = static_cast<tmsize_t>(tile_row * rows);
                    const tmsize_t got = TIFFReadEncodedTile(
                        t, TIFFComputeTile(t, x, y, 0, static_cast<uint16_t>(p)), block.data(),
                        bytes);
                    if (got < bytes) return false;
                    place(out, l, block.data(), x, y, tw, static_cast<uint32_t>(rows),
                          separate ? p : -1);
                }
        return true;
    }
    uint32_t rows = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows);
    rows = std::min(std::max(rows, 1u), l.h);
    const uint64_t row_bytes = static_cast<uint64_t>(l.w) * pixel_bytes;
    if (!allocate_bytes(block, row_bytes * rows)) {
        reason = "Out of memory";
        return false;
    }
    const uint32_t strips = (l.h + rows - 1) / rows;
    for (int p = 0; p < planes; ++p)
        for (uint32_t i = 0; i < strips; ++i) {
            const uint32_t y = i * rows, n = std::min(rows, l.h - y);
            const tmsize_t got =
                TIFFReadEncodedStrip(t, TIFFComputeStrip(t, y, static_cast<uint16_t>(p)),
                                     block.data(), static_cast<tmsize_t>(row_bytes * n));
            if (got < 0 || static_cast<uint64_t>(got) < row_bytes * n) return false;
            place(out, l, block.data(), 0, y, l.w, n, separate ? p : -1);
        }
    return true;
}

}  // namespace

// The first image's declared size is within the limits, and every strip or tile of it lies
// within the file: libtiff reads the others as errors it only prints, and SDL_image's reader
// goes on past them.
bool tiff_complete(const uint8_t* p, size_t n, std::string& reason) {
    if (n < 8) return true;
    const bool big = p[0] == 'M';
    auto u16 = [&](uint64_t at) { return big ? be16(p + at) : le16(p + at); };
    auto u32 = [&](uint64_t at) { return big ? be32(p + at) : le32(p + at); };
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
        if (a->at > n || (n - a->at) / a->size < count) return image_ends_early("TIFF", reason);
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
        if (at > n || n - at < bytes) return image_ends_early("TIFF", reason);
    }
    return true;
}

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
    // 8- or 16-bit RGBA or grey and alpha, rows top first, in strips or tiles, interleaved or
    // a plane per sample; anything else with unassociated alpha keeps SDL_image's reading.
    const bool rgb = photometric == PHOTOMETRIC_RGB && samples == 4;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK && samples == 2;
    if (extras != 1 || !extra || extra[0] != EXTRASAMPLE_UNASSALPHA || (bits != 8 && bits != 16) ||
        (planar != PLANARCONFIG_CONTIG && planar != PLANARCONFIG_SEPARATE) ||
        orientation != ORIENTATION_TOPLEFT || !(rgb || grey) || w == 0 || h == 0)
        return false;
    if (image_too_large(w, h)) {
        set_error(image_too_large_message(w, h));
        return true;
    }
    Layout layout;
    layout.w = w, layout.h = h, layout.samples = samples, layout.bytes = bits / 8;
    layout.grey = grey;
    out = create_bitmap(static_cast<int>(w), static_cast<int>(h));
    if (!out) return true;
    std::string reason;
    if (!read_blocks(t, layout, planar == PLANARCONFIG_SEPARATE, size, out, reason)) {
        destroy_bitmap(out);
        out = nullptr;
        set_error(reason);
    }
    return true;
}

}  // namespace tv::detail
