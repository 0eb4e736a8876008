// audio_files_test.cpp: real WAV and Ogg Vorbis files, made by sox and oggenc for the run.
#include "audio/audio_fx.h"

#include "core/archive.h"
#include "core/error.h"
#include "support/bounded_call.h"

#include <SDL_mixer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<unsigned char> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SoundFiles : public ::testing::Test {
protected:
    // Each test process makes its own files: ctest runs the tests of this suite side by side.
    static void SetUpTestSuite() {
        const char* out = std::getenv("TORVAK_TEST_OUTPUT");
        dir = fs::path(out ? out : fs::temp_directory_path().string()) /
              ("audio-files-" + std::to_string(getpid()));
        std::error_code ec;
        fs::create_directories(dir, ec);
        const std::string wav = (dir / "tone.wav").string();
        const std::string ogg = (dir / "tone.ogg").string();
        // 0.2 s of a 440 Hz sine, mono 16-bit at 44100 Hz, then the same encoded as Vorbis.
        const std::string make_wav =
            "sox -n -r 44100 -c 1 -b 16 '" + wav + "' synth 0.2 sine 440 vol 0.5";
        const std::string make_ogg = "oggenc -Q -o '" + ogg + "' '" + wav + "'";
        // Deflated members, as zip stores sounds by default.
        const std::string make_zip =
            "zip -q -j '" + (dir / "sounds.zip").string() + "' '" + wav + "' '" + ogg + "'";
        made = std::system(make_wav.c_str()) == 0 && std::system(make_ogg.c_str()) == 0 &&
               std::system(make_zip.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void SetUp() override {
        ASSERT_TRUE(made) << "sox, oggenc and zip must make the sound files (scripts/install-deps)";
        ASSERT_TRUE(tv::audio_fx_init()) << tv::last_error();
    }
    void TearDown() override { tv::audio_fx_shutdown(); }

    static fs::path dir;
    static bool made;
};
fs::path SoundFiles::dir;
bool SoundFiles::made = false;

struct FileCase {
    const char* name;
    const char* file;
};
const FileCase files[] = {{"WAV", "tone.wav"}, {"Ogg Vorbis", "tone.ogg"}};

TEST_F(SoundFiles, LoadFromMemoryAndPlay) {
    for (const FileCase& c : files) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes = read_bytes(dir / c.file);
        ASSERT_FALSE(bytes.empty());
        tv::Sample* sample = tv::load_sample_from_memory(bytes.data(), bytes.size());
        ASSERT_NE(sample, nullptr) << tv::last_error();
        // The bytes were taken in: the caller's buffer may go at once.
        std::fill(bytes.begin(), bytes.end(), 0);
        bytes.clear();
        bytes.shrink_to_fit();
        ASSERT_NE(sample->chunk, nullptr);
        // About 0.2 s at 48000 Hz stereo 16-bit (38400 bytes); the Vorbis decoder may trim a
        // little at the ends.
        EXPECT_GT(sample->chunk->alen, 34000u);
        EXPECT_LT(sample->chunk->alen, 40000u);
        const uint64_t voice = tv::play_sample(sample, 255, 128, 1000, 0);
        EXPECT_TRUE(tv::voice_is_playing(voice));
        tv::destroy_sample(sample);
        EXPECT_FALSE(tv::voice_is_playing(voice));
    }
}

TEST_F(SoundFiles, LoadFromPath) {
    for (const FileCase& c : files) {
        SCOPED_TRACE(c.name);
        tv::Sample* sample = tv::load_sample((dir / c.file).string());
        ASSERT_NE(sample, nullptr) << tv::last_error();
        EXPECT_GT(sample->chunk->alen, 34000u);
        tv::destroy_sample(sample);
    }
}

TEST_F(SoundFiles, LoadFromArchive) {
    tv::Archive archive;
    ASSERT_TRUE(archive.open((dir / "sounds.zip").string())) << tv::last_error();
    for (const FileCase& c : files) {
        SCOPED_TRACE(c.name);
        tv::Sample* sample = tv::load_sample(archive, c.file);
        ASSERT_NE(sample, nullptr) << tv::last_error();
        EXPECT_GT(sample->chunk->alen, 34000u);
        const uint64_t voice = tv::play_sample(sample, 255, 128, 1000, 0);
        EXPECT_TRUE(tv::voice_is_playing(voice));
        tv::destroy_sample(sample);
    }
    tv::clear_error();
    EXPECT_EQ(tv::load_sample(archive, "missing.wav"), nullptr);
    EXPECT_NE(tv::last_error(), "") << "the archive says why";
}

TEST_F(SoundFiles, UndecodableInputGivesNullWithTheReason) {
    tv::clear_error();
    EXPECT_EQ(tv::load_sample((dir / "missing.wav").string()), nullptr);
    EXPECT_NE(tv::last_error(), "");

    const std::vector<unsigned char> wav = read_bytes(dir / "tone.wav");
    ASSERT_GT(wav.size(), 64u);
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"not a sound", std::vector<unsigned char>(256, 0x5a)},
        {"WAV header cut short", std::vector<unsigned char>(wav.begin(), wav.begin() + 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::clear_error();
        EXPECT_EQ(tv::load_sample_from_memory(c.bytes.data(), c.bytes.size()), nullptr);
        EXPECT_NE(tv::last_error(), "");
    }
}

void put_le32(std::vector<unsigned char>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A RIFF WAVE header whose RIFF size and "data" chunk size are given, with `payload` bytes of
// samples actually present.
std::vector<unsigned char> wav_header(uint32_t riff, uint32_t data, size_t payload) {
    std::vector<unsigned char> b = {'R', 'I', 'F', 'F'};
    put_le32(b, riff);
    for (char c : std::string("WAVEfmt ")) b.push_back(static_cast<unsigned char>(c));
    put_le32(b, 16);
    const unsigned char fmt[16] = {1, 0, 1, 0, 0x44, 0xac, 0, 0, 0x88, 0x58, 1, 0, 2, 0, 16, 0};
    b.insert(b.end(), fmt, fmt + 16);
    for (char c : std::string("data")) b.push_back(static_cast<unsigned char>(c));
    put_le32(b, data);
    b.resize(b.size() + payload, 0);
    return b;
}

// Files that are not regular are refused at once (the worker never waits on a FIFO), and a WAV
// whose sizes run past its end is refused before SDL_mixer sizes anything from them.
TEST_F(SoundFiles, RefusesSpecialFilesAndWavSizesPastTheEnd) {
    using namespace std::chrono_literals;
    const fs::path fifo = dir / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<unsigned char> huge_data = wav_header(100, 0xfffffff0u, 64);
    ASSERT_EQ(huge_data.size(), 108u);
    const std::vector<unsigned char> huge_riff = wav_header(0x7ffffff0u, 8, 8);
    const std::string data_text = "Invalid WAV file: the \"data\" chunk declares 4294967280 bytes, "
                                  "more than the file holds";
    const std::string riff_text = "Invalid WAV file: the RIFF chunk declares 2147483632 bytes, "
                                  "more than the file holds";
    struct Case {
        const char* name;
        std::string file;
        std::vector<unsigned char> bytes;  // written to the file unless it is special
        std::string message;               // for the file; from memory without the path
    };
    const Case cases[] = {
        {"FIFO",
         "pipe.wav",
         {},
         "Couldn't open " + fifo.string() + ": not a regular file (a FIFO)"},
        {"directory",
         ".",
         {},
         "Couldn't open " + (dir / ".").string() + ": not a regular file (a directory)"},
        {"4 GB data chunk in 108 bytes", "data.wav", huge_data,
         data_text + ": " + (dir / "data.wav").string()},
        {"RIFF size past the end", "riff.wav", huge_riff,
         riff_text + ": " + (dir / "riff.wav").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.file;
        if (!c.bytes.empty())
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(c.bytes.data()),
                       static_cast<std::streamsize>(c.bytes.size()));
        tv::Sample* sample = nullptr;
        EXPECT_TRUE(
            tv::test::returns_within(1s, {fifo}, [&] { sample = tv::load_sample(path.string()); }));
        EXPECT_EQ(sample, nullptr);
        EXPECT_EQ(tv::last_error(), c.message);
        tv::destroy_sample(sample);
        if (!c.bytes.empty()) {
            EXPECT_EQ(tv::load_sample_from_memory(c.bytes.data(), c.bytes.size()), nullptr);
            EXPECT_EQ(tv::last_error(), c.message.substr(0, c.message.rfind(": ")));
        }
    }
    fs::remove(fifo);
}

}  // namespace
