// alloc_counter.cpp: replaces the global operator new, and outside sanitizer builds the C
// allocation functions, to count allocations. In a file of its own so that no caller sees the
// replacements inline.
#include "alloc_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TV_COUNT_C_ALLOCATIONS 0
#else
#define TV_COUNT_C_ALLOCATIONS 1
#endif

// GCC pairs the replaced operators with malloc and free by name and warns; they do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<long long> allocations{0};
thread_local bool counting = false;
thread_local alloc_counter::Counts thread_counts;
}  // namespace

#if TV_COUNT_C_ALLOCATIONS
// glibc's own entry points, under the names it exports for programs that wrap malloc.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

static void count_c(size_t n) {
    if (!counting) return;
    ++thread_counts.c;
    thread_counts.c_bytes += static_cast<long long>(n);
}

void* malloc(size_t n) {
    count_c(n);
    return __libc_malloc(n);
}
void* calloc(size_t k, size_t n) {
    count_c(k * n);
    return __libc_calloc(k, n);
}
void* realloc(void* p, size_t n) {
    count_c(n);
    return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
    count_c(n);
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
    count_c(n);
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    count_c(n);
    void* p = __libc_memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

namespace {
void* raw_allocate(std::size_t n) {
#if TV_COUNT_C_ALLOCATIONS
    return __libc_malloc(n ? n : 1);  // counted once, as C++
#else
    return std::malloc(n ? n : 1);
#endif
}
void count_cxx() {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (counting) ++thread_counts.cxx;
}
}  // namespace

long long allocation_count() { return allocations.load(std::memory_order_relaxed); }

namespace alloc_counter {
void set_counting(bool on) { counting = on; }
Counts counts() { return thread_counts; }
bool counts_c_allocations() { return TV_COUNT_C_ALLOCATIONS != 0; }
}  // namespace alloc_counter

void* operator new(std::size_t n) {
    count_cxx();
    if (void* p = raw_allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    count_cxx();
    return raw_allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
