// bitmap_fuzz.cpp: the bitmap loader on arbitrary encoded bytes, with no display open. A ZIP
// input is opened as an archive and each member loaded as the file of its name would be.
#include "core/archive.h"
#include "core/resource.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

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

// The archive reader works on files: one scratch file per process, in memory where it can.
const std::string& scratch_path() {
    static const std::string path = [] {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::path dir =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path(ec);
        return (dir / ("torvak_bitmap_fuzz_" + std::to_string(getpid()) + ".zip")).string();
    }();
    return path;
}

void remove_scratch() { std::remove(scratch_path().c_str()); }

void load_members(const uint8_t* data, size_t size) {
    static const bool registered = std::atexit(remove_scratch) == 0;
    (void)registered;
    std::FILE* f = std::fopen(scratch_path().c_str(), "wb");
    if (!f) return;
    const bool written = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written) return;
    tv::Archive archive;
    if (!archive.open(scratch_path())) return;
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
