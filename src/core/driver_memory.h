// driver_memory.h: keeps a software rasteriser's per-frame working memory in the process.
#pragma once

namespace tv::detail {

// Mesa's software rasterisers (llvmpipe, lavapipe) build each frame's binned scene in fresh heap
// blocks and free them when the frame is drawn. glibc then hands the top of the heap back to the
// kernel, and the next frame faults every page in again, which in a frame of many instances costs
// more than the drawing. Once, raises the C library's trim threshold, so that memory stays for
// the next frame, and fixes its mmap threshold at its ceiling (setting one turns off the moving
// threshold, which would leave every block past 128 KiB to a fresh mapping per frame). Leaves
// both alone when the user has set either, and does nothing off glibc.
void keep_software_rasteriser_memory();

// Whether the environment already sets glibc's trim or mmap threshold (GLIBC_TUNABLES,
// MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_), which the library then respects.
bool malloc_thresholds_set_by_user(const char* tunables, const char* trim_variable,
                                   const char* mmap_variable);

}  // namespace tv::detail
