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
// Deflate expands at most about 1032:1 (a 258-byte match in two bits); a declared size within
// that of the compressed size, plus a margin for tiny streams, is all a stream can give.
constexpr uint64_t max_deflate_ratio = 1032;
constexpr uint64_t plausible_margin = 64 * 1024;

struct InflateStream {
    z_stream z{};
    bool live = false;
    ~InflateStream() {
        if (live) inflateEnd(&z);
    }
};

std::string bytes_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Inflates a raw deflate stream of `compressed` bytes, from where the file stands, into `out`. The
// buffer grows with the output, never past one byte beyond the declared size: a stream that would
// produce more is refused as soon as it does, whatever the header claimed. The declared size,
// which the caller has found a stream of this length could give, is reserved up front, so
// growing never copies (the last doubling of a large member would
// copy all of it); reserved pages cost nothing until the output reaches them, so a false claim
// costs address space only. A failure gives the reason.
std::string inflate_member(ArchiveFile& file, uint64_t compressed, uint64_t declared,
                           std::vector<unsigned char>& out) {
    InflateStream s;
    if (inflateInit2(&s.z, -15) != Z_OK) return "zlib could not start";
    s.live = true;

    const uint64_t limit = declared + 1;
    out.reserve(static_cast<size_t>(limit));
    // A first guess from the compressed size; the declared size alone is not trusted.
    out.resize(static_cast<size_t>(std::min(limit, compressed * 4 + input_chunk)));
    std::vector<unsigned char> input(static_cast<size_t>(std::min(compressed, input_chunk)) + 1);
    uint64_t input_left = compressed;
    s.z.next_out = out.data();
    s.z.avail_out = static_cast<uInt>(std::min<uint64_t>(out.size(), UINT32_MAX));

    // Counted here: zlib's totals are 32 bits wide on some systems.
    auto produced = [&] { return static_cast<uint64_t>(s.z.next_out - out.data()); };
    constexpr const char* cut_short = "the deflate stream ends before its last block";
    for (;;) {
        if (s.z.avail_in == 0 && input_left > 0) {
            const uint64_t n = std::min(input_left, input_chunk);
            if (!file.read_next(input.data(), n)) return "the archive could not be read";
            input_left -= n;
            s.z.next_in = input.data();
            s.z.avail_in = static_cast<uInt>(n);
        }
        if (s.z.avail_out == 0) {
            const uint64_t done = produced();
            const uint64_t grown = std::min(limit, static_cast<uint64_t>(out.size()) * 2);
            if (grown <= done) return "it inflates past the size it declares";
            out.resize(static_cast<size_t>(grown));
            s.z.next_out = out.data() + done;
            s.z.avail_out = static_cast<uInt>(std::min<uint64_t>(grown - done, UINT32_MAX));
        }
        const uInt avail_in = s.z.avail_in, avail_out = s.z.avail_out;
        const int ret = inflate(&s.z, Z_NO_FLUSH);
        if (produced() > declared) return "it inflates past the size it declares";
        if (ret == Z_STREAM_END) break;
        if (ret == Z_BUF_ERROR) {
            // No progress: the input ran out before the stream's end, or the output space did.
            if (input_left == 0 && s.z.avail_in == 0) return cut_short;
            if (s.z.avail_in == avail_in && s.z.avail_out == avail_out && avail_out != 0 &&
                avail_in != 0)
                return cut_short;
            continue;
        }
        if (ret == Z_MEM_ERROR) return "out of memory";
        if (ret != Z_OK) return "it is not a valid deflate stream";
    }
    if (produced() != declared)
        return "it inflates to " + bytes_text(produced()) + ", short of the " +
               std::to_string(declared) + " it declares";
    out.resize(static_cast<size_t>(declared));
    return "";
}

// A refusal of the member: the reader's text, the member and the reason.
void set_member_error(const char* message, const std::string& name, const std::string& reason) {
    set_error(std::string(message) + ": " + name + ": " + reason);
}

// The method by its number and, for those archivers write today, its name.
std::string method_text(uint16_t method) {
    static const struct {
        uint16_t number;
        const char* name;
    } known[] = {{6, "implode"},    {9, "Deflate64"}, {12, "bzip2"}, {14, "LZMA"},
                 {93, "Zstandard"}, {95, "xz"},       {98, "PPMd"},  {99, "AES encryption"}};
    std::string text = "method " + std::to_string(method);
    for (const auto& k : known)
        if (k.number == method) text += std::string(" (") + k.name + ")";
    return text;
}

std::string larger_than_cap(const std::string& name, uint64_t cap, uint64_t size) {
    return "ZIP entry larger than " + std::to_string(cap) + " bytes: " + name + " (it declares " +
           std::to_string(size) + ")";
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

    // The reader's checks in their order, the header, then whether the data is there, then
    // what its method makes of it; a caller's cap comes in where the size it bounds is known
    // to be the member's, before anything is reserved.
    constexpr const char* truncated = "Truncated ZIP entry";
    constexpr const char* undecodable = "Unable to decompress ZIP entry";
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
        // The data follows the header and its name and extra field.
        const uint64_t d = o + zip_local_size + le16(h + 26) + le16(h + 28);
        const uint64_t compressed = entry->compressed_size;
        if (d > file.size || !file.skip(d - o - zip_local_size)) {
            set_member_error(truncated, name, "its local header runs past the end of the archive");
            return {};
        }
        if (file.size - d < compressed) {
            set_member_error(truncated, name,
                             "it declares " + bytes_text(compressed) + ", the archive holds " +
                                 bytes_text(file.size - d) + " after its header");
            return {};
        }
        if (entry->flags & 1) {
            set_error("Encrypted ZIP entries are not supported: " + name);
            return {};
        }

        if (entry->method == 0) {
            if (compressed > cap) {
                set_error(larger_than_cap(name, cap, compressed));
                return {};
            }
            out.resize(static_cast<size_t>(compressed));
            if (!file.read_next(out.data(), compressed)) {
                set_member_error(truncated, name, "the archive could not be read");
                return {};
            }
        } else if (entry->method == 8) {
            const uint64_t declared = entry->uncompressed_size;
            // More than the densest deflate stream of that length gives can never come out.
            if (declared > compressed * max_deflate_ratio + plausible_margin) {
                set_member_error(undecodable, name,
                                 "it declares " + bytes_text(declared) + ", more than " +
                                     bytes_text(compressed) + " of deflate can hold");
                return {};
            }
            if (declared > cap) {
                set_error(larger_than_cap(name, cap, declared));
                return {};
            }
            const std::string reason = inflate_member(file, compressed, declared, out);
            if (!reason.empty()) {
                set_member_error(undecodable, name, reason);
                return {};
            }
        } else {
            set_member_error("Unsupported ZIP compression method", name,
                             method_text(entry->method));
            return {};
        }
    } catch (const std::bad_alloc&) {
        set_member_error(undecodable, name, "out of memory");
        return {};
    } catch (const std::length_error&) {
        set_member_error(undecodable, name, "out of memory");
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
