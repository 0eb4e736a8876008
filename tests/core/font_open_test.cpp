// font_open_test.cpp: opening fonts from files and memory, closing them, SDL_ttf's life time and
// the sans and monospace searches.
#include "core/archive.h"
#include "core/display_internal.h"
#include "core/error_internal.h"
#include "core/font.h"
#include "core/font_internal.h"
#include "core/shader_paths.h"
#include "core/system.h"
#include "support/zip_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Relative paths, so they hold only while the working directory is the one the program started in.
const char* const sans_path = "assets/fonts/DejaVuSans.ttf";
const char* const mono_path = "assets/fonts/DejaVuSansMono.ttf";

// A file that cannot be opened gives an empty vector, not an error, which is why several tests
// assert on the result before relying on it.
std::vector<unsigned char> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what was there. An empty vector still creates the file, which is how the zero-byte
// fonts are made.
void write_file(const fs::path& p, const std::vector<unsigned char>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A null font or a face without a family name gives an empty string, so a comparison fails
// cleanly; building a std::string from null would be undefined.
std::string family(TTF_Font* font) {
    const char* name = font ? TTF_FontFaceFamilyName(font) : nullptr;
    return name ? name : "";
}

// A scratch directory of the test's own, removed afterwards; the candidate override is
// dropped with it.
class FontFiles : public ::testing::Test {
protected:
    // The test's name and the process id keep directories of parallel runs apart. Removing the
    // directory first clears what an interrupted run with the same id may have left.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() /
              (std::string("torvak_fonts_") + info->name() + "_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    // The order matters: the working directory is restored before the scratch directory is
    // deleted, so the process never stands in a removed directory. The error code keeps a failed
    // return from throwing and skipping the removal.
    void TearDown() override {
        tv::detail::set_font_candidates_override(nullptr);
        std::error_code ec;
        if (!old_cwd.empty()) fs::current_path(old_cwd, ec);
        fs::remove_all(dir);
    }
    // The callback holds its own copy of the list, because it is called after this function has
    // returned. It ignores its argument, so the sans and the monospace search both see the same
    // candidates.
    void use_candidates(std::vector<fs::path> list) {
        tv::detail::set_font_candidates_override([list](const char*) { return list; });
    }
    // Each test runs in a process of its own, so moving the working directory is safe.
    void enter_dir() {
        // Saved before the move; TearDown takes a non-empty old_cwd as the sign that there is a
        // directory to go back to.
        old_cwd = fs::current_path();
        fs::current_path(dir);
    }
    fs::path dir, old_cwd;
};

TEST(FontOpen, OpensShippedFontFromFile) {
    TTF_Font* font = tv::open_font(sans_path, 12);
    ASSERT_NE(font, nullptr) << tv::last_error();
    EXPECT_EQ(family(font), "DejaVu Sans");
    EXPECT_GT(TTF_FontHeight(font), 0);
    tv::close_font(font);
}

TEST_F(FontFiles, OpenFromFileFailsWithSdlMessage) {
    write_file(dir / "empty.ttf", {});
    write_file(dir / "junk.ttf", std::vector<unsigned char>(300, 0x5a));
    std::vector<unsigned char> half = file_bytes(sans_path);
    // Makes sure that the resize below cuts the font short; on a smaller or unread file it would
    // pad with zeros instead.
    ASSERT_GT(half.size(), 4096u);
    half.resize(1024);  // the table directory and little else
    write_file(dir / "half.ttf", half);
    ASSERT_EQ(::mkfifo((dir / "pipe.ttf").c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path path;
        std::string message;
    };
    // The messages come in two kinds. A path that is missing or not a regular file gives "Couldn't
    // open" with the reason; a regular file whose contents are no usable font gives "Couldn't load
    // font file" with the path alone.
    const Case cases[] = {
        {"missing file", dir / "missing.ttf",
         "Couldn't open " + (dir / "missing.ttf").string() + ": no such file or directory"},
        {"directory", dir, "Couldn't open " + dir.string() + ": not a regular file (a directory)"},
        // Opening a FIFO for reading would wait for a writer for ever.
        {"fifo", dir / "pipe.ttf",
         "Couldn't open " + (dir / "pipe.ttf").string() + ": not a regular file (a FIFO)"},
        {"empty file", dir / "empty.ttf",
         "Couldn't load font file: " + (dir / "empty.ttf").string()},
        {"not a font", dir / "junk.ttf", "Couldn't load font file: " + (dir / "junk.ttf").string()},
        {"truncated font", dir / "half.ttf",
         "Couldn't load font file: " + (dir / "half.ttf").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A known message is planted before each case, so one left over from the case before
        // cannot pass for the expected one.
        tv::detail::set_error("before");
        EXPECT_EQ(tv::open_font(c.path.string(), 12), nullptr);
        EXPECT_EQ(tv::last_error(), c.message);
    }
    // A failed open must not stay counted, or SDL_ttf would be kept alive for a font nobody can
    // close.
    EXPECT_EQ(tv::detail::ttf_open_fonts(), 0);
}

// A point size below 1 is refused, with the file or member it was asked for; 1 opens.
TEST_F(FontFiles, RefusesPointSizesBelowOne) {
    const std::vector<unsigned char> sans = file_bytes(sans_path);
    ASSERT_FALSE(sans.empty());
    const fs::path zip = dir / "fonts.zip";
    ASSERT_TRUE(tv::test::write_file(zip, tv::test::build_zip({{"f/sans.ttf", sans, 8}}).bytes));
    tv::Archive archive;
    ASSERT_TRUE(archive.open(zip.string())) << tv::last_error();
    struct Case {
        const char* name;
        // Wraps one way of opening the same font, so that file, memory and archive go through
        // identical size checks.
        std::function<TTF_Font*(int)> open;
        std::string names;  // what the message ends with
    };
    const Case cases[] = {
        {"file", [](int size) { return tv::open_font(sans_path, size); },
         std::string(": ") + sans_path},
        {"memory",
         [&](int size) { return tv::open_font_from_memory(sans.data(), sans.size(), size); }, ""},
        {"archive", [&](int size) { return tv::open_font(archive, "f/sans.ttf", size); },
         ": f/sans.ttf in " + zip.string()},
    };
    for (const Case& c : cases) {
        for (int size : {0, -12}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size));
            tv::clear_error();
            EXPECT_EQ(c.open(size), nullptr);
            // For the file at -12 the whole message is "Invalid font size -12: a font is at least
            // 1 point: assets/fonts/DejaVuSans.ttf".
            EXPECT_EQ(tv::last_error(), "Invalid font size " + std::to_string(size) +
                                            ": a font is at least 1 point" + c.names);
        }
        // The smallest size accepted. The check does not stop the test, so the other sources still
        // run if this one fails, and close_font then gets null.
        TTF_Font* smallest = c.open(1);
        EXPECT_NE(smallest, nullptr) << c.name << ": " << tv::last_error();
        tv::close_font(smallest);
    }
    EXPECT_EQ(tv::detail::ttf_open_fonts(), 0);
}

// Two kinds of failure are told apart here: a pointer or size that cannot describe a font returns
// null and leaves the last error alone, while bytes that are tried and turn out not to be a font
// set a message.
TEST(FontOpen, MemoryOpensFontBytesAndRejectsBadSizesSilently) {
    const std::vector<unsigned char> bytes = file_bytes(mono_path);
    ASSERT_FALSE(bytes.empty());
    TTF_Font* font = tv::open_font_from_memory(bytes.data(), bytes.size(), 14);
    ASSERT_NE(font, nullptr) << tv::last_error();
    EXPECT_EQ(family(font), "DejaVu Sans Mono");
    tv::close_font(font);

    struct Case {
        const char* name;
        const unsigned char* data;
        uint64_t size;
    };
    // 2147483648 is one more than a signed 32-bit int can hold, and 4294967296 + 10 would become a
    // harmless looking 10 if cut to 32 bits. Both claim far more bytes than the buffer has, so
    // they must be refused before anything is read.
    const Case cases[] = {
        {"null pointer", nullptr, 100},
        {"null pointer and no size", nullptr, 0},
        {"no bytes", bytes.data(), 0},
        {"over two gigabytes", bytes.data(), 2147483648ull},
        {"size that wraps a 32-bit int", bytes.data(), 4294967296ull + 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tv::detail::set_error("before");
        EXPECT_EQ(tv::open_font_from_memory(c.data, c.size, 12), nullptr);
        EXPECT_EQ(tv::last_error(), "before");
    }

    // Pointer and size are acceptable here, so the failure comes from the contents. The message
    // has no path to name, unlike the one for a file.
    const std::vector<unsigned char> junk(64, 7);
    tv::detail::set_error("before");
    EXPECT_EQ(tv::open_font_from_memory(junk.data(), junk.size(), 12), nullptr);
    EXPECT_EQ(tv::last_error(), "Couldn't load font file");
}

// No display is open in this program, so only the fonts keep SDL_ttf alive.
TEST(FontOpen, SdlTtfLivesExactlyWhileFontsAreOpen) {
    ASSERT_EQ(tv::get_window(), nullptr);
    // The counts below start from zero; a font left open by earlier code in the process would
    // spoil them.
    ASSERT_EQ(TTF_WasInit(), 0);
    TTF_Font* a = tv::open_font(sans_path, 12);
    TTF_Font* b = tv::open_monospace_font(12);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_GT(TTF_WasInit(), 0);
    EXPECT_EQ(tv::detail::ttf_open_fonts(), 2);
    tv::close_font(a);
    // Closing the first of two fonts must not shut SDL_ttf down under the second.
    EXPECT_GT(TTF_WasInit(), 0);
    int w = 0, h = 0;
    // TTF_SizeUTF8 returns 0 on success. Measuring shows that the remaining font still works,
    // which the counter alone would not.
    EXPECT_EQ(TTF_SizeUTF8(b, "still measures", &w, &h), 0);
    EXPECT_GT(w, 0);
    tv::close_font(b);
    EXPECT_EQ(TTF_WasInit(), 0);
    EXPECT_EQ(tv::detail::ttf_open_fonts(), 0);

    // A failed open leaves nothing initialised behind.
    EXPECT_EQ(tv::open_font("assets/fonts", 12), nullptr);
    EXPECT_EQ(TTF_WasInit(), 0);
    // Closing null must leave the count at 0 and not take it to -1.
    tv::close_font(nullptr);
    EXPECT_EQ(tv::detail::ttf_open_fonts(), 0);
}

TEST(FontOpen, LibraryShutdownClosesOpenFontsAndLaterClosesAreHarmless) {
    // SDL_ttf's shut-down frees the faces of open fonts; closing one afterwards must not touch
    // freed memory (AddressSanitizer watches), nor may a second library start see it as open.
    TTF_Font* font = tv::open_font(sans_path, 12);
    ASSERT_NE(font, nullptr);
    // Shutting the library down sets the count of open fonts to zero although the caller still
    // holds this one.
    tv::shutdown();
    EXPECT_EQ(TTF_WasInit(), 0);
    EXPECT_EQ(tv::detail::ttf_open_fonts(), 0);
    // The pointer is stale by now. close_font has to recognise that without reading through it,
    // and must not count the font down a second time.
    tv::close_font(font);
    EXPECT_EQ(TTF_WasInit(), 0);
    EXPECT_EQ(tv::detail::ttf_open_fonts(), 0);
}

// Closing the default font must also null the global, or get_default_monospace_font would go on
// handing out a font that is closed.
TEST(FontOpen, ClosingTheDefaultFontClearsTheGlobal) {
    tv::tv_default_monospace_font = tv::open_monospace_font(12);
    ASSERT_NE(tv::get_default_monospace_font(), nullptr);
    tv::close_font(tv::tv_default_monospace_font);
    EXPECT_EQ(tv::get_default_monospace_font(), nullptr);
}

// A font of bitmaps only (strikes of 12 to 32 pixels, from fonts-terminus-otb) opens at the
// strike nearest the size asked, the smaller of two as near, from a file, memory or an archive.
TEST_F(FontFiles, BitmapFontOpensAtTheNearestStrike) {
    const fs::path terminus = "/usr/share/fonts/opentype/terminus/terminus-normal.otb";
    const std::vector<unsigned char> bytes = file_bytes(terminus);
    // The font comes from a system package and not from the assets, so a machine without it fails
    // here with the package's name.
    ASSERT_FALSE(bytes.empty()) << terminus << " (fonts-terminus-otb, scripts/install-deps)";
    const fs::path zip = dir / "fonts.zip";
    ASSERT_TRUE(
        tv::test::write_file(zip, tv::test::build_zip({{"f/terminus.otb", bytes, 8}}).bytes));
    tv::Archive archive;
    ASSERT_TRUE(archive.open(zip.string())) << tv::last_error();
    struct Source {
        const char* name;
        std::function<TTF_Font*(int)> open;
    };
    const Source sources[] = {
        {"file", [&](int size) { return tv::open_font(terminus.string(), size); }},
        {"memory",
         [&](int size) { return tv::open_font_from_memory(bytes.data(), bytes.size(), size); }},
        {"archive", [&](int size) { return tv::open_font(archive, "f/terminus.otb", size); }},
    };
    struct Case {
        int asked, height;
    };
    // A size of 26 is as far from 24 as from 28 and takes the smaller, as 30 does between 28 and
    // 32, while 27 is nearer to 28. Sizes beyond the strikes take the end of the range: 1 gives 12
    // and 48 gives 32.
    const Case cases[] = {{1, 12},  {9, 12},  {12, 12}, {14, 14}, {15, 14},
                          {24, 24}, {26, 24}, {27, 28}, {30, 28}, {48, 32}};
    for (const Source& source : sources) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(source.name) + " at " + std::to_string(c.asked));
            TTF_Font* font = source.open(c.asked);
            ASSERT_NE(font, nullptr) << tv::last_error();
            EXPECT_EQ(TTF_FontHeight(font), c.height);
            // Drawing checks that glyphs really come out at the chosen strike; the height reported
            // by the font could be right without it.
            SDL_Surface* text = TTF_RenderUTF8_Solid(font, "Zwq", SDL_Color{255, 255, 255, 255});
            ASSERT_NE(text, nullptr) << TTF_GetError();
            EXPECT_EQ(text->h, c.height);
            SDL_FreeSurface(text);
            tv::close_font(font);
        }
    }
    // With no strikes to choose from the answer is -1, which cannot be mistaken for an index.
    EXPECT_EQ(tv::detail::nearest_strike({}, 12), -1);
    EXPECT_EQ(tv::detail::ttf_open_fonts(), 0);
}

TEST_F(FontFiles, ArchiveMemberBytesLiveAsLongAsTheFont) {
    const std::vector<unsigned char> sans = file_bytes(sans_path);
    const tv::test::ZipImage zip = tv::test::build_zip({
        {"fonts/DejaVuSans.ttf", sans, 8},
        {"fonts/empty.ttf", {}},
        {"fonts/readme.txt", tv::test::to_bytes("not a font")},
    });
    const fs::path path = dir / "fonts.zip";
    ASSERT_TRUE(tv::test::write_file(path, zip.bytes));

    // Declared outside the block, so that the font outlives the archive it was opened from.
    TTF_Font* font = nullptr;
    {
        tv::Archive archive;
        ASSERT_TRUE(archive.open(path.string()));
        font = tv::open_font(archive, "fonts/DejaVuSans.ttf", 16);
        ASSERT_NE(font, nullptr) << tv::last_error();

        struct Case {
            const char* name;
            const char* member;
            // Whether the planted message is expected to survive. An empty member is refused
            // silently, as an empty buffer in memory is; a missing member or one that is not a
            // font sets a message.
            bool keeps_error;
        };
        const Case cases[] = {
            {"missing member", "fonts/missing.ttf", false},
            {"empty member", "fonts/empty.ttf", true},
            {"not a font", "fonts/readme.txt", false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            tv::detail::set_error("before");
            EXPECT_EQ(tv::open_font(archive, c.member, 12), nullptr);
            // Only compares whether the message changed, so the wording for a missing member is
            // not fixed here. The wording for a member that is not a font is checked after the
            // loop.
            EXPECT_EQ(tv::last_error() == "before", c.keeps_error) << tv::last_error();
        }
        tv::clear_error();
        EXPECT_EQ(tv::open_font(archive, "fonts/readme.txt", 12), nullptr);
        EXPECT_EQ(tv::last_error(),
                  "Couldn't load font file: fonts/readme.txt in " + path.string());
    }
    // With the file deleted as well, nothing can be read again from disk, and the font has only
    // bytes kept for it in memory.
    fs::remove(path);

    // Glyphs never rendered before are read from the member's bytes now, long after the
    // archive and its file are gone.
    EXPECT_EQ(family(font), "DejaVu Sans");
    SDL_Surface* text = TTF_RenderUTF8_Blended(font, "\xCE\xA9\xC3\x9F\xE2\x82\xAC Zwq",
                                               SDL_Color{255, 255, 255, 255});
    ASSERT_NE(text, nullptr);
    EXPECT_GT(text->w, 0);
    SDL_FreeSurface(text);
    tv::close_font(font);
    EXPECT_EQ(tv::detail::ttf_open_fonts(), 0);
}

// Fixes the order of the search: system paths, then the bundled places, then the data directories.
// The expected list is built from the same functions the search can draw on, so the test holds
// whatever directories this machine has.
TEST(FontSearch, CandidatesEndWithEveryDataDirectory) {
    std::vector<fs::path> expected = {"system.ttf"};
    for (const fs::path& p : tv::bundled_font_candidates("X.ttf")) expected.push_back(p);
    for (const fs::path& d : tv::detail::data_dirs()) expected.push_back(d / "assets/fonts/X.ttf");
    // With no data directories the last part of the order would go unchecked and the comparison
    // would still pass.
    ASSERT_GT(tv::detail::data_dirs().size(), 0u);
    EXPECT_EQ(tv::detail::font_candidates({"system.ttf"}, "X.ttf"), expected);
}

TEST(FontSearch, BundledCandidatesPutTheExecutableFolderFirst) {
    char* base = SDL_GetBasePath();
    ASSERT_NE(base, nullptr);
    const fs::path exe_dir(base);
    // SDL allocates the base path and the caller frees it with SDL_free; exe_dir has its own copy
    // by then.
    SDL_free(base);
    // After the executable's folder come the working directory and its parent, both relative, so
    // they follow the process when it moves.
    const std::vector<fs::path> expected = {
        exe_dir / "assets" / "fonts" / "X.ttf",
        fs::path("assets") / "fonts" / "X.ttf",
        fs::path("..") / "assets" / "fonts" / "X.ttf",
    };
    EXPECT_EQ(tv::bundled_font_candidates("X.ttf"), expected);
    EXPECT_TRUE(tv::bundled_font_candidates(nullptr).empty());
}

// The tests run in build/bin, where the DejaVu fonts are staged.
TEST(FontSearch, FindsTheShippedSansAndMonospaceFonts) {
    TTF_Font* sans = tv::open_sans_font(12);
    ASSERT_NE(sans, nullptr) << tv::last_error();
    EXPECT_EQ(family(sans), "DejaVu Sans");
    EXPECT_FALSE(TTF_FontFaceIsFixedWidth(sans));

    TTF_Font* mono = tv::open_monospace_font(12);
    TTF_Font* mono2 = tv::open_monospace_font(20);
    ASSERT_NE(mono, nullptr);
    ASSERT_NE(mono2, nullptr);
    // Each call opens a font of its own, even for the same face, so each has to be closed
    // separately.
    EXPECT_NE(mono, mono2);
    EXPECT_EQ(family(mono), "DejaVu Sans Mono");
    EXPECT_TRUE(TTF_FontFaceIsFixedWidth(mono));
    // The second size must take effect and not be replaced by that of the first open.
    EXPECT_GT(TTF_FontHeight(mono2), TTF_FontHeight(mono));
    for (TTF_Font* f : {sans, mono, mono2}) tv::close_font(f);
}

TEST_F(FontFiles, SearchPrefersTheExecutableFolderAndIgnoresWindowsPathsHere) {
    // Taken as an absolute path before enter_dir, since a relative one would point into the
    // scratch directory after the move.
    const fs::path exe_fonts = fs::current_path() / "assets" / "fonts";
    enter_dir();
    // In the working directory: a different font under the monospace name, and files named like
    // the Windows system fonts, which on Linux are nothing but odd names.
    fs::create_directories(dir / "assets" / "fonts");
    // Sans bytes under the monospace name act as a decoy: comparing contents below shows which
    // folder the search used, which the file name could not.
    fs::copy_file(exe_fonts / "DejaVuSans.ttf", dir / "assets" / "fonts" / "DejaVuSansMono.ttf");
    // A backslash is an ordinary character in a Linux file name, so both files land directly in
    // the scratch directory. They are empty, so a search that took the sans one would fail to open
    // it and change the message.
    for (const char* name : {"C:\\Windows\\Fonts\\segoeui.ttf", "C:\\Windows\\Fonts\\consola.ttf"})
        write_file(dir / name, {});

    const auto bytes = tv::load_font();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, file_bytes(exe_fonts / "DejaVuSansMono.ttf"));
    tv::detail::set_error("before");
    TTF_Font* sans = tv::open_sans_font(12);
    EXPECT_NE(sans, nullptr);
    EXPECT_EQ(tv::last_error(), "before");
    tv::close_font(sans);
}

// The sans search passes over candidates that are missing or are directories, but the first
// regular file settles the result: an empty one ends the search with an error even though a
// working font follows.
TEST_F(FontFiles, SansSearchReportsTheFirstExistingCandidate) {
    write_file(dir / "empty.ttf", {});
    fs::create_directories(dir / "folder.ttf");
    struct Case {
        const char* name;
        std::vector<fs::path> candidates;
        bool opens;
        std::string message;
    };
    // When no candidate exists the result is null and the last error stays as it was, so a caller
    // cannot count on a message after every failure.
    const Case cases[] = {
        {"missing and directory skipped",
         {dir / "missing.ttf", dir / "folder.ttf", sans_path},
         true,
         "before"},
        {"empty file fails though a later one works",
         {dir / "empty.ttf", sans_path},
         false,
         "Couldn't load font file: " + (dir / "empty.ttf").string()},
        {"nothing exists", {dir / "missing.ttf", dir / "folder.ttf"}, false, "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list changes between cases and the results follow it, so the sans search must look
        // again on each call and keep no earlier result.
        use_candidates(c.candidates);
        tv::detail::set_error("before");
        TTF_Font* font = tv::open_sans_font(12);
        EXPECT_EQ(font != nullptr, c.opens);
        EXPECT_EQ(tv::last_error(), c.message);
        tv::close_font(font);
    }
}

// load_font is more forgiving than the sans search: an empty file is skipped here and the next
// candidate is tried.
TEST_F(FontFiles, MonospaceLoadSkipsUnreadableCandidates) {
    write_file(dir / "empty.ttf", {});
    fs::create_directories(dir / "folder.ttf");
    // No process ever writes to this FIFO, so a search that opened it for reading in the usual way
    // would hang the test.
    ASSERT_EQ(::mkfifo((dir / "pipe.ttf").c_str(), 0600), 0);
    const std::vector<unsigned char> mono = file_bytes(mono_path);
    // Two working fonts close the list, so matching the monospace bytes also shows that the search
    // stops at the first readable one.
    use_candidates({dir / "missing.ttf", dir / "folder.ttf", dir / "pipe.ttf", dir / "empty.ttf",
                    mono_path, sans_path});
    tv::detail::set_error("before");
    const auto bytes = tv::load_font();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, mono);
    EXPECT_EQ(tv::last_error(), "before");

    // Nothing in this list can be read, so the result is empty, again without a message. It also
    // shows that load_font does not keep the bytes it found a moment ago.
    use_candidates({dir / "empty.ttf", dir / "folder.ttf"});
    EXPECT_FALSE(tv::load_font().has_value());
    EXPECT_EQ(tv::last_error(), "before");
}

}  // namespace
