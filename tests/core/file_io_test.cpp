// file_io_test.cpp: files opened once and checked on their descriptor (no call blocks on a FIFO,
// no huge file is read to be refused), the readers that go through that, and saves that leave
// no temporary behind.
#include "core/file_io.h"

#include "core/error_internal.h"
#include "core/font.h"
#include "core/resource.h"

#include "support/bounded_call.h"
#include "support/zip_writer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tv::test::Bytes;

// What the reader cases below open: one of each kind of file that is not a plain regular one.
class SpecialFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
        ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
        ASSERT_TRUE(tv::test::write_file(dir / "small", tv::test::to_bytes("hello")));
        // Sparse: no byte of it is on the disk, and none must be read to refuse it.
        const int fd = ::open((dir / "sparse").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);
        ::close(fd);
        socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(socket_fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socket_path = (dir / "socket").string();
        ASSERT_LT(socket_path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
        ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    void TearDown() override {
        if (socket_fd >= 0) ::close(socket_fd);
    }

    tv::test::TempDir dir{"file_io"};
    int socket_fd = -1;
};

struct SpecialCase {
    const char* name;
    std::string file;  // inside the test folder, or absolute
    std::string reason;
};

const SpecialCase special_cases[] = {
    {"missing", "none", "no such file or directory"},
    {"FIFO", "pipe", "not a regular file (a FIFO)"},
    {"directory", ".", "not a regular file (a directory)"},
    {"device", "/dev/null", "not a regular file (a device)"},
    {"socket", "socket", "not a regular file (a socket)"},
    {"symbolic-link loop", "loop", "too many levels of symbolic links"},
    {"sparse file past the cap", "sparse", "file larger than 2147483647 bytes"},
};

TEST_F(SpecialFiles, RefusedAtOnceWithTheReason) {
    for (const SpecialCase& c : special_cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = c.file[0] == '/' ? fs::path(c.file) : dir / c.file;
        tv::detail::InputFile file;
        std::string reason;
        bool opened = true;
        EXPECT_TRUE(tv::test::returns_within(1s, {dir / "pipe"}, [&] {
            opened = tv::detail::open_input_file(path, tv::detail::max_stream_bytes, file, reason);
        }));
        EXPECT_FALSE(opened);
        EXPECT_FALSE(file.is_open());
        EXPECT_EQ(reason, c.reason);
    }
    tv::detail::InputFile file;
    std::string reason;
    ASSERT_TRUE(tv::detail::open_input_file(dir / "small", 5, file, reason)) << reason;
    EXPECT_EQ(file.size(), 5u);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(file.read_all(bytes, reason)) << reason;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");
    // The cap is the caller's.
    EXPECT_FALSE(tv::detail::read_input_file(dir / "small", 4, bytes, reason));
    EXPECT_EQ(reason, "file larger than 4 bytes");
}

// Every reader of a file by name refuses these files at once and names the file and the reason.
TEST_F(SpecialFiles, BitmapsAndFontsSayWhichFileAndWhy) {
    const struct {
        const char* name;
        std::function<bool(const std::string&)> open;
        std::string prefix;
    } readers[] = {
        {"load_bitmap",
         [](const std::string& p) {
             tv::Bitmap* b = tv::load_bitmap(p);
             tv::destroy_bitmap(b);
             return b != nullptr;
         },
         "Unable to open "},
        {"load_bitmap of a DDS name",
         [](const std::string& p) {
             tv::Bitmap* b = tv::load_bitmap(p);
             tv::destroy_bitmap(b);
             return b != nullptr;
         },
         "Unable to open "},
        {"open_font",
         [](const std::string& p) {
             TTF_Font* f = tv::open_font(p, 12);
             tv::close_font(f);
             return f != nullptr;
         },
         "Couldn't open "},
    };
    // A DDS name is opened by the DDS reader: the same file under that extension.
    ASSERT_EQ(::symlink("pipe", (dir / "pipe.dds").c_str()), 0);
    for (const auto& r : readers) {
        SCOPED_TRACE(r.name);
        const bool dds = std::strstr(r.name, "DDS") != nullptr;
        for (const SpecialCase& c : special_cases) {
            if (dds && c.file != "pipe") continue;
            SCOPED_TRACE(c.name);
            const std::string path =
                c.file[0] == '/' ? c.file : (dir / (dds ? "pipe.dds" : c.file)).string();
            bool opened = true;
            EXPECT_TRUE(
                tv::test::returns_within(1s, {dir / "pipe"}, [&] { opened = r.open(path); }));
            EXPECT_FALSE(opened);
            EXPECT_EQ(tv::last_error(), r.prefix + path + ": " + c.reason);
        }
    }
}

TEST(BitmapFileErrors, UndecodableFilesNameThePath) {
    tv::test::TempDir dir("bitmap_errors");
    // A whole PNG from the library's own writer, then cut short inside its pixel data.
    tv::Bitmap* b = tv::create_bitmap(16, 16);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(tv::save_bitmap(b, (dir / "whole.png").string())) << tv::last_error();
    tv::destroy_bitmap(b);
    Bytes png = tv::test::read_file(dir / "whole.png");
    png.resize(png.size() / 2);
    ASSERT_TRUE(tv::test::write_file(dir / "cut.png", png));
    ASSERT_TRUE(tv::test::write_file(dir / "noise.bin", Bytes(64, 0x5a)));
    for (const char* name : {"cut.png", "noise.bin"}) {
        SCOPED_TRACE(name);
        const std::string path = (dir / name).string();
        tv::detail::set_error("before");
        EXPECT_EQ(tv::load_bitmap(path), nullptr);
        const std::string message = tv::last_error();
        ASSERT_GT(message.size(), path.size() + 2);
        EXPECT_NE(message, "before");
        EXPECT_EQ(message.substr(message.size() - path.size() - 2), ": " + path);
    }
}

// A file that shrinks between the open and the read (another process cutting it) fails rather
// than loading in part.
TEST(InputFiles, AFileCutShortWhileReadFails) {
    tv::test::TempDir dir("file_io_shrink");
    const fs::path path = dir / "model.obj";
    ASSERT_TRUE(tv::test::write_file(path, Bytes(100000, 'v')));
    tv::detail::InputFile file;
    std::string reason;
    ASSERT_TRUE(tv::detail::open_input_file(path, tv::detail::max_stream_bytes, file, reason));
    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(file.read_all(bytes, reason));
    EXPECT_EQ(reason, "the file changed while it was read");
}

}  // namespace
