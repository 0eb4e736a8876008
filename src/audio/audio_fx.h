// audio_fx.h: sound samples played as voices on the effects worker, and the capture hook.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct Mix_Chunk;

namespace tv {

class Archive;

// A loaded sound; made by the loaders below and freed only by destroy_sample.
struct Sample {
    Mix_Chunk* chunk = nullptr;
};

// Starts the effects worker and opens the shared mixer device. Every other audio call does this
// on first use, so calling it is optional. False with SDL's error text when the device fails.
bool audio_fx_init();
// Runs every queued job, stops the worker and releases the device. Samples stay valid.
void audio_fx_shutdown();

// Levels use a 0..255 scale; pan 0 is full left, 128 the centre, 255 full right. `loop` is the
// repeat count: 0 plays once, n plays n + 1 times, -1 until stopped. `frequency` is ignored.
// Returns the voice id (1 upwards) at once, before the sound starts; 0 when refused.
uint64_t play_sample(Sample* sample, int volume, int pan, int frequency, int loop);
void stop_voice(uint64_t voice);
void stop_sample(Sample* sample);
void stop_all_samples();
void set_pan(uint64_t voice, int pan);
void set_voice_volume(uint64_t voice, int volume);
// The master volume, 0..255, applied over every voice's own level.
void audio_fx_set_volume(int volume);
// False for 0, for unknown ids and for a voice whose sound has ended.
bool voice_is_playing(uint64_t voice);

// Any format SDL2_mixer decodes (WAV, Ogg Vorbis, ...). Null with the reason in last_error().
Sample* load_sample(const std::string& path);
// The bytes are copied, so the buffer may go away once this returns.
Sample* load_sample_from_memory(const unsigned char* data, uint64_t size);
Sample* load_sample(const Archive& archive, const std::string& name);
// Interleaved signed 16-bit samples in native byte order, one or two channels, converted to the
// device's format.
Sample* create_sample_from_pcm(const short* pcm, uint64_t frames, int sample_rate, int channels);
// Stops the sample's voices, then frees it; other voices keep playing.
void destroy_sample(Sample* sample);

// Hands every mixed device buffer (interleaved signed 16-bit samples and their frame count) to
// `callback`, on SDL's audio thread; an empty function removes it. Registering needs the device
// open (it does not start it) and reports its rate and channel count. The callback must not call
// audio functions: they are refused there.
bool audio_set_capture(std::function<void(const short*, uint64_t)> callback, int* rate_out,
                       int* channels_out);

}  // namespace tv
