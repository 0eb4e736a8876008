// audio_sample_check.cpp: the sizes a sound declares (read by its format's row of
// audio_formats.h), and what its conversion costs, checked before SDL_mixer sizes any buffer.
#include "audio/audio_sample_check.h"

#include "audio/audio_error.h"
#include "audio/audio_formats.h"

#include <SDL.h>

#include <algorithm>
#include <climits>

namespace tv::detail {
namespace {

// The width named is that of the decoded format, not of the file: a 24-bit AIFF, which
// iff_pcm_format widens, is reported as "32-bit stereo at 44100 Hz".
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

// On success layout.pcm decides the unit of layout.bytes: decoded PCM bytes when true, frames at
// the source rate when false, as ogg_layout leaves it. sound_fits_device relies on that
// distinction.
bool sound_layout(const unsigned char* data, uint64_t size, SoundLayout& layout,
                  std::string& error) {
    layout = SoundLayout{};
    if (!data || size < 4) return fail(error, "Couldn't read first 4 bytes of audio data");
    // The mixer chooses its loader from the first four bytes, as here.
    const SoundFormat* format = sound_format_of(data, size);
    if (!format) return fail(error, "Unrecognized audio format");
    // A refused format is recognized but stops here with its own reason, before its layout reader
    // is called.
    if (format->refused) return fail(error, refusal_of(*format));
    return format->layout(data, size, layout, error);
}

// Rounds down: 1000 frames at 44100 Hz become 1088 at 48000 Hz (1088.4 before the cut). A rate of
// zero or less gives 0 and never reaches the division.
uint64_t frames_at_rate(uint64_t frames, int rate, int device_rate) {
    if (rate <= 0 || device_rate <= 0) return 0;
    // The product of a 64-bit count and a 31-bit rate can pass 64 bits, so it is formed in 128
    // before dividing.
    const unsigned __int128 out = static_cast<unsigned __int128>(frames) *
                                  static_cast<unsigned>(device_rate) / static_cast<unsigned>(rate);
    // Saturates, so that a huge count still looks too large to the caller instead of wrapping to a
    // small one.
    return out > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(out);
}

bool sound_fits_device(const SoundLayout& layout, int device_rate, uint16_t device_format,
                       int device_channels, std::string& error) {
    if (device_rate <= 0 || device_channels <= 0)
        return fail(error, "The audio device is not open");
    // Bytes of one device frame: 16-bit stereo gives 16 / 8 * 2 = 4.
    const uint64_t device_frame = static_cast<uint64_t>(SDL_AUDIO_BITSIZE(device_format)) / 8 *
                                  static_cast<uint64_t>(device_channels);
    const auto sample_bytes = [&](uint64_t frames) {
        const long double bytes =
            static_cast<long double>(frames_at_rate(frames, layout.rate, device_rate)) *
            static_cast<long double>(device_frame);
        // The bound lies just under 2^64, about 1.845e19, which keeps the cast within range;
        // anything above it counts as the largest size.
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
    // Nothing to convert, and the decoded size has already passed the limit above.
    if (layout.format == device_format && layout.channels == device_channels &&
        layout.rate == device_rate)
        return true;
    SDL_AudioCVT cvt;
    // Only a negative result is an error; 0 means that SDL needs no conversion. The counts pass
    // through Uint8, which holds 255 at most, the same ceiling read_iff sets on channels.
    if (SDL_BuildAudioCVT(&cvt, layout.format, static_cast<Uint8>(layout.channels), layout.rate,
                          device_format, static_cast<Uint8>(device_channels), device_rate) < 0)
        return fail(error, "Unable to convert " + format_text(layout) +
                               " to the device's format: " + SDL_GetError());
    const uint64_t frame = static_cast<uint64_t>(SDL_AUDIO_BITSIZE(layout.format)) / 8 *
                           static_cast<uint64_t>(layout.channels);
    // Drops a trailing partial frame: 1003 bytes of 16-bit stereo count as 1000. A frame size of 0
    // gives length 0 rather than a division by zero.
    const uint64_t length = frame ? layout.bytes / frame * frame : 0;
    // The mixer converts in one buffer of the whole-frame length times the converter's
    // multiplier, counted in an int; the library converts in pieces into the sample itself.
    long double need = 0;
    if (layout.mixer_converts) {
        const uint64_t mult = static_cast<uint64_t>(std::max(cvt.len_mult, 1));
        need = static_cast<long double>(length) * static_cast<long double>(mult);
    } else {
        // Sized by the result alone: 176400 bytes of 16-bit stereo at 44100 Hz are 44100 frames,
        // so 48000 at 48 kHz and 192000 bytes on a 16-bit stereo device.
        need = static_cast<long double>(sample_bytes(frame ? length / frame : 0));
    }
    // Compared as long double, since length times the multiplier could overflow an integer. A need
    // equal to the limit passes.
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
