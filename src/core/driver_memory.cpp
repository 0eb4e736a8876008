// driver_memory.cpp: the C library's heap thresholds under a software rasteriser.
#include "core/driver_memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tv::detail {

namespace {
// Above one frame's scene for tens of thousands of instances at 960 by 720 with 4 samples.
constexpr int kept_bytes = 256 << 20;
// glibc's ceiling for the mmap threshold on 64-bit systems, where its moving threshold stops.
constexpr int mapped_from_bytes = 32 << 20;
}  // namespace

bool malloc_thresholds_set_by_user(const char* tunables, const char* trim_variable,
                                   const char* mmap_variable) {
    if ((trim_variable && *trim_variable) || (mmap_variable && *mmap_variable)) return true;
    return tunables && (std::strstr(tunables, "glibc.malloc.trim_threshold=") ||
                        std::strstr(tunables, "glibc.malloc.mmap_threshold="));
}

void keep_software_rasteriser_memory() {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        if (malloc_thresholds_set_by_user(std::getenv("GLIBC_TUNABLES"),
                                          std::getenv("MALLOC_TRIM_THRESHOLD_"),
                                          std::getenv("MALLOC_MMAP_THRESHOLD_")))
            return;
        mallopt(M_MMAP_THRESHOLD, mapped_from_bytes);
        mallopt(M_TRIM_THRESHOLD, kept_bytes);
    });
#endif
}

}  // namespace tv::detail
