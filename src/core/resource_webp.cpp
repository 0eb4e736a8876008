// resource_webp.cpp: WebP's row of the format table: its declared size, and the first frame of
// an animated WebP, which SDL_image does not read, found with libwebp's demuxer and decoded
// alone onto its canvas: nothing of the other frames is decoded, and no canvas beyond the
// bitmap is allocated.
#include "core/bytes.h"
#include "core/error_internal.h"
#include "core/resource_formats.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

namespace tv::detail {
namespace {
struct DemuxDelete {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct IteratorRelease {
    void operator()(WebPIterator* i) const { WebPDemuxReleaseIterator(i); }
};

// The first frame of an animated WebP on its canvas; null with the reason on failure.
Bitmap* load_animated_webp(const uint8_t* data, size_t size) {
    const WebPData whole{data, size};
    const std::unique_ptr<WebPDemuxer, DemuxDelete> demux(WebPDemux(&whole));
    if (!demux) {
        set_error("Invalid animated WEBP data");
        return nullptr;
    }
    const uint32_t w = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const uint32_t h = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    if (image_too_large(w, h)) {
        set_error(image_too_large_message(w, h));
        return nullptr;
    }
    WebPIterator frame{};
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) {
        set_error("The animated WEBP has no frame");
        return nullptr;
    }
    const std::unique_ptr<WebPIterator, IteratorRelease> release(&frame);
    // The demuxer holds every frame inside the canvas; checked all the same.
    const uint64_t x0 = static_cast<uint64_t>(frame.x_offset);
    const uint64_t y0 = static_cast<uint64_t>(frame.y_offset);
    if (frame.width <= 0 || frame.height <= 0 || x0 + static_cast<uint64_t>(frame.width) > w ||
        y0 + static_cast<uint64_t>(frame.height) > h) {
        set_error("The animated WEBP's first frame lies outside its canvas");
        return nullptr;
    }
    Bitmap* out = create_bitmap(static_cast<int>(w), static_cast<int>(h));
    if (!out) return nullptr;
    // The first frame over a transparent canvas is the frame itself, blended or not, as
    // libwebp's animation decoder (and so Pillow) composes it.
    const size_t stride = static_cast<size_t>(w) * 4;
    const size_t at = static_cast<size_t>(y0) * stride + static_cast<size_t>(x0) * 4;
    if (!WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, &out->pixels[at],
                            out->pixels.size() - at, static_cast<int>(stride))) {
        destroy_bitmap(out);
        set_error("Failed to decode the animated WEBP's first frame");
        return nullptr;
    }
    // A file without alpha is opaque everywhere, the canvas around the frame too.
    if (!(WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & ALPHA_FLAG))
        for (size_t i = 3; i < out->pixels.size(); i += 4) out->pixels[i] = 255;
    return out;
}
}  // namespace

// The size in a WebP's first chunk: the canvas of an extended file, else the lossy frame's
// or the lossless image's own size. SDL_image allocates and clears the whole image from it
// before it decodes a pixel.
bool webp_size(const uint8_t* p, size_t n, uint64_t& w, uint64_t& h) {
    if (n < 25) return false;
    const auto le24 = [p](size_t at) { return le32(p + at) & 0xFFFFFFu; };
    if (n >= 30 && std::memcmp(p + 12, "VP8X", 4) == 0) {
        w = le24(24) + 1u, h = le24(27) + 1u;
        return true;
    }
    if (n >= 30 && std::memcmp(p + 12, "VP8 ", 4) == 0 &&
        std::memcmp(p + 23, "\x9d\x01\x2a", 3) == 0) {
        w = le16(p + 26) & 0x3FFFu, h = le16(p + 28) & 0x3FFFu;
        return true;
    }
    if (std::memcmp(p + 12, "VP8L", 4) == 0 && p[20] == 0x2f) {
        const uint32_t bits = le32(p + 21);
        w = (bits & 0x3FFFu) + 1u, h = (bits >> 14 & 0x3FFFu) + 1u;
        return true;
    }
    return false;
}

bool webp_is_animated(const uint8_t* p, size_t n) {
    // The extended header's flags: bit 1 marks an animation.
    return n >= 21 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WEBPVP8X", 8) == 0 &&
           (p[20] & 0x02) != 0;
}

bool webp_own_reader(const uint8_t* data, size_t size, Bitmap*& out) {
    out = nullptr;
    if (!webp_is_animated(data, size)) return false;
    out = load_animated_webp(data, size);
    return true;
}

}  // namespace tv::detail
