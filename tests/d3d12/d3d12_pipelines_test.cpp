// d3d12_pipelines_test.cpp: the built-in 3D shaders, root signatures and pipeline states of the
// Direct3D 12 renderer: warm-up counts and sample buckets, the cache, the states each key
// makes, and the layer's check that every register the shaders use is in the root signature.
#include "d3d12_fixture.h"

#include "backends/d3d12/platform/layer_testing.h"
#include "core/shader_paths.h"

#include <cstring>
#include <filesystem>

namespace {

using tv::detail::d3d12_mesh_pipeline_index;
using tv::detail::MeshDrawParams;

// Reads a pipeline state back through the layer's testing interface. A failed lookup is recorded
// as a non-fatal failure and the default description is returned, so the caller's own comparisons
// still run and may fail as well.
layer::PipelineDescription impl(ID3D12PipelineState* pipeline) {
    layer::PipelineDescription d;
    EXPECT_TRUE(layer::pipeline_description(pipeline, d)) << "not a pipeline state of the layer";
    return d;
}
// Returns a copy of the graphics part, because the description it comes from is a temporary. A
// caller may bind the result to a const reference, which keeps the copy alive for the scope.
D3D12_GRAPHICS_PIPELINE_STATE_DESC desc_of(ID3D12PipelineState* pipeline) {
    return impl(pipeline).graphics;
}

// The fixture adds one count to the shared one. It only looks into the renderer's tables and never
// asks for a pipeline, so checking a bucket does not fill it.
class D3D12Pipelines : public D3D12Test {
protected:
    // How many of the nine solid states of a table exist at a sample count.
    int filled(bool instanced, int samples) {
        // The table is picked by the instanced flag, then the slot by cull mode, sample count and
        // blend mode. The last argument leaves wireframe off, so the count runs from 0 to 3 x 3 =
        // 9.
        int n = 0;
        for (uint32_t blend = 0; blend < 3; ++blend)
            for (uint64_t cull = 0; cull < 3; ++cull)
                n += r().mesh_pipelines[instanced][d3d12_mesh_pipeline_index(cull, samples, blend,
                                                                             false)] != nullptr;
        return n;
    }
};

// The warm-up has to cover every solid state that plain draws ask for later. The creation counter
// is the witness: it must stand still through the draws and move only for a state outside the
// warmed-up set.
TEST_F(D3D12Pipelines, WarmUpCreatesTheCommonStatesOnceAndDrawsAddNone) {
    // The supported counts are set before the warm-up, which picks its sample count from them;
    // with 4 in the list the request for 4 is met exactly.
    layer::set_supported_sample_counts({1, 2, 4, 8});
    EXPECT_EQ(r().pipelines_created(), 0u);
    r().warm_up_pipelines(4);
    // The three 2D states of the batch, 18 mesh states and the sky.
    EXPECT_EQ(r().pipelines_created(), 3u + 18u + 1u);
    // Nine plain and nine instanced states make up the 18 mesh states counted above. The sky has a
    // single state per bucket, and index 2 is the bucket for 4 to 7 samples.
    EXPECT_EQ(filled(false, 4), 9);
    EXPECT_EQ(filled(true, 4), 9);
    EXPECT_NE(r().sky_pipelines[2], nullptr);
    // A second warm-up at the same count finds each state in its slot and creates nothing.
    r().warm_up_pipelines(4);
    EXPECT_EQ(r().pipelines_created(), 22u);

    // The draws must land in the bucket that was warmed up, so the test insists that the count is
    // still 4 once the target exists. With another count they would create states of their own and
    // the totals below would not hold.
    int samples = 4;
    uint32_t texture = 0, target = 0;
    ASSERT_TRUE(r().create_render_target_3d(32, 32, samples, texture, target));
    ASSERT_EQ(samples, 4);
    std::string error;
    ASSERT_TRUE(r().begin_render_target(target, 32, 32, error)) << error;
    tv::Vertex3D v[3];
    uint32_t idx[3] = {0, 1, 2}, mesh = 0;
    ASSERT_TRUE(r().create_mesh(v, 3, idx, 3, mesh));
    uint32_t instances = 0;
    ASSERT_TRUE(r().create_instance_buffer(1, instances));
    MeshDrawParams params{};
    // Three blend modes by three cull modes, each drawn plain and instanced, reach all 18 mesh
    // states; the sky draw after the loop uses the remaining one.
    for (int blend = 0; blend < 3; ++blend)
        for (int cull = 0; cull < 3; ++cull) {
            params.blend = blend;
            params.cull = cull;
            ASSERT_TRUE(r().draw_mesh(mesh, params)) << r().error_message;
            ASSERT_TRUE(r().draw_mesh_instanced(mesh, params, instances, 1)) << r().error_message;
        }
    ASSERT_TRUE(r().draw_sky(tv::detail::SkyDrawParams{}));
    EXPECT_EQ(r().pipelines_created(), 22u);
    // Wireframe states are left out of the warm-up. The parameters still hold blend 2 and cull 2
    // from the loop, so the first wireframe draw adds one state, 22 to 23, and the second finds
    // it.
    params.style = 2;  // wireframe
    ASSERT_TRUE(r().draw_mesh(mesh, params));
    EXPECT_EQ(r().pipelines_created(), 23u);
    ASSERT_TRUE(r().draw_mesh(mesh, params));
    EXPECT_EQ(r().pipelines_created(), 23u);
    r().present();
}

// The count used is the largest that does not exceed the request and that both the colour and the
// depth format support. For 16 samples with depth limited to 1, 2 and 4 that is 4, although colour
// would allow 8; a request for 0 gives 1.
TEST_F(D3D12Pipelines, WarmUpTakesTheLargestSupportedSampleCount) {
    struct Case {
        const char* name;
        int requested;
        std::vector<UINT> depth_counts;  // of D32_FLOAT; R8G8B8A8 has 1, 2, 4 and 8
        int used;
    } cases[] = {
        {"3 samples", 3, {1, 2, 4, 8}, 2},
        {"16 samples", 16, {1, 2, 4, 8}, 8},
        {"no 8-sample depth", 16, {1, 2, 4}, 4},
        {"none", 0, {1, 2, 4, 8}, 1},
    };
    // This sets the counts for the formats in general. The loop then overrides the depth format
    // alone, so the two formats can disagree.
    layer::set_supported_sample_counts({1, 2, 4, 8});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        layer::set_supported_sample_counts(DXGI_FORMAT_D32_FLOAT, c.depth_counts);
        // Buckets are 1 sample, 2 to 3, 4 to 7, and 8 or more. A used count of 4 gives bucket 2
        // and a count of 8 gives bucket 3.
        const int bucket = c.used <= 1 ? 0 : c.used <= 3 ? 1 : c.used <= 7 ? 2 : 3;
        // The renderer is shared by the cases, so each case needs a bucket no earlier one filled.
        // The used counts 2, 8, 4 and 1 fall into four different buckets; a new case that repeats
        // one would fail here.
        ASSERT_EQ(filled(false, c.used), 0);
        r().warm_up_pipelines(c.requested);
        EXPECT_EQ(filled(false, c.used), 9);
        EXPECT_EQ(filled(true, c.used), 9);
        EXPECT_NE(r().sky_pipelines[bucket], nullptr);
        // The state carries the count that was chosen and not the one requested: for the request
        // of 3 samples it must say 2.
        EXPECT_EQ(desc_of(r().sky_pipelines[bucket]).SampleDesc.Count, static_cast<UINT>(c.used));
    }
}

// Each key is turned into a pipeline and its description is read back from the layer, which checks
// what reached the API and not what the renderer meant to send.
TEST_F(D3D12Pipelines, EachKeyMakesItsStates) {
    // No warm-up runs in this test, so the shaders and root signatures are set up by hand before
    // any pipeline is requested.
    ASSERT_TRUE(r().initialise_mesh_pipeline()) << r().error_message;
    ASSERT_TRUE(r().initialise_sky_pipeline()) << r().error_message;
    // Each row pairs a key with the states it must give. The destination factor is compared only
    // where blending is on, so its value in the first row has no effect.
    struct Case {
        uint64_t cull;
        uint32_t blend;
        bool wireframe;
        D3D12_CULL_MODE cull_mode;
        bool blending;
        D3D12_BLEND dest;
        D3D12_DEPTH_WRITE_MASK depth_writes;
    } cases[] = {
        {0, 0, false, D3D12_CULL_MODE_BACK, false, D3D12_BLEND_INV_SRC_ALPHA,
         D3D12_DEPTH_WRITE_MASK_ALL},
        {1, 1, false, D3D12_CULL_MODE_FRONT, true, D3D12_BLEND_INV_SRC_ALPHA,
         D3D12_DEPTH_WRITE_MASK_ZERO},
        {2, 2, true, D3D12_CULL_MODE_NONE, true, D3D12_BLEND_ONE, D3D12_DEPTH_WRITE_MASK_ZERO},
    };
    for (const Case& c : cases) {
        for (bool instanced : {false, true}) {
            SCOPED_TRACE(std::to_string(c.blend) + (instanced ? " instanced" : ""));
            ID3D12PipelineState* p =
                r().get_mesh_pipeline(c.cull, 4, instanced, c.blend, c.wireframe);
            ASSERT_NE(p, nullptr) << r().error_message;
            // A request for 5 samples must return the very pipeline made for 4, because both fall
            // into the 4 to 7 bucket.
            EXPECT_EQ(r().get_mesh_pipeline(c.cull, 5, instanced, c.blend, c.wireframe), p);
            const auto& d = desc_of(p);
            EXPECT_EQ(d.RasterizerState.CullMode, c.cull_mode);
            EXPECT_EQ(d.RasterizerState.FillMode,
                      c.wireframe ? D3D12_FILL_MODE_WIREFRAME : D3D12_FILL_MODE_SOLID);
            EXPECT_TRUE(d.RasterizerState.FrontCounterClockwise);
            EXPECT_EQ(static_cast<bool>(d.BlendState.RenderTarget[0].BlendEnable), c.blending);
            if (c.blending) {
                EXPECT_EQ(d.BlendState.RenderTarget[0].SrcBlend, D3D12_BLEND_SRC_ALPHA);
                EXPECT_EQ(d.BlendState.RenderTarget[0].DestBlend, c.dest);
            }
            // Depth is tested in every mode, but only the opaque one writes it. A blended surface
            // that wrote depth would hide whatever is drawn behind it afterwards.
            EXPECT_TRUE(d.DepthStencilState.DepthEnable);
            EXPECT_EQ(d.DepthStencilState.DepthFunc, D3D12_COMPARISON_FUNC_LESS);
            EXPECT_EQ(d.DepthStencilState.DepthWriteMask, c.depth_writes);
            // The instanced layout holds five elements more than the plain one, so a pipeline made
            // with the wrong layout shows up here.
            EXPECT_EQ(impl(p).input_layout.size(), instanced ? 10u : 5u);
            EXPECT_EQ(d.DSVFormat, DXGI_FORMAT_D32_FLOAT);
            EXPECT_EQ(d.SampleDesc.Count, 4u);
        }
    }
    // Cull and blend modes run from 0 to 2. A value of 3 must be refused with null, since it would
    // otherwise lead to a slot that belongs to another key or to none.
    EXPECT_EQ(r().get_mesh_pipeline(3, 1, false, 0, false), nullptr);
    EXPECT_EQ(r().get_mesh_pipeline(0, 1, false, 3, false), nullptr);
    ID3D12PipelineState* sky = r().get_sky_pipeline(1);
    ASSERT_NE(sky, nullptr);
    // With LESS_EQUAL a sky pixel passes where its depth equals the stored one, which LESS would
    // reject. It writes no depth, and its input layout is empty because the vertex stage takes no
    // vertex data.
    EXPECT_EQ(desc_of(sky).DepthStencilState.DepthFunc, D3D12_COMPARISON_FUNC_LESS_EQUAL);
    EXPECT_EQ(desc_of(sky).DepthStencilState.DepthWriteMask, D3D12_DEPTH_WRITE_MASK_ZERO);
    EXPECT_TRUE(impl(sky).input_layout.empty());
}

// The pixel stage is built per set of features a draw uses: a set's first draw compiles it and
// makes one state, later draws of that set (plain or instanced) reuse them, and a plain draw
// keeps to the warmed-up states. The white texture and one-texel normal maps need no sample.
TEST_F(D3D12Pipelines, EachFeatureSetGetsItsPixelStageAndStatesOnFirstUse) {
    // The plain states for one sample exist before the first case, so a plain draw in the table
    // must add nothing.
    r().warm_up_pipelines(1);
    ASSERT_EQ(r().pipelines_created(), 22u);
    int samples = 1;
    uint32_t target_texture = 0, target = 0;
    ASSERT_TRUE(r().create_render_target_3d(32, 32, samples, target_texture, target));
    std::string error;
    ASSERT_TRUE(r().begin_render_target(target, 32, 32, error)) << error;
    tv::Vertex3D v[3];
    uint32_t idx[3] = {0, 1, 2}, mesh = 0, instances = 0;
    ASSERT_TRUE(r().create_mesh(v, 3, idx, 3, mesh));
    ASSERT_TRUE(r().create_instance_buffer(1, instances));
    // Makes a square RGBA texture of the given size with every byte at 200. The size is what
    // matters here: a normal map of one texel counts as none, one of 2 x 2 does not.
    auto texture = [&](int size) {
        tv::detail::TextureDesc desc;
        desc.width = desc.height = size;
        uint32_t id = 0;
        const std::vector<uint8_t> pixels(size * size * 4, 200);
        EXPECT_TRUE(r().create_texture(desc, id));
        EXPECT_TRUE(r().upload_texture(id, size, size, pixels.data()));
        return id;
    };
    const uint32_t one_texel = texture(1), four_texels = texture(2);

    // The rows depend on their order, as states and feature sets add up. Fog builds a pixel stage
    // and one state, fog again nothing, and fog instanced one more state with the same pixel
    // stage, so the number of sets stays at 1.
    struct Case {
        const char* name;
        void (*set)(MeshDrawParams&, uint32_t one_texel, uint32_t four_texels);
        bool instanced;
        uint64_t new_states;
        size_t variants;  // feature sets other than none built so far
    } cases[] = {
        {"plain", [](MeshDrawParams&, uint32_t, uint32_t) {}, false, 0, 0},
        {"one-texel normal map",
         [](MeshDrawParams& p, uint32_t one, uint32_t) { p.normal_map = one; }, false, 0, 0},
        {"fog", [](MeshDrawParams& p, uint32_t, uint32_t) { p.fog_beta[1] = 0.1f; }, false, 1, 1},
        {"fog again", [](MeshDrawParams& p, uint32_t, uint32_t) { p.fog_beta[1] = 0.1f; }, false, 0,
         1},
        {"fog, instanced", [](MeshDrawParams& p, uint32_t, uint32_t) { p.fog_beta[1] = 0.1f; },
         true, 1, 1},
        {"normal map of four texels",
         [](MeshDrawParams& p, uint32_t, uint32_t four) { p.normal_map = four; }, false, 1, 2},
        {"one-texel albedo texture",
         [](MeshDrawParams& p, uint32_t one, uint32_t) { p.texture = one; }, false, 1, 3},
        {"plain, instanced", [](MeshDrawParams&, uint32_t, uint32_t) {}, true, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshDrawParams params{};
        c.set(params, one_texel, four_texels);
        // The counter is compared with its value just before the draw, so a row states only what
        // its own draw adds.
        const uint64_t before = r().pipelines_created();
        ASSERT_TRUE(c.instanced ? r().draw_mesh_instanced(mesh, params, instances, 1)
                                : r().draw_mesh(mesh, params))
            << r().error_message;
        EXPECT_EQ(r().pipelines_created() - before, c.new_states);
        EXPECT_EQ(r().mesh_variants.size(), c.variants);
    }
    r().present();
}

// The feature word is computed from the draw parameters and two texture flags alone, with no
// pipeline built, so each row can check a single condition.
TEST_F(D3D12Pipelines, FeaturesFollowTheTestsThePixelStageMakes) {
    using tv::detail::d3d12_mesh_features;
    // The bits are written out here and not taken from the renderer, so a renumbering there makes
    // this test fail. Each is a power of two, which lets a row combine them with an or.
    enum : uint32_t {
        texture = 1,
        cutoff = 2,
        caster = 4,
        shadow = 8,
        pbr = 16,
        locals = 32,
        local_shadows = 64,
        fog = 128,
        normal_style = 256,
        normal_map = 512,
    };
    struct Case {
        const char* name;
        void (*set)(MeshDrawParams&);
        bool textured, normal_mapped;
        uint32_t features;
    } cases[] = {
        {"none", [](MeshDrawParams&) {}, false, false, 0},
        {"textured and normal-mapped", [](MeshDrawParams&) {}, true, true, texture | normal_map},
        {"alpha cut-off", [](MeshDrawParams& p) { p.light_colour[3] = 0.5f; }, false, false,
         cutoff},
        {"shadow caster", [](MeshDrawParams& p) { p.shadow[0] = 2.0f; }, false, false,
         caster | shadow},
        {"shadow receiver", [](MeshDrawParams& p) { p.shadow[0] = 1.0f; }, false, false, shadow},
        {"PBR", [](MeshDrawParams& p) { p.pbr[0] = 1.0f; }, false, false, pbr},
        // The shader truncates the count: below one light there is none.
        {"0.9 local lights", [](MeshDrawParams& p) { p.camera_position[3] = 0.9f; }, false, false,
         0},
        {"local shadows without local lights", [](MeshDrawParams& p) { p.shadow[3] = 1.0f; }, false,
         false, 0},
        {"shadowed local lights",
         [](MeshDrawParams& p) {
             // Both fields are needed: the shadow flag on its own gives no feature, as the row
             // above shows, and the light count on its own would give the lights without shadows.
             p.camera_position[3] = 2.0f;
             p.shadow[3] = 1.0f;
         },
         false, false, locals | local_shadows},
        {"fog", [](MeshDrawParams& p) { p.fog_beta[2] = 0.01f; }, false, false, fog},
        {"normals style", [](MeshDrawParams& p) { p.style = 1; }, false, false, normal_style},
        {"wireframe style", [](MeshDrawParams& p) { p.style = 2; }, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshDrawParams params{};
        c.set(params);
        EXPECT_EQ(d3d12_mesh_features(params, c.textured, c.normal_mapped), c.features);
    }
}

// A feature set whose pixel stage fails to compile fails its draw and keeps nothing, so the
// next draw of that set compiles it again.
TEST_F(D3D12Pipelines, AFailedFeatureBuildIsRetriedOnTheNextRequest) {
    // Initialisation comes before the injected failure, so that the failure falls on the compile
    // of the fog stage.
    ASSERT_TRUE(r().initialise_mesh_pipeline()) << r().error_message;
    const uint32_t fog = 128;
    layer::inject_failure("D3DCompile", 1, E_FAIL);
    EXPECT_EQ(r().get_mesh_pipeline(0, 1, false, 0, false, fog), nullptr);
    // The compiler gave no log: its own text, after the file it failed on.
    const std::filesystem::path file = "d3d/mesh3d.frag.hlsl";
    EXPECT_EQ(r().error_message, "Unable to compile " +
                                     (tv::detail::find_shader_root(file) / file).string() +
                                     ": Unable to compile the D3D12 built-in shader.");
    // A failed set must leave no entry behind, or the next request would find it and never compile
    // again.
    EXPECT_TRUE(r().mesh_variants.empty());
    const uint64_t before = r().pipelines_created();
    ID3D12PipelineState* pipeline = r().get_mesh_pipeline(0, 1, false, 0, false, fog);
    ASSERT_NE(pipeline, nullptr) << r().error_message;
    // The plain request makes a state of its own, different from the fog one. Together they
    // account for the two creations counted next, and the last request for fog gets the stored
    // pipeline back.
    EXPECT_NE(pipeline, r().get_mesh_pipeline(0, 1, false, 0, false));
    EXPECT_EQ(r().pipelines_created(), before + 2);
    EXPECT_EQ(r().get_mesh_pipeline(0, 1, false, 0, false, fog), pipeline);
}

TEST_F(D3D12Pipelines, AFailedCreationIsRetriedOnTheNextRequest) {
    ASSERT_TRUE(r().initialise_mesh_pipeline());
    // One creation call fails and the next goes through. The failed attempt leaves the slot empty
    // and is not counted, so two requests raise the counter by one.
    layer::inject_failure("CreateGraphicsPipelineState", 1, E_OUTOFMEMORY);
    const uint64_t before = r().pipelines_created();
    EXPECT_EQ(r().get_mesh_pipeline(0, 1, false, 0, false), nullptr);
    EXPECT_EQ(r().error_message, "Unable to create the D3D12 mesh pipeline state.");
    EXPECT_NE(r().get_mesh_pipeline(0, 1, false, 0, false), nullptr);
    EXPECT_EQ(r().pipelines_created(), before + 1);
}

TEST_F(D3D12Pipelines, RootSignatureCreationFailuresAreRetried) {
    layer::inject_failure("CreateRootSignature", 1, E_FAIL);
    EXPECT_FALSE(r().initialise_mesh_pipeline());
    EXPECT_EQ(r().error_message, "Unable to create the D3D12 mesh root signature.");
    // A failed initialisation leaves the vertex shader null, so the next call starts over instead
    // of taking the set-up for finished.
    EXPECT_EQ(r().mesh_vertex_shader, nullptr);
    EXPECT_TRUE(r().initialise_mesh_pipeline());
    // The second failure is injected only after the mesh set-up has succeeded, so that it hits the
    // sky's root signature.
    layer::inject_failure("CreateRootSignature", 1, E_FAIL);
    EXPECT_FALSE(r().initialise_sky_pipeline());
    EXPECT_EQ(r().error_message, "Unable to create the D3D12 sky root signature.");
    EXPECT_TRUE(r().initialise_sky_pipeline());
}

// The layer refuses a state whose shaders use a register the root signature does not hold: the
// built-in shaders pass, a pixel shader reading t5 does not.
TEST_F(D3D12Pipelines, TheRootSignaturesCoverEveryRegisterTheShadersUse) {
    r().warm_up_pipelines(1);
    ASSERT_EQ(r().pipelines_created(), 22u);
    for (ID3DBlob* blob : {r().mesh_vertex_shader, r().mesh_instanced_vertex_shader,
                           r().mesh_pixel_shader, r().sky_pixel_shader}) {
        layer::ShaderReflection reflection;
        ASSERT_TRUE(
            layer::reflect_shader(blob->GetBufferPointer(), blob->GetBufferSize(), reflection));
        // A shader reflected without bindings would make the register check pass with nothing to
        // compare, so each must list at least one.
        EXPECT_FALSE(reflection.bindings.empty());
    }
    const char* stray = "Texture2D extra : register(t5);\n"
                        "SamplerState s : register(s0);\n"
                        "float4 main(float4 p : SV_Position) : SV_Target {\n"
                        "    return extra.Sample(s, p.xy);\n"
                        "}\n";
    ID3DBlob* ps = nullptr;
    std::string error;
    ASSERT_TRUE(tv::detail::d3d12_compile_shader(stray, "ps_5_0", &ps, error)) << error;
    // The renderer's own blob is set aside and put back before the stray one is released, so the
    // renderer is never left holding a released shader.
    ID3DBlob* keep = r().mesh_pixel_shader;
    r().mesh_pixel_shader = ps;
    // The request is for 2 samples because the warm-up filled the 1-sample slot; a request for 1
    // would return the stored pipeline and never reach the layer's check.
    EXPECT_EQ(r().get_mesh_pipeline(0, 2, false, 0, false), nullptr);
    r().mesh_pixel_shader = keep;
    ps->Release();
    auto reports = take_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("t5"), std::string::npos) << reports[0];
}

}  // namespace
