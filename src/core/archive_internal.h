// archive_internal.h: what the archive files share: bounded reads from the archive file and
// little-endian fields.
#pragma once

#include "core/bytes.h"
#include "core/file_io.h"

#include <cstdint>
#include <string>

namespace tv::detail {

// The archive file opened for reading, with its size. Only regular files open: a directory or
// a FIFO would fail or block on the first read.
struct ArchiveFile {
    InputFile file;
    uint64_t size = 0;
    uint64_t position = 0;

    bool open(const std::string& path);
    // Exactly n bytes from offset, or on from where the last read stopped; false on a short
    // read. n may be 0 to position only.
    bool read_at(uint64_t offset, void* out, uint64_t n);
    bool read_next(void* out, uint64_t n);
    bool skip(uint64_t n);
};

constexpr uint32_t zip_end_signature = 0x06054B50;
constexpr uint32_t zip_central_signature = 0x02014B50;
constexpr uint32_t zip_local_signature = 0x04034B50;
constexpr uint32_t zip64_locator_signature = 0x07064B50;
constexpr uint64_t zip_end_size = 22;
constexpr uint64_t zip_max_comment = 65535;
constexpr uint64_t zip_central_size = 46;
constexpr uint64_t zip_local_size = 30;
constexpr uint64_t zip64_locator_size = 20;

}  // namespace tv::detail
