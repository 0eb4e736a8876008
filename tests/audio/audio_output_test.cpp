// audio_output_test.cpp: what the device actually plays, written to a file by SDL's disk driver.
#include "audio/audio_fx.h"

#include "audio/audio_synth.h"
#include "audio_test_util.h"
#include "core/error.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using audio_test::wait_until;

namespace {

// These tests play generated sounds through the real mixer and check the frames that reached the
// output. The fixture points SDL at its disk driver before audio starts, so the device writes its
// output to a raw file instead of a sound card. Each test plays its sounds one at a time with
// play_to_the_end, then calls played, which closes the device and returns the file as stereo
// frames to count or measure. Nothing can be played after that call, because the device is gone.
class AudioOutput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "the driver is chosen when audio starts";
        const char* driver = std::getenv("SDL_AUDIODRIVER");
        previous_driver = driver ? driver : "";
        const char* out = std::getenv("TORVAK_TEST_OUTPUT");
        // The process id keeps test processes that run at the same time from writing to one file.
        file = fs::path(out ? out : fs::temp_directory_path().string()) /
               ("audio-output-" + std::to_string(getpid()) + ".raw");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
        ASSERT_TRUE(tv::audio_fx_init()) << tv::last_error();
    }
    void TearDown() override {
        tv::audio_fx_shutdown();
        if (previous_driver.empty())
            unsetenv("SDL_AUDIODRIVER");
        else
            setenv("SDL_AUDIODRIVER", previous_driver.c_str(), 1);
        std::error_code ec;
        fs::remove(file, ec);
    }

    // Closes the device and reads back everything it played, as interleaved stereo frames.
    std::vector<std::pair<short, short>> played() {
        // Shutting down first ends the writing, so the file is complete when it is read. TearDown
        // shuts down again, so a second shutdown has to be harmless.
        tv::audio_fx_shutdown();
        std::ifstream in(file, std::ios::binary);
        std::vector<std::pair<short, short>> frames;
        short lr[2];
        while (in.read(reinterpret_cast<char*>(lr), sizeof lr)) frames.emplace_back(lr[0], lr[1]);
        return frames;
    }

    void play_to_the_end(tv::Sample* sample, int volume, int pan) {
        const uint64_t voice = tv::play_sample(sample, volume, pan, 0, 0);
        ASSERT_NE(voice, 0u);
        // Waiting for the voice to end keeps two sounds from overlapping, which would add their
        // samples together and spoil the frame counts.
        ASSERT_TRUE(wait_until([&] { return !tv::voice_is_playing(voice); }));
    }

    fs::path file;
    std::string previous_driver;
};

TEST_F(AudioOutput, NewVoiceIsHeardAtItsOwnVolumeAndPanFromItsFirstFrame) {
    tv::Sample* quiet_left = audio_test::make_constant(0.1f, 8000);
    tv::Sample* centre = audio_test::make_constant(0.1f, 8000);
    ASSERT_TRUE(quiet_left && centre) << tv::last_error();
    // Volume 64 is mixer volume 32 of 128, so 8000 plays as 2000, on the left only.
    play_to_the_end(quiet_left, 64, 0);
    // The same channel is free again; the new sound must not inherit its quiet left-only set-up.
    play_to_the_end(centre, 255, 128);
    tv::destroy_sample(quiet_left);
    tv::destroy_sample(centre);

    std::map<std::pair<short, short>, int> heard;
    // Silent frames are skipped because the device also writes silence before, between and after
    // the sounds, in amounts that depend on timing.
    for (const auto& frame : played())
        if (frame.first != 0 || frame.second != 0) ++heard[frame];
    const std::pair<short, short> first_sound{2000, 0}, second_sound{8000, 8000};
    // 0.1 s at 48000 Hz is 4800 frames, so one frame with another volume or pan makes the count
    // fall short.
    EXPECT_EQ(heard[first_sound], 4800);
    EXPECT_EQ(heard[second_sound], 4800);
    for (const auto& entry : heard) {
        if (entry.first == first_sound || entry.first == second_sound) continue;
        ADD_FAILURE() << entry.second << " frames of (" << entry.first.first << ", "
                      << entry.first.second << ")";
    }
}

TEST_F(AudioOutput, GeneratedSineKeepsItsFrequencyThroughTheDevice) {
    tv::SynthParams p;
    p.sample_rate = 44100;  // resampled to the device's 48000 Hz
    p.channels = 1;
    p.duration_s = 0.25f;
    tv::SynthOscillator sine;
    sine.waveform = 0;
    sine.frequency = 441.0f;
    sine.amplitude = 0.5f;
    p.oscillators = {sine};
    tv::Sample* sample = tv::generate_sample(p);
    ASSERT_NE(sample, nullptr) << tv::last_error();
    play_to_the_end(sample, 255, 128);
    tv::destroy_sample(sample);

    const std::vector<std::pair<short, short>> frames = played();
    double first = -1, last = -1;
    int crossings = 0, lopsided = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        const double a = frames[i - 1].first, b = frames[i].first;
        lopsided += frames[i].first != frames[i].second;
        if (a < 0 && b >= 0) {
            // Interpolates where the line from a to b meets zero. With i = 100, a = -30 and b = 10
            // the crossing is at 99 + 30/40 = 99.75.
            const double at = static_cast<double>(i) - 1 + (-a) / (b - a);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    EXPECT_EQ(lopsided, 0) << "a centred mono sound plays alike on both sides";
    ASSERT_GT(crossings, 100) << "about 110 periods should have been heard";
    // N crossings enclose N - 1 periods. The assertion above also ensures that last is greater
    // than first.
    const double frequency = (crossings - 1) * 48000.0 / (last - first);
    EXPECT_NEAR(frequency, 441.0, 441.0 * 0.01);
}

}  // namespace
