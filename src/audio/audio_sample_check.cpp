// audio_sample_check.cpp: the sizes a sound declares, and what its conversion costs, checked
// before SDL_mixer sizes any buffer from them.
#include "audio/audio_sample_check.h"

#include "audio/audio_decode.h"

#include <SDL.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace tv::detail {
namespace {

uint32_t le16(const unsigned char* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t le24(const unsigned char* p) { return le16(p) | uint32_t{p[2]} << 16; }
uint32_t le32(const unsigned char* p) { return le24(p) | uint32_t{p[3]} << 24; }

std::string printable_id(const unsigned char* p) {
    std::string id(reinterpret_cast<const char*>(p), 4);
    for (char& c : id)
        if (c < 0x20 || c > 0x7e) c = '?';
    return id;
}

bool fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

// ---- WAV, read by SDL's own loader ----

constexpr uint32_t wav_pcm = 1, wav_ms_adpcm = 2, wav_float = 3, wav_alaw = 6, wav_mulaw = 7,
                   wav_ima_adpcm = 0x11, wav_extensible = 0xfffe;

bool wav_layout(const unsigned char* p, uint64_t n, SoundLayout& layout, std::string& error) {
    if (n < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        return fail(error, "Invalid WAV file: no RIFF WAVE header");
    const uint64_t riff = le32(p + 4);
    // Some writers count the RIFF header's own eight bytes too; that much is let pass.
    if (riff > n)
        return fail(error, "Invalid WAV file: the RIFF chunk declares " + std::to_string(riff) +
                               " bytes, more than the file holds");
    const unsigned char* fmt = nullptr;
    uint64_t fmt_length = 0, data_length = 0;
    bool data = false;
    for (uint64_t at = 12; at + 8 <= n;) {
        const uint64_t length = le32(p + at + 4);
        if (length > n - at - 8)
            return fail(error, "Invalid WAV file: the \"" + printable_id(p + at) +
                                   "\" chunk declares " + std::to_string(length) +
                                   " bytes, more than the file holds");
        if (!fmt && std::memcmp(p + at, "fmt ", 4) == 0) {
            fmt = p + at + 8;
            fmt_length = length;
        } else if (std::memcmp(p + at, "data", 4) == 0) {  // the largest, whichever is read
            data = true;
            data_length = std::max(data_length, length);
        }
        at += 8 + length + (length & 1);  // chunks are padded to an even size
    }
    if (!fmt || fmt_length < 16) return fail(error, "Invalid WAV file: no format chunk");
    if (!data) return fail(error, "Invalid WAV file: no data chunk");
    uint32_t tag = le16(fmt);
    const uint32_t channels = le16(fmt + 2), rate = le32(fmt + 4), bits = le16(fmt + 14);
    if (tag == wav_extensible && fmt_length >= 40) tag = le16(fmt + 24);
    // What SDL's loader decodes each encoding to, and how much the decoding can grow it.
    uint64_t decoded = data_length;
    switch (tag) {
    case wav_pcm:
        if (bits == 8)
            layout.format = AUDIO_U8;
        else if (bits == 16)
            layout.format = AUDIO_S16LSB;
        else if (bits == 24 || bits == 32)
            layout.format = AUDIO_S32LSB;
        else
            return fail(error,
                        "Invalid WAV file: " + std::to_string(bits) + "-bit PCM is not supported");
        if (bits == 24) decoded = data_length / 3 * 4 + 4;
        break;
    case wav_float:
        if (bits != 32)
            return fail(error, "Invalid WAV file: " + std::to_string(bits) +
                                   "-bit floating point is not supported");
        layout.format = AUDIO_F32LSB;
        break;
    case wav_alaw:
    case wav_mulaw:
        layout.format = AUDIO_S16LSB;
        decoded = data_length * 2;
        break;
    case wav_ms_adpcm:
    case wav_ima_adpcm:
        // Four bits a sample at the least, block headers included.
        layout.format = AUDIO_S16LSB;
        decoded = data_length * 4 + 64;
        break;
    default:
        return fail(error,
                    "Invalid WAV file: encoding " + std::to_string(tag) + " is not supported");
    }
    if (channels == 0 || channels > 255)
        return fail(error, "Invalid WAV file: " + std::to_string(channels) + " channels");
    if (rate == 0 || rate > INT_MAX)
        return fail(error, "Invalid WAV file: a rate of " + std::to_string(rate) + " Hz");
    layout.pcm = true;
    layout.channels = static_cast<int>(channels);
    layout.rate = static_cast<int>(rate);
    layout.bytes = decoded;
    return true;
}

// ---- AIFF and 8SVX, decoded by the library ----

bool aiff_layout(const unsigned char* p, uint64_t n, SoundLayout& layout, std::string& error) {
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

// ---- VOC, read by the mixer's loader ----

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

// ---- Ogg Vorbis and Opus, decoded by the library ----

// The 48 kHz frames an Opus packet decodes to, from its table-of-contents byte (RFC 6716 3.1):
// at most 120 ms. A packet too short to say counts as the most, and so does the two header
// packets' text read as a table of contents; the headers themselves decode to nothing.
uint32_t opus_packet_frames(const unsigned char* p, uint64_t n) {
    constexpr uint32_t most = 5760;
    if (n >= 8 && (std::memcmp(p, "OpusHead", 8) == 0 || std::memcmp(p, "OpusTags", 8) == 0))
        return 0;
    if (n < 1) return most;
    const unsigned config = p[0] >> 3;
    static const uint32_t silk[4] = {480, 960, 1920, 2880};
    static const uint32_t celt[4] = {120, 240, 480, 960};
    const uint32_t frame = config < 12   ? silk[config & 3]
                           : config < 16 ? (config & 1 ? 960 : 480)
                                         : celt[config & 3];
    uint32_t count = 1;
    switch (p[0] & 3) {
    case 0:
        break;
    case 1:
    case 2:
        count = 2;
        break;
    default:
        if (n < 2) return most;
        count = p[1] & 0x3f;
    }
    return std::min(most, frame * count);
}

// Whatever page a decoder accepts starts at one of the capture patterns, so the packets ending
// on every candidate page (one more each for a packet left open) bound the packets decoded. A
// Vorbis packet decodes to at most half the long block; an Opus packet to what its first byte
// says, counted on the page the packet starts on.
bool ogg_layout(const unsigned char* p, uint64_t n, SoundLayout& layout, std::string& error) {
    const bool opus = n >= 36 && std::memcmp(p + 28, "OpusHead", 8) == 0;
    const char* name = opus ? "Opus" : "Ogg Vorbis";
    uint64_t packets = 0, opus_frames = 0;
    uint32_t frames_per_packet = 0;
    int64_t min_rate = INT64_MAX;
    for (uint64_t at = 0; at + 27 <= n; ++at) {
        if (std::memcmp(p + at, "OggS", 4) != 0) continue;
        const unsigned segments = p[at + 26];
        if (at + 27 + segments > n) continue;
        const unsigned char* table = p + at + 27;
        uint64_t body_length = 0;
        for (unsigned s = 0; s < segments; ++s) {
            body_length += table[s];
            if (table[s] < 255) ++packets;
        }
        ++packets;
        const uint64_t body = at + 27 + segments;
        if (body_length > n - body) continue;
        const unsigned char* b = p + body;
        if (opus) {
            // A page that continues a packet does not start with one.
            bool starts = (p[at + 5] & 1) == 0;
            uint64_t start = 0, length = 0;
            for (unsigned s = 0; s < segments; ++s) {
                length += table[s];
                if (table[s] < 255 || s + 1 == segments) {
                    if (starts) opus_frames += opus_packet_frames(b + start, length);
                    start += length;
                    length = 0;
                    starts = true;
                }
            }
        }
        // Identification headers, wherever a stream (or a chained one) begins.
        if (!opus && body_length >= 30 && std::memcmp(b, "\x01vorbis", 7) == 0) {
            const uint32_t rate = le32(b + 12);
            const unsigned long_block = b[28] >> 4;
            if (rate == 0) return fail(error, "Invalid Ogg Vorbis file: a rate of zero");
            min_rate = std::min<int64_t>(min_rate, rate);
            frames_per_packet = std::max<uint32_t>(
                frames_per_packet,
                long_block >= 6 && long_block <= 13 ? 1u << (long_block - 1) : 4096u);
        } else if (opus && body_length >= 19 && std::memcmp(b, "OpusHead", 8) == 0) {
            min_rate = 48000;  // Opus always decodes at 48 kHz
            frames_per_packet = 5760;
        }
    }
    if (frames_per_packet == 0 || min_rate == INT64_MAX)
        return fail(error, std::string("Invalid ") + name + " file: no identification header");
    if (min_rate > INT_MAX)
        return fail(error, std::string("Invalid ") + name + " file: a rate of " +
                               std::to_string(min_rate) + " Hz");
    layout.pcm = false;
    layout.rate = static_cast<int>(min_rate);
    layout.bytes = opus ? opus_frames : packets * frames_per_packet;  // frames
    return true;
}

// The formats the mixer would try that the library does not give it: their decoders size
// their output from what the data says, with no bound the file's size sets.
const char* refused_format(const unsigned char* p, uint64_t n) {
    if (n >= 4 && std::memcmp(p, "fLaC", 4) == 0) return "FLAC";
    if (n >= 4 && std::memcmp(p, "MThd", 4) == 0) return "MIDI";
    if (n >= 3 && std::memcmp(p, "ID3", 3) == 0) return "MP3";
    if (n >= 2 && p[0] == 0xff && (p[1] & 0xe0) == 0xe0) return "MP3";
    return nullptr;
}

std::string format_text(const SoundLayout& l) {
    const unsigned bits = SDL_AUDIO_BITSIZE(l.format);
    return std::to_string(bits) + "-bit " +
           (l.channels == 1   ? std::string("mono")
            : l.channels == 2 ? std::string("stereo")
                              : std::to_string(l.channels) + "-channel") +
           " at " + std::to_string(l.rate) + " Hz";
}

std::string too_large(uint64_t bytes) {
    return "Sound too large: it takes " + std::to_string(bytes) +
           " bytes in the device's format, more than the " + std::to_string(max_sample_bytes) +
           " bytes a sample may hold";
}

}  // namespace

bool sound_layout(const unsigned char* data, uint64_t size, SoundLayout& layout,
                  std::string& error) {
    layout = SoundLayout{};
    if (!data || size < 4) return fail(error, "Couldn't read first 4 bytes of audio data");
    // The mixer chooses its loader from the first four bytes, as here.
    if (std::memcmp(data, "RIFF", 4) == 0 || std::memcmp(data, "WAVE", 4) == 0)
        return wav_layout(data, size, layout, error);
    if (std::memcmp(data, "FORM", 4) == 0) return aiff_layout(data, size, layout, error);
    if (std::memcmp(data, "Crea", 4) == 0) return voc_layout(data, size, layout, error);
    if (std::memcmp(data, "OggS", 4) == 0) {
        if (size >= 37 && std::memcmp(data + 28,
                                      "\x7f"
                                      "FLAC",
                                      5) == 0)
            return fail(error, "Ogg FLAC sounds are not supported");
        return ogg_layout(data, size, layout, error);
    }
    if (const char* refused = refused_format(data, size))
        return fail(error, std::string(refused) + " sounds are not supported");
    return fail(error, "Unrecognized audio format");
}

uint64_t frames_at_rate(uint64_t frames, int rate, int device_rate) {
    if (rate <= 0 || device_rate <= 0) return 0;
    const unsigned __int128 out = static_cast<unsigned __int128>(frames) *
                                  static_cast<unsigned>(device_rate) / static_cast<unsigned>(rate);
    return out > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(out);
}

bool sound_fits_device(const SoundLayout& layout, int device_rate, uint16_t device_format,
                       int device_channels, std::string& error) {
    if (device_rate <= 0 || device_channels <= 0)
        return fail(error, "The audio device is not open");
    const uint64_t device_frame = static_cast<uint64_t>(SDL_AUDIO_BITSIZE(device_format)) / 8 *
                                  static_cast<uint64_t>(device_channels);
    const auto sample_bytes = [&](uint64_t frames) {
        const long double bytes =
            static_cast<long double>(frames_at_rate(frames, layout.rate, device_rate)) *
            static_cast<long double>(device_frame);
        return bytes >= 1.8e19L ? UINT64_MAX : static_cast<uint64_t>(bytes);
    };
    if (!layout.pcm) {
        // Frames at the source rate, resampled to the device's.
        const uint64_t bytes = sample_bytes(layout.bytes);
        if (bytes > max_sample_bytes) return fail(error, too_large(bytes));
        return true;
    }
    // SDL's loaders (WAV, VOC) hold the decoded sound whole before it is converted.
    if (layout.bytes > max_sample_bytes)
        return fail(error, "Sound too large: it decodes to " + std::to_string(layout.bytes) +
                               " bytes, more than the " + std::to_string(max_sample_bytes) +
                               " bytes a sample may hold");
    if (layout.format == device_format && layout.channels == device_channels &&
        layout.rate == device_rate)
        return true;
    SDL_AudioCVT cvt;
    if (SDL_BuildAudioCVT(&cvt, layout.format, static_cast<Uint8>(layout.channels), layout.rate,
                          device_format, static_cast<Uint8>(device_channels), device_rate) < 0)
        return fail(error, "Unable to convert " + format_text(layout) +
                               " to the device's format: " + SDL_GetError());
    const uint64_t frame = static_cast<uint64_t>(SDL_AUDIO_BITSIZE(layout.format)) / 8 *
                           static_cast<uint64_t>(layout.channels);
    const uint64_t length = frame ? layout.bytes / frame * frame : 0;
    // The mixer converts in one buffer of the whole-frame length times the converter's
    // multiplier, counted in an int; the library converts in pieces into the sample itself.
    long double need = 0;
    if (layout.mixer_converts) {
        const uint64_t mult = static_cast<uint64_t>(std::max(cvt.len_mult, 1));
        need = static_cast<long double>(length) * static_cast<long double>(mult);
    } else {
        need = static_cast<long double>(sample_bytes(frame ? length / frame : 0));
    }
    if (need > static_cast<long double>(max_sample_bytes))
        return fail(error, "Sound too large: converting " + std::to_string(length) + " bytes of " +
                               format_text(layout) + " to the device's " +
                               std::to_string(device_rate) + " Hz takes " +
                               std::to_string(static_cast<unsigned long long>(
                                   std::min(need, static_cast<long double>(UINT64_MAX)))) +
                               " bytes, more than the " + std::to_string(max_sample_bytes) +
                               " bytes a sample may hold");
    return true;
}

}  // namespace tv::detail
