// d3d12_programs_test.cpp: user programs of the Direct3D 12 renderer on the layer: creation and
// refusal, root signatures, pipeline states per sample bucket, destruction inside and between
// frames, uniforms reaching the constant ring, texture-unit choice, storage images and dispatch.
#include "d3d12_fixture.h"

#include "backends/d3d12/platform/layer_testing.h"
#include "core/shader_paths.h"

#include <cstring>

namespace {

using tv::detail::PrimitiveType;
using tv::detail::ShaderProgram;
using tv::detail::ShaderSource;
using tv::detail::Vertex2D;

// The projection matrix gives the vertex stage a constant block, so programs built from this text
// have both a vertex block and, where the fragment side has uniforms, a fragment one.
const char* const quad_vs = R"(#version 450
layout(location = 0) in vec2 aPosition;
layout(location = 1) in vec2 aTexCoord;
uniform mat4 uProjection;
out vec2 vTexCoord;
void main() {
    vTexCoord = aTexCoord;
    gl_Position = uProjection * vec4(aPosition, 0.0, 1.0);
}
)";

// The kind of the source keeps its default, which the backend takes as GLSL. The refusal test
// overwrites it to present another kind.
ShaderSource glsl(const std::string& text) {
    ShaderSource s;
    s.text = text;
    return s;
}

// A fragment stage sampling `count` textures named t0, t1, ...
std::string sampling_fs(int count) {
    std::string s = "in vec2 vTexCoord;\nout vec4 colour;\n";
    for (int i = 0; i < count; ++i) s += "uniform sampler2D t" + std::to_string(i) + ";\n";
    s += "void main() {\n    colour = vec4(0.0);\n";
    // Each texture is sampled and added to the result, so none of them can be dropped as unused
    // and the program really needs `count` samplers.
    for (int i = 0; i < count; ++i)
        s += "    colour += texture(t" + std::to_string(i) + ", vTexCoord);\n";
    return s + "}\n";
}

// The helpers record a failure without ending the test and return the id they hold, which starts
// at 0, so a test that goes on after a failed creation works with an id that names no program.
class D3D12Programs : public D3D12Test {
protected:
    uint32_t program(const std::string& vs, const std::string& fs) {
        uint32_t id = 0;
        std::string error;
        EXPECT_TRUE(r().create_shader(glsl(vs), glsl(fs), id, error)) << error;
        return id;
    }
    uint32_t compute(const std::string& cs) {
        uint32_t id = 0;
        std::string error;
        EXPECT_TRUE(r().create_compute_shader(glsl(cs), id, error)) << error;
        return id;
    }
    // Draws one quad with the program and flushes it at once, so that its calls and constants can
    // be inspected on return. The assertion ends only this helper, not the test that calls it.
    void draw_quad(uint32_t id, int width, int height) {
        ASSERT_TRUE(r().begin_shader_2d(id, width, height));
        // The vertices are all zero, so the quad covers nothing. The tests look at calls, states
        // and constants and not at pixels.
        Vertex2D v[4]{};
        r().submit_2d(PrimitiveType::TriangleFan, v, 4, 0);
        r().flush_2d();
    }
    // A square texture with every byte at 255; the tests care about which texture is bound and not
    // about what it holds.
    uint32_t texture(int size = 2) {
        tv::detail::TextureDesc d;
        d.width = d.height = size;
        uint32_t id = 0;
        std::vector<uint8_t> pixels(static_cast<size_t>(size * size * 4), 255);
        EXPECT_TRUE(r().create_texture(d, id));
        EXPECT_TRUE(r().upload_texture(id, size, size, pixels.data()));
        return id;
    }
};

// The three fragment stages are each linked with the same vertex stage, so one vertex text must
// fit the inputs of all of them.
TEST_F(D3D12Programs, BloomProgramsAreCreated) {
    const std::string vertex = tv::detail::load_glsl_shader("fullscreen.vert");
    std::vector<uint32_t> ids;
    for (const char* fragment : {"bright_pass.frag", "blur.frag", "composite.frag"}) {
        SCOPED_TRACE(fragment);
        ids.push_back(program(vertex, tv::detail::load_glsl_shader(fragment)));
        EXPECT_NE(ids.back(), 0u);
    }
    EXPECT_EQ(r().programs.size(), 3u);
    // The order of the names counts as well as their number: a sampler's index in this list is
    // also its index in the program's list of units.
    EXPECT_EQ(r().programs.at(ids[2]).samplers, (std::vector<std::string>{"source", "bloomTex"}));
}

TEST_F(D3D12Programs, RootSignatureFollowsWhatTheStagesUse) {
    namespace ld = tv::d3d12_layer;
    // Both stages have uniforms and the fragment stage has a texture, so all four kinds of
    // parameter are present. Their order is vertex constants, fragment constants, texture table,
    // sampler table.
    uint32_t id = program(quad_vs, "in vec2 vTexCoord;\nuniform float level;\n"
                                   "uniform sampler2D tex;\nout vec4 colour;\n"
                                   "void main() { colour = texture(tex, vTexCoord) * level; }\n");
    const ShaderProgram& p = r().programs.at(id);
    const ld::RootLayout* fs_only_layout = ld::root_signature_layout(p.root_signature);
    ASSERT_NE(fs_only_layout, nullptr);
    const ld::RootLayout& fs_only = *fs_only_layout;
    // The vertex stage's projection comes first; here the fragment side is what is checked.
    ASSERT_EQ(fs_only.parameters.size(), 4u);
    EXPECT_EQ(p.vertex_cbv_root, 0);
    EXPECT_EQ(p.fragment_cbv_root, 1);
    EXPECT_EQ(p.srv_root, 2);
    EXPECT_EQ(p.sampler_root, 3);

    // Without a vertex uniform there is no vertex block and the rest move up by one: fragment
    // constants at 0, textures at 1, samplers at 2. Code that binds must therefore use the stored
    // indices and not fixed ones.
    uint32_t plain = program("layout(location = 0) in vec2 p;\n"
                             "void main() { gl_Position = vec4(p, 0.0, 1.0); }\n",
                             "uniform float level;\nuniform sampler2D tex;\nout vec4 colour;\n"
                             "void main() { colour = texture(tex, vec2(0.5)) * level; }\n");
    const ShaderProgram& q = r().programs.at(plain);
    const ld::RootLayout* root_layout = ld::root_signature_layout(q.root_signature);
    ASSERT_NE(root_layout, nullptr);
    const ld::RootLayout& root = *root_layout;
    ASSERT_EQ(root.parameters.size(), 3u);
    EXPECT_EQ(root.parameters[0].type, D3D12_ROOT_PARAMETER_TYPE_CBV);
    EXPECT_EQ(root.parameters[0].shader_register, 13u);
    // The fragment block is visible to the pixel stage only, so the vertex stage cannot read it.
    EXPECT_EQ(root.parameters[0].visibility, D3D12_SHADER_VISIBILITY_PIXEL);
    // Each table is paired with its root index in this program. Textures and samplers need
    // separate tables because Direct3D 12 does not allow sampler ranges in a table with other
    // kinds.
    const std::pair<D3D12_DESCRIPTOR_RANGE_TYPE, int> tables[] = {
        {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1}, {D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, 2}};
    for (const auto& [type, index] : tables) {
        const auto& param = root.parameters[static_cast<size_t>(index)];
        EXPECT_EQ(param.type, D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE);
        ASSERT_EQ(param.ranges.size(), 1u);
        EXPECT_EQ(param.ranges[0].RangeType, type);
        EXPECT_EQ(param.ranges[0].BaseShaderRegister, 0u);
        EXPECT_EQ(param.ranges[0].NumDescriptors, 1u);
    }
    // An index of -1 marks a parameter the root signature does not have, so it has to be tested
    // before anything is bound to it.
    EXPECT_EQ(q.vertex_cbv_root, -1);

    // A program with no uniforms and no textures gets a root signature without parameters. It
    // still needs the input layout flag, because its vertex stage reads a vertex attribute.
    uint32_t empty = program("layout(location = 0) in vec2 p;\n"
                             "void main() { gl_Position = vec4(p, 0.0, 1.0); }\n",
                             "out vec4 c;\nvoid main() { c = vec4(1.0); }\n");
    const ShaderProgram& e = r().programs.at(empty);
    const ld::RootLayout* none_layout = ld::root_signature_layout(e.root_signature);
    ASSERT_NE(none_layout, nullptr);
    const ld::RootLayout& none = *none_layout;
    EXPECT_TRUE(none.parameters.empty());
    EXPECT_EQ(none.flags, D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT);
    // The constant blocks are never empty: a stage without uniforms still holds 16 zero bytes.
    EXPECT_EQ(e.vertex_params, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(e.fragment_params, std::vector<uint8_t>(16, 0));
}

TEST_F(D3D12Programs, CreationRefusesWhatTheBackendCannotRun) {
    // The vertex stage declares t0 as well, under the same name as the fragment stage. With 16
    // fragment samplers the total stays at 16; counted per stage it would be 17 and be refused.
    std::string vs_shared = quad_vs;
    vs_shared.insert(vs_shared.find("uniform mat4"), "uniform sampler2D t0;\n");
    struct Case {
        const char* name;
        std::string vs, fs;
        int kind;
        std::string error;  // empty: accepted
    } cases[] = {
        {"16 samplers", quad_vs, sampling_fs(16), 0, ""},
        {"a sampler of both stages counted once", vs_shared, sampling_fs(16), 0, ""},
        {"17 samplers", quad_vs, sampling_fs(17), 0,
         "A D3D12 shader supports at most 16 samplers (install dxcompiler.dll for shader model 6 "
         "to raise the limit)."},
        {"SPIR-V source", quad_vs, sampling_fs(1), 1,
         "The D3D12 backend accepts GLSL shader sources only."},
        {"syntax error", quad_vs, "void main() { x = ; }\n", 0, "GLSL compile failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShaderSource fs = glsl(c.fs);
        fs.kind = c.kind;
        // The id starts at a value other than 0, so the check below shows that a refused creation
        // sets it to 0 and does not merely leave it alone.
        uint32_t id = 99;
        std::string error;
        size_t before = r().programs.size();
        bool ok = r().create_shader(glsl(c.vs), fs, id, error);
        EXPECT_EQ(ok, c.error.empty()) << error;
        if (ok) {
            EXPECT_NE(id, 0u);
            continue;
        }
        EXPECT_EQ(id, 0u);
        // Only the start of the message is compared, since after a syntax error the rest is the
        // GLSL compiler's own text.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(r().programs.size(), before);
    }
    // Unlike a refused program, a refused module leaves the caller's id as it was.
    uint32_t module = 5;
    std::string error;
    EXPECT_FALSE(
        r().create_shader_module(tv::detail::ShaderStage::Vertex, glsl(quad_vs), module, error));
    EXPECT_EQ(
        error,
        "The D3D12 renderer uses linked GLSL programs rather than standalone shader modules.");
    EXPECT_EQ(module, 5u);
}

// A program makes its pipeline states when a draw first needs them, one per sample bucket and one
// for the screen, and keeps them for later draws.
TEST_F(D3D12Programs, PipelineStatesAreMadeOncePerSampleBucket) {
    layer::set_supported_sample_counts({2, 4, 8});
    uint32_t id = program(quad_vs, sampling_fs(1));
    int samples = 4;
    uint32_t target_texture = 0, framebuffer = 0;
    ASSERT_TRUE(r().create_render_target_3d(16, 8, samples, target_texture, framebuffer));
    ASSERT_EQ(samples, 4);
    ASSERT_TRUE(r().initialise_2d());  // its own pipeline states are not the program's
    uint64_t before = r().pipelines_created();
    std::string error;
    // The first round makes one state for the target and one for the screen. The second finds
    // both, so the difference is 2 after either round.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(r().begin_render_target(framebuffer, 16, 8, error)) << error;
        draw_quad(id, 16, 8);
        ASSERT_TRUE(r().end_render_target(error)) << error;
        draw_quad(id, window_width, window_height);
        EXPECT_EQ(r().pipelines_created() - before, 2u);
    }
    const ShaderProgram& p = r().programs.at(id);
    using tv::detail::Blend2D;
    using tv::detail::Topology2D;
    // Alpha-blended triangles, in core's numbering: 4 to 7 samples in the target, then the
    // screen's builds, which follow the targets' ones.
    const int triangles = tv::detail::pipeline_slot_2d(Blend2D::Alpha, Topology2D::Triangles, 0);
    // The last argument is the sample bucket, and 2 stands for 4 to 7 samples, the same numbering
    // as for the mesh pipelines.
    const int target_slot = tv::detail::pipeline_slot_2d(Blend2D::Alpha, Topology2D::Triangles, 2);
    ID3D12PipelineState* in_target = p.pipelines[target_slot];
    // The screen's builds start after all slots of the targets' builds, so the same slot number
    // plus the slot count names the screen's version.
    ID3D12PipelineState* on_screen = p.pipelines[tv::detail::pipeline_slot_2d_count + triangles];
    ASSERT_NE(in_target, nullptr);
    ASSERT_NE(on_screen, nullptr);
    // The slot for a target with one sample stays empty, because no such target was drawn to.
    EXPECT_EQ(p.pipelines[triangles], nullptr);
    // Only the screen's build carries a depth format, its depth buffer's.
    layer::PipelineDescription d;
    ASSERT_TRUE(layer::pipeline_description(in_target, d));
    EXPECT_EQ(d.graphics.DSVFormat, DXGI_FORMAT_UNKNOWN);
    ASSERT_TRUE(layer::pipeline_description(on_screen, d));
    EXPECT_EQ(d.graphics.DSVFormat, DXGI_FORMAT_D32_FLOAT);
    r().present();
}

// Commands recorded in an open frame may still refer to a program's objects, so these have to
// outlive the frame. Between frames the test expects the program to be gone at once.
TEST_F(D3D12Programs, DestroyInsideAFrameRetiresAndBetweenFramesReleases) {
    uint32_t id = program(quad_vs, sampling_fs(1));
    draw_quad(id, window_width, window_height);
    Vertex2D v[3]{};
    // These vertices are submitted without a flush, so they are still waiting in the batch when
    // the program is destroyed.
    r().submit_2d(PrimitiveType::Triangles, v, 3, 0);
    ASSERT_TRUE(r().context.frame_open);
    // The log starts after the quad was drawn, so the one draw counted below can only be the
    // pending batch.
    layer::set_call_log_enabled(true);
    size_t retired = r().retired_objects.size();
    r().destroy_shader(id);
    // The pending batch is drawn with the program before it goes.
    EXPECT_EQ(count(layer::take_call_log(), "DrawInstanced"), 1);
    EXPECT_EQ(r().current_program, 0u);
    EXPECT_EQ(r().retired_objects.size(), retired + 2);  // one pipeline state, the root signature
    EXPECT_FALSE(r().programs.count(id));
    r().destroy_shader(id);  // twice: nothing
    r().present();

    // Ids are not handed out again: the new program gets a higher one, so an old id held by a
    // caller does not come to mean another program.
    uint32_t second = program(quad_vs, sampling_fs(1));
    EXPECT_GT(second, id);
    // Making a program current opens no frame, which puts the destruction below on the path
    // between frames.
    ASSERT_TRUE(r().use_shader(second));
    ASSERT_FALSE(r().context.frame_open);
    r().destroy_shader(second);
    EXPECT_EQ(r().current_program, 0u);
    EXPECT_TRUE(r().programs.empty());
    EXPECT_FALSE(r().use_shader(second));
}

// Setters write into the program's own copy of its constants, and the draw then copies that block
// into the ring, where the test reads the bytes back.
TEST_F(D3D12Programs, UniformsReachTheConstantsOfTheNextDraw) {
    // The offsets used below follow from this order: the float sits at byte 0, the vec3 is aligned
    // to 16, and the matrix begins at 32 and ends at 96.
    uint32_t id = program(quad_vs, "uniform float a;\nuniform vec3 tint;\nuniform mat4 m;\n"
                                   "out vec4 colour;\n"
                                   "void main() { colour = vec4(tint * a, 1.0) * m; }\n");
    EXPECT_TRUE(r().set_shader_float(id, "a", 0.5f));
    EXPECT_TRUE(r().set_shader_float3(id, "tint", 1.0f, 2.0f, 3.0f));
    // A float on a mat4 writes its first 4 bytes only; unknown names and ids write nothing.
    EXPECT_TRUE(r().set_shader_float(id, "m", 7.0f));
    EXPECT_FALSE(r().set_shader_float(id, "missing", 1.0f));
    EXPECT_FALSE(r().set_shader_float(id + 100, "a", 1.0f));
    // A null matrix is refused and leaves the 7 written above in place.
    EXPECT_FALSE(r().set_shader_mat4(id, "m", nullptr));
    EXPECT_EQ(r().current_program, id);
    draw_quad(id, window_width, window_height);
    // The fragment block is the draw's last allocation in the ring.
    const uint8_t* block = r().constant_ring_data + r().constant_ring_used - 256;
    // Five floats span bytes 0 to 20, so index 0 is the first uniform and index 4, at byte 16, is
    // the first component of the vec3.
    float values[5];
    std::memcpy(values, block, sizeof values);
    EXPECT_EQ(values[0], 0.5f);
    EXPECT_EQ(values[4], 1.0f);
    std::memcpy(values, block + 16, 12);
    EXPECT_EQ(values[0], 1.0f);
    EXPECT_EQ(values[1], 2.0f);
    EXPECT_EQ(values[2], 3.0f);
    // The second float of the matrix must still be 0, which shows that the write stopped after 4
    // bytes.
    std::memcpy(values, block + 32, 8);
    EXPECT_EQ(values[0], 7.0f);
    EXPECT_EQ(values[1], 0.0f);
    r().present();
}

// A sampler uniform holds a unit number, and the texture is looked up from it at the time of use.
// Whatever the number, the lookup must yield a usable texture, with the white one as the fallback.
TEST_F(D3D12Programs, SamplersReadTheirUnitsOrTheWhiteTexture) {
    uint32_t id = program(quad_vs, sampling_fs(2));
    uint32_t a = texture();
    r().bind_texture_unit(3, a);
    r().bind_texture_unit(32, a);  // out of range: ignored
    ASSERT_TRUE(r().initialise_2d());
    ShaderProgram& p = r().programs.at(id);
    EXPECT_TRUE(r().set_shader_int(id, "t0", 3));
    // The setter accepts and stores a unit that does not exist. The range is judged in the lookup,
    // where both 40 and -1 end at the white texture.
    EXPECT_TRUE(r().set_shader_int(id, "t1", 40));
    EXPECT_EQ(p.sampler_units, (std::vector<int>{3, 40}));
    EXPECT_EQ(r().sampler_texture(p, 0, true), a);
    EXPECT_EQ(r().sampler_texture(p, 1, true), r().white_texture);
    EXPECT_TRUE(r().set_shader_int(id, "t1", -1));
    EXPECT_EQ(r().sampler_texture(p, 1, false), r().white_texture);
    // Unit 0 in a draw is the batch's texture; in a dispatch, the texture bound to unit 0.
    EXPECT_TRUE(r().set_shader_int(id, "t0", 0));
    // The batch's texture is set by hand, to tell the two meanings of unit 0 apart: nothing is
    // bound to that unit itself, so the dispatch lookup falls back to white while the draw lookup
    // finds this texture.
    r().batch.key.texture = a;
    EXPECT_EQ(r().sampler_texture(p, 0, true), a);
    EXPECT_EQ(r().sampler_texture(p, 0, false), r().white_texture);
    // The key is put back before drawing. The first sampler now reads unit 0 with no batch texture
    // and the second reads unit -1, and the draw must still go out once.
    r().batch.key.texture = 0;
    layer::set_call_log_enabled(true);
    draw_quad(id, window_width, window_height);
    EXPECT_EQ(count(layer::take_call_log(), "DrawInstanced"), 1);
    r().present();
}

// The buffer and the first image both use binding 0 without a clash, because buffers and images
// have separate slots. Both images are written, so neither can be dropped.
const char* const image_cs = R"(#version 450
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Counts { uint counts[]; };
layout(rgba8, binding = 0) uniform writeonly image2D first;
layout(rgba8, binding = 1) uniform writeonly image2D second;
uniform float level;
void main() {
    counts[0] = 1u;
    imageStore(first, ivec2(0), vec4(level));
    imageStore(second, ivec2(0), vec4(level));
}
)";

TEST_F(D3D12Programs, DispatchBindsStorageAndEndsWithAUavBarrier) {
    uint32_t id = compute(image_cs);
    const ShaderProgram& p = r().programs.at(id);
    EXPECT_EQ(p.storage_count, 1u);
    EXPECT_EQ(p.image_count, 2u);
    // A compute program keeps its constants under the fragment index, so the vertex index stays at
    // -1 even though the program has a uniform.
    EXPECT_EQ(p.vertex_cbv_root, -1);
    EXPECT_NE(p.fragment_cbv_root, -1);
    uint32_t image = texture();
    // One texture in both image slots is made writable once and given back once.
    r().bind_storage_texture(0, image);
    r().bind_storage_texture(1, image);
    ASSERT_TRUE(r().begin_2d(window_width, window_height));
    // The log is switched on after the set-up, so it holds only what the dispatch and its
    // preparation record.
    layer::set_call_log_enabled(true);
    ASSERT_TRUE(r().dispatch_compute(id, 2, 3, 4)) << r().error_message;
    // Other calls, such as setting descriptors, are filtered out, which leaves the order of the
    // barriers around the dispatch to be compared.
    std::vector<std::string> calls;
    for (const auto& call : layer::take_call_log())
        if (call.method == "Dispatch" || call.method == "ResourceBarrier")
            calls.push_back(call.method + " " + call.detail);
    // The image must be in the unordered-access state before the shader writes it, and a UAV
    // barrier must follow the dispatch before the results are used. Two slots hold the same
    // texture, so a second transition from the old state would be invalid.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "ResourceBarrier transition PIXEL_SHADER_RESOURCE -> UNORDERED_ACCESS",
                         "Dispatch 2, 3, 4", "ResourceBarrier uav",
                         "ResourceBarrier transition UNORDERED_ACCESS -> PIXEL_SHADER_RESOURCE",
                         "ResourceBarrier uav"}));
    // The renderer's record of the state has to agree with the last transition, since the next
    // barrier takes its before-state from it.
    EXPECT_EQ(r().textures.at(image).state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    EXPECT_TRUE(r().image_restore_list.empty());
    r().present();
}

TEST_F(D3D12Programs, BoundStorageBuffersAreMadeWritableForTheDispatch) {
    uint32_t id = compute("#version 450\nlayout(local_size_x = 1) in;\n"
                          "layout(std430, binding = 1) buffer B { uint v[]; };\n"
                          "void main() { v[0] = 7u; }\n");
    // The count covers slots up to the highest binding: a single buffer at binding 1 needs slots 0
    // and 1, so it is 2 and slot 0 stays without a buffer.
    EXPECT_EQ(r().programs.at(id).storage_count, 2u);
    uint32_t buffer = 0;
    ASSERT_TRUE(r().create_storage_buffer(64, buffer)) << r().error_message;
    r().bind_storage_buffer(1, buffer);
    r().bind_storage_buffer(16, buffer);  // out of range: ignored
    ASSERT_TRUE(r().begin_2d(window_width, window_height));
    layer::set_call_log_enabled(true);
    ASSERT_TRUE(r().dispatch_compute(id, 1, 1, 1)) << r().error_message;
    std::vector<std::string> calls;
    for (const auto& call : layer::take_call_log())
        if (call.method == "Dispatch" || call.method == "ResourceBarrier")
            calls.push_back(call.method + " " + call.detail);
    // Only the last two entries are compared, so a transition of the buffer may come before them
    // without being pinned down here.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "ResourceBarrier uav");
    EXPECT_EQ(calls[calls.size() - 2], "Dispatch 1, 1, 1");
    r().present();
    // The slot forgets a destroyed buffer; the next dispatch binds an empty view.
    r().destroy_storage_buffer(buffer);
    // A slot of 0 means no buffer. If the old id stayed, the dispatch below would look up a buffer
    // that no longer exists.
    EXPECT_EQ(r().storage_buffer_slots[1], 0u);
    ASSERT_TRUE(r().dispatch_compute(id, 1, 1, 1)) << r().error_message;
    r().present();
}

// An image slot may name a texture that cannot be written or that does not exist. The dispatch
// must still run, with nothing bound in that slot and no transition recorded for it.
TEST_F(D3D12Programs, StorageImagesOfOtherTexturesBindNoResource) {
    uint32_t id = compute(image_cs);
    // One block of 8 bytes holds the whole 4 x 4 compressed texture.
    std::vector<uint8_t> blocks(8);
    tv::detail::CompressedTextureDesc desc;
    desc.width = desc.height = 4;
    desc.data_size = blocks.size();
    uint32_t compressed = 0;
    ASSERT_TRUE(r().create_texture_compressed(desc, blocks.data(), compressed));
    int samples = 4;
    layer::set_supported_sample_counts({4});
    uint32_t target = 0, framebuffer = 0;
    ASSERT_TRUE(r().create_render_target_3d(8, 8, samples, target, framebuffer));
    r().bind_storage_texture(0, compressed);
    r().bind_storage_texture(1, 12345);  // unknown
    ASSERT_TRUE(r().begin_2d(window_width, window_height));
    layer::set_call_log_enabled(true);
    ASSERT_TRUE(r().dispatch_compute(id, 1, 1, 1)) << r().error_message;
    std::vector<std::string> barriers;
    for (const auto& call : layer::take_call_log())
        if (call.method == "ResourceBarrier") barriers.push_back(call.detail);
    // A single UAV barrier remains, the one after the dispatch. With a writable image there would
    // also be the two transitions and a second UAV barrier.
    EXPECT_EQ(barriers, (std::vector<std::string>{"uav"}));
    r().present();
}

TEST_F(D3D12Programs, DispatchRefusesGraphicsAndUnknownPrograms) {
    uint32_t graphics = program(quad_vs, sampling_fs(1));
    // The three ids are a program of the wrong kind, the id that means none, and one that was
    // never handed out; all are refused with the same message.
    for (uint32_t id : {graphics, 0u, graphics + 50}) {
        // The message is cleared for each id, so a text left by the previous one cannot satisfy
        // the check.
        r().error_message.clear();
        EXPECT_FALSE(r().dispatch_compute(id, 1, 1, 1));
        EXPECT_EQ(r().error_message, "The shader is not a D3D12 compute program.");
    }
    // Setting a compute program's uniform leaves the current program alone.
    uint32_t cs = compute(image_cs);
    // For a graphics program a setter makes that program current, so a compute program is used
    // here to show the exception: the graphics program must remain the one that later draws use.
    ASSERT_TRUE(r().use_shader(graphics));
    EXPECT_TRUE(r().set_shader_float(cs, "level", 1.0f));
    EXPECT_EQ(r().current_program, graphics);
}

}  // namespace
