// bitmap_fuzz.cpp: the bitmap loader on arbitrary encoded bytes, with no display open. A ZIP
// input is opened as an archive and each member loaded as the file of its name would be.
#include "core/archive.h"
#include "core/resource.h"

#include "fuzz_scratch.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// A loaded bitmap holds exactly its image, and touching every byte shows a short buffer.
void check(tv::Bitmap* b) {
    if (!b) return;
    const size_t expected = static_cast<size_t>(b->w) * static_cast<size_t>(b->h) * 4;
    if (b->w <= 0 || b->h <= 0 || b->pixels.size() != expected) std::abort();
    unsigned sum = 0;
    for (unsigned char c : b->pixels) sum += c;
    volatile unsigned sink = sum;
    (void)sink;
    tv::destroy_bitmap(b);
}

void load_members(const uint8_t* data, size_t size) {
    if (!tv::fuzz::write_scratch("bitmap", data, size)) return;
    tv::Archive archive;
    if (!archive.open(tv::fuzz::scratch_path("bitmap"))) return;
    for (const std::string& name : archive.entries()) check(tv::load_bitmap(archive, name));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 4 && std::memcmp(data, "PK\3\4", 4) == 0) {
        load_members(data, size);
        return 0;
    }
    check(tv::load_bitmap_from_memory(data, size));
    return 0;
}
