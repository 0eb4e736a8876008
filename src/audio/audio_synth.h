// audio_synth.h: a small additive synthesiser for sound effects.
#pragma once

#include <cstdint>
#include <vector>

namespace tv {

struct Sample;

// One voice of the sum: 0 sine, 1 square, 2 saw, 3 triangle, 4 white noise (other waveforms
// are silent). The frequency glides from frequency × pitch_start at the first frame to
// frequency × pitch_end at the last.
struct SynthOscillator {
    int waveform = 0;
    float frequency = 440.0f;
    float amplitude = 1.0f;
    float pitch_start = 1.0f;
    float pitch_end = 1.0f;
};

// Attack and decay from the start, release before the end, in seconds; sustain is a level.
struct Adsr {
    float attack = 0.0f;
    float decay = 0.0f;
    float sustain = 1.0f;
    float release = 0.0f;
};

struct SynthParams {
    int sample_rate = 44100;
    int channels = 1;
    float duration_s = 0.0f;
    std::vector<SynthOscillator> oscillators;
    Adsr envelope;
    uint32_t noise_seed = 0;
};

// Interleaved signed 16-bit samples, the same value on every channel; empty for invalid
// parameters (a rate, channel count or duration that is not positive).
std::vector<short> generate_audio(const SynthParams& params);
// The generated sound as a sample (one or two channels only), or null.
Sample* generate_sample(const SynthParams& params);

}  // namespace tv
