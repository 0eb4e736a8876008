// audio_decode.cpp: Ogg Vorbis (libvorbisfile), Ogg Opus (libopusfile), AIFF and 8SVX decoded
// to PCM at the file's own rate. SDL_mixer's own Ogg path resamples while it streams, losing
// the last few hundred frames and drifting fast; its AIFF reader knows 8 and 16 bits only and
// its 8SVX reader ignores the channel chunk.
#include "audio/audio_decode.h"

#include <SDL.h>
#include <opusfile.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace tv::detail {
namespace {

uint32_t be16(const unsigned char* p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t be32(const unsigned char* p) { return be16(p) << 16 | be16(p + 2); }

bool fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

std::string too_large(uint64_t cap) {
    return "Sound too large: it decodes to more than the " + std::to_string(cap) +
           " bytes a sample may hold";
}

std::string printable_id(const unsigned char* p) {
    std::string id(reinterpret_cast<const char*>(p), 4);
    for (char& c : id)
        if (c < 0x20 || c > 0x7e) c = '?';
    return id;
}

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

// ---- Ogg ----

// The caller's bytes as the file vorbisfile reads through its callbacks.
struct MemoryFile {
    const unsigned char* data;
    uint64_t size;
    uint64_t at = 0;
};

size_t memory_read(void* out, size_t size, size_t count, void* source) {
    auto* f = static_cast<MemoryFile*>(source);
    if (size == 0) return 0;
    const uint64_t n = std::min<uint64_t>(count, (f->size - f->at) / size);
    std::memcpy(out, f->data + f->at, static_cast<size_t>(n * size));
    f->at += n * size;
    return static_cast<size_t>(n);
}

int memory_seek(void* source, ogg_int64_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(source);
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<int64_t>(f->at)
                                              : static_cast<int64_t>(f->size);
    if (offset < -base || offset > static_cast<int64_t>(f->size) - base) return -1;
    f->at = static_cast<uint64_t>(base + offset);
    return 0;
}

long memory_tell(void* source) { return static_cast<long>(static_cast<MemoryFile*>(source)->at); }

// The PCM whole, in one vector, up to `cap` bytes.
class WholeSound : public PcmSink {
public:
    WholeSound(DecodedSound& out, uint64_t cap) : out_(out), cap_(cap) {}
    bool begin(uint16_t format, int channels, int rate, uint64_t frames_hint,
               std::string&) override {
        out_.format = format;
        out_.channels = channels;
        out_.rate = rate;
        // Room for the length the file gives, so that growing never copies; a false length
        // costs address space up to the cap, no more.
        const uint64_t frame = static_cast<uint64_t>(channels) * (SDL_AUDIO_BITSIZE(format) / 8);
        if (frames_hint > 0 && frame > 0)
            out_.bytes.reserve(static_cast<size_t>(std::min(cap_ / frame, frames_hint) * frame));
        return true;
    }
    bool put(const unsigned char* pcm, uint64_t n, std::string& error) override {
        if (n > cap_ - std::min<uint64_t>(cap_, out_.bytes.size()))
            return fail(error, too_large(cap_));
        out_.bytes.insert(out_.bytes.end(), pcm, pcm + n);
        return true;
    }

private:
    DecodedSound& out_;
    uint64_t cap_;
};

uint64_t frames_hint(int64_t total) { return total > 0 ? static_cast<uint64_t>(total) : 0; }

bool decode_vorbis(const unsigned char* data, uint64_t size, PcmSink& sink, std::string& error) {
    MemoryFile file{data, size};
    const ov_callbacks callbacks = {memory_read, memory_seek, nullptr, memory_tell};
    OggVorbis_File vf;
    if (ov_open_callbacks(&file, &vf, nullptr, 0, callbacks) != 0)
        return fail(error, "Invalid Ogg Vorbis file: its headers cannot be read");
    std::unique_ptr<OggVorbis_File, decltype(&ov_clear)> guard(&vf, &ov_clear);
    const vorbis_info* info = ov_info(&vf, -1);
    if (!info || info->channels < 1 || info->rate < 1 || info->rate > INT_MAX)
        return fail(error, "Invalid Ogg Vorbis file: no usable identification header");
    const int channels = info->channels;
    const long rate = info->rate;
    if (!sink.begin(AUDIO_S16LSB, channels, static_cast<int>(rate),
                    frames_hint(ov_pcm_total(&vf, -1)), error))
        return false;
    int current = -1;
    char buffer[16384];
    for (;;) {
        int link = 0;
        const long n = ov_read(&vf, buffer, sizeof buffer, 0, 2, 1, &link);
        if (n == 0) break;
        if (n == OV_HOLE) continue;  // a page lost or damaged: decoding goes on after it
        if (n < 0) return fail(error, "Invalid Ogg Vorbis file: the stream is damaged");
        if (link != current) {
            const vorbis_info* now = ov_info(&vf, link);
            if (!now || now->channels != channels || now->rate != rate)
                return fail(error, "Invalid Ogg Vorbis file: a chained stream changes its rate "
                                   "or channels");
            current = link;
        }
        if (!sink.put(reinterpret_cast<const unsigned char*>(buffer), static_cast<uint64_t>(n),
                      error))
            return false;
    }
    return true;
}

bool decode_opus(const unsigned char* data, uint64_t size, PcmSink& sink, std::string& error) {
    int status = 0;
    std::unique_ptr<OggOpusFile, decltype(&op_free)> file(
        op_open_memory(data, static_cast<size_t>(size), &status), &op_free);
    if (!file) return fail(error, "Invalid Opus file: its headers cannot be read");
    // Opus decodes at 48 kHz whatever rate it was made from; every link is mixed to stereo.
    if (!sink.begin(AUDIO_S16SYS, 2, 48000, frames_hint(op_pcm_total(file.get(), -1)), error))
        return false;
    opus_int16 buffer[2 * 5760];
    for (;;) {
        const int frames = op_read_stereo(file.get(), buffer, static_cast<int>(std::size(buffer)));
        if (frames == 0) break;
        if (frames == OP_HOLE) continue;
        if (frames < 0) return fail(error, "Invalid Opus file: the stream is damaged");
        if (!sink.put(reinterpret_cast<const unsigned char*>(buffer),
                      static_cast<uint64_t>(frames) * 4, error))
            return false;
    }
    return true;
}

// ---- AIFF and 8SVX ----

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

}  // namespace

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

bool decoded_here(const unsigned char* data, uint64_t size) {
    return size >= 4 && (std::memcmp(data, "OggS", 4) == 0 || std::memcmp(data, "FORM", 4) == 0);
}

bool decode_sound_to(const unsigned char* data, uint64_t size, PcmSink& sink, std::string& error) {
    if (!decoded_here(data, size)) return fail(error, "Unrecognized audio format");
    if (std::memcmp(data, "FORM", 4) == 0) return decode_iff(data, size, sink, error);
    if (size >= 36 && std::memcmp(data + 28, "OpusHead", 8) == 0)
        return decode_opus(data, size, sink, error);
    return decode_vorbis(data, size, sink, error);
}

bool decode_sound(const unsigned char* data, uint64_t size, uint64_t cap, DecodedSound& out,
                  std::string& error) {
    out = DecodedSound{};
    bool ok = false;
    try {
        WholeSound whole(out, cap);
        ok = decode_sound_to(data, size, whole, error);
    } catch (const std::bad_alloc&) {
        error = "Out of memory";
    }
    if (!ok) out = DecodedSound{};
    return ok;
}

}  // namespace tv::detail
