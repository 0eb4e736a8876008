// audio_iff.cpp: the AIFF and 8SVX row of the sound formats: their chunks read and checked, and
// their sound decoded to PCM here. SDL_mixer's AIFF reader knows 8 and 16 bits only and its
// 8SVX reader ignores the channel chunk.
#include "audio/audio_error.h"
#include "audio/audio_formats.h"
#include "core/bytes.h"

#include <SDL.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace tv::detail {
namespace {

// Where an AIFF or 8SVX file keeps its sound, read from its chunks.
struct IffSound {
    bool svx = false;  // 8SVX: signed 8-bit, each channel's samples after the other's
    int channels = 0;
    int rate = 0;
    int width = 0;        // bytes a sample takes in the file
    uint64_t frames = 0;  // whole frames the file holds
    uint64_t start = 0;   // where the first sample starts
};

// The 80-bit extended float of an AIFF rate, rounded to whole hertz; 0 when it is none.
int extended_rate(const unsigned char* s) {
    if (s[0] & 0x80) return 0;
    const int exponent = static_cast<int>((s[0] & 0x7f) << 8 | s[1]);
    const uint64_t mantissa = uint64_t{be32(s + 2)} << 32 | be32(s + 6);
    if (exponent == 0x7fff) return 0;
    const double rate = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
    if (!(rate >= 0.5 && rate < static_cast<double>(INT_MAX))) return 0;
    return static_cast<int>(std::lround(rate));
}

// The format a sample of the file's width is decoded to (24 bits widen to 32).
uint16_t iff_pcm_format(const IffSound& s) {
    switch (s.width) {
    case 1:
        return AUDIO_S8;
    case 2:
        return AUDIO_S16MSB;
    case 3:
        return AUDIO_S32SYS;
    default:
        return AUDIO_S32MSB;
    }
}

// The chunks of an AIFF or 8SVX file: a size past the end, a width, rate or channel layout
// that cannot be read, or a compressed 8SVX is refused with the reason.
bool read_iff(const unsigned char* p, uint64_t n, IffSound& s, std::string& error) {
    s = IffSound{};
    if (n < 12) return fail(error, "Invalid AIFF file: the header is cut short");
    s.svx = std::memcmp(p + 8, "8SVX", 4) == 0;
    if (std::memcmp(p + 8, "AIFF", 4) != 0 && !s.svx)
        return fail(error, "Invalid AIFF file: not AIFF nor 8SVX (AIFF-C is not supported)");
    const std::string kind = s.svx ? "Invalid 8SVX file: " : "Invalid AIFF file: ";
    bool header = false, sound = false;
    uint32_t channels = 0, frames = 0, bits = 0, layout = 0;
    uint64_t sound_bytes = 0;
    // AIFF's chunks come in any order (8SVX puts its body last); the walk ends once both the
    // format and the sound are found, so what follows them is not read.
    for (uint64_t at = 12; at + 8 <= n && !(header && sound);) {
        const uint64_t length = be32(p + at + 4);
        if (length > n - at - 8)
            return fail(error, kind + "the \"" + printable_id(p + at) + "\" chunk declares " +
                                   std::to_string(length) + " bytes, more than the file holds");
        const unsigned char* body = p + at + 8;
        const auto is = [&](const char* id) { return std::memcmp(p + at, id, 4) == 0; };
        if (!s.svx && is("COMM")) {
            if (length < 18) return fail(error, kind + "the format chunk is cut short");
            header = true;
            channels = be16(body);
            frames = be32(body + 2);
            bits = be16(body + 6);
            s.rate = extended_rate(body + 8);
            if (s.rate == 0) return fail(error, kind + "bad sample frequency");
        } else if (!s.svx && is("SSND")) {
            if (length < 8) return fail(error, kind + "the sound chunk is cut short");
            const uint64_t offset = be32(body);
            if (offset > length - 8) return fail(error, kind + "the sound starts past its chunk");
            sound = true;
            s.start = at + 16 + offset;
            sound_bytes = length - 8 - offset;
        } else if (s.svx && is("VHDR")) {
            if (length < 16) return fail(error, kind + "the header chunk is cut short");
            header = true;
            s.rate = static_cast<int>(be16(body + 12));
            if (s.rate == 0) return fail(error, kind + "a rate of 0 Hz");
            if (body[15] != 0)
                return fail(error, kind + "compressed sound (method " + std::to_string(body[15]) +
                                       ") is not supported");
            bits = 8;
        } else if (s.svx && is("CHAN")) {
            if (length < 4) return fail(error, kind + "the channel chunk is cut short");
            layout = be32(body);
        } else if (s.svx && is("BODY")) {
            sound = true;
            s.start = at + 8;
            sound_bytes = length;
        }
        at += 8 + length + (length & 1);  // chunks are padded to an even size
    }
    if (!header || !sound) return fail(error, kind + "no format or no sound chunk");
    if (s.svx) {
        // Left (2) or right (4) alone is mono; both (6) are stereo.
        if (layout == 0 || layout == 2 || layout == 4)
            channels = 1;
        else if (layout == 6)
            channels = 2;
        else
            return fail(error,
                        kind + "channel layout " + std::to_string(layout) + " is not supported");
        frames = static_cast<uint32_t>(sound_bytes / channels);
    }
    if (bits < 1 || bits > 32)
        return fail(error, kind + std::to_string(bits) + "-bit samples are not supported");
    if (channels == 0 || channels > 255)
        return fail(error, kind + std::to_string(channels) + " channels");
    s.channels = static_cast<int>(channels);
    s.width = static_cast<int>((bits + 7) / 8);
    s.frames = frames;
    if (uint64_t{frames} * channels * static_cast<uint64_t>(s.width) > sound_bytes)
        return fail(error, kind + std::to_string(frames) +
                               " sample frames declared, more than the file holds");
    return true;
}

}  // namespace

bool iff_layout(const unsigned char* p, uint64_t n, SoundLayout& layout, std::string& error) {
    IffSound sound;
    if (!read_iff(p, n, sound, error)) return false;
    layout.pcm = true;
    layout.format = iff_pcm_format(sound);
    layout.channels = sound.channels;
    layout.rate = sound.rate;
    layout.bytes = sound.frames * static_cast<uint64_t>(sound.channels) *
                   (SDL_AUDIO_BITSIZE(layout.format) / 8);
    return true;
}

bool decode_iff(const unsigned char* data, uint64_t size, PcmSink& sink, std::string& error) {
    IffSound s;
    if (!read_iff(data, size, s, error)) return false;
    const int width = s.width == 3 ? 4 : s.width;
    if (!sink.begin(iff_pcm_format(s), s.channels, s.rate, s.frames, error)) return false;
    if (s.frames == 0) return true;  // no frames: refused as an empty sound
    const unsigned char* in = data + s.start;
    const uint64_t channels = static_cast<uint64_t>(s.channels);
    // In pieces of whole frames, so that no copy of the whole sound is made.
    unsigned char piece[16384];
    const uint64_t per_piece = sizeof piece / (channels * static_cast<uint64_t>(width));
    for (uint64_t first = 0; first < s.frames; first += per_piece) {
        const uint64_t frames = std::min(per_piece, s.frames - first);
        const uint64_t samples = frames * channels;
        unsigned char* to = piece;
        if (s.svx) {
            // Each channel's samples follow the whole of the one before.
            for (uint64_t f = first; f < first + frames; ++f)
                for (uint64_t c = 0; c < channels; ++c) *to++ = in[c * s.frames + f];
        } else if (s.width == 3) {
            // Widened as SDL widens 24-bit WAV: the sample in the top three bytes.
            const unsigned char* from = in + first * channels * 3;
            for (uint64_t i = 0; i < samples; ++i, from += 3) {
                const Sint32 v = static_cast<Sint32>(
                    uint32_t{from[0]} << 24 | uint32_t{from[1]} << 16 | uint32_t{from[2]} << 8);
                std::memcpy(to + i * 4, &v, 4);
            }
        } else {
            std::memcpy(to, in + first * channels * static_cast<uint64_t>(width),
                        static_cast<size_t>(samples * static_cast<uint64_t>(width)));
        }
        if (!sink.put(piece, samples * static_cast<uint64_t>(width), error)) return false;
    }
    return true;
}

}  // namespace tv::detail
