// audio_bench.cpp: synthesiser speed against real time, and the caller's cost of a queued play.
#include "audio/audio_fx.h"
#include "audio/audio_synth.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

tv::SynthParams one_second(int oscillators) {
    tv::SynthParams p;
    p.sample_rate = 48000;
    p.channels = 1;
    p.duration_s = 1.0f;
    for (int i = 0; i < oscillators; ++i) {
        tv::SynthOscillator o;
        o.waveform = i % 5;
        o.frequency = 220.0f * static_cast<float>(i + 1);
        o.amplitude = 0.5f;
        o.pitch_start = 1.0f;
        o.pitch_end = 0.5f;
        p.oscillators.push_back(o);
    }
    p.envelope = {0.01f, 0.1f, 0.6f, 0.2f};
    return p;
}

// samples/s is generated frames per second; sound_seconds/s is seconds of 48000 Hz sound made
// per second, i.e. how many times faster than real time.
void BM_GenerateAudio(benchmark::State& state) {
    const tv::SynthParams p = one_second(static_cast<int>(state.range(0)));
    uint64_t frames = 0;
    for (auto _ : state) {
        std::vector<short> pcm = tv::generate_audio(p);
        benchmark::DoNotOptimize(pcm.data());
        frames += pcm.size();
    }
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["sound_seconds"] =
        benchmark::Counter(static_cast<double>(frames) / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GenerateAudio)->Arg(1)->Arg(3)->Arg(8)->Unit(benchmark::kMillisecond);

// The time play_sample takes on the calling thread: taking an id and queueing the job.
void BM_QueuedPlaySample(benchmark::State& state) {
    if (!tv::audio_fx_init()) {
        state.SkipWithError("audio_fx_init failed");
        return;
    }
    std::vector<short> pcm(480, 1000);
    tv::Sample* sample = tv::create_sample_from_pcm(pcm.data(), pcm.size(), 48000, 1);
    if (!sample) {
        state.SkipWithError("create_sample_from_pcm failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(tv::play_sample(sample, 255, 128, 0, 0));
    tv::stop_all_samples();
    tv::destroy_sample(sample);  // after the loop, untimed: waits until the queued plays ran
}
BENCHMARK(BM_QueuedPlaySample)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tv::audio_fx_shutdown();
    return 0;
}
