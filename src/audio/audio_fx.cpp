// audio_fx.cpp: the effects worker, voices and their commands, and the master volume.
#include "audio/audio_fx.h"

#include "audio/audio_backend.h"
#include "audio/audio_fx_worker.h"
#include "core/error_internal.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <system_error>
#include <unordered_map>

namespace tv {
namespace detail {
namespace {

// Worker-side state: touched only by jobs, which run one at a time on the worker.
struct FxState {
    // voice id -> the channel it was started on. A channel answers for one voice at a time (the
    // last one started there), so the table never holds more entries than there are channels.
    std::unordered_map<uint64_t, int> voices;
    std::unordered_map<int, uint64_t> channel_voice;
    std::unordered_map<int, int> channel_levels;  // last requested level, as given
    std::unordered_map<int, std::pair<uint8_t, uint8_t>> channel_pans;  // last gains set
    int master_volume = 255;
};

// Never destroyed: a program that ends without audio_fx_shutdown leaves the worker waiting,
// and a joinable thread object must not be destroyed.
FxState& fx_state() {
    static FxState* s = new FxState;
    return *s;
}

std::atomic<uint64_t> next_voice{1};

void forget_voice(FxState& s, uint64_t voice) {
    auto it = s.voices.find(voice);
    if (it == s.voices.end()) return;
    auto owner = s.channel_voice.find(it->second);
    if (owner != s.channel_voice.end() && owner->second == voice) s.channel_voice.erase(owner);
    s.voices.erase(it);
}

// The channel of a voice whose sound still plays; a finished voice is forgotten on the way, so
// its id can no longer reach whatever that channel plays next.
int live_channel(FxState& s, uint64_t voice) {
    auto it = s.voices.find(voice);
    if (it == s.voices.end()) return -1;
    const int channel = it->second;
    if (Mix_Playing(channel) != 0) return channel;
    forget_voice(s, voice);
    return -1;
}

void set_channel_pan(FxState& s, int channel, int pan) {
    const auto gains = fx_pan_gains(pan);
    Mix_SetPanning(channel, gains.first, gains.second);
    s.channel_pans[channel] = gains;
}

void play_job(Sample* sample, uint64_t voice, int volume, int pan, int loop) {
    FxState& s = fx_state();
    std::lock_guard<std::mutex> lock(audio_detail::mixer_mutex());
    Mix_Chunk* chunk = sample->chunk;
    if (!chunk) return;
    // The channel is chosen first so that its volume and pan are in place before the sound
    // starts: a new voice must never be heard at the last sound's levels.
    const int channel = Mix_GroupAvailable(-1);
    if (channel < 0) return;
    Mix_Volume(channel, fx_mixer_volume(volume, s.master_volume));
    set_channel_pan(s, channel, pan);
    if (Mix_PlayChannel(channel, chunk, loop) < 0) return;

    auto owner = s.channel_voice.find(channel);
    if (owner != s.channel_voice.end()) s.voices.erase(owner->second);
    s.voices[voice] = channel;
    s.channel_voice[channel] = voice;
    s.channel_levels[channel] = volume;
}

template <class T> T out_of_memory(T failed) {
    set_error("Out of memory");
    return failed;
}

}  // namespace

bool FxWorker::start() {
    std::lock_guard<std::mutex> lock(mutex);
    if (thread.joinable()) return true;
    if (!audio_detail::acquire_mixer()) {
        // SDL's text alone ("Couldn't open audio device: ...") reads as a missing file when a
        // loader adds the file's name.
        set_error(std::string("The audio device could not be opened: ") + SDL_GetError());
        return false;
    }
    stop = false;
    try {
        thread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        audio_detail::release_mixer();
        set_error(std::string("Unable to start the audio worker: ") + e.what());
        return false;
    }
    return true;
}

void FxWorker::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!thread.joinable()) return;
        stop = true;
    }
    condition.notify_one();
    thread.join();
    audio_detail::release_mixer();
}

bool FxWorker::running() {
    std::lock_guard<std::mutex> lock(mutex);
    return thread.joinable();
}

void FxWorker::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        jobs.push_back(std::move(job));
    }
    condition.notify_one();
}

void FxWorker::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        condition.wait(lock, [this] { return stop || !jobs.empty(); });
        if (jobs.empty()) break;  // stop requested and every earlier job has run
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A command that ran out of memory is dropped; waiting calls carry their own.
        }
        job = nullptr;
        lock.lock();
    }
    lock.unlock();
    // SDL keeps per-thread state (its error text) that it frees only for threads it made.
    SDL_TLSCleanup();
}

FxWorker& fx_worker() {
    static FxWorker* worker = new FxWorker;  // never destroyed, like the state it serves
    return *worker;
}

bool fx_begin() {
    if (audio_detail::refuse_in_capture_callback()) return false;
    return fx_worker().start();
}

void fx_halt_chunk_voices(Mix_Chunk* chunk) {
    FxState& s = fx_state();
    for (auto it = s.voices.begin(); it != s.voices.end();) {
        const int channel = it->second;
        if (Mix_GetChunk(channel) != chunk) {
            ++it;
            continue;
        }
        Mix_HaltChannel(channel);
        auto owner = s.channel_voice.find(channel);
        if (owner != s.channel_voice.end() && owner->second == it->first)
            s.channel_voice.erase(owner);
        it = s.voices.erase(it);
    }
}

int fx_mixer_volume(int level, int master) {
    const unsigned scaled = static_cast<unsigned>(std::clamp(level, 0, 255)) * 128u / 255u;
    return static_cast<int>(scaled * static_cast<unsigned>(std::clamp(master, 0, 255)) / 255u);
}

std::pair<uint8_t, uint8_t> fx_pan_gains(int pan) {
    if (pan < 0) return {255, 0};
    if (pan <= 128) return {255, static_cast<uint8_t>((pan * 255) >> 7)};
    if (pan <= 255) return {static_cast<uint8_t>(255 - ((pan - 128) * 255) / 127), 255};
    return {0, 255};
}

FxVoiceState fx_voice_state(uint64_t voice) {
    if (!fx_begin()) return {};
    return fx_worker().call([voice] {
        FxState& s = fx_state();
        std::lock_guard<std::mutex> lock(audio_detail::mixer_mutex());
        FxVoiceState state;
        auto it = s.voices.find(voice);
        if (it == s.voices.end()) return state;
        state.channel = it->second;
        state.mixer_volume = Mix_Volume(state.channel, -1);
        auto pan = s.channel_pans.find(state.channel);
        if (pan != s.channel_pans.end()) {
            state.left = pan->second.first;
            state.right = pan->second.second;
        }
        return state;
    });
}

uint64_t fx_voice_count() {
    if (!fx_begin()) return 0;
    return fx_worker().call([] { return static_cast<uint64_t>(fx_state().voices.size()); });
}

}  // namespace detail

using detail::fx_begin;
using detail::fx_state;
using detail::fx_worker;

bool audio_fx_init() {
    if (audio_detail::refuse_in_capture_callback()) return false;
    return fx_worker().start();
}

void audio_fx_shutdown() {
    if (audio_detail::refuse_in_capture_callback()) return;
    fx_worker().shutdown();
}

uint64_t play_sample(Sample* sample, int volume, int pan, int, int loop) {
    if (!sample) {
        detail::set_error("No sample to play: the sample is null");
        return 0;
    }
    if (!fx_begin()) return 0;
    const uint64_t voice = detail::next_voice.fetch_add(1);
    try {
        fx_worker().post([=] { detail::play_job(sample, voice, volume, pan, loop); });
    } catch (const std::bad_alloc&) {
        return detail::out_of_memory(uint64_t{0});
    }
    return voice;
}

void stop_voice(uint64_t voice) {
    if (!fx_begin()) return;
    try {
        fx_worker().post([voice] {
            detail::FxState& s = fx_state();
            std::lock_guard<std::mutex> lock(audio_detail::mixer_mutex());
            const int channel = detail::live_channel(s, voice);
            if (channel >= 0) Mix_HaltChannel(channel);
            detail::forget_voice(s, voice);
        });
    } catch (const std::bad_alloc&) {
        detail::out_of_memory(0);
    }
}

void stop_sample(Sample* sample) {
    if (!sample || !fx_begin()) return;
    try {
        fx_worker().post([sample] {
            std::lock_guard<std::mutex> lock(audio_detail::mixer_mutex());
            detail::fx_halt_chunk_voices(sample->chunk);
        });
    } catch (const std::bad_alloc&) {
        detail::out_of_memory(0);
    }
}

void stop_all_samples() {
    if (!fx_begin()) return;
    try {
        fx_worker().post([] {
            detail::FxState& s = fx_state();
            std::lock_guard<std::mutex> lock(audio_detail::mixer_mutex());
            Mix_HaltChannel(-1);
            s.voices.clear();
            s.channel_voice.clear();
            s.channel_levels.clear();
            s.channel_pans.clear();  // halting took the panning off every channel
        });
    } catch (const std::bad_alloc&) {
        detail::out_of_memory(0);
    }
}

void set_pan(uint64_t voice, int pan) {
    if (!fx_begin()) return;
    try {
        fx_worker().post([voice, pan] {
            detail::FxState& s = fx_state();
            std::lock_guard<std::mutex> lock(audio_detail::mixer_mutex());
            const int channel = detail::live_channel(s, voice);
            if (channel >= 0) detail::set_channel_pan(s, channel, pan);
        });
    } catch (const std::bad_alloc&) {
        detail::out_of_memory(0);
    }
}

void set_voice_volume(uint64_t voice, int volume) {
    if (!fx_begin()) return;
    try {
        fx_worker().post([voice, volume] {
            detail::FxState& s = fx_state();
            std::lock_guard<std::mutex> lock(audio_detail::mixer_mutex());
            const int channel = detail::live_channel(s, voice);
            if (channel < 0) return;
            s.channel_levels[channel] = volume;
            Mix_Volume(channel, detail::fx_mixer_volume(volume, s.master_volume));
        });
    } catch (const std::bad_alloc&) {
        detail::out_of_memory(0);
    }
}

void audio_fx_set_volume(int volume) {
    if (!fx_begin()) return;
    try {
        fx_worker().post([volume] {
            detail::FxState& s = fx_state();
            std::lock_guard<std::mutex> lock(audio_detail::mixer_mutex());
            s.master_volume = std::clamp(volume, 0, 255);
            const int channels = Mix_AllocateChannels(-1);
            for (int c = 0; c < channels; ++c) {
                auto level = s.channel_levels.find(c);
                // A channel never given a level plays at the mixer's full 128.
                const int mixer = level != s.channel_levels.end()
                                      ? detail::fx_mixer_volume(level->second, s.master_volume)
                                      : 128 * s.master_volume / 255;
                Mix_Volume(c, mixer);
            }
        });
    } catch (const std::bad_alloc&) {
        detail::out_of_memory(0);
    }
}

bool voice_is_playing(uint64_t voice) {
    if (!fx_begin()) return false;
    try {
        return fx_worker().call([voice] {
            detail::FxState& s = fx_state();
            std::lock_guard<std::mutex> lock(audio_detail::mixer_mutex());
            return detail::live_channel(s, voice) >= 0;
        });
    } catch (const std::bad_alloc&) {
        return detail::out_of_memory(false);
    }
}

}  // namespace tv
