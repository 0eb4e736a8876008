// file_ref.cpp: regular-file opening, the one rule for references inside model files and the
// per-load budget of what they read.
#include "assets/file_ref.h"

#include <new>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace tv::detail {

// Opens and reads whole files for the asset loaders and resolves references against the folder of
// the file that holds them. In LoadFiles a reference is resolved, opened, looked up by device and
// inode, tested against the budget and only then read, so a repeated file costs nothing more.
// Failures travel as a short reason, which reference_error wraps into a full message.
std::string reference_error(const std::string& model_path, const std::string& reference,
                            const std::string& reason) {
    std::string shown = reference;
    for (char& c : shown)
        if (c == '\0') c = '?';
    return "Unable to use \"" + shown + "\" referenced by " + model_path + ": " + reason;
}

void advise_huge_pages(const void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t huge = uintptr_t{2} << 20;
    // From 4 MiB up, a buffer is sure to hold at least one whole aligned 2 MiB page wherever it
    // starts.
    if (bytes < 2 * huge) return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    // The start is rounded up and the end down: 6 MiB starting at address 3 MiB gives 4 to 8 MiB,
    // two whole pages.
    const uintptr_t begin = (start + huge - 1) & ~(huge - 1);
    const uintptr_t end = (start + bytes) & ~(huge - 1);
    // Only whole pages inside the buffer, so no one else's memory is advised.
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

FilePtr open_regular_file(const std::filesystem::path& path, uint64_t& size, std::string& reason) {
    size = 0;
    InputFile file;
    if (!open_input_file(path, UINT64_MAX, file, reason)) return nullptr;
    // Taken before the next line gives the descriptor away.
    const uint64_t n = file.size();
    FilePtr f(file.release_to_stdio());
    if (!f) {
        reason = "Out of memory";
        return nullptr;
    }
    size = n;
    return f;
}

bool read_regular_file(const std::filesystem::path& path, uint64_t cap, std::vector<uint8_t>& out,
                       std::string& reason) {
    InputFile file;
    if (!open_input_file(path, cap, file, reason)) return false;
    std::vector<uint8_t> bytes;
    try {
        bytes.reserve(static_cast<size_t>(file.size()));
    } catch (const std::exception&) {
        reason = "Out of memory";
        return false;
    }
    // reserve() has not written to the buffer, so the advice still comes before the first touch of
    // its pages.
    advise_huge_pages(bytes.data(), bytes.capacity());
    if (!file.read_all(bytes, reason)) return false;
    // Swapped in only after a full read, so a failure leaves the caller's vector as it was.
    out.swap(bytes);
    return true;
}

bool read_model_file(const std::filesystem::path& path, std::vector<uint8_t>& out,
                     std::string& reason) {
    return read_regular_file(path, max_model_file_bytes, out, reason);
}

namespace {
bool resolve(const std::string& model_path, const std::string& reference,
             std::filesystem::path& resolved, std::string& reason) {
    if (reference.empty()) {
        reason = "empty reference";
        return false;
    }
    // File calls take NUL-terminated names, so a different, shorter name would be opened.
    if (reference.find('\0') != std::string::npos) {
        reason = "the reference holds a NUL byte";
        return false;
    }
    try {
        // An absolute reference replaces the folder (operator/ does exactly that).
        resolved =
            std::filesystem::path(model_path).parent_path() / std::filesystem::path(reference);
    } catch (const std::exception& e) {
        reason = e.what();
        return false;
    }
    return true;
}
}  // namespace

bool resolve_model_reference(const std::string& model_path, const std::string& reference,
                             std::filesystem::path& resolved, std::string& error) {
    std::string reason;
    if (resolve(model_path, reference, resolved, reason)) return true;
    error = reference_error(model_path, reference, reason);
    return false;
}

LoadFiles::LoadFiles(std::string model_path, uint64_t budget, uint64_t per_file)
    : model_(std::move(model_path)), budget_(budget), per_file_(per_file) {}

std::string LoadFiles::budget_reason() const {
    return "the files one load of " + model_ + " reads would exceed " + std::to_string(budget_) +
           " bytes";
}

SharedBytes LoadFiles::read_path(const std::filesystem::path& path, std::string& reason) {
    InputFile file;
    if (!open_input_file(path, per_file_, file, reason)) return nullptr;
    // Taken from the open file, so links and differently spelled paths to one file share an entry.
    const std::pair<uint64_t, uint64_t> id(file.device(), file.inode());
    auto seen = files_.find(id);
    if (seen != files_.end()) return seen->second;
    // Checked before a byte is read: the size is the descriptor's.
    if (file.size() > budget_ - used_) {
        reason = budget_reason();
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.reserve(static_cast<size_t>(file.size()));
        advise_huge_pages(bytes.data(), bytes.capacity());
        if (!file.read_all(bytes, reason)) return nullptr;
        auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        // Stored before it is counted: if emplace() throws, the total is unchanged.
        files_.emplace(id, shared);
        used_ += shared->size();
        return shared;
    } catch (const std::exception&) {
        reason = "Out of memory";
        return nullptr;
    }
}

SharedBytes LoadFiles::read(const std::string& referrer, const std::string& reference,
                            std::filesystem::path& resolved, std::string& reason) {
    // The resolved path is set before the read, so the caller can name the file even when reading
    // fails.
    if (!resolve(referrer, reference, resolved, reason)) return nullptr;
    return read_path(resolved, reason);
}

SharedBytes LoadFiles::read_reference(const std::string& referrer, const std::string& reference,
                                      std::string& error) {
    std::filesystem::path resolved;
    std::string reason;
    SharedBytes bytes = read(referrer, reference, resolved, reason);
    if (!bytes) error = reference_error(referrer, reference, reason);
    return bytes;
}

bool LoadFiles::charge(uint64_t bytes, std::string& reason) {
    // Compared by subtraction because used_ + bytes could wrap. With a budget of 100 and 90 used,
    // 10 more bytes pass and 11 are refused.
    if (bytes > budget_ - used_) {
        reason = budget_reason();
        return false;
    }
    used_ += bytes;
    return true;
}

}  // namespace tv::detail
