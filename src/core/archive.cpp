// archive.cpp: opening a ZIP archive: the end record, the central directory and the entry list.
#include "core/archive.h"

#include "core/archive_internal.h"
#include "core/error_internal.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

namespace tv {
namespace detail {

bool ArchiveFile::open(const std::string& path) {
    std::string reason;
    if (!open_input_file(std::filesystem::u8path(path), UINT64_MAX, file, reason)) return false;
    size = file.size();
    position = 0;
    return true;
}

bool ArchiveFile::read_at(uint64_t offset, void* out, uint64_t n) {
    if (offset > size) return false;
    position = offset;
    return read_next(out, n);
}

bool ArchiveFile::read_next(void* out, uint64_t n) {
    if (!file.is_open() || position > size || n > size - position) return false;
    if (!file.read_at(position, out, n)) return false;
    position += n;
    return true;
}

bool ArchiveFile::skip(uint64_t n) {
    if (!file.is_open() || position > size || n > size - position) return false;
    position += n;
    return true;
}

}  // namespace detail

namespace {
using namespace detail;

void set_unreadable(const std::string& path) {
    set_error("Unable to read '" + path +
              "' (missing, unreadable or empty; check the working directory)");
}

// A fault of the archive's directory, the archive it is in, and what was met there instead
// where that says more.
void set_directory_error(const char* message, const std::string& path,
                         const char* found = nullptr) {
    set_error(std::string(message) + ": " + path + (found ? std::string(": ") + found : ""));
}

constexpr const char* zip64_text = "zip64 archives are not read";

// A zip64 archive keeps its directory in records this reader does not read: a locator just
// before the end record, or the escape values in the end record's fields.
bool is_zip64(ArchiveFile& file, uint64_t end_at, const unsigned char* end) {
    if (le16(end + 8) == 0xFFFF || le16(end + 10) == 0xFFFF || le32(end + 12) == 0xFFFFFFFFu ||
        le32(end + 16) == 0xFFFFFFFFu)
        return true;
    unsigned char locator[zip64_locator_size];
    return end_at >= sizeof locator &&
           file.read_at(end_at - sizeof locator, locator, sizeof locator) &&
           le32(locator) == zip64_locator_signature;
}

// Whether the directory sits where its size says, just before the end record, and not at its
// offset: the archive was appended to other bytes (a self-extractor) with offsets from its own
// start.
bool starts_after_other_bytes(ArchiveFile& file, uint64_t end_at, uint64_t directory_offset,
                              uint64_t directory_size) {
    if (directory_size > end_at || end_at - directory_size <= directory_offset) return false;
    unsigned char signature[4];
    return file.read_at(end_at - directory_size, signature, sizeof signature) &&
           le32(signature) == zip_central_signature;
}

// Walks `total` records from `offset`; the file size bounds it, not the directory size. A
// failure gives the fault's text.
const char* read_central_directory(ArchiveFile& file, uint64_t offset, uint32_t total,
                                   std::vector<Archive::Entry>& out) {
    // A record takes at least 46 bytes, so the file size caps what a count can claim.
    out.reserve(
        static_cast<size_t>(std::min<uint64_t>(total, (file.size - offset) / zip_central_size)));
    constexpr const char* invalid = "Invalid ZIP central directory entry";
    constexpr const char* truncated = "Truncated ZIP central directory entry";
    if (!file.read_at(offset, nullptr, 0)) return invalid;
    uint64_t p = offset;
    unsigned char h[zip_central_size];
    while (out.size() < total) {
        if (p > file.size || file.size - p < zip_central_size || !file.read_next(h, sizeof h) ||
            le32(h) != zip_central_signature)
            return invalid;
        const uint64_t n = le16(h + 28), x = le16(h + 30), c = le16(h + 32);
        const uint64_t length = zip_central_size + n + x + c;
        if (file.size - p < length) return truncated;
        Archive::Entry e;
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.crc32 = le32(h + 16);
        e.compressed_size = le32(h + 20);
        e.uncompressed_size = le32(h + 24);
        e.local_header_offset = le32(h + 42);
        e.name.resize(static_cast<size_t>(n));
        if (!file.read_next(e.name.data(), n) || !file.skip(x + c)) return truncated;
        out.push_back(std::move(e));
        p += length;
    }
    return nullptr;
}
}  // namespace

bool Archive::open(const std::string& file_path) {
    close();
    try {
        ArchiveFile file;
        if (!file.open(file_path) || file.size == 0) {
            set_unreadable(file_path);
            return false;
        }
        if (file.size < zip_end_size) {
            set_directory_error("Invalid or empty ZIP archive", file_path);
            return false;
        }

        // The end record sits in the last 22 + 65535 bytes; the highest match wins.
        const uint64_t tail_size = std::min(file.size, zip_end_size + zip_max_comment);
        std::vector<unsigned char> tail(static_cast<size_t>(tail_size));
        if (!file.read_at(file.size - tail_size, tail.data(), tail_size)) {
            set_unreadable(file_path);
            return false;
        }
        const unsigned char* end = nullptr;
        for (uint64_t i = tail_size - zip_end_size + 1; i-- > 0;) {
            if (le32(&tail[i]) == zip_end_signature) {
                end = &tail[i];
                break;
            }
        }
        if (!end) {
            set_directory_error("ZIP end-of-directory record not found", file_path);
            return false;
        }
        const uint64_t end_at = file.size - tail_size + static_cast<uint64_t>(end - tail.data());

        const uint32_t on_disk = le16(end + 8), total = le16(end + 10);
        const uint64_t directory_size = le32(end + 12), directory_offset = le32(end + 16);
        if (directory_offset > file.size || file.size - directory_offset < directory_size ||
            on_disk != total) {
            if (is_zip64(file, end_at, end))
                set_directory_error("Invalid ZIP central directory", file_path, zip64_text);
            else
                set_directory_error("Invalid ZIP central directory", file_path);
            return false;
        }

        std::vector<Entry> list;
        if (const char* fault =
                total > 0 ? read_central_directory(file, directory_offset, total, list) : nullptr) {
            // What was met instead, where that says more than that the records are wrong.
            if (list.empty() &&
                starts_after_other_bytes(file, end_at, directory_offset, directory_size))
                set_directory_error(fault, file_path,
                                    "the archive does not start at the file's start");
            else if (is_zip64(file, end_at, end))
                set_directory_error(fault, file_path, zip64_text);
            else
                set_directory_error(fault, file_path);
            return false;
        }
        entry_list = std::move(list);
        path = file_path;
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    close();
    set_error("Out of memory reading ZIP archive");
    return false;
}

void Archive::close() {
    path.clear();
    entry_list.clear();
    entry_list.shrink_to_fit();
}

bool Archive::contains(const std::string& name) const {
    for (const Entry& e : entry_list)
        if (e.name == name) return true;
    return false;
}

std::vector<std::string> Archive::entries() const {
    std::vector<std::string> names;
    try {
        names.reserve(entry_list.size());
        for (const Entry& e : entry_list) names.push_back(e.name);
    } catch (const std::bad_alloc&) {
        set_error("Out of memory reading ZIP archive");
        names.clear();
    }
    return names;
}

}  // namespace tv
