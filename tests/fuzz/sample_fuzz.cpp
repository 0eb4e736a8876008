// sample_fuzz.cpp: samples from memory in every format the mixer is given, over SDL's dummy
// audio driver.
#include "audio/audio_fx.h"
#include "audio/audio_sample_check.h"

#include <SDL_mixer.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    if (!tv::audio_fx_init()) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tv::Sample* s = tv::load_sample_from_memory(data, size);
    if (!s) return 0;
    // What was let through stays within the cap, and every byte of it can be read.
    if (!s->chunk || s->chunk->alen > tv::detail::max_sample_bytes) std::abort();
    unsigned sum = 0;
    for (Uint32 i = 0; i < s->chunk->alen; ++i) sum += s->chunk->abuf[i];
    volatile unsigned sink = sum;
    (void)sink;
    tv::destroy_sample(s);
    return 0;
}
