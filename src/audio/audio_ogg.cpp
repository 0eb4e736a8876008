// audio_ogg.cpp: the Ogg Vorbis and Ogg Opus rows of the sound formats: the frames their pages
// can decode to, bounded before anything is decoded, and their decoding to PCM at the file's
// own rate by libvorbisfile and libopusfile. SDL_mixer's own Ogg path resamples while it
// streams, losing the last few hundred frames and drifting fast.
#include "audio/audio_error.h"
#include "audio/audio_formats.h"
#include "core/bytes.h"

#include <SDL.h>
#include <opusfile.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <memory>

namespace tv::detail {
namespace {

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

uint64_t frames_hint(int64_t total) { return total > 0 ? static_cast<uint64_t>(total) : 0; }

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
bool ogg_layout(const unsigned char* p, uint64_t n, bool opus, SoundLayout& layout,
                std::string& error) {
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

}  // namespace

bool vorbis_layout(const unsigned char* p, uint64_t n, SoundLayout& layout, std::string& error) {
    return ogg_layout(p, n, false, layout, error);
}

bool opus_layout(const unsigned char* p, uint64_t n, SoundLayout& layout, std::string& error) {
    return ogg_layout(p, n, true, layout, error);
}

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

}  // namespace tv::detail
