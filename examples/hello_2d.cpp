// hello_2d.cpp: a window, a ball moved by the arrow keys, a line of text, a beep, 60 frames a
// second.
#include <torvak.h>

int main(int argc, char** argv) {
    // Only --gl, --vulkan and --d3d12 are accepted here: a program with flags of its own removes
    // them before this call.
    if (!tv::configure_graphics_backend_from_args(argc, argv)) return 1;
    if (!tv::set_gfx_mode(1, 640, 480, 0, 0)) return 1;  // the window, its renderer, the screen
    tv::set_fps(60);

    tv::Bitmap* ball = tv::create_bitmap(32, 32);  // memory pixels, uploaded when first drawn
    tv::circlefill(ball, 16, 16, 15, tv::Colour(255, 200, 40, 255));
    tv::SynthParams beep;
    beep.duration_s = 0.1f;
    beep.oscillators = {{1, 660.0f, 0.3f, 1.0f, 1.0f}};  // a square wave at 660 Hz
    tv::Sample* sound = tv::generate_sample(beep);       // null when there is no audio device

    float x = 304, y = 224;
    for (bool running = true; running;) {
        tv::Event event;
        while (tv::poll_event(&event)) {
            if (event.type() == tv::EventQuit) running = false;
            if (event.type() == tv::EventKeyDown && event.key() == tv::Event::Space)
                tv::play_sample(sound, 255, 128, 0, 0);
            tv::display_handle_event(event);
        }
        x += 4.0f * (tv::key_down(tv::Event::Right) - tv::key_down(tv::Event::Left));
        y += 4.0f * (tv::key_down(tv::Event::Down) - tv::key_down(tv::Event::Up));

        tv::clear_to_colour(tv::screen, tv::Colour(20, 24, 40, 255));
        tv::draw_sprite(ball, x, y);
        tv::gprintf(10, 10, tv::Colour(255, 255, 255, 255), "Arrows move the ball, space beeps");
        tv::show_video_bitmap();  // presents the frame
        tv::end_frame();          // paces to 60 frames a second
    }
    tv::destroy_sample(sound);
    tv::destroy_bitmap(ball);
    tv::shutdown();
    return 0;
}
