// driver_memory.h: the software-rasteriser heap tuning, a driver workaround that changes the C
// library's heap settings for the whole process.
#pragma once

namespace tv::detail {

// Mesa's software rasterisers (llvmpipe, lavapipe) build each frame's binned scene in fresh heap
// blocks and free them when the frame is drawn. glibc then hands the top of the heap back to the
// kernel, and the next frame faults every page in again, which in a frame of many instances costs
// more than the drawing. The tuning raises the C library's trim threshold, so that memory stays
// for the next frame, and fixes its mmap threshold at its ceiling (setting one turns off the
// moving threshold, which would leave every block past 128 KiB to a fresh mapping per frame).

// Set to anything but "0" (TORVAK_NO_HEAP_TUNING=1), the environment variable turns it off.
inline constexpr const char heap_tuning_off_variable[] = "TORVAK_NO_HEAP_TUNING";

enum class HeapTuning {
    applied,          // a software device: both thresholds are set
    hardware_device,  // the renderer's device is not a software rasteriser
    turned_off,       // TORVAK_NO_HEAP_TUNING is set
    set_by_user,      // the user set glibc's trim or mmap threshold, which stand as they are
};

// The decision alone, from the device and what the environment holds (each text may be null).
HeapTuning decide_heap_tuning(bool software_device, const char* off_variable, const char* tunables,
                              const char* trim_variable, const char* mmap_variable);

// Decides once a renderer has initialised, from its software-device answer and the environment,
// and sets the thresholds (once per process, and only on glibc) when the decision is to apply.
HeapTuning tune_heap_for_device(bool software_device);

// Whether the environment already sets glibc's trim or mmap threshold (GLIBC_TUNABLES,
// MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_), which the library then respects.
bool malloc_thresholds_set_by_user(const char* tunables, const char* trim_variable,
                                   const char* mmap_variable);

}  // namespace tv::detail
