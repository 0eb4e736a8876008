// audio_test_util.h: small helpers shared by the audio tests.
#pragma once

#include "audio/audio_backend.h"
#include "audio/audio_fx.h"

#include <SDL_mixer.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace audio_test {

// A mono sound holding one value throughout, at the device rate so that no resampling blurs it.
inline tv::Sample* make_constant(float seconds, short value, int rate = 48000) {
    std::vector<short> pcm(static_cast<size_t>(seconds * static_cast<float>(rate)), value);
    return tv::create_sample_from_pcm(pcm.data(), pcm.size(), rate, 1);
}

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Asks the mixer itself, under the mixer mutex, without going through a voice id.
inline bool channel_playing(int channel) {
    std::lock_guard<std::mutex> lock(tv::audio_detail::mixer_mutex());
    return Mix_Playing(channel) != 0;
}

inline int channel_volume(int channel) {
    std::lock_guard<std::mutex> lock(tv::audio_detail::mixer_mutex());
    return Mix_Volume(channel, -1);
}

}  // namespace audio_test
