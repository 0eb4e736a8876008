// zip_writer.h: ZIP archives built in memory for tests, with the offset of every record so a
// test can damage exactly the field it means to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tv::test {

using Bytes = std::vector<unsigned char>;

struct ZipMember {
    ZipMember(std::string name_, Bytes data_, uint16_t method_ = 0, uint16_t flags_ = 0)
        : name(std::move(name_)), data(std::move(data_)), method(method_), flags(flags_) {}
    std::string name;
    Bytes data;           // the member's content
    uint16_t method = 0;  // 0 stored, 8 deflated here; any other value stores `data` as it is
    uint16_t flags = 0;
    Bytes local_extra;  // extra field of the local header only
};

struct ZipImage {
    Bytes bytes;
    std::vector<size_t> local_headers;    // offset of each member's local header
    std::vector<size_t> central_records;  // offset of each central-directory record
    size_t end_record = 0;
};

ZipImage build_zip(const std::vector<ZipMember>& members, const std::string& comment = "");

Bytes raw_deflate(const Bytes& data, int level = 6);
Bytes to_bytes(const std::string& s);

void put16(Bytes& b, size_t offset, uint16_t v);
void put32(Bytes& b, size_t offset, uint32_t v);

bool write_file(const std::filesystem::path& path, const Bytes& bytes);
Bytes read_file(const std::filesystem::path& path);

// A fresh directory for one test, removed with the object.
class TempDir {
public:
    explicit TempDir(const std::string& tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return dir; }
    std::filesystem::path operator/(const std::string& name) const { return dir / name; }

private:
    std::filesystem::path dir;
};

}  // namespace tv::test
