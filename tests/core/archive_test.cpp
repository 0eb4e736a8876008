// archive_test.cpp: the ZIP reader against archives built byte by byte, damaged on purpose, and
// written by python3's zipfile and the zip tool.
#include "core/archive.h"
#include "core/error_internal.h"
#include "core/resource.h"
#include "support/zip_writer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using tv::Archive;
using namespace tv::test;

namespace {
// The bytes are the letters a to g, drawn from a generator whose sequence the C++ standard fixes,
// so a seed gives the same data on any platform. Seven equally likely values carry about 2.8 bits
// per byte, so deflate has something to shrink without the result becoming trivial.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(rng() % 7 + 'a');
    return b;
}

// The text is compared with EXPECT_EQ, so it has to match the reader's message character for
// character. The tests expect it for a file of zero bytes, a missing path, a folder and a FIFO
// alike.
std::string unreadable(const fs::path& p) {
    return "Unable to read '" + p.string() +
           "' (missing, unreadable or empty; check the working directory)";
}

// Peak resident size of the process in KiB.
long peak_kib() {
    // ru_maxrss is a high-water mark that does not fall when memory is freed. The difference of
    // two calls is therefore growth beyond the highest earlier point, not the memory in use
    // between them.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A raw deflate stream of n zero bytes, made without ever holding them.
Bytes deflate_zeros(uint64_t n) {
    z_stream z{};
    // Negative window bits select raw deflate with no zlib header or trailer, which is the form a
    // ZIP member holds. With 15 instead of -15 the stream would start with two bytes that are not
    // deflate.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes zeros(64 * 1024), out, chunk(64 * 1024);
    int ret = Z_OK;
    // Input goes in by blocks of up to 64 KiB. For n = 1 MiB the loop runs 16 times; the last
    // block brings n to 0, so that same pass already asks for Z_FINISH and ends with Z_STREAM_END.
    while (ret != Z_STREAM_END) {
        const uint64_t feed = std::min<uint64_t>(n, zeros.size());
        n -= feed;
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(feed);
        // A full output chunk means deflate may hold more, so it is called again before new input
        // is set. Once n is 0 the loop also goes on until the stream's end is written; leaving
        // earlier would cut off the last block.
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            ret = deflate(&z, n == 0 ? Z_FINISH : Z_NO_FLUSH);
            // deflate moves next_out past the last byte it wrote, so this range is just the filled
            // part of the chunk.
            out.insert(out.end(), chunk.data(), z.next_out);
        } while (z.avail_out == 0 || (n == 0 && ret != Z_STREAM_END));
    }
    deflateEnd(&z);
    return out;
}

// Fixture that gives the tests a directory for their archives. A test builds an archive in memory,
// patches bytes at the offsets build_zip reports, writes it with write() and opens it by path,
// because Archive::open takes a path and not a buffer.
class ZipArchive : public ::testing::Test {
protected:
    // A name used twice replaces the earlier file, which the case loops and the changing-file test
    // rely on. The check is an EXPECT because gtest's fatal assertions cannot stand in a function
    // that returns a value.
    fs::path write(const std::string& name, const Bytes& bytes) {
        const fs::path p = dir / name;
        EXPECT_TRUE(write_file(p, bytes));
        return p;
    }
    TempDir dir{"zip"};
};

// The number after the data is the ZIP compression method: 0 is stored, 8 is deflated. Having one
// of each, and a second record after the first, lets a test damage the second while the first
// still reads well.
const std::vector<ZipMember> two_members = {
    {"alpha.txt", to_bytes("the first member"), 0},
    {"bravo/charlie.bin", pattern(3000, 1), 8},
};
}  // namespace

TEST_F(ZipArchive, RefusesFilesThatAreNoArchive) {
    const ZipImage good = build_zip(two_members);
    // The record search reaches back 22 + 65535 bytes from the end and no further.
    Bytes too_far_back = good.bytes;
    // An end record without a comment is 22 bytes, so 65536 bytes behind it put its start at 22 +
    // 65536 from the end, one byte beyond the search.
    too_far_back.insert(too_far_back.end(), 65536, 'x');
    // Long enough to hold an end record, but without its signature anywhere, so the search itself
    // has to fail.
    Bytes no_end(200, 0);
    // One byte short of the smallest end record, so this is refused for its length before any
    // search.
    Bytes twenty_one(21, 'P');
    Bytes counts_differ = good.bytes;
    // The end record holds the entry count twice, for this disk at offset 8 and in total at 10.
    // Changing just the first leaves 1 against 2.
    put16(counts_differ, good.end_record + 8, 1);
    Bytes offset_past_end = good.bytes;
    put32(offset_past_end, good.end_record + 16, static_cast<uint32_t>(good.bytes.size() + 1));
    Bytes size_past_end = good.bytes;
    // The directory does not start at byte 0, so a size equal to the whole file reaches past the
    // end although the number alone looks possible.
    put32(size_past_end, good.end_record + 12, static_cast<uint32_t>(good.bytes.size()));
    Bytes bad_signature = good.bytes;
    // The damage is in the second record, so the first has been accepted by the time open() fails.
    // That makes the checks for an empty archive below meaningful.
    put32(bad_signature, good.central_records[1], 0x12345678);
    Bytes count_too_high = good.bytes;
    // Both counts are raised together, so they agree and pass the comparison. The fault shows when
    // a third record is looked for behind the two that exist.
    put16(count_too_high, good.end_record + 8, 3);
    put16(count_too_high, good.end_record + 10, 3);
    // The second record's name is cut: the file ends (in an end record) before it does.
    Bytes cut_in_name = good.bytes;
    // Offset 28 of a central record is the length of its name.
    put16(cut_in_name, good.central_records[1] + 28, 200);
    // Offsets near 4 GiB must not wrap any sum past a check.
    Bytes offset_wraps = good.bytes;
    // In 32 bits 0xFFFFFFF0 + 0x20 would wrap to 0x10, a harmless-looking end of the directory.
    // The sum has to be formed in a wider type or checked by subtraction.
    put32(offset_wraps, good.end_record + 16, 0xFFFFFFF0u);
    put32(offset_wraps, good.end_record + 12, 0x20);

    struct Case {
        const char* name;
        Bytes bytes;
        std::string message;
    };
    // An empty message stands for the text of unreadable(), which needs the path and is filled in
    // at the comparison. The other messages get a colon and the path appended there.
    const std::vector<Case> cases = {
        {"zero bytes", {}, ""},
        {"21 bytes", twenty_one, "Invalid or empty ZIP archive"},
        {"no end record", no_end, "ZIP end-of-directory record not found"},
        {"end record one byte out of reach", too_far_back, "ZIP end-of-directory record not found"},
        {"record counts differ", counts_differ, "Invalid ZIP central directory"},
        {"directory offset past the end", offset_past_end, "Invalid ZIP central directory"},
        {"directory size past the end", size_past_end, "Invalid ZIP central directory"},
        {"directory offset near 4 GiB", offset_wraps, "Invalid ZIP central directory"},
        {"bad record signature", bad_signature, "Invalid ZIP central directory entry"},
        {"count higher than the records", count_too_high, "Invalid ZIP central directory entry"},
        {"record cut inside its name", cut_in_name, "Truncated ZIP central directory entry"},
    };
    const fs::path good_path = write("good.zip", good.bytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = write("case.zip", c.bytes);
        Archive a;
        // The archive is opened on a good file first, so that the failing open() has entries to
        // drop. With a fresh object the checks below would pass even if a failed open left the old
        // directory in place.
        ASSERT_TRUE(a.open(good_path.string()));
        tv::clear_error();
        EXPECT_FALSE(a.open(p.string()));
        // The directory's faults name the archive.
        EXPECT_EQ(tv::last_error(),
                  c.message.empty() ? unreadable(p) : c.message + ": " + p.string());
        // Closed afterwards, also when records were read before the failure.
        EXPECT_TRUE(a.entries().empty());
        EXPECT_FALSE(a.contains("alpha.txt"));
        EXPECT_TRUE(a.read("alpha.txt").empty());
        EXPECT_EQ(tv::last_error(), "ZIP entry not found: alpha.txt");
    }
}

TEST_F(ZipArchive, RefusesPathsThatAreNoRegularFile) {
    const fs::path fifo = dir / "fifo.zip";
    // Opening a FIFO for reading normally waits until some process opens it for writing. Nobody
    // does here, so a reader that simply opened the path would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir / "folder.zip");
    for (const fs::path& p : {dir / "missing.zip", dir / "folder.zip", fifo}) {
        SCOPED_TRACE(p.string());
        Archive a;
        EXPECT_FALSE(a.open(p.string()));  // a FIFO must not block
        EXPECT_EQ(tv::last_error(), unreadable(p));
    }
}

TEST_F(ZipArchive, OpensWithTheLongestComment) {
    // 65535 is the most the 16-bit comment length can say. The end record then starts exactly 22 +
    // 65535 bytes before the end, the last place the search covers and the counterpart of the case
    // one byte out of reach.
    const ZipImage img = build_zip(two_members, std::string(65535, 'c'));
    Archive a;
    ASSERT_TRUE(a.open(write("comment.zip", img.bytes).string()));
    EXPECT_EQ(a.entries(), (std::vector<std::string>{"alpha.txt", "bravo/charlie.bin"}));
    EXPECT_EQ(a.read("bravo/charlie.bin"), two_members[1].data);
}

TEST_F(ZipArchive, OpensAnArchiveWithoutEntries) {
    Archive a;
    // An archive with no members is valid and opens, unlike a file of zero bytes. Reading from it
    // reports a missing entry, not a broken archive.
    ASSERT_TRUE(a.open(write("empty.zip", build_zip({}).bytes).string()));
    EXPECT_TRUE(a.entries().empty());
    EXPECT_TRUE(a.read("anything").empty());
    EXPECT_EQ(tv::last_error(), "ZIP entry not found: anything");
}

TEST_F(ZipArchive, ReadsMembersByteForByte) {
    ZipMember moved{"local/extra.txt", to_bytes("local header longer than the central one"), 8};
    // The 37 bytes are in the local header alone. The start of the data must be computed from the
    // local header's own lengths; going by the central record would start reading 37 bytes too
    // early.
    moved.local_extra = Bytes(37, 0xEE);
    const std::vector<ZipMember> members = {
        {"hello.txt", to_bytes("Hello, archive"), 0},
        {"dir/", {}, 0},
        {"dir/data.bin", pattern(70000, 2), 8},
        {"empty.txt", {}, 0},
        {"empty.deflated", {}, 8},  // two bytes of deflate, as Python's zipfile writes it
        moved,
        {"hello.txt", to_bytes("second of the name"), 0},
    };
    Archive a;
    ASSERT_TRUE(a.open(write("members.zip", build_zip(members).bytes).string()));
    // The list keeps the archive's order, directory entries and repeated names: "hello.txt"
    // appears first and last, though a read by that name gives the first.
    EXPECT_EQ(a.entries(),
              (std::vector<std::string>{"hello.txt", "dir/", "dir/data.bin", "empty.txt",
                                        "empty.deflated", "local/extra.txt", "hello.txt"}));
    EXPECT_EQ(a.read("hello.txt"), members[0].data) << "duplicates resolve to the first";
    EXPECT_EQ(a.read("dir/data.bin"), members[2].data);
    EXPECT_EQ(a.read("local/extra.txt"), moved.data);

    for (const char* empty : {"dir/", "empty.txt", "empty.deflated"}) {
        SCOPED_TRACE(empty);
        // An empty vector is both the content of an empty member and the sign of a failure, so the
        // result alone proves nothing. The planted text would be replaced if read() reported an
        // error.
        tv::detail::set_error("untouched");
        EXPECT_TRUE(a.read(empty).empty());
        EXPECT_EQ(tv::last_error(), "untouched");
    }

    EXPECT_TRUE(a.contains("dir/data.bin"));
    // Names are compared with case, for contains() and for read() below.
    EXPECT_FALSE(a.contains("DIR/data.bin"));
    EXPECT_TRUE(a.read("Hello.txt").empty());
    EXPECT_EQ(tv::last_error(), "ZIP entry not found: Hello.txt");

    a.close();
    EXPECT_TRUE(a.entries().empty());
    EXPECT_TRUE(a.read("hello.txt").empty());
}

TEST_F(ZipArchive, RefusesDamagedMembers) {
    const std::vector<ZipMember> members = {
        {"stored.txt", to_bytes("stored member bytes"), 0},
        {"deflated.bin", pattern(5000, 3), 8},
        {"bzip2.bin", to_bytes("BZh9"), 12},
        {"lzma.bin", to_bytes("lzma"), 14},
        {"secret.txt", to_bytes("encrypted"), 0, 1},
    };
    const ZipImage good = build_zip(members);
    const size_t size = good.bytes.size();
    // Turns a record number and a field offset into a file position. The central fields used below
    // are 16 for the CRC, 20 for the compressed size, 24 for the uncompressed size and 42 for the
    // local header's offset.
    auto central = [&](size_t i, size_t field) { return good.central_records[i] + field; };
    // A local header is 30 fixed bytes, then the name, then an extra field. Leaving out the extra
    // field is right here because these members have none.
    auto data_at = [&](size_t i, const std::string& name) {
        return good.local_headers[i] + 30 + name.size();
    };
    // The data of member 1 ends where the local header of member 2 begins, which gives the length
    // of the deflate stream without asking the writer for it.
    const size_t deflated_size = good.local_headers[2] - data_at(1, "deflated.bin");
    using Damage = std::function<void(Bytes&)>;
    // Member i of the archive is damaged through positions taken from the good image, while the
    // bytes changed belong to a copy. Cases with an empty damage function use a member that is
    // refused as written.
    struct Case {
        const char* name;
        const char* member;
        Damage damage;
        std::string message;
    };
    // The numbers sit on the edges of the checks. An offset of size - 29 leaves 29 bytes, one
    // fewer than a local header needs. Declared sizes of 4999 and 5001 lie one to either side of
    // the true 5000. Byte 19 is the top byte of the little-endian CRC at 16, so the two CRC cases
    // change its lowest and its highest bit. In the changed stored bytes, 10 is the length of
    // "stored.txt" and 3 picks the fourth data byte.
    const std::vector<Case> cases = {
        {"local header past the end", "stored.txt",
         [&](Bytes& b) { put32(b, central(0, 42), static_cast<uint32_t>(size + 100)); },
         "Invalid ZIP local header"},
        {"local header near 4 GiB", "stored.txt",
         [&](Bytes& b) { put32(b, central(0, 42), 0xFFFFFFFEu); }, "Invalid ZIP local header"},
        {"fewer than 30 bytes left", "stored.txt",
         [&](Bytes& b) { put32(b, central(0, 42), static_cast<uint32_t>(size - 29)); },
         "Invalid ZIP local header"},
        {"local header moved", "deflated.bin",
         [&](Bytes& b) {
             // One byte further on, the four bytes read no longer form the local header signature,
             // although the offset is well inside the file.
             put32(b, central(1, 42), static_cast<uint32_t>(good.local_headers[1] + 1));
         },
         "Invalid ZIP local header"},
        {"compressed size past the end", "stored.txt",
         [&](Bytes& b) { put32(b, central(0, 20), static_cast<uint32_t>(size)); },
         "Truncated ZIP entry: stored.txt: it declares " + std::to_string(size) +
             " bytes, the archive holds " + std::to_string(size - data_at(0, "stored.txt")) +
             " bytes after its header"},
        {"compressed size near 4 GiB", "deflated.bin",
         [&](Bytes& b) { put32(b, central(1, 20), 0xFFFFFFFFu); },
         "Truncated ZIP entry: deflated.bin: it declares 4294967295 bytes, the archive holds " +
             std::to_string(size - data_at(1, "deflated.bin")) + " bytes after its header"},
        {"local name runs past the end", "stored.txt",
         [&](Bytes& b) { put16(b, good.local_headers[0] + 28, 0xFFFF); },
         "Truncated ZIP entry: stored.txt: its local header runs past the end of the archive"},
        {"method 12", "bzip2.bin", [](Bytes&) {},
         "Unsupported ZIP compression method: bzip2.bin: method 12 (bzip2)"},
        {"method 14", "lzma.bin", [](Bytes&) {},
         "Unsupported ZIP compression method: lzma.bin: method 14 (LZMA)"},
        {"wrong CRC of a stored member", "stored.txt", [&](Bytes& b) { b[central(0, 16)] ^= 1; },
         "ZIP entry is corrupt: stored.txt"},
        {"wrong CRC of a deflated member", "deflated.bin",
         [&](Bytes& b) { b[central(1, 19)] ^= 0x80; }, "ZIP entry is corrupt: deflated.bin"},
        {"stored bytes changed", "stored.txt",
         [&](Bytes& b) { b[good.local_headers[0] + 30 + 10 + 3] ^= 0x20; },
         "ZIP entry is corrupt: stored.txt"},
        {"encrypted member", "secret.txt", [](Bytes&) {},
         "Encrypted ZIP entries are not supported: secret.txt"},
        {"inflates past the declared size", "deflated.bin",
         [&](Bytes& b) { put32(b, central(1, 24), 4999); },
         "Unable to decompress ZIP entry: deflated.bin: it inflates past the size it declares"},
        {"inflates short of the declared size", "deflated.bin",
         [&](Bytes& b) { put32(b, central(1, 24), 5001); },
         "Unable to decompress ZIP entry: deflated.bin: it inflates to 5000 bytes, short of the "
         "5001 it declares"},
        {"not a deflate stream", "deflated.bin",
         [&](Bytes& b) {
             // 12 is the length of "deflated.bin", so this hits the start of the stream. The low
             // three bits of 0xFF announce a last block of type 3, which deflate reserves, so
             // inflating fails at once.
             for (size_t i = 0; i < 8; ++i) b[good.local_headers[1] + 30 + 12 + i] = 0xFF;
         },
         "Unable to decompress ZIP entry: deflated.bin: it is not a valid deflate stream"},
        {"deflate stream cut short", "deflated.bin",
         [&](Bytes& b) { put32(b, central(1, 20), 40); },
         "Unable to decompress ZIP entry: deflated.bin: the deflate stream ends before its last "
         "block"},
        // Sizes past the cap are first what the reader would find them to be.
        {"stored size past the cap and the end", "stored.txt",
         [&](Bytes& b) { put32(b, central(0, 20), 4294967280u); },
         "Truncated ZIP entry: stored.txt: it declares 4294967280 bytes, the archive holds " +
             std::to_string(size - data_at(0, "stored.txt")) + " bytes after its header"},
        {"deflated size no stream of its length gives", "deflated.bin",
         [&](Bytes& b) { put32(b, central(1, 24), 0xFFFFFF00u); },
         "Unable to decompress ZIP entry: deflated.bin: it declares 4294967040 bytes, more than " +
             std::to_string(deflated_size) + " bytes of deflate can hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = good.bytes;
        c.damage(bytes);
        Archive a;
        // Opening has to succeed for these cases: the damage leaves the directory readable, and
        // the member's own faults are found when it is read.
        ASSERT_TRUE(a.open(write("damaged.zip", bytes).string()));
        tv::clear_error();
        EXPECT_TRUE(a.read(c.member).empty());
        EXPECT_EQ(tv::last_error(), c.message);
    }
}

TEST_F(ZipArchive, SeesTheFileAsItIsAtReadTime) {
    const fs::path p = write("changing.zip", build_zip(two_members).bytes);
    Archive a;
    ASSERT_TRUE(a.open(p.string()));
    // The object keeps the directory it read from the old file. The old offset of the second
    // member now points into a different, shorter archive, where no local header stands, so the
    // read is refused instead of returning foreign bytes.
    write("changing.zip", build_zip({{"x", to_bytes("x"), 0}}).bytes);
    EXPECT_TRUE(a.read("bravo/charlie.bin").empty());
    EXPECT_EQ(tv::last_error(), "Invalid ZIP local header");
    // A file that has gone gives the same message as one whose header does not match; read() does
    // not report the path as unreadable the way open() does.
    fs::remove(p);
    EXPECT_TRUE(a.read("alpha.txt").empty());
    EXPECT_EQ(tv::last_error(), "Invalid ZIP local header");
}

TEST_F(ZipArchive, DeclaredSizesDoNotDecideTheMemoryUsed) {
    // A small stream that claims 4 GiB, and 256 MiB of zeros that claim 1 MiB (stored here as
    // method 99, so the writer keeps the stream as it is, then marked deflated).
    ZipImage img =
        build_zip({{"claims4g", pattern(1024, 4), 8}, {"bomb", deflate_zeros(256ull << 20), 99}});
    // Just the central record's uncompressed size is changed. Deflate gives at most about 1032
    // bytes for one byte of input, so a stream of 1 KiB or less falls far short of 4 GiB and the
    // claim can be refused without inflating.
    put32(img.bytes, img.central_records[0] + 24, 0xFFFFFFFFu);
    // Offset 10 of a central record is the method. Setting it to 8 makes the reader inflate the
    // stream that the writer took as plain data.
    put16(img.bytes, img.central_records[1] + 10, 8);
    put32(img.bytes, img.central_records[1] + 24, 1u << 20);
    // 30 is the fixed part of the local header and 8 the length of the name "claims4g". The result
    // is the stream length that the expected message quotes.
    const size_t claims4g_stream = img.local_headers[1] - (img.local_headers[0] + 30 + 8);
    Archive a;
    ASSERT_TRUE(a.open(write("bomb.zip", img.bytes).string()));
    // Taken after the archive is built and opened, so what that needed is already in the mark and
    // growth from here on comes from the reads.
    const long before = peak_kib();
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        // More than its stream can give: the reader's own refusal, before the cap's.
        {"claims4g", "Unable to decompress ZIP entry: claims4g: it declares 4294967295 bytes, "
                     "more than " +
                         std::to_string(claims4g_stream) + " bytes of deflate can hold"},
        {"bomb", "Unable to decompress ZIP entry: bomb: it inflates past the size it declares"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(a.read(c.name).empty());
        EXPECT_EQ(tv::last_error(), c.message);
    }
    // Allowance for allocator slack; either member honoured would take hundreds of MiB.
    EXPECT_LT(peak_kib() - before, 48 * 1024);
}

// The caller's cap is checked on the declared size before any memory is taken, for stored and
// deflated members; what a loader from an archive refuses always says why.
TEST_F(ZipArchive, CapsAreTheCallersAndRefuseBeforeReserving) {
    // 64 MiB of zeros, honestly declared; and the 4,294,967,294 bytes of the hostile archive,
    // its stream padded to a length that could hold them.
    Bytes padded = deflate_zeros(1u << 20);
    // The length must be great enough for the size to be believable: 4,500,000 * 1032 is about
    // 4.64 billion, above the 4,294,967,294 declared. A shorter stream would be refused for its
    // ratio and the cap would not be reached.
    padded.resize(4500000, 0);
    ZipImage img = build_zip({{"stored", pattern(5000, 2), 0},
                              {"zeros", deflate_zeros(64ull << 20), 99},
                              {"huge.png", padded, 99}});
    // The two members written as method 99 are relabelled as deflated and given their uncompressed
    // sizes, here 64 MiB, which is true, and 4,294,967,294, which is not.
    put16(img.bytes, img.central_records[1] + 10, 8);
    put32(img.bytes, img.central_records[1] + 24, 64u << 20);
    put16(img.bytes, img.central_records[2] + 10, 8);
    put32(img.bytes, img.central_records[2] + 24, 4294967294u);
    Archive a;
    ASSERT_TRUE(a.open(write("caps.zip", img.bytes).string()));
    struct Case {
        const char* name;
        uint64_t cap;
        const char* message;  // null: read whole
    };
    // The cap is inclusive: 5000 bytes are refused at 4999 and read whole at 5000. For the other
    // two, 16 MiB stands against a true 64 MiB and 1 GiB against a false size near 4 GiB.
    const Case cases[] = {
        {"stored", 4999, "ZIP entry larger than 4999 bytes: stored (it declares 5000)"},
        {"stored", 5000, nullptr},
        {"zeros", 16u << 20, "ZIP entry larger than 16777216 bytes: zeros (it declares 67108864)"},
        {"huge.png", 1u << 30,
         "ZIP entry larger than 1073741824 bytes: huge.png (it declares 4294967294)"},
    };
    const long before = peak_kib();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.cap));
        // read() leaves the error text alone on success, so without clearing it the message of the
        // case before would still be there for the member that reads well.
        tv::clear_error();
        const std::vector<unsigned char> got = a.read(c.name, c.cap);
        if (c.message) {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(tv::last_error(), c.message);
        } else {
            EXPECT_EQ(got.size(), 5000u);
            EXPECT_EQ(tv::last_error(), "");
        }
    }
    // The bitmap loader passes the cap of an image file and leaves the archive's reason.
    tv::clear_error();
    // No cap is passed here. The figure 2147483647 in the expected message is the loader's own,
    // and the text must arrive unchanged, not replaced by a general failure to load an image.
    EXPECT_EQ(tv::load_bitmap(a, "huge.png"), nullptr);
    EXPECT_EQ(tv::last_error(),
              "ZIP entry larger than 2147483647 bytes: huge.png (it declares 4294967294)");
    EXPECT_LT(peak_kib() - before, 48 * 1024);
}

// Resident memory now and at its peak since the last reset, in KiB; 0 where Linux cannot tell.
long vm_kib(const char* field) {
    // A line counts if it starts with the field name. The name must include the colon, as in
    // "VmHWM:", because atol starts right behind it: it skips the blanks, reads the digits and
    // stops at the unit. Starting at the colon it would give 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}
// Writing 5 to this file makes Linux set the peak, VmHWM, back to the present resident size. The
// result is false where the file cannot be opened, and the caller then skips its test.
bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

TEST_F(ZipArchive, HonestLargeMemberPeaksAtItsOwnSize) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer's shadow of every byte written counts in the resident size";
#endif
    // 300 MB of zeros: an honest declared size must not be reached by doubling, whose last step
    // holds the old and the new buffer at once (1.5 to 2 times the member).
    const uint64_t size = 300ull << 20;
    ZipImage img = build_zip({{"zeros", deflate_zeros(size), 99}});
    // The member must pass the reader's CRC check, which covers the unpacked bytes. The checksum
    // is therefore built up here over 300 blocks of 1 MiB, so the test needs no 300 MiB buffer of
    // its own. The size must stay a multiple of the block, or the unsigned count would wrap below
    // zero and the loop run on.
    uLong crc = crc32(0L, Z_NULL, 0);
    const Bytes zeros(1 << 20);
    for (uint64_t left = size; left > 0; left -= zeros.size())
        crc = crc32(crc, zeros.data(), static_cast<uInt>(zeros.size()));
    // Method, CRC and uncompressed size are all set to describe the zeros, since the writer was
    // given the finished stream as method 99. With one of them wrong the read would be refused and
    // nothing measured.
    put16(img.bytes, img.central_records[0] + 10, 8);
    put32(img.bytes, img.central_records[0] + 16, static_cast<uint32_t>(crc));
    put32(img.bytes, img.central_records[0] + 24, static_cast<uint32_t>(size));
    Archive a;
    ASSERT_TRUE(a.open(write("large.zip", img.bytes).string()));
    // Frees the image before the baseline is taken, so memory released later cannot offset what
    // the read uses.
    img.bytes = Bytes();

    // The reset must come before the baseline and the read. Otherwise the peak could stem from an
    // earlier test in the same process and hide or exaggerate this one.
    if (!reset_peak() || vm_kib("VmHWM:") == 0) GTEST_SKIP() << "no peak resident size here";
    const long before = vm_kib("VmRSS:");
    const Bytes member = a.read("zeros");
    const long peak = vm_kib("VmHWM:") - before;
    ASSERT_EQ(member.size(), size) << tv::last_error();
    EXPECT_EQ(std::count(member.begin(), member.end(), 0), static_cast<long>(size));
    // The limit is 1.2 times the member: 307200 KiB * 12 / 10 = 368640 KiB. A buffer grown by
    // doubling would need at least 1.5 times, 460800 KiB, so the two ways of reading are clearly
    // told apart.
    EXPECT_LT(peak, static_cast<long>(size / 1024 * 12 / 10)) << "KiB above the start";
}

TEST_F(ZipArchive, ReadsArchivesOfPythonAndTheZipTool) {
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "sub" / "deeper");
    // One map serves three times: it is written to disk as the tree, packed by both tools, and
    // compared with what the reader returns. The run of 200000 equal bytes deflates to very
    // little, while the empty file tests a member without data.
    std::map<std::string, Bytes> files = {
        {"a.txt", to_bytes("plain text\n")},
        {"empty.txt", {}},
        {"sub/random.bin", pattern(100000, 5)},
        {"sub/deeper/repeats.txt", Bytes(200000, 'r')},
    };
    for (auto& [name, bytes] : files) ASSERT_TRUE(write_file(tree / name, bytes));

    const std::string py = TORVAK_TEST_PYTHON;
    const std::string zip = TORVAK_TEST_ZIP;
    const fs::path by_python = dir / "python.zip", stored_zip = dir / "stored.zip",
                   deflated_zip = dir / "deflated.zip";
    // Python: deflated and stored members, an empty deflated one, a directory entry.
    const std::string script =
        "import sys, zipfile, os\n"
        "root = sys.argv[2]\n"
        "methods = {'a.txt': zipfile.ZIP_STORED, 'empty.txt': zipfile.ZIP_DEFLATED,\n"
        "           'sub/random.bin': zipfile.ZIP_STORED,\n"
        "           'sub/deeper/repeats.txt': zipfile.ZIP_DEFLATED}\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr(zipfile.ZipInfo('sub/'), b'')\n"
        "    for name, method in methods.items():\n"
        "        z.write(os.path.join(root, name), name, method)\n";
    write_file(dir / "make.py", to_bytes(script));
    // The command is put together unquoted and run by the shell, so the tool and directory paths
    // must contain no spaces.
    ASSERT_EQ(std::system((py + " " + (dir / "make.py").string() + " " + by_python.string() + " " +
                           tree.string())
                              .c_str()),
              0);
    // The zip tool is run from inside the tree so that members are named "a.txt" or
    // "sub/random.bin", as in the map, and not by their full paths. Here -0 stores the files; the
    // run below uses -9 to deflate them.
    ASSERT_EQ(std::system(
                  ("cd " + tree.string() + " && " + zip + " -q -r -0 " + stored_zip.string() + " .")
                      .c_str()),
              0);
    ASSERT_EQ(std::system(("cd " + tree.string() + " && " + zip + " -q -r -9 " +
                           deflated_zip.string() + " .")
                              .c_str()),
              0);

    for (const fs::path& p : {by_python, stored_zip, deflated_zip}) {
        SCOPED_TRACE(p.filename().string());
        Archive a;
        ASSERT_TRUE(a.open(p.string())) << tv::last_error();
        // Directory entries are listed under their name with the closing slash. Python's script
        // adds this one by hand, the zip tool through -r.
        EXPECT_TRUE(a.contains("sub/"));
        for (const auto& [name, bytes] : files) {
            SCOPED_TRACE(name);
            // For "empty.txt" the right answer and a failed read look the same, so the cleared
            // error text is what tells them apart.
            tv::clear_error();
            EXPECT_EQ(a.read(name), bytes);
            EXPECT_EQ(tv::last_error(), "");
        }
    }
}

TEST_F(ZipArchive, MutatedArchivesNeverCrashOrReturnWrongBytes) {
    const std::vector<ZipMember> members = {
        {"alpha.txt", to_bytes("alpha member, stored"), 0},
        {"bravo/charlie.bin", pattern(300, 6), 8},
        {"delta-echo.dat", pattern(120, 7), 8},
        {"foxtrot/", {}, 0},
    };
    std::map<std::string, Bytes> original;
    for (const ZipMember& m : members) original[m.name] = m.data;
    const Bytes good = build_zip(members, "comment").bytes;
    const fs::path p = dir / "mutated.zip";
    // A fixed seed makes every run try the same 1500 files, so the round number in a failure
    // message is enough to find the file again.
    std::mt19937 rng(20261215);
    for (int round = 0; round < 1500; ++round) {
        Bytes b = good;
        // One to four bytes are overwritten with random values. A new value may equal the old one,
        // so a round can leave the file as it was, and it must then read correctly.
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<unsigned char>(rng());
        // About one file in eight is also cut, to a length from 0 up to one byte less than the
        // full size.
        if (rng() % 8 == 0) b.resize(rng() % b.size());
        ASSERT_TRUE(write_file(p, b));
        Archive a;
        // Refusing to open is a valid outcome for a damaged file. What counts is that an archive
        // that does open gives no wrong data.
        if (!a.open(p.string())) continue;
        for (const std::string& name : a.entries()) {
            tv::clear_error();
            const Bytes got = a.read(name);
            const auto it = original.find(name);
            // A read without an error must return the exact original bytes, an empty result
            // included. A name changed by the damage has no original to compare with, so for it
            // the test asks no more than that the read returns.
            if (tv::last_error().empty() && it != original.end()) {
                ASSERT_EQ(got, it->second) << "round " << round << ", " << name;
            }
        }
    }
}

TEST_F(ZipArchive, ReadsFromSeveralThreadsAtOnce) {
    const std::vector<ZipMember> members = {{"one.bin", pattern(20000, 8), 8},
                                            {"two.bin", pattern(7000, 9), 0},
                                            {"three.bin", pattern(50000, 10), 8}};
    // One Archive is shared by four threads without a lock, so read() must not keep a file
    // position or buffer in the object that another call could move.
    Archive a;
    ASSERT_TRUE(a.open(write("threads.zip", build_zip(members).bytes).string()));
    // Each thread counts in its own element, so the counters need no lock. The elements are
    // distinct ints; in a vector of bool they would share bytes and race.
    std::vector<int> bad(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                for (const ZipMember& m : members)
                    if (a.read(m.name) != m.data) ++bad[t];
        });
    }
    // Joining comes before the counters are read, which makes the threads' writes visible here and
    // keeps the captured locals alive until the threads are done.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// What a reader of this kind cannot read is refused with what was met: zip64 records (from the
// zip tool's -fz) and bytes in front of the archive (a self-extractor) that its offsets do not
// count. Python's zipfile reads all of them; what this reader does read matches it byte for byte.
TEST_F(ZipArchive, NamesTheZip64AndPrefixedArchivesItRefuses) {
    const std::string py = TORVAK_TEST_PYTHON;
    const std::string zip = TORVAK_TEST_ZIP;
    ASSERT_TRUE(write_file(dir / "README", to_bytes("This small file is in ZIP64 format.\n")));
    // Each archive, then the member as Python's zipfile reads it from that archive.
    const std::string script =
        "import sys, zipfile, shutil, subprocess\n"
        "d, zip_tool = sys.argv[1], sys.argv[2]\n"
        "subprocess.run([zip_tool, '-q', '-j', '-fz', d + '/zip64.zip', d + '/README'],"
        " check=True)\n"
        "subprocess.run([zip_tool, '-q', '-j', d + '/plain.zip', d + '/README'], check=True)\n"
        "stub = b'#!/bin/sh\\necho a self-extractor would run here\\nexit 0\\n'\n"
        "for name in ('prefixed.zip', 'adjusted.zip'):\n"
        "    with open(d + '/' + name, 'wb') as f:\n"
        "        f.write(stub + open(d + '/plain.zip', 'rb').read())\n"
        "subprocess.run([zip_tool, '-q', '-A', d + '/adjusted.zip'], check=True)\n"
        "with zipfile.ZipFile(d + '/local64.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    with z.open('README', 'w', force_zip64=True) as f:\n"
        "        f.write(open(d + '/README', 'rb').read())\n"
        "for name in ('zip64', 'prefixed', 'adjusted', 'local64'):\n"
        "    with zipfile.ZipFile(d + '/' + name + '.zip') as z:\n"
        "        open(d + '/' + name + '.member', 'wb').write(z.read('README'))\n";
    ASSERT_TRUE(write_file(dir / "make.py", to_bytes(script)));
    // The tool runs inside the script use check=True, so a failing zip raises an exception, Python
    // exits with a nonzero status and the test stops here instead of at a puzzling later
    // comparison.
    ASSERT_EQ(
        std::system((py + " " + (dir / "make.py").string() + " " + dir.path().string() + " " + zip)
                        .c_str()),
        0);
    const Bytes readme = read_file(dir / "README");
    struct Case {
        const char* name;
        std::string message;  // after the path; empty: read as Python reads it
    };
    // The first two must be refused, the last two read. In "adjusted" the tool's -A has corrected
    // the offsets to count the stub in front. In "local64" the zip64 field is in the local header,
    // while the central sizes still fit in 32 bits and are enough to read the member.
    const Case cases[] = {
        {"zip64", "Invalid ZIP central directory: {}: zip64 archives are not read"},
        {"prefixed",
         "Invalid ZIP central directory entry: {}: the archive does not start at the file's start"},
        {"adjusted", ""},
        {"local64", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / (std::string(c.name) + ".zip");
        // A check on the test's own archives: Python reads the member from all four, so a refusal
        // below is due to what this reader supports and not to a badly made file.
        EXPECT_EQ(read_file(dir / (std::string(c.name) + ".member")), readme) << "Python's read";
        Archive a;
        tv::clear_error();
        if (c.message.empty()) {
            ASSERT_TRUE(a.open(p.string())) << tv::last_error();
            EXPECT_EQ(a.read("README"), readme) << tv::last_error();
        } else {
            EXPECT_FALSE(a.open(p.string()));
            std::string expected = c.message;
            // The path is known only at run time, so the table marks its place with {}, and what
            // follows it is the reason that the reader adds.
            expected.replace(expected.find("{}"), 2, p.string());
            EXPECT_EQ(tv::last_error(), expected);
        }
    }
}

// The end record's escape values and a zip64 locator both say zip64, whatever else is wrong.
TEST_F(ZipArchive, Zip64RecordsAreNamedWhereverTheyShow) {
    const ZipImage good = build_zip(two_members);
    Bytes counts = good.bytes;
    // 0xFFFF in both count fields is how an end record says that the true count is in the zip64
    // record. The two agree, so the comparison of the counts does not catch them.
    put16(counts, good.end_record + 8, 0xFFFF);
    put16(counts, good.end_record + 10, 0xFFFF);
    Bytes size = good.bytes;
    put32(size, good.end_record + 12, 0xFFFFFFFFu);
    // A locator between the directory and the end record, which counts one record more than
    // the directory holds (the rest in the zip64 record, for a zip64 reader).
    Bytes locator = good.bytes;
    Bytes record(20, 0);
    // A zip64 locator is 20 bytes long and starts with this signature; the remaining bytes stay
    // zero, so the signature alone has to be enough to recognise it.
    put32(record, 0, 0x07064B50u);
    locator.insert(locator.begin() + static_cast<long>(good.end_record), record.begin(),
                   record.end());
    // The insertion has moved the end record 20 bytes back, hence the extra 20 in the position.
    // The directory's own offset stays right because the locator sits behind it. With a count of 3
    // the reader meets the locator where a third record should be.
    put16(locator, good.end_record + 20 + 8, 3);
    put16(locator, good.end_record + 20 + 10, 3);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    // The first part of the message tells which check failed: the counts and the locator fail
    // while records are read, the size before that, as it reaches past the file. The zip64 reason
    // is added in both places.
    const Case cases[] = {
        {"record counts of 0xFFFF", counts, "Invalid ZIP central directory entry"},
        {"directory size of 0xFFFFFFFF", size, "Invalid ZIP central directory"},
        {"a locator", locator, "Invalid ZIP central directory entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = write("zip64.zip", c.bytes);
        Archive a;
        EXPECT_FALSE(a.open(p.string()));
        EXPECT_EQ(tv::last_error(),
                  std::string(c.message) + ": " + p.string() + ": zip64 archives are not read");
    }
}
