// dds_fuzz.cpp: the DDS reader on arbitrary bytes, decoded on the CPU (no display is open).
#include "assets/dds_internal.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tv::DdsOptions options;
    options.keep_compressed = true;  // without a renderer this falls back, as on a worker
    tv::Bitmap* b = tv::detail::load_dds_from_memory(data, size, "fuzz.dds", options);
    if (!b) return 0;
    // A decoded image was fully present in the input and holds exactly its pixels.
    const uint64_t expected = static_cast<uint64_t>(b->w) * static_cast<uint64_t>(b->h) * 4;
    if (b->w <= 0 || b->h <= 0 || b->pixels.size() != expected) std::abort();
    if (b->pixels.size() > uint64_t{size} * 16) std::abort();
    unsigned sum = 0;
    for (unsigned char c : b->pixels) sum += c;
    volatile unsigned sink = sum;
    (void)sink;
    tv::destroy_bitmap(b);
    return 0;
}
