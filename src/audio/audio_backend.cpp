// audio_backend.cpp: the reference-counted mixer device and the capture hook.
#include "audio/audio_backend.h"

#include "audio/audio_fx.h"
#include "core/error_internal.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <utility>

namespace tv::audio_detail {
namespace {

struct BackendState {
    int client_count = 0;
    bool owns_audio_subsystem = false;
    std::mutex backend_mutex;     // client_count, owns_audio_subsystem, opening and closing
    std::mutex mixer_call_mutex;  // every sample and channel call, and the device's closing
    std::mutex capture_mutex;     // the two capture members
    std::function<void(const short*, uint64_t)> capture_callback;
    int capture_channels = 2;
};

// Never destroyed: the effects worker may still run jobs under the mixer mutex while static
// objects are torn down at exit.
BackendState& state() {
    static BackendState* s = new BackendState;
    return *s;
}

thread_local bool capturing = false;

}  // namespace

bool acquire_mixer() {
    BackendState& s = state();
    std::lock_guard<std::mutex> lock(s.backend_mutex);
    if (s.client_count++ > 0) return true;

    if (SDL_WasInit(SDL_INIT_AUDIO) == 0) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            --s.client_count;
            return false;
        }
        s.owns_audio_subsystem = true;
    }
    if (Mix_OpenAudio(device_rate, AUDIO_S16LSB, device_channels, device_chunk_frames) != 0) {
        if (s.owns_audio_subsystem) {
            // Quitting the subsystem would overwrite the reason the caller reports.
            std::string reason = SDL_GetError();
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            s.owns_audio_subsystem = false;
            SDL_SetError("%s", reason.c_str());
        }
        --s.client_count;
        return false;
    }
    Mix_AllocateChannels(mixing_channels);
    Mix_SetPostMix(post_mix, nullptr);
    return true;
}

void release_mixer() {
    BackendState& s = state();
    std::lock_guard<std::mutex> lock(s.backend_mutex);
    if (s.client_count == 0) return;
    if (--s.client_count > 0) return;

    std::lock_guard<std::mutex> mixer_lock(s.mixer_call_mutex);
    Mix_HaltChannel(-1);
    Mix_HaltMusic();
    Mix_CloseAudio();
    if (s.owns_audio_subsystem) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        s.owns_audio_subsystem = false;
    }
}

std::mutex& mixer_mutex() { return state().mixer_call_mutex; }

bool set_capture(std::function<void(const short*, uint64_t)> callback, int* rate_out,
                 int* channels_out) {
    BackendState& s = state();
    if (!callback) {
        std::lock_guard<std::mutex> lock(s.capture_mutex);
        s.capture_callback = nullptr;
        return true;
    }
    int rate = 0, channels = 0;
    Uint16 format = 0;
    if (Mix_QuerySpec(&rate, &format, &channels) == 0 || format != AUDIO_S16LSB) return false;
    if (rate_out) *rate_out = rate;
    if (channels_out) *channels_out = channels;
    std::lock_guard<std::mutex> lock(s.capture_mutex);
    s.capture_channels = channels;
    s.capture_callback = std::move(callback);
    return true;
}

void post_mix(void*, Uint8* stream, int length) {
    BackendState& s = state();
    std::lock_guard<std::mutex> lock(s.capture_mutex);
    if (!s.capture_callback || s.capture_channels <= 0 || length < 0) return;
    const uint64_t frames = static_cast<uint64_t>(length) / (2u * s.capture_channels);
    capturing = true;
    try {
        s.capture_callback(reinterpret_cast<const short*>(stream), frames);
    } catch (...) {
        // Nothing may unwind into SDL's audio thread, and nobody there could report it.
    }
    capturing = false;
}

bool in_capture_callback() { return capturing; }

bool refuse_in_capture_callback() {
    if (!capturing) return false;
    detail::set_error("Audio functions cannot be called from the audio capture callback");
    return true;
}

}  // namespace tv::audio_detail

namespace tv {

bool audio_set_capture(std::function<void(const short*, uint64_t)> callback, int* rate_out,
                       int* channels_out) {
    if (audio_detail::refuse_in_capture_callback()) return false;
    return audio_detail::set_capture(std::move(callback), rate_out, channels_out);
}

}  // namespace tv
