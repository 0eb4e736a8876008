// loader_guard_test.cpp: whatever a load throws becomes the last error and an empty result.
#include "core/loader_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Each throwing loader runs through guarded_load twice, once returning a pointer and once a bool,
// so the empty result is checked for both types. This struct does not derive from std::exception,
// so only a catch-all handler can stop it.
struct NotAnException {};

TEST(LoaderGuard, EveryThrowBecomesTheLastError) {
    struct Case {
        const char* name;
        void (*load)();
        const char* error;
    };
    // Reserving beyond max_size throws std::length_error, not std::bad_alloc, yet it must give the
    // same message instead of its own what() text.
    const Case cases[] = {
        {"allocation", [] { throw std::bad_alloc(); }, "Out of memory"},
        {"a container past its largest size",
         [] { std::vector<int>().reserve(std::vector<int>().max_size() + 1); }, "Out of memory"},
        {"a standard exception", [] { throw std::runtime_error("bad model"); }, "bad model"},
        {"anything else", [] { throw NotAnException(); }, "Unknown failure while loading"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two neighbouring rows expect the same text, so a message left by the first could
        // otherwise pass for the second.
        tv::clear_error();
        int* const model = tv::detail::guarded_load([&]() -> int* {
            c.load();
            return new int(1);
        });
        EXPECT_EQ(model, nullptr);
        EXPECT_EQ(tv::last_error(), c.error);
        EXPECT_FALSE(tv::detail::guarded_load([&]() -> bool {
            c.load();
            return true;
        }));
    }
}

TEST(LoaderGuard, PassesResultsThrough) {
    tv::clear_error();
    int value = 7;
    EXPECT_EQ(tv::detail::guarded_load([&]() -> int* { return &value; }), &value);
    EXPECT_TRUE(tv::detail::guarded_load([] { return true; }));
    EXPECT_EQ(tv::last_error(), "");
}

}  // namespace
