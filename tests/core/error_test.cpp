// error_test.cpp: the per-thread last error.
#include "core/error_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

// Checks that the last error is a single message held per thread: a new one replaces the old, and
// clearing leaves an empty string.
TEST(LastError, KeepsOnlyTheLatestMessageAndClears) {
    tv::detail::set_error("first");
    tv::detail::set_error("second");
    EXPECT_EQ(tv::last_error(), "second");
    tv::clear_error();
    EXPECT_EQ(tv::last_error(), "");
}

TEST(LastError, IsSeparatePerThread) {
    tv::detail::set_error("main thread");
    std::string seen_before, seen_after;
    std::thread worker([&] {
        seen_before = tv::last_error();
        tv::detail::set_error("worker");
        seen_after = tv::last_error();
    });
    // The join must precede the checks, since the worker writes both strings without a lock.
    worker.join();
    EXPECT_EQ(seen_before, "");
    EXPECT_EQ(seen_after, "worker");
    EXPECT_EQ(tv::last_error(), "main thread");
}
