// fuzz_scratch.h: one scratch file per fuzz process (in memory where /dev/shm exists), for the
// readers that work on files; removed at exit.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tv::fuzz {

inline const std::string& scratch_path(const char* target) {
    static const std::string path = [target] {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::path dir =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path(ec);
        return (dir /
                ("torvak_" + std::string(target) + "_fuzz_" + std::to_string(getpid()) + ".zip"))
            .string();
    }();
    static const bool registered = std::atexit([] { std::remove(path.c_str()); }) == 0;
    (void)registered;
    return path;
}

// The input as the scratch file's whole content; false when it cannot be written.
inline bool write_scratch(const char* target, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(scratch_path(target).c_str(), "wb");
    if (!f) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && written;
}

}  // namespace tv::fuzz
