// bitmap_fuzz.cpp: the bitmap loader on arbitrary encoded bytes, with no display open.
#include "core/resource.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tv::Bitmap* b = tv::load_bitmap_from_memory(data, size);
    if (!b) return 0;
    // A loaded bitmap holds exactly its image, and touching every byte shows a short buffer.
    const size_t expected = static_cast<size_t>(b->w) * static_cast<size_t>(b->h) * 4;
    if (b->w <= 0 || b->h <= 0 || b->pixels.size() != expected) std::abort();
    unsigned sum = 0;
    for (unsigned char c : b->pixels) sum += c;
    volatile unsigned sink = sum;
    (void)sink;
    tv::destroy_bitmap(b);
    return 0;
}
