// audio_voc.cpp: VOC's row of the sound formats: its blocks walked as the mixer's loader, which
// decodes it, reads them.
#include "audio/audio_error.h"
#include "audio/audio_formats.h"
#include "core/bytes.h"

#include <SDL.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace tv::detail {

// Walks the blocks as the loader reads them (its reads, not the declared lengths, decide where
// the next block starts for some types): every block must lie inside the file. The width is
// the first block's, as the loader's; the lowest rate and channel count seen stand for the
// conversion's worst case.
bool voc_layout(const unsigned char* p, uint64_t n, SoundLayout& layout, std::string& error) {
    if (n < 26 || std::memcmp(p, "Creative Voice File\x1a", 20) != 0)
        return fail(error, "Invalid VOC file: no Creative Voice File header");
    uint64_t at = le16(p + 20);
    if (at > n) return fail(error, "Invalid VOC file: the first block lies past the end");
    const auto past_end = [&](uint64_t need) { return need > n || at > n - need; };
    const auto too_long = [&](uint64_t length) {
        return fail(error, "Invalid VOC file: the block at byte " + std::to_string(at) +
                               " declares " + std::to_string(length) +
                               " bytes, more than the file holds");
    };
    uint64_t decoded = 0, blocks = 0;
    int width = 0, channels = INT_MAX;
    int64_t min_rate = INT64_MAX;
    bool extended = false;
    // The loader's rate code, which it uses to stretch silences; none until a block sets it.
    constexpr uint32_t no_rate = ~uint32_t{0};
    uint32_t rate_code = no_rate;
    // A block that leaves the loader nothing to read makes it read the next block into a buffer
    // it did not grow for it (a heap overflow): such a block is refused, and so is anything
    // after the terminator, which the loader reads on as blocks.
    const auto empty_block = [&]() {
        return fail(error, "Invalid VOC file: the block at byte " + std::to_string(at) +
                               " holds no samples");
    };
    const auto note_rate = [&](int64_t rate) { min_rate = std::min(min_rate, rate); };
    // The loader refuses a rate that differs from the one set before it, and loses the samples
    // it has read by then.
    const auto rate_changes = [&](uint32_t code) {
        return rate_code != no_rate && code != rate_code;
    };
    const auto other_rate = [&]() {
        return fail(error, "Invalid VOC file: the block at byte " + std::to_string(at) +
                               " has another rate than the blocks before it");
    };
    while (at < n) {
        const unsigned type = p[at];
        if (type == 0) {
            if (at + 1 < n)
                return fail(error, "Invalid VOC file: data after the terminator at byte " +
                                       std::to_string(at));
            break;
        }
        if (past_end(4)) break;
        const uint64_t length = le24(p + at + 1);
        const uint64_t body = at + 4;
        if (++blocks > 1000000) return fail(error, "Invalid VOC file: too many blocks");
        switch (type) {
        case 1: {  // sound data: rate code, packing, then the samples
            if (length < 2)
                return fail(error, "Invalid VOC file: a data block shorter than its header");
            if (length > n - body) return too_long(length);
            const unsigned code = p[body];
            if (p[body + 1] != 0)
                return fail(error, "Invalid VOC file: packed data is not supported");
            if (!extended) {
                if (code == 0) return fail(error, "Invalid VOC file: a rate code of zero");
                if (rate_changes(code)) return other_rate();
                // The loader keeps the rate in 16 bits: the whole hertz, wrapped as its
                // conversion does (1 MHz for code 255 becomes 16960 Hz).
                const auto hertz = static_cast<uint32_t>(1000000.0 / (256 - code));
                note_rate(static_cast<uint16_t>(hertz));
                rate_code = code;
                channels = 1;
            }
            extended = false;
            if (width == 0) width = 1;
            if (length == 2) return empty_block();
            decoded += length - 2;
            at = body + length;
            break;
        }
        case 9: {  // sound data with a 32-bit rate, width and channels
            if (length < 12)
                return fail(error, "Invalid VOC file: a data block shorter than its header");
            if (length > n - body) return too_long(length);
            const uint32_t rate = le32(p + body);
            const unsigned bits = p[body + 4];
            if (rate == 0) return fail(error, "Invalid VOC file: a rate of zero");
            if (rate_changes(rate)) return other_rate();
            if (bits != 8 && bits != 16)
                return fail(error, "Invalid VOC file: " + std::to_string(bits) + "-bit samples");
            if (p[body + 5] == 0) return fail(error, "Invalid VOC file: a block with no channels");
            note_rate(static_cast<int32_t>(rate));
            rate_code = rate;
            channels = std::min<int>(channels, p[body + 5]);
            if (width == 0) width = static_cast<int>(bits / 8);
            if (length == 12) return empty_block();
            decoded += length - 12;
            at = body + length;
            break;
        }
        case 2:  // continuation: samples only
            if (length > n - body) return too_long(length);
            if (length == 0) return empty_block();
            decoded += length;
            at = body + length;
            break;
        case 3: {  // silence: a length and a rate code, whatever the block says
            if (past_end(7)) return fail(error, "Invalid VOC file: a silence block cut short");
            if (p[body + 2] == 0)
                return fail(error, "Invalid VOC file: a silence rate code of zero");
            // The loader stretches the period by the ratio of the rate codes, in 16 bits.
            uint32_t period = le16(p + body);
            const uint32_t code = p[body + 2];
            if (rate_code != no_rate && code != rate_code) {
                if (rate_code == 256)
                    return fail(error, "Invalid VOC file: a silence the loader cannot scale");
                period = static_cast<uint16_t>(static_cast<uint32_t>(period * (256 - code)) /
                                               (256u - rate_code));
            } else {
                rate_code = code;
            }
            if (period == 0) return empty_block();
            decoded += period;
            at = body + 3;
            break;
        }
        case 8: {  // extended: a 16-bit rate and channels for the next data block
            if (past_end(8)) return fail(error, "Invalid VOC file: an extended block cut short");
            const uint32_t code = le16(p + body);
            if (code == 0) return fail(error, "Invalid VOC file: a rate of zero");
            if (rate_changes(code)) return other_rate();
            if (p[body + 2] != 0)
                return fail(error, "Invalid VOC file: packed data is not supported");
            const int ch = p[body + 3] ? 2 : 1;
            note_rate((256000000 / (65536 - int64_t{code})) / ch);
            rate_code = code;
            channels = std::min(channels, ch);
            extended = true;
            at = body + 4;
            break;
        }
        case 4:  // marker: two bytes, then the declared length is skipped too
            if (past_end(6) || length > n - body - 2) return too_long(length);
            at = body + 2 + length;
            break;
        default:  // text, repeats and anything else: skipped
            if (length > n - body) return too_long(length);
            at = body + length;
            break;
        }
    }
    if (width == 0 || min_rate == INT64_MAX || channels == INT_MAX)
        return fail(error, "Invalid VOC file: no sound data");
    if (min_rate <= 0 || min_rate > INT_MAX)
        return fail(error, "Invalid VOC file: a rate of " + std::to_string(min_rate) + " Hz");
    layout.pcm = true;
    layout.mixer_converts = true;
    layout.format = width == 2 ? AUDIO_S16LSB : AUDIO_U8;
    layout.channels = channels;
    layout.rate = static_cast<int>(min_rate);
    layout.bytes = decoded;
    return true;
}

}  // namespace tv::detail
