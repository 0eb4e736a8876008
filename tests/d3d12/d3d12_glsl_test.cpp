// d3d12_glsl_test.cpp: the GLSL rewriting onto the Direct3D 12 register layout (uniform block
// placement, bindings, locations, comment and conditional state, bounds) and the translation
// to HLSL, whose output for the library's own GLSL compiles again through D3DCompile.
#include "backends/d3d12/d3d12_glsl.h"
#include "core/shader_paths.h"

#include <gtest/gtest.h>

#include <d3dcompiler.h>

#include <string>
#include <vector>

namespace {

using tv::detail::preprocess_glsl;
using tv::detail::translate_glsl_to_hlsl;
using tv::detail::TranslatedShader;
using tv::detail::TranslateStage;

// Checks the shader rewriting in two depths: the first tests compare the text and layout that
// preprocess_glsl gives, the later ones go on through translate_glsl_to_hlsl and look at the
// reflection, the HLSL or the error. Two things pass from a vertex call to its fragment call, the
// map of output locations and the shared sampler list, so tests that pair stages handle the vertex
// stage first.
struct Preprocessed {
    bool ok = false;
    TranslatedShader out;
    std::string result, error;
};

// Null for `vertex_outputs` or `samplers` means the stage is handled alone. The outcome is stored,
// not asserted, so a caller checks `ok` before relying on the rest.
Preprocessed run(const std::string& source, TranslateStage stage = TranslateStage::Fragment,
                 const std::unordered_map<std::string, int>* vertex_outputs = nullptr,
                 std::vector<std::string>* samplers = nullptr) {
    Preprocessed p;
    p.ok = preprocess_glsl(source, stage, vertex_outputs, samplers, p.out, p.result, p.error);
    return p;
}

// Text after the last newline is dropped: "a\nb" gives only "a". In rewritten text index 0 is the
// version line, so for a source without a version of its own index 1 is its first line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

TEST(GlslPreprocess, PlacesLooseUniformsInTheParameterBlock) {
    // Offsets follow std140. In the first case `b` moves from 4 to 16 because a vec3 aligns to 16
    // bytes, and `c` fills the 4 bytes left behind it at 28. Array elements and matrix columns
    // take 16 bytes each, so float[5] is 80 and mat3 is 48.
    struct Case {
        const char* name;
        std::string source;
        TranslateStage stage;
        // The size leaves out padding after the uniform: a vec3 counts as 12 bytes, though an
        // array includes the padding of its elements.
        std::vector<std::tuple<std::string, uint32_t, uint32_t>> uniforms;  // name, offset, size
        uint32_t params_size;
    } cases[] = {
        {"float vec3 float",
         "uniform float a;\nuniform vec3 b;\nuniform float c;\n",
         TranslateStage::Fragment,
         {{"a", 0, 4}, {"b", 16, 12}, {"c", 28, 4}},
         32},
        {"float array", "uniform float a[5];\n", TranslateStage::Fragment, {{"a", 0, 80}}, 80},
        {"mat3", "uniform mat3 m;\n", TranslateStage::Compute, {{"m", 0, 48}}, 48},
        {"precision and trailing code",
         "uniform highp vec2 v; float f() { return 1.0; }\n",
         TranslateStage::Vertex,
         {{"v", 0, 8}},
         16},
        {"the whole constant buffer",
         "uniform vec4 a[4096];\n",
         TranslateStage::Fragment,
         {{"a", 0, 65536}},
         65536},
        {"none", "void main() {}\n", TranslateStage::Fragment, {}, 0},
        {"inside a struct, a function and a block",
         "struct S {\n uniform float a;\n};\nvoid f() {\n uniform float b;\n}\n",
         TranslateStage::Fragment,
         {},
         0},
        {"after more closing than opening braces",
         "}\nuniform float a;\n",
         TranslateStage::Fragment,
         {},
         0},
        {"inside a block comment",
         "/* start\nuniform float hidden;\n*/ uniform float shown;\n",
         TranslateStage::Fragment,
         {{"shown", 0, 4}},
         16},
        // A macro the text never defines is undefined; an extension macro may be the
        // compiler's, so its branch counts as taken.
        {"inside #if 0 branches and those of undefined macros",
         "#if 0\nuniform float a;\n#elif 0\nuniform float b;\n#else\nuniform float c;\n#endif\n"
         "#ifdef GL_ES\nuniform float d;\n#endif\n#ifdef X\nuniform float e;\n#endif\n"
         "#ifndef X\nuniform float f;\n#endif\n#define X 2\n#if X > 1 && defined(X)\n"
         "uniform float g;\n#endif\n",
         TranslateStage::Fragment,
         {{"c", 0, 4}, {"d", 4, 4}, {"f", 8, 4}, {"g", 12, 4}},
         16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Preprocessed p = run(c.source, c.stage);
        ASSERT_TRUE(p.ok) << p.error;
        // The block is rounded up to 16 bytes, so a lone vec2 of 8 bytes gives 16, while a source
        // without loose uniforms gives 0.
        EXPECT_EQ(p.out.params_size, c.params_size);
        // The loop below proves only that the expected names are there; this count catches a
        // uniform that should have been skipped, such as `hidden` in the comment.
        EXPECT_EQ(p.out.uniforms.size(), c.uniforms.size());
        for (const auto& [name, offset, size] : c.uniforms) {
            auto u = p.out.uniforms.find(name);
            // Stops here when the name is missing, since the next lines dereference the iterator.
            ASSERT_NE(u, p.out.uniforms.end()) << name;
            EXPECT_EQ(u->second.offset, offset) << name;
            EXPECT_EQ(u->second.size, size) << name;
        }
    }
}

// The vertex stage has its block at binding 12 and the fragment stage at 13, so the two blocks do
// not collide within set 0.
TEST(GlslPreprocess, WritesTheBlockOnceWithTheStagesBinding) {
    // Even an empty source gets a version line.
    EXPECT_EQ(run("").result, "#version 450\n");
    Preprocessed v =
        run("#version 430 core\nuniform float a;\nuniform vec4 b[2];\n", TranslateStage::Vertex);
    ASSERT_TRUE(v.ok) << v.error;
    // The three empty lines at the end are what remains of the old version line and the two
    // uniforms: each keeps its newline when its text is taken out.
    EXPECT_EQ(v.result, "#version 450\nlayout(std140, set = 0, binding = 12) uniform TvParams {\n"
                        "    float a;\n    vec4 b[2];\n};\n\n\n\n");
    Preprocessed f = run("uniform float a;\n");
    EXPECT_NE(f.result.find("layout(std140, set = 0, binding = 13) uniform TvParams {\n"),
              std::string::npos);
    // After the extensions, which must come first, and outside their conditional.
    Preprocessed e = run("#version 430\n#ifdef GL_ES\n#extension GL_X : enable\n#endif\n"
                         "#extension GL_Y : enable\n/* a\n b */\nuniform float a;\n");
    ASSERT_TRUE(e.ok) << e.error;
    // The old version line stays as an empty line at index 1, which puts the source's fifth line,
    // the last extension, at index 5.
    std::vector<std::string> lines = lines_of(e.result);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[5], "#extension GL_Y : enable");
    EXPECT_EQ(lines[6], "layout(std140, set = 0, binding = 13) uniform TvParams {");
    // A version inside braces stays where it is.
    EXPECT_EQ(run("{\n#version 330\n}\n").result, "#version 450\n{\n#version 330\n}\n");
}

// Images move up by 16, so binding 2 becomes 18 and lies apart from the low numbers that samplers
// get. The shared list gives a sampler the same binding in both stages when its name is the same.
TEST(GlslPreprocess, BindsSamplersAndImages) {
    Preprocessed image = run("layout(rgba8, binding = 2) uniform writeonly image2D n;\n"
                             "layout(r32f) uniform image2D m;\n",
                             TranslateStage::Compute);
    ASSERT_TRUE(image.ok) << image.error;
    std::vector<std::string> lines = lines_of(image.result);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "layout(rgba8,set = 0, binding = 18) uniform writeonly image2D n;");
    // `m` gives no binding and gets 1, not the 0 that is still free; the shift makes it 17.
    EXPECT_EQ(lines[2], "layout(r32f,set = 0, binding = 17) uniform image2D m;");
    // The reflection keeps the numbers before the shift, in the order of declaration.
    EXPECT_EQ(image.out.image_bindings, (std::vector<uint32_t>{2, 1}));

    // The vertex call fills this with `a` at 0 and `b` at 1. The fragment call then appends `c` at
    // 2 and finds `a` again at 0, so a sampler's index in the list is its binding.
    std::vector<std::string> shared;
    Preprocessed vs = run("uniform sampler2D a;\nuniform sampler2D b;\n", TranslateStage::Vertex,
                          nullptr, &shared);
    Preprocessed fs = run("uniform sampler2D c;\nuniform lowp sampler2D a;\n"
                          "layout(binding = 5) uniform sampler2D own;\n",
                          TranslateStage::Fragment, nullptr, &shared);
    ASSERT_TRUE(vs.ok && fs.ok);
    EXPECT_EQ(shared, (std::vector<std::string>{"a", "b", "c"}));
    // Each stage reports only the samplers it declares itself, in its own order, so `b` is absent
    // here. `own` is in neither list because its binding was given by hand.
    EXPECT_EQ(fs.out.samplers, (std::vector<std::string>{"c", "a"}));
    lines = lines_of(fs.result);
    EXPECT_EQ(lines[1], "layout(set = 0, binding = 2) uniform sampler2D c;");
    EXPECT_EQ(lines[2], "layout(set = 0, binding = 0) uniform sampler2D a;");
    // A sampler with a binding of its own is passed through as written, without a set being added.
    EXPECT_EQ(lines[3], "layout(binding = 5) uniform sampler2D own;");
}

// Inputs and outputs are numbered separately, each from 0 and skipping locations already given.
// Here `a` holds output 0, so `b` and `c` get 1 and 2.
TEST(GlslPreprocess, NumbersVaryingsAroundGivenLocations) {
    Preprocessed vs = run("layout(location = 0) out vec2 a;\nout vec4 b;\nflat out int c;\n"
                          "in vec2 position;\nlayout(location = 1) in vec2 uv;\nin vec4 colour;\n",
                          TranslateStage::Vertex);
    ASSERT_TRUE(vs.ok) << vs.error;
    std::vector<std::string> lines = lines_of(vs.result);
    EXPECT_EQ(lines[2], "layout(location = 1) out vec4 b;");
    // The layout goes in front of the interpolation qualifier, which must survive because integer
    // varyings need `flat`.
    EXPECT_EQ(lines[3], "layout(location = 2) flat out int c;");
    // Inputs in declaration order, around the one placed by hand; all at 0 they would alias.
    EXPECT_EQ(lines[4], "layout(location = 0) in vec2 position;");
    EXPECT_EQ(lines[6], "layout(location = 2) in vec4 colour;");
    // The map also holds `a`, whose location was given by hand, so that a fragment input of that
    // name can find it.
    EXPECT_EQ(vs.out.vertex_outputs,
              (std::unordered_map<std::string, int>{{"a", 0}, {"b", 1}, {"c", 2}}));

    // A fragment input takes the location the vertex stage gave its name, so `b` is 1 although it
    // is declared first. Names the vertex stage does not write start at 16, away from the matched
    // ones.
    Preprocessed fs = run("in vec4 b;\nin float unknown;\nin float other;\nout vec4 colour;\n",
                          TranslateStage::Fragment, &vs.out.vertex_outputs);
    lines = lines_of(fs.result);
    EXPECT_EQ(lines[1], "layout(location = 1) in vec4 b;");
    EXPECT_EQ(lines[2], "layout(location = 16) in float unknown;");
    EXPECT_EQ(lines[3], "layout(location = 17) in float other;");
    EXPECT_EQ(lines[4], "layout(location = 0) out vec4 colour;");
}

TEST(GlslPreprocess, RefusesWhatDoesNotFitWithAMessage) {
    // The long numbers guard against wrapping: 4294967297 is 2^32 + 1, so cut to 32 bits the mat4
    // array would have one element and seem to fit. In the 64 KiB case `b` alone would fill the
    // buffer exactly, but `a` pushes it to offset 16. The message for the long image binding drops
    // the leading zeros.
    struct Case {
        const char* name;
        std::string source;
        std::string error;
    } cases[] = {
        {"image binding 8", "layout(rgba8, binding = 8) uniform image2D n;\n",
         "Image binding 8 exceeds the D3D12 limit."},
        {"image binding past 64 bits",
         "layout(rgba8, binding = 000123456789012345678901234567890) uniform image2D n;\n",
         "Image binding 123456789012345678901234567890 exceeds the D3D12 limit."},
        {"array of samplers", "uniform sampler2D many[4];\n",
         "Unsupported uniform type 'sampler2D' for 'many'."},
        {"block past 64 KiB", "uniform float a;\nuniform vec4 b[4096];\n",
         "The uniform 'b' does not fit in the 65536-byte D3D12 constant buffer."},
        {"array count past 32 bits", "uniform mat4 m[4294967297];\n",
         "The uniform 'm' does not fit in the 65536-byte D3D12 constant buffer."},
        {"array count past 64 bits", "uniform float f[99999999999999999999999];\n",
         "The uniform 'f' does not fit in the 65536-byte D3D12 constant buffer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Preprocessed p;
        // Called directly instead of through run(), so that `result` can hold a marker showing
        // that a refusal writes no text.
        p.result = "untouched";
        p.ok = preprocess_glsl(c.source, TranslateStage::Compute, nullptr, nullptr, p.out, p.result,
                               p.error);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.error, c.error);
        EXPECT_EQ(p.result, "untouched");
    }
    // Huge locations are left for the compiler to refuse rather than recorded.
    Preprocessed big =
        run("layout(location = 99999999999) out vec2 a;\nout vec2 b;\n", TranslateStage::Vertex);
    ASSERT_TRUE(big.ok);
    // `a` is missing from the map and takes up no location, so `b` still gets 0.
    EXPECT_EQ(big.out.vertex_outputs, (std::unordered_map<std::string, int>{{"b", 0}}));
}

// Translates one stage by itself. It uses EXPECT because a fatal assertion cannot be used in a
// function that returns a value; after a failure the test goes on with whatever `out` holds.
TranslatedShader translate(const std::string& source, TranslateStage stage) {
    TranslatedShader out;
    std::string error;
    EXPECT_TRUE(translate_glsl_to_hlsl(source, stage, nullptr, nullptr, out, error)) << error;
    return out;
}

TEST(GlslTranslate, ReportsStorageRegistersAndParameterBuffers) {
    TranslatedShader fs = translate("#version 450\n"
                                    "layout(std430, binding = 3) buffer Data { float v[]; };\n"
                                    "uniform vec4 tint;\nout vec4 colour;\n"
                                    "void main() { colour = tint * v[0]; }\n",
                                    TranslateStage::Fragment);
    // One more than the highest binding, not the number of buffers: a single buffer at binding 3
    // gives 4.
    EXPECT_EQ(fs.storage_buffer_count, 4u);
    // The fragment block's binding 13 becomes register b13 in the HLSL.
    EXPECT_NE(fs.hlsl.find("register(b13, space0)"), std::string::npos) << fs.hlsl;

    TranslatedShader cs = translate(
        "#version 450\nlayout(local_size_x = 8, local_size_y = 8) in;\n"
        "layout(std430, binding = 0) buffer Counts { uint counts[]; };\n"
        "layout(rgba8, binding = 0) uniform writeonly image2D target;\n"
        "void main() { counts[0] = 1u; imageStore(target, ivec2(gl_GlobalInvocationID.xy), "
        "vec4(1.0)); }\n",
        TranslateStage::Compute);
    EXPECT_EQ(cs.storage_buffer_count, 1u);
    // The image and the storage buffer both use binding 0 in the source; the image is still
    // reported under that number.
    EXPECT_EQ(cs.image_bindings, (std::vector<uint32_t>{0}));
    EXPECT_EQ(cs.params_size, 0u);
    EXPECT_TRUE(cs.uniforms.empty());
}

// Both calls share `out`, so anything the second fails to clear would show up in the last checks.
TEST(GlslTranslate, FailuresCarryTheCompilersLogAndTheNextCallStartsAfresh) {
    TranslatedShader out;
    std::string error;
    EXPECT_FALSE(translate_glsl_to_hlsl("uniform float a;\nvoid main() { a = ; }\n",
                                        TranslateStage::Fragment, nullptr, nullptr, out, error));
    // rfind from position 0 matches only at the start, so this tests for a prefix; the next check
    // asks for some log text after it.
    EXPECT_EQ(error.rfind("GLSL compile failed: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("GLSL compile failed: ").size());
    // The one float takes 4 bytes, rounded up to 16.
    EXPECT_EQ(out.params_size, 16u);  // the reflection of the preprocessing stays
    EXPECT_TRUE(out.hlsl.empty());
    std::string next_error;
    EXPECT_TRUE(translate_glsl_to_hlsl("out vec4 c;\nvoid main() { c = vec4(1.0); }\n",
                                       TranslateStage::Fragment, nullptr, nullptr, out, next_error))
        << next_error;
    EXPECT_EQ(out.params_size, 0u);
    EXPECT_TRUE(out.uniforms.empty());
    EXPECT_FALSE(out.hlsl.empty());
}

// Compiles the entry point `main` with neither macros nor an include handler, so the HLSL must be
// complete in itself. `messages` may hold warnings even on success, and keeps its earlier text
// when the compiler returns no message blob.
bool compiles(const std::string& hlsl, const char* target, std::string& messages) {
    ID3DBlob* code = nullptr;
    ID3DBlob* errors = nullptr;
    HRESULT hr = D3DCompile(hlsl.data(), hlsl.size(), nullptr, nullptr, nullptr, "main", target,
                            D3DCOMPILE_ENABLE_STRICTNESS, 0, &code, &errors);
    if (errors) {
        messages.assign(static_cast<const char*>(errors->GetBufferPointer()),
                        errors->GetBufferSize());
        errors->Release();
    }
    if (code) code->Release();
    // The blob is already released; its pointer is only tested for null here.
    return SUCCEEDED(hr) && code;
}

// The sky is left out: its vertex stage reads gl_VertexID, which only OpenGL has, and the
// backend draws the sky with HLSL files of its own.
TEST(GlslTranslate, TheLibrarysOwnShadersCompileAgainAsHlsl) {
    // mesh3d.frag comes twice because its inputs take their locations from the vertex shader it is
    // paired with, so each pair gives its own translation.
    const std::pair<const char*, const char*> programs[] = {
        {"fullscreen.vert", "bright_pass.frag"}, {"fullscreen.vert", "blur.frag"},
        {"fullscreen.vert", "composite.frag"},   {"default_2d.vert", "default_2d.frag"},
        {"mesh3d.vert", "mesh3d.frag"},          {"mesh3d_instanced.vert", "mesh3d.frag"},
        {"terrain.vert", "terrain.frag"},
    };
    for (const auto& [vs_name, fs_name] : programs) {
        SCOPED_TRACE(std::string(vs_name) + " + " + fs_name);
        std::string vs_text = tv::detail::load_glsl_shader(vs_name);
        std::string fs_text = tv::detail::load_glsl_shader(fs_name);
        ASSERT_FALSE(vs_text.empty() || fs_text.empty());
        // A new list for each pair, so that sampler bindings start at 0 again and do not depend on
        // the pairs before.
        std::vector<std::string> samplers;
        TranslatedShader vs, fs;
        std::string error;
        // Must come before the fragment stage, which reads `vs.vertex_outputs` and continues the
        // sampler list.
        ASSERT_TRUE(
            translate_glsl_to_hlsl(vs_text, TranslateStage::Vertex, nullptr, &samplers, vs, error))
            << error;
        ASSERT_TRUE(translate_glsl_to_hlsl(fs_text, TranslateStage::Fragment, &vs.vertex_outputs,
                                           &samplers, fs, error))
            << error;
        std::string messages;
        // The 5_1 profiles are needed because the generated registers name a space, which older
        // shader models do not accept.
        EXPECT_TRUE(compiles(vs.hlsl, "vs_5_1", messages)) << messages << "\n" << vs.hlsl;
        EXPECT_TRUE(compiles(fs.hlsl, "ps_5_1", messages)) << messages << "\n" << fs.hlsl;
    }
}

// The forms a user shader takes for both Vulkan and OpenGL: the OpenGL branch is the one built
// here, whose loose uniforms the backend sets by name.
TEST(GlslTranslate, TextsWithAVulkanBranchBuildTheirOtherBranch) {
    // Both conditions are false as long as VULKAN is undefined, whatever the version compares to.
    // The rewriting and the compiler must agree on that, or a uniform would be recorded from one
    // branch and compiled from the other.
    struct Case {
        const char* name;
        const char* condition;
    } cases[] = {
        {"ifdef", "#ifdef VULKAN"},
        {"defined and version", "#if defined(VULKAN) && __VERSION__ == 430"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string vertex = std::string("#version 430 core\n"
                                               "layout(location = 0) in vec2 aPosition;\n") +
                                   c.condition +
                                   "\nlayout(push_constant) uniform Projection { mat4 "
                                   "uProjection; };\n#else\nuniform mat4 uProjection;\n#endif\n"
                                   "void main() { gl_Position = uProjection * vec4(aPosition, "
                                   "0.0, 1.0); }\n";
        const std::string fragment =
            std::string("#version 430 core\n") + c.condition +
            "\nlayout(push_constant) uniform Block {\n    layout(offset = 64) float uUnused;\n"
            "    layout(offset = 80) vec3 uColour;\n};\n#else\nuniform float uUnused;\n"
            "uniform vec3 uColour;\n#endif\nout vec4 colour;\n"
            "void main() { colour = vec4(uColour, uUnused); }\n";
        TranslatedShader vs = translate(vertex, TranslateStage::Vertex);
        TranslatedShader fs = translate(fragment, TranslateStage::Fragment);
        // Were the push constant branch taken, the matrix would sit inside a block and not be
        // listed as a loose uniform.
        ASSERT_EQ(vs.uniforms.count("uProjection"), 1u);
        ASSERT_EQ(fs.uniforms.count("uColour"), 1u);
        // `uUnused` takes offset 0 and the vec3 aligns to 16. The other branch places it at 80, so
        // this value also tells which branch was read.
        EXPECT_EQ(fs.uniforms.at("uColour").offset, 16u);
    }
}

// Messages give the line of the text, past the version and the uniform block the rewriting puts
// before it, and name the file.
TEST(GlslTranslate, MessagesGiveTheFileAndTheLineOfTheText) {
    const std::string text = "#version 430 core\n"                                         // 1
                             "#extension GL_EXT_samplerless_texture_functions : enable\n"  // 2
                             "uniform float uAmount;\n"                                    // 3
                             "uniform vec3 uTint;\n"                                       // 4
                             "out vec4 colour;\n"                                          // 5
                             "void main() {\n"                                             // 6
                             "    colour = vec4(uTint, uAmount);\n"                        // 7
                             "    colour += missing;\n"                                    // 8
                             "}\n";
    for (const std::string& file : {std::string(), std::string("shaders/tint.frag")}) {
        SCOPED_TRACE(file);
        TranslatedShader out;
        std::string error;
        EXPECT_FALSE(translate_glsl_to_hlsl(text, TranslateStage::Fragment, nullptr, nullptr, out,
                                            error, file));
        // Text given without a file name is reported as `<memory>`.
        const std::string shown = file.empty() ? "<memory>" : file;
        EXPECT_NE(error.find("ERROR: " + shown + ":8:"), std::string::npos) << error;
        // The compiler writes string number 0 where it has no name, as in "ERROR: 0:8:"; none of
        // these may remain in the log.
        EXPECT_EQ(error.find(" 0:"), std::string::npos) << error;
    }
}

}  // namespace
