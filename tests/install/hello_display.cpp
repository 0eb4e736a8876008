// hello_display.cpp: an outside program that opens a display on OpenGL with the installed
// library, so it needs the installed shaders and fonts.
#include <torvak.h>

#include <cstdio>

int main() {
    char program[] = "hello_display";
    char gl[] = "--gl";
    char* args[] = {program, gl};
    if (!tv::configure_graphics_backend_from_args(2, args)) return 1;
    if (!tv::set_gfx_mode(1, 64, 48, 0, 0)) {
        std::printf("set_gfx_mode failed: %s\n", tv::last_error().c_str());
        return 1;
    }
    // A clear, then a rectangle through the 2D batch, which needs the installed shaders.
    tv::clear_to_colour(10, 200, 30, 255);
    tv::rectfill(tv::screen, 40, 30, 60, 45, tv::Colour(200, 20, 250, 255));
    tv::textout(tv::get_default_monospace_font(), 2, 2, tv::Colour(255, 255, 255, 255), "ok");
    const tv::Colour clear = tv::getpixel(tv::screen, 20, 40);
    const tv::Colour drawn = tv::getpixel(tv::screen, 50, 40);
    tv::show_video_bitmap();
    tv::shutdown();
    std::printf("%d %d %d / %d %d %d\n", clear.r, clear.g, clear.b, drawn.r, drawn.g, drawn.b);
    return 0;
}
