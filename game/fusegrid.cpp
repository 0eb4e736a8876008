// fusegrid.cpp: the game's entry point: command line, start-up, the frame loop and shut-down.
#include "arena.h"
#include "arena_render.h"

#include <torvak.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the program from command line to exit. main parses the game's own options, lets the library
// take the rest, opens the window, creates the 3D objects and sounds, and then loops: events, time
// step, input, update, render, HUD, show. The game record lives in main and is passed by reference
// to every step. Failures before the loop return -1, while the loop falls through to one shut-down
// sequence that releases things before the library itself stops.
struct Options {
    std::vector<char*> forwarded;  // argv[0], then what the game does not consume
    bool autoplay = false;
    std::string shot_path;
    float shot_time = 8.0f;
};

// False, with the reason printed, when an option of the game's own is incomplete or wrong.
bool parse_command_line(int argc, char** argv, Options& o) {
    o.forwarded.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--autoplay") == 0) {
            o.autoplay = true;
        } else if (std::strcmp(a, "--shot") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "fusegrid: --shot needs a file to save the screenshot to\n");
                return false;
            }
            // The next argument is taken as it stands, even if it looks like an option.
            o.shot_path = argv[++i];
        } else if (std::strcmp(a, "--shot-at") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "fusegrid: --shot-at needs a time in seconds\n");
                return false;
            }
            const char* value = argv[++i];
            char* end = nullptr;
            const float seconds = std::strtof(value, &end);
            // Refuses text without a number, trailing characters as in 8s, and inf, nan or a value
            // too large for a float. A negative time passes and means the first frame.
            if (end == value || *end != '\0' || !std::isfinite(seconds)) {
                std::fprintf(stderr, "fusegrid: --shot-at needs a time in seconds, not '%s'\n",
                             value);
                return false;
            }
            o.shot_time = seconds;
        } else {
            o.forwarded.push_back(argv[i]);
        }
    }
    return true;
}

// The caller owns the returned sample and must expect null; destroy_sounds releases it.
tv::Sample* synth(float seconds, tv::Adsr envelope, std::vector<tv::SynthOscillator> oscillators) {
    tv::SynthParams params;
    params.sample_rate = 44100;
    params.channels = 1;
    params.duration_s = seconds;
    params.oscillators = std::move(oscillators);
    params.envelope = envelope;
    params.noise_seed = 0x12345678u;
    return tv::generate_sample(params);
}

// Waveforms of the synthesiser.
constexpr int square = 1;
constexpr int saw = 2;
constexpr int triangle = 3;
constexpr int noise = 4;

void make_sounds(fusegrid::Game& game) {
    game.place_sound =
        synth(0.13f, {0.001f, 0.04f, 0.25f, 0.05f}, {{square, 520, 0.35f, 1.0f, 0.2f}});
    game.explode_sound = synth(0.55f, {0.002f, 0.18f, 0.25f, 0.25f},
                               {{noise, 1, 0.7f, 1.0f, 1.0f}, {saw, 100, 0.45f, 1.0f, 0.08f}});
    game.pickup_sound =
        synth(0.32f, {0.002f, 0.08f, 0.6f, 0.16f},
              {{square, 780, 0.35f, 1.0f, 1.0f}, {triangle, 1170, 0.25f, 1.0f, 1.2f}});
    // One failed sample silences all three. Those that were made are still released, since
    // destroy_sounds tests each pointer and not this flag.
    game.audio_ok = game.place_sound && game.explode_sound && game.pickup_sound;
}

void destroy_sounds(fusegrid::Game& game) {
    // Walks the addresses of the pointers so each can be set to null, which makes a second call
    // harmless.
    for (tv::Sample** s : {&game.place_sound, &game.explode_sound, &game.pickup_sound}) {
        if (*s) tv::destroy_sample(*s);
        *s = nullptr;
    }
    game.audio_ok = false;
}

fusegrid::Input keyboard_input() {
    using K = tv::Event;
    fusegrid::Input in;
    in.left = tv::key_down(K::Left) || tv::key_down(K::A);
    in.right = tv::key_down(K::Right) || tv::key_down(K::D);
    in.up = tv::key_down(K::Up) || tv::key_down(K::W);
    in.down = tv::key_down(K::Down) || tv::key_down(K::S);
    in.bomb = tv::key_down(K::Space) || tv::key_down(K::Z);
    return in;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_command_line(argc, argv, options)) return -1;
    // Has to come before set_gfx_mode, which opens the window with the chosen backend.
    if (!tv::configure_graphics_backend_from_args(static_cast<int>(options.forwarded.size()),
                                                  options.forwarded.data())) {
        return -1;
    }
    if (!tv::set_gfx_mode(1, 960, 720, 0, 0)) {
        std::fprintf(stderr, "fusegrid: %s\n", tv::last_error().c_str());
        return -1;
    }
    tv::set_window_title("fusegrid v1.1");

    tv::Surface3D* surface = tv::create_surface_3d(960, 720, 4);
    tv::Mesh* cube = tv::create_cube_mesh(1.0f, tv::Colour(255, 255, 255, 255));
    tv::Bloom bloom;
    // Evaluated left to right, so bloom is initialised only when the surface and the cube exist.
    if (!surface || !cube || !bloom.initialise()) {
        std::fprintf(stderr,
                     "fusegrid needs 3D surfaces and bloom, which this backend doesn't provide.\n");
        // What was made is released too (null is ignored), so nothing is left behind.
        bloom.shutdown();
        tv::destroy_mesh(cube);
        tv::destroy_surface_3d(surface);
        tv::shutdown();
        return -1;
    }
    bloom.set_threshold(0.22f);
    bloom.set_intensity(2.4f);
    bloom.set_radius(4.2f);

    fusegrid::Game game;
    // A fixed seed makes every run start with the same random sequence.
    game.random.seed(31);
    // Without audio the sample pointers stay null and audio_ok false, and the rules test both
    // before playing anything.
    const bool audio_worker = tv::audio_fx_init();
    if (audio_worker)
        make_sounds(game);
    else  // said once; the game plays on, silent
        std::fprintf(stderr, "fusegrid: running without sound: %s\n", tv::last_error().c_str());
    fusegrid::start_wave(game);
    // Set after start_wave, so the title shows over a finished arena whatever state that call
    // leaves.
    game.state = fusegrid::StateTitle;
    if (options.autoplay) fusegrid::reset_game(game);
    tv::set_fps(60);

    // Lives outside the loop so that its lists keep their capacity from frame to frame.
    fusegrid::ArenaRenderer renderer;
    // Whole milliseconds: a float of milliseconds since start would lose resolution over a day.
    uint64_t previous_ms = tv::time_ms();
    float summed_time = 0.0f;
    int game_over_frames = 0;
    bool running = true;
    int status = 0;
    for (;;) {
        tv::Event event;
        while (tv::poll_event(&event)) {
            // Only clears the flag; the current frame is still updated, drawn and shown before the
            // loop ends.
            if (event.type() == tv::EventQuit) running = false;
            if (event.type() == tv::EventKeyDown) {
                if (event.key() == tv::Event::Escape) running = false;
                // Enter restarts only from the title or after a lost game, so pressing it during
                // play does not throw the game away.
                if ((event.key() == tv::Event::Return || event.key() == tv::Event::KeypadEnter) &&
                    (game.state == fusegrid::StateTitle || game.state == fusegrid::StateGameOver)) {
                    fusegrid::reset_game(game);
                }
            }
            tv::display_handle_event(event);
        }

        const uint64_t now_ms = tv::time_ms();
        // A stall of 200 ms counts as 50 ms, so the player cannot jump through a wall in one long
        // step; the game slows down instead.
        const float dt = std::clamp(static_cast<float>(now_ms - previous_ms) * 0.001f, 0.0f, 0.05f);
        summed_time += dt;

        fusegrid::Input input;
        if (options.autoplay) {
            if (game.state == fusegrid::StateGameOver) {
                // Holds the game-over screen for 120 frames, about two seconds at 60 a second, and
                // restarts on the next one. The count returns to 0 once the state has changed.
                if (++game_over_frames > 120) fusegrid::reset_game(game);
            } else {
                game_over_frames = 0;
            }
            input = fusegrid::autoplay_input(game);
        } else {
            input = keyboard_input();
        }
        fusegrid::update(game, dt, input);

        renderer.render(game, surface, cube, bloom);
        fusegrid::draw_hud(game);

        // Uses the sum of clamped steps, not the clock, so slow frames delay the shot: the default
        // 8 seconds needs about 160 frames or more. The test sits after the HUD, so the text is in
        // the picture.
        if (!options.shot_path.empty() && summed_time >= options.shot_time) {
            if (!tv::save_bitmap(tv::screen, options.shot_path)) {
                std::fprintf(stderr, "fusegrid: could not save screenshot to %s\n",
                             options.shot_path.c_str());
                // The library's reason, which names the file and what went wrong.
                std::fprintf(stderr, "fusegrid: %s\n", tv::last_error().c_str());
                // A failed save still shuts down normally, and the exit code tells a calling
                // script.
                status = 1;
            }
            tv::show_video_bitmap();
            tv::end_frame();
            break;
        }
        tv::show_video_bitmap();
        tv::end_frame();
        if (!running) break;
        // Takes the time read at the start of this frame, so the time spent drawing counts in the
        // next step.
        previous_ms = now_ms;
    }

    // Lets pending drawing finish before the mesh and surface it uses are destroyed.
    tv::wait_for_graphics();
    // The samples go while their worker still runs; stopping it does nothing when none started.
    destroy_sounds(game);
    tv::audio_fx_shutdown();
    bloom.shutdown();
    tv::destroy_mesh(cube);
    tv::destroy_surface_3d(surface);
    tv::shutdown();
    return status;
}
