// window_surface_test.cpp: the plain window surface under every setting of SDL's framebuffer
// hint, and the colour layout test, on the test X server.
#include "platform_support/window_surface.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using tv::platform_support::plain_window_surface;
using tv::platform_support::same_colour_layout;

// SDL looks a hint up in the environment under the hint's own name, so this one string serves
// setenv, SDL_SetHint and SDL_GetHint alike.
constexpr const char* hint = SDL_HINT_FRAMEBUFFER_ACCELERATION;

// A video session of its own per case: SDL picks the kind of window surface once a session.
class X11Session {
public:
    X11Session() {
        // The hint has to be in place before the init below, which is when SDL chooses its video
        // driver.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
        ok = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    }
    ~X11Session() {
        // SDL counts subsystem inits, so only an init that succeeded is paired with a quit.
        if (ok) SDL_QuitSubSystem(SDL_INIT_VIDEO);
        SDL_ResetHint(SDL_HINT_VIDEODRIVER);
    }
    // A copy's destructor would quit the video subsystem a second time for a single init.
    X11Session(const X11Session&) = delete;
    X11Session& operator=(const X11Session&) = delete;
    bool ok = false;
};

TEST(PlainWindowSurface, IsTheWindowSystemsOwnWhateverTheHintAndKeepsTheUsersValue) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test X server";
    struct Case {
        const char* name;
        const char* environment;  // SDL_FRAMEBUFFER_ACCELERATION in the environment, or none
        const char* program;      // the program's own SDL_SetHint, or none
        const char* after;        // what the hint reads afterwards
    };
    // Each row sets at most one source of the hint, and the last column repeats that value, or
    // null where neither is set: a value changed for the call has to be put back.
    const Case cases[] = {
        {"unset", nullptr, nullptr, nullptr},
        {"the program asks for acceleration", nullptr, "1", "1"},
        {"the environment asks for acceleration", "1", nullptr, "1"},
        {"the environment names a renderer", "opengl", nullptr, "opengl"},
        {"the program turns it off", nullptr, "0", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.environment) setenv(hint, c.environment, 1);
        if (c.program) SDL_SetHint(hint, c.program);
        {
            X11Session session;
            ASSERT_TRUE(session.ok) << SDL_GetError();
            SDL_Window* window = SDL_CreateWindow("plain", 0, 0, 64, 48, SDL_WINDOW_HIDDEN);
            ASSERT_NE(window, nullptr) << SDL_GetError();
            SDL_Surface* surface = plain_window_surface(window);
            ASSERT_NE(surface, nullptr) << SDL_GetError();
            EXPECT_NE(surface->pixels, nullptr);
            // An accelerated surface is a renderer of SDL's on the window.
            EXPECT_EQ(SDL_GetRenderer(window), nullptr);
            const char* now = SDL_GetHint(hint);
            if (c.after)
                EXPECT_STREQ(now, c.after);
            else
                EXPECT_EQ(now, nullptr) << now;
            // The surface belongs to the window and goes with it, so it is not freed here.
            SDL_DestroyWindow(window);
        }
        // Both sources are cleared for the next row. An "opengl" left in the environment would win
        // over the last row's SDL_SetHint, and the hint would read "opengl" instead of "0".
        unsetenv(hint);
        SDL_ResetHint(hint);
    }
}

// Runs without a video session, so it needs no X server.
TEST(PlainWindowSurface, NoWindowNoSurface) { EXPECT_EQ(plain_window_surface(nullptr), nullptr); }

TEST(SameColourLayout, OnlyTheSameColourBytesAtTheSamePlaces) {
    struct Case {
        const char* name;
        Uint32 source, target;
        bool same;
    };
    // ARGB8888 and RGB888 both keep red in mask 0x00ff0000 of a 32-bit pixel, so they match
    // although only one has alpha; ABGR8888 keeps red in 0x000000ff and does not. Equal formats
    // are not enough: 565 into 565 is refused, its channels not being whole bytes.
    const Case cases[] = {
        {"BGRA into XRGB", SDL_PIXELFORMAT_ARGB8888, SDL_PIXELFORMAT_RGB888, true},
        {"BGRA into BGRA", SDL_PIXELFORMAT_ARGB8888, SDL_PIXELFORMAT_ARGB8888, true},
        {"RGBA into XBGR", SDL_PIXELFORMAT_ABGR8888, SDL_PIXELFORMAT_BGR888, true},
        {"RGBA into XRGB", SDL_PIXELFORMAT_ABGR8888, SDL_PIXELFORMAT_RGB888, false},
        {"BGRA into three bytes", SDL_PIXELFORMAT_ARGB8888, SDL_PIXELFORMAT_RGB24, false},
        {"BGRA into 565", SDL_PIXELFORMAT_ARGB8888, SDL_PIXELFORMAT_RGB565, false},
        {"565 into 565", SDL_PIXELFORMAT_RGB565, SDL_PIXELFORMAT_RGB565, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SDL_PixelFormat* target = SDL_AllocFormat(c.target);
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(same_colour_layout(c.source, target), c.same);
        SDL_FreeFormat(target);
    }
    // A null target is answered with false.
    EXPECT_FALSE(same_colour_layout(SDL_PIXELFORMAT_ARGB8888, nullptr));
}

}  // namespace
