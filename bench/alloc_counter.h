// alloc_counter.h: the program's count of operator new calls, for benchmarks that show steady
// work allocates nothing, and per-thread counts of the C allocations below the library.
#pragma once

#include <cstdint>

long long allocation_count();

namespace alloc_counter {

struct Counts {
    long long cxx = 0;      // operator new: the library's own (and the program's)
    long long c = 0;        // malloc, calloc, realloc and the aligned forms: drivers, X11, SDL
    long long c_bytes = 0;  // bytes asked for by those
};

// Counts only what the calling thread allocates while counting is on for it. The C counts stay
// 0 in sanitizer builds, whose runtime owns malloc.
void set_counting(bool on);
Counts counts();
bool counts_c_allocations();

}  // namespace alloc_counter
