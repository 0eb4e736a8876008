// audio_synth_test.cpp: oscillators, envelope and the generated samples.
#include "audio/audio_synth.h"

#include "audio/audio_fx.h"
#include "core/error.h"

#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// The tests here build oscillators and parameters, synthesise them, and compare the PCM with
// values worked out by hand. Low sample rates and constant signals keep that arithmetic short: a
// square wave at 0 Hz stays at full level, so scaling and envelope can be read straight from the
// samples. Most tests need only generate_audio, which returns interleaved 16-bit samples without a
// device. The last test also covers generate_sample, whose result is converted to the device's
// format and has to be destroyed by the caller.
tv::SynthOscillator osc(int waveform, float frequency, float amplitude = 1.0f) {
    tv::SynthOscillator o;
    o.waveform = waveform;
    o.frequency = frequency;
    o.amplitude = amplitude;
    return o;
}

// Channels, envelope and noise seed keep the defaults of SynthParams; a test that needs others
// sets them on the returned value.
tv::SynthParams params(int rate, float seconds, std::vector<tv::SynthOscillator> oscillators) {
    tv::SynthParams p;
    p.sample_rate = rate;
    p.duration_s = seconds;
    p.oscillators = std::move(oscillators);
    return p;
}

// Rising zero crossings, interpolated, over the whole buffer.
double measured_frequency(const std::vector<short>& pcm, int channels, int rate) {
    // Positions are never negative, so -1 can mean that no crossing has been found yet.
    double first = -1, last = -1;
    int crossings = 0;
    // Stepping by the channel count reads the first channel only, and starting at the second frame
    // keeps i - channels inside the buffer.
    for (size_t i = channels; i < pcm.size(); i += channels) {
        const double a = pcm[i - channels], b = pcm[i];
        if (a < 0 && b >= 0) {
            // Dividing by the channel count turns a sample index into a frame index. In stereo, i
            // = 200 is frame 100; with a = -100 and b = 300 the crossing is at 99 + 100/400 =
            // 99.25.
            const double at = static_cast<double>(i / channels) - 1 + (-a) / (b - a);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    // Fewer than two crossings enclose no whole period, and last - first would be 0 in the
    // division below.
    if (crossings < 2) return 0;
    return (crossings - 1) * rate / (last - first);
}

TEST(Synthesiser, FrameCountsAndInvalidParameters) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const char* seconds_text = "the duration must be a positive, finite number of seconds";
    struct Case {
        const char* name;
        int rate, channels;
        float seconds;
        // Counts samples over all channels: 0.1 s at 44100 Hz is 4410 frames, or 13230 samples
        // with three channels. A duration of 0.00001 s is 0.441 of a frame, which gives an empty
        // buffer but no error.
        size_t samples;
        const char* error;  // what an invalid parameter says; valid ones leave none
    } cases[] = {
        {"a tenth of a second at 44100 Hz", 44100, 1, 0.1f, 4410, ""},
        {"stereo doubles the samples", 44100, 2, 0.1f, 8820, ""},
        {"three channels", 44100, 3, 0.1f, 13230, ""},
        {"too short for one frame", 44100, 1, 0.00001f, 0, ""},
        {"one frame", 10, 1, 0.1f, 1, ""},
        {"no rate", 0, 1, 0.1f, 0, "the sample rate must be positive"},
        {"negative rate", -44100, 1, 0.1f, 0, "the sample rate must be positive"},
        {"no channels", 44100, 0, 0.1f, 0, "the channel count must be positive"},
        {"no duration", 44100, 1, 0.0f, 0, seconds_text},
        {"negative duration", 44100, 1, -1.0f, 0, seconds_text},
        {"NaN duration", 44100, 1, nan, 0, seconds_text},
        {"endless duration", 44100, 1, inf, 0, seconds_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::SynthParams p = params(c.rate, c.seconds, {osc(0, 440)});
        p.channels = c.channels;
        // The valid cases expect an empty message, so one left by an earlier case must not remain.
        tv::clear_error();
        EXPECT_EQ(tv::generate_audio(p).size(), c.samples);
        const std::string expected =
            *c.error ? std::string("Invalid synthesiser parameters: ") + c.error : "";
        EXPECT_EQ(tv::last_error(), expected);
    }
}

TEST(Synthesiser, WaveformsOverOnePeriod) {
    // 250 Hz at 1000 Hz: the phases are 0, 1/4, 1/2 and 3/4.
    struct Case {
        const char* name;
        int waveform;
        // Samples are truncated towards zero: the saw at phase 1/4 is -0.5, and -16383.5 becomes
        // -16383. The square has already turned negative at phase 1/2.
        short expected[4];
    } cases[] = {
        {"sine", 0, {0, 32767, 0, -32767}},
        {"square", 1, {32767, 32767, -32767, -32767}},
        {"saw", 2, {-32767, -16383, 0, 16383}},
        {"triangle", 3, {-32767, 0, 32767, 0}},
        {"unknown waveforms are silent", 7, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<short> pcm =
            tv::generate_audio(params(1000, 0.004f, {osc(c.waveform, 250)}));
        ASSERT_EQ(pcm.size(), 4u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(pcm[i], c.expected[i]) << "frame " << i;
    }
}

// At 441 Hz and 44100 Hz the phase grows by 0.01 a frame. The first sample is taken before any
// growth, so it is exactly 0.
TEST(Synthesiser, SineStartsAtPhaseZero) {
    const std::vector<short> pcm = tv::generate_audio(params(44100, 0.1f, {osc(0, 441)}));
    ASSERT_EQ(pcm.size(), 4410u);
    EXPECT_EQ(pcm[0], 0);
    EXPECT_EQ(pcm[1], 2057);  // 32767 × sin(6.2831855 × 0.01), truncated
}

TEST(Synthesiser, PitchGlidesFromStartToEnd) {
    // Saw at 100 Hz × 2 gliding to × 4 over 3 frames at 1000 Hz: the phase grows by 0.2 after
    // the first frame (t = 0) and by 0.3 after the second (t = 1/2).
    tv::SynthOscillator o = osc(2, 100);
    o.pitch_start = 2;
    o.pitch_end = 4;
    const std::vector<short> pcm = tv::generate_audio(params(1000, 0.003f, {o}));
    ASSERT_EQ(pcm.size(), 3u);
    EXPECT_EQ(pcm[0], -32767);
    // The phases are 0, 0.2 and 0.5, and the saw is 2 × phase - 1, which gives -1, -0.6 and 0. The
    // tolerance of 1 allows for rounding as the phase adds up.
    EXPECT_NEAR(pcm[1], -19660, 1);
    EXPECT_NEAR(pcm[2], 0, 1);

    // A single frame has t = 0, not 0 / 0.
    const std::vector<short> one = tv::generate_audio(params(10, 0.1f, {o}));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], -32767);
}

TEST(Synthesiser, SumIsScaledDownOnlyPastFullAmplitude) {
    // Square at 0 Hz holds 1; waveform 9 adds nothing but its weight.
    struct Case {
        const char* name;
        std::vector<tv::SynthOscillator> oscillators;
        // The sum is divided by the total of the absolute amplitudes when that exceeds 1.
        // Amplitudes -1 and 1 total 2, so the square's -1 becomes -0.5, or -16383 after
        // truncation.
        short expected;
    } cases[] = {
        {"one at full amplitude", {osc(1, 0, 1.0f)}, 32767},
        {"one at half amplitude is not scaled up", {osc(1, 0, 0.5f)}, 16383},
        {"two of amplitude one are halved", {osc(1, 0, 1.0f), osc(9, 0, 1.0f)}, 16383},
        {"negative weights count by size", {osc(1, 0, -1.0f), osc(9, 0, 1.0f)}, -16383},
        {"no oscillators are silent", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<short> pcm = tv::generate_audio(params(1000, 0.01f, c.oscillators));
        // Without this check an empty buffer would pass the loop below.
        ASSERT_EQ(pcm.size(), 10u);
        for (short s : pcm) EXPECT_EQ(s, c.expected);
    }
}

TEST(Synthesiser, EnvelopeShapesTheLevel) {
    // A constant full-scale signal at 1000 Hz: every sample is the envelope × 32767.
    struct Case {
        const char* name;
        float seconds;
        // The values are attack, decay, sustain and release, in that order; sustain is a level and
        // the others are seconds.
        tv::Adsr envelope;
        // At 1000 Hz a frame is a millisecond, so frame 150 is 0.15 s into the sound.
        int frame;
        // Half way down a decay from 1 to 0.5 the level is 0.75, or 24575. A release of 1 s in a
        // 0.2 s sound starts at frame 0 but keeps its slope, so frame 100 is at 0.9, or 29490. In
        // the last case the attack alone sets the level: 0.5, not 0.5 × 0.95.
        short expected;
    } cases[] = {
        {"no stages hold the sustain", 0.2f, {0, 0, 0.5f, 0}, 199, 16383},
        {"zero sustain is silence", 0.2f, {0, 0, 0, 0}, 100, 0},
        {"half way up the attack", 0.2f, {0.1f, 0, 1, 0}, 50, 16383},
        {"half way down the decay", 0.2f, {0, 0.1f, 0.5f, 0}, 50, 24575},
        {"decay after the attack", 0.2f, {0.1f, 0.1f, 0.5f, 0}, 150, 24575},
        {"sustain before the release", 0.2f, {0, 0, 1, 0.05f}, 149, 32767},
        {"release starts at 0.15 s", 0.2f, {0, 0, 1, 0.05f}, 150, 32767},
        {"half way through the release", 0.2f, {0, 0, 1, 0.05f}, 175, 16383},
        {"release longer than the sound starts at once", 0.2f, {0, 0, 1, 1}, 100, 29490},
        {"attack covers a release that starts at once", 0.2f, {0.1f, 0, 1, 1}, 50, 16383},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::SynthParams p = params(1000, c.seconds, {osc(1, 0)});
        p.envelope = c.envelope;
        const std::vector<short> pcm = tv::generate_audio(p);
        ASSERT_GT(pcm.size(), static_cast<size_t>(c.frame));
        EXPECT_NEAR(pcm[c.frame], c.expected, 1);
    }
}

TEST(Synthesiser, NoiseIsSeededAndRepeatable) {
    tv::SynthParams p = params(8000, 0.05f, {osc(4, 0), osc(4, 0, 0.5f)});
    p.noise_seed = 7;
    const std::vector<short> first = tv::generate_audio(p);
    // A second call with the same seed has to match, so no noise state may carry over from one
    // call to the next.
    EXPECT_EQ(tv::generate_audio(p), first);
    int changes = 0;
    for (size_t i = 1; i < first.size(); ++i) changes += first[i] != first[i - 1];
    EXPECT_GT(changes, static_cast<int>(first.size()) / 2) << "noise should not hold a value";

    p.noise_seed = 8;
    EXPECT_NE(tv::generate_audio(p), first);
    p.noise_seed = 0;
    const std::vector<short> zero = tv::generate_audio(p);
    p.noise_seed = 0x12345678u;
    EXPECT_EQ(tv::generate_audio(p), zero) << "seed 0 behaves as 0x12345678";
}

TEST(Synthesiser, NanParametersGiveSilence) {
    // Only the frequency is NaN here. A NaN duration is a different case, refused with an error as
    // FrameCountsAndInvalidParameters checks.
    tv::SynthParams p = params(1000, 0.01f, {osc(0, std::numeric_limits<float>::quiet_NaN())});
    for (short s : tv::generate_audio(p)) EXPECT_EQ(s, 0);
}

TEST(Synthesiser, GeneratedSineHasItsFrequency) {
    tv::SynthParams p = params(44100, 0.25f, {osc(0, 441)});
    p.channels = 2;
    const std::vector<short> pcm = tv::generate_audio(p);
    EXPECT_NEAR(measured_frequency(pcm, 2, 44100), 441.0, 441.0 * 0.01);
    // Both channels carry the same signal. ASSERT stops at the first unequal pair instead of
    // reporting thousands.
    for (size_t i = 0; i < pcm.size(); i += 2) ASSERT_EQ(pcm[i], pcm[i + 1]);
}

TEST(Synthesiser, GeneratedSamplesNeedOneOrTwoChannels) {
    tv::SynthParams p = params(44100, 0.05f, {osc(0, 441)});
    p.channels = 3;
    const std::vector<short> three = tv::generate_audio(p);
    ASSERT_EQ(three.size(), 2205u * 3);
    // Compares the first and third channels of frame 7; with three channels, a frame starts at
    // every third sample.
    EXPECT_EQ(three[3 * 7], three[3 * 7 + 2]);
    // generate_audio accepts three channels, but generate_sample returns null for them.
    EXPECT_EQ(tv::generate_sample(p), nullptr);

    p.channels = 1;
    // The expected chunk length is 0.05 × 48000 = 2400 frames of 4 bytes, or 9600 bytes; the
    // tolerance of 64 bytes is 16 frames.
    tv::Sample* sample = tv::generate_sample(p);
    ASSERT_NE(sample, nullptr) << tv::last_error();
    // 0.05 s at the device's 48000 Hz stereo 16-bit, give or take the resampler's rounding.
    EXPECT_NEAR(static_cast<double>(sample->chunk->alen), 9600.0, 64.0);
    // The sample is destroyed while the device is still open, and the shutdown then leaves no
    // audio running for later tests.
    tv::destroy_sample(sample);
    tv::audio_fx_shutdown();

    // The channel count stays at 1, so the duration is the only invalid parameter.
    p.duration_s = 0;
    EXPECT_EQ(tv::generate_sample(p), nullptr);
}

}  // namespace
