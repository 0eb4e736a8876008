// damaged_data_gpu_test.cpp: opening a display on a damaged copy of the data folder. The
// data-directory list is built once per process, so this is a program of its own, run once per
// backend with TORVAK_DATA_DIR naming that backend's copy (tests/CMakeLists.txt); each test
// stages the copy from the build's own data folder again and then damages it.
#include "core/display.h"
#include "core/error.h"
#include "core/system.h"
#include "fx3d/graphics_fx_bloom.h"
#include "support/gpu_driver_pin.h"
#include "support/gpu_fixture.h"
#include "support/own_display_program.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tv::test::gpu_internal {
void select_backend(GraphicsBackend backend, const char* name);
}  // namespace tv::test::gpu_internal

namespace {
namespace fs = std::filesystem;

std::string backend_name = "gl";

// The build's staged data folder: the executable's own.
fs::path staged_shaders() {
    char* base = SDL_GetBasePath();
    fs::path p = base ? fs::u8path(base) : fs::path(".");
    SDL_free(base);
    return p / "shaders";
}

// One built-in file of the 2D programs and one of the 3D ones, per backend.
std::vector<std::string> damaged_files() {
    if (backend_name == "vulkan")
        return {"vulkan/vulkan_2d_flat.vert.spv", "vulkan/vulkan_mesh3d.frag.spv"};
    if (backend_name == "d3d12") return {"d3d/default_2d.vert.hlsl", "d3d/sky.frag.hlsl"};
    return {"glsl/default_2d.frag", "glsl/mesh3d.frag"};
}

std::vector<char> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& p, const std::vector<char>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class DamagedData : public ::testing::Test {
protected:
    void SetUp() override {
        const char* v = std::getenv("TORVAK_DATA_DIR");
        if (!v || std::string(v).find("damaged_data") == std::string::npos)
            GTEST_SKIP() << "needs TORVAK_DATA_DIR naming a damaged_data folder";
        root = fs::path(v) / "shaders";
        stage();
        // Once, on the intact copy: the driver libraries are then kept loaded, so that what
        // they keep after a failed opening is still theirs when LeakSanitizer looks.
        static const bool pinned = open();
        ASSERT_TRUE(pinned) << "the intact copy did not open: " << tv::last_error();
    }
    void TearDown() override {
        for (const std::string& message : tv::test::gpu_validation_errors())
            ADD_FAILURE() << "validation: " << message;
        tv::test::gpu_validation_errors().clear();
    }

    void stage() {
        std::error_code ec;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        for (const std::string& f : damaged_files())
            fs::permissions(root / f, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
        fs::create_directories(root);
        fs::copy(staged_shaders(), root, fs::copy_options::recursive);
    }

    bool open() {
        std::string program = "damaged_data_gpu_tests", option = "--" + backend_name;
        char* argv[] = {program.data(), option.data(), nullptr};
        if (!tv::configure_graphics_backend_from_args(2, argv)) return false;
        const bool opened = tv::set_gfx_mode(1, 160, 120, 0, 0);
        if (opened) {
            tv::test::pin_gpu_driver_libraries();
            tv::shutdown();
        }
        return opened;
    }

    fs::path root;
};

// The module's own header, then random words: only the validator can tell.
std::vector<char> random_module(std::vector<char> bytes) {
    std::mt19937 random(66);
    for (size_t i = 5 * 4; i + 4 <= bytes.size(); i += 4) {
        const uint32_t w = random();
        std::memcpy(bytes.data() + i, &w, 4);
    }
    return bytes;
}

// Printable garbage: no NUL cuts the text short, so the compiler reads all of it.
std::vector<char> random_text(size_t bytes) {
    std::mt19937 random(66);
    std::vector<char> out(bytes);
    for (char& c : out) c = static_cast<char>(33 + random() % 94);
    return out;
}

TEST_F(DamagedData, ABuiltInProgramThatCannotBeBuiltFailsTheOpeningWithTheFileAndTheReason) {
    const bool spirv = backend_name == "vulkan";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        const char* text_reason;   // GLSL and HLSL files; null: a SPIR-V case only
        const char* spirv_reason;  // SPIR-V modules
    };
    const Case cases[] = {
        {"empty", [](const fs::path& p) { write_all(p, {}); }, ": empty file",
         "Invalid SPIR-V shader size: "},
        {"cut in half",
         [](const fs::path& p) {
             std::vector<char> bytes = read_all(p);
             bytes.resize(bytes.size() / 2 / 4 * 4);
             write_all(p, bytes);
         },
         "Unable to compile ", "Invalid SPIR-V shader module: "},
        {"garbage",
         [spirv](const fs::path& p) {
             const std::vector<char> bytes = read_all(p);
             write_all(p, spirv ? random_module(bytes) : random_text(bytes.size()));
         },
         "Unable to compile ", "Invalid SPIR-V shader module: "},
        {"wrong version in the header",
         [](const fs::path& p) {
             std::vector<char> bytes = read_all(p);
             bytes[5] = 0x7F;  // the version word's minor number
             write_all(p, bytes);
         },
         nullptr, "unsupported SPIR-V version word"},
        {"a folder in its place",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         ": not a regular file (a directory)", ": not a regular file (a directory)"},
    };
    for (const std::string& file : damaged_files()) {
        for (const Case& c : cases) {
            if (!spirv && !c.text_reason) continue;
            SCOPED_TRACE(file + ", " + c.name);
            stage();
            const fs::path path = root / file;
            c.damage(path);
            EXPECT_FALSE(open()) << "the display opened";
            const std::string error = tv::last_error();
            EXPECT_NE(error.find(path.string()), std::string::npos) << error;
            EXPECT_NE(error.find(spirv ? c.spirv_reason : c.text_reason), std::string::npos)
                << error;
            for (const std::string& message : tv::test::gpu_validation_errors())
                ADD_FAILURE() << "validation: " << message;
            tv::test::gpu_validation_errors().clear();
            if (HasFailure()) return;
        }
    }
}

TEST_F(DamagedData, AnUnreadableBuiltInFileFailsTheOpening) {
    const fs::path path = root / damaged_files().front();
    fs::permissions(path, fs::perms::none);
    // Root reads a file of mode 000 all the same: there the case cannot be made.
    if (::access(path.c_str(), R_OK) == 0)
        GTEST_SKIP() << "mode 000 does not stop this user reading " << path;
    EXPECT_FALSE(open());
    const std::string error = tv::last_error();
    EXPECT_NE(error.find(path.string() + ": Permission denied"), std::string::npos) << error;
}

// Bloom's programs are the caller's, made by Bloom::initialise from the GLSL files: the display
// opens, and the refusal names the file.
TEST_F(DamagedData, ABloomFileThatCannotBeReadOrBuiltIsNamed) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        const char* reason;
        bool compiled;  // Vulkan reads the file but runs its own modules, checked at opening
    };
    const Case cases[] = {
        {"empty", [](const fs::path& p) { write_all(p, {}); },
         "Fragment shader file is empty: ", false},
        {"garbage", [](const fs::path& p) { write_all(p, random_text(read_all(p).size())); }, "",
         true},
    };
    for (const Case& c : cases) {
        if (c.compiled && backend_name == "vulkan") continue;
        SCOPED_TRACE(c.name);
        stage();
        const fs::path path = root / "glsl" / "bright_pass.frag";
        c.damage(path);
        std::string program = "damaged_data_gpu_tests", option = "--" + backend_name;
        char* argv[] = {program.data(), option.data(), nullptr};
        ASSERT_TRUE(tv::configure_graphics_backend_from_args(2, argv));
        ASSERT_TRUE(tv::set_gfx_mode(1, 160, 120, 0, 0)) << tv::last_error();
        {
            tv::Bloom bloom;
            EXPECT_FALSE(bloom.initialise());
            EXPECT_NE(bloom.error().find(c.reason + path.string()), std::string::npos)
                << bloom.error();
        }
        tv::shutdown();
    }
}

// A file missing from TORVAK_DATA_DIR is taken from the next data directory that holds it (here
// the build's own), so a copy without its shaders folder opens and draws as the build does.
TEST_F(DamagedData, AnIntactCopyOrOneWithoutShadersOpens) {
    EXPECT_TRUE(open()) << tv::last_error();
    fs::remove_all(root);
    EXPECT_TRUE(open()) << tv::last_error();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string backend = tv::test::prepare_own_display_program(argc, argv);
    if (!backend.empty()) {
        backend_name = backend;
        // The validation layers of the GPU suites, and their reports.
        tv::test::gpu_internal::select_backend(
            backend_name == "vulkan"  ? tv::GraphicsBackend::Vulkan
            : backend_name == "d3d12" ? tv::GraphicsBackend::Direct3D12
                                      : tv::GraphicsBackend::OpenGL,
            backend_name.c_str());
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
