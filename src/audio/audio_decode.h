// audio_decode.h: the sound files decoded here rather than by SDL_mixer's loaders (Ogg Vorbis,
// Ogg Opus, AIFF and 8SVX), to PCM at the file's own rate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tv::detail {

// Interleaved PCM as the file holds it, before any conversion to the device's format.
struct DecodedSound {
    uint16_t format = 0;  // an SDL audio format
    int channels = 0;
    int rate = 0;
    std::vector<unsigned char> bytes;
};

// True for the files decode_sound reads: those whose format has a decoder of the library's own
// (Ogg Vorbis, Ogg Opus, AIFF and 8SVX).
bool decoded_here(const unsigned char* data, uint64_t size);

// Where a decoder puts its PCM as it goes: `begin` once with the format (and the frames the
// file says it holds, 0 when it says nothing; a hint, not a bound), then `put` per piece. A
// false answer stops the decoding with the sink's error.
class PcmSink {
public:
    virtual ~PcmSink() = default;
    virtual bool begin(uint16_t format, int channels, int rate, uint64_t frames_hint,
                       std::string& error) = 0;
    virtual bool put(const unsigned char* pcm, uint64_t bytes, std::string& error) = 0;
};

// Decodes a file decoded_here accepts into `sink`, piece by piece: nothing holds it whole.
bool decode_sound_to(const unsigned char* data, uint64_t size, PcmSink& sink, std::string& error);

// Decodes a file decoded_here accepts, whole; more than `cap` bytes of PCM is refused.
bool decode_sound(const unsigned char* data, uint64_t size, uint64_t cap, DecodedSound& out,
                  std::string& error);

}  // namespace tv::detail
