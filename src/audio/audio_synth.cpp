// audio_synth.cpp: oscillators, the envelope and the generated samples, all in float.
#include "audio/audio_synth.h"

#include "audio/audio_fx.h"
#include "core/error_internal.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

namespace tv {
namespace {

// Renders a sum of oscillators, shaped by one envelope, into interleaved 16-bit samples.
// generate_audio checks the parameters, then for each frame adds up oscillator_value at every
// oscillator's stored phase, advances those phases, scales the sum by envelope_at and stores
// to_pcm's result on all channels. The noise state is passed by reference and shared by all noise
// oscillators of a call, so their order in the list decides which random numbers each one gets.
// generate_sample wraps the finished samples.
float oscillator_value(int waveform, float phase, uint32_t& noise) {
    switch (waveform) {
    case 0:
        return std::sin(6.2831855f * phase);
    case 1:
        return phase < 0.5f ? 1.0f : -1.0f;
    case 2:
        return 2.0f * phase - 1.0f;
    case 3:
        return 1.0f - 4.0f * std::fabs(phase - 0.5f);
    case 4:
        if (noise == 0) noise = 0x12345678u;  // xorshift stays at 0 for ever
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        // The factor is about 1/2^32, so the state maps onto -1 to 1: 0x80000000 gives 0.5 * 2 - 1
        // = 0.
        return static_cast<float>(noise) * 2.3283064e-10f * 2.0f - 1.0f;
    default:
        return 0.0f;
    }
}

// The first stage that matches wins, so attack and decay run to their end even past release_start.
// With attack 0.1, decay 0.2 and sustain 0.5, u = 0.2 gives 0.5 * -0.5 + 1 = 0.75.
float envelope_at(const Adsr& env, float u, float release_start) {
    if (env.attack > 0.0f && u < env.attack) return u / env.attack;
    if (env.decay > 0.0f && u < env.attack + env.decay)
        return (u - env.attack) / env.decay * (env.sustain - 1.0f) + 1.0f;
    if (u < release_start) return env.sustain;
    if (env.release > 0.0f) return (1.0f - (u - release_start) / env.release) * env.sustain;
    return 0.0f;
}

short to_pcm(float x) {
    if (std::isnan(x)) return 0;  // a NaN parameter gives silence, not an undefined cast
    if (x < -1.0f) return -32767;
    if (x > 1.0f) return 32767;
    return static_cast<short>(x * 32767.0f);
}

}  // namespace

std::vector<short> generate_audio(const SynthParams& params) {
    // The negated comparison also catches a NaN duration, which fails every comparison.
    const char* invalid = params.sample_rate <= 0 ? "the sample rate must be positive"
                          : params.channels <= 0  ? "the channel count must be positive"
                          : !(params.duration_s > 0.0f) || std::isinf(params.duration_s)
                              ? "the duration must be a positive, finite number of seconds"
                              : nullptr;
    if (invalid) {
        detail::set_error(std::string("Invalid synthesiser parameters: ") + invalid);
        return {};
    }
    const float rate = static_cast<float>(params.sample_rate);
    const float frame_count = rate * params.duration_s;
    // An infinite length has no frame count (and could not be held anyway).
    if (!(frame_count < 18446744073709551616.0f)) {
        detail::set_error("Invalid synthesiser parameters: the sound is too long to count");
        return {};
    }
    const uint64_t frames = static_cast<uint64_t>(frame_count);
    // Shorter than one frame: the result is empty, but no error is set.
    if (frames == 0) return {};
    const auto channels = static_cast<uint64_t>(params.channels);

    std::vector<short> out;
    std::vector<float> phases;
    try {
        // Dividing the limit keeps frames * channels from wrapping round.
        if (frames > out.max_size() / channels) throw std::length_error("synth length");
        out.assign(frames * channels, 0);
        phases.assign(params.oscillators.size(), 0.0f);
    } catch (const std::exception&) {  // bad_alloc or length_error
        detail::set_error("Out of memory");
        return {};
    }

    // A release longer than the sound starts at 0 and is cut off before it reaches silence.
    const float release_start =
        std::max(0.0f, static_cast<float>(frames) / rate - params.envelope.release);
    float total = 0.0f;
    for (const SynthOscillator& osc : params.oscillators) total += std::fabs(osc.amplitude);
    uint32_t noise = params.noise_seed;
    const float last = static_cast<float>(frames - 1);

    for (uint64_t i = 0; i < frames; ++i) {
        const float fi = static_cast<float>(i);
        // A single frame would divide 0 by 0.
        const float t = frames == 1 ? 0.0f : fi / last;
        float sum = 0.0f;
        for (size_t k = 0; k < params.oscillators.size(); ++k) {
            const SynthOscillator& osc = params.oscillators[k];
            float& phase = phases[k];
            sum += oscillator_value(osc.waveform, phase, noise) * osc.amplitude;
            const float pitch = osc.pitch_start + (osc.pitch_end - osc.pitch_start) * t;
            const float next = phase + (pitch * osc.frequency) / rate;
            // Keeps the phase in [0, 1), for negative frequencies too: -0.25 becomes 0.75. Adding
            // steps up, rather than multiplying by time, keeps the wave continuous while the pitch
            // glides.
            phase = next - std::floor(next);
        }
        // Two amplitudes of 1 are halved; 0.5 and 0.25 stay as they are.
        if (!params.oscillators.empty() && total > 1.0f) sum /= total;

        const float u = fi / rate;
        const float e = envelope_at(params.envelope, u, release_start);
        const short value = to_pcm(sum * e);
        short* frame = out.data() + i * channels;
        std::fill(frame, frame + channels, value);
    }
    return out;
}

Sample* generate_sample(const SynthParams& params) {
    std::vector<short> audio = generate_audio(params);
    // A channel count of zero or less ends here, before the division.
    if (audio.empty()) return nullptr;
    const uint64_t frames = audio.size() / static_cast<uint64_t>(params.channels);
    return create_sample_from_pcm(audio.data(), frames, params.sample_rate, params.channels);
}

}  // namespace tv
