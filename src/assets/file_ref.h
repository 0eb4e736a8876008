// file_ref.h: opening files the asset readers are given or find named inside other files, and
// the one budget a load reads them under.
#pragma once

#include "core/file_io.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tv::detail {

// Largest file a reader reads through a reference inside a model file (MTL libraries, buffers,
// images, the model a PropertyList names): a hostile reference cannot make the loader swallow a
// device or a huge file.
constexpr uint64_t max_reference_bytes = uint64_t{256} << 20;
// Everything one load reads through references, decoded data: URIs included.
constexpr uint64_t max_load_bytes = uint64_t{1} << 30;
// The most a data: URI may decode to.
constexpr uint64_t max_data_uri_bytes = uint64_t{256} << 20;
// Largest model file a loader is given by name.
constexpr uint64_t max_model_file_bytes = uint64_t{1} << 30;

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens a regular file for binary reading, checked on its descriptor. A FIFO, a device or a
// directory is refused without blocking; `size` gets the file's size. Null with a short
// reason in `reason` on failure.
FilePtr open_regular_file(const std::filesystem::path& path, uint64_t& size, std::string& reason);

// Asks for huge pages under a large buffer that is not touched yet (the whole 2 MiB pages
// inside it). Where every first touch of a page is costly, as on many virtual machines, a
// 40 MB vertex array otherwise takes ten thousand page faults. Advice only: nothing changes
// when the system declines it.
void advise_huge_pages(const void* data, size_t bytes);

// Reads a whole regular file of at most `cap` bytes into `out`; false with a reason otherwise.
// Allocation failure is reported as a reason too.
bool read_regular_file(const std::filesystem::path& path, uint64_t cap, std::vector<uint8_t>& out,
                       std::string& reason);

// The message for a reference that cannot be used.
std::string reference_error(const std::string& model_path, const std::string& reference,
                            const std::string& reason);

// Resolves `reference`, as written inside the file `model_path`, the way model formats expect:
// relative to the model's folder (".." allowed, so sibling folders work) and an absolute
// reference replacing the folder. Refuses an empty reference or one holding a NUL byte; the
// file itself is checked when it is opened. On failure `error` names the model and the
// reference.
bool resolve_model_reference(const std::string& model_path, const std::string& reference,
                             std::filesystem::path& resolved, std::string& error);

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// The files one load reads through references. Each file (by device and inode, whatever name
// it goes by) is read once and its bytes shared; each is capped at `per_file` bytes, and all of
// them together with what charge() counts at `budget` bytes.
class LoadFiles {
public:
    explicit LoadFiles(std::string model_path, uint64_t budget = max_load_bytes,
                       uint64_t per_file = max_reference_bytes);

    // Resolves and reads a reference written inside `referrer`. Null with a short `reason`.
    SharedBytes read(const std::string& referrer, const std::string& reference,
                     std::filesystem::path& resolved, std::string& reason);
    // Reads a path already resolved.
    SharedBytes read_path(const std::filesystem::path& path, std::string& reason);
    // read(), with the failure as a whole message naming the referrer and the reference.
    SharedBytes read_reference(const std::string& referrer, const std::string& reference,
                               std::string& error);
    // Counts bytes a load makes from what it read (a decoded data: URI) against the budget.
    bool charge(uint64_t bytes, std::string& reason);

    const std::string& model() const { return model_; }
    uint64_t budget() const { return budget_; }
    uint64_t used() const { return used_; }
    size_t files_read() const { return files_.size(); }

private:
    std::string budget_reason() const;
    std::string model_;
    uint64_t budget_;
    uint64_t per_file_;
    uint64_t used_ = 0;
    std::map<std::pair<uint64_t, uint64_t>, SharedBytes> files_;
};

// The model file a loader is given: regular, at most max_model_file_bytes.
bool read_model_file(const std::filesystem::path& path, std::vector<uint8_t>& out,
                     std::string& reason);

}  // namespace tv::detail
