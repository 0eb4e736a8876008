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
    tv::clear_to_colour(10, 200, 30, 255);
    tv::textout(tv::get_default_monospace_font(), 2, 2, tv::Colour(255, 255, 255, 255), "ok");
    const tv::Colour c = tv::getpixel(tv::screen, 60, 40);
    tv::show_video_bitmap();
    tv::shutdown();
    std::printf("%d %d %d\n", c.r, c.g, c.b);
    return 0;
}
