// audio_fx_worker.h: the effects worker shared by the audio_fx files, and their internals.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

struct Mix_Chunk;

namespace tv::detail {

// One thread that runs queued jobs in order; every mixer call on samples and channels runs there.
class FxWorker {
public:
    // Opens the mixer and starts the thread unless it runs; false with SDL's error text.
    bool start();
    // Lets every queued job run, joins the thread and releases the mixer.
    void shutdown();
    bool running();
    void post(std::function<void()> job);

    // Runs `work` on the worker and waits for its result. Never from inside a job.
    template <class F> auto call(F work) -> decltype(work()) {
        using Result = decltype(work());
        auto promise = std::make_shared<std::promise<Result>>();
        std::future<Result> result = promise->get_future();
        post([promise, work = std::move(work)]() mutable {
            try {
                promise->set_value(work());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        return result.get();
    }

private:
    void run();

    std::mutex mutex;  // the queue, the thread handle and the stop flag
    std::condition_variable condition;
    std::deque<std::function<void()>> jobs;
    std::thread thread;
    bool stop = false;
};

FxWorker& fx_worker();

// The start of every audio call but init and shut-down: refuses calls from the capture callback
// and starts the worker; false (with the reason in last_error()) when neither can go ahead.
bool fx_begin();

// Worker side: halts and forgets every voice playing `chunk`.
void fx_halt_chunk_voices(Mix_Chunk* chunk);

// Level v (0..255) under master volume m (0..255) on the mixer's 0..128 scale.
int fx_mixer_volume(int level, int master);
// Pan 0..255 (128 the centre) to the left and right gains given to Mix_SetPanning.
std::pair<uint8_t, uint8_t> fx_pan_gains(int pan);

// The converter buffer for `bytes` of PCM grown by SDL's length multiplier, or 0 when it does
// not fit the converter's int-sized lengths.
uint64_t fx_pcm_capacity(uint64_t bytes, int len_mult);

// What the worker knows of a voice, read by a job under the mixer mutex: its channel (-1 when
// it has none), the channel's mixer volume and the gains last set on it.
struct FxVoiceState {
    int channel = -1;
    int mixer_volume = -1;
    int left = -1;
    int right = -1;
};
FxVoiceState fx_voice_state(uint64_t voice);
// The number of voices the worker remembers.
uint64_t fx_voice_count();

}  // namespace tv::detail
