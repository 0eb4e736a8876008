// archive_member.cpp: an archive member read as the file of its name would be read.
#include "core/archive_member.h"

namespace tv::detail {

const std::string& archive_path(const Archive& archive) { return archive.path; }

std::string archive_member_shown(const Archive& archive, const std::string& name) {
    return name + " in " + archive_path(archive);
}

bool read_archive_member(const Archive& archive, const std::string& name, uint64_t cap,
                         ArchiveMember& out) {
    out.bytes = archive.read(name, cap);
    out.name = name;
    out.shown = archive_member_shown(archive, name);
    return !out.bytes.empty();
}

}  // namespace tv::detail
