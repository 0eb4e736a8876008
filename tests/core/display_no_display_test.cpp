// display_no_display_test.cpp: without an X display SDL falls back to its offscreen driver, and
// set_gfx_mode refuses it on every backend. Run with DISPLAY and WAYLAND_DISPLAY unset.
#include "core/display_internal.h"
#include "core/error_internal.h"
#include "core/renderer.h"
#include "core/x_display.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

class NoDisplay : public ::testing::Test {
protected:
    // The test main's dummy driver is a driver asked for: exactly what this test must not set.
    void SetUp() override { unsetenv("SDL_VIDEODRIVER"); }
    void TearDown() override {
        tv::display_shutdown();
        unsetenv("SDL_VIDEODRIVER");
    }
};

TEST_F(NoDisplay, SetGfxModeFailsOnEveryBackend) {
    ASSERT_EQ(std::getenv("DISPLAY"), nullptr) << "run with DISPLAY unset";
    const struct Case {
        const char* name;
        tv::GraphicsBackend backend;
    } cases[] = {
        {"OpenGL", tv::GraphicsBackend::OpenGL},
        {"Vulkan", tv::GraphicsBackend::Vulkan},
        {"Direct3D 12", tv::GraphicsBackend::Direct3D12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(tv::set_graphics_backend(c.backend)) << tv::last_error();
        tv::detail::set_error("");
        EXPECT_FALSE(tv::set_gfx_mode(1, 320, 240, 0, 0));
        EXPECT_NE(tv::last_error().find("No display is available"), std::string::npos)
            << tv::last_error();
        EXPECT_EQ(tv::get_window(), nullptr);
        EXPECT_EQ(tv::detail::active_renderer(), nullptr);
        EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    }
}

// The message says which X display SDL could not reach and what connecting to it said, so a
// server that is missing or restarting is told from one that was never named.
TEST_F(NoDisplay, MessageNamesTheDisplayNotReached) {
    // A display number with no server: no socket file, and nothing in the abstract namespace
    // (a connection there is refused like one to a missing file).
    int number = 6543;
    struct stat st;
    while (stat(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), &st) == 0) ++number;
    const std::string dead = ":" + std::to_string(number);
    const struct Case {
        const char* name;
        std::string display;  // empty: unset
        std::string said;
    } cases[] = {
        {"unset", "", "offscreen video driver; DISPLAY is not set)"},
        {"no server", dead,
         "offscreen video driver; the X display '" + dead + "' (DISPLAY) could not be reached: "},
        {"screen given", dead + ".0", "the X display '" + dead + ".0' (DISPLAY) could not be "},
    };
    ASSERT_TRUE(tv::set_graphics_backend(tv::GraphicsBackend::OpenGL)) << tv::last_error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.display.empty())
            setenv("DISPLAY", c.display.c_str(), 1);
        else
            unsetenv("DISPLAY");
        tv::detail::set_error("");
        EXPECT_FALSE(tv::set_gfx_mode(1, 320, 240, 0, 0));
        EXPECT_NE(tv::last_error().find(c.said), std::string::npos) << tv::last_error();
    }
    unsetenv("DISPLAY");
    EXPECT_EQ(tv::detail::describe_x_display("nowhere"),
              "the X display 'nowhere' (DISPLAY) is not of the form host:number");
}

TEST_F(NoDisplay, ADriverAskedForIsTried) {
    // The dummy driver opens no OpenGL window: SDL's own refusal, not the library's.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(tv::set_graphics_backend(tv::GraphicsBackend::OpenGL));
    tv::detail::set_error("");
    EXPECT_FALSE(tv::set_gfx_mode(1, 320, 240, 0, 0));
    EXPECT_EQ(tv::last_error().find("No display is available"), std::string::npos)
        << tv::last_error();
    EXPECT_FALSE(tv::last_error().empty());
}

}  // namespace
