// file_ref.h: opening files the asset readers are given or find named inside other files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tv::detail {

// Largest file a reader reads through a reference inside a model file (MTL libraries, buffers,
// images): a hostile reference cannot make the loader swallow a device or a huge file.
constexpr uint64_t max_reference_bytes = uint64_t{256} << 20;

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens a regular file for binary reading. A FIFO, a device or a directory is refused without
// blocking; `size` gets the file's size. Null with a short reason in `reason` on failure.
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

// Resolves `reference`, as written inside the file `model_path`, the way model formats expect:
// relative to the model's folder (".." allowed, so sibling folders work) and an absolute
// reference replacing the folder. Refuses an empty reference or one holding a NUL byte, and
// anything that is not a regular file. On failure `error` names the model and the reference.
bool resolve_model_reference(const std::string& model_path, const std::string& reference,
                             std::filesystem::path& resolved, std::string& error);

// resolve_model_reference, then the whole file, capped at max_reference_bytes.
bool read_model_reference(const std::string& model_path, const std::string& reference,
                          std::vector<uint8_t>& out, std::string& error);

}  // namespace tv::detail
