// driver_memory_test.cpp: the software-rasteriser heap tuning: when it applies, its switch, and
// heap thresholds the user set are left as they are.
#include "core/driver_memory.h"

#include <gtest/gtest.h>

namespace {

// Runs tables of cases through two pure decisions: whether the user already chose malloc
// thresholds, and what the heap tuning does for a device. Settings arrive as plain string
// arguments, null standing for an unset variable, so no case has to alter the process environment.
TEST(DriverMemory, TheUsersHeapThresholdsAreRespected) {
    struct Case {
        const char* name;
        const char* tunables;
        const char* trim_variable;
        const char* mmap_variable;
        bool set;
    };
    // Only a trim or mmap threshold counts, whatever its value: mmap_threshold=0 behind another
    // tunable gives true, while arena_max=2 with tcache_count=0 gives false. An empty string
    // counts as unset.
    const Case cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, false},
        {"empty variables", "", "", "", false},
        {"other tunables", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0", nullptr, nullptr,
         false},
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

TEST(DriverMemory, HeapTuningAppliesToSoftwareDevicesUnlessTurnedOff) {
    using tv::detail::HeapTuning;
    struct Case {
        const char* name;
        bool software;
        const char* off;
        const char* tunables;
        const char* trim;
        HeapTuning expected;
    };
    // Rows that meet two conditions fix the order of the checks: the device kind comes first, then
    // the switch, then the user's settings. A hardware device with the switch at "1" gives
    // hardware_device, and a software device with "1" and a trim value of "4096" gives turned_off.
    const Case cases[] = {
        {"software device", true, nullptr, nullptr, nullptr, HeapTuning::applied},
        {"hardware device", false, nullptr, nullptr, nullptr, HeapTuning::hardware_device},
        {"hardware device, switch set", false, "1", nullptr, nullptr, HeapTuning::hardware_device},
        {"turned off", true, "1", nullptr, nullptr, HeapTuning::turned_off},
        {"turned off with any other value", true, "yes", nullptr, nullptr, HeapTuning::turned_off},
        {"0 leaves it on", true, "0", nullptr, nullptr, HeapTuning::applied},
        {"empty leaves it on", true, "", nullptr, nullptr, HeapTuning::applied},
        {"the user's tunable", true, nullptr, "glibc.malloc.mmap_threshold=65536", nullptr,
         HeapTuning::set_by_user},
        {"the user's variable", true, nullptr, nullptr, "4096", HeapTuning::set_by_user},
        {"turned off beats the user's settings", true, "1", nullptr, "4096",
         HeapTuning::turned_off},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mmap variable stays null here, as the table above covers it.
        EXPECT_EQ(tv::detail::decide_heap_tuning(c.software, c.off, c.tunables, c.trim, nullptr),
                  c.expected);
    }
    EXPECT_STREQ(tv::detail::heap_tuning_off_variable, "TORVAK_NO_HEAP_TUNING");
}

}  // namespace
