// archive_bench.cpp: one small member out of a large archive against a plain read of the same
// bytes, and a large deflated member against zlib inflating the same stream in one call.
#include "core/archive.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Writes the low byte first, as ZIP requires, whatever the host's byte order: 0x1234 becomes 34
// 12.
void put16(std::ostream& o, uint16_t v) {
    const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    o.write(b, 2);
}
// Low half first, so 0x04034B50 comes out as 50 4B 03 04, the "PK" signature at the start of a
// local header.
void put32(std::ostream& o, uint32_t v) {
    put16(o, static_cast<uint16_t>(v));
    put16(o, static_cast<uint16_t>(v >> 16));
}

// What write_member knows about a member and write_directory must repeat later. The offset is that
// of the local header, not of the data, and the 32-bit fields keep archives below 4 GiB.
struct Member {
    std::string name;
    uint16_t method;
    uint32_t crc, compressed, uncompressed, offset;
};

// Writes the local header and data of one member; `fill` writes the `compressed` data bytes.
template <class Fill>
Member write_member(std::ofstream& o, const std::string& name, uint16_t method, uint32_t crc,
                    uint32_t compressed, uint32_t uncompressed, Fill fill) {
    // The position is taken before anything is written, so the offset points at the header's
    // signature.
    Member m{name, method, crc, compressed, uncompressed, static_cast<uint32_t>(o.tellp())};
    put32(o, 0x04034B50);
    put16(o, 20);
    put16(o, 0);
    put16(o, method);
    // Modification time and date, two 16-bit fields written as one zero.
    put32(o, 0);
    // Checksum and sizes are known beforehand, so they go straight into the header; the zero flags
    // above say that no data descriptor follows the data.
    put32(o, crc);
    put32(o, compressed);
    put32(o, uncompressed);
    put16(o, static_cast<uint16_t>(name.size()));
    // No extra field, so the data begins 30 bytes plus the name's length after the header's start.
    // LargeArchive relies on this for its data offset.
    put16(o, 0);
    o.write(name.data(), static_cast<std::streamsize>(name.size()));
    fill(o);
    return m;
}

// Writes the central directory and the end record. Call it once, after the last member: a ZIP
// reader finds the members through this directory, whose position is taken from the stream here.
void write_directory(std::ofstream& o, const std::vector<Member>& members) {
    const uint32_t start = static_cast<uint32_t>(o.tellp());
    for (const Member& m : members) {
        put32(o, 0x02014B50);
        // The version that made the entry, then the version needed to extract it.
        put16(o, 20);
        put16(o, 20);
        put16(o, 0);
        put16(o, m.method);
        put32(o, 0);
        put32(o, m.crc);
        put32(o, m.compressed);
        put32(o, m.uncompressed);
        put16(o, static_cast<uint16_t>(m.name.size()));
        // From here the lengths of extra field and comment, the disk number and the internal and
        // external attributes are all zero.
        put16(o, 0);
        put16(o, 0);
        put16(o, 0);
        put16(o, 0);
        put32(o, 0);
        put32(o, m.offset);
        o.write(m.name.data(), static_cast<std::streamsize>(m.name.size()));
    }
    // Measured before the end record is written, since the directory's size must not include that
    // record.
    const uint32_t size = static_cast<uint32_t>(o.tellp()) - start;
    put32(o, 0x06054B50);
    // Two 16-bit disk numbers in one write, both zero for an archive in a single file.
    put32(o, 0);
    // The entry count on this disk and the total count, equal because there is one disk.
    put16(o, static_cast<uint16_t>(members.size()));
    put16(o, static_cast<uint16_t>(members.size()));
    put32(o, size);
    put32(o, start);
    put16(o, 0);
}

uint32_t crc_of(const Bytes& b) {
    return static_cast<uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

// The fixed seed gives the same bytes in every run. Values are copied four bytes at a time and the
// last copy is cut to what remains: for n = 6 the second one writes 2 bytes.
Bytes random_bytes(size_t n, uint32_t seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; i += 4) {
        const uint32_t v = rng();
        std::memcpy(&b[i], &v, std::min<size_t>(4, n - i));
    }
    return b;
}

// Text-like: words from a small vocabulary, so deflate gets a realistic ratio.
Bytes text_bytes(size_t n) {
    static const char* words[] = {"bomb ", "flame ", "grid ",   "voxel ", "bot ",
                                  "wave ", "score ", "pickup ", "arena ", "fuse "};
    Bytes b;
    b.reserve(n);
    std::mt19937 rng(7);
    // The last word may run past n, by at most 6 bytes for the 7-character "pickup "; the resize
    // below cuts it to exactly n.
    while (b.size() < n) {
        const char* w = words[rng() % 10];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    b.resize(n);
    return b;
}

Bytes raw_deflate(const Bytes& data) {
    z_stream z{};
    // Negative window bits give a raw deflate stream without zlib's header and checksum, which is
    // the form ZIP method 8 stores. The reader must use -15 as well.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives room for the worst case, so one deflate call with Z_FINISH can complete
    // the stream; the buffer is then trimmed to total_out.
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<unsigned char*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The process id in the name keeps benchmark runs at the same time from overwriting each other's
// archives.
fs::path bench_file(const char* name) {
    return fs::temp_directory_path() / ("torvak_bench_" + std::to_string(::getpid()) + "_" + name);
}

// 100 MiB of stored filler, then the 1 KiB member the benchmark reads.
struct LargeArchive {
    fs::path path = bench_file("large.zip");
    Bytes small = random_bytes(1024, 2);
    uint64_t small_data_offset = 0;
    LargeArchive() {
        std::ofstream o(path, std::ios::binary | std::ios::trunc);
        // One random MiB is written 100 times, so the filler needs little memory.
        const Bytes chunk = random_bytes(1 << 20, 1);
        uLong crc = crc32(0L, Z_NULL, 0);
        // crc32 continues from the value passed in, so 100 rounds over the chunk give the checksum
        // of the whole filler.
        for (int i = 0; i < 100; ++i)
            crc = crc32(crc, chunk.data(), static_cast<uInt>(chunk.size()));
        std::vector<Member> members;
        members.push_back(write_member(o, "filler.bin", 0, static_cast<uint32_t>(crc), 100u << 20,
                                       100u << 20, [&](std::ofstream& out) {
                                           for (int i = 0; i < 100; ++i)
                                               out.write(
                                                   reinterpret_cast<const char*>(chunk.data()),
                                                   static_cast<std::streamsize>(chunk.size()));
                                       }));
        members.push_back(
            write_member(o, "small.bin", 0, crc_of(small), static_cast<uint32_t>(small.size()),
                         static_cast<uint32_t>(small.size()), [&](std::ofstream& out) {
                             out.write(reinterpret_cast<const char*>(small.data()),
                                       static_cast<std::streamsize>(small.size()));
                         }));
        // A local header has 30 fixed bytes, then the name. The filler takes 30 + 10 + 104857600
        // bytes, so small.bin's header is at 104857640 and its data at 104857640 + 30 + 9 =
        // 104857679.
        small_data_offset = members.back().offset + 30 + members.back().name.size();
        write_directory(o, members);
    }
    ~LargeArchive() { fs::remove(path); }
};

struct DeflatedArchive {
    fs::path path = bench_file("deflated.zip");
    // Members are initialised in the order declared, so plain must stay above stream, which is
    // compressed from it.
    Bytes plain = text_bytes(16u << 20);
    Bytes stream = raw_deflate(plain);
    DeflatedArchive() {
        std::ofstream o(path, std::ios::binary | std::ios::trunc);
        std::vector<Member> members;
        members.push_back(
            write_member(o, "text.txt", 8, crc_of(plain), static_cast<uint32_t>(stream.size()),
                         static_cast<uint32_t>(plain.size()), [&](std::ofstream& out) {
                             out.write(reinterpret_cast<const char*>(stream.data()),
                                       static_cast<std::streamsize>(stream.size()));
                         }));
        write_directory(o, members);
    }
    ~DeflatedArchive() { fs::remove(path); }
};

// The archive is built on first use and its file removed at program exit, so a run filtered to
// other benchmarks does not write 100 MiB.
LargeArchive& large() {
    static LargeArchive a;
    return a;
}
DeflatedArchive& deflated() {
    static DeflatedArchive a;
    return a;
}

void BM_ArchiveReadSmallMember(benchmark::State& state) {
    // Opened once, outside the loop: the timing covers the lookup and read of the member, while
    // the plain baseline below also opens its file in each iteration.
    tv::Archive a;
    if (!a.open(large().path.string())) state.SkipWithError("open failed");
    for (auto _ : state) {
        std::vector<unsigned char> b = a.read("small.bin");
        // The size check stops a failed read from being reported as a fast one.
        if (b.size() != 1024) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_ArchiveReadSmallMember);

// The baseline: open the file, seek to the member's bytes and read them.
void BM_PlainReadSameBytes(benchmark::State& state) {
    const LargeArchive& l = large();
    for (auto _ : state) {
        std::ifstream in(l.path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(l.small_data_offset));
        std::vector<unsigned char> b(1024);
        in.read(reinterpret_cast<char*>(b.data()), 1024);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_PlainReadSameBytes);

void BM_ArchiveInflate16MiB(benchmark::State& state) {
    tv::Archive a;
    if (!a.open(deflated().path.string())) state.SkipWithError("open failed");
    for (auto _ : state) {
        std::vector<unsigned char> b = a.read("text.txt");
        if (b.size() != 16u << 20) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(b.data());
    }
    // Counts inflated bytes, not compressed ones, as the zlib baseline does, so the two rates can
    // be compared directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}
BENCHMARK(BM_ArchiveInflate16MiB)->Unit(benchmark::kMillisecond);

// The baseline: the stream already in memory, inflated in one call into a buffer of the known
// size.
void BM_ZlibInflateSameStream(benchmark::State& state) {
    const DeflatedArchive& d = deflated();
    for (auto _ : state) {
        // Allocated inside the loop because Archive::read also returns a new vector in each
        // iteration.
        std::vector<unsigned char> out(d.plain.size());
        z_stream z{};
        inflateInit2(&z, -15);
        z.next_in = const_cast<unsigned char*>(d.stream.data());
        z.avail_in = static_cast<uInt>(d.stream.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // With all input present and the output exactly large enough, a single call must reach the
        // end of the stream; another result means the data did not fit or was damaged.
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
        inflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}
BENCHMARK(BM_ZlibInflateSameStream)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
