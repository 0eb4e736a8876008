// file_save_test.cpp: saves that replace their destination whole: a temporary no other save
// can name, nothing left behind, permissions and links kept, folder names and special files
// refused, and failures that say where and why. Each case runs with unnamed temporaries and
// with random names.
#include "core/file_io.h"

#include "assets/model3d.h"
#include "core/error.h"
#include "core/resource.h"

#include "support/zip_writer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {
namespace fs = std::filesystem;
using tv::detail::ReplacingFile;
using tv::test::Bytes;

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Each test runs once per way of making the temporary.
class Saves : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ReplacingFile::use_unnamed_temporaries(GetParam()); }
    void TearDown() override { ReplacingFile::use_unnamed_temporaries(true); }

    bool write(ReplacingFile& f, const Bytes& b) {
        return std::fwrite(b.data(), 1, b.size(), f.stream()) == b.size();
    }

    tv::test::TempDir dir{"file_save"};
};

INSTANTIATE_TEST_SUITE_P(Temporaries, Saves, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("Unnamed") : std::string("Named");
                         });

// Two saves of one destination open at once: each writes its own temporary, the last rename
// wins and holds that save's bytes whole, and nothing else is left in the folder.
TEST_P(Saves, TwoSavesNeverShareATemporary) {
    const fs::path target = dir / "shot.png";
    ASSERT_TRUE(tv::test::write_file(target, tv::test::to_bytes("old")));
    const Bytes a(300000, 'a'), b(200000, 'b');
    std::string reason;
    ReplacingFile first, second;
    ASSERT_TRUE(first.open(target, reason)) << reason;
    ASSERT_TRUE(write(first, Bytes(a.begin(), a.begin() + 1000)));
    ASSERT_TRUE(second.open(target, reason)) << reason;
    ASSERT_TRUE(write(second, b));
    ASSERT_TRUE(second.commit(reason)) << reason;
    EXPECT_EQ(tv::test::read_file(target), b);
    ASSERT_TRUE(write(first, Bytes(a.begin() + 1000, a.end())));
    ASSERT_TRUE(first.commit(reason)) << reason;
    EXPECT_EQ(tv::test::read_file(target), a);
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"shot.png"}));
}

// A save given up (or that failed) leaves the old file and nothing else; with unnamed
// temporaries that holds even for a process killed midway.
TEST_P(Saves, AnAbandonedOrKilledSaveLeavesNothing) {
    const fs::path target = dir / "keep.png";
    const Bytes old = tv::test::to_bytes("the old bytes");
    ASSERT_TRUE(tv::test::write_file(target, old));
    {
        std::string reason;
        ReplacingFile f;
        ASSERT_TRUE(f.open(target, reason)) << reason;
        ASSERT_TRUE(write(f, Bytes(50000, 'x')));
    }
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"keep.png"}));
    EXPECT_EQ(tv::test::read_file(target), old);
    if (!GetParam()) return;  // a random name outlives a killed process
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string reason;
        ReplacingFile f;
        if (f.open(target, reason)) {
            const Bytes half(1 << 20, 'h');
            (void)std::fwrite(half.data(), 1, half.size(), f.stream());
            (void)std::fflush(f.stream());
        }
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"keep.png"}));
    EXPECT_EQ(tv::test::read_file(target), old);
}

// A user's own ".keep.png.tmp" (a file, or a link to someone else's file) is never touched by
// saving keep.png.
TEST_P(Saves, OtherFilesNamedLikeTemporariesAreLeftAlone) {
    tv::Bitmap* b = tv::create_bitmap(4, 3);
    ASSERT_NE(b, nullptr);
    const Bytes mine(100000, 0xee), other = tv::test::to_bytes("not to be touched");
    ASSERT_TRUE(tv::test::write_file(dir / ".keep.png.tmp", mine));
    ASSERT_TRUE(tv::test::write_file(dir / "other", other));
    ASSERT_EQ(::symlink((dir / "other").c_str(), (dir / ".shot.png.tmp").c_str()), 0);
    ASSERT_TRUE(tv::save_bitmap(b, (dir / "keep.png").string())) << tv::last_error();
    ASSERT_TRUE(tv::save_bitmap(b, (dir / "shot.png").string())) << tv::last_error();
    tv::destroy_bitmap(b);
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{".keep.png.tmp", ".shot.png.tmp",
                                                          "keep.png", "other", "shot.png"}));
    EXPECT_EQ(tv::test::read_file(dir / ".keep.png.tmp"), mine);
    EXPECT_EQ(tv::test::read_file(dir / "other"), other);
    tv::Bitmap* back = tv::load_bitmap((dir / "keep.png").string());
    ASSERT_NE(back, nullptr) << tv::last_error();
    EXPECT_EQ(back->w, 4);
    tv::destroy_bitmap(back);
}

// The replaced file's permission bits stay; a new file gets the usual ones.
TEST_P(Saves, KeepTheDestinationsPermissions) {
    const mode_t mask = ::umask(022);
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
        SCOPED_TRACE(mode);
        const fs::path target = dir / "mode.json";
        ASSERT_TRUE(tv::test::write_file(target, tv::test::to_bytes("old")));
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        std::string reason;
        ReplacingFile f;
        ASSERT_TRUE(f.open(target, reason)) << reason;
        ASSERT_TRUE(write(f, tv::test::to_bytes("new")));
        ASSERT_TRUE(f.commit(reason)) << reason;
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
    std::string reason;
    ReplacingFile f;
    ASSERT_TRUE(f.open(dir / "fresh.json", reason)) << reason;
    ASSERT_TRUE(f.commit(reason)) << reason;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "fresh.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t{0644});
    ::umask(mask);
}

// A link as destination is written through: the link stays, its target gets the new bytes
// (a target in another folder, a relative one, a chain, one not there yet).
TEST_P(Saves, WriteThroughSymbolicLinks) {
    fs::create_directories(dir / "real");
    ASSERT_TRUE(tv::test::write_file(dir / "real" / "a.json", tv::test::to_bytes("old")));
    ASSERT_EQ(::symlink("real/a.json", (dir / "link.json").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "link.json").c_str(), (dir / "chain.json").c_str()), 0);
    ASSERT_EQ(::symlink("real/new.json", (dir / "dangling.json").c_str()), 0);
    struct Case {
        const char* name;
        const char* save;
        fs::path written;
    };
    const Case cases[] = {
        {"relative link", "link.json", dir / "real" / "a.json"},
        {"chain of links", "chain.json", dir / "real" / "a.json"},
        {"link to a file not there yet", "dangling.json", dir / "real" / "new.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = tv::test::to_bytes(std::string("saved through ") + c.name);
        std::string reason;
        ReplacingFile f;
        ASSERT_TRUE(f.open(dir / c.save, reason)) << reason;
        ASSERT_TRUE(write(f, bytes));
        ASSERT_TRUE(f.commit(reason)) << reason;
        EXPECT_TRUE(fs::is_symlink(dir / c.save));
        EXPECT_EQ(tv::test::read_file(c.written), bytes);
    }
    EXPECT_EQ(listing(dir / "real"), (std::set<std::string>{"a.json", "new.json"}));
    // A loop of links is refused with the system's reason.
    ASSERT_EQ(::symlink("loop.json", (dir / "loop.json").c_str()), 0);
    std::string reason;
    ReplacingFile f;
    EXPECT_FALSE(f.open(dir / "loop.json", reason));
    EXPECT_EQ(reason, "too many levels of symbolic links");
}

// Names of 251 to 255 bytes save like any other.
TEST_P(Saves, LongNamesSave) {
    tv::Bitmap* b = tv::create_bitmap(2, 2);
    ASSERT_NE(b, nullptr);
    for (size_t length = 251; length <= 255; ++length) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".png";
        const fs::path target = dir / name;
        ASSERT_TRUE(tv::save_bitmap(b, target.string())) << tv::last_error();
        EXPECT_TRUE(fs::is_regular_file(target));
        fs::remove(target);
    }
    tv::destroy_bitmap(b);
    EXPECT_TRUE(listing(dir.path()).empty());
}

// A folder's name is refused (no hidden "folder/.png"), and every failure gives the message
// first, then the path and the reason.
TEST_P(Saves, FailuresSayWhereAndWhy) {
    tv::Bitmap* b = tv::create_bitmap(2, 2);
    ASSERT_NE(b, nullptr);
    fs::create_directories(dir / "folder");
    fs::create_directories(dir / "taken.png");
    const std::string base = dir.path().string();
    struct Case {
        const char* name;
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"ends in a separator", base + "/folder/",
         "Unable to open bitmap output file: " + base + "/folder/: names a folder"},
        {"dot dot", base + "/folder/..",
         "Unable to open bitmap output file: " + base + "/folder/..: names a folder"},
        {"an existing folder", base + "/taken.png",
         "Unable to open bitmap output file: " + base + "/taken.png: names a folder"},
        {"missing folder", base + "/none/shot.png",
         "Unable to open bitmap output file: " + base +
             "/none/shot.png: no such file or directory"},
        {"name too long", base + "/" + std::string(256, 'n') + ".png",
         "Unable to open bitmap output file: " + base + "/" + std::string(256, 'n') +
             ".png: file name too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::clear_error();
        EXPECT_FALSE(tv::save_bitmap(b, c.path));
        EXPECT_EQ(tv::last_error(), c.message);
    }
    tv::destroy_bitmap(b);
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"folder", "taken.png"}));
    EXPECT_TRUE(listing(dir / "folder").empty());
}

// Every writer refuses a destination that is a special file, says so with the path, and leaves
// the node as it was (through a link too); nothing else is left in the folder.
void expect_refused_and_kept(const fs::path& node, const fs::path& save) {
    struct stat before {};
    ASSERT_EQ(::lstat(node.c_str(), &before), 0);
    tv::Bitmap* b = tv::create_bitmap(2, 2);
    ASSERT_NE(b, nullptr);
    tv::clear_error();
    EXPECT_FALSE(tv::save_bitmap(b, save.string()));
    EXPECT_EQ(tv::last_error(),
              "Unable to open bitmap output file: " + save.string() + ": is not a regular file");
    tv::destroy_bitmap(b);
    const tv::Model model;
    tv::clear_error();
    EXPECT_FALSE(tv::save_model_animations_json(&model, save.string()));
    EXPECT_EQ(tv::last_error(),
              "Unable to write model animation JSON: " + save.string() + ": is not a regular file");
    struct stat after {};
    ASSERT_EQ(::lstat(node.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
}

TEST_P(Saves, SpecialFilesAreRefusedAndKept) {
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0644), 0) << std::strerror(errno);
    ASSERT_EQ(::symlink("pipe.png", (dir / "to_pipe.png").c_str()), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir / "socket.png").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    struct Case {
        const char* name;
        const char* node;
        const char* save;
    };
    const Case cases[] = {
        {"FIFO", "pipe.png", "pipe.png"},
        {"link to a FIFO", "pipe.png", "to_pipe.png"},
        {"socket", "socket.png", "socket.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused_and_kept(dir / c.node, dir / c.save);
    }
    ::close(sock);
    EXPECT_EQ(listing(dir.path()),
              (std::set<std::string>{"pipe.png", "to_pipe.png", "socket.png"}));
}

// As root a save would otherwise replace a real device.
TEST_P(Saves, CharacterDevicesAreRefusedAndKept) {
    const fs::path node = dir / "null.png";
    if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "mknod of a character device is not permitted here: "
                     << std::strerror(errno);
    expect_refused_and_kept(node, node);
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"null.png"}));
}

}  // namespace
