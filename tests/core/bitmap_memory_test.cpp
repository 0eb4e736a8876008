// bitmap_memory_test.cpp: a few bytes that declare hundreds of megabytes of decoding (a TIFF
// tile far larger than its image and its file) are refused before the memory is taken. Each
// load runs in a child process under an address-space limit a little above what it has mapped
// already, so that a sanitizer's reserved shadow does not count and an allocation of the
// declared size fails there.
#include "core/error.h"
#include "core/resource.h"

#include "support/zip_writer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {
using tv::test::Bytes;
namespace fs = std::filesystem;

// The bytes this process has mapped (VmSize), or 0 when /proc does not say.
uint64_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// How the child ends: a sanitizer's report or a crash is any other status.
constexpr int refused_status = 10, loaded_status = 11;

// Runs `load` in a child allowed `headroom` bytes of address space more than it has mapped;
// the child's exit status, or -1 when it died of a signal. The child writes the last error
// to `said`.
int run_limited(uint64_t headroom, const fs::path& said, const std::function<bool()>& load) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const uint64_t now = mapped_bytes();
        const rlimit limit{now + headroom, now + headroom};
        if (now == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
        const bool refused = load();
        std::ofstream(said) << tv::last_error();
        ::_exit(refused ? refused_status : loaded_status);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v), b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) { put16(b, at, v), put16(b, at + 2, v >> 16); }

// 218 bytes: a little-endian TIFF of a 1 x 1 image of 16-bit RGBA with unassociated alpha (or
// without ExtraSamples, plain RGB), uncompressed, in one tile of tile x tile pixels of which
// the file holds 52 bytes. Or an image of 1 x h, compressed as given.
Bytes tile_bomb(uint32_t tile, bool alpha = true, uint32_t h = 1, uint16_t compression = 1) {
    const uint16_t samples = alpha ? 4 : 3;
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    std::vector<Entry> entries = {{256, 4, 1, 1},           {257, 4, 1, h},    {258, 3, samples, 0},
                                  {259, 3, 1, compression}, {262, 3, 1, 2},    {277, 3, 1, samples},
                                  {284, 3, 1, 1},           {322, 4, 1, tile}, {323, 4, 1, tile},
                                  {324, 4, 1, 0},           {325, 4, 1, 52}};
    if (alpha) entries.push_back({338, 3, 1, 2});
    const size_t ifd_end = 8 + 2 + 12 * entries.size() + 4;
    const size_t bits_at = ifd_end, data_at = bits_at + 2 * samples;
    Bytes b(data_at + 52, 0);
    std::memcpy(b.data(), "II*\0", 4);
    put32(b, 4, 8);
    put16(b, 8, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry e = entries[i];
        if (e.tag == 258) e.value = static_cast<uint32_t>(bits_at);
        if (e.tag == 324) e.value = static_cast<uint32_t>(data_at);
        const size_t at = 10 + 12 * i;
        put16(b, at, e.tag), put16(b, at + 2, e.type), put32(b, at + 4, e.count);
        if (e.type == 3 && e.count == 1)
            put16(b, at + 8, e.value);
        else
            put32(b, at + 8, e.value);
    }
    for (uint16_t s = 0; s < samples; ++s) put16(b, bits_at + 2 * s, 16);
    return b;
}

// An 8-bit grey TIFF in one strip of 52 bytes, its directory as given: ImageWidth first, and
// again last, where a reader that takes the last of two sees a small image.
Bytes tiff_declaring_width_twice(uint32_t first, uint32_t h, uint16_t last) {
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const Entry entries[] = {{256, 4, 1, first}, {257, 4, 1, h},   {258, 3, 1, 8}, {259, 3, 1, 1},
                             {262, 3, 1, 1},     {273, 4, 1, 0},   {277, 3, 1, 1}, {278, 4, 1, h},
                             {279, 4, 1, 52},    {256, 3, 1, last}};
    const size_t count = std::size(entries), data_at = 8 + 2 + 12 * count + 4;
    Bytes b(data_at + 52, 0);
    std::memcpy(b.data(), "II*\0", 4);
    put32(b, 4, 8);
    put16(b, 8, static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const size_t at = 10 + 12 * i;
        put16(b, at, entries[i].tag), put16(b, at + 2, entries[i].type);
        put32(b, at + 4, entries[i].count);
        const uint32_t value =
            entries[i].tag == 273 ? static_cast<uint32_t>(data_at) : entries[i].value;
        if (entries[i].type == 3)
            put16(b, at + 8, value);
        else
            put32(b, at + 8, value);
    }
    return b;
}

// What a load gets in the child: refused or not, and the last error.
struct Limited {
    int status = -1;
    std::string said;
};

constexpr uint64_t headroom = 64ull << 20;

Limited load_limited(const fs::path& file, bool from_memory) {
    const fs::path said = file.string() + ".said";
    Limited r;
    r.status = run_limited(headroom, said, [&] {
        tv::clear_error();
        tv::Bitmap* b = nullptr;
        if (from_memory) {
            const Bytes bytes = tv::test::read_file(file);
            b = tv::load_bitmap_from_memory(bytes.data(), bytes.size());
        } else {
            b = tv::load_bitmap(file.string());
        }
        tv::destroy_bitmap(b);
        return b == nullptr;
    });
    std::ifstream in(said);
    std::getline(in, r.said);
    return r;
}

// A TIFF that declares its width twice is held to the limits on the larger: libtiff takes the
// first, and SDL_image would allocate 12 GB for it before a pixel is read.
TEST(BitmapMemory, TiffDeclaringItsWidthTwiceIsHeldToTheLarger) {
    tv::test::TempDir dir{"bitmap_memory"};
    const fs::path file = dir / "twice.tif";
    ASSERT_TRUE(tv::test::write_file(file, tiff_declaring_width_twice(3080193, 1025, 2)));
    const Limited r = load_limited(file, false);
    EXPECT_EQ(r.status, refused_status) << r.said;
    EXPECT_EQ(r.said, "Image is too large: 3080193x1025: " + file.string());
}

// The tile declares 512 MiB; the file holds 52 bytes of it. Refused on what the file could
// hold, before the tile buffer is allocated: within 64 MiB of address space, where an
// allocation of the tile would fail. The same tile without alpha goes to SDL_image, whose
// libtiff refuses it on its byte count, within the limit too.
TEST(BitmapMemory, TiffTileLargerThanTheFileIsRefusedBeforeAllocating) {
    tv::test::TempDir dir{"bitmap_memory"};
    const Bytes bomb = tile_bomb(8192);
    ASSERT_EQ(bomb.size(), 218u);
    const fs::path file = dir / "bomb.tif", rgb = dir / "rgb.tif";
    ASSERT_TRUE(tv::test::write_file(file, bomb));
    ASSERT_TRUE(tv::test::write_file(rgb, tile_bomb(8192, false)));
    const std::string reason = "The TIF tiles are larger than the file can hold: 8192x8192";
    struct Case {
        const char* name;
        fs::path file;
        bool from_memory;
        std::string said;  // empty: any reason
    };
    const Case cases[] = {
        {"file", file, false, reason + ": " + file.string()},
        {"memory", file, true, reason},
        {"without alpha, through SDL_image", rgb, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Limited r = load_limited(c.file, c.from_memory);
        EXPECT_EQ(r.status, refused_status) << "not refused, or the child failed: " << r.said;
        if (!c.said.empty()) {
            EXPECT_EQ(r.said, c.said);
        }
    }
}

// Where the codec's greatest ratio is not known (Zstandard here), the file bounds nothing: a
// tile is then held to twice the image's own part of it, or 16 MiB whatever the image. The
// image is 1 x 8192; its tile, 8192 x 8192 of 8 bytes, 512 MiB.
TEST(BitmapMemory, TiffTileFarWiderThanItsImageIsRefusedBeforeAllocating) {
    tv::test::TempDir dir{"bitmap_memory"};
    const fs::path file = dir / "wide.tif";
    ASSERT_TRUE(tv::test::write_file(file, tile_bomb(8192, true, 8192, 50000)));
    const Limited r = load_limited(file, false);
    EXPECT_EQ(r.status, refused_status) << r.said;
    EXPECT_EQ(r.said, "The TIF tiles are too large: 8192x8192: " + file.string());
}

// A large tile the file does hold, over a small image, still loads within the same limit: only
// the tile's rows that the image covers are decoded.
TEST(BitmapMemory, TiffTileTallerThanItsImageDecodesOnlyTheImagesRows) {
    tv::test::TempDir dir{"bitmap_memory"};
    Bytes tiff = tile_bomb(4096);
    // The tile's first row, whole (4096 pixels of 8 bytes), with the image's one pixel first.
    const size_t data_at = tiff.size() - 52;
    tiff.resize(data_at + 4096 * 8, 0);
    put32(tiff, 10 + 12 * 10 + 8, 4096 * 8);  // TileByteCounts
    for (size_t s = 0; s < 4; ++s) put16(tiff, data_at + 2 * s, 0x1000 * (s + 1) + 0xFF);
    const fs::path file = dir / "tall.tif";
    ASSERT_TRUE(tv::test::write_file(file, tiff));
    // Decoded whole, the tile alone is 128 MiB; the row of the image, 32 KiB.
    const Limited r = load_limited(file, false);
    EXPECT_EQ(r.status, loaded_status) << r.said;
    tv::Bitmap* b = tv::load_bitmap(file.string());
    ASSERT_NE(b, nullptr) << tv::last_error();
    ASSERT_EQ(b->w, 1);
    ASSERT_EQ(b->h, 1);
    EXPECT_EQ(b->pixels, (std::vector<uint8_t>{0x10, 0x20, 0x30, 0x40}));
    tv::destroy_bitmap(b);
}

}  // namespace
