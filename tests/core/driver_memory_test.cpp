// driver_memory_test.cpp: heap thresholds the user set are left as they are.
#include "core/driver_memory.h"

#include <gtest/gtest.h>

namespace {

TEST(DriverMemory, TheUsersHeapThresholdsAreRespected) {
    struct Case {
        const char* name;
        const char* tunables;
        const char* trim_variable;
        const char* mmap_variable;
        bool set;
    };
    const Case cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, false},
        {"empty variables", "", "", "", false},
        {"other tunables", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0", nullptr,
         nullptr, false},
        {"trim tunable", "glibc.malloc.trim_threshold=1048576", nullptr, nullptr, true},
        {"mmap tunable among others", "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=0",
         nullptr, nullptr, true},
        {"trim variable", nullptr, "4096", nullptr, true},
        {"mmap variable", nullptr, nullptr, "65536", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            tv::detail::malloc_thresholds_set_by_user(c.tunables, c.trim_variable, c.mmap_variable),
            c.set);
    }
}

}  // namespace
