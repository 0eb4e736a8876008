// file_ref.cpp: regular-file opening and the one rule for references inside model files.
#include "assets/file_ref.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tv::detail {
namespace {
std::string reference_error(const std::string& model_path, const std::string& reference,
                            const std::string& reason) {
    std::string shown = reference;
    for (char& c : shown)
        if (c == '\0') c = '?';
    return "Unable to use \"" + shown + "\" referenced by " + model_path + ": " + reason;
}
}  // namespace

void advise_huge_pages(const void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t huge = uintptr_t{2} << 20;
    if (bytes < 2 * huge) return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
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
#ifdef _WIN32
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        reason = ec ? ec.message() : "not a regular file";
        return nullptr;
    }
    FilePtr f(_wfopen(path.c_str(), L"rb"));
    if (!f) {
        reason = std::strerror(errno);
        return nullptr;
    }
    const uint64_t n = std::filesystem::file_size(path, ec);
    size = ec ? 0 : n;
    return f;
#else
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        reason = "not a regular file";
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FilePtr f(::fdopen(fd, "rb"));
    if (!f) {
        reason = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    size = static_cast<uint64_t>(st.st_size);
    return f;
#endif
}

bool read_regular_file(const std::filesystem::path& path, uint64_t cap, std::vector<uint8_t>& out,
                       std::string& reason) {
    uint64_t size = 0;
    FilePtr f = open_regular_file(path, size, reason);
    if (!f) return false;
    if (size > cap) {
        reason = "file larger than " + std::to_string(cap) + " bytes";
        return false;
    }
    try {
        out.clear();
        out.reserve(static_cast<size_t>(size));
        advise_huge_pages(out.data(), out.capacity());
        out.resize(static_cast<size_t>(size));
    } catch (const std::exception&) {
        reason = "Out of memory";
        return false;
    }
    const size_t got = size ? std::fread(out.data(), 1, out.size(), f.get()) : 0;
    if (got != out.size()) {
        // The file shrank while it was read: keep what is there.
        out.resize(got);
    }
    // A file that grew after the size was taken is read only up to that size.
    return true;
}

bool resolve_model_reference(const std::string& model_path, const std::string& reference,
                             std::filesystem::path& resolved, std::string& error) {
    if (reference.empty()) {
        error = reference_error(model_path, reference, "empty reference");
        return false;
    }
    if (reference.find('\0') != std::string::npos) {
        error = reference_error(model_path, reference, "the reference holds a NUL byte");
        return false;
    }
    try {
        // An absolute reference replaces the folder (operator/ does exactly that).
        resolved = std::filesystem::path(model_path).parent_path() / std::filesystem::path(reference);
    } catch (const std::exception& e) {
        error = reference_error(model_path, reference, e.what());
        return false;
    }
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(resolved, ec);
    if (ec || !std::filesystem::exists(st)) {
        error = reference_error(model_path, reference, "no such file");
        return false;
    }
    if (!std::filesystem::is_regular_file(st)) {
        error = reference_error(model_path, reference, "not a regular file");
        return false;
    }
    return true;
}

bool read_model_reference(const std::string& model_path, const std::string& reference,
                          std::vector<uint8_t>& out, std::string& error) {
    std::filesystem::path resolved;
    if (!resolve_model_reference(model_path, reference, resolved, error)) return false;
    std::string reason;
    if (!read_regular_file(resolved, max_reference_bytes, out, reason)) {
        error = reference_error(model_path, reference, reason);
        return false;
    }
    return true;
}

}  // namespace tv::detail
