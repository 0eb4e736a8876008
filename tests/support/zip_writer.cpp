// zip_writer.cpp: the in-memory ZIP writer of the tests.
#include "support/zip_writer.h"

#include <zlib.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tv::test {
namespace fs = std::filesystem;

namespace {
// Builds ZIP archives byte by byte and provides the file and folder helpers that go with them. The
// add functions append little-endian fields at the end of a buffer, and build_zip uses them to
// write local headers with their data, then the central directory, then the end record, noting
// where each starts. The put functions use such offsets to overwrite a field in place, leaving all
// other offsets valid. TempDir gives a test a folder for the files it writes.
void add16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
void add32(Bytes& b, uint32_t v) {
    add16(b, static_cast<uint16_t>(v));
    add16(b, static_cast<uint16_t>(v >> 16));
}
void add(Bytes& b, const void* p, size_t n) {
    const auto* c = static_cast<const unsigned char*>(p);
    b.insert(b.end(), c, c + n);
}
}  // namespace

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Compresses in a single deflate call. It throws if zlib cannot start or does not reach the end of
// the stream.
Bytes raw_deflate(const Bytes& data, int level) {
    z_stream z{};
    // Negative window bits make zlib leave out its own header and checksum, which is the bare form
    // that ZIP method 8 holds.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound gives the worst case for this stream, so one Z_FINISH call has room to
    // complete. The buffer is trimmed to total_out afterwards.
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
    z.next_in = const_cast<unsigned char*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int ret = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    // Frees zlib's state before the result is tested, so the throw below does not leak it.
    deflateEnd(&z);
    if (ret != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

// One stored member named "a" with 3 bytes of data has its local header at 0 and its central
// record at 34 (30 + 1 + 3). The end record is then at 81 (34 + 46 + 1), and the archive is 103
// bytes long without a comment.
ZipImage build_zip(const std::vector<ZipMember>& members, const std::string& comment) {
    ZipImage img;
    struct Written {
        uint32_t crc, csize, usize;
    };
    // Keeps the checksum and sizes from the first pass, by member index, so that the central
    // records repeat the local headers' values.
    std::vector<Written> written;
    for (const ZipMember& m : members) {
        const Bytes payload = m.method == 8 ? raw_deflate(m.data) : m.data;
        // The checksum covers the uncompressed content, whatever the method.
        const uint32_t crc =
            static_cast<uint32_t>(crc32(0L, m.data.data(), static_cast<uInt>(m.data.size())));
        written.push_back(
            {crc, static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(m.data.size())});
        img.local_headers.push_back(img.bytes.size());
        Bytes& b = img.bytes;
        add32(b, 0x04034B50);
        add16(b, 20);
        add16(b, m.flags);
        add16(b, m.method);
        add16(b, 0);
        // A packed DOS date needs a month and a day of at least 1: (1 << 5) | 1 is 0x21. A fixed
        // value also keeps the output the same from run to run.
        add16(b, 0x21);
        add32(b, crc);
        add32(b, written.back().csize);
        add32(b, written.back().usize);
        add16(b, static_cast<uint16_t>(m.name.size()));
        add16(b, static_cast<uint16_t>(m.local_extra.size()));
        add(b, m.name.data(), m.name.size());
        add(b, m.local_extra.data(), m.local_extra.size());
        add(b, payload.data(), payload.size());
    }
    const size_t directory = img.bytes.size();
    for (size_t i = 0; i < members.size(); ++i) {
        const ZipMember& m = members[i];
        img.central_records.push_back(img.bytes.size());
        Bytes& b = img.bytes;
        add32(b, 0x02014B50);
        add16(b, 0x031E);
        add16(b, 20);
        add16(b, m.flags);
        add16(b, m.method);
        add16(b, 0);
        add16(b, 0x21);
        add32(b, written[i].crc);
        add32(b, written[i].csize);
        add32(b, written[i].usize);
        add16(b, static_cast<uint16_t>(m.name.size()));
        // The central extra length is zero even when local_extra is filled, so a reader must use
        // the local header's own lengths to find the data.
        add16(b, 0);
        add16(b, 0);
        add16(b, 0);
        add16(b, 0);
        add32(b, 0);
        add32(b, static_cast<uint32_t>(img.local_headers[i]));
        add(b, m.name.data(), m.name.size());
    }
    const size_t directory_size = img.bytes.size() - directory;
    // Taken after the last central record and before the signature, so it points at the signature
    // itself.
    img.end_record = img.bytes.size();
    Bytes& b = img.bytes;
    add32(b, 0x06054B50);
    add16(b, 0);
    add16(b, 0);
    add16(b, static_cast<uint16_t>(members.size()));
    add16(b, static_cast<uint16_t>(members.size()));
    add32(b, static_cast<uint32_t>(directory_size));
    add32(b, static_cast<uint32_t>(directory));
    add16(b, static_cast<uint16_t>(comment.size()));
    add(b, comment.data(), comment.size());
    return img;
}

// at() throws std::out_of_range for an offset past the end instead of growing the buffer.
void put16(Bytes& b, size_t offset, uint16_t v) {
    b.at(offset) = static_cast<unsigned char>(v);
    b.at(offset + 1) = static_cast<unsigned char>(v >> 8);
}

// Low half first: 0x01020304 at offset 10 becomes 04 03 02 01 in bytes 10 to 13.
void put32(Bytes& b, size_t offset, uint32_t v) {
    put16(b, offset, static_cast<uint16_t>(v));
    put16(b, offset + 2, static_cast<uint16_t>(v >> 16));
}

bool write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A file that cannot be opened gives an empty result, just like an empty file.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process id separates programs running at once, and the counter separates objects within one
// program. Leftovers under the same name are cleared first with errors ignored, while a failure to
// create the folder throws.
TempDir::TempDir(const std::string& tag) {
    static std::atomic<int> counter{0};
    dir = fs::temp_directory_path() /
          ("torvak_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
}

TempDir::~TempDir() {
    // The error_code form keeps remove_all from throwing on a filesystem error, which would end
    // the program when leaving a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace tv::test
