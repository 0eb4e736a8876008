// display_test.cpp: opening and closing the display, sizes, window services, clear and present.
#include "display_fixture.h"

#include "core/draw.h"
#include "core/event.h"
#include "core/font.h"
#include "core/gl2d.h"
#include "core/system.h"

#include <SDL_ttf.h>

#include <cstdio>
#include <cstdlib>

namespace {

using tv::test::DisplayFixture;

using DisplayMode = DisplayFixture;

// The tests that measure or draw text with a loaded font read this one file, so they need it
// installed at this path.
const char* const dejavu_sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// SDL ends each poll pass at a sentinel of its own, so a pushed event can take a second call.
bool poll_until(uint32_t type, tv::Event* ev) {
    // The bound turns an event that never comes into a false return instead of an endless loop.
    // Events of other types met on the way are dropped, so a caller that waits for two kinds must
    // ask for them in the order they arrive.
    for (int i = 0; i < 64; ++i)
        if (tv::poll_event(ev) && ev->type() == type) return true;
    return false;
}

// The window is sized; SDL queues the event that says so.
void size_window(int w, int h) { SDL_SetWindowSize(tv::get_window(), w, h); }

// Covers SDL and SDL_ttf as well as the library's own state, so it holds only when no font is
// still open: an open font keeps SDL_ttf running after the display has gone. The checks are
// EXPECT, so one failure does not hide the rest.
void expect_closed() {
    EXPECT_EQ(tv::get_window(), nullptr);
    EXPECT_EQ(tv::detail::active_renderer(), nullptr);
    EXPECT_EQ(tv::screen, nullptr);
    EXPECT_EQ(tv::screen_width(), 0);
    EXPECT_EQ(tv::screen_height(), 0);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_EVERYTHING), 0u);
    EXPECT_EQ(TTF_WasInit(), 0);
}

TEST_F(DisplayMode, OpensWindowedWithRendererAndScreen) {
    ASSERT_TRUE(tv::set_gfx_mode(1, 640, 480, 0, 0)) << tv::last_error();
    // The order matters: the renderer has its say in the window's configuration before the window
    // exists, is initialised once there is a window, and only then gets its first size.
    EXPECT_EQ(script.log,
              (std::vector<std::string>{"configure_window", "initialise", "resize 640x480"}));
    ASSERT_NE(tv::get_window(), nullptr);
    EXPECT_EQ(renderer->window, tv::get_window());
    EXPECT_EQ(tv::detail::active_renderer(), renderer);
    EXPECT_STREQ(SDL_GetWindowTitle(tv::get_window()), "torvak");
    EXPECT_EQ(tv::screen_width(), 640);
    EXPECT_EQ(tv::screen_height(), 480);
    EXPECT_EQ(tv::virtual_screen_width(), 640);
    ASSERT_NE(tv::screen, nullptr);
    EXPECT_EQ(tv::screen->kind, 1);
    EXPECT_EQ(tv::screen->w, 640);
    EXPECT_EQ(tv::screen->h, 480);
    // Both ids stay 0, so the screen bitmap carries a size and a kind but names no texture or
    // framebuffer of its own.
    EXPECT_EQ(tv::screen->texture, 0u);
    EXPECT_EQ(tv::screen->framebuffer, 0u);
    EXPECT_FALSE(tv::is_fullscreen());
    EXPECT_NE(TTF_WasInit(), 0);
    ASSERT_NE(tv::tv_default_monospace_font, nullptr);
    EXPECT_EQ(tv::get_default_monospace_font(), tv::tv_default_monospace_font);
    EXPECT_EQ(TTF_FontLineSkip(tv::tv_default_monospace_font) > 0, true);
    // The display is closed in the test body so that the default font's release can be checked:
    // the pointer must go back to null and the count of open fonts to zero.
    tv::display_shutdown();
    EXPECT_EQ(tv::tv_default_monospace_font, nullptr);
    EXPECT_EQ(tv::detail::ttf_open_fonts(), 0);
}

TEST_F(DisplayMode, LogicalSizeStaysWhileWindowFollowsResizes) {
    // In each case the window goes from 640 by 480 to 1200 by 900 and the back buffer follows it.
    // The reported size follows only when no positive logical size was given: 0 by 0 and -5 by -1
    // both report 1200 by 900, while 320 by 240 stays as it was.
    struct Case {
        const char* name;
        int vw, vh;
        int expect_w, expect_h;  // reported after the window became 1200 by 900
    };
    const Case cases[] = {
        {"no logical size follows the window", 0, 0, 1200, 900},
        {"negative logical size counts as none", -5, -1, 1200, 900},
        {"logical size is kept", 320, 240, 320, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(640, 480, c.vw, c.vh);
        ASSERT_TRUE(tv::acquire_bitmap(tv::screen));  // a read-back of the old size
        size_window(1200, 900);
        tv::Event ev;
        ASSERT_TRUE(poll_until(tv::EventWindowResized, &ev));
        tv::display_handle_event(ev);
        EXPECT_EQ(renderer->back_buffer.width, 1200);
        EXPECT_EQ(renderer->back_buffer.height, 900);
        EXPECT_EQ(tv::screen_width(), c.expect_w);
        EXPECT_EQ(tv::screen_height(), c.expect_h);
        EXPECT_EQ(tv::screen->w, c.expect_w);
        EXPECT_EQ(tv::screen->h, c.expect_h);
        // The read-back taken before the resize must be dropped even when the logical size did not
        // change, as in the 320 by 240 case, because the back buffer behind it was replaced.
        EXPECT_TRUE(tv::screen->pixels.empty());
    }
}

TEST_F(DisplayMode, RenderTargetSizeWinsWhileSet) {
    open(640, 480, 320, 240);
    // Three sizes compete here: the 640 by 480 window, the 320 by 240 logical size and the 64 by
    // 32 target. The target wins for screen_width and screen_height, while virtual_screen_width
    // goes on reporting the logical 320.
    tv::detail::set_render_target_size(64, 32);
    EXPECT_EQ(tv::screen_width(), 64);
    EXPECT_EQ(tv::screen_height(), 32);
    EXPECT_EQ(tv::virtual_screen_width(), 320);
    // Zero by zero means no target. The width then falls back to the logical 320, not to the
    // window's 640.
    tv::detail::set_render_target_size(0, 0);
    EXPECT_EQ(tv::screen_width(), 320);
}

TEST_F(DisplayMode, ResizeFailureOnEventReportsRendererText) {
    open();
    // Set after open, because opening resizes the renderer too and would fail on this error before
    // any event was queued.
    script.resize_error = "swap chain lost";
    size_window(800, 600);
    tv::Event ev;
    ASSERT_TRUE(poll_until(tv::EventWindowResized, &ev));
    tv::display_handle_event(ev);
    EXPECT_EQ(tv::last_error(), "swap chain lost");
    // The screen follows the window all the same.
    EXPECT_EQ(tv::screen_width(), 800);
}

TEST_F(DisplayMode, FailedOpeningUnwindsEverything) {
    struct Case {
        const char* name;
        // Runs once the earlier display is up, so the fault strikes only the second opening. The
        // lambdas capture nothing, which lets them convert to a plain function pointer.
        void (*arrange)(tv::test::Script&);
        const char* error;  // null: SDL's own text, only checked to be present
        // The calls expected from the failed opening alone. They show how far it got and what was
        // undone: a renderer that was made is always deleted, but it is shut down only if
        // initialise was called, even when that call failed.
        std::vector<std::string> log;
    };
    // The cases go in the order of the opening's steps: video start, renderer creation, window
    // creation, initialise, resize. SDL's dummy video driver has no Vulkan support, so asking for
    // a Vulkan window is enough to have the window refused.
    const Case cases[] = {
        {"video driver missing",
         [](tv::test::Script&) { SDL_setenv("SDL_VIDEODRIVER", "no-such-driver", 1); },
         nullptr,
         {}},
        {"backend not built",
         [](tv::test::Script& s) { s.factory_gives_null = true; },
         "Requested graphics backend is not implemented",
         {}},
        {"window refused",
         [](tv::test::Script& s) { s.flags = SDL_WINDOW_VULKAN; },
         nullptr,
         {"configure_window", "deleted"}},
        {"initialise fails",
         [](tv::test::Script& s) { s.initialise_error = "boom"; },
         "boom",
         {"configure_window", "initialise", "shutdown", "deleted"}},
        {"resize fails",
         [](tv::test::Script& s) { s.resize_error = "no swap chain"; },
         "no swap chain",
         {"configure_window", "initialise", "resize 640x480", "shutdown", "deleted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier display is always closed first, whatever happens next.
        script = tv::test::Script{};
        // Needs the fresh script assigned just above: an error left over from the previous case
        // would make this opening fail instead of the one under test.
        open(320, 200);
        c.arrange(script);
        // From here the log holds only what set_gfx_mode causes, which is the closing of the 320
        // by 200 display followed by the failed opening.
        script.log.clear();
        EXPECT_FALSE(tv::set_gfx_mode(1, 640, 480, 0, 0));
        // Undoes the first case's change to the environment before the next round opens a display.
        // The last argument makes SDL overwrite the value already there.
        SDL_setenv("SDL_VIDEODRIVER", "dummy", 1);
        if (c.error)
            EXPECT_EQ(tv::last_error(), c.error);
        else
            EXPECT_FALSE(tv::last_error().empty());
        // The earlier display's renderer went first: wait, shut down, deleted.
        std::vector<std::string> expected = {"wait_idle", "shutdown", "deleted"};
        // For the refused window, the whole log reads wait_idle, shutdown, deleted,
        // configure_window, deleted: three entries for the old renderer and two for the new one.
        expected.insert(expected.end(), c.log.begin(), c.log.end());
        EXPECT_EQ(script.log, expected);
        expect_closed();
    }
}

// Bad arguments are turned down before the open display is touched. This differs from an opening
// that fails later on, which has already closed the earlier display by then.
TEST_F(DisplayMode, InvalidModeLeavesOpenDisplayAlone) {
    struct Case {
        const char* name;
        int mode, w, h;
    };
    const Case cases[] = {
        {"desktop mode with one size given", 2, 0, 600},
        {"mode 3", 3, 640, 480},
        {"mode 0", 0, 640, 480},
        {"windowed without a size", 1, 0, 0},
        {"negative height", 1, 640, -480},
    };
    open();
    tv::detail::Renderer* before = tv::detail::active_renderer();
    // display_shutdown moves the generation on, so an unchanged value at the end shows that none
    // of the refused calls closed and reopened the display behind the same pointer.
    const int generation = tv::detail::display_generation();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(tv::set_gfx_mode(c.mode, c.w, c.h, 0, 0));
        EXPECT_EQ(tv::last_error(), "Invalid graphics mode or dimensions");
        EXPECT_EQ(tv::detail::active_renderer(), before);
        EXPECT_EQ(tv::screen_width(), 640);
    }
    EXPECT_EQ(tv::detail::display_generation(), generation);
    EXPECT_TRUE(script.log.empty());
}

TEST_F(DisplayMode, DesktopModeOpensFullScreenAtDesktopSize) {
    // Both sizes are zero, which asks for the desktop's own size. Giving just one of them, such as
    // 0 by 600, is refused as an invalid mode.
    ASSERT_TRUE(tv::set_gfx_mode(2, 0, 0, 0, 0)) << tv::last_error();
    SDL_DisplayMode dm;
    ASSERT_EQ(SDL_GetDesktopDisplayMode(0, &dm), 0) << SDL_GetError();
    EXPECT_EQ(tv::screen_width(), dm.w);
    EXPECT_EQ(tv::screen_height(), dm.h);
    EXPECT_TRUE(tv::is_fullscreen());
}

TEST_F(DisplayMode, ShutdownTwiceIsHarmless) {
    open();
    const int generation = tv::detail::display_generation();
    tv::display_shutdown();
    EXPECT_EQ(script.log, (std::vector<std::string>{"wait_idle", "shutdown", "deleted"}));
    tv::display_shutdown();
    // The two calls together raise the generation by two although only the first had a display to
    // close. The renderer's log stays at three entries, so nothing is shut down or deleted twice.
    EXPECT_EQ(tv::detail::display_generation(), generation + 2);
    EXPECT_EQ(script.log.size(), 3u);
    expect_closed();
}

TEST_F(DisplayMode, BackendCannotChangeWhileOpen) {
    // The backend has to be picked while no display is open. The refused change further down must
    // leave OpenGL selected as well as return false.
    ASSERT_TRUE(tv::set_graphics_backend(tv::GraphicsBackend::OpenGL));
    open();
    EXPECT_FALSE(tv::set_graphics_backend(tv::GraphicsBackend::Vulkan));
    EXPECT_EQ(tv::last_error(), "Graphics backend cannot change while the display is active");
    EXPECT_EQ(tv::graphics_backend(), tv::GraphicsBackend::OpenGL);
    tv::display_shutdown();
    EXPECT_TRUE(tv::set_graphics_backend(tv::GraphicsBackend::Vulkan));
    EXPECT_EQ(tv::graphics_backend(), tv::GraphicsBackend::Vulkan);
    // The selection is not tied to one display, so the test sets Direct3D12 on its way out instead
    // of leaving Vulkan selected.
    tv::set_graphics_backend(tv::GraphicsBackend::Direct3D12);
}

TEST_F(DisplayMode, FullScreenFollowsTheWindow) {
    open();
    // No event is polled in this test, so the reported size and the back buffer must already match
    // the window when set_fullscreen returns.
    ASSERT_TRUE(tv::set_fullscreen(true)) << SDL_GetError();
    EXPECT_TRUE(tv::is_fullscreen());
    int w = 0, h = 0;
    // The size is read from SDL because the full-screen size depends on the desktop and is not a
    // fixed number here.
    SDL_GetWindowSize(tv::get_window(), &w, &h);
    EXPECT_EQ(tv::screen_width(), w);
    EXPECT_EQ(renderer->back_buffer.width, w);
    EXPECT_EQ(renderer->back_buffer.height, h);
    // Each toggle starts from the current state: full screen, then windowed, then full screen
    // again.
    ASSERT_TRUE(tv::toggle_fullscreen());
    EXPECT_FALSE(tv::is_fullscreen());
    ASSERT_TRUE(tv::toggle_fullscreen());
    EXPECT_TRUE(tv::is_fullscreen());
}

TEST_F(DisplayMode, VsyncIsAskedOfTheRenderer) {
    open();
    EXPECT_TRUE(tv::set_vsync(true));
    EXPECT_TRUE(renderer->vsync);
    EXPECT_FALSE(tv::get_vsync());  // the script says sync is not active
    script.vsync_active = true;
    EXPECT_TRUE(tv::get_vsync());
    // With this entry the renderer refuses the call, and set_vsync must pass the refusal on to its
    // caller.
    renderer->fail.insert("set_vsync");
    EXPECT_FALSE(tv::set_vsync(false));
}

// A plain TEST with a renderer that is not driven by the fixture's script. Its acceptance of
// set_vsync(true) must not be taken as proof that sync is on, so get_vsync still answers false.
TEST(DisplayVsync, RendererWithoutReportSaysOff) {
    tv::test::RecordingRendererScope scope;
    ASSERT_TRUE(tv::set_gfx_mode(1, 64, 64, 0, 0)) << tv::last_error();
    EXPECT_TRUE(tv::set_vsync(true));
    EXPECT_FALSE(tv::get_vsync());
    // Closes the display while scope is still alive, since scope is destroyed at the end of this
    // block.
    tv::display_shutdown();
}

TEST_F(DisplayMode, MouseCursorShownOnlyWhenWanted) {
    open();
    // SDL_QUERY reads the cursor state without changing it, so the checks do not disturb what they
    // measure.
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    tv::hide_mouse();
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    // The wish survives a reopening.
    open();
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    tv::show_mouse();
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
}

// With a cursor bitmap set the system cursor stays hidden, and the bitmap is drawn before each
// present while the mouse is shown.
TEST_F(DisplayMode, SoftwareCursorReplacesTheSystemOne) {
    open();
    tv::Bitmap* arrow = tv::create_bitmap(8, 8);
    ASSERT_NE(arrow, nullptr);
    tv::set_mouse_bitmap(arrow, 1, 1);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    // Wanting the mouse shown is not enough to bring the system cursor back: while a bitmap is
    // set, two pointers would otherwise appear.
    tv::show_mouse();
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    open();  // set_gfx_mode decides afresh
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);

    tv::show_video_bitmap();
    // The test draws nothing itself, so the single submission is the cursor. With present as the
    // last recorded call, the cursor was sent before the frame went out.
    ASSERT_EQ(renderer->submissions.size(), 1u);
    EXPECT_EQ(renderer->calls.back(), "present");
    tv::hide_mouse();
    tv::show_video_bitmap();
    // Still one submission after a second present, so a hidden mouse adds no drawing to the frame.
    EXPECT_EQ(renderer->submissions.size(), 1u);
    EXPECT_EQ(renderer->count_calls("present"), 2);

    tv::show_mouse();
    // The bitmap is detached before it is destroyed below, so the cursor code is not left pointing
    // at a freed bitmap. The mouse was shown again first, which is why the system cursor comes
    // back here.
    tv::set_mouse_bitmap(nullptr, 0, 0);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    tv::destroy_bitmap(arrow);
}

TEST_F(DisplayMode, ClearAndPresentReachTheRenderer) {
    open(8, 4);
    tv::clear_to_colour(255, 128, 0, 255);
    // The first four bytes are one pixel in red, green, blue, alpha order. They are read without a
    // flush or a present, so the clear must have reached the back buffer at once.
    const std::vector<uint8_t> px(renderer->back_buffer.rgba.begin(),
                                  renderer->back_buffer.rgba.begin() + 4);
    EXPECT_EQ(px, (std::vector<uint8_t>{255, 128, 0, 255}));
    tv::show_video_bitmap();
    EXPECT_EQ(renderer->count_calls("present"), 1);
    tv::wait_for_graphics();
    EXPECT_EQ(script.log, (std::vector<std::string>{"wait_idle"}));
}

TEST_F(DisplayMode, RestoringTheViewportIsForOpenGLOnly) {
    for (tv::GraphicsBackend b : {tv::GraphicsBackend::OpenGL, tv::GraphicsBackend::Vulkan}) {
        SCOPED_TRACE(static_cast<int>(b));
        // The backend cannot change while a display is open, so each round closes the one left by
        // the round before.
        tv::display_shutdown();
        ASSERT_TRUE(tv::set_graphics_backend(b));
        open(100, 50);
        tv::restore_window_viewport();
        const bool gl = b == tv::GraphicsBackend::OpenGL;
        // Under OpenGL the viewport is restored by resizing the renderer to the window's current
        // 100 by 50. Under Vulkan the renderer must see no logged call.
        EXPECT_EQ(script.log,
                  gl ? std::vector<std::string>{"resize 100x50"} : std::vector<std::string>{});
    }
    tv::display_shutdown();
    tv::set_graphics_backend(tv::GraphicsBackend::Direct3D12);
}

TEST_F(DisplayMode, WindowIconFromABitmapOrAFile) {
    open();
    tv::Bitmap* icon = tv::create_bitmap(16, 16);
    ASSERT_NE(icon, nullptr);
    tv::putpixel(icon, 3, 3, tv::Colour(200, 100, 0, 255));
    // Two bitmaps that must be refused as icons: one with no size at all, and one sized 4 by 4 but
    // marked as compressed.
    tv::Bitmap empty;
    tv::Bitmap compressed;
    compressed.w = compressed.h = 4;
    compressed.compressed = 1;
    const std::string png = testing::TempDir() + "display_icon_test.png";
    ASSERT_TRUE(tv::save_bitmap(icon, png)) << tv::last_error();

    struct Case {
        const char* name;
        bool (*set)(tv::Bitmap* icon, const std::string& png);
        bool ok;
    };
    const Case cases[] = {
        {"memory bitmap", [](tv::Bitmap* b, const std::string&) { return tv::set_window_icon(b); },
         true},
        {"PNG file",
         [](tv::Bitmap*, const std::string& p) { return tv::set_window_icon(p.c_str()); }, true},
        {"null bitmap",
         [](tv::Bitmap*, const std::string&) {
             // The cast selects the overload. A bare nullptr would fit both the bitmap and the
             // path version and would not compile.
             return tv::set_window_icon(static_cast<tv::Bitmap*>(nullptr));
         },
         false},
        {"null path",
         [](tv::Bitmap*, const std::string&) {
             return tv::set_window_icon(static_cast<const char*>(nullptr));
         },
         false},
        {"missing file",
         [](tv::Bitmap*, const std::string& p) {
             // The temporary string lives until the end of the full expression, so the pointer
             // stays valid for the length of the call.
             return tv::set_window_icon((p + ".missing").c_str());
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set(icon, png), c.ok);
    }
    EXPECT_FALSE(tv::set_window_icon(&empty));
    EXPECT_FALSE(tv::set_window_icon(&compressed));
    EXPECT_EQ(icon->pixels_dirty, 0) << "released after use: the texture is current";
    tv::display_shutdown();
    // The same bitmap and file that were accepted above are refused now, so the missing window is
    // the only difference.
    EXPECT_FALSE(tv::set_window_icon(icon));
    EXPECT_FALSE(tv::set_window_icon(png.c_str()));
    tv::destroy_bitmap(icon);
    std::remove(png.c_str());
}

// A plain TEST that closes the display first, so it does not depend on what ran before it. The
// calls at the end return nothing to check: they pass by returning without a crash.
TEST(DisplayClosed, ServicesDoNothingWithoutAWindow) {
    tv::display_shutdown();
    // Empties the error text so that the message checked next can only come from clear_to_colour.
    tv::clear_error();
    tv::clear_to_colour(1, 2, 3, 4);
    EXPECT_EQ(tv::last_error(), "No active renderer is available to clear the display");
    EXPECT_FALSE(tv::set_fullscreen(true));
    EXPECT_FALSE(tv::toggle_fullscreen());
    EXPECT_FALSE(tv::is_fullscreen());
    EXPECT_FALSE(tv::set_vsync(true));
    EXPECT_FALSE(tv::get_vsync());
    EXPECT_EQ(tv::get_gl_context(), nullptr);
    EXPECT_EQ(tv::get_window(), nullptr);
    tv::set_window_title("nothing to name");
    tv::reset_window_icon();
    tv::show_video_bitmap();
    tv::wait_for_graphics();
    tv::restore_window_viewport();
}

// A font opened while one display was open must still work under the next: SDL_ttf stays up while
// any font is open, and goes once the last one closes with no display open.
TEST_F(DisplayMode, FontsOutliveTheDisplay) {
    open();
    TTF_Font* font = tv::open_font(dejavu_sans, 12);
    ASSERT_NE(font, nullptr) << tv::last_error();
    int w0 = 0, h0 = 0;
    ASSERT_EQ(TTF_SizeUTF8(font, "fusegrid", &w0, &h0), 0);

    tv::display_shutdown();
    // The display has gone but font is still open, and that alone must keep SDL_ttf initialised.
    EXPECT_NE(TTF_WasInit(), 0);
    open();
    int w1 = 0, h1 = 0;
    ASSERT_EQ(TTF_SizeUTF8(font, "fusegrid", &w1, &h1), 0);
    EXPECT_EQ(w1, w0);
    // Measuring may need less of the font than drawing does, so the text is rendered too, through
    // the same pointer that was opened under the first display.
    SDL_Surface* s = TTF_RenderUTF8_Blended(font, "fusegrid", SDL_Color{255, 255, 255, 255});
    ASSERT_NE(s, nullptr);
    SDL_FreeSurface(s);
    tv::display_shutdown();

    // This is the last open font and no display is left, so closing it must bring SDL_ttf down.
    tv::close_font(font);
    EXPECT_EQ(TTF_WasInit(), 0);
}

// GPU ids die with the display: a font's atlas from an earlier display must be rebuilt, never
// drawn with or destroyed under the new renderer, where the same id may name another texture.
TEST_F(DisplayMode, FontAtlasIsRebuiltAfterReopening) {
    open();
    TTF_Font* font = tv::open_font(dejavu_sans, 14);
    ASSERT_NE(font, nullptr) << tv::last_error();
    tv::textout(font, 10, 10, tv::Colour(255, 255, 255), "fuse");
    // Text is batched, so the flush is needed before the renderer has a submission whose texture
    // can be read.
    tv::detail::gl2d_flush();
    ASSERT_FALSE(renderer->submissions.empty());
    const uint32_t first_atlas = renderer->submissions.back().texture;
    EXPECT_NE(first_atlas, 0u);

    tv::display_shutdown();
    open();
    // The default font's atlas takes the new renderer's first id, the one the old atlas had.
    tv::textout(tv::tv_default_monospace_font, 10, 40, tv::Colour(255, 255, 255), "grid");
    tv::detail::gl2d_flush();
    ASSERT_FALSE(renderer->submissions.empty());
    const uint32_t default_atlas = renderer->submissions.back().texture;
    // This is the condition the test rests on: the new renderer really did hand out the old id
    // again. Without that clash, drawing with a stale id would not pick up another font's texture.
    EXPECT_EQ(default_atlas, first_atlas);

    tv::textout(font, 10, 10, tv::Colour(255, 255, 255), "fuse");
    tv::detail::gl2d_flush();
    const uint32_t new_atlas = renderer->submissions.back().texture;
    // Had the font kept its old id, it would now be drawing from the default font's atlas and the
    // two ids would be equal.
    EXPECT_NE(new_atlas, default_atlas);
    EXPECT_EQ(renderer->textures.count(new_atlas), 1u);

    tv::close_font(font);
    EXPECT_EQ(renderer->textures.count(new_atlas), 0u);
    EXPECT_EQ(renderer->textures.count(default_atlas), 1u);
    // Exactly one destroy, for the rebuilt atlas. A second would mean the font also gave up its
    // old id, which in this renderer belongs to the default font.
    EXPECT_EQ(renderer->count_calls("destroy_texture"), 1);
}

TEST_F(DisplayMode, FontOpenedBeforeTheDisplayOutlivesIt) {
    // With no display open yet, open_font must start SDL_ttf itself. Opening and closing a display
    // afterwards must not take that away from the font.
    TTF_Font* font = tv::open_font(dejavu_sans, 12);
    ASSERT_NE(font, nullptr) << tv::last_error();
    open();
    tv::display_shutdown();
    int w = 0, h = 0;
    EXPECT_EQ(TTF_SizeUTF8(font, "bomb", &w, &h), 0);
    EXPECT_GT(w, 0);
    tv::close_font(font);
    EXPECT_EQ(TTF_WasInit(), 0);
}

TEST_F(DisplayMode, FontClosedWhileOpenLeavesTheDefaultFontWorking) {
    open();
    tv::close_font(tv::open_font(dejavu_sans, 20));
    // The display needs SDL_ttf for its default font, so closing the only other font must not
    // bring it down. It goes once the display closes as well.
    EXPECT_NE(TTF_WasInit(), 0);
    int w = 0, h = 0;
    EXPECT_EQ(TTF_SizeUTF8(tv::tv_default_monospace_font, "bomb", &w, &h), 0);
    tv::display_shutdown();
    EXPECT_EQ(TTF_WasInit(), 0);
}

}  // namespace

namespace {
// A program may run SDL_ttf itself, with fonts of its own: the library's fonts, display and
// shut-down undo only the library's own initialisation, so the program's font stays usable.
TEST_F(DisplayMode, CallersOwnSdlTtfOutlivesTheLibrarysFonts) {
    enum class Way { font_only, font_and_display, library_shutdown };
    const struct Case {
        const char* name;
        Way way;
    } cases[] = {
        {"a font opened and closed with no display", Way::font_only},
        {"a font opened and closed under a display", Way::font_and_display},
        {"a font left to tv::shutdown", Way::library_shutdown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stands for the program's own initialisation. SDL_ttf counts its initialisations, so the
        // library's come on top of this one.
        ASSERT_EQ(TTF_Init(), 0) << TTF_GetError();
        TTF_Font* own = TTF_OpenFont(dejavu_sans, 16);
        ASSERT_NE(own, nullptr) << TTF_GetError();

        if (c.way == Way::font_and_display) open();
        TTF_Font* mine = tv::open_font(dejavu_sans, 12);
        ASSERT_NE(mine, nullptr) << tv::last_error();
        if (c.way == Way::library_shutdown) {
            // Here mine is left for tv::shutdown to deal with, so it is neither closed nor used
            // again afterwards.
            tv::shutdown();
        } else {
            tv::close_font(mine);
            if (c.way == Way::font_and_display) tv::display_shutdown();
        }

        // TTF_WasInit returns the count, so the exact 1 matters: 0 would mean the library undid
        // the program's initialisation too, and 2 that it left one of its own behind.
        EXPECT_EQ(TTF_WasInit(), 1);
        int w = 0, h = 0;
        EXPECT_EQ(TTF_SizeUTF8(own, "still mine", &w, &h), 0);
        EXPECT_GT(w, 0);
        SDL_Surface* s = TTF_RenderUTF8_Blended(own, "still mine", SDL_Color{255, 255, 255, 255});
        EXPECT_NE(s, nullptr);
        SDL_FreeSurface(s);
        // The font is closed while SDL_ttf is still running. TTF_Quit then takes the count from 1
        // to 0, so the next case starts from nothing.
        TTF_CloseFont(own);
        TTF_Quit();
        EXPECT_EQ(TTF_WasInit(), 0);
    }
}
}  // namespace
