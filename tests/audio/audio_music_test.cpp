// audio_music_test.cpp: music-length tracks load as samples whose size is the sample's own, the
// conversion in pieces equals one conversion of the whole, and a sample past the limit is still
// refused. The tracks are encoded here with libopus and libvorbisenc.
#include "audio/audio_convert.h"
#include "audio/audio_fx.h"
#include "audio/audio_sample_check.h"

#include "core/error.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus.h>
#include <sys/resource.h>
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

namespace {

constexpr double pi = 3.14159265358979323846;

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void append_pages(ogg_stream_state& os, Bytes& out, bool flush) {
    ogg_page page;
    while (flush ? ogg_stream_flush(&os, &page) : ogg_stream_pageout(&os, &page)) {
        out.insert(out.end(), page.header, page.header + page.header_len);
        out.insert(out.end(), page.body, page.body + page.body_len);
    }
}

void put_packet(ogg_stream_state& os, Bytes& out, const unsigned char* data, long bytes,
                int64_t granule, bool first, bool last, long number) {
    ogg_packet p{};
    p.packet = const_cast<unsigned char*>(data);
    p.bytes = bytes;
    p.b_o_s = first;
    p.e_o_s = last;
    p.granulepos = granule;
    p.packetno = number;
    ogg_stream_packetin(&os, &p);
    // The headers end their pages: the first audio packet starts a page of its own.
    append_pages(os, out, first || last || number == 1);
}

// Two tones, one a channel, at a quarter of full scale.
short tone(uint64_t frame, int channel, int rate) {
    const double hz = channel == 0 ? 440.0 : 660.0;
    return static_cast<short>(8000.0 * std::sin(2 * pi * hz * double(frame) / rate));
}

void le(Bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// An Ogg Opus stream of `frames` 48 kHz stereo frames. With `repeat` set, every packet is the
// first one again (a long stream made cheaply).
Bytes opus_track(uint64_t frames, bool repeat = false) {
    int status = 0;
    std::unique_ptr<OpusEncoder, decltype(&opus_encoder_destroy)> enc(
        opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &status), &opus_encoder_destroy);
    if (!enc) return {};
    opus_encoder_ctl(enc.get(), OPUS_SET_COMPLEXITY(0));
    opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(32000));
    opus_int32 preskip = 0;
    opus_encoder_ctl(enc.get(), OPUS_GET_LOOKAHEAD(&preskip));
    ogg_stream_state os;
    ogg_stream_init(&os, 1);
    Bytes out, head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2};
    le(head, static_cast<uint32_t>(preskip), 2);
    le(head, 48000, 4);
    le(head, 0, 2);
    head.push_back(0);
    put_packet(os, out, head.data(), long(head.size()), 0, true, false, 0);
    Bytes tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    le(tags, 4, 4);
    tags.insert(tags.end(), {'t', 'e', 's', 't'});
    le(tags, 0, 4);
    put_packet(os, out, tags.data(), long(tags.size()), 0, false, false, 1);
    // The encoder's look-ahead is made up at the end and skipped by the decoder at the start.
    constexpr int frame_size = 960;
    const uint64_t total = frames + static_cast<uint64_t>(preskip);
    std::vector<opus_int16> pcm(2 * frame_size);
    unsigned char packet[4000];
    opus_int32 first_length = 0;
    long number = 2;
    for (uint64_t at = 0; at < total; at += frame_size) {
        opus_int32 n = first_length;
        if (!repeat || n == 0) {
            for (int i = 0; i < frame_size; ++i)
                for (int c = 0; c < 2; ++c)
                    pcm[2 * i + c] = at + i < frames ? tone(at + i, c, 48000) : 0;
            n = opus_encode(enc.get(), pcm.data(), frame_size, packet, sizeof packet);
            if (n < 0) return {};
            first_length = n;
        }
        const bool last = at + frame_size >= total;
        const int64_t granule = last ? int64_t(total) : int64_t(at + frame_size);
        put_packet(os, out, packet, n, granule, false, last, number++);
    }
    ogg_stream_clear(&os);
    return out;
}

// An Ogg Vorbis stream of `frames` stereo frames at `rate`, at the encoder's lowest quality.
Bytes vorbis_track(uint64_t frames, int rate) {
    vorbis_info vi;
    vorbis_info_init(&vi);
    if (vorbis_encode_init_vbr(&vi, 2, rate, -0.1f) != 0) return {};
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block vb;
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    ogg_stream_init(&os, 2);
    ogg_packet header, comments, codebooks;
    vorbis_analysis_headerout(&vd, &vc, &header, &comments, &codebooks);
    ogg_stream_packetin(&os, &header);
    ogg_stream_packetin(&os, &comments);
    ogg_stream_packetin(&os, &codebooks);
    Bytes out;
    append_pages(os, out, true);
    constexpr uint64_t block = 4096;
    for (uint64_t at = 0;; at += block) {
        const uint64_t n = at < frames ? std::min(block, frames - at) : 0;
        if (n > 0) {
            float** buffer = vorbis_analysis_buffer(&vd, int(n));
            for (uint64_t i = 0; i < n; ++i)
                for (int c = 0; c < 2; ++c) buffer[c][i] = tone(at + i, c, rate) / 32768.0f;
        }
        vorbis_analysis_wrote(&vd, int(n));
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            ogg_packet p;
            while (vorbis_bitrate_flushpacket(&vd, &p)) {
                ogg_stream_packetin(&os, &p);
                append_pages(os, out, false);
            }
        }
        if (n == 0) break;
    }
    append_pages(os, out, true);
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    return out;
}

class MusicTracks : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tv::audio_fx_init()) << tv::last_error(); }
    void TearDown() override { tv::audio_fx_shutdown(); }
};

// Six minutes at 48 kHz stereo, the sample's size: a 16-bit stereo sample of 69 MB, where the
// size once counted was five times that for Opus and eight times the decoded sound for Vorbis.
// The conversion holds no multiple of the sound: the peak grows by about the sample.
TEST_F(MusicTracks, SixMinuteTracksLoadWithEveryFrame) {
    constexpr uint64_t six_minutes = 6 * 60 * 48000;
    struct Case {
        const char* name;
        Bytes track;
    };
    const Case cases[] = {
        {"Opus", opus_track(six_minutes)},
        {"Vorbis at 44100 Hz", vorbis_track(6 * 60 * 44100, 44100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.track.empty()) << "the encoder failed";
        const long before = peak_rss_kib();
        tv::Sample* s = tv::load_sample_from_memory(c.track.data(), c.track.size());
        ASSERT_NE(s, nullptr) << tv::last_error();
        EXPECT_EQ(s->chunk->alen, six_minutes * 4);
        const long grown_kib = peak_rss_kib() - before;
        EXPECT_LT(grown_kib, long(six_minutes * 4 / 1024) + 48 * 1024) << "KiB";
        // The tone is there to the end: the last tenth of a second is not silence.
        const auto* pcm = reinterpret_cast<const short*>(s->chunk->abuf);
        int loudest = 0;
        for (uint64_t i = six_minutes * 2 - 9600; i < six_minutes * 2; ++i)
            loudest = std::max(loudest, std::abs(int(pcm[i])));
        EXPECT_GT(loudest, 4000);
        tv::destroy_sample(s);
    }
}

// A track whose sample would pass the limit is refused before it is decoded, and a sample that
// grows past the cap while it is converted is refused there.
TEST_F(MusicTracks, SamplePastTheLimitIsRefused) {
    // 24 minutes of one 20 ms packet: more than the 23.3 minutes 256 MiB hold.
    const Bytes long_track = opus_track(24 * 60 * 48000, true);
    ASSERT_FALSE(long_track.empty());
    tv::clear_error();
    EXPECT_EQ(tv::load_sample_from_memory(long_track.data(), long_track.size()), nullptr);
    const std::string error = tv::last_error();
    EXPECT_EQ(error.rfind("Sound too large: it takes 2764", 0), 0u) << error;

    tv::detail::DeviceConversion conversion(48000, AUDIO_S16LSB, 2, 4000, 256);
    std::string why;
    ASSERT_TRUE(conversion.begin(AUDIO_S16LSB, 1, 24000, 0, why)) << why;
    const std::vector<short> pcm(1000, 100);  // 1000 frames make 8000 bytes
    EXPECT_FALSE(conversion.put(reinterpret_cast<const unsigned char*>(pcm.data()), 2000, why) &&
                 conversion.finish(why));
    EXPECT_EQ(why, "Sound too large: it takes more than the 4000 bytes a sample may hold in the "
                   "device's format");
}

// One conversion of the whole sound, as SDL_ConvertAudio gives it.
Bytes whole_conversion(const Bytes& in, uint16_t format, int channels, int rate) {
    SDL_AudioCVT cvt;
    if (SDL_BuildAudioCVT(&cvt, format, Uint8(channels), rate, AUDIO_S16LSB, 2, 48000) < 0)
        return {};
    if (!cvt.needed) return in;
    Bytes buffer(in.size() * size_t(cvt.len_mult));
    std::memcpy(buffer.data(), in.data(), in.size());
    cvt.buf = buffer.data();
    cvt.len = int(in.size());
    SDL_ConvertAudio(&cvt);
    buffer.resize(size_t(cvt.len_cvt));
    return buffer;
}

// Pieces of every size, fed in uneven parts, give the whole conversion's samples: the pieces
// start where input and output frames meet and read a margin either side.
TEST(DeviceConversion, PiecesEqualOneConversionOfTheWhole) {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    struct Case {
        const char* name;
        uint16_t format;
        int channels, rate;
    };
    const Case cases[] = {
        {"stereo at 44100 Hz", AUDIO_S16LSB, 2, 44100},
        {"mono at 22050 Hz", AUDIO_S16LSB, 1, 22050},
        {"8-bit mono at 11025 Hz", AUDIO_U8, 1, 11025},
        {"stereo at 96000 Hz", AUDIO_S16LSB, 2, 96000},
        {"big-endian at 22255 Hz", AUDIO_S16MSB, 2, 22255},
        {"float at 48000 Hz", AUDIO_F32LSB, 2, 48000},
        {"six channels at 44100 Hz", AUDIO_S16LSB, 6, 44100},
    };
    for (const Case& c : cases) {
        for (uint64_t piece : {1u, 300u, 4096u, 65536u}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const uint64_t frames = 20011;
            const int width = SDL_AUDIO_BITSIZE(c.format) / 8;
            Bytes in(frames * uint64_t(c.channels) * uint64_t(width));
            for (size_t i = 0; i < in.size(); ++i)
                in[i] = static_cast<unsigned char>((i * 37 + i / 5) % 200);
            if (SDL_AUDIO_ISFLOAT(c.format))
                for (size_t i = 0; i < in.size() / 4; ++i) {
                    const float v = float(std::sin(double(i) * 0.01) * 0.5);
                    std::memcpy(&in[i * 4], &v, 4);
                }
            const Bytes want = whole_conversion(in, c.format, c.channels, c.rate);
            ASSERT_FALSE(want.empty());
            tv::detail::DeviceConversion conversion(48000, AUDIO_S16LSB, 2, 1u << 30, piece);
            std::string error;
            ASSERT_TRUE(conversion.begin(c.format, c.channels, c.rate, frames, error)) << error;
            const uint64_t frame = uint64_t(c.channels) * uint64_t(width);
            for (uint64_t at = 0, part = 1; at < frames; at += part, part = part * 3 % 1999 + 1) {
                const uint64_t n = std::min(part, frames - at);
                ASSERT_TRUE(conversion.put(&in[at * frame], n * frame, error)) << error;
            }
            ASSERT_TRUE(conversion.finish(error)) << error;
            uint64_t bytes = 0;
            std::unique_ptr<unsigned char, decltype(&SDL_free)> got(conversion.release(bytes),
                                                                    &SDL_free);
            const uint64_t whole_frames = tv::detail::frames_at_rate(frames, c.rate, 48000);
            ASSERT_EQ(bytes, whole_frames * 4);
            // The whole conversion may round its length a frame short. SDL turns floats into
            // integers with vector code in the middle of a buffer and scalar code at its ends,
            // which round differently: a piece's ends may differ from the whole by a step.
            ASSERT_GE(want.size() + 4, bytes);
            const size_t n = std::min<size_t>(want.size(), size_t(bytes)) / 2;
            int worst = 0;
            for (size_t i = 0; i < n; ++i) {
                Sint16 a = 0, b = 0;
                std::memcpy(&a, got.get() + 2 * i, 2);
                std::memcpy(&b, want.data() + 2 * i, 2);
                worst = std::max(worst, std::abs(int(a) - int(b)));
            }
            EXPECT_LE(worst, 1);
        }
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace
