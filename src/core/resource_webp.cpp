// resource_webp.cpp: the first frame of an animated WebP, which SDL_image does not read, found
// with libwebp's demuxer and decoded alone onto its canvas: nothing of the other frames is
// decoded, and no canvas beyond the bitmap is allocated.
#include "core/error_internal.h"
#include "core/resource_internal.h"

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
}  // namespace

bool webp_is_animated(const uint8_t* p, size_t n) {
    // The extended header's flags: bit 1 marks an animation.
    return n >= 21 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WEBPVP8X", 8) == 0 &&
           (p[20] & 0x02) != 0;
}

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

}  // namespace tv::detail
