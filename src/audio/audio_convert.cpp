// audio_convert.cpp: PCM converted to the device's format in pieces, straight into the sample.
#include "audio/audio_convert.h"

#include "audio/audio_error.h"
#include "audio/audio_sample_check.h"

#include <SDL.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>

namespace tv::detail {
namespace {

std::string too_large(uint64_t cap) {
    return "Sound too large: it takes more than the " + std::to_string(cap) +
           " bytes a sample may hold in the device's format";
}

// SDL's resampler reads six input frames either side of an output frame.
constexpr uint64_t filter_reach = 16;

uint64_t round_up(uint64_t n, uint64_t step) { return (n + step - 1) / step * step; }

}  // namespace

DeviceConversion::DeviceConversion(int device_rate, uint16_t device_format, int device_channels,
                                   uint64_t cap, uint64_t piece_frames)
    : device_rate_(device_rate), device_format_(device_format), device_channels_(device_channels),
      cap_(cap), piece_frames_(std::max<uint64_t>(piece_frames, 1)) {}

DeviceConversion::~DeviceConversion() { SDL_free(out_); }

bool DeviceConversion::begin(uint16_t format, int channels, int rate, uint64_t frames_hint,
                             std::string& error) {
    format_ = format;
    channels_ = channels;
    rate_ = rate;
    if (channels < 1 || channels > 255 || rate < 1)
        return fail(error, "Unable to convert " + std::to_string(channels) + " channels at " +
                               std::to_string(rate) + " Hz to the device's format");
    SDL_AudioCVT cvt;
    const int built =
        SDL_BuildAudioCVT(&cvt, format, static_cast<Uint8>(channels), rate, device_format_,
                          static_cast<Uint8>(device_channels_), device_rate_);
    if (built < 0)
        return fail(error, std::string("Unable to convert the sound to the device's format: ") +
                               SDL_GetError());
    needed_ = built > 0;
    in_frame_ =
        static_cast<uint64_t>(SDL_AUDIO_BITSIZE(format)) / 8 * static_cast<uint64_t>(channels);
    out_frame_ = static_cast<uint64_t>(SDL_AUDIO_BITSIZE(device_format_)) / 8 *
                 static_cast<uint64_t>(device_channels_);
    silence_ = format == AUDIO_U8 ? 0x80 : 0;
    if (needed_ && rate != device_rate_) {
        const uint64_t g = static_cast<uint64_t>(
            std::gcd(static_cast<unsigned>(rate), static_cast<unsigned>(device_rate_)));
        step_in_ = static_cast<uint64_t>(rate) / g;
        step_out_ = static_cast<uint64_t>(device_rate_) / g;
        margin_ = round_up(filter_reach, step_in_);
    }
    piece_ = round_up(piece_frames_, step_in_);
    // Each piece is converted in one buffer of the converter's multiple, counted in an int.
    const long double work = static_cast<long double>(piece_ + 2 * margin_ + margin_) *
                             static_cast<long double>(in_frame_) *
                             static_cast<long double>(std::max(cvt.len_mult, 1));
    if (work > static_cast<long double>(INT_MAX))
        return fail(error, "Unable to convert the sound to the device's format: its rate of " +
                               std::to_string(rate) + " Hz and the device's " +
                               std::to_string(device_rate_) + " Hz have no common step");
    // Room for the sample the file says it makes; more is added as it comes.
    const uint64_t expected = frames_at_rate(frames_hint, rate, device_rate_);
    out_capacity_ = std::min(
        cap_, expected > cap_ / std::max<uint64_t>(out_frame_, 1) ? cap_ : expected * out_frame_);
    if (out_capacity_ > 0) {
        out_ = static_cast<unsigned char*>(SDL_malloc(static_cast<size_t>(out_capacity_)));
        if (!out_) return fail(error, "Out of memory");
    }
    return true;
}

bool DeviceConversion::keep(const unsigned char* pcm, uint64_t bytes, std::string& error) {
    if (bytes > cap_ - out_size_) return fail(error, too_large(cap_));
    if (out_size_ + bytes > out_capacity_) {
        const uint64_t grown =
            std::min(cap_, std::max(out_size_ + bytes, out_capacity_ + out_capacity_ / 2 + 4096));
        auto* bigger = static_cast<unsigned char*>(SDL_realloc(out_, static_cast<size_t>(grown)));
        if (!bigger) return fail(error, "Out of memory");
        out_ = bigger;
        out_capacity_ = grown;
    }
    std::memcpy(out_ + out_size_, pcm, static_cast<size_t>(bytes));
    out_size_ += bytes;
    return true;
}

// Converts input from the piece's margin on, and keeps the output frames [first_output,
// end_output): input frame f sits at output frame f * step_out / step_in, and a piece starts
// on a step, so its output lands on the whole sound's output frames.
bool DeviceConversion::convert(uint64_t first_output, uint64_t end_output, bool last,
                               std::string& error) {
    const uint64_t first_input = converted_ - std::min(converted_, margin_);
    const uint64_t held = pending_.size() / in_frame_;
    uint64_t end_input = std::min(pending_first_ + held, converted_ + piece_ + margin_);
    const uint64_t from = (first_input - pending_first_) * in_frame_;
    const uint64_t length = (end_input - first_input) * in_frame_;
    // After the last frame the converter pads with silence itself; a margin of it here makes
    // sure it yields the sound's last output frame.
    const uint64_t tail = last ? margin_ * in_frame_ : 0;
    SDL_AudioCVT cvt;
    SDL_BuildAudioCVT(&cvt, format_, static_cast<Uint8>(channels_), rate_, device_format_,
                      static_cast<Uint8>(device_channels_), device_rate_);
    work_.resize(static_cast<size_t>((length + tail) * static_cast<uint64_t>(cvt.len_mult)));
    std::memcpy(work_.data(), pending_.data() + from, static_cast<size_t>(length));
    std::memset(work_.data() + length, silence_, static_cast<size_t>(tail));
    cvt.buf = work_.data();
    cvt.len = static_cast<int>(length + tail);
    if (SDL_ConvertAudio(&cvt) != 0)
        return fail(error, std::string("Unable to convert the sound: ") + SDL_GetError());
    const uint64_t origin = first_input / step_in_ * step_out_;
    const uint64_t made = static_cast<uint64_t>(cvt.len_cvt) / out_frame_;
    const uint64_t skip = first_output - origin;
    const uint64_t want = end_output - first_output;
    if (made < skip + want)
        return fail(error, "Unable to convert the sound: the converter gave fewer frames than "
                           "its rates make");
    return keep(work_.data() + skip * out_frame_, want * out_frame_, error);
}

bool DeviceConversion::put(const unsigned char* pcm, uint64_t bytes, std::string& error) {
    bytes -= bytes % in_frame_;
    taken_ += bytes / in_frame_;
    if (!needed_) return keep(pcm, bytes, error);
    // A piece at a time, so that what waits here stays a piece and its margins.
    const uint64_t slice = piece_ * in_frame_;
    for (uint64_t at = 0; at < bytes; at += slice) {
        const uint64_t n = std::min(slice, bytes - at);
        pending_.insert(pending_.end(), pcm + at, pcm + at + n);
        // Whole pieces, each once the margin after it has come in.
        while (pending_first_ + pending_.size() / in_frame_ >= converted_ + piece_ + margin_) {
            const uint64_t first_output = converted_ / step_in_ * step_out_;
            const uint64_t end_output = (converted_ + piece_) / step_in_ * step_out_;
            if (!convert(first_output, end_output, false, error)) return false;
            converted_ += piece_;
            // What the next piece reads from, its margin included.
            const uint64_t keep_from = converted_ - std::min(converted_, margin_);
            pending_.erase(pending_.begin(),
                           pending_.begin() + static_cast<std::ptrdiff_t>(
                                                  (keep_from - pending_first_) * in_frame_));
            pending_first_ = keep_from;
        }
    }
    return true;
}

bool DeviceConversion::finish(std::string& error) {
    if (!needed_ || taken_ == converted_) return true;
    const uint64_t first_output = converted_ / step_in_ * step_out_;
    const uint64_t end_output = frames_at_rate(taken_, rate_, device_rate_);
    if (end_output > first_output && !convert(first_output, end_output, true, error)) return false;
    converted_ = taken_;
    pending_.clear();
    return true;
}

unsigned char* DeviceConversion::release(uint64_t& bytes) {
    bytes = out_size_;
    unsigned char* out = out_;
    if (out && out_size_ < out_capacity_) {
        // Hand back no more than the sample.
        if (auto* fitted = static_cast<unsigned char*>(
                SDL_realloc(out, static_cast<size_t>(std::max<uint64_t>(out_size_, 1)))))
            out = fitted;
    }
    out_ = nullptr;
    out_size_ = out_capacity_ = 0;
    return out;
}

}  // namespace tv::detail
