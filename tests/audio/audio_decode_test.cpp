// audio_decode_test.cpp: the sounds the library decodes itself (Ogg Vorbis, Ogg Opus, AIFF,
// 8SVX) against sox and opusdec, in length and content, at their own rate and at the device's.
#include "audio/audio_decode.h"
#include "audio/audio_fx.h"
#include "audio/audio_sample_check.h"

#include "core/error.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<short> as_samples(const Bytes& b) {
    std::vector<short> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The root mean square of the difference over the window [from, to) of two interleaved stereo
// signals, against that of the reference, both smoothed over four frames: two resamplers'
// filters part near the top of the band (noisy sounds differ there by a few per cent), not
// below it.
struct Agreement {
    double error = 0;
    double level = 0;
};
Agreement compare(const std::vector<short>& got, const std::vector<short>& want, size_t from,
                  size_t to) {
    const auto smooth = [](const std::vector<short>& s, size_t i) {
        return (double(s[i]) + s[i - 2] + s[i - 4] + s[i - 6]) / 4;
    };
    double e = 0, l = 0;
    for (size_t i = std::max<size_t>(from, 6); i < to; ++i) {
        const double w = smooth(want, i), d = smooth(got, i) - w;
        e += d * d;
        l += w * w;
    }
    const double n = double(std::max<size_t>(to - from, 1));
    return {std::sqrt(e / n), std::sqrt(l / n)};
}

// Two resamplers of their own agree within 2% of the level (and a few steps of silence),
// over the whole sound and over its last tenth, where one that drifts or loses its end shows
// it: a frame's drift at these tones is over 8%. They may differ in length by a frame.
void expect_in_step(const std::vector<short>& got, const std::vector<short>& want) {
    ASSERT_LE(std::max(got.size(), want.size()) - std::min(got.size(), want.size()), 2u)
        << "frames: " << got.size() / 2 << " for the reference's " << want.size() / 2;
    const size_t n = std::min(got.size(), want.size());
    const size_t tenth = n / 10 & ~size_t{1};
    const Agreement end = compare(got, want, n - tenth, n);
    const Agreement all = compare(got, want, 0, n);
    EXPECT_LT(end.error, 0.02 * end.level + 4) << "level " << end.level;
    EXPECT_LT(all.error, 0.02 * all.level + 4) << "level " << all.level;
}

class DecodedSounds : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* out = std::getenv("TORVAK_TEST_OUTPUT");
        dir = fs::path(out ? out : fs::temp_directory_path().string()) /
              ("audio-decode-" + std::to_string(getpid()));
        std::error_code ec;
        fs::create_directories(dir, ec);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void SetUp() override { ASSERT_TRUE(tv::audio_fx_init()) << tv::last_error(); }
    void TearDown() override { tv::audio_fx_shutdown(); }

    // The sample the library makes of a file, as interleaved 16-bit stereo at 48 kHz.
    static std::vector<short> load(const fs::path& path) {
        tv::Sample* sample = tv::load_sample(path.string());
        EXPECT_NE(sample, nullptr) << tv::last_error();
        if (!sample) return {};
        std::vector<short> pcm(sample->chunk->alen / 2);
        std::memcpy(pcm.data(), sample->chunk->abuf, pcm.size() * 2);
        tv::destroy_sample(sample);
        return pcm;
    }

    static fs::path dir;
};
fs::path DecodedSounds::dir;

// A sound of a known length made by sox (two tones, so that the channels differ), then encoded.
struct SoundCase {
    const char* name;
    const char* file;
    int rate;
    int channels;
    int frames;
    const char* encode;  // from in.wav to the file; null: sox writes it (by its name)
    const char* sox_options;
};

const SoundCase sounds[] = {
    {"Vorbis at 44.1 kHz", "v44.ogg", 44100, 2, 3204, "oggenc -Q -o", ""},
    {"Vorbis at 22.05 kHz", "v22.ogg", 22050, 1, 2910, "oggenc -Q -o", ""},
    {"Vorbis at 48 kHz", "v48.ogg", 48000, 2, 4000, "oggenc -Q -o", ""},
    {"Opus from 44.1 kHz", "o44.opus", 44100, 2, 4410, "opusenc --quiet in.wav", ""},
    {"AIFF of 24 bits", "p24.aiff", 22050, 1, 2205, nullptr, "-b 24"},
    {"AIFF of 32 bits", "p32.aiff", 48000, 2, 1000, nullptr, "-b 32"},
    {"AIFF of 16 bits", "p16.aiff", 11025, 2, 1500, nullptr, "-b 16"},
    {"stereo 8SVX", "st.8svx", 8000, 2, 700, nullptr, "-b 8"},
    {"mono 8SVX", "mo.8svx", 16000, 1, 900, nullptr, "-b 8"},
};

// Makes the case's file in the suite's folder; true when every tool succeeded.
bool make(const fs::path& dir, const SoundCase& c) {
    const std::string wav = quoted(dir / (std::string(c.file) + ".in.wav"));
    const std::string synth =
        "sox -r " + std::to_string(c.rate) + " -n -c " + std::to_string(c.channels) + " ";
    const std::string tones = " synth " + std::to_string(c.frames) + "s sine 440 sine 660 vol 0.5";
    if (!c.encode) return run(synth + c.sox_options + " " + quoted(dir / c.file) + tones);
    if (!run(synth + "-b 16 " + wav + tones)) return false;
    std::string encode = c.encode;
    const size_t in = encode.find("in.wav");
    if (in != std::string::npos)
        return run(encode.replace(in, 6, wav) + " " + quoted(dir / c.file));
    return run(encode + " " + quoted(dir / c.file) + " " + wav);
}

// The reference decoding, as raw 16-bit little-endian interleaved samples: opusdec for Opus,
// sox for the rest; `device` resamples to 48 kHz stereo. No dither, so that equal means equal.
std::vector<short> reference(const fs::path& dir, const SoundCase& c, bool device) {
    const fs::path out = dir / (std::string(c.file) + (device ? ".48k.raw" : ".raw"));
    const std::string in = quoted(dir / c.file);
    bool ok = false;
    if (std::string(c.file).find(".opus") != std::string::npos) {
        const fs::path wav = dir / (std::string(c.file) + ".dec.wav");
        ok = run("opusdec --quiet --no-dither --rate 48000 " + in + " " + quoted(wav)) &&
             run("sox " + quoted(wav) + " -t raw -e signed -b 16 -L " + quoted(out));
    } else {
        ok = run("sox -D " + in + " -t raw -e signed -b 16 -L " + (device ? "-c 2 -r 48000 " : "") +
                 quoted(out));
    }
    EXPECT_TRUE(ok) << c.name << ": the reference decoder failed";
    return as_samples(read_bytes(out));
}

// Decoded at its own rate, a sound holds the samples the reference gives, to the rounding of
// the last bit; Opus, decoded at 48 kHz always, is held to opusdec's output.
TEST_F(DecodedSounds, DecodeAtTheFilesRateAsTheReferenceDoes) {
    for (const SoundCase& c : sounds) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(make(dir, c)) << "sox, oggenc and opusenc (scripts/install-deps)";
        const Bytes file = read_bytes(dir / c.file);
        tv::detail::DecodedSound sound;
        std::string error;
        ASSERT_TRUE(tv::detail::decode_sound(file.data(), file.size(), 1u << 30, sound, error))
            << error;
        const bool opus = std::string(c.file).find(".opus") != std::string::npos;
        EXPECT_EQ(sound.rate, opus ? 48000 : c.rate);
        EXPECT_EQ(sound.channels, opus ? 2 : c.channels);
        // As 16-bit little-endian, for the comparison.
        SDL_AudioCVT cvt;
        ASSERT_GE(SDL_BuildAudioCVT(&cvt, sound.format, static_cast<Uint8>(sound.channels),
                                    sound.rate, AUDIO_S16LSB, static_cast<Uint8>(sound.channels),
                                    sound.rate),
                  0);
        Bytes pcm = sound.bytes;
        pcm.resize(pcm.size() * static_cast<size_t>(std::max(cvt.len_mult, 1)));
        if (cvt.needed) {
            cvt.buf = pcm.data();
            cvt.len = static_cast<int>(sound.bytes.size());
            ASSERT_EQ(SDL_ConvertAudio(&cvt), 0);
            pcm.resize(static_cast<size_t>(cvt.len_cvt));
        } else {
            pcm.resize(sound.bytes.size());
        }
        const std::vector<short> got = as_samples(pcm);
        const std::vector<short> want = reference(dir, c, false);
        ASSERT_EQ(got.size(), want.size());
        if (opus) {
            // opusdec rounds the decoder's output its own way: a few steps apart.
            expect_in_step(got, want);
            continue;
        }
        EXPECT_EQ(want.size(), static_cast<size_t>(c.frames * c.channels));
        int worst = 0;
        for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_LE(worst, 1) << "largest difference from the reference";
    }
}

// At the device's rate the sample is the source's length there (SDL's converter drops the last
// fraction of a frame, where sox rounds it), and it keeps in step with sox's resampling to its
// last frame.
TEST_F(DecodedSounds, ConvertToTheDeviceRateInStepWithSox) {
    for (const SoundCase& c : sounds) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(make(dir, c));
        const std::vector<short> got = load(dir / c.file);
        const std::vector<short> want = reference(dir, c, true);
        ASSERT_FALSE(want.empty());
        if (std::string(c.file).find(".opus") == std::string::npos) {
            const double exact = double(c.frames) * 48000.0 / double(c.rate);
            EXPECT_EQ(got.size(), static_cast<size_t>(std::floor(exact)) * 2);
            EXPECT_EQ(want.size(), static_cast<size_t>(std::lround(exact)) * 2) << "sox's length";
        } else {
            EXPECT_EQ(got.size(), want.size());
        }
        expect_in_step(got, want);
    }
}

// A stereo 8SVX keeps its channels apart (each channel's samples follow the other's in the
// file), and AIFF of every width is converted as the same sound in a WAV is.
TEST_F(DecodedSounds, IffSoundsMatchTheSameSoundAsWav) {
    for (const SoundCase& c : sounds) {
        if (c.encode) continue;
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(make(dir, c));
        const fs::path wav = dir / (std::string(c.file) + ".wav");
        ASSERT_TRUE(run("sox " + quoted(dir / c.file) + " " + quoted(wav)));
        const std::vector<short> from_wav = load(wav);
        ASSERT_FALSE(from_wav.empty());
        EXPECT_EQ(load(dir / c.file), from_wav);
    }
}

// An AIFF's chunks come in any order (sox reads the sound before its format chunk, and pads a
// chunk of odd length): the same file rearranged decodes to the same samples, and loads.
TEST_F(DecodedSounds, AiffChunksInAnyOrder) {
    const SoundCase& c = sounds[6];  // 16 bits, stereo
    ASSERT_TRUE(make(dir, c));
    const Bytes file = read_bytes(dir / c.file);
    std::vector<Bytes> chunks;
    for (size_t at = 12; at + 8 <= file.size();) {
        const size_t n = size_t{file[at + 4]} << 24 | size_t{file[at + 5]} << 16 |
                         size_t{file[at + 6]} << 8 | file[at + 7];
        const size_t whole = std::min(file.size() - at, 8 + n + (n & 1));
        if (std::memcmp(&file[at], "COMM", 4) == 0 || std::memcmp(&file[at], "SSND", 4) == 0)
            chunks.emplace_back(file.begin() + at, file.begin() + at + whole);
        at += whole;
    }
    ASSERT_EQ(chunks.size(), 2u);
    if (std::memcmp(chunks[0].data(), "COMM", 4) == 0) std::swap(chunks[0], chunks[1]);
    const Bytes note = {'A', 'N', 'N', 'O', 0, 0, 0, 3, 'o', 'd', 'd', 0};
    Bytes body = {'A', 'I', 'F', 'F'};
    const Bytes* parts[] = {&note, &chunks[0], &note, &chunks[1]};
    for (const Bytes* part : parts) body.insert(body.end(), part->begin(), part->end());
    const size_t n = body.size();
    Bytes moved = {'F',
                   'O',
                   'R',
                   'M',
                   static_cast<unsigned char>(n >> 24),
                   static_cast<unsigned char>(n >> 16),
                   static_cast<unsigned char>(n >> 8),
                   static_cast<unsigned char>(n)};
    moved.insert(moved.end(), body.begin(), body.end());

    tv::detail::DecodedSound want, got;
    std::string error;
    ASSERT_TRUE(tv::detail::decode_sound(file.data(), file.size(), 1u << 30, want, error)) << error;
    ASSERT_TRUE(tv::detail::decode_sound(moved.data(), moved.size(), 1u << 30, got, error))
        << error;
    EXPECT_EQ(got.bytes, want.bytes);
    EXPECT_EQ(got.rate, c.rate);
    const fs::path path = dir / "moved.aiff";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(moved.data()), static_cast<std::streamsize>(n + 8));
    EXPECT_EQ(load(path), load(dir / c.file));
}

// The freedesktop sound theme's Ogg sounds (44.1 and 48 kHz, several of which SDL_mixer cut
// short), each against sox: the length at the device's rate and the content to the end.
TEST_F(DecodedSounds, FreedesktopThemeMatchesSox) {
    const fs::path theme = "/usr/share/sounds/freedesktop/stereo";
    ASSERT_TRUE(fs::is_directory(theme)) << "sound-theme-freedesktop (scripts/install-deps)";
    int count = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(theme)) {
        if (e.path().extension() != ".oga") continue;
        SCOPED_TRACE(e.path().filename().string());
        ++count;
        const fs::path raw = dir / (e.path().filename().string() + ".raw");
        ASSERT_TRUE(run("sox -D " + quoted(e.path()) + " -t raw -e signed -b 16 -L -c 2 -r 48000 " +
                        quoted(raw)));
        const std::vector<short> want = as_samples(read_bytes(raw));
        expect_in_step(load(e.path()), want);
    }
    EXPECT_GT(count, 20);
}

// The decoder and the size check take a file's format from the same row: what the check refuses
// the decoder refuses with the same words, never trying another format's decoder on it.
TEST(DecodeSound, RefusesWhatTheSizeCheckRefuses) {
    // An Ogg page whose first packet (at byte 28) is FLAC's mapping header.
    Bytes ogg_flac(64, 0);
    std::memcpy(ogg_flac.data(), "OggS", 4);
    std::memcpy(ogg_flac.data() + 28,
                "\x7f"
                "FLAC",
                5);
    const auto starting = [](const char* head) {
        Bytes b(64, 0);
        std::memcpy(b.data(), head, std::strlen(head));
        return b;
    };
    const struct Case {
        const char* name;
        Bytes bytes;
        const char* reason;
    } cases[] = {
        {"Ogg FLAC", ogg_flac, "Ogg FLAC sounds are not supported"},
        {"FLAC", starting("fLaC"), "FLAC sounds are not supported"},
        {"MIDI", starting("MThd"), "MIDI sounds are not supported"},
        {"MP3", starting("ID3"), "MP3 sounds are not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::detail::SoundLayout layout;
        std::string checked, decoded;
        EXPECT_FALSE(tv::detail::sound_layout(c.bytes.data(), c.bytes.size(), layout, checked));
        EXPECT_EQ(checked, c.reason);
        tv::detail::DecodedSound sound;
        EXPECT_FALSE(
            tv::detail::decode_sound(c.bytes.data(), c.bytes.size(), 1u << 20, sound, decoded));
        EXPECT_EQ(decoded, c.reason);
    }
}

}  // namespace
