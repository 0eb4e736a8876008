// vulkan_compile_test.cpp: GLSL to SPIR-V through the external compiler, run without a shell in
// a private folder of its own.
#include "backends/vulkan/vulkan_compile.h"
#include "backends/vulkan/vulkan_context.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace tv::test {
namespace {

namespace fs = std::filesystem;
using detail::compile_glsl_to_spirv;
using detail::ShaderStage;

// Tests the path from GLSL text to SPIR-V words, using both the real compiler and shell scripts
// that take its place. The fixture gives each test its own root folder and points TMPDIR at a
// subfolder, so a test can check that the compiler step leaves nothing behind. Results come back
// through output parameters: the words, and an error text that the tests compare in detail. The
// last test first runs layout_user_stage, which rewrites OpenGL-style text, and then compiles what
// it produced.
const char* valid_fragment = R"(#version 450
layout(location = 0) out vec4 colour;
void main() { colour = vec4(0.25, 0.5, 0.75, 1.0); }
)";

bool folder_empty(const fs::path& dir) { return fs::is_empty(dir); }

// Holds the state that tests change outside themselves, TMPDIR and the hooks from
// vulkan_test_hooks, and puts it back in TearDown, so the order of tests does not matter.
class VulkanCompileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* out = std::getenv("TORVAK_TEST_OUTPUT");
        // The process id keeps test programs running at the same time out of each other's folders.
        root = fs::path(out ? out : "/tmp") / ("vulkan_compile_" + std::to_string(getpid()));
        fs::remove_all(root);
        // A level below root, so the scripts that fake_compiler writes into root do not count when
        // a test checks that temp is empty.
        temp = root / "tmp";
        fs::create_directories(temp);
        const char* old = std::getenv("TMPDIR");
        // Remembers whether TMPDIR existed at all, since an unset variable and an empty one are
        // different states to restore.
        had_tmpdir = old != nullptr;
        if (old) old_tmpdir = old;
        setenv("TMPDIR", temp.c_str(), 1);
    }
    void TearDown() override {
        if (had_tmpdir)
            setenv("TMPDIR", old_tmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
        // The hooks outlive the test, so a script path left here would be used by the next test
        // after its file is gone.
        detail::vulkan_test_hooks().glsl_compiler.clear();
        detail::vulkan_test_hooks().compiler_timeout_ms = 0;
        fs::remove_all(root);
    }
    // A stand-in compiler: a shell script given the compiler's arguments.
    std::string fake_compiler(const std::string& name, const std::string& body) {
        fs::path path = root / name;
        // The stream is a temporary that closes at the end of this statement, so the script is
        // complete on disk before its permissions change and before it is run.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    fs::path root, temp;
    bool had_tmpdir = false;
    std::string old_tmpdir;
    std::string error;
};

TEST_F(VulkanCompileTest, ValidFragmentGivesSpirv) {
    std::vector<uint32_t> words;
    ASSERT_TRUE(compile_glsl_to_spirv(ShaderStage::Fragment, valid_fragment, words, error))
        << error;
    ASSERT_FALSE(words.empty());
    // The magic number that opens every SPIR-V module. Comparing it as a whole word also shows
    // that the bytes were read in the host's order.
    EXPECT_EQ(words[0], 0x07230203u);
    EXPECT_TRUE(folder_empty(temp)) << "the private folder is removed";
    // Compiling again runs again and gives the same module.
    std::vector<uint32_t> again;
    ASSERT_TRUE(compile_glsl_to_spirv(ShaderStage::Fragment, valid_fragment, again, error));
    EXPECT_EQ(again, words);
}

TEST_F(VulkanCompileTest, SyntaxErrorGivesTheLog) {
    // Filled beforehand, so the check below can tell an untouched vector from one that was cleared
    // or partly written.
    std::vector<uint32_t> words = {1, 2, 3};
    EXPECT_FALSE(compile_glsl_to_spirv(
        ShaderStage::Fragment, "#version 450\nvoid main() { this is not glsl }\n", words, error));
    const std::string prefix = "glslangValidator failed to compile the supplied Vulkan shader:\n";
    // Comparing only the first prefix.size() characters tests how the message starts. The
    // compiler's own log follows and is only searched for a word, as its exact text may vary.
    ASSERT_EQ(error.compare(0, prefix.size(), prefix), 0) << error;
    EXPECT_NE(error.find("ERROR"), std::string::npos) << error;
    EXPECT_EQ(words, (std::vector<uint32_t>{1, 2, 3})) << "words keep their contents";
    EXPECT_TRUE(folder_empty(temp));
}

// Replaces the compiler with scripts that exit normally but write outputs of chosen sizes. The
// error text must separate a file that is missing from one that is there with a bad size.
TEST_F(VulkanCompileTest, OutputsOfTheWrongSizeAreRefused) {
    struct Case {
        const char* name;
        const char* writer;
        bool ok;
    };
    const Case cases[] = {
        {"empty", ": > \"$out\"", false},
        {"4097 bytes", "head -c 4097 /dev/zero > \"$out\"", false},
        {"4096 bytes", "head -c 4096 /dev/zero > \"$out\"", true},
        {"no output", "true", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script walks its arguments and keeps the one after -o as the output path. It
        // therefore does not depend on where the option stands in the command line.
        detail::vulkan_test_hooks().glsl_compiler = fake_compiler(
            "fake.sh", std::string("out=''\nwhile [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; "
                                   "shift; done\n") +
                           c.writer);
        std::vector<uint32_t> words;
        bool ok = compile_glsl_to_spirv(ShaderStage::Vertex, "x", words, error);
        EXPECT_EQ(ok, c.ok) << error;
        if (c.ok) {
            // The accepted file is all zeros, so this case is about size alone and not about valid
            // SPIR-V.
            EXPECT_EQ(words.size(), 1024u);
        } else if (std::strcmp(c.name, "no output") == 0) {
            EXPECT_EQ(error, "Unable to read the compiled Vulkan shader output.");
        } else {
            EXPECT_EQ(error, "The compiled Vulkan shader output has an invalid size.");
        }
        EXPECT_TRUE(folder_empty(temp));
    }
}

// Goes through the ways a compiler run can fail, each sharing the same opening message, and ends
// with a temporary folder that does not exist.
TEST_F(VulkanCompileTest, FailingHangingAndMissingCompilers) {
    std::vector<uint32_t> words;
    detail::vulkan_test_hooks().glsl_compiler = fake_compiler("fails.sh", "echo broken; exit 3");
    EXPECT_FALSE(compile_glsl_to_spirv(ShaderStage::Compute, "x", words, error));
    // The whole text is compared here because the script's output is known: what it echoed must
    // follow the heading unchanged.
    EXPECT_EQ(error, "glslangValidator failed to compile the supplied Vulkan shader:\nbroken\n");

    // With exec, sleep takes over the shell's process, so stopping that one process ends the
    // script with no child left running.
    detail::vulkan_test_hooks().glsl_compiler = fake_compiler("hangs.sh", "exec sleep 30");
    // 300 ms against a sleep of 30 s: the call can only return soon if the limit is enforced.
    detail::vulkan_test_hooks().compiler_timeout_ms = 300;
    EXPECT_FALSE(compile_glsl_to_spirv(ShaderStage::Compute, "x", words, error));
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // the heading is left open.
    EXPECT_EQ(error.rfind("glslangValidator failed to compile the supplied Vulkan shader", 0), 0u);

    detail::vulkan_test_hooks().glsl_compiler = (root / "absent").string();
    EXPECT_FALSE(compile_glsl_to_spirv(ShaderStage::Compute, "x", words, error));
    EXPECT_EQ(error.rfind("glslangValidator failed to compile the supplied Vulkan shader", 0), 0u);
    // One check after three failed runs: each of them has to remove its private folder.
    EXPECT_TRUE(folder_empty(temp));

    // The compiler hook still names the absent file, so getting the folder message shows that the
    // folder is checked before the compiler is started.
    setenv("TMPDIR", (root / "missing").c_str(), 1);
    EXPECT_FALSE(compile_glsl_to_spirv(ShaderStage::Fragment, valid_fragment, words, error));
    EXPECT_EQ(error, "Unable to find a temporary folder for the Vulkan shader compiler.");
}

// Each name holds a command that a shell would run if the path were pasted into a command line
// unquoted or in double quotes. Compiling must succeed with the name taken literally.
TEST_F(VulkanCompileTest, FolderNamesRunNothing) {
    for (const char* name : {"a$(touch X)b", "q'\"`touch Y`\"'q"}) {
        SCOPED_TRACE(name);
        fs::path odd = root / name;
        fs::create_directories(odd);
        setenv("TMPDIR", odd.c_str(), 1);
        fs::path cwd = fs::current_path();
        // The commands use relative names, so a file they made would land in the current folder.
        // Moving to root puts it where the checks look and where TearDown removes it.
        fs::current_path(root);
        std::vector<uint32_t> words;
        bool ok = compile_glsl_to_spirv(ShaderStage::Fragment, valid_fragment, words, error);
        // Restored before the checks, and with the result kept in ok, so no later step runs from a
        // folder that is about to be deleted.
        fs::current_path(cwd);
        EXPECT_TRUE(ok) << error;
        EXPECT_FALSE(fs::exists(root / "X"));
        EXPECT_FALSE(fs::exists(root / "Y"));
        EXPECT_FALSE(fs::exists(cwd / "X"));
        EXPECT_TRUE(folder_empty(odd));
    }
}

// Eight processes share one temporary folder and the same counter values.
TEST_F(VulkanCompileTest, ParallelProcessesKeepApart) {
    std::vector<pid_t> children;
    for (int k = 0; k < 8; ++k) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            for (int round = 0; round < 3 && status == 0; ++round) {
                // Gives every compile its own constant: child 3 in round 2 uses 32.5. A half is
                // exact in binary and survives to_string, so the compiled constant has the same
                // bits as value.
                float value = static_cast<float>(k * 10 + round) + 0.5f;
                std::string text = "#version 450\nlayout(location = 0) out vec4 c;\n"
                                   "void main() { c = vec4(" +
                                   std::to_string(value) + "); }\n";
                std::vector<uint32_t> words;
                std::string e;
                // Exit status 1 means that the compile failed, and 2 that it succeeded but the
                // module lacks this child's constant.
                if (!compile_glsl_to_spirv(ShaderStage::Fragment, text, words, e)) {
                    status = 1;
                    break;
                }
                uint32_t bits;
                // A 32-bit float constant takes up one word in SPIR-V, so looking for its bit
                // pattern identifies the module without parsing it.
                std::memcpy(&bits, &value, sizeof bits);
                bool found = false;
                for (uint32_t w : words) found = found || w == bits;
                if (!found) status = 2;  // another process's module
            }
            // Leaves at once, without returning into the test framework. A normal return would run
            // TearDown in the child and delete the folder its siblings are still using.
            _exit(status);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = -1;
        // Waits for every child before looking at the folder, as one still running may have its
        // private folder there.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    EXPECT_TRUE(folder_empty(temp));
}

// A stage written for OpenGL gets its samplers bound in order and its loose uniforms gathered
// into the program's std140 uniform block, line for line; a text with its own Vulkan branch is
// left as it is, and the result compiles.
TEST_F(VulkanCompileTest, LaysOutLooseSamplersAndUniformsLineForLine) {
    // uTexture is declared before uSecond on purpose, so binding by order of declaration alone
    // would give a different result from the one expected below.
    const std::string fragment = "#version 430 core\n"
                                 "in vec2 vTexCoord;\n"
                                 "uniform sampler2D uTexture;\n"
                                 "uniform float uAmount;\n"
                                 "uniform vec3 uTint;\n"
                                 "uniform sampler2D uSecond;\n"
                                 "uniform vec2 uOffsets[3];\n"
                                 "out vec4 colour;\n"
                                 "void main() { colour = texture(uSecond, vTexCoord + uOffsets[1])"
                                 " * vec4(uTint, uAmount) + texture(uTexture, vTexCoord); }\n";
    detail::VulkanStageLayout layout;
    layout.samplers = {"uSecond"};  // named by the caller: keeps binding 0
    std::string text, error;
    ASSERT_TRUE(detail::layout_user_stage(ShaderStage::Fragment, fragment, layout, text, error))
        << error;
    // The name already in the list keeps its place, and the newly found sampler is appended as
    // binding 1.
    EXPECT_EQ(layout.samplers, (std::vector<std::string>{"uSecond", "uTexture"}));
    ASSERT_TRUE(layout.gathered);
    ASSERT_EQ(layout.uniforms.size(), 3u);
    // Name, offset and size under std140. The float takes bytes 0 to 3; the vec3 aligns to 16 and
    // ends at 28; the array starts at the next multiple of 16, 32, and its three vec2 elements
    // take 16 bytes each, 48 in all.
    const std::tuple<const char*, uint32_t, uint32_t> want[] = {
        {"uAmount", 0, 4}, {"uTint", 16, 12}, {"uOffsets", 32, 48}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(layout.uniforms[i].name, std::get<0>(want[i]));
        EXPECT_EQ(layout.uniforms[i].offset, std::get<1>(want[i]));
        EXPECT_EQ(layout.uniforms[i].size, std::get<2>(want[i]));
    }
    EXPECT_NE(text.find("layout(set = 0, binding = 1) uniform sampler2D uTexture;"),
              std::string::npos)
        << text;
    // The directive sets the line count again, so added text does not shift the line numbers in
    // compiler messages.
    EXPECT_NE(text.find("#line 2\n"), std::string::npos) << text;
    std::vector<uint32_t> words;
    EXPECT_TRUE(compile_glsl_to_spirv(ShaderStage::Fragment, text, words, error)) << error;

    // A fault after the gathered uniforms is reported at its line of the text, under the name
    // the caller gives.
    std::string faulty = fragment;
    faulty.insert(faulty.find("out vec4"), "float broken = ;\n");  // line 8
    // The layout step accepts the faulty line, leaving it to the compiler to report. The layout is
    // reused from above, so the same names are met a second time.
    ASSERT_TRUE(detail::layout_user_stage(ShaderStage::Fragment, faulty, layout, text, error));
    EXPECT_FALSE(compile_glsl_to_spirv(ShaderStage::Fragment, text, words, error, "tint.frag"));
    EXPECT_NE(error.find("tint.frag:8:"), std::string::npos) << error;
    // The message must show the caller's name in place of this temporary file prefix.
    EXPECT_EQ(error.find("torvak_shader_"), std::string::npos) << error;

    // Its own push-constant block behind "#ifdef VULKAN": nothing to gather.
    const std::string own = "#version 430 core\n#ifdef VULKAN\n"
                            "layout(push_constant) uniform B { layout(offset = 64) float a; };\n"
                            "#else\nuniform float a;\n#endif\n"
                            "out vec4 colour;\nvoid main() { colour = vec4(a); }\n";
    detail::VulkanStageLayout kept;
    ASSERT_TRUE(detail::layout_user_stage(ShaderStage::Fragment, own, kept, text, error));
    EXPECT_FALSE(kept.gathered);
    // Text that declares its own Vulkan interface must come back byte for byte.
    EXPECT_EQ(text, own);

    // The vertex stage pushes the projection and shares the block: a name both stages declare
    // is one uniform, declared alike or refused.
    detail::VulkanStageLayout shared;
    EXPECT_TRUE(detail::layout_user_stage(
        ShaderStage::Vertex, "#version 330 core\nuniform mat4 uProjection;\nuniform float t;\n",
        shared, text, error));
    EXPECT_NE(text.find("uniform TvProjection { mat4 uProjection; };"), std::string::npos);
    EXPECT_NE(text.find("layout(offset = 0) float t;"), std::string::npos) << text;
    const std::string second = "#version 430\nuniform vec2 u;\nuniform float t;\nout vec4 c;\n"
                               "void main() { c = vec4(u, t, 1.0); }\n";
    EXPECT_TRUE(detail::layout_user_stage(ShaderStage::Fragment, second, shared, text, error));
    // Declared after one of its own, the shared member still comes first in the block.
    EXPECT_TRUE(compile_glsl_to_spirv(ShaderStage::Fragment, text, words, error)) << error;
    // uProjection is not counted here because it went into its own block. That leaves t from the
    // vertex stage and u from the fragment stage.
    ASSERT_EQ(shared.uniforms.size(), 2u);
    EXPECT_EQ(shared.uniforms[1].name, "u");
    // t keeps bytes 0 to 3, and a vec2 aligns to 8, so u goes to 8 and not to 4.
    EXPECT_EQ(shared.uniforms[1].offset, 8u);
    EXPECT_NE(text.find("layout(offset = 0) float t;"), std::string::npos) << text;
    // t is already a float in the shared layout, so declaring it as an int must fail with an error
    // that names it.
    EXPECT_FALSE(detail::layout_user_stage(ShaderStage::Fragment, "#version 430\nuniform int t;\n",
                                           shared, text, error));
    EXPECT_NE(error.find("'t'"), std::string::npos) << error;
}

}  // namespace
}  // namespace tv::test
