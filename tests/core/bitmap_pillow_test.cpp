// bitmap_pillow_test.cpp: files the loaders once decoded wrongly (members typed by their names,
// grey PNGs with a transparent grey, 32-bit icons, CMYK JPEGs, TIFFs with unassociated alpha),
// each compared with Pillow's decoding of it.
#include "core/archive.h"
#include "core/error.h"
#include "core/resource.h"

#include "bitmap_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {
using tv::test::BitmapPtr;
namespace fs = std::filesystem;

// One line of cases.txt, its fields in the order cases() reads them. The name also picks the
// expected bytes, name.rgba. A member of "-" means that the file is a bitmap itself; with anything
// else it is opened as an archive holding that member. The tolerance is the largest difference
// allowed in one channel byte, so 0 demands equality.
struct Case {
    std::string name, file, member;
    int w = 0, h = 0, tolerance = 0;
};

class PillowFiles : public ::testing::Test {
protected:
    // Runs once for the suite, so both tests share the generated directory. The process id in its
    // name keeps runs going on at the same time apart.
    static void SetUpTestSuite() {
        dir = fs::temp_directory_path() / ("torvak_pillow_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::string command =
            std::string(TORVAK_TEST_PYTHON) + " " + TORVAK_TEST_PILLOW_CASES + " " + dir.string();
        // The exit status is only recorded here. Each test asserts it first, so a failed script is
        // reported as itself and not as missing files.
        made = std::system(command.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        // With an error code passed, a directory that cannot be removed is not reported by an
        // exception.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static std::vector<Case> cases() {
        std::vector<Case> list;
        std::ifstream in(dir / "cases.txt");
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            Case c;
            // Extraction splits at white space, so no field may be empty or hold a space.
            fields >> c.name >> c.file >> c.member >> c.w >> c.h >> c.tolerance;
            list.push_back(c);
        }
        return list;
    }

    static std::vector<unsigned char> read_all(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    static fs::path dir;
    static bool made;
};
fs::path PillowFiles::dir;
bool PillowFiles::made = false;

TEST_F(PillowFiles, EveryCaseMatchesPillow) {
    ASSERT_TRUE(made) << "make_pillow_cases.py failed";
    const std::vector<Case> list = cases();
    ASSERT_FALSE(list.empty());
    for (const Case& c : list) {
        SCOPED_TRACE(c.name);
        BitmapPtr b;
        if (c.member == "-") {
            b.reset(tv::load_bitmap((dir / c.file).string()));
        } else {
            // The archive lives only in this branch, so the bitmap is compared after its archive
            // is gone.
            tv::Archive archive;
            ASSERT_TRUE(archive.open((dir / c.file).string())) << tv::last_error();
            b.reset(tv::load_bitmap(archive, c.member));
        }
        ASSERT_NE(b, nullptr) << tv::last_error();
        ASSERT_EQ(b->w, c.w);
        ASSERT_EQ(b->h, c.h);
        const std::vector<unsigned char> want = read_all(dir / (c.name + ".rgba"));
        // The loop below indexes both buffers by want.size(), so unequal sizes must stop the test
        // here.
        ASSERT_EQ(b->pixels.size(), want.size());
        int worst = 0;
        size_t worst_at = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            const int d = std::abs(int{b->pixels[i]} - int{want[i]});
            // Only the largest difference is kept, so a bad image gives one report. With four
            // bytes a pixel, worst_at 10 is pixel 2, channel 2, its blue.
            if (d > worst) worst = d, worst_at = i;
        }
        EXPECT_LE(worst, c.tolerance)
            << "pixel " << worst_at / 4 << " channel " << worst_at % 4 << ": "
            << int{b->pixels[worst_at]} << " where Pillow gives " << int{want[worst_at]};
    }
}

// A member is read as the file of its name: the name types it, and a refusal names the member
// and its archive.
TEST_F(PillowFiles, MembersAreTypedAndNamedByTheirNames) {
    ASSERT_TRUE(made);
    const std::string zip = (dir / "textures.pk3").string();
    tv::Archive archive;
    ASSERT_TRUE(archive.open(zip)) << tv::last_error();
    for (const char* member : {"textures/broken.tga", "effects/broken.dds"}) {
        SCOPED_TRACE(member);
        EXPECT_EQ(BitmapPtr(tv::load_bitmap(archive, member)), nullptr);
        const std::string said = tv::last_error();
        EXPECT_NE(said.find(std::string(member) + " in " + zip), std::string::npos) << said;
    }
    // The same TGA bytes from memory have no name to type them.
    const std::vector<unsigned char> bytes = archive.read("textures/wall.tga");
    // Shows that the archive did deliver the bytes, so the null below comes from the loader.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(BitmapPtr(tv::load_bitmap_from_memory(bytes.data(), bytes.size())), nullptr);
}
}  // namespace
