// archive.h: read-only access to the members of a ZIP file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tv {
class Archive;
namespace detail {
// The path the archive was opened from; empty while closed.
const std::string& archive_path(const Archive& archive);
}  // namespace detail

// Opening reads the end record and the central directory and keeps only the entry list; every
// read goes back to the file for that one member. Stored and deflated members only. Failures
// set the thread's last error.
class Archive {
public:
    // One central-directory record.
    struct Entry {
        std::string name;  // as stored: case-sensitive, directory entries included
        uint16_t method = 0;
        uint16_t flags = 0;
        uint32_t crc32 = 0;
        uint32_t compressed_size = 0;
        uint32_t uncompressed_size = 0;
        uint32_t local_header_offset = 0;
    };

    // Closes first; a failed open leaves the archive closed.
    bool open(const std::string& path);
    void close();

    bool contains(const std::string& name) const;
    std::vector<std::string> entries() const;

    // The most read gives without a cap of the caller's: what an SDL memory stream can take.
    static constexpr uint64_t default_read_cap = 2147483647u;

    // The member's bytes; empty on failure, and for an empty member (which leaves the last
    // error alone). A member whose data runs past the archive is "Truncated ZIP entry", one that
    // does not inflate to its declared size "Unable to decompress ZIP entry", one of another
    // method than stored or deflated "Unsupported ZIP compression method", each followed by the
    // member and the reason. A member larger than `cap` is refused on its declared size,
    // before any memory is taken for it ("ZIP entry larger than N bytes: <name>"); a deflated
    // one never inflates past its declared size. Duplicate names resolve to the first. Safe
    // from several threads at once.
    std::vector<unsigned char> read(const std::string& name, uint64_t cap = default_read_cap) const;

private:
    friend const std::string& detail::archive_path(const Archive& archive);
    std::string path;  // empty while closed
    std::vector<Entry> entry_list;
};

}  // namespace tv
