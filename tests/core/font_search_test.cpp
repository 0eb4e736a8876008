// font_search_test.cpp: the monospace search runs once per process and keeps even an empty
// result. A program of its own, so nothing else has searched before.
#include "core/error_internal.h"
#include "core/font.h"
#include "core/font_internal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

TEST(MonospaceSearch, KeepsAFailedSearchForTheProcess) {
    const fs::path dir =
        fs::temp_directory_path() / ("torvak_mono_search_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path candidate = dir / "DejaVuSansMono.ttf";
    tv::detail::set_font_candidates_override(
        [candidate](const char*) { return std::vector<fs::path>{candidate}; });

    tv::detail::set_error("before");
    EXPECT_EQ(tv::open_monospace_font(12), nullptr);
    EXPECT_EQ(tv::last_error(), "before");

    // The font arrives afterwards: a fresh search would find it, the cached one does not.
    fs::copy_file("assets/fonts/DejaVuSansMono.ttf", candidate);
    EXPECT_TRUE(tv::load_font().has_value());
    EXPECT_EQ(tv::open_monospace_font(12), nullptr);
    EXPECT_EQ(tv::last_error(), "before");

    tv::detail::set_font_candidates_override(nullptr);
    EXPECT_EQ(tv::open_monospace_font(12), nullptr);
    fs::remove_all(dir);
}
