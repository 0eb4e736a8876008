// d3d12_batch_test.cpp: the Direct3D 12 2D batch through the layer's call log: decomposed runs,
// one draw per batch, splits on texture and topology (also while no frame is open), the depth
// format of the screen's pipelines, the clip scissor, the projection and blend tables, the full
// vertex ring, and the built-in HLSL files.
#include "d3d12_fixture.h"

#include "core/gl2d.h"

#include <functional>

namespace {

using tv::detail::PrimitiveType;
using tv::detail::Vertex2D;

// Tests start with 2D drawing begun at the window size, so they can submit at once. They read
// results from the call log, which is emptied by reading it; a test that needs only later calls
// takes the log first and drops it.
class D3D12Batch : public D3D12Test {
protected:
    void SetUp() override {
        D3D12Test::SetUp();
        ASSERT_TRUE(r().begin_2d(window_width, window_height)) << r().error_message;
        // Logging is switched on after begin_2d, which keeps the calls made while setting up out
        // of the first log a test takes.
        layer::set_call_log_enabled(true);
    }
    // Gives the arguments of the DrawInstanced calls since the last take: vertex count, instance
    // count, first vertex, first instance. Taking the log drops the other calls as well, so a test
    // that needs both draws and state calls must take the log itself.
    std::vector<std::string> draws() {
        std::vector<std::string> out;
        for (const auto& call : layer::take_call_log())
            if (call.method == "DrawInstanced") out.push_back(call.detail);
        return out;
    }
    uint32_t texture() {
        tv::detail::TextureDesc d;
        d.width = d.height = 2;
        uint32_t id = 0;
        // 2x2 texels at 4 bytes are 16 bytes, all opaque white.
        std::vector<uint8_t> pixels(16, 255);
        EXPECT_TRUE(r().create_texture(d, id));
        EXPECT_TRUE(r().upload_texture(id, 2, 2, pixels.data()));
        return id;
    }
};

// Fans and loops have no topology of their own here and are rewritten as lists. A fan of 4 becomes
// 2 triangles, 6 vertices; a loop of 3 becomes 3 separate lines, also 6 vertices; a fan of 2 holds
// no triangle and must give no draw at all.
TEST_F(D3D12Batch, RunsAreDecomposedAndDrawnOncePerBatch) {
    struct Case {
        const char* name;
        PrimitiveType type;
        int count;
        std::vector<std::string> expected;
    } cases[] = {
        {"fan of 4", PrimitiveType::TriangleFan, 4, {"6, 1, 0, 0"}},
        {"fan of 2", PrimitiveType::TriangleFan, 2, {}},
        {"loop of 3", PrimitiveType::LineLoop, 3, {"6, 1, 0, 0"}},
        {"one run of 70000", PrimitiveType::Triangles, 70000, {"70000, 1, 0, 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The vertices are all zero: only counts reach the log, so positions do not matter.
        std::vector<Vertex2D> v(static_cast<size_t>(c.count));
        r().submit_2d(c.type, v.data(), c.count, 0);
        r().flush_2d();
        // The first vertex is 0 even for later cases of the same frame, so a batch's place in the
        // vertex ring is not part of the draw arguments.
        EXPECT_EQ(draws(), c.expected);
    }
    r().present();
}

// A batch ends when the next run needs other state than the runs gathered so far. Equal state
// merges: 6 + 6 untextured vertices make the 12, and 6 + 3 textured ones make the 9.
TEST_F(D3D12Batch, TextureTopologyAndBlendChangesSplitBatches) {
    uint32_t a = texture();
    std::vector<Vertex2D> v(6);
    r().submit_2d(PrimitiveType::Triangles, v.data(), 6, 0);
    r().submit_2d(PrimitiveType::Triangles, v.data(), 6, 0);
    r().submit_2d(PrimitiveType::Triangles, v.data(), 6, a);
    r().set_blend_mode(tv::BlendMode::Alpha);  // unchanged: no split
    r().submit_2d(PrimitiveType::Triangles, v.data(), 3, a);
    // Blend mode and topology both change before the next run, yet this must cost one split and
    // leave no empty draw between them.
    r().set_blend_mode(tv::BlendMode::Additive);
    r().submit_2d(PrimitiveType::Lines, v.data(), 2, a);
    // The last batch has no later change to end it, so it is drawn only by this flush.
    r().flush_2d();
    EXPECT_EQ(draws(), (std::vector<std::string>{"12, 1, 0, 0", "9, 1, 0, 0", "2, 1, 0, 0"}));
    r().present();
}

// The front end begins 2D drawing before every quad: a begin of the same screen with nothing
// recorded in between keeps the batch, anything else ends it first.
TEST_F(D3D12Batch, BeginningTheSame2DScreenAgainKeepsTheBatch) {
    std::vector<Vertex2D> v(6);
    struct Case {
        const char* name;
        // Runs after the first quad is submitted and before 2D drawing is begun again, which is
        // the gap in which a batch may or may not survive.
        std::function<void()> between;
        std::vector<std::string> expected;
    } cases[] = {
        {"same screen", [] {}, {"12, 1, 0, 0"}},
        {"another size",
         [this] { r().begin_2d(window_width / 2, window_height); },
         {"6, 1, 0, 0", "6, 1, 0, 0"}},
        {"a clear in between",
         [this] { r().clear_frame(0, 0, 0, 1); },
         {"6, 1, 0, 0", "6, 1, 0, 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings the window size back for each case, so that what the case before left behind
        // cannot split this one.
        ASSERT_TRUE(r().begin_2d(window_width, window_height));
        r().submit_2d(PrimitiveType::Triangles, v.data(), 6, 0);
        c.between();
        ASSERT_TRUE(r().begin_2d(window_width, window_height));
        r().submit_2d(PrimitiveType::Triangles, v.data(), 6, 0);
        // Two merged quads show as one draw of 12 vertices, two separate ones as two draws of 6.
        // Either way the second quad is still waiting until this flush.
        r().flush_2d();
        EXPECT_EQ(draws(), c.expected);
    }
    r().present();
}

// The screen's 2D pipelines are built for its depth buffer, which they neither test nor write;
// a render target's, with a depth buffer or without, for none. Each draw passes the validator's
// check of its pipeline against what is bound.
TEST_F(D3D12Batch, OnlyTheScreensPipelinesCarryADepthFormat) {
    struct Case {
        const char* name;
        int kind;  // 0 the screen, 2 a 2D render target, 3 a 3D one
        DXGI_FORMAT depth;
    } cases[] = {
        {"screen", 0, DXGI_FORMAT_D32_FLOAT},
        {"2D render target", 2, DXGI_FORMAT_UNKNOWN},
        {"3D render target", 3, DXGI_FORMAT_UNKNOWN},
    };
    // Filled in the order of the cases, since the comparisons after the loop go by index: screen,
    // 2D target, 3D target.
    std::vector<ID3D12PipelineState*> used;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t texture = 0, framebuffer = 0;
        int samples = 1;
        if (c.kind == 2) {
            ASSERT_TRUE(r().create_render_target(8, 8, texture, framebuffer));
        } else if (c.kind == 3) {
            ASSERT_TRUE(r().create_render_target_3d(8, 8, samples, texture, framebuffer));
        }
        std::string error;
        // The screen case creates nothing and leaves framebuffer at 0, so drawing stays on the
        // screen that SetUp began.
        if (framebuffer) {
            ASSERT_TRUE(r().begin_render_target(framebuffer, 8, 8, error)) << error;
        }
        std::vector<Vertex2D> v(3);
        r().submit_2d(PrimitiveType::Triangles, v.data(), 3, 0);
        r().flush_2d();
        EXPECT_EQ(draws(), (std::vector<std::string>{"3, 1, 0, 0"}));
        // Asked for while the target is still bound: the same arguments give different pipelines
        // on the screen and in a target, so after end_render_target this would no longer be the
        // pipeline of the draw above.
        ID3D12PipelineState* pipeline =
            r().get_default_pipeline(tv::detail::Topology2D::Triangles, 0);
        ASSERT_NE(pipeline, nullptr);
        layer::PipelineDescription d;
        ASSERT_TRUE(layer::pipeline_description(pipeline, d));
        EXPECT_EQ(d.graphics.DSVFormat, c.depth);
        EXPECT_FALSE(d.graphics.DepthStencilState.DepthEnable);
        EXPECT_EQ(d.graphics.DepthStencilState.DepthWriteMask, D3D12_DEPTH_WRITE_MASK_ZERO);
        used.push_back(pipeline);
        if (framebuffer) {
            // The target is ended before it is destroyed, so it is not the one being drawn to when
            // it goes.
            ASSERT_TRUE(r().end_render_target(error)) << error;
            r().destroy_render_target(texture, framebuffer);
        }
    }
    // Comparing addresses shows whether a pipeline was shared. The screen needs its own because
    // Direct3D 12 fixes the depth format when the pipeline is built.
    EXPECT_NE(used[0], used[1]);
    EXPECT_EQ(used[1], used[2]);  // one sample and no depth format: the same build
    r().present();
}

TEST_F(D3D12Batch, RunsSubmittedOutsideAFrameKeepTheirOwnTextureAndTopology) {
    uint32_t a = texture();
    // Closes the frame that SetUp began; without this the runs below would be recorded into an
    // open frame and the test would prove nothing about the closed case.
    r().present();
    ASSERT_FALSE(r().context.frame_open);
    // Drops the calls of that first frame, so the counts below cover only the two late runs.
    layer::take_call_log();
    std::vector<Vertex2D> v(6);
    // The runs differ in texture and in topology. State looked up only when the frame finally
    // opens would give both of them the second run's.
    r().submit_2d(PrimitiveType::Triangles, v.data(), 6, a);
    r().submit_2d(PrimitiveType::Lines, v.data(), 4, 0);
    r().present();
    std::vector<std::string> topologies;
    auto log = layer::take_call_log();
    for (const auto& call : log)
        if (call.method == "IASetPrimitiveTopology") topologies.push_back(call.detail);
    EXPECT_EQ(count(log, "DrawInstanced"), 2);
    EXPECT_EQ(topologies, (std::vector<std::string>{"4", "2"}));  // triangle list, line list
}

// A full ring costs geometry but must not break the frame: the batch that does not fit is dropped
// with a message, and the ring is usable again after the next present.
TEST_F(D3D12Batch, FullVertexRingDropsTheBatchAndTheNextFrameStartsAtZero) {
    std::vector<Vertex2D> v(65536);
    for (int i = 0; i < 16; ++i) {
        // 65535 is a multiple of 3, so the run is 21845 whole triangles. Sixteen of them take
        // 1,048,560 vertices of the ring, and a seventeenth finds no room.
        r().submit_2d(PrimitiveType::Triangles, v.data(), 65535, 0);
        r().flush_2d();
    }
    // Reading the draws here also empties the log, so the check after the seventeenth run sees
    // that run alone.
    EXPECT_EQ(draws().size(), 16u);
    r().submit_2d(PrimitiveType::Triangles, v.data(), 65535, 0);
    r().flush_2d();
    EXPECT_TRUE(draws().empty());
    EXPECT_EQ(r().error_message,
              "D3D12 2D vertex buffer is full for this frame; some 2D geometry was dropped.");
    r().present();
    ASSERT_TRUE(r().begin_2d(window_width, window_height));
    r().submit_2d(PrimitiveType::Triangles, v.data(), 3, 0);
    r().flush_2d();
    // The counter is in vertices. A value of 3 shows that the new frame began at 0 and did not go
    // on from the full position.
    EXPECT_EQ(r().vertex_ring_2d_used, 3u);
    r().present();
}

// Past a full batch the frame so far goes to the queue while the next batch is built, as on
// Vulkan, on the screen and in a target. (The pixels across hand-overs are the shared batch
// suite's.)
TEST_F(D3D12Batch, DrawingPastAFullBatchHandsItToTheDevice) {
    // Two runs of 60000 do not share a batch. The second and third submissions each push out the
    // batch before them, and the third run is still being gathered when the log is read.
    const std::vector<Vertex2D> run(60000);
    struct Case {
        const char* name;
        bool target;
    };
    for (const Case c : {Case{"screen", false}, Case{"target", true}}) {
        SCOPED_TRACE(c.name);
        uint32_t texture = 0, framebuffer = 0;
        std::string error;
        if (c.target) {
            ASSERT_TRUE(r().create_render_target(32, 32, texture, framebuffer));
            ASSERT_TRUE(r().begin_render_target(framebuffer, 32, 32, error)) << error;
        }
        ASSERT_TRUE(r().begin_2d(32, 32));
        // Creating and beginning the target may have used the queue, so those calls are dropped
        // before the hand-overs are counted.
        layer::take_call_log();
        for (int i = 0; i < 3; ++i) r().submit_2d(PrimitiveType::Triangles, run.data(), 60000, 0);
        // Taken before any flush or present, since either would add the submission of the last
        // batch to the count.
        const std::vector<layer::CallRecord> log = layer::take_call_log();
        EXPECT_EQ(count(log, "ExecuteCommandLists"), 2) << "one for each batch that filled";
        EXPECT_EQ(count(log, "DrawInstanced"), 2);
        EXPECT_TRUE(r().error_message.empty()) << r().error_message;
        if (c.target) {
            ASSERT_TRUE(r().end_render_target(error)) << error;
        }
        r().present();
        // Destroyed only after present, when the frame that drew into the target has been handed
        // over.
        if (c.target) r().destroy_render_target(texture, framebuffer);
    }
}

// Left and top round down, right and bottom round up, so a partly covered pixel stays visible:
// 10.2 + 5.5 = 15.7 becomes 16 and 20.7 + 5.5 = 26.2 becomes 27. A clip beyond the viewport keeps
// an ordered rectangle of no width, 64 to 64, which draws nothing.
TEST_F(D3D12Batch, ClipRectanglesBecomeScissors) {
    struct Case {
        const char* name;
        tv::detail::ClipRect2D clip;
        D3D12_RECT expected;
    } cases[] = {
        {"fractions round outwards", {true, 10.2f, 20.7f, 5.5f, 5.5f}, {10, 20, 16, 27}},
        {"right of the viewport", {true, 100, 10, 20, 5}, {64, 10, 64, 15}},
        {"clamped to the viewport", {true, -5, -5, 200, 200}, {0, 0, 64, 48}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        D3D12_RECT s = tv::detail::d3d12_clip_scissor(c.clip, 0, 0, 64, 48, 64, 48);
        EXPECT_EQ(s.left, c.expected.left);
        EXPECT_EQ(s.top, c.expected.top);
        EXPECT_EQ(s.right, c.expected.right);
        EXPECT_EQ(s.bottom, c.expected.bottom);
    }
    r().set_clip_rect_2d({true, 10.2f, 20.7f, 5.5f, 5.5f});
    std::vector<Vertex2D> v(3);
    r().submit_2d(PrimitiveType::Triangles, v.data(), 3, 0);
    r().flush_2d();
    // The scissor may be set more than once in a frame, so it is enough that one call carries the
    // single rectangle worked out above.
    bool scissor = false;
    for (const auto& call : layer::take_call_log())
        scissor |= call.method == "RSSetScissorRects" && call.detail == "1: 10, 20, 16, 27";
    EXPECT_TRUE(scissor);
    r().present();
}

// Modes map to an index and the index to a blend description. Alpha with premultiplied colour
// shares index 1 with the Premultiplied mode, and a value outside the enum falls back to index 0,
// plain alpha.
TEST(D3D12BatchTables, BlendStates) {
    struct Case {
        tv::BlendMode mode;
        bool premultiplied;
        int index;
        D3D12_BLEND src, dest, dest_alpha;
    } cases[] = {
        {tv::BlendMode::Alpha, false, 0, D3D12_BLEND_SRC_ALPHA, D3D12_BLEND_INV_SRC_ALPHA,
         D3D12_BLEND_INV_SRC_ALPHA},
        {tv::BlendMode::Alpha, true, 1, D3D12_BLEND_ONE, D3D12_BLEND_INV_SRC_ALPHA,
         D3D12_BLEND_INV_SRC_ALPHA},
        {tv::BlendMode::Premultiplied, false, 1, D3D12_BLEND_ONE, D3D12_BLEND_INV_SRC_ALPHA,
         D3D12_BLEND_INV_SRC_ALPHA},
        {tv::BlendMode::Additive, false, 2, D3D12_BLEND_ONE, D3D12_BLEND_ONE, D3D12_BLEND_ONE},
        {tv::BlendMode::Multiply, false, 3, D3D12_BLEND_DEST_COLOR, D3D12_BLEND_INV_SRC_ALPHA,
         D3D12_BLEND_INV_SRC_ALPHA},
        {tv::BlendMode::Screen, false, 4, D3D12_BLEND_ONE, D3D12_BLEND_INV_SRC_COLOR,
         D3D12_BLEND_INV_SRC_ALPHA},
        {static_cast<tv::BlendMode>(9), false, 0, D3D12_BLEND_SRC_ALPHA, D3D12_BLEND_INV_SRC_ALPHA,
         D3D12_BLEND_INV_SRC_ALPHA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        int index = tv::detail::d3d12_blend_index(c.mode, c.premultiplied);
        EXPECT_EQ(index, c.index);
        D3D12_RENDER_TARGET_BLEND_DESC d = tv::detail::d3d12_blend_desc(index);
        EXPECT_EQ(d.SrcBlend, c.src);
        EXPECT_EQ(d.DestBlend, c.dest);
        EXPECT_EQ(d.DestBlendAlpha, c.dest_alpha);
        // Source alpha is taken whole in all the modes. Scaling it by itself would leave a target
        // too transparent: 0.5 drawn over 0.5 should give 0.5 + 0.5 * 0.5 = 0.75.
        EXPECT_EQ(d.SrcBlendAlpha, D3D12_BLEND_ONE);
    }
}

TEST_F(D3D12Batch, TextureDrawnThenDestroyedOutlivesTheFrameUnderTheRetiredBytesLimit) {
    uint32_t a = texture();
    std::vector<Vertex2D> v(3);
    r().submit_2d(PrimitiveType::Triangles, v.data(), 3, a);
    r().flush_2d();
    // The recorded draw still refers to the texture, so destroying it may only retire it until the
    // GPU has passed that draw.
    r().destroy_texture(a);
    // Over 256 MiB retired in the same frame forces a wait; the frame's draw must run first.
    for (int i = 0; i < 3; ++i) {
        // The buffer really holds 256 bytes; its size is overstated when it is retired, which
        // reaches the limit without allocating hundreds of megabytes.
        ID3D12Resource* filler = nullptr;
        D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_UPLOAD, D3D12_CPU_PAGE_PROPERTY_UNKNOWN,
                                   D3D12_MEMORY_POOL_UNKNOWN, 1, 1};
        D3D12_RESOURCE_DESC d{};
        d.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
        d.Width = 256;
        d.Height = 1;
        d.DepthOrArraySize = 1;
        d.MipLevels = 1;
        d.SampleDesc = {1, 0};
        d.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
        ASSERT_EQ(r().context.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &d,
                                                              D3D12_RESOURCE_STATE_GENERIC_READ,
                                                              nullptr, IID_PPV_ARGS(&filler)),
                  S_OK);
        // Two fillers count as 200 MiB and stay under the limit; the third makes 300 MiB and goes
        // past it. The test does not release the filler afterwards, as the renderer holds it from
        // here.
        r().retire_object(filler, 100ull << 20);
    }
    // Recording has to go on after the forced wait, so one more run is drawn in the same frame.
    r().submit_2d(PrimitiveType::Triangles, v.data(), 3, 0);
    r().present();
    // No report from the layer means that no draw ran against an object already released.
    EXPECT_TRUE(take_reports().empty());
}

TEST(D3D12ShaderFiles, ShippedFilesCompileAndErrorsComeBack) {
    struct Case {
        const char* file;
        const char* profile;
        // Extra compile flags passed through for the file; only the sky pixel shader asks for one,
        // which turns optimisation off.
        UINT flags;
    } cases[] = {
        {"default_2d.vert.hlsl", "vs_5_0", 0},
        {"default_2d.frag.hlsl", "ps_5_0", 0},
        {"mesh3d.vert.hlsl", "vs_5_0", 0},
        {"mesh3d_instanced.vert.hlsl", "vs_5_0", 0},
        {"mesh3d.frag.hlsl", "ps_5_0", 0},
        {"sky.vert.hlsl", "vs_5_0", 0},
        {"sky.frag.hlsl", "ps_5_0", D3DCOMPILE_OPTIMIZATION_LEVEL0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string text, error;
        ASSERT_TRUE(tv::detail::d3d12_load_shader(c.file, text, error)) << error;
        ASSERT_FALSE(text.empty());
        ID3DBlob* code = nullptr;
        ASSERT_TRUE(tv::detail::d3d12_compile_shader(text, c.profile, &code, error, c.flags))
            << error;
        EXPECT_GT(code->GetBufferSize(), 0u);
        // A successful compile hands the blob to the caller, who has to release it.
        code->Release();
    }
    std::string text, error;
    EXPECT_FALSE(tv::detail::d3d12_load_shader("no_such_file.hlsl", text, error));
    EXPECT_TRUE(text.empty());
    EXPECT_NE(error.find("no_such_file.hlsl: no such file or directory"), std::string::npos)
        << error;
    ID3DBlob* code = nullptr;
    // The source uses an undeclared name, so the compiler's own message should come back with that
    // name in it, and the blob pointer must stay null.
    EXPECT_FALSE(tv::detail::d3d12_compile_shader("float4 main() : SV_Target { return oops; }",
                                                  "ps_5_0", &code, error));
    EXPECT_EQ(code, nullptr);
    EXPECT_NE(error.find("oops"), std::string::npos) << error;
}

TEST_F(D3D12Test, MissingCompilerOutputGivesTheBuiltInShaderMessage) {
    // The source below is valid, so the failure comes from this injection alone. It brings no
    // compiler text, and the caller gets the fixed message instead of an empty one.
    layer::inject_failure("D3DCompile", 1, E_FAIL);
    ID3DBlob* code = nullptr;
    std::string error;
    EXPECT_FALSE(tv::detail::d3d12_compile_shader("float4 main() : SV_Target { return 1; }",
                                                  "ps_5_0", &code, error));
    EXPECT_EQ(error, "Unable to compile the D3D12 built-in shader.");
}

}  // namespace
