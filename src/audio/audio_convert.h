// audio_convert.h: PCM converted to the device's format in pieces, straight into the sample.
#pragma once

#include "audio/audio_decode.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tv::detail {

// Takes PCM as a decoder gives it and converts it with SDL's converter on bounded pieces whose
// edges fall where an input frame meets an output frame, each with a margin of input either
// side for the resampler's filter: the sample equals what one conversion of the whole sound
// gives, without the converter's multiple of the whole in memory. A sample past `cap` bytes is
// refused as soon as it gets there.
class DeviceConversion : public PcmSink {
public:
    DeviceConversion(int device_rate, uint16_t device_format, int device_channels, uint64_t cap,
                     uint64_t piece_frames = 65536);
    ~DeviceConversion() override;
    DeviceConversion(const DeviceConversion&) = delete;
    DeviceConversion& operator=(const DeviceConversion&) = delete;

    bool begin(uint16_t format, int channels, int rate, uint64_t frames_hint,
               std::string& error) override;
    bool put(const unsigned char* pcm, uint64_t bytes, std::string& error) override;
    // Converts what is left, up to the sound's last frame at the device's rate.
    bool finish(std::string& error);

    uint64_t input_frames() const { return taken_; }
    // The sample, allocated with SDL_malloc, now the caller's (null when it is empty).
    unsigned char* release(uint64_t& bytes);

private:
    bool convert(uint64_t first_output, uint64_t end_output, bool last, std::string& error);
    bool keep(const unsigned char* pcm, uint64_t bytes, std::string& error);

    int device_rate_;
    uint16_t device_format_;
    int device_channels_;
    uint64_t cap_;
    uint64_t piece_frames_;

    uint16_t format_ = 0;
    int channels_ = 0;
    int rate_ = 0;
    bool needed_ = false;    // false: the sound is in the device's format already
    uint64_t in_frame_ = 0;  // bytes a frame takes, before and after
    uint64_t out_frame_ = 0;
    uint64_t step_in_ = 1;  // input frames that make a whole number of output frames
    uint64_t step_out_ = 1;
    uint64_t piece_ = 0;  // input frames a piece converts, and the margin either side
    uint64_t margin_ = 0;
    unsigned char silence_ = 0;

    std::vector<unsigned char> pending_;  // input from frame `pending_first_` on
    uint64_t pending_first_ = 0;
    uint64_t taken_ = 0;      // input frames given so far
    uint64_t converted_ = 0;  // input frames whose output is in the sample
    std::vector<unsigned char> work_;

    unsigned char* out_ = nullptr;
    uint64_t out_size_ = 0;
    uint64_t out_capacity_ = 0;
};

}  // namespace tv::detail
