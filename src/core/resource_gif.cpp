// resource_gif.cpp: GIF's row of the format table: the size it declares, and its first frame,
// decoded with giflib from bytes in memory (never by SDL_image) and composed onto its screen.
#include "core/resource_formats.h"

#include "core/bytes.h"
#include "core/error_internal.h"
#include "core/load_stop.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tv::detail {
namespace {
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool ran_out = false;  // a read came up short: the file ends early
};

int read_bytes(GifFileType* gif, GifByteType* out, int wanted) {
    auto* r = static_cast<Reader*>(gif->UserData);
    if (wanted <= 0) return 0;
    const size_t n = std::min(static_cast<size_t>(wanted), r->size - r->at);
    if (n < static_cast<size_t>(wanted)) r->ran_out = true;
    std::memcpy(out, r->data + r->at, n);
    r->at += n;
    return static_cast<int>(n);
}

struct CloseGif {
    void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};
using GifPtr = std::unique_ptr<GifFileType, CloseGif>;

// giflib's reason, or the truncation that most read failures come down to.
Bitmap* fail(const Reader& reader, int code) {
    if (reader.ran_out) {
        set_error("GIF image is truncated");
    } else {
        const char* reason = GifErrorString(code);
        set_error(std::string("Unable to decode GIF image: ") +
                  (reason ? reason : "unknown error"));
    }
    return nullptr;
}

// The transparent index of a graphic control extension, read from its sub-blocks; a later
// control block before the image replaces an earlier one.
bool read_extension(GifFileType* gif, int& transparent) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    if (code == GRAPHICS_EXT_FUNC_CODE && block) {
        GraphicsControlBlock control;
        // A malformed control block (not 4 bytes) carries no transparency.
        transparent = DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK
                          ? control.TransparentColor
                          : NO_TRANSPARENT_COLOR;
    }
    while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    }
    return true;
}
}  // namespace

// The size a GIF declares: its screen, or the first of its images that is too large. Only the
// first image is decoded, but a file that declares any image past the limits is hostile, so
// every image descriptor in reach is looked at; the blocks are walked skipping extensions and
// any stray byte (a well-formed file has none, so nothing in its image data is taken for a
// descriptor).
bool gif_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h) {
    if (n < 13) return false;
    w = le16(p + 6), h = le16(p + 8);
    if (image_too_large(w, h)) return true;
    auto skip_sub_blocks = [&](size_t at) {  // up to and past the empty one
        while (at < n && p[at] != 0) at += 1u + p[at];
        return at + 1;
    };
    auto colour_table = [](uint8_t flags) { return (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0u; };
    size_t at = 13 + colour_table(p[10]);
    while (at < n && p[at] != 0x3B) {
        if (p[at] == 0x21) {  // an extension: its label, then sub-blocks
            at = skip_sub_blocks(at + 2);
        } else if (p[at] == 0x2C) {
            if (at + 10 > n) break;
            const uint64_t iw = le16(p + at + 5), ih = le16(p + at + 7);
            if (image_too_large(iw, ih)) {
                w = iw, h = ih;
                break;
            }
            // The local colour table and the code size byte, then the image data. SDL_image
            // reads no data of an empty image and takes what follows as stray bytes.
            const size_t data = at + 10 + colour_table(p[at + 9]) + 1;
            at = iw == 0 || ih == 0 ? data : skip_sub_blocks(data);
        } else {
            at += 1;
        }
    }
    return true;
}

Bitmap* load_gif(const uint8_t* data, size_t size) {
    Reader reader{data, size};
    int code = D_GIF_SUCCEEDED;
    GifPtr gif(DGifOpen(&reader, read_bytes, &code));
    if (!gif) return fail(reader, code);

    // The canvas is checked before any image data is read: a few bytes can declare gigabytes.
    const uint64_t canvas_w = static_cast<uint64_t>(std::max(gif->SWidth, 0));
    const uint64_t canvas_h = static_cast<uint64_t>(std::max(gif->SHeight, 0));
    if (image_too_large(canvas_w, canvas_h)) {
        set_error(image_too_large_message(canvas_w, canvas_h));
        return nullptr;
    }

    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return fail(reader, gif->Error);
        if (record == EXTENSION_RECORD_TYPE) {
            if (!read_extension(gif.get(), transparent)) return fail(reader, gif->Error);
            continue;
        }
        if (record == IMAGE_DESC_RECORD_TYPE) break;
        // The trailer, or anything else, before the first image.
        set_error("GIF image has no frame");
        return nullptr;
    }
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return fail(reader, gif->Error);

    const GifImageDesc& frame = gif->Image;
    const int frame_w = std::max(frame.Width, 0), frame_h = std::max(frame.Height, 0);
    // The frame is decoded whole even where it overhangs the canvas: the same cap bounds it.
    if (image_too_large(static_cast<uint64_t>(frame_w), static_cast<uint64_t>(frame_h))) {
        set_error(image_too_large_message(static_cast<uint64_t>(frame_w),
                                          static_cast<uint64_t>(frame_h)));
        return nullptr;
    }
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!colours || !colours->Colors) return fail(reader, D_GIF_ERR_NO_COLOR_MAP);

    // Zeros: the canvas outside the frame is transparent.
    Bitmap* canvas = create_bitmap(static_cast<int>(canvas_w), static_cast<int>(canvas_h));
    if (!canvas) return nullptr;
    std::unique_ptr<Bitmap, decltype(&destroy_bitmap)> owned(canvas, destroy_bitmap);
    if (frame_w == 0 || frame_h == 0) return owned.release();

    std::vector<GifPixelType> line;
    try {
        line.resize(static_cast<size_t>(frame_w));
    } catch (const std::bad_alloc&) {
        set_error("Unable to allocate bitmap pixel buffer");
        return nullptr;
    }
    // Interlaced rows arrive in four passes: every 8th row from 0, every 8th from 4, every 4th
    // from 2, every 2nd from 1.
    static const int first_row[] = {0, 4, 2, 1}, row_step[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = frame.Interlace ? first_row[pass] : 0;
        const int step = frame.Interlace ? row_step[pass] : 1;
        for (int row = start; row < frame_h; row += step) {
            if ((row & 63) == 63 && load_stop_requested()) {
                set_error(load_stopped_text);
                return nullptr;
            }
            if (DGifGetLine(gif.get(), line.data(), frame_w) == GIF_ERROR)
                return fail(reader, gif->Error);
            const int64_t y = static_cast<int64_t>(frame.Top) + row;
            if (y < 0 || y >= static_cast<int64_t>(canvas_h)) continue;
            for (int col = 0; col < frame_w; ++col) {
                const int64_t x = static_cast<int64_t>(frame.Left) + col;
                if (x < 0 || x >= static_cast<int64_t>(canvas_w)) break;
                const int index = line[static_cast<size_t>(col)];
                if (index == transparent) continue;
                uint8_t* p =
                    &canvas
                         ->pixels[(static_cast<size_t>(y) * canvas_w + static_cast<size_t>(x)) * 4];
                // An index past the colour table is drawn black, as most viewers do.
                if (index < colours->ColorCount) {
                    const GifColorType& c = colours->Colors[index];
                    p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue;
                }
                p[3] = 255;
            }
        }
    }
    return owned.release();
}

}  // namespace tv::detail
