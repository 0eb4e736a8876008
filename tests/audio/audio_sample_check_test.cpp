// audio_sample_check_test.cpp: sounds whose headers or conversion would make SDL_mixer allocate
// more than they hold are refused first, in every format the mixer is given; real files pass.
#include "audio/audio_fx.h"
#include "audio/audio_sample_check.h"

#include "core/archive.h"
#include "core/error.h"
#include "support/bounded_call.h"
#include "support/zip_writer.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

namespace {

void put(Bytes& b, const char* text) { b.insert(b.end(), text, text + std::strlen(text)); }
void le(Bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void be(Bytes& b, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A PCM WAV with honest sizes.
Bytes wav(uint32_t rate, uint16_t bits, uint16_t channels, size_t data_bytes) {
    Bytes b;
    put(b, "RIFF");
    le(b, static_cast<uint32_t>(36 + data_bytes), 4);
    put(b, "WAVEfmt ");
    le(b, 16, 4);
    const uint32_t block = channels * (bits / 8u);
    le(b, 1, 2);
    le(b, channels, 2);
    le(b, rate, 4);
    le(b, rate * block, 4);
    le(b, block, 2);
    le(b, bits, 2);
    put(b, "data");
    le(b, static_cast<uint32_t>(data_bytes), 4);
    for (size_t i = 0; i < data_bytes; ++i) b.push_back(static_cast<unsigned char>(i * 7));
    return b;
}

Bytes voc_header() {
    Bytes b;
    put(b, "Creative Voice File\x1a");
    le(b, 26, 2);
    le(b, 0x010a, 2);
    le(b, 0x1129, 2);
    return b;
}

// A block of `kind` declaring `length` bytes, followed by `body` (which may be shorter).
void voc_block(Bytes& b, unsigned kind, uint32_t length, const Bytes& body) {
    b.push_back(static_cast<unsigned char>(kind));
    le(b, length, 3);
    b.insert(b.end(), body.begin(), body.end());
}

// An AIFF of mono at 8000 Hz declaring `frames`, holding `held` bytes of sound.
Bytes aiff(uint32_t frames, size_t held, uint16_t bits = 16) {
    Bytes b;
    put(b, "FORM");
    be(b, static_cast<uint32_t>(4 + 26 + 16 + held), 4);
    put(b, "AIFFCOMM");
    be(b, 18, 4);
    be(b, 1, 2);
    be(b, frames, 4);
    be(b, bits, 2);
    const unsigned char rate_8000[10] = {0x40, 0x0b, 0xfa, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), rate_8000, rate_8000 + 10);
    put(b, "SSND");
    be(b, static_cast<uint32_t>(8 + held), 4);
    be(b, 0, 4);
    be(b, 0, 4);
    b.resize(b.size() + held, 0);
    return b;
}

// An Ogg page holding one packet of `body`.
void ogg_page(Bytes& b, const Bytes& body, uint8_t type) {
    put(b, "OggS");
    b.push_back(0);
    b.push_back(type);
    le(b, 0, 4);
    le(b, 0, 4);
    le(b, 1, 4);
    le(b, 0, 4);
    le(b, 0, 4);
    b.push_back(1);
    b.push_back(static_cast<unsigned char>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
}

Bytes vorbis_ident(uint32_t rate) {
    Bytes id = {1};
    put(id, "vorbis");
    le(id, 0, 4);
    id.push_back(1);
    le(id, rate, 4);
    le(id, 0, 4);
    le(id, 0, 4);
    le(id, 0, 4);
    id.push_back(0xb8);  // blocks of 256 and 2048
    id.push_back(1);
    return id;
}

// An 8SVX at 8000 Hz with the channel chunk `layout` (none when 0), compression `method` and
// `held` bytes of sound.
Bytes svx(uint32_t layout, uint8_t method, size_t held) {
    Bytes b;
    put(b, "FORM");
    be(b, static_cast<uint32_t>(4 + 28 + (layout ? 12 : 0) + 8 + held + (held & 1)), 4);
    put(b, "8SVXVHDR");
    be(b, 20, 4);
    be(b, static_cast<uint32_t>(held), 4);
    be(b, 0, 4);
    be(b, 0, 4);
    be(b, 8000, 2);
    b.push_back(1);
    b.push_back(method);
    be(b, 0x10000, 4);
    if (layout) {
        put(b, "CHAN");
        be(b, 4, 4);
        be(b, layout, 4);
    }
    put(b, "BODY");
    be(b, static_cast<uint32_t>(held), 4);
    b.resize(b.size() + held + (held & 1), 0);
    return b;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// What the checks decide, with no device: the device's format is given.
TEST(SampleCheck, HeadersAndConversionAgainstTheFileAndTheCap) {
    Bytes short_block = voc_header();
    voc_block(short_block, 1, 1, {0x9c, 0});  // shorter than its own header
    Bytes huge_block = voc_header();
    Bytes block_body = {0x9c, 0};
    block_body.resize(64, 0x80);
    voc_block(huge_block, 1, 0xffffff, block_body);  // 16 MB declared in a 94-byte file
    Bytes slow_voc = voc_header();
    Bytes slow_body = {1, 0, 0, 0, 8, 1, 0, 0, 0, 0, 0, 0};  // 1 Hz, 8-bit, mono
    slow_body.resize(12 + 4096, 0x80);
    voc_block(slow_voc, 9, static_cast<uint32_t>(slow_body.size()), slow_body);
    Bytes good_voc = voc_header();
    Bytes good_body = {0x83, 0};  // rate code for 8000 Hz
    good_body.resize(2 + 800, 0x80);
    voc_block(good_voc, 1, static_cast<uint32_t>(good_body.size()), good_body);
    good_voc.push_back(0);
    // The loader reads the block after one with no samples into a buffer not grown for it.
    Bytes empty_then_data = voc_header();
    voc_block(empty_then_data, 9, 12, {0x40, 0x1f, 0, 0, 16, 1, 0, 0, 0, 0, 0, 0});
    voc_block(empty_then_data, 2, 64, Bytes(64, 0x11));
    Bytes after_end = good_voc;
    voc_block(after_end, 2, 64, Bytes(64, 0x11));
    Bytes silence_by_256 = voc_header();
    voc_block(silence_by_256, 9, 16, {0, 1, 0, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 0x80});
    voc_block(silence_by_256, 3, 3, {0x10, 0, 0x9c});  // a division by zero in the loader
    // The loader refuses a second rate, and loses what it has read by then.
    const Bytes at_8000 = {0x83, 0, 0x80, 0x80, 0x80, 0x80};
    const Bytes at_11025 = {0x11, 0x2b, 0, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0x80, 0x80};
    Bytes two_codes = voc_header();
    voc_block(two_codes, 1, 6, at_8000);
    voc_block(two_codes, 1, 6, {0x9c, 0, 0x80, 0x80, 0x80, 0x80});
    two_codes.push_back(0);
    Bytes code_then_rate = voc_header();
    voc_block(code_then_rate, 1, 6, at_8000);
    voc_block(code_then_rate, 9, 14, at_11025);
    code_then_rate.push_back(0);
    Bytes one_code_twice = voc_header();
    voc_block(one_code_twice, 1, 6, at_8000);
    voc_block(one_code_twice, 1, 6, at_8000);
    one_code_twice.push_back(0);
    Bytes slow_ogg;
    ogg_page(slow_ogg, vorbis_ident(1), 2);
    Bytes ogg_audio(200, 0);
    for (int i = 0; i < 30; ++i) ogg_page(slow_ogg, ogg_audio, 0);
    Bytes ogg;
    ogg_page(ogg, vorbis_ident(44100), 2);
    for (int i = 0; i < 30; ++i) ogg_page(ogg, ogg_audio, 0);
    Bytes flac = {'f', 'L', 'a', 'C', 0, 0, 0, 34};
    flac.resize(42, 0);

    struct Case {
        const char* name;
        Bytes bytes;
        const char* reason;  // a part of the refusal; null when the sound may go to the mixer
    };
    const Case cases[] = {
        {"2 MiB of 8-bit mono at 1 Hz", wav(1, 8, 1, 2 << 20),
         "Sound too large: converting 2097152 bytes of 8-bit mono at 1 Hz"},
        {"4 MiB at 2 Hz", wav(2, 8, 1, 4 << 20), "Sound too large: converting 4194304 bytes"},
        {"a second of CD audio", wav(44100, 16, 2, 176400), nullptr},
        {"the device's own format", wav(48000, 16, 2, 4096), nullptr},
        {"no channels", wav(8000, 16, 0, 64), "Invalid WAV file: 0 channels"},
        {"12-bit PCM", wav(8000, 12, 1, 64), "Invalid WAV file: 12-bit PCM is not supported"},
        {"VOC block shorter than its header", short_block,
         "Invalid VOC file: a data block shorter than its header"},
        {"VOC declaring 16 MB", huge_block,
         "Invalid VOC file: the block at byte 26 declares 16777215 bytes"},
        {"VOC at 1 Hz", slow_voc, "Sound too large: converting 4096 bytes of 8-bit mono at 1 Hz"},
        {"honest VOC", good_voc, nullptr},
        {"VOC block of no samples, then data", empty_then_data,
         "Invalid VOC file: the block at byte 26 holds no samples"},
        {"VOC data after the terminator", after_end, "Invalid VOC file: data after the terminator"},
        {"VOC data blocks of two rate codes", two_codes,
         "Invalid VOC file: the block at byte 36 has another rate than the blocks before it"},
        {"VOC rate code, then a 32-bit rate", code_then_rate,
         "Invalid VOC file: the block at byte 36 has another rate"},
        {"VOC data blocks of one rate code", one_code_twice, nullptr},
        {"VOC silence scaled by a rate of 256", silence_by_256,
         "Invalid VOC file: a silence the loader cannot scale"},
        {"AIFF cut short", aiff(4000, 100),
         "Invalid AIFF file: 4000 sample frames declared, more than the file holds"},
        {"honest AIFF", aiff(50, 100), nullptr},
        {"AIFF of 24 bits", aiff(50, 150, 24), nullptr},
        {"AIFF of 32 bits cut short", aiff(50, 150, 32),
         "Invalid AIFF file: 50 sample frames declared, more than the file holds"},
        {"AIFF of 33 bits", aiff(50, 250, 33), "Invalid AIFF file: 33-bit samples"},
        {"stereo 8SVX", svx(6, 0, 101), nullptr},
        {"8SVX of the right channel", svx(4, 0, 100), nullptr},
        {"8SVX of four channels", svx(30, 0, 100),
         "Invalid 8SVX file: channel layout 30 is not supported"},
        {"Fibonacci-delta 8SVX", svx(0, 1, 100),
         "Invalid 8SVX file: compressed sound (method 1) is not supported"},
        {"Ogg Vorbis at 1 Hz", slow_ogg, "Sound too large: it takes"},
        {"Ogg Vorbis at 44100 Hz", ogg, nullptr},
        {"FLAC", flac, "FLAC sounds are not supported"},
        {"noise", Bytes(64, 0x5a), "Unrecognized audio format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::detail::SoundLayout layout;
        std::string error;
        const bool ok = tv::detail::sound_layout(c.bytes.data(), c.bytes.size(), layout, error) &&
                        tv::detail::sound_fits_device(layout, 48000, AUDIO_S16LSB, 2, error);
        if (!c.reason) {
            EXPECT_TRUE(ok) << error;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
}

class SampleFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* out = std::getenv("TORVAK_TEST_OUTPUT");
        dir = fs::path(out ? out : fs::temp_directory_path().string()) /
              ("sample-check-" + std::to_string(getpid()));
        std::error_code ec;
        fs::create_directories(dir, ec);
        // Real files of every format the library gives the mixer, from sox and oggenc (not
        // sox's 16-bit VOC: its block length is short by the header, and the mixer fails it).
        made = true;
        for (const char* args :
             {"-b 8 pcm8.wav", "-b 24 pcm24.wav", "-e floating-point -b 32 float.wav",
              "-e a-law alaw.wav", "-e ima-adpcm ima.wav", "-e ms-adpcm ms.wav", "-b 16 pcm16.aiff",
              "-b 8 pcm8.8svx", "-b 8 pcm8.voc"}) {
            std::string a = args;
            const size_t space = a.rfind(' ');
            const std::string command = "cd '" + dir.string() + "' && sox -n -r 11025 -c 1 " +
                                        a.substr(0, space) + " '" + a.substr(space + 1) +
                                        "' synth 0.1 sine 440";
            made = made && std::system(command.c_str()) == 0;
        }
        const std::string ogg = "cd '" + dir.string() + "' && oggenc -Q -o tone.ogg pcm24.wav";
        made = made && std::system(ogg.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void SetUp() override {
        ASSERT_TRUE(made) << "sox and oggenc must make the sound files (scripts/install-deps)";
        ASSERT_TRUE(tv::audio_fx_init()) << tv::last_error();
    }
    void TearDown() override { tv::audio_fx_shutdown(); }

    static fs::path dir;
    static bool made;
};
fs::path SampleFiles::dir;
bool SampleFiles::made = false;

TEST_F(SampleFiles, RealFilesOfEveryFormatLoad) {
    for (const char* name : {"pcm8.wav", "pcm24.wav", "float.wav", "alaw.wav", "ima.wav", "ms.wav",
                             "pcm16.aiff", "pcm8.8svx", "pcm8.voc", "tone.ogg"}) {
        SCOPED_TRACE(name);
        tv::Sample* sample = tv::load_sample((dir / name).string());
        ASSERT_NE(sample, nullptr) << tv::last_error();
        // About a tenth of a second at the device's rate, in its format.
        EXPECT_GT(sample->chunk->alen, 4000u);
        tv::destroy_sample(sample);
    }
}

// The WAV that crashed the mixer's conversion is refused from a file, from memory and from an
// archive, quickly and without the memory it asks for.
TEST_F(SampleFiles, ConversionThatWouldOverflowIsRefusedEverywhere) {
    const Bytes bytes = wav(1, 8, 1, 2 << 20);
    ASSERT_EQ(bytes.size(), 2097196u);
    const fs::path path = dir / "one-hertz.wav";
    ASSERT_TRUE(tv::test::write_file(path, bytes));
    const fs::path zip = dir / "one-hertz.zip";
    ASSERT_TRUE(tv::test::write_file(zip, tv::test::build_zip({{"one-hertz.wav", bytes}}).bytes));
    tv::Archive archive;
    ASSERT_TRUE(archive.open(zip.string())) << tv::last_error();

    const std::string reason = "Sound too large: converting 2097152 bytes of 8-bit mono at 1 Hz";
    const long rss_before = peak_rss_kib();
    struct Case {
        const char* name;
        std::function<tv::Sample*()> load;
        std::string names;  // the file the message ends with
    };
    const Case cases[] = {
        {"file", [&] { return tv::load_sample(path.string()); }, path.string()},
        {"memory", [&] { return tv::load_sample_from_memory(bytes.data(), bytes.size()); }, ""},
        {"archive", [&] { return tv::load_sample(archive, "one-hertz.wav"); },
         "one-hertz.wav in " + zip.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::Sample* sample = nullptr;
        EXPECT_TRUE(tv::test::returns_within(10s, {}, [&] { sample = c.load(); }));
        EXPECT_EQ(sample, nullptr);
        const std::string error = tv::last_error();
        EXPECT_EQ(error.rfind(reason, 0), 0u) << error;
        if (!c.names.empty()) {
            EXPECT_EQ(error.substr(error.size() - c.names.size()), c.names) << error;
        }
        tv::destroy_sample(sample);
    }
    // The conversion would have asked for hundreds of gigabytes; the refusal costs next to none.
    EXPECT_LT(peak_rss_kib() - rss_before, 64 * 1024);
}

// Without a device the message says so, apart from the file's name.
TEST_F(SampleFiles, MissingDeviceIsNotBlamedOnTheFile) {
    tv::audio_fx_shutdown();
    const char* driver = SDL_getenv("SDL_AUDIODRIVER");
    const std::string previous = driver ? driver : "dummy";
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    const std::string path = (dir / "pcm8.wav").string();
    EXPECT_EQ(tv::load_sample(path), nullptr);
    const std::string error = tv::last_error();
    setenv("SDL_AUDIODRIVER", previous.c_str(), 1);
    EXPECT_EQ(error.rfind("The audio device could not be opened: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::strlen("The audio device could not be opened: ")) << "and why";
    EXPECT_EQ(error.find(path), std::string::npos) << error;
}

// An AIFF of no frames, at every width, is refused as an empty sound.
TEST_F(SampleFiles, SoundsOfNoFramesAreRefused) {
    for (uint16_t bits : {8, 16, 24, 32}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const Bytes bytes = aiff(0, 0, bits);
        tv::clear_error();
        EXPECT_EQ(tv::load_sample_from_memory(bytes.data(), bytes.size()), nullptr);
        EXPECT_EQ(std::string(tv::last_error()), "Empty sound: it decodes to no samples");
    }
}

}  // namespace
