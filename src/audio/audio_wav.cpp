// audio_wav.cpp: WAV's row of the sound formats: the sizes its chunks declare and what SDL's own
// loader, which decodes it, makes of each encoding.
#include "audio/audio_error.h"
#include "audio/audio_formats.h"
#include "core/bytes.h"

#include <SDL.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace tv::detail {
namespace {

constexpr uint32_t wav_pcm = 1, wav_ms_adpcm = 2, wav_float = 3, wav_alaw = 6, wav_mulaw = 7,
                   wav_ima_adpcm = 0x11, wav_extensible = 0xfffe;

}  // namespace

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

}  // namespace tv::detail
