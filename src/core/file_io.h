// file_io.h: how the library opens the files it reads (once, without blocking, checked on the
// descriptor it then reads from) and writes the files it saves (beside the destination, synced,
// renamed into place).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

struct SDL_RWops;

namespace tv::detail {

// The most an SDL stream over memory, and so most whole-file readers here, can take.
constexpr uint64_t max_stream_bytes = 2147483647u;

// A file opened for reading. The checks were made on this descriptor, so whatever reads from it
// reads the file that was checked.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    ~InputFile();

    bool is_open() const { return fd_ >= 0; }
    uint64_t size() const { return size_; }
    // Identifies the file (device and inode): two names of one file give the same pair.
    uint64_t device() const { return device_; }
    uint64_t inode() const { return inode_; }

    // Exactly n bytes from offset; false on a short read or an error.
    bool read_at(uint64_t offset, void* out, uint64_t n) const;
    // The whole file as its size was when opened, into `out`'s storage; a file that shrank
    // since fails ("the file changed while it was read"). `out` is unspecified on failure.
    bool read_all(std::vector<uint8_t>& out, std::string& reason) const;
    // Hands the descriptor over: a C stream, or an SDL stream that closes it. Null on failure,
    // the file then closed.
    std::FILE* release_to_stdio();
    SDL_RWops* release_to_rwops();

    void close();

private:
    friend bool open_input_file(const std::filesystem::path&, uint64_t, InputFile&, std::string&);
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
};

// Opens `path` once: non-blocking (a FIFO with no writer cannot stall it) and close-on-exec,
// then checks that descriptor: a regular file of at most `cap` bytes. Otherwise false, with a
// short reason in `reason` (the system's own for a failed open; "not a regular file (a FIFO)"
// and the like; "file larger than N bytes").
bool open_input_file(const std::filesystem::path& path, uint64_t cap, InputFile& out,
                     std::string& reason);

// open_input_file, then the whole file. Allocation failure is reported as a reason too.
bool read_input_file(const std::filesystem::path& path, uint64_t cap, std::vector<uint8_t>& out,
                     std::string& reason);

// Writes a file whole or not at all: the bytes go to a temporary in the destination's folder
// that no other save can name (an unnamed file where the system has them, linked in at commit;
// else a new file under a random name), are flushed and synced, then renamed over the
// destination. A save killed midway leaves nothing (or, without unnamed files, its own random
// name); two saves never share a temporary, so the last rename wins and each result is whole.
// A symbolic link as destination is written through: its target is replaced, the link stays.
// An existing destination's permission bits are kept; one that is not a regular file (a FIFO,
// a device, a socket) is refused and left as it is.
class ReplacingFile {
public:
    ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile();  // without a commit: the temporary is removed

    // False with a short reason ("names a folder", "is not a regular file", the system's text)
    // when `destination` cannot be replaced or no temporary can be made for it.
    bool open(const std::filesystem::path& destination, std::string& reason);
    std::FILE* stream() const { return file_; }
    // Flush, sync, close and rename; false (and nothing renamed) when any step fails.
    bool commit(std::string& reason);

    // Whether unnamed temporaries are tried at all (tests turn them off to reach the other way).
    static void use_unnamed_temporaries(bool use);

private:
    void discard();
    std::filesystem::path destination_;  // a link already followed
    std::filesystem::path temporary_;    // empty while the temporary has no name
    std::FILE* file_ = nullptr;
    bool unnamed_ = false;
};

// Whether a save name ends in a separator or is "." or "..": such a name is a folder's.
bool names_a_folder(const std::filesystem::path& destination);

}  // namespace tv::detail
