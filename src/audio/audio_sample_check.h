// audio_sample_check.h: what a sound's loader will allocate, worked out before it is given the
// bytes.
#pragma once

#include <cstdint>
#include <string>

namespace tv::detail {

// The most a sample may hold in the device's format: 256 MiB, about 23 minutes of 48 kHz stereo.
// The same bounds what a third-party loader decodes whole before it is converted.
constexpr uint64_t max_sample_bytes = uint64_t{256} << 20;

// What a sound file's loader (the mixer's, or the library's for Ogg, AIFF and 8SVX) makes of it.
struct SoundLayout {
    // True: the loader decodes PCM of `format`, `channels` and `rate`, at most `bytes` of it,
    // which is then converted to the device's format. False: an Ogg stream, which decodes to at
    // most `bytes` frames at `rate`.
    bool pcm = true;
    // The mixer's own loader converts it (VOC), in one buffer of the converter's multiple of
    // the decoded size; everything else is converted by the library in pieces.
    bool mixer_converts = false;
    uint16_t format = 0;  // an SDL audio format
    int channels = 0;
    int rate = 0;
    uint64_t bytes = 0;
};

// Reads the headers the mixer's loader would trust: a declared size past the end of the data, a
// rate, width or channel count the loader cannot use, or a format the library does not hand to
// the mixer is refused with the reason (the text names the format).
bool sound_layout(const unsigned char* data, uint64_t size, SoundLayout& layout,
                  std::string& error);

// The sample the sound makes in the device's format (for VOC, the mixer's conversion buffer),
// overflow included, against max_sample_bytes.
bool sound_fits_device(const SoundLayout& layout, int device_rate, uint16_t device_format,
                       int device_channels, std::string& error);

// The frames `frames` at `rate` make at the device's rate: the whole frames, as SDL's converter
// gives them.
uint64_t frames_at_rate(uint64_t frames, int rate, int device_rate);

}  // namespace tv::detail
