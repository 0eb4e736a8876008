// data_dirs_test.cpp: the data-directory list is built once per process, so every environment
// is a ctest entry of its own (see tests/CMakeLists.txt); a suite skips itself in any other.
#include "core/shader_paths.h"

#include "support/bounded_call.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace fs = std::filesystem;
using tv::detail::data_dirs;
using tv::detail::find_shader_root;

namespace {
// SDL hands over a UTF-8 string that the caller must release with SDL_free, so it is copied into a
// path first. A null result becomes an empty path.
fs::path base_path() {
    char* base = SDL_GetBasePath();
    if (!base) return {};
    fs::path p = fs::u8path(base);
    SDL_free(base);
    return p;
}

// Resolves dots in the text alone, without touching the disk, then drops a trailing separator so
// that equal folders compare equal: "/opt/x/../y/" becomes "/opt/y/" and then "/opt/y". The root
// has no relative part and keeps its slash.
fs::path normal_dir(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
}

// Every entry after the variable's.
std::vector<fs::path> fixed_entries() {
    const fs::path base = base_path();
    // The order is part of what is tested, since the lists are compared as vectors and an earlier
    // folder wins a shader search.
    std::vector<fs::path> out = {
        normal_dir(base),
        normal_dir(base / "share" / "torvak"),
        normal_dir(base / ".." / "share" / "torvak"),
        normal_dir(TORVAK_INSTALL_DATA_DIR),
        normal_dir(TORVAK_SOURCE_DATA_DIR),
        normal_dir(TORVAK_BUILD_DATA_DIR),
    };
    return out;
}

// A null argument asks for an unset variable, which is a different environment from one set to an
// empty string.
bool variable_is(const char* expected) {
    const char* v = std::getenv("TORVAK_DATA_DIR");
    if (!expected) return v == nullptr;
    return v && std::string(v) == expected;
}

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // function returns.
    std::ofstream(p) << "// test shader\n";
}
}  // namespace

TEST(DataDirsWithoutVariable, ListsExecutableShareAndBuildFolders) {
    if (!variable_is(nullptr)) GTEST_SKIP() << "needs TORVAK_DATA_DIR unset";
    EXPECT_EQ(data_dirs(), fixed_entries());
    // The executable's folder is the build tree's bin folder here, so it is listed twice.
    EXPECT_EQ(data_dirs().front(), normal_dir(TORVAK_BUILD_DATA_DIR));
}

TEST(DataDirsEmptyVariable, AddsNoEntry) {
    if (!variable_is("")) GTEST_SKIP() << "needs TORVAK_DATA_DIR set to an empty string";
    EXPECT_EQ(data_dirs(), fixed_entries());
}

TEST(DataDirsDotDot, FirstEntryIsTheVariableLexicallyNormal) {
    if (!variable_is("/opt/x/../y")) GTEST_SKIP() << "needs TORVAK_DATA_DIR=/opt/x/../y";
    std::vector<fs::path> expected = fixed_entries();
    expected.insert(expected.begin(), "/opt/y");
    EXPECT_EQ(data_dirs(), expected);
}

// Any environment.
TEST(DataDirs, ChangingTheVariableAfterFirstUseHasNoEffect) {
    // This copy also makes sure the list has been built before the variable changes.
    const std::vector<fs::path> before = data_dirs();
    const char* old = std::getenv("TORVAK_DATA_DIR");
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    setenv("TORVAK_DATA_DIR", "/somewhere/else", 1);
    EXPECT_EQ(data_dirs(), before);
    // An unset variable must go back to unset, not to empty, because other tests in the process
    // tell the two apart.
    if (old)
        setenv("TORVAK_DATA_DIR", saved.c_str(), 1);
    else
        unsetenv("TORVAK_DATA_DIR");
}

TEST(DataDirs, ShaderFoundNowhereGivesTheFirstDirectorysShaders) {
    // A fatal check, because front() on an empty list is undefined.
    ASSERT_FALSE(data_dirs().empty());
    EXPECT_EQ(find_shader_root("glsl/no_such_shader_anywhere.frag"),
              data_dirs().front() / "shaders");
}

// TORVAK_DATA_DIR names a folder that has a shaders folder of its own; later directories (the
// executable's folder) are searched only for what it lacks.
class DataDirsShaderSearch : public ::testing::Test {
protected:
    void SetUp() override {
        const char* v = std::getenv("TORVAK_DATA_DIR");
        // The tests below create and delete files in this folder, so a variable naming some other
        // place skips them.
        if (!v || !*v || std::string(v).find("data_dirs_search") == std::string::npos)
            GTEST_SKIP() << "needs TORVAK_DATA_DIR naming a data_dirs_search folder";
        first = normal_dir(v);
        fs::create_directories(first / "shaders" / "glsl");
        // The process id keeps test processes that run at the same time from using each other's
        // probe file.
        name = "data_dirs_probe_" + std::to_string(::getpid()) + ".frag";
        in_base = base_path() / "shaders" / "glsl" / name;
    }
    void TearDown() override {
        std::error_code ec;
        // TearDown runs even when SetUp skipped, and the paths are then still empty. The
        // error_code overload keeps a file that was never made from throwing.
        if (!in_base.empty()) fs::remove(in_base, ec);
        if (!first.empty()) fs::remove(first / "shaders" / "glsl" / name, ec);
    }
    fs::path first, in_base;
    std::string name;
};

// One name is looked up in three states in turn: held nowhere, held by the executable's folder
// alone, then held by both. The second file stays in place for the last step, so that step shows
// the order deciding.
TEST_F(DataDirsShaderSearch, TakesTheFirstDirectoryThatHoldsTheFile) {
    ASSERT_EQ(data_dirs().front(), first);
    const fs::path relative = fs::path("glsl") / name;

    EXPECT_EQ(find_shader_root(relative), first / "shaders") << "found nowhere";

    touch(in_base);
    EXPECT_EQ(find_shader_root(relative), normal_dir(base_path()) / "shaders")
        << "only a later directory holds it";

    touch(first / "shaders" / relative);
    EXPECT_EQ(find_shader_root(relative), first / "shaders") << "both hold it";
}

// A shader file goes through the checked open: a FIFO planted in a data folder is refused at
// once, a link to an endless device is not read, and a file past the cap is refused on its size.
TEST_F(DataDirsShaderSearch, ShaderFilesAreReadThroughTheCheckedOpen) {
    const fs::path glsl = first / "shaders" / "glsl";
    const fs::path fifo = glsl / name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The starting text differs from the expected empty string, so a call that never finished is
    // not mistaken for a refusal.
    std::string text = "unset";
    // A plain blocking open of a FIFO for reading waits for a writer, and there is none here; the
    // time limit turns such a wait into a failure.
    EXPECT_TRUE(tv::test::returns_within(std::chrono::seconds(1), {fifo}, [&] {
        text = tv::detail::load_glsl_shader(name.c_str());
    }));
    EXPECT_EQ(text, "");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string reason;  // empty: read
    };
    const Case cases[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file (a FIFO)"},
        {"link to /dev/zero",
         [](const fs::path& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
         "not a regular file (a device)"},
        {"past the cap",
         [](const fs::path& p) {
             // The file is created empty and then extended to one byte past the cap, 16777217
             // bytes, without writing that much data.
             std::ofstream(p).close();
             fs::resize_file(p, tv::detail::max_shader_file_bytes + 1);
         },
         "file larger than 16777216 bytes"},
        {"a shader", [](const fs::path& p) { std::ofstream(p) << "void main() {}\n"; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = glsl / ("probe_" + std::to_string(::getpid()) + ".vert");
        std::error_code ec;
        // The four cases share one path, and mkfifo and symlink both fail when it already exists.
        // Removing a link removes the link itself, not the device it names.
        fs::remove(p, ec);
        c.make(p);
        std::vector<uint8_t> bytes;
        std::string reason;
        bool read = false;
        EXPECT_TRUE(tv::test::returns_within(std::chrono::seconds(1), {p}, [&] {
            read = tv::detail::read_shader_file(p, bytes, reason);
        }));
        // An empty expected reason stands for success, so a refusal must both return false and
        // give its exact text.
        EXPECT_EQ(read, c.reason.empty());
        EXPECT_EQ(reason, c.reason);
        fs::remove(p, ec);
    }
}

TEST_F(DataDirsShaderSearch, CountsADirectoryOfThatNameAsPresent) {
    const fs::path relative = fs::path("glsl") / name;
    // The last component becomes a directory too. The search looks at whether the name exists, not
    // at its kind. TearDown can still remove it because it is empty.
    fs::create_directories(in_base);
    EXPECT_EQ(find_shader_root(relative), normal_dir(base_path()) / "shaders");
}
