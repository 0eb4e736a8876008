// audio_formats.cpp: the table of sound formats, each told by its first bytes as the mixer
// chooses its loader: one row dispatches both the size check and the decoder.
#include "audio/audio_formats.h"

#include <cstring>

namespace tv::detail {
namespace {

bool starts(const unsigned char* p, const char* id, size_t n) { return std::memcmp(p, id, n) == 0; }

bool is_wav(const unsigned char* p, uint64_t) {
    return starts(p, "RIFF", 4) || starts(p, "WAVE", 4);
}
bool is_iff(const unsigned char* p, uint64_t) { return starts(p, "FORM", 4); }
bool is_voc(const unsigned char* p, uint64_t) { return starts(p, "Crea", 4); }
bool is_ogg(const unsigned char* p, uint64_t) { return starts(p, "OggS", 4); }
// An Ogg stream's first packet starts at byte 28 of its first page.
bool is_ogg_flac(const unsigned char* p, uint64_t n) {
    return is_ogg(p, n) && n >= 37 &&
           std::memcmp(p + 28,
                       "\x7f"
                       "FLAC",
                       5) == 0;
}
bool is_opus(const unsigned char* p, uint64_t n) {
    return is_ogg(p, n) && n >= 36 && std::memcmp(p + 28, "OpusHead", 8) == 0;
}
bool is_flac(const unsigned char* p, uint64_t) { return starts(p, "fLaC", 4); }
bool is_midi(const unsigned char* p, uint64_t) { return starts(p, "MThd", 4); }
bool is_mp3(const unsigned char* p, uint64_t) {
    return starts(p, "ID3", 3) || (p[0] == 0xff && (p[1] & 0xe0) == 0xe0);
}

// Name, signature, refused, size check, decoder (null: SDL's or the mixer's loader).
const SoundFormat formats[] = {
    {"WAV", is_wav, false, wav_layout, nullptr},
    {"AIFF", is_iff, false, iff_layout, decode_iff},  // and 8SVX
    {"VOC", is_voc, false, voc_layout, nullptr},
    {"Ogg FLAC", is_ogg_flac, true, nullptr, nullptr},
    {"Opus", is_opus, false, opus_layout, decode_opus},
    {"Ogg Vorbis", is_ogg, false, vorbis_layout, decode_vorbis},
    {"FLAC", is_flac, true, nullptr, nullptr},
    {"MIDI", is_midi, true, nullptr, nullptr},
    {"MP3", is_mp3, true, nullptr, nullptr},
};

}  // namespace

const SoundFormat* sound_format_of(const unsigned char* data, uint64_t size) {
    for (const SoundFormat& f : formats)
        if (f.claims(data, size)) return &f;
    return nullptr;
}

std::string refusal_of(const SoundFormat& format) {
    return std::string(format.name) + " sounds are not supported";
}

}  // namespace tv::detail
