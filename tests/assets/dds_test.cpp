// dds_test.cpp: the DDS reader on hand-made files, on files made by nvcompress and ImageMagick
// (checked against nvdecompress and Pillow), and on its kept-compressed path.
#include "assets/dds_internal.h"

#include "core/display.h"
#include "core/error.h"
#include "core/renderer.h"
#include "support/recording_renderer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using tv::Bitmap;
using tv::DdsOptions;
using tv::detail::CompressedFormat;
using tv::detail::CompressedTextureDesc;

using Bytes = std::vector<uint8_t>;

// Stores v little-endian, low byte first, so 0x00FF0000 becomes 00 00 FF 00. Nothing grows or
// checks b: it must already hold at + 4 bytes.
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The defaults describe a 4 by 4 uncompressed file with 32 bits per pixel and red in the third
// byte, so a test sets just the fields it is about.
struct HeaderSpec {
    int width = 4, height = 4;
    int mips = 0;            // written with the mip-count flag when non-zero
    uint32_t mip_field = 0;  // written without the flag when mips is 0
    const char* fourcc = nullptr;
    uint32_t dxgi = 0;   // with fourcc "DX10"
    uint32_t bits = 32;  // uncompressed only
    uint32_t red_mask = 0x00FF0000;
};

// Offsets count from the start of the file, magic included: 4 bytes of magic and a 124-byte header
// make 128. With FourCC "DX10" the result is 148 bytes. No pixel data is added, so a bare header
// doubles as a file with its data missing.
Bytes header(const HeaderSpec& s) {
    Bytes b(128, 0);
    std::memcpy(b.data(), "DDS ", 4);
    put32(b, 4, 124);
    // The 0x20000 bit says that the mip count at offset 28 is meaningful. It follows s.mips alone,
    // so mip_field can put a count there that a reader has to ignore.
    put32(b, 8, 0x1007 | (s.mips ? 0x20000u : 0u));
    put32(b, 12, static_cast<uint32_t>(s.height));
    put32(b, 16, static_cast<uint32_t>(s.width));
    put32(b, 28, s.mips ? static_cast<uint32_t>(s.mips) : s.mip_field);
    put32(b, 76, 32);
    if (s.fourcc) {
        put32(b, 80, 0x4);
        std::memcpy(b.data() + 84, s.fourcc, 4);
        // The DX10 extension is 20 bytes long and sits between the header and the data, which
        // moves the first pixel byte from 128 to 148.
        if (std::strcmp(s.fourcc, "DX10") == 0) {
            Bytes dx10(20, 0);
            put32(dx10, 0, s.dxgi);
            put32(dx10, 4, 3);
            b.insert(b.end(), dx10.begin(), dx10.end());
        }
    } else {
        put32(b, 80, 0x41);
        put32(b, 88, s.bits);
        put32(b, 92, s.red_mask);
        put32(b, 96, 0x0000FF00);
        // Blue takes the position red left free: red at 0x00FF0000 gives blue 0x000000FF, and a
        // red mask of 0x000000FF gives blue 0x00FF0000. Another red mask would need its own blue
        // here, or the two could overlap.
        put32(b, 100, s.red_mask == 0x00FF0000 ? 0x000000FFu : 0x00FF0000u);
        put32(b, 104, 0xFF000000);
    }
    return b;
}

// Takes b by value, so the caller's header stays as it was. It joins any two byte strings; the BC7
// test also uses it to put two blocks together.
Bytes with_data(Bytes b, const Bytes& data) {
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The loaders return a raw Bitmap that the caller owns. Holding it in BitmapPtr frees it even when
// an ASSERT leaves the test early, and before the fixture's TearDown shuts the display down.
struct BitmapDeleter {
    void operator()(Bitmap* b) const { tv::destroy_bitmap(b); }
};
using BitmapPtr = std::unique_ptr<Bitmap, BitmapDeleter>;

// The name "mem.dds" is part of the contract: the failure tests compare against messages starting
// with "Unable to load mem.dds: ".
BitmapPtr load_memory(const Bytes& b, const DdsOptions& o = {}) {
    return BitmapPtr(tv::detail::load_dds_from_memory(b.data(), b.size(), "mem.dds", o));
}

const uint8_t* pixel(const Bitmap& b, int x, int y) {
    // The cast makes the whole product size_t arithmetic. In a bitmap 5 wide, pixel (4, 2) starts
    // at byte (2 * 5 + 4) * 4 = 56. Coordinates are not checked.
    return &b.pixels[(static_cast<size_t>(y) * b.w + x) * 4];
}

// A temporary folder per test program.
fs::path scratch() {
    // The static is initialised on the first call, so later calls return the same folder. The
    // process id in its name keeps test programs running at the same time apart.
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("torvak_dds_" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

fs::path write(const std::string& name, const Bytes& b) {
    const fs::path p = scratch() / name;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before its path is returned and a loader or tool opens it.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return p;
}

Bytes read_all(const fs::path& p) {
    // Stream-buffer iterators take the bytes as they are, without skipping white space. A file
    // that cannot be opened gives an empty vector, which then shows up as a size mismatch in the
    // caller's check.
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Returns 0 when the shell reports success. The output is thrown away, so a failing tool is seen
// by its status alone.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Each case loads a broken file and expects null together with the exact message. The reason
// strings repeat the reader's wording, so a change there must be made here too.
TEST(DdsHeader, FailuresAndTheirMessages) {
    struct Case {
        const char* name;
        Bytes file;
        DdsOptions options;
        const char* reason;
    };
    HeaderSpec dxt1;
    dxt1.fourcc = "DXT1";
    HeaderSpec bad_cc = dxt1;
    bad_cc.fourcc = "ATI2";
    HeaderSpec dx10;
    // The FourCC alone does not decide the format: "DX10" sends the reader on to the DXGI number.
    // 28 is refused as unsupported, while 98 is recognised as BC7 and fails for another reason.
    dx10.fourcc = "DX10";
    dx10.dxgi = 28;
    HeaderSpec bc7 = dx10;
    bc7.dxgi = 98;
    HeaderSpec rgb24;
    rgb24.bits = 24;
    HeaderSpec zero_w = dxt1;
    zero_w.width = 0;
    HeaderSpec neg_h = dxt1;
    neg_h.height = -4;
    // At 60000 square, BC1 needs 15000 * 15000 * 8 = 1.8 billion bytes for level 0, and RGBA needs
    // 14.4 billion, which no longer fits in 32 bits.
    HeaderSpec huge = dxt1;
    huge.width = huge.height = 60000;
    HeaderSpec huge_rgb;
    huge_rgb.width = huge_rgb.height = 60000;
    // The largest positive int sides: 4 * (2^31 - 1)^2 is just under 2^64, so it fits in an
    // unsigned 64-bit size but not in a signed one. A wrapped size could look small enough to pass
    // the length check.
    HeaderSpec max_rgb;
    max_rgb.width = max_rgb.height = 0x7fffffff;
    HeaderSpec many_mips = dxt1;
    many_mips.width = many_mips.height = 60000;
    // A level count this large must not be trusted for loops or shifts; the load has to stop at
    // the missing data instead of walking two billion levels.
    many_mips.mips = 0x7fffffff;

    Bytes not_dds = header(dxt1);
    not_dds[3] = 'X';
    Bytes short_dds = header(dxt1);
    // The magic is intact here, so it is the length of 100, below the 128 a header needs, that
    // causes the refusal.
    short_dds.resize(100);
    Bytes cut_dx10 = header(dx10);
    // Leaves 12 of the 20 extension bytes. The main header is complete, so the reader must check
    // the length a second time before it reads the extension.
    cut_dx10.resize(140);
    DdsOptions keep;
    keep.keep_compressed = true;

    const Case cases[] = {
        {"wrong magic", not_dds, {}, "not a DDS file"},
        {"shorter than a header", short_dds, {}, "not a DDS file"},
        {"zero width", header(zero_w), {}, "invalid size"},
        {"negative height", header(neg_h), {}, "invalid size"},
        {"unknown FourCC", header(bad_cc), {}, "unsupported FourCC (need DXT1, DXT3, DXT5 or BC7)"},
        {"cut DX10 header", cut_dx10, {}, "truncated DX10 header"},
        {"other DXGI format", header(dx10), {}, "unsupported DXGI format"},
        {"24 bits per pixel", header(rgb24), {}, "unsupported pixel format"},
        {"BC7 without keeping it compressed",
         with_data(header(bc7), Bytes(16)),
         {},
         "BC7 needs a renderer with compressed texture support"},
        {"BC1 block cut short", with_data(header(dxt1), Bytes(7)), {}, "truncated file"},
        {"BC1 with no data", header(dxt1), keep, "truncated file"},
        {"60000 square BC1 in 128 bytes", header(huge), {}, "truncated file"},
        {"60000 square RGBA in 128 bytes", header(huge_rgb), {}, "truncated file"},
        {"largest RGBA sides", header(max_rgb), {}, "truncated file"},
        {"2^31 levels claimed", header(many_mips), keep, "truncated file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a message left by the case before could satisfy the check on last_error.
        tv::clear_error();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(load_memory(c.file, c.options), nullptr);
        EXPECT_EQ(tv::last_error(), std::string("Unable to load mem.dds: ") + c.reason);
        // Hostile sizes fail on the header alone, before any allocation.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

TEST(DdsFile, OpenFailuresAndSpecialFiles) {
    tv::clear_error();
    EXPECT_EQ(tv::load_dds((scratch() / "missing.dds").string(), {}), nullptr);
    EXPECT_EQ(tv::last_error(), "Unable to open " + (scratch() / "missing.dds").string() +
                                    ": no such file or directory");

    // A FIFO is refused at once instead of waiting for a writer.
    const fs::path fifo = scratch() / "pipe.dds";
    // mkfifo fails if the path already exists, which is why the FIFO is removed at the end: the
    // test can then run again in the same process.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(tv::load_dds(fifo.string(), {}), nullptr);
    EXPECT_EQ(tv::last_error(),
              "Unable to open " + fifo.string() + ": not a regular file (a FIFO)");
    EXPECT_EQ(tv::load_dds(scratch().string(), {}), nullptr);
    fs::remove(fifo);
}

TEST(DdsDecode, BlockRules) {
    // One decoded block: 16 pixels of four bytes in row order. Pixel n starts at out[4 * n] and
    // its alpha is at out[4 * n + 3].
    uint8_t out[64];
    // BC1, colour0 == colour1: three-colour mode; index 2 is the endpoint, 3 transparent black.
    const uint8_t equal[8] = {0x1f, 0xf8, 0x1f, 0xf8, 0b11100100, 0, 0, 0};  // 0xF81F magenta
    tv::detail::decode_bc1_block(equal, out);
    const uint8_t magenta[4] = {255, 0, 255, 255};
    const uint8_t clear[4] = {0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out + 0, magenta, 4), 0);
    EXPECT_EQ(std::memcmp(out + 4, magenta, 4), 0);
    EXPECT_EQ(std::memcmp(out + 8, magenta, 4), 0);
    EXPECT_EQ(std::memcmp(out + 12, clear, 4), 0);

    // Four-colour mode with truncating thirds: c0 = pure red (0xF800), c1 = black.
    const uint8_t four[8] = {0x00, 0xf8, 0x00, 0x00, 0b11100100, 0, 0, 0};
    tv::detail::decode_bc1_block(four, out);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[8], 170);  // 2 * 255 / 3
    EXPECT_EQ(out[12], 85);  // 255 / 3
    // In this mode index 3 is an opaque colour, unlike the transparent black above.
    EXPECT_EQ(out[15], 255);

    // RGB565 expansion by bit replication: r5 = 16 -> 132, g6 = 33 -> 134, b5 = 1 -> 8.
    const uint16_t c = (16 << 11) | (33 << 5) | 1;
    const uint8_t expand[8] = {
        static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), 0, 0, 0, 0, 0, 0};
    tv::detail::decode_bc1_block(expand, out);
    EXPECT_EQ(out[0], 132);
    EXPECT_EQ(out[1], 134);
    EXPECT_EQ(out[2], 8);

    // BC3 with a0 == a1: the six-value table, entries 6 and 7 are 0 and 255.
    uint8_t bc3[16] = {90, 90};
    // Pixel 0 index 6, pixel 1 index 7, pixel 2 index 1, pixel 3 index 2.
    const uint64_t idx = 6 | (7 << 3) | (1 << 6) | (2 << 9);
    // The 16 indices form one 48-bit little-endian number. An index can cross a byte boundary:
    // pixel 2 has bits 6 to 8, so it lies in bytes 2 and 3 of the block.
    for (int i = 0; i < 6; ++i) bc3[2 + i] = static_cast<uint8_t>(idx >> (8 * i));
    tv::detail::decode_bc3_block(bc3, out);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(out[7], 255);
    EXPECT_EQ(out[11], 90);
    EXPECT_EQ(out[15], 90);
    // a0 > a1: sevenths, truncated; index i is entry k = i - 1.
    bc3[0] = 200;
    bc3[1] = 10;
    tv::detail::decode_bc3_block(bc3, out);
    EXPECT_EQ(out[3], (2 * 200 + 5 * 10) / 7);
    EXPECT_EQ(out[7], (1 * 200 + 6 * 10) / 7);
    EXPECT_EQ(out[11], 10);
    EXPECT_EQ(out[15], (6 * 200 + 1 * 10) / 7);

    // BC2: four bits per pixel from the low nibble of byte 0, times 17.
    uint8_t bc2[16] = {0x5a, 0xf0};
    tv::detail::decode_bc2_block(bc2, out);
    EXPECT_EQ(out[3], 0xa * 17);
    EXPECT_EQ(out[7], 0x5 * 17);
    EXPECT_EQ(out[11], 0);
    EXPECT_EQ(out[15], 255);
}

// Five by three takes two blocks in one row, 16 bytes. Of block 1 just column 0 lies inside the
// image, and the fourth row of both blocks is dropped.
TEST(DdsDecode, FiveByThreeBc1DropsWhatLiesOutside) {
    HeaderSpec s;
    s.width = 5;
    s.height = 3;
    s.fourcc = "DXT1";
    // Block 0 is all colour0 (red); block 1 picks colour per column: column 0 blue, others green.
    Bytes data = {0x00, 0xf8, 0x00, 0x00, 0,          0,          0,          0,
                  0x1f, 0x00, 0xe0, 0x07, 0b01010100, 0b01010100, 0b01010100, 0b01010100};
    BitmapPtr b = load_memory(with_data(header(s), data));
    ASSERT_NE(b, nullptr) << tv::last_error();
    ASSERT_EQ(b->w, 5);
    ASSERT_EQ(b->h, 3);
    ASSERT_EQ(b->pixels.size(), 5u * 3u * 4u);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) EXPECT_EQ(pixel(*b, x, y)[0], 255) << x << "," << y;
        EXPECT_EQ(pixel(*b, 4, y)[2], 255);
        EXPECT_EQ(pixel(*b, 4, y)[1], 0);
    }
    EXPECT_EQ(b->compressed, 0);
    EXPECT_EQ(b->mipmaps, 0);
    // A direct load with default options sets filter to 1, whereas the load_bitmap route tested
    // further down must give 0.
    EXPECT_EQ(b->filter, 1);
}

TEST(DdsDecode, UncompressedRedMask) {
    // Every byte differs, so a swapped channel or a shifted pixel cannot go unnoticed. Red mask
    // 0x00FF0000 puts red in byte 2: 10, 20, 30, 40 becomes 30, 20, 10, 40, with alpha left in
    // place.
    const Bytes px = {10, 20, 30, 40, 50, 60, 70, 80};
    struct Case {
        const char* name;
        uint32_t red_mask;
        Bytes want;
    };
    const Case cases[] = {
        {"RGBA copied", 0x000000FF, px},
        {"BGRA swapped", 0x00FF0000, {30, 20, 10, 40, 70, 60, 50, 80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderSpec s;
        s.width = 2;
        s.height = 1;
        s.red_mask = c.red_mask;
        BitmapPtr b = load_memory(with_data(header(s), px));
        ASSERT_NE(b, nullptr) << tv::last_error();
        EXPECT_EQ(b->pixels, c.want);
    }
}

// Tool-made files: 37 by 21 (neither side a multiple of four) with an alpha ramp.
class DdsTools : public ::testing::Test {
protected:
    // The outside tools the suite needs that are not installed, with their Debian packages.
    static std::string missing_tools() {
        struct Tool {
            const char* path;
            const char* name;
            const char* package;
        };
        const Tool tools[] = {
            {TORVAK_TEST_NVCOMPRESS, "nvcompress", "libnvtt-bin"},
            {TORVAK_TEST_NVDECOMPRESS, "nvdecompress", "libnvtt-bin"},
            {TORVAK_TEST_CONVERT, "ImageMagick's convert", "imagemagick"},
        };
        std::string missing;
        for (const Tool& t : tools) {
            if (access(t.path, X_OK) == 0) continue;
            missing += std::string(missing.empty() ? "" : ", ") + t.name + " (" + t.package + ")";
        }
        return missing;
    }

    // Runs before each test, after SetUpTestSuite. Missing tools skip the test, but tools that are
    // present and failed to make the source images fail it.
    void SetUp() override {
        const std::string missing = missing_tools();
        if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing;
        ASSERT_TRUE(ok);
    }

    // Runs once for the suite and makes the shared images: a PNG for convert and, from it, a TGA
    // for nvcompress. The fixed seed makes the plasma repeatable, and 'i/w' raises alpha from 0 at
    // the left to 36/37 at the right.
    static void SetUpTestSuite() {
        if (!missing_tools().empty()) return;
        const fs::path png = scratch() / "source.png";
        ok = run(std::string(TORVAK_TEST_CONVERT) +
                 " -seed 7 -size 37x21 plasma:fractal -alpha set "
                 "-channel A -fx 'i/w' +channel " +
                 png.string()) == 0 &&
             run(std::string(TORVAK_TEST_CONVERT) + " " + png.string() + " " +
                 (scratch() / "source.tga").string()) == 0;
    }

    // Pillow's decoding of any image file, as raw RGBA.
    static Bytes pillow_rgba(const fs::path& image) {
        const fs::path raw = image.string() + ".rgba";
        // The script is passed to the shell inside double quotes, so it must keep to single quotes
        // itself.
        const std::string script =
            "import sys; from PIL import Image; "
            "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGBA').tobytes())";
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns Bytes.
        EXPECT_EQ(run(std::string(TORVAK_TEST_PYTHON) + " -c \"" + script + "\" " + image.string() +
                      " " + raw.string()),
                  0);
        return read_all(raw);
    }

    // Collects the largest difference, so a wrong decode gives one failure and not thousands. One
    // step is allowed because decoders round interpolated colours differently. With alpha false,
    // every fourth byte is left out.
    static void expect_close(const Bitmap& b, const Bytes& want, bool alpha) {
        ASSERT_EQ(b.pixels.size(), want.size());
        int worst = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            if (!alpha && i % 4 == 3) continue;
            worst = std::max(worst, std::abs(int{b.pixels[i]} - int{want[i]}));
        }
        EXPECT_LE(worst, 1);
    }

    // Static because the framework builds a new fixture object for each test, while the images are
    // made just once.
    static bool ok;
};
bool DdsTools::ok = false;

TEST_F(DdsTools, NvcompressFilesMatchNvdecompress) {
    struct Case {
        const char* name;
        const char* flags;
        bool alpha;
    };
    const Case cases[] = {
        {"bc1", "-bc1", false},
        {"bc2", "-bc2 -alpha", true},
        {"bc3", "-bc3 -alpha", true},
        {"rgb", "-rgb -alpha", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dds = scratch() / (std::string("nv_") + c.name + ".dds");
        ASSERT_EQ(run(std::string(TORVAK_TEST_NVCOMPRESS) + " " + c.flags + " " +
                      (scratch() / "source.tga").string() + " " + dds.string()),
                  0);
        // Only the input is named; the decoded picture is then read from the same path with the
        // ending .tga.
        ASSERT_EQ(run(std::string(TORVAK_TEST_NVDECOMPRESS) + " " + dds.string()), 0);
        const Bytes want = pillow_rgba(scratch() / (std::string("nv_") + c.name + ".tga"));
        BitmapPtr b(tv::load_dds(dds.string(), {}));
        ASSERT_NE(b, nullptr) << tv::last_error();
        ASSERT_EQ(b->w, 37);
        ASSERT_EQ(b->h, 21);
        expect_close(*b, want, c.alpha);
    }
}

TEST_F(DdsTools, ImageMagickFilesMatchPillow) {
    for (const char* compression : {"dxt1", "dxt5", "none"}) {
        SCOPED_TRACE(compression);
        const fs::path dds = scratch() / (std::string("im_") + compression + ".dds");
        ASSERT_EQ(run(std::string(TORVAK_TEST_CONVERT) + " " + (scratch() / "source.png").string() +
                      " -alpha on -define dds:compression=" + compression + " " + dds.string()),
                  0);
        const Bytes want = pillow_rgba(dds);
        // Through load_bitmap, which hands ".dds" (in any case) to the DDS reader.
        const fs::path upper = scratch() / (std::string("IM_") + compression + ".DDS");
        fs::copy_file(dds, upper, fs::copy_options::overwrite_existing);
        BitmapPtr b(tv::load_bitmap(upper.string()));
        ASSERT_NE(b, nullptr) << tv::last_error();
        EXPECT_EQ(b->filter, 0);
        expect_close(*b, want, std::strcmp(compression, "dxt1") != 0);
    }
}

TEST_F(DdsTools, CutToolFileIsTruncated) {
    const fs::path dds = scratch() / "cut_source.dds";
    ASSERT_EQ(run(std::string(TORVAK_TEST_NVCOMPRESS) + " -bc1 " +
                  (scratch() / "source.tga").string() + " " + dds.string()),
              0);
    Bytes whole = read_all(dds);
    // Level 0 of a 37 by 21 BC1 file is 10 * 6 blocks of 8 bytes, 480 in all, so 100 bytes end in
    // the middle of it.
    whole.resize(128 + 100);  // inside level 0
    const fs::path cut = write("cut.dds", whole);
    tv::clear_error();
    EXPECT_EQ(tv::load_dds(cut.string(), {}), nullptr);
    EXPECT_EQ(tv::last_error(), "Unable to load " + cut.string() + ": truncated file");
}

// A renderer that takes block-compressed textures and keeps what it was given.
class CompressedRenderer : public tv::test::RecordingRenderer {
public:
    std::set<CompressedFormat> formats = {CompressedFormat::BC1, CompressedFormat::BC3,
                                          CompressedFormat::BC7};
    // The renderer's own limit, separate from DdsOptions::max_size, which the tests use to make a
    // chain shrink.
    int max_size = 16384;
    bool refuse_create = false;
    std::vector<CompressedTextureDesc> created;
    std::vector<Bytes> created_data;

    bool supports_compressed_format(CompressedFormat f) const override { return formats.count(f); }
    int max_texture_size() const override { return max_size; }
    // The call is logged before the refusal check, so count_calls counts attempts as well as
    // successes. The data is copied out at once, so the tests can compare it after the loader's
    // buffer is gone.
    bool create_texture_compressed(const CompressedTextureDesc& desc, const uint8_t* data,
                                   uint32_t& id) override {
        id = 0;
        calls.emplace_back("create_texture_compressed");
        if (refuse_create) return false;
        created.push_back(desc);
        created_data.emplace_back(data, data + desc.data_size);
        tv::detail::TextureDesc td;
        td.width = desc.width;
        td.height = desc.height;
        // Going through create_texture gives the compressed texture a real id in the recorder's
        // texture list, where a test can look it up.
        return create_texture(td, id);
    }
};

class DdsCompressed : public ::testing::Test {
protected:
    // Order matters: the old display is closed and the override installed before set_gfx_mode,
    // which is what makes the factory run. The display owns the renderer it gets; the fixture
    // keeps a plain pointer for inspection.
    void SetUp() override {
        tv::display_shutdown();
        tv::detail::set_renderer_factory_override([this](tv::GraphicsBackend) {
            auto r = tv::detail::make_renderer<CompressedRenderer>();
            renderer = static_cast<CompressedRenderer*>(r.get());
            return r;
        });
        ASSERT_TRUE(tv::set_gfx_mode(1, 64, 64, 0, 0)) << tv::last_error();
        keep.keep_compressed = true;
    }
    // The override captures this fixture, so it has to be cleared before the fixture is destroyed,
    // or a later mode change would call into a dead object.
    void TearDown() override {
        tv::display_shutdown();
        tv::detail::set_renderer_factory_override(nullptr);
    }
    CompressedRenderer* renderer = nullptr;
    DdsOptions keep;
};

// 4096 square BC3 with 13 levels; each level's blocks hold its level number.
Bytes bc3_chain(int levels) {
    HeaderSpec s;
    s.width = s.height = 4096;
    s.fourcc = "DXT5";
    s.mips = levels;
    Bytes b = header(s);
    for (int i = 0; i < levels; ++i) {
        // Sides halve down to 1 and blocks are counted rounded up, so the levels of side 4, 2 and
        // 1 each still take a whole 16-byte block.
        const size_t side = std::max(1, 4096 >> i);
        const size_t blocks = ((side + 3) / 4) * ((side + 3) / 4);
        b.insert(b.end(), blocks * 16, static_cast<uint8_t>(i));
    }
    return b;
}

TEST_F(DdsCompressed, LargeChainSkipsLevelsToFit) {
    const Bytes file = bc3_chain(13);
    const fs::path p = write("chain.dds", file);
    // Sides run 4096, 2048, 1024, so two levels are skipped and 13 - 2 = 11 remain.
    keep.max_size = 1024;
    keep.anisotropy = 4.0f;
    BitmapPtr b(tv::load_dds(p.string(), keep));
    ASSERT_NE(b, nullptr) << tv::last_error();
    ASSERT_EQ(renderer->created.size(), 1u);
    const CompressedTextureDesc& d = renderer->created[0];
    EXPECT_EQ(d.width, 1024);
    EXPECT_EQ(d.height, 1024);
    EXPECT_EQ(d.levels, 11);
    EXPECT_EQ(d.format, CompressedFormat::BC3);
    EXPECT_EQ(d.filter, tv::detail::TextureFilter::Linear);
    EXPECT_EQ(d.anisotropy, 4.0f);
    // The header plus levels 0 and 1: 1024 * 1024 * 16 and 512 * 512 * 16 bytes. What follows must
    // reach the renderer byte for byte, beginning with the value 2 that fills level 2.
    const size_t start = 128 + 16777216 + 4194304;
    ASSERT_EQ(renderer->created_data[0].size(), file.size() - start);
    EXPECT_TRUE(std::equal(renderer->created_data[0].begin(), renderer->created_data[0].end(),
                           file.begin() + static_cast<long>(start)));
    EXPECT_EQ(renderer->created_data[0].front(), 2);
    EXPECT_EQ(b->w, 1024);
    EXPECT_EQ(b->h, 1024);
    EXPECT_TRUE(b->pixels.empty());
    EXPECT_EQ(b->texture, renderer->textures.rbegin()->first);
    EXPECT_EQ(b->compressed, 1);
    EXPECT_EQ(b->mipmaps, 1);
    EXPECT_EQ(b->pixels_dirty, 0);
    EXPECT_EQ(b->gpu_dirty, 0);
}

// Asks for compressed textures in every case and checks which path is taken. A file that cannot
// stay compressed is still loaded, as pixels at full size. A max_size of 0 does not act as a
// limit: an 8-pixel texture stays compressed under it.
TEST_F(DdsCompressed, PathChoices) {
    HeaderSpec one_level;
    one_level.width = one_level.height = 4096;
    one_level.fourcc = "DXT5";
    HeaderSpec dxt3;
    dxt3.width = dxt3.height = 8;
    dxt3.fourcc = "DXT3";
    HeaderSpec bc1_flagless;
    bc1_flagless.width = bc1_flagless.height = 8;
    bc1_flagless.fourcc = "DXT1";
    bc1_flagless.mip_field = 9;  // the count flag is clear: one level
    HeaderSpec bc1;
    bc1.width = bc1.height = 8;
    bc1.fourcc = "DXT1";

    struct Case {
        const char* name;
        Bytes file;
        int max_size;
        bool refuse_create;
        bool bc1_supported;
        bool want_compressed;
        int want_w;
        int want_levels;
    };
    const Case cases[] = {
        {"one 4096 level over the limit decodes on the CPU",
         with_data(header(one_level), Bytes(4096u * 4096u)), 1024, false, true, false, 4096, 0},
        {"DXT3 always decodes", with_data(header(dxt3), Bytes(4 * 16)), 0, false, true, false, 8,
         0},
        {"count without its flag is one level", with_data(header(bc1_flagless), Bytes(4 * 8 * 2)),
         0, false, true, true, 8, 1},
        {"refused texture falls back", with_data(header(bc1), Bytes(4 * 8)), 0, true, true, false,
         8, 0},
        {"unsupported format falls back", with_data(header(bc1), Bytes(4 * 8)), 0, false, false,
         false, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The renderer lives through all the cases, so its settings are set anew for each one.
        // created_data is not cleared along with created, so their positions may not match in this
        // test.
        renderer->created.clear();
        renderer->refuse_create = c.refuse_create;
        renderer->formats = {CompressedFormat::BC3, CompressedFormat::BC7};
        if (c.bc1_supported) renderer->formats.insert(CompressedFormat::BC1);
        keep.max_size = c.max_size;
        BitmapPtr b = load_memory(c.file, keep);
        ASSERT_NE(b, nullptr) << tv::last_error();
        EXPECT_EQ(b->w, c.want_w);
        EXPECT_EQ(b->compressed, c.want_compressed ? 1 : 0);
        EXPECT_EQ(b->pixels.empty(), c.want_compressed);
        if (c.want_compressed) {
            ASSERT_EQ(renderer->created.size(), 1u);
            EXPECT_EQ(renderer->created[0].levels, c.want_levels);
            // One level does not count as mipmapped, although the texture is compressed; the
            // 11-level chain above gives 1.
            EXPECT_EQ(b->mipmaps, 0);
        }
    }
}

TEST_F(DdsCompressed, CutChainFailsWithoutFallingBack) {
    Bytes file = bc3_chain(13);
    // The missing byte belongs to the last 1 by 1 level, so level 0 is whole. The load must fail
    // all the same, and before the renderer is asked for a texture.
    file.resize(file.size() - 1);
    keep.max_size = 1024;
    const int calls_before = renderer->count_calls("create_texture_compressed");
    EXPECT_EQ(load_memory(file, keep), nullptr);
    EXPECT_EQ(tv::last_error(), "Unable to load mem.dds: truncated file");
    EXPECT_EQ(renderer->count_calls("create_texture_compressed"), calls_before);
}

// BC7 mode 6 blocks of one colour each: endpoint 0 with every index 0.
Bytes bc7_solid(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    Bytes block(16, 0);
    int bit = 0;
    // Appends the low n bits of v, least significant first, at the running position bit. The calls
    // below must therefore follow the field order of the block.
    const auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i, ++bit)
            if (v >> i & 1)
                block[bit / 8] = static_cast<uint8_t>(block[bit / 8] | (1 << (bit % 8)));
    };
    // Mode 6 is written as six zero bits followed by a one.
    put(1u << 6, 7);  // mode 6
    for (uint8_t c : {r, g, b, a}) {
        // Endpoints hold seven bits and the p-bit supplies the lowest, so 200 is stored as 100 and
        // read back as 200. An odd value would come out one lower, so callers pass even ones.
        put(c >> 1, 7);  // endpoint 0
        put(c >> 1, 7);  // endpoint 1
    }
    // The two p-bits end the first 65 bits: 7 for the mode, 56 for the endpoints and these 2. The
    // other 63 are the indices, left at zero, which selects endpoint 0 for every pixel.
    put(0, 1);  // p-bits 0: even values
    put(0, 1);
    return block;
}

TEST_F(DdsCompressed, Bc7StaysCompressedOrFails) {
    HeaderSpec s;
    s.width = 8;
    s.height = 4;
    s.fourcc = "DX10";
    s.dxgi = 98;
    // Two blocks side by side fill the 8 by 4 image. The script samples (1, 1) from the first and
    // (6, 3) from the second, so swapped blocks would be caught.
    const Bytes blocks = with_data(bc7_solid(200, 100, 50, 254), bc7_solid(0, 254, 128, 64));
    const fs::path p = write("bc7.dds", with_data(header(s), blocks));

    // The hand-made blocks are real BC7: Pillow decodes them to the intended colours.
    const std::string script =
        "import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert('RGBA'); "
        "assert im.size == (8, 4); "
        "assert im.getpixel((1, 1)) == (200, 100, 50, 254), im.getpixel((1, 1)); "
        "assert im.getpixel((6, 3)) == (0, 254, 128, 64), im.getpixel((6, 3))";
    // Calls std::system directly instead of run, so that the text of a failed Python assertion
    // reaches the test's output.
    EXPECT_EQ(
        std::system(
            (std::string(TORVAK_TEST_PYTHON) + " -c \"" + script + "\" " + p.string()).c_str()),
        0);

    BitmapPtr b(tv::load_dds(p.string(), keep));
    ASSERT_NE(b, nullptr) << tv::last_error();
    ASSERT_EQ(renderer->created.size(), 1u);
    EXPECT_EQ(renderer->created[0].format, CompressedFormat::BC7);
    EXPECT_EQ(renderer->created_data[0], blocks);

    tv::clear_error();
    EXPECT_EQ(tv::load_dds(p.string(), {}), nullptr);
    EXPECT_EQ(tv::last_error(), "Unable to load " + p.string() +
                                    ": BC7 needs a renderer with compressed texture support");
    // BC7 is still requested as compressed, but now the renderer supports no format. Unlike BC1 in
    // PathChoices, it has no CPU decoding to fall back on, so the load fails.
    renderer->formats.clear();
    EXPECT_EQ(tv::load_dds(p.string(), keep), nullptr);
    EXPECT_EQ(tv::last_error(), "Unable to load " + p.string() +
                                    ": BC7 needs a renderer with compressed texture support");
}

}  // namespace
