// data_dirs_test.cpp: the data-directory list is built once per process, so every environment
// is a ctest entry of its own (see tests/CMakeLists.txt); a suite skips itself in any other.
#include "core/shader_paths.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using tv::detail::data_dirs;
using tv::detail::find_shader_root;

namespace {
fs::path base_path() {
    char* base = SDL_GetBasePath();
    if (!base) return {};
    fs::path p = fs::u8path(base);
    SDL_free(base);
    return p;
}

fs::path normal_dir(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
}

// Every entry after the variable's.
std::vector<fs::path> fixed_entries() {
    const fs::path base = base_path();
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

bool variable_is(const char* expected) {
    const char* v = std::getenv("TORVAK_DATA_DIR");
    if (!expected) return v == nullptr;
    return v && std::string(v) == expected;
}

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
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
    const std::vector<fs::path> before = data_dirs();
    const char* old = std::getenv("TORVAK_DATA_DIR");
    const std::string saved = old ? old : "";
    setenv("TORVAK_DATA_DIR", "/somewhere/else", 1);
    EXPECT_EQ(data_dirs(), before);
    if (old)
        setenv("TORVAK_DATA_DIR", saved.c_str(), 1);
    else
        unsetenv("TORVAK_DATA_DIR");
}

TEST(DataDirs, ShaderFoundNowhereGivesTheFirstDirectorysShaders) {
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
        if (!v || !*v || std::string(v).find("data_dirs_search") == std::string::npos)
            GTEST_SKIP() << "needs TORVAK_DATA_DIR naming a data_dirs_search folder";
        first = normal_dir(v);
        fs::create_directories(first / "shaders" / "glsl");
        name = "data_dirs_probe_" + std::to_string(::getpid()) + ".frag";
        in_base = base_path() / "shaders" / "glsl" / name;
    }
    void TearDown() override {
        std::error_code ec;
        if (!in_base.empty()) fs::remove(in_base, ec);
        if (!first.empty()) fs::remove(first / "shaders" / "glsl" / name, ec);
    }
    fs::path first, in_base;
    std::string name;
};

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

TEST_F(DataDirsShaderSearch, CountsADirectoryOfThatNameAsPresent) {
    const fs::path relative = fs::path("glsl") / name;
    fs::create_directories(in_base);
    EXPECT_EQ(find_shader_root(relative), normal_dir(base_path()) / "shaders");
}
