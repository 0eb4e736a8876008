// zip_fuzz.cpp: the ZIP reader on arbitrary bytes: open, list, and read every member.
#include "core/archive.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {
// The reader works on files, so each input is written to one scratch file per process
// (in memory where /dev/shm exists).
const std::string& scratch_path() {
    static const std::string path = [] {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::path dir =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path(ec);
        return (dir / ("torvak_zip_fuzz_" + std::to_string(getpid()) + ".zip")).string();
    }();
    return path;
}

void remove_scratch() { std::remove(scratch_path().c_str()); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = std::atexit(remove_scratch) == 0;
    (void)registered;
    const std::string& path = scratch_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written) return 0;

    tv::Archive archive;
    if (!archive.open(path)) return 0;
    for (const std::string& name : archive.entries()) {
        if (!archive.contains(name)) std::abort();  // every listed name must be found again
        (void)archive.read(name);
    }
    archive.close();
    return 0;
}
