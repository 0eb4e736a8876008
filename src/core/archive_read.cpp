// archive_read.cpp: reading one member: its local header, its stored or deflated bytes and the
// CRC-32 check against the central directory.
#include "core/archive.h"

#include "core/archive_internal.h"
#include "core/error_internal.h"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <string>
#include <stdexcept>

namespace tv {
namespace {
using namespace detail;

constexpr uint64_t input_chunk = 64 * 1024;
// Deflate expands at most about 1032:1 (a 258-byte match in under two bits); a declared size
// within that of the compressed size, plus a margin for tiny streams, is plausible.
constexpr uint64_t max_deflate_ratio = 1032;
constexpr uint64_t plausible_margin = 64 * 1024;

struct InflateStream {
    z_stream z{};
    bool live = false;
    ~InflateStream() {
        if (live) inflateEnd(&z);
    }
};

// Inflates a raw deflate stream of `compressed` bytes, from where the file stands, into `out`. The
// buffer grows with the output, never past one byte beyond the declared size: a stream that would
// produce more is refused as soon as it does, whatever the header claimed. A plausible declared
// size is reserved up front, so growing never copies (the last doubling of a large member would
// copy all of it); reserved pages cost nothing until the output reaches them, so a false claim
// costs address space only.
bool inflate_member(ArchiveFile& file, uint64_t compressed, uint64_t declared,
                    std::vector<unsigned char>& out) {
    InflateStream s;
    if (inflateInit2(&s.z, -15) != Z_OK) return false;
    s.live = true;

    const uint64_t limit = declared + 1;
    if (declared <= compressed * max_deflate_ratio + plausible_margin)
        out.reserve(static_cast<size_t>(limit));
    // A first guess from the compressed size; the declared size alone is not trusted.
    out.resize(static_cast<size_t>(std::min(limit, compressed * 4 + input_chunk)));
    std::vector<unsigned char> input(static_cast<size_t>(std::min(compressed, input_chunk)) + 1);
    uint64_t input_left = compressed;
    s.z.next_out = out.data();
    s.z.avail_out = static_cast<uInt>(std::min<uint64_t>(out.size(), UINT32_MAX));

    // Counted here: zlib's totals are 32 bits wide on some systems.
    auto produced = [&] { return static_cast<uint64_t>(s.z.next_out - out.data()); };
    for (;;) {
        if (s.z.avail_in == 0 && input_left > 0) {
            const uint64_t n = std::min(input_left, input_chunk);
            if (!file.read_next(input.data(), n)) return false;
            input_left -= n;
            s.z.next_in = input.data();
            s.z.avail_in = static_cast<uInt>(n);
        }
        if (s.z.avail_out == 0) {
            const uint64_t done = produced();
            const uint64_t grown = std::min(limit, static_cast<uint64_t>(out.size()) * 2);
            if (grown <= done) return false;
            out.resize(static_cast<size_t>(grown));
            s.z.next_out = out.data() + done;
            s.z.avail_out = static_cast<uInt>(std::min<uint64_t>(grown - done, UINT32_MAX));
        }
        const uInt avail_in = s.z.avail_in, avail_out = s.z.avail_out;
        const int ret = inflate(&s.z, Z_NO_FLUSH);
        if (produced() > declared) return false;
        if (ret == Z_STREAM_END) break;
        if (ret == Z_BUF_ERROR) {
            // No progress: the input ran out before the stream's end, or the output space did.
            if (input_left == 0 && s.z.avail_in == 0) return false;
            if (s.z.avail_in == avail_in && s.z.avail_out == avail_out && avail_out != 0 &&
                avail_in != 0)
                return false;
            continue;
        }
        if (ret != Z_OK) return false;
    }
    if (produced() != declared) return false;
    out.resize(static_cast<size_t>(declared));
    return true;
}
}  // namespace

std::vector<unsigned char> Archive::read(const std::string& name, uint64_t cap) const {
    const Entry* entry = nullptr;
    for (const Entry& e : entry_list) {
        if (e.name == name) {
            entry = &e;
            break;
        }
    }
    if (!entry) {
        set_error("ZIP entry not found: " + name);
        return {};
    }
    if (entry->flags & 1) {
        set_error("Encrypted ZIP entries are not supported: " + name);
        return {};
    }

    // The size the member will take, stored or inflated, checked before anything is reserved.
    const uint64_t size = entry->method == 0 ? entry->compressed_size : entry->uncompressed_size;
    if (size > cap) {
        set_error("ZIP entry larger than " + std::to_string(cap) + " bytes: " + name +
                  " (it declares " + std::to_string(size) + ")");
        return {};
    }

    std::vector<unsigned char> out;
    try {
        // A file that has gone since open reads as empty, so its header is not there either.
        ArchiveFile file;
        if (!file.open(path)) file.size = 0;

        const uint64_t o = entry->local_header_offset;
        unsigned char h[zip_local_size];
        if (o > file.size || file.size - o < zip_local_size || !file.read_at(o, h, sizeof h) ||
            le32(h) != zip_local_signature) {
            set_error("Invalid ZIP local header");
            return {};
        }
        const uint64_t d = o + zip_local_size + le16(h + 26) + le16(h + 28);
        const uint64_t compressed = entry->compressed_size;
        // The data follows the header and its name and extra field.
        if (d > file.size || file.size - d < compressed || !file.skip(d - o - zip_local_size)) {
            set_error("Truncated ZIP entry");
            return {};
        }

        if (entry->method == 0) {
            out.resize(static_cast<size_t>(compressed));
            if (!file.read_next(out.data(), compressed)) {
                set_error("Truncated ZIP entry");
                return {};
            }
        } else if (entry->method == 8) {
            if (!inflate_member(file, compressed, entry->uncompressed_size, out)) {
                set_error("Unable to decompress ZIP entry");
                return {};
            }
        } else {
            set_error("Unsupported ZIP compression method");
            return {};
        }
    } catch (const std::bad_alloc&) {
        set_error("Unable to decompress ZIP entry");
        return {};
    } catch (const std::length_error&) {
        set_error("Unable to decompress ZIP entry");
        return {};
    }

    // zlib's crc32 takes at most 4 GiB - 1 at a time; members never exceed that.
    const uLong crc = crc32(0L, out.empty() ? Z_NULL : out.data(), static_cast<uInt>(out.size()));
    if (crc != entry->crc32) {
        set_error("ZIP entry is corrupt: " + name);
        return {};
    }
    return out;
}

}  // namespace tv
