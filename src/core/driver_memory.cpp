// driver_memory.cpp: the software-rasteriser heap tuning, decided once from the renderer's device.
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

HeapTuning decide_heap_tuning(bool software_device, const char* off_variable, const char* tunables,
                              const char* trim_variable, const char* mmap_variable) {
    if (!software_device) return HeapTuning::hardware_device;
    if (off_variable && *off_variable && std::strcmp(off_variable, "0") != 0)
        return HeapTuning::turned_off;
    if (malloc_thresholds_set_by_user(tunables, trim_variable, mmap_variable))
        return HeapTuning::set_by_user;
    return HeapTuning::applied;
}

HeapTuning tune_heap_for_device(bool software_device) {
    const HeapTuning decision = decide_heap_tuning(
        software_device, std::getenv(heap_tuning_off_variable), std::getenv("GLIBC_TUNABLES"),
        std::getenv("MALLOC_TRIM_THRESHOLD_"), std::getenv("MALLOC_MMAP_THRESHOLD_"));
#if defined(__GLIBC__)
    if (decision == HeapTuning::applied) {
        static std::once_flag once;
        std::call_once(once, [] {
            mallopt(M_MMAP_THRESHOLD, mapped_from_bytes);
            mallopt(M_TRIM_THRESHOLD, kept_bytes);
        });
    }
#endif
    return decision;
}

}  // namespace tv::detail
