// alloc_counter.h: the program's count of operator new calls, for benchmarks that show steady
// work allocates nothing.
#pragma once

long long allocation_count();
