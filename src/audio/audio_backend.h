// audio_backend.h: the shared SDL2_mixer device, the mixer mutex and the capture hook.
#pragma once

#include <SDL_stdinc.h>

#include <cstdint>
#include <functional>
#include <mutex>

namespace tv::audio_detail {

// Fixed device parameters.
constexpr int device_rate = 48000;
constexpr int device_channels = 2;
constexpr int device_chunk_frames = 1024;
constexpr int mixing_channels = 32;

// Opens the device for its first holder and counts the others; false with SDL's error text
// left for the caller when the audio subsystem or the device cannot start.
bool acquire_mixer();
// Gives up one hold; the last one closes the device (and SDL's audio subsystem when this module
// started it). An unmatched release does nothing.
void release_mixer();

// Held around every mixer call on samples and channels, and around the device's closing.
std::mutex& mixer_mutex();

// Registers the function that sees every mixed buffer, or clears it when `callback` is empty.
// Registering needs the open device in signed 16-bit little-endian format.
bool set_capture(std::function<void(const short*, uint64_t)> callback, int* rate_out,
                 int* channels_out);

// The post-mix hook the device calls on SDL's audio thread after mixing each buffer.
void post_mix(void* user_data, Uint8* stream, int length);

// True while the capture function runs on this thread: audio calls made from it are refused,
// since they would wait on the device that is waiting for the callback.
bool in_capture_callback();
// Sets the refusal message and returns true when called from the capture function.
bool refuse_in_capture_callback();

}  // namespace tv::audio_detail
