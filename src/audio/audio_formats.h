// audio_formats.h: the sound formats told apart by their first bytes, one row each, and what
// each format's own file (audio_<format>.cpp) gives its row.
#pragma once

#include "audio/audio_decode.h"
#include "audio/audio_sample_check.h"

#include <cstdint>
#include <string>

namespace tv::detail {

// One format: how it is recognised, how its size is checked before anything is allocated, and
// who decodes it.
struct SoundFormat {
    const char* name;  // as a refusal names it
    // The signature, given at least the first four bytes; the first row that claims a file is
    // its format, as the mixer chooses its loader.
    bool (*claims)(const unsigned char* p, uint64_t n);
    // Refused outright: "<name> sounds are not supported". Their decoders size their output
    // from what the data says, with no bound the file's size sets.
    bool refused;
    // The headers the loader would trust, read into the layout (sound_layout's contract).
    bool (*layout)(const unsigned char* p, uint64_t n, SoundLayout& layout, std::string& error);
    // The library's own decoder (decode_sound_to's contract); null where SDL's or the mixer's
    // loader reads the file (WAV, VOC).
    bool (*decode)(const unsigned char* p, uint64_t n, PcmSink& sink, std::string& error);
};

// The row of the sound in data (size at least 4); null for a format none claims.
const SoundFormat* sound_format_of(const unsigned char* data, uint64_t size);
// The refusal of a refused format, the same from the size check and the decoder.
std::string refusal_of(const SoundFormat& format);

// ---- each format's file ----

// WAV, read by SDL's own loader.
bool wav_layout(const unsigned char* p, uint64_t n, SoundLayout& layout, std::string& error);

// AIFF and 8SVX, decoded by the library.
bool iff_layout(const unsigned char* p, uint64_t n, SoundLayout& layout, std::string& error);
bool decode_iff(const unsigned char* p, uint64_t n, PcmSink& sink, std::string& error);

// VOC, read by the mixer's loader.
bool voc_layout(const unsigned char* p, uint64_t n, SoundLayout& layout, std::string& error);

// Ogg Vorbis and Ogg Opus, decoded by the library.
bool vorbis_layout(const unsigned char* p, uint64_t n, SoundLayout& layout, std::string& error);
bool opus_layout(const unsigned char* p, uint64_t n, SoundLayout& layout, std::string& error);
bool decode_vorbis(const unsigned char* p, uint64_t n, PcmSink& sink, std::string& error);
bool decode_opus(const unsigned char* p, uint64_t n, PcmSink& sink, std::string& error);

}  // namespace tv::detail
