// bitmap_save_test.cpp: PNG files written by save_bitmap, read back, named by the extension
// rule, and never left half written.
#include "core/display.h"
#include "core/error_internal.h"
#include "core/resource.h"

#include "bitmap_support.h"
#include "display_fixture.h"
#include "support/zip_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <set>

namespace {
using tv::Bitmap;
using tv::Colour;
using tv::test::BitmapPtr;
using tv::test::Bytes;
namespace fs = std::filesystem;

// is_png compares a file's first eight bytes with these, so the format is judged by content,
// whatever the file is called.
const Bytes png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool is_png(const fs::path& p) {
    const Bytes b = tv::test::read_file(p);
    // The size test comes first because the range built after it needs eight bytes to read. A file
    // of the signature alone does not count as a PNG.
    return b.size() > 8 && Bytes(b.begin(), b.begin() + 8) == png_signature;
}

// Bare names, without what lies inside subfolders. The set makes the order of directory iteration
// irrelevant, and comparing it whole exposes a stray temporary file as well as a missing one.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Every byte different, alpha 0 to 255 across the image.
BitmapPtr pattern_bitmap(int w, int h) {
    BitmapPtr b(tv::create_bitmap(w, h));
    // The sum is cut to its low eight bits. Pixel 0 gets 0, 7, 14, 21 and pixel 1 gets 29, 36, 43,
    // 50, so swapped channels or shifted pixels would show.
    for (size_t i = 0; i < b->pixels.size(); ++i)
        b->pixels[i] = static_cast<uint8_t>(i * 7 + i / 4);
    return b;
}

// A new fixture object is built for each test, so each has its own TempDir. The exact listings
// below count on it holding only what the test put there.
class BitmapSave : public ::testing::Test {
protected:
    tv::test::TempDir dir{"bitmap_save"};
};
}  // namespace

TEST_F(BitmapSave, SavedThenLoadedGivesTheSameSizeAndBytes) {
    struct Case {
        const char* name;
        int w, h;
    };
    for (const Case& c :
         {Case{"one pixel", 1, 1}, Case{"odd sizes", 13, 7}, Case{"wide", 300, 2}}) {
        SCOPED_TRACE(c.name);
        BitmapPtr b = pattern_bitmap(c.w, c.h);
        const fs::path p = dir / "round.png";
        ASSERT_TRUE(tv::save_bitmap(b.get(), p.string())) << tv::last_error();
        BitmapPtr back(tv::load_bitmap(p.string()));
        ASSERT_TRUE(back) << tv::last_error();
        EXPECT_EQ(back->w, c.w);
        EXPECT_EQ(back->h, c.h);
        EXPECT_EQ(back->pixels, b->pixels);
    }
    // Stored, unfiltered: the file holds every pixel byte plus small headers.
    BitmapPtr big = pattern_bitmap(96, 72);
    ASSERT_TRUE(tv::save_bitmap(big.get(), (dir / "big.png").string()));
    // The pixels alone are 27,648 bytes, so a file no larger than that would mean that they had
    // been packed.
    EXPECT_GT(fs::file_size(dir / "big.png"), 96u * 72 * 4);
}

TEST_F(BitmapSave, NameGetsPngOnlyWithoutAnExtension) {
    // The dot in the folder's name is there to mislead: only the last part of the path may decide
    // whether there is an extension.
    fs::create_directories(dir / "shots.v2");
    struct Case {
        const char* given;
        const char* written;
    };
    // An extension that is there is kept even when it is not .png, and the content is PNG all the
    // same. A leading dot starts a hidden name and is no extension, so ".hidden" gains one.
    const Case cases[] = {
        {"shot", "shot.png"},
        {"shot.jpg", "shot.jpg"},
        {".hidden", ".hidden.png"},
        {"archive.tar.gz", "archive.tar.gz"},
        {"shots.v2/frame", "shots.v2/frame.png"},
    };
    BitmapPtr b = pattern_bitmap(3, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        ASSERT_TRUE(tv::save_bitmap(b.get(), (dir / c.given).string())) << tv::last_error();
        EXPECT_TRUE(is_png(dir / c.written));
    }
    // The whole listing is compared, so an extra file such as shot.jpg.png would fail here.
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"shot.png", "shot.jpg", ".hidden.png",
                                                          "archive.tar.gz", "shots.v2"}));
    EXPECT_EQ(listing(dir / "shots.v2"), std::set<std::string>{"frame.png"});
}

TEST_F(BitmapSave, ReplacesAnExistingFileWhole) {
    const fs::path p = dir / "shot.png";
    // The older content is no PNG, so the load below can only succeed if it was replaced.
    ASSERT_TRUE(tv::test::write_file(p, tv::test::to_bytes("an older file")));
    BitmapPtr b = pattern_bitmap(5, 4);
    ASSERT_TRUE(tv::save_bitmap(b.get(), p.string()));
    BitmapPtr back(tv::load_bitmap(p.string()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixels, b->pixels);
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"shot.png"});
}

TEST_F(BitmapSave, FailuresLeaveNothingBehindAndOldFilesUntouched) {
    const fs::path keep = dir / "keep.png";
    const Bytes old = tv::test::to_bytes("the file that was there before");
    ASSERT_TRUE(tv::test::write_file(keep, old));
    fs::create_directories(dir / "folder.png");

    // An ordinary bitmap with the flag set by hand. It still has its pixels, so the refusal must
    // come from the flag.
    BitmapPtr compressed(tv::create_bitmap(4, 4));
    compressed->compressed = 1;
    BitmapPtr plain = pattern_bitmap(4, 4);
    // libpng refuses rows wider than a million pixels: it fails in the middle of writing.
    BitmapPtr too_wide(tv::create_bitmap(1000001, 1));
    // Creation has to work at this size, or the case below would test a null bitmap instead of a
    // failure inside libpng.
    ASSERT_TRUE(too_wide);

    struct Case {
        const char* name;
        Bitmap* b;
        fs::path path;
        std::string message;
    };
    // The failures come at different stages: before any file is opened, on opening, and while rows
    // are being written. The two that aim at keep.png show that an existing file survives both an
    // early and a late failure. The path under /proc is refused to root too, so that case needs no
    // permission check.
    const std::vector<Case> cases = {
        {"compressed bitmap", compressed.get(), keep,
         "Block-compressed bitmaps have no CPU pixels"},
        {"folder missing", plain.get(), dir / "no" / "such" / "shot.png",
         "Unable to open bitmap output file: " + (dir / "no" / "such" / "shot.png").string() +
             ": no such file or directory"},
        {"folder that takes no files", plain.get(), "/proc/torvak_shot.png",
         "Unable to open bitmap output file: /proc/torvak_shot.png: no such file or directory"},
        {"libpng fails while writing", too_wide.get(), keep,
         "Unable to write bitmap output file: " + keep.string() + ": Invalid IHDR data"},
        {"destination is a folder", plain.get(), dir / "folder.png",
         "Unable to open bitmap output file: " + (dir / "folder.png").string() +
             ": names a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing first means that the message compared below was set by this save.
        tv::clear_error();
        EXPECT_FALSE(tv::save_bitmap(c.b, c.path.string()));
        EXPECT_EQ(tv::last_error(), c.message);
        // This would also catch a leftover temporary file, or a folder "no" made on the way to the
        // missing path.
        EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"keep.png", "folder.png"}));
        EXPECT_EQ(tv::test::read_file(keep), old);
        EXPECT_TRUE(fs::is_empty(dir / "folder.png"));
    }

    if (::geteuid() != 0) {  // permissions do not stop root
        const fs::path locked = dir / "locked";
        fs::create_directories(locked);
        // Without write permission no file can be made in the folder, while read and execute still
        // let is_empty look inside it.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        tv::clear_error();
        EXPECT_FALSE(tv::save_bitmap(plain.get(), (locked / "shot.png").string()));
        EXPECT_EQ(tv::last_error(), "Unable to open bitmap output file: " +
                                        (locked / "shot.png").string() + ": permission denied");
        EXPECT_TRUE(fs::is_empty(locked));
        fs::permissions(locked, fs::perms::owner_all);
    }

    // With no display open a null bitmap is the screen that is not there, and says so.
    EXPECT_FALSE(tv::save_bitmap(nullptr, (dir / "x.png").string()));
    EXPECT_EQ(tv::last_error(), "Unable to save the screen: no display is open");
    EXPECT_FALSE(fs::exists(dir / "x.png"));
    // An empty path fails without a message. A marker text is set first because a cleared error
    // could not tell "left alone" from "cleared again".
    tv::detail::set_error("untouched");
    EXPECT_FALSE(tv::save_bitmap(plain.get(), ""));
    EXPECT_EQ(tv::last_error(), "untouched");
}

// Saves that need a renderer. The base set-up runs before the display is opened, and 32 by 24 is
// the screen size that the saved file must have.
class BitmapSaveGpu : public tv::test::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        open(32, 24);
    }
    tv::test::TempDir dir{"bitmap_save_gpu"};
};

TEST_F(BitmapSaveGpu, ScreenIsSavedAsTheBackBufferIsNow) {
    // A reference to the renderer's own buffer, so writing through it changes what the next save
    // reads. A row is 128 bytes and 128 * 3 wraps to 128, so each row starts 128 away from the one
    // before and an image saved upside down would not match.
    std::vector<uint8_t>& back = renderer->back_buffer.rgba;
    for (size_t i = 0; i < back.size(); ++i) back[i] = static_cast<uint8_t>(i * 3);
    const fs::path p = dir / "screen.png";
    ASSERT_TRUE(tv::save_bitmap(tv::screen, p.string())) << tv::last_error();
    BitmapPtr saved(tv::load_bitmap(p.string()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->w, 32);
    EXPECT_EQ(saved->h, 24);
    EXPECT_EQ(saved->pixels, back);

    // The screen has already been saved once, so a copy kept from then would fail the second
    // comparison.
    back.assign(back.size(), 200);
    ASSERT_TRUE(tv::save_bitmap(tv::screen, p.string()));
    saved.reset(tv::load_bitmap(p.string()));
    EXPECT_EQ(saved->pixels, back) << "read back afresh";
}

TEST_F(BitmapSaveGpu, RenderTargetIsSavedWithWhatWasDrawn) {
    BitmapPtr t(tv::create_render_target(6, 5));
    ASSERT_TRUE(tv::begin_render_target(t.get()));
    tv::clear_render_target(Colour(10, 20, 30, 40));
    // One file is written while the target is bound and one after it is released. The second clear
    // lies between them, so the second save must fetch the pixels again.
    const fs::path bound = dir / "bound.png", unbound = dir / "unbound.png";
    ASSERT_TRUE(tv::save_bitmap(t.get(), bound.string()));
    tv::clear_render_target(Colour(50, 60, 70, 80));  // drawing after the save while bound
    tv::end_render_target();
    ASSERT_TRUE(tv::save_bitmap(t.get(), unbound.string()));

    struct Case {
        const fs::path* path;
        uint8_t r;
    };
    for (const Case& c : {Case{&bound, 10}, Case{&unbound, 50}}) {
        SCOPED_TRACE(c.path->filename().string());
        BitmapPtr saved(tv::load_bitmap(c.path->string()));
        ASSERT_TRUE(saved);
        // The first byte is the red of the first pixel and the last byte the alpha of the last.
        // Both colours have an alpha 30 above their red, 10 and 40 or 50 and 80, so one number
        // checks both ends of the image.
        EXPECT_EQ(saved->pixels[0], c.r);
        EXPECT_EQ(saved->pixels[saved->pixels.size() - 1], c.r + 30);
    }
}
