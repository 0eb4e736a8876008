// display_backend_test.cpp: choosing the graphics backend, from code and from the command line.
#include "display_fixture.h"

#include <vector>

namespace {

using tv::GraphicsBackend;

class BackendChoice : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tv::set_graphics_backend(GraphicsBackend::OpenGL)); }
    // The selection is shared by the whole process and outlives the test; BackendWhileOpen below
    // expects to find Direct3D 12.
    void TearDown() override { tv::set_graphics_backend(GraphicsBackend::Direct3D12); }

    // Builds the argv that main would receive. It has no closing null pointer, so the count alone
    // marks its end.
    static bool configure(std::vector<const char*> args) {
        std::vector<char*> argv;
        for (const char* a : args) argv.push_back(const_cast<char*>(a));
        return tv::configure_graphics_backend_from_args(static_cast<int>(argv.size()), argv.data());
    }
};

TEST_F(BackendChoice, CommandLineTable) {
    struct Case {
        const char* name;
        std::vector<const char*> args;  // after the program name
        bool ok;
        GraphicsBackend expected;  // OpenGL was selected before
        const char* stderr_text;
    };
    // Starting from OpenGL tells "no arguments", which selects Direct3D 12, from "nothing
    // changed". Valid arguments override one another from left to right, so --gl --vulkan ends on
    // Vulkan. One bad argument cancels the whole line: --vulkan --metal --bad stays on OpenGL and
    // reports --metal, the first unknown one, alone.
    const Case cases[] = {
        {"no arguments choose Direct3D 12", {}, true, GraphicsBackend::Direct3D12, ""},
        {"gl", {"--gl"}, true, GraphicsBackend::OpenGL, ""},
        {"last one wins", {"--gl", "--vulkan"}, true, GraphicsBackend::Vulkan, ""},
        {"d3d12 after vulkan", {"--vulkan", "--d3d12"}, true, GraphicsBackend::Direct3D12, ""},
        {"capitals",
         {"--GL"},
         false,
         GraphicsBackend::OpenGL,
         "Unknown graphics backend argument: --GL\n"},
        {"one dash",
         {"-vulkan"},
         false,
         GraphicsBackend::OpenGL,
         "Unknown graphics backend argument: -vulkan\n"},
        {"unknown after a valid one selects nothing",
         {"--vulkan", "--metal", "--bad"},
         false,
         GraphicsBackend::OpenGL,
         "Unknown graphics backend argument: --metal\n"},
        {"empty argument",
         {""},
         false,
         GraphicsBackend::OpenGL,
         "Unknown graphics backend argument: \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have selected another backend, and the refusal rows need OpenGL to
        // still be there.
        ASSERT_TRUE(tv::set_graphics_backend(GraphicsBackend::OpenGL));
        // The program name takes the first slot and must not be reported as an unknown argument.
        std::vector<const char*> args = {"fusegrid"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The capture covers this one call, and the exact comparison also proves that accepted
        // arguments print nothing.
        testing::internal::CaptureStderr();
        const bool ok = configure(args);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(tv::graphics_backend(), c.expected);
    }
}

TEST_F(BackendChoice, NamesAndAvailability) {
    struct Case {
        int value;
        bool available;
        const char* name;
        const char* refusal;  // set_graphics_backend's message, or null when it succeeds
    };
    const Case cases[] = {
        {0, true, "OpenGL", nullptr},
        {1, true, "Vulkan", nullptr},
        {2, true, "D3D12", nullptr},
        {3, false, nullptr, "Direct3D 12 is not available in this build (see TORVAK_RENDERERS)"},
        {-1, false, nullptr, "Direct3D 12 is not available in this build (see TORVAK_RENDERERS)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const auto b = static_cast<GraphicsBackend>(c.value);
        EXPECT_EQ(tv::graphics_backend_available(b), c.available);
        // Vulkan is selected first so that a refused value, 3 or -1, can be seen to leave the
        // earlier choice in place.
        ASSERT_TRUE(tv::set_graphics_backend(GraphicsBackend::Vulkan));
        // Clearing the error keeps a message left by an earlier row from passing for this one's.
        tv::clear_error();
        EXPECT_EQ(tv::set_graphics_backend(b), c.refusal == nullptr);
        // The name is read through the current selection, so it can be checked only for a value
        // that was accepted.
        if (c.refusal) {
            EXPECT_EQ(tv::last_error(), c.refusal);
            EXPECT_EQ(tv::graphics_backend(), GraphicsBackend::Vulkan);
        } else {
            EXPECT_EQ(tv::graphics_backend_name(), c.name);
        }
    }
}

using BackendWhileOpen = tv::test::DisplayFixture;

// The argument itself is valid, so the failure comes from the open display. The text on stderr is
// the reason for the refusal, not the unknown-argument message, and the selection stays as it was.
TEST_F(BackendWhileOpen, CommandLineReportsTheRefusal) {
    open();
    std::vector<char*> argv = {const_cast<char*>("fusegrid"), const_cast<char*>("--gl")};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tv::configure_graphics_backend_from_args(2, argv.data()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Graphics backend cannot change while the display is active\n");
    EXPECT_EQ(tv::graphics_backend(), GraphicsBackend::Direct3D12);
}

}  // namespace
