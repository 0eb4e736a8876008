// audio_decode.cpp: the sound files the library decodes itself, each by its format's decoder
// (audio_formats.h), to PCM at the file's own rate, whole or piece by piece.
#include "audio/audio_decode.h"

#include "audio/audio_error.h"
#include "audio/audio_formats.h"

#include <SDL.h>

#include <algorithm>
#include <new>

namespace tv::detail {
namespace {

std::string too_large(uint64_t cap) {
    return "Sound too large: it decodes to more than the " + std::to_string(cap) +
           " bytes a sample may hold";
}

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

}  // namespace

bool decoded_here(const unsigned char* data, uint64_t size) {
    const SoundFormat* format = data && size >= 4 ? sound_format_of(data, size) : nullptr;
    return format && format->decode;
}

bool decode_sound_to(const unsigned char* data, uint64_t size, PcmSink& sink, std::string& error) {
    const SoundFormat* format = data && size >= 4 ? sound_format_of(data, size) : nullptr;
    // Refused as the size check refuses it, by the same row.
    if (format && format->refused) return fail(error, refusal_of(*format));
    if (!format || !format->decode) return fail(error, "Unrecognized audio format");
    return format->decode(data, size, sink, error);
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
