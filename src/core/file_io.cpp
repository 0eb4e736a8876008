// file_io.cpp: checked, non-blocking opening of the files the library reads, and saves that
// replace their destination whole.
#include "core/file_io.h"

#include <SDL.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <random>
#include <new>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tv::detail {
namespace {
#ifdef _WIN32
using Stat = struct _stat64;
int open_for_reading(const std::filesystem::path& p) {
    return ::_wopen(p.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
int stat_fd(int fd, Stat& st) { return ::_fstat64(fd, &st); }
int64_t read_fd(int fd, void* out, size_t n) {
    return ::_read(fd, out, n > 0x40000000 ? 0x40000000u : unsigned(n));
}
int64_t seek_fd(int fd, int64_t at, int whence) { return ::_lseeki64(fd, at, whence); }
int close_fd(int fd) { return ::_close(fd); }
bool is_fifo(const Stat&) { return false; }
bool is_socket(const Stat&) { return false; }
bool is_device(const Stat& st) { return (st.st_mode & _S_IFCHR) != 0; }
#else
using Stat = struct stat;
int open_for_reading(const std::filesystem::path& p) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer; O_NOCTTY: a
    // terminal named by mistake does not become the process's.
    return ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}
int stat_fd(int fd, Stat& st) { return ::fstat(fd, &st); }
int64_t read_fd(int fd, void* out, size_t n) { return ::read(fd, out, n); }
int64_t seek_fd(int fd, int64_t at, int whence) { return ::lseek(fd, at, whence); }
int close_fd(int fd) { return ::close(fd); }
bool is_fifo(const Stat& st) { return S_ISFIFO(st.st_mode); }
bool is_socket(const Stat& st) { return S_ISSOCK(st.st_mode); }
bool is_device(const Stat& st) { return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode); }
#endif

// The system's text for an error, starting in lower case as it follows a colon in messages.
std::string system_reason(int error) {
    std::string text = std::strerror(error);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string kind_reason(const Stat& st) {
    if (is_fifo(st)) return "not a regular file (a FIFO)";
    if ((st.st_mode & S_IFMT) == S_IFDIR) return "not a regular file (a directory)";
    if (is_socket(st)) return "not a regular file (a socket)";
    if (is_device(st)) return "not a regular file (a device)";
    return "not a regular file";
}

bool read_exactly(int fd, uint8_t* out, uint64_t n, uint64_t& got) {
    got = 0;
    while (got < n) {
        const int64_t r = read_fd(fd, out + got, static_cast<size_t>(n - got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r == 0;
        got += static_cast<uint64_t>(r);
    }
    return true;
}

// An SDL stream over the descriptor, which it owns. Read-only.
struct FdStream {
    int fd;
    Sint64 size;
};

Sint64 SDLCALL stream_size(SDL_RWops* rw) {
    return static_cast<FdStream*>(rw->hidden.unknown.data1)->size;
}

Sint64 SDLCALL stream_seek(SDL_RWops* rw, Sint64 offset, int whence) {
    const int w = whence == RW_SEEK_SET ? SEEK_SET : whence == RW_SEEK_CUR ? SEEK_CUR : SEEK_END;
    const int64_t at = seek_fd(static_cast<FdStream*>(rw->hidden.unknown.data1)->fd, offset, w);
    if (at < 0) return SDL_SetError("Unable to seek in the file");
    return at;
}

size_t SDLCALL stream_read(SDL_RWops* rw, void* out, size_t size, size_t count) {
    if (size == 0 || count == 0) return 0;
    if (count > SIZE_MAX / size) return 0;
    uint64_t got = 0;
    if (!read_exactly(static_cast<FdStream*>(rw->hidden.unknown.data1)->fd,
                      static_cast<uint8_t*>(out), uint64_t{size} * count, got))
        SDL_SetError("Error reading the file");
    return static_cast<size_t>(got / size);
}

size_t SDLCALL stream_write(SDL_RWops*, const void*, size_t, size_t) {
    SDL_SetError("The file is open for reading only");
    return 0;
}

int SDLCALL stream_close(SDL_RWops* rw) {
    auto* s = static_cast<FdStream*>(rw->hidden.unknown.data1);
    const int r = close_fd(s->fd);
    delete s;
    SDL_FreeRW(rw);
    return r == 0 ? 0 : -1;
}

std::atomic<bool> unnamed_temporaries{true};

// A name no other save will pick: the destination's name (cut so the whole stays within the
// 255 bytes a name may take), then random digits.
std::filesystem::path random_temporary(const std::filesystem::path& destination) {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t seed = [] {
        std::random_device device;
        return (uint64_t{device()} << 32) ^ device();
    }();
    uint64_t x = seed ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^
                 static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(x));
    std::string name = destination.filename().u8string();
    if (name.size() > 200) name.resize(200);
    const std::filesystem::path temporary =
        std::filesystem::u8path("." + name + "." + digits + ".tmp");
    const std::filesystem::path folder = destination.parent_path();
    return folder.empty() ? temporary : folder / temporary;
}

#ifndef _WIN32
// The destination with every symbolic link in its last component followed, as editors' saves
// do: the link stays and its target gets the new bytes. Links in the folders are left to the
// system, which follows them anyway.
bool follow_links(std::filesystem::path& p, std::string& reason) {
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(p, ec);
        if (ec) {
            reason = system_reason(ec.value());
            return false;
        }
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    reason = system_reason(ELOOP);
    return false;
}
#endif
}  // namespace

InputFile::InputFile(InputFile&& other) noexcept { *this = std::move(other); }

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        size_ = other.size_;
        device_ = other.device_;
        inode_ = other.inode_;
        other.fd_ = -1;
    }
    return *this;
}

InputFile::~InputFile() { close(); }

void InputFile::close() {
    if (fd_ >= 0) close_fd(fd_);
    fd_ = -1;
}

bool InputFile::read_at(uint64_t offset, void* out, uint64_t n) const {
    if (fd_ < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
    if (n == 0) return true;
#ifdef _WIN32
    if (seek_fd(fd_, static_cast<int64_t>(offset), SEEK_SET) < 0) return false;
    uint64_t got = 0;
    return read_exactly(fd_, static_cast<uint8_t*>(out), n, got) && got == n;
#else
    uint64_t got = 0;
    auto* p = static_cast<uint8_t*>(out);
    while (got < n) {
        const ssize_t r =
            ::pread(fd_, p + got, static_cast<size_t>(n - got), static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<uint64_t>(r);
    }
    return true;
#endif
}

bool InputFile::read_all(std::vector<uint8_t>& out, std::string& reason) const {
    try {
        // Within the capacity the caller reserved, if any.
        out.clear();
        out.resize(static_cast<size_t>(size_));
    } catch (const std::exception&) {
        reason = "Out of memory";
        return false;
    }
    if (seek_fd(fd_, 0, SEEK_SET) < 0) {
        reason = system_reason(errno);
        return false;
    }
    uint64_t got = 0;
    if (!read_exactly(fd_, out.data(), out.size(), got)) {
        reason = system_reason(errno);
        return false;
    }
    // A file cut short by someone else while it was read would load in part; one that grew is
    // read only up to the size that was checked.
    if (got != out.size()) {
        reason = "the file changed while it was read";
        return false;
    }
    return true;
}

std::FILE* InputFile::release_to_stdio() {
    if (fd_ < 0) return nullptr;
#ifdef _WIN32
    std::FILE* f = ::_fdopen(fd_, "rb");
#else
    std::FILE* f = ::fdopen(fd_, "rb");
#endif
    if (!f) {
        close();
        return nullptr;
    }
    fd_ = -1;
    return f;
}

SDL_RWops* InputFile::release_to_rwops() {
    if (fd_ < 0) return nullptr;
    auto* s = new (std::nothrow) FdStream{fd_, static_cast<Sint64>(size_)};
    SDL_RWops* rw = s ? SDL_AllocRW() : nullptr;
    if (!rw) {
        delete s;
        close();
        SDL_SetError("Out of memory");
        return nullptr;
    }
    fd_ = -1;
    rw->size = stream_size;
    rw->seek = stream_seek;
    rw->read = stream_read;
    rw->write = stream_write;
    rw->close = stream_close;
    rw->type = SDL_RWOPS_UNKNOWN;
    rw->hidden.unknown.data1 = s;
    return rw;
}

bool open_input_file(const std::filesystem::path& path, uint64_t cap, InputFile& out,
                     std::string& reason) {
    out.close();
    const int fd = open_for_reading(path);
    if (fd < 0) {
        const int error = errno;
#ifndef _WIN32
        // A socket cannot be opened at all; say what it is rather than "no such device".
        Stat st{};
        if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            reason = kind_reason(st);
            return false;
        }
#endif
        reason = system_reason(error);
        return false;
    }
    Stat st{};
    if (stat_fd(fd, st) != 0) {
        reason = system_reason(errno);
        close_fd(fd);
        return false;
    }
    if ((st.st_mode & S_IFMT) != S_IFREG) {
        reason = kind_reason(st);
        close_fd(fd);
        return false;
    }
    const uint64_t size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
    if (size > cap) {
        reason = "file larger than " + std::to_string(cap) + " bytes";
        close_fd(fd);
        return false;
    }
#ifndef _WIN32
    // Reads of a regular file never wait anyway; clear the flag for whoever gets the descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#endif
    out.fd_ = fd;
    out.size_ = size;
    out.device_ = static_cast<uint64_t>(st.st_dev);
    out.inode_ = static_cast<uint64_t>(st.st_ino);
    return true;
}

bool read_input_file(const std::filesystem::path& path, uint64_t cap, std::vector<uint8_t>& out,
                     std::string& reason) {
    InputFile f;
    return open_input_file(path, cap, f, reason) && f.read_all(out, reason);
}

bool names_a_folder(const std::filesystem::path& destination) {
    const std::string text = destination.u8string();
    if (text.empty()) return true;
    const char last = text.back();
#ifdef _WIN32
    if (last == '\\' || last == ':') return true;
#endif
    if (last == '/') return true;
    const std::filesystem::path name = destination.filename();
    return name == "." || name == "..";
}

void ReplacingFile::use_unnamed_temporaries(bool use) { unnamed_temporaries = use; }

ReplacingFile::ReplacingFile() = default;

ReplacingFile::~ReplacingFile() { discard(); }

bool ReplacingFile::open(const std::filesystem::path& destination, std::string& reason) {
    discard();
    if (names_a_folder(destination)) {
        reason = "names a folder";
        return false;
    }
    destination_ = destination;
#ifdef _WIN32
    std::error_code ec;
    if (std::filesystem::is_directory(destination_, ec)) {
        reason = "names a folder";
        return false;
    }
    if (std::filesystem::exists(destination_, ec) &&
        !std::filesystem::is_regular_file(destination_, ec)) {
        reason = "is not a regular file";
        return false;
    }
    for (int attempt = 0; attempt < 8 && !file_; ++attempt) {
        temporary_ = random_temporary(destination_);
        file_ = ::_wfopen(temporary_.c_str(), L"wbx");
        if (!file_ && errno != EEXIST) break;
    }
    if (!file_) {
        reason = system_reason(errno);
        temporary_.clear();
        return false;
    }
    return true;
#else
    if (!follow_links(destination_, reason)) return false;
    struct stat st {};
    bool existing = false;
    if (::stat(destination_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            reason = "names a folder";
            return false;
        }
        // A FIFO or a device is not replaced by a file (as root, a real device would be).
        if (!S_ISREG(st.st_mode)) {
            reason = "is not a regular file";
            return false;
        }
        existing = true;
    } else if (errno != ENOENT) {
        // A name too long, a folder that is a file: said now, not at the rename.
        reason = system_reason(errno);
        return false;
    }
    const std::filesystem::path folder = destination_.parent_path();
    int fd = -1;
#ifdef O_TMPFILE
    // Unnamed until commit: nothing to clean up when the process dies. Linking it in later goes
    // through /proc (no privilege needed), so without /proc the named way is taken from the start.
    if (unnamed_temporaries && ::access("/proc/self/fd", X_OK) == 0) {
        fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        unnamed_ = fd >= 0;
    }
#endif
    // Where the file system has no unnamed files: a fresh random name, created exclusively
    // (never through a link, never someone else's file).
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary_ = random_temporary(destination_);
        fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            temporary_.clear();
            if (errno != EEXIST) break;
        }
    }
    if (fd < 0) {
        reason = system_reason(errno);
        return false;
    }
    // The replaced file's permission bits, not the default ones.
    if (existing && ::fchmod(fd, st.st_mode & 07777) != 0 && ::fchmod(fd, st.st_mode & 0777) != 0) {
        reason = system_reason(errno);
        ::close(fd);
        discard();
        return false;
    }
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        reason = system_reason(errno);
        ::close(fd);
        discard();
        return false;
    }
    return true;
#endif
}

bool ReplacingFile::commit(std::string& reason) {
    if (!file_) {
        reason = "no file is open";
        return false;
    }
    int error = 0;
    if (std::fflush(file_) != 0 || std::ferror(file_)) error = errno ? errno : EIO;
#ifndef _WIN32
    // On the disk before the rename: a crash then leaves the old file or the whole new one.
    if (!error && ::fsync(::fileno(file_)) != 0) error = errno;
#ifdef O_TMPFILE
    if (!error && unnamed_) {
        // A name of its own first (no rename can replace a file with a nameless one); a name
        // taken meanwhile is skipped for another.
        const std::string fd_path = "/proc/self/fd/" + std::to_string(::fileno(file_));
        for (int attempt = 0; attempt < 8 && temporary_.empty(); ++attempt) {
            const std::filesystem::path name = random_temporary(destination_);
            if (::linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) ==
                    0 ||
                (errno != EEXIST &&
                 ::linkat(::fileno(file_), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)) {
                temporary_ = name;
            } else if (errno != EEXIST) {
                error = errno;
                break;
            }
        }
        if (!error && temporary_.empty()) error = EEXIST;
    }
#endif
#endif
    if (std::fclose(file_) != 0 && !error) error = errno ? errno : EIO;
    file_ = nullptr;
    if (!error) {
        std::error_code ec;
        std::filesystem::rename(temporary_, destination_, ec);
        if (ec) error = ec.value();
    }
#ifndef _WIN32
    if (!error) {
        // The rename itself is made durable through the folder.
        const std::filesystem::path folder = destination_.parent_path();
        const int dir =
            ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
    }
#endif
    if (error) {
        reason = system_reason(error);
    } else {
        temporary_.clear();
    }
    discard();
    return !error;
}

void ReplacingFile::discard() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    unnamed_ = false;
    // Only the name this save made itself.
    if (!temporary_.empty()) {
        std::error_code ec;
        std::filesystem::remove(temporary_, ec);
        temporary_.clear();
    }
}

}  // namespace tv::detail
