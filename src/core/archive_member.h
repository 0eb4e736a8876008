// archive_member.h: an archive member read as the file of its name would be read, for the
// bitmap, sample and font loaders alike.
#pragma once

#include "core/archive.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tv::detail {

// The member's name types it as a file's name does (its extension picks the reader where the
// bytes have no signature); `shown` is how a refusal names it: the member and its archive.
struct ArchiveMember {
    std::vector<unsigned char> bytes;
    std::string name;
    std::string shown;
};

// False when the member cannot be read (the archive has said why) or is empty (no error). May
// throw std::bad_alloc.
bool read_archive_member(const Archive& archive, const std::string& name, uint64_t cap,
                         ArchiveMember& out);

// "<member> in <archive>", as the loaders name a member in their refusals.
std::string archive_member_shown(const Archive& archive, const std::string& name);

}  // namespace tv::detail
