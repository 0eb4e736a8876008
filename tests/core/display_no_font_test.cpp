// display_no_font_test.cpp: a machine without a monospace font cannot open a display. A program of
// its own: the monospace search runs once per process.
#include "core/font_internal.h"
#include "display_fixture.h"

#include <SDL_ttf.h>

namespace {

using DisplayWithoutFont = tv::test::DisplayFixture;

TEST_F(DisplayWithoutFont, OpeningFailsAndUnwinds) {
    tv::detail::set_font_candidates_override(
        [](const char*) { return std::vector<std::filesystem::path>{}; });
    EXPECT_FALSE(tv::set_gfx_mode(1, 640, 480, 0, 0));
    tv::detail::set_font_candidates_override(nullptr);
    EXPECT_EQ(tv::last_error(), "Unable to load the default monospace font");
    EXPECT_EQ(script.log,
              (std::vector<std::string>{"configure_window", "initialise", "resize 640x480",
                                        "wait_idle", "shutdown", "deleted"}));
    EXPECT_EQ(tv::get_window(), nullptr);
    EXPECT_EQ(tv::screen, nullptr);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_EVERYTHING), 0u);
    EXPECT_EQ(TTF_WasInit(), 0);
}

}  // namespace
