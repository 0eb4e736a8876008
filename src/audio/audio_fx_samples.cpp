// audio_fx_samples.cpp: samples from files, memory and PCM, and their destruction.
#include "audio/audio_fx.h"

#include "audio/audio_backend.h"
#include "audio/audio_convert.h"
#include "audio/audio_decode.h"
#include "audio/audio_fx_worker.h"
#include "audio/audio_sample_check.h"
#include "core/archive_member.h"
#include "core/error_internal.h"
#include "core/file_io.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace tv {
namespace {

// A loader job's answer: the sample, or null and the text the caller makes its last error.
struct LoadResult {
    Sample* sample = nullptr;
    std::string error;
};

constexpr const char* out_of_memory_text = "Out of memory";
constexpr const char* pcm_too_large_text = "PCM sample is too large to convert";

LoadResult wrap_chunk(Mix_Chunk* chunk) {
    if (!chunk) return {nullptr, SDL_GetError()};
    Sample* sample = new (std::nothrow) Sample;
    if (!sample) {
        Mix_FreeChunk(chunk);
        return {nullptr, out_of_memory_text};
    }
    sample->chunk = chunk;
    return {sample, ""};
}

Sample* finish(const LoadResult& result) {
    if (!result.sample) detail::set_error(result.error);
    return result.sample;
}

// The converted PCM as a chunk of its own, which the mixer frees with the chunk.
LoadResult chunk_of(detail::DeviceConversion& conversion) {
    uint64_t length = 0;
    unsigned char* buffer = conversion.release(length);
    if (!buffer) buffer = static_cast<unsigned char*>(SDL_malloc(1));  // a sample of no frames
    if (!buffer) return {nullptr, out_of_memory_text};
    auto* chunk = static_cast<Mix_Chunk*>(SDL_calloc(1, sizeof(Mix_Chunk)));
    if (!chunk) {
        SDL_free(buffer);
        return {nullptr, out_of_memory_text};
    }
    chunk->allocated = 1;
    chunk->abuf = buffer;
    chunk->alen = static_cast<Uint32>(length);
    chunk->volume = MIX_MAX_VOLUME;
    return wrap_chunk(chunk);
}

struct DeviceSpec {
    int rate = 0, channels = 0;
    Uint16 format = 0;
};

bool query_device(DeviceSpec& device) {
    return Mix_QuerySpec(&device.rate, &device.format, &device.channels) != 0;
}

// The device's format, and whether the sound's sample fits it; false with the reason.
bool fits_device(const detail::SoundLayout& layout, DeviceSpec& device, std::string& error) {
    if (!query_device(device)) {
        error = "The audio device is not open";
        return false;
    }
    return detail::sound_fits_device(layout, device.rate, device.format, device.channels, error);
}

// On the worker, under the mixer mutex: converts interleaved PCM of `format` to the device's
// format in pieces, into a chunk of its own, as large as `cap` allows. It reads the caller's
// samples directly: the caller waits for this job.
LoadResult convert_job(const DeviceSpec& device, const void* pcm, uint64_t bytes,
                       SDL_AudioFormat format, int sample_rate, int channels, uint64_t cap) {
    detail::DeviceConversion conversion(device.rate, device.format, device.channels, cap);
    const uint64_t frame = SDL_AUDIO_BITSIZE(format) / 8u * static_cast<uint64_t>(channels);
    std::string error;
    if (!conversion.begin(format, channels, sample_rate, bytes / frame, error) ||
        !conversion.put(static_cast<const unsigned char*>(pcm), bytes, error) ||
        !conversion.finish(error))
        return {nullptr, error};
    return chunk_of(conversion);
}

LoadResult pcm_job(const short* pcm, uint64_t bytes, int sample_rate, int channels) {
    std::lock_guard<std::mutex> lock(audio_detail::mixer_mutex());
    DeviceSpec device;
    if (!query_device(device)) return {nullptr, "The audio device is not open"};
    // Nothing past an int fits a chunk: refused before the caller's samples are read.
    const uint64_t frames = bytes / (2u * static_cast<uint64_t>(channels));
    const uint64_t device_frame =
        SDL_AUDIO_BITSIZE(device.format) / 8u * static_cast<uint64_t>(device.channels);
    if (detail::frames_at_rate(frames, sample_rate, device.rate) >
        static_cast<uint64_t>(INT_MAX) / device_frame)
        return {nullptr, pcm_too_large_text};
    return convert_job(device, pcm, bytes, AUDIO_S16SYS, sample_rate, channels,
                       static_cast<uint64_t>(INT_MAX));
}

// On the worker: a sound file the library decodes itself, at its own rate, converted to the
// device's format as it is decoded. The sample's size from the file's headers is checked first.
LoadResult decoded_job(const unsigned char* data, uint64_t size, const detail::SoundLayout& bound) {
    std::lock_guard<std::mutex> lock(audio_detail::mixer_mutex());
    DeviceSpec device;
    std::string error;
    if (!fits_device(bound, device, error)) return {nullptr, error};
    detail::DeviceConversion conversion(device.rate, device.format, device.channels,
                                        detail::max_sample_bytes);
    if (!detail::decode_sound_to(data, size, conversion, error) || !conversion.finish(error))
        return {nullptr, error};
    if (conversion.input_frames() == 0) return {nullptr, "Empty sound: it decodes to no samples"};
    return chunk_of(conversion);
}

// On the worker: a WAV, decoded by SDL's loader and converted here in pieces (the mixer's
// loader would convert it in one buffer of the converter's multiple of its size).
LoadResult wav_job(const unsigned char* data, uint64_t size, const detail::SoundLayout& layout) {
    std::lock_guard<std::mutex> lock(audio_detail::mixer_mutex());
    DeviceSpec device;
    std::string error;
    if (!fits_device(layout, device, error)) return {nullptr, error};
    SDL_RWops* stream = SDL_RWFromConstMem(data, static_cast<int>(size));
    if (!stream) return {nullptr, SDL_GetError()};
    SDL_AudioSpec spec;
    Uint8* pcm = nullptr;
    Uint32 length = 0;
    if (!SDL_LoadWAV_RW(stream, 1, &spec, &pcm, &length)) return {nullptr, SDL_GetError()};
    std::unique_ptr<Uint8, decltype(&SDL_free)> held(pcm, &SDL_free);
    return convert_job(device, pcm, length, spec.format, spec.freq, spec.channels,
                       detail::max_sample_bytes);
}

}  // namespace

namespace detail {
uint64_t fx_pcm_capacity(uint64_t bytes, int len_mult) {
    if (len_mult < 1 || bytes > static_cast<uint64_t>(INT_MAX)) return 0;
    const uint64_t capacity = bytes * static_cast<uint64_t>(len_mult);
    return capacity > static_cast<uint64_t>(INT_MAX) ? 0 : capacity;
}
}  // namespace detail

namespace {
// Appends the name of the file to a refusal that does not say it yet.
void name_the_file(const std::string& name) {
    if (std::string(last_error()).find(name) == std::string::npos)
        detail::set_error(std::string(last_error()) + ": " + name);
}
}  // namespace

Sample* load_sample(const std::string& path) {
    if (audio_detail::refuse_in_capture_callback()) return nullptr;
    // A missing device is said as such, not blamed on the file.
    if (!detail::fx_begin()) return nullptr;
    try {
        // Read here, once, from the descriptor that was checked: SDL_mixer gets the bytes, not
        // the path, and no worker waits on a FIFO.
        std::vector<unsigned char> bytes;
        std::string reason;
        if (!detail::read_input_file(std::filesystem::u8path(path), detail::max_stream_bytes, bytes,
                                     reason)) {
            detail::set_error("Couldn't open " + path + ": " + reason);
            return nullptr;
        }
        if (bytes.empty()) {
            detail::set_error("Empty sound file: " + path);
            return nullptr;
        }
        Sample* sample = load_sample_from_memory(bytes.data(), bytes.size());
        if (!sample) name_the_file(path);
        return sample;
    } catch (const std::bad_alloc&) {
        detail::set_error(out_of_memory_text);
        return nullptr;
    }
}

Sample* load_sample_from_memory(const unsigned char* data, uint64_t size) {
    if (!data || size < 1 || size > static_cast<uint64_t>(INT_MAX)) return nullptr;
    // The mixer's loaders size their buffers from the headers, and its conversion counts the
    // converted size in an int: both are worked out first, the headers here, the conversion
    // once the device's format is known.
    detail::SoundLayout layout;
    std::string error;
    if (!detail::sound_layout(data, size, layout, error)) {
        detail::set_error(error);
        return nullptr;
    }
    if (!detail::fx_begin()) return nullptr;
    try {
        // The decoder reads the caller's bytes in place: the caller waits for the job.
        if (detail::decoded_here(data, size))
            return finish(
                detail::fx_worker().call([=] { return decoded_job(data, size, layout); }));
        if (!layout.mixer_converts)
            return finish(detail::fx_worker().call([=] { return wav_job(data, size, layout); }));
        return finish(detail::fx_worker().call([data, size, layout] {
            std::lock_guard<std::mutex> lock(audio_detail::mixer_mutex());
            DeviceSpec device;
            std::string refused;
            if (!fits_device(layout, device, refused)) return LoadResult{nullptr, refused};
            SDL_RWops* stream = SDL_RWFromConstMem(data, static_cast<int>(size));
            if (!stream) return LoadResult{nullptr, SDL_GetError()};
            return wrap_chunk(Mix_LoadWAV_RW(stream, 1));
        }));
    } catch (const std::bad_alloc&) {
        detail::set_error(out_of_memory_text);
        return nullptr;
    }
}

Sample* load_sample(const Archive& archive, const std::string& name) {
    if (audio_detail::refuse_in_capture_callback()) return nullptr;
    try {
        // Read as the file of that name; an unreadable member is empty, and refused as such
        // (the archive has said why).
        detail::ArchiveMember member;
        detail::read_archive_member(archive, name, detail::max_sample_bytes, member);
        Sample* sample = load_sample_from_memory(member.bytes.data(), member.bytes.size());
        if (!sample && !member.bytes.empty()) name_the_file(member.shown);
        return sample;
    } catch (const std::bad_alloc&) {
        detail::set_error(out_of_memory_text);
        return nullptr;
    }
}

Sample* create_sample_from_pcm(const short* pcm, uint64_t frames, int sample_rate, int channels) {
    if (!pcm || frames == 0 || sample_rate <= 0 || (channels != 1 && channels != 2)) return nullptr;
    const uint64_t channel_count = static_cast<uint64_t>(channels);
    if (frames > UINT64_MAX / (channel_count * 2)) return nullptr;
    if (!detail::fx_begin()) return nullptr;
    const uint64_t bytes = frames * channel_count * 2;
    if (bytes >= (uint64_t{1} << 32)) return nullptr;
    // Nothing past an int fits the converter, whatever the conversion.
    if (detail::fx_pcm_capacity(bytes, 1) == 0) {
        detail::set_error(pcm_too_large_text);
        return nullptr;
    }
    try {
        return finish(
            detail::fx_worker().call([=] { return pcm_job(pcm, bytes, sample_rate, channels); }));
    } catch (const std::bad_alloc&) {
        detail::set_error(out_of_memory_text);
        return nullptr;
    }
}

void destroy_sample(Sample* sample) {
    if (!sample || audio_detail::refuse_in_capture_callback()) return;
    // With no worker nothing of this module plays the sample: it is freed here, so freeing what
    // outlived the audio shut-down starts neither the worker nor the device again.
    if (!detail::fx_worker().running()) {
        std::lock_guard<std::mutex> lock(audio_detail::mixer_mutex());
        if (sample->chunk) Mix_FreeChunk(sample->chunk);
        delete sample;
        return;
    }
    try {
        detail::fx_worker().call([sample] {
            std::lock_guard<std::mutex> lock(audio_detail::mixer_mutex());
            detail::fx_halt_chunk_voices(sample->chunk);
            if (sample->chunk) Mix_FreeChunk(sample->chunk);
            delete sample;
            return true;
        });
    } catch (const std::bad_alloc&) {
        detail::set_error(out_of_memory_text);
    }
}

}  // namespace tv
