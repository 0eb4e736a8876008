// d3d12_renderer_pipelines.cpp: the Direct3D 12 renderer's built-in 3D shaders, their two root
// signatures and the cached mesh and sky pipeline states.
#include "backends/d3d12/d3d12_renderer.h"
#include "core/blending.h"
#include "fx3d/surface3d_features.h"

#include <iterator>
#include <vector>

namespace tv::detail {

namespace {

// The features of mesh3d.frag.hlsl, each a macro; the bit of each is its place in the list.
constexpr const char* mesh_features[] = {
    "HAS_TEXTURE",      "HAS_ALPHA_CUTOFF", "HAS_SHADOW_CASTER", "HAS_SHADOW",
    "HAS_PBR",          "HAS_LOCAL_LIGHTS", "HAS_LOCAL_SHADOWS", "HAS_FOG",
    "HAS_NORMAL_STYLE", "HAS_NORMAL_MAP",
};

// Compiles the mesh pixel stage with SPECIALISED and the macros of `features`.
bool compile_mesh_pixel_stage(const std::string& text, uint32_t features, ID3DBlob** out,
                              std::string& error) {
    const char* file = "mesh3d.frag.hlsl";
    std::vector<D3D_SHADER_MACRO> macros{{"SPECIALISED", "1"}};
    // Features 5, binary 101, adds HAS_TEXTURE and HAS_SHADOW_CASTER. Reordering the list would
    // change which code each bit turns on.
    for (size_t i = 0; i < std::size(mesh_features); ++i)
        if (features & (1u << i)) macros.push_back({mesh_features[i], "1"});
    // The compiler finds the end of the macro array by this null entry.
    macros.push_back({nullptr, nullptr});
    return d3d12_compile_shader(text, "ps_5_0", out, error, 0, macros.data(), file);
}

// Serialises and creates a root signature; the error text as the layer or the message gives it.
bool build_root_signature(ID3D12Device* device, const D3D12_ROOT_SIGNATURE_DESC& desc,
                          const char* serialise_failed, const char* create_failed,
                          ID3D12RootSignature** out, std::string& error) {
    *out = nullptr;
    ID3DBlob* serialised = nullptr;
    ID3DBlob* errors = nullptr;
    if (FAILED(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &serialised,
                                           &errors))) {
        // The blob's length can include its terminating zero, which is trimmed below so that the
        // message can be joined to other text.
        error = errors ? std::string(static_cast<const char*>(errors->GetBufferPointer()),
                                     errors->GetBufferSize())
                       : serialise_failed;
        while (!error.empty() && error.back() == '\0') error.pop_back();
        release(errors);
        release(serialised);
        return false;
    }
    release(errors);
    // The result is kept rather than tested at once, so the serialised blob is released on both
    // paths.
    HRESULT hr = device->CreateRootSignature(0, serialised->GetBufferPointer(),
                                             serialised->GetBufferSize(), IID_PPV_ARGS(out));
    serialised->Release();
    if (FAILED(hr)) {
        *out = nullptr;
        error = create_failed;
        return false;
    }
    return true;
}

// Only points into the blob: the blob must live until the pipeline state has been created.
D3D12_SHADER_BYTECODE bytecode(ID3DBlob* blob) {
    return {blob->GetBufferPointer(), blob->GetBufferSize()};
}

// What the mesh and sky pipeline states share: solid fill with depth clip, a depth test with the
// given function and writes, one RGBA8 target written in every channel over a D32 depth buffer,
// the requested sample count. Blending starts disabled and culling off.
D3D12_GRAPHICS_PIPELINE_STATE_DESC pipeline_3d_desc(ID3D12RootSignature* root, ID3DBlob* vs,
                                                    ID3DBlob* ps, int samples,
                                                    D3D12_COMPARISON_FUNC depth_func,
                                                    bool depth_writes) {
    // Zeroed, so every field not set below is off or empty, including the input layout that the
    // sky leaves out.
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc{};
    desc.pRootSignature = root;
    desc.VS = bytecode(vs);
    desc.PS = bytecode(ps);
    for (auto& target : desc.BlendState.RenderTarget)
        target.RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
    // The zeroed mask would disable every sample and nothing would be drawn.
    desc.SampleMask = 0xFFFFFFFFu;
    desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
    desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
    desc.RasterizerState.DepthClipEnable = TRUE;
    desc.DepthStencilState.DepthEnable = TRUE;
    desc.DepthStencilState.DepthWriteMask =
        depth_writes ? D3D12_DEPTH_WRITE_MASK_ALL : D3D12_DEPTH_WRITE_MASK_ZERO;
    desc.DepthStencilState.DepthFunc = depth_func;
    desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
    desc.NumRenderTargets = 1;
    desc.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.DSVFormat = DXGI_FORMAT_D32_FLOAT;
    // A count below 1 is taken as 1, since Direct3D 12 has no zero-sample target.
    desc.SampleDesc = {static_cast<UINT>(samples < 1 ? 1 : samples), 0};
    return desc;
}

// Creates a pipeline state into its cache slot and counts it; a failure leaves the slot empty
// for the next request to try again.
ID3D12PipelineState* create_cached_pipeline(ID3D12Device* device,
                                            const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc,
                                            ID3D12PipelineState*& slot, const char* failed,
                                            std::string& error, uint64_t& count) {
    // Creation goes through a local pointer, so the cache slot is written only on success and the
    // count covers only pipelines that exist.
    ID3D12PipelineState* pipeline = nullptr;
    if (FAILED(device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipeline)))) {
        error = failed;
        return nullptr;
    }
    ++count;
    slot = pipeline;
    return pipeline;
}

}  // namespace

// Packs the state into one cache index: cull in steps of 1, blend of 3, sample bucket of 9 and
// wireframe of 36. Cull 2, blend 1, bucket 1 with wireframe gives 2 + 3 + 9 + 36 = 50. Indices
// stay distinct while cull and blend are below 3 and the bucket is below 4.
int d3d12_mesh_pipeline_index(uint64_t cull, int samples, uint32_t blend, bool wireframe) {
    return static_cast<int>(blend) * 3 + static_cast<int>(cull) + (wireframe ? 36 : 0) +
           sample_bucket(samples) * 9;
}

uint32_t d3d12_mesh_features(const MeshDrawParams& p, bool textured, bool normal_mapped) {
    // Ties the macro list to the bit count, so adding a feature on one side alone stops the build.
    static_assert(std::size(mesh_features) == mesh_feature_count, "one macro per feature");
    return mesh_feature_bits(p, textured, normal_mapped);
}

// Chooses the pixel stage features for one draw from its parameters and its two textures. The
// normal map is read without a null check, so callers pass a texture with a resource, a one-texel
// one when there is no real map.
uint32_t D3D12Renderer::mesh_draw_features(const MeshDrawParams& params, const D3D12Texture* albedo,
                                           const D3D12Texture* normals) {
    // The white texture's texel is 1 and a one-texel map is the same everywhere: neither needs
    // filtering per pixel.
    auto white = textures.find(white_texture);
    // The comparison is by address, so albedo has to point at the entry in textures and not at a
    // copy. If the white texture is missing, the draw counts as textured.
    const bool textured = white == textures.end() || albedo != &white->second;
    const D3D12_RESOURCE_DESC desc = normals->resource->GetDesc();
    // A 1 x 1 map turns normal mapping off, while a 1 x 4 map keeps it on.
    const bool normal_mapped = desc.Width > 1 || desc.Height > 1;
    return d3d12_mesh_features(params, textured, normal_mapped);
}

// Prepares the stages and root signature shared by all mesh pipelines; get_mesh_pipeline returns
// null for anything uncached until this has succeeded. The root signature is made last, so its
// presence stands for the whole set being ready.
bool D3D12Renderer::initialise_mesh_pipeline() {
    if (mesh_root_signature) return true;
    if (!ensure_descriptor_heaps()) return false;
    // Start-up compiled the stages, the pixel stage as the build without features; the other
    // builds are made on first use.
    if (!compile_builtin_stage(BuiltinStage::MeshVertex) ||
        !compile_builtin_stage(BuiltinStage::MeshPixel) ||
        !compile_builtin_stage(BuiltinStage::MeshInstancedVertex))
        return false;
    // One range of one descriptor per table: t0 ... t4 and s0 ... s2, in space 0.
    D3D12_DESCRIPTOR_RANGE ranges[8];
    const D3D12_DESCRIPTOR_RANGE_TYPE srv = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
    const D3D12_DESCRIPTOR_RANGE_TYPE sampler = D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER;
    // The order of this table fixes the root index of each texture and sampler, so the draw code
    // must set its tables by the same numbering.
    const struct {
        D3D12_DESCRIPTOR_RANGE_TYPE type;
        UINT reg;
    } tables[8] = {{srv, 0}, {sampler, 0}, {srv, 1}, {sampler, 1},
                   {srv, 2}, {sampler, 2}, {srv, 3}, {srv, 4}};
    // The root parameters keep pointers into ranges, so the array must outlive the serialisation
    // below.
    for (int i = 0; i < 8; ++i)
        ranges[i] = {tables[i].type, 1, tables[i].reg, 0, D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
    D3D12_ROOT_PARAMETER params[10]{};
    params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    // 48 values, or 192 bytes, at b0. A root signature may cost 64 values at most: 48 here, 8
    // tables at 1 each and a root CBV at 2 make 58, leaving 6.
    params[0].Constants = {0, 0, 48};
    params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    // Roots 1 ... 6 take ranges 0 ... 5, roots 8 and 9 ranges 6 and 7; root 7 is the CBV b1.
    const int range_of_root[10] = {-1, 0, 1, 2, 3, 4, 5, -1, 6, 7};
    for (int root = 1; root < 10; ++root) {
        params[root].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
        // This root takes a buffer address directly and needs no descriptor, hence the -1 in its
        // place of the range list.
        if (root == 7) {
            params[root].ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
            params[root].Descriptor = {1, 0};
            continue;
        }
        params[root].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
        // One range per table lets each texture be bound on its own. Root 8, for example, takes
        // range 6, which is the view at t3.
        params[root].DescriptorTable = {1, &ranges[range_of_root[root]]};
    }
    // The flag is needed because the mesh pipelines declare an input layout; creating them against
    // a signature without it would fail.
    D3D12_ROOT_SIGNATURE_DESC desc{10, params, 0, nullptr,
                                   D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT};
    if (!build_root_signature(context.device, desc,
                              "Unable to serialize the D3D12 mesh root signature.",
                              "Unable to create the D3D12 mesh root signature.",
                              &mesh_root_signature, error_message)) {
        // A failed initialisation keeps nothing; the next one compiles the stages again.
        release(mesh_vertex_shader);
        release(mesh_instanced_vertex_shader);
        release(mesh_pixel_shader);
        return false;
    }
    return true;
}

// Follows the same pattern as the mesh version: the root signature is made last and marks success.
// The sky needs no descriptor heap, since its only parameter is a root CBV at b0 for the pixel
// stage.
bool D3D12Renderer::initialise_sky_pipeline() {
    if (sky_root_signature) return true;
    if (!context.device) return false;
    if (!compile_builtin_stage(BuiltinStage::SkyVertex) ||
        !compile_builtin_stage(BuiltinStage::SkyPixel))
        return false;
    D3D12_ROOT_PARAMETER param{};
    param.ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
    param.Descriptor = {0, 0};
    param.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
    // No input-layout flag here, because the sky pipeline reads no vertex buffer.
    D3D12_ROOT_SIGNATURE_DESC desc{1, &param, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
    if (!build_root_signature(
            context.device, desc, "Unable to serialize the D3D12 sky root signature.",
            "Unable to create the D3D12 sky root signature.", &sky_root_signature, error_message)) {
        // A failed initialisation keeps nothing; the next one compiles the stages again.
        release(sky_vertex_shader);
        release(sky_pixel_shader);
        return false;
    }
    return true;
}

// Returns the pipeline for one combination of states, building it on first use. Features 0 uses
// mesh_pipelines and the pixel stage compiled at start-up; any other value uses an entry of
// mesh_variants, which holds its own pixel stage and pipelines. Null means an argument out of
// range, missing initialisation or a failed build, and the latter is tried again on the next
// request.
ID3D12PipelineState* D3D12Renderer::get_mesh_pipeline(uint64_t cull, int samples, bool instanced,
                                                      uint32_t blend, bool wireframe,
                                                      uint32_t features) {
    // These bounds come before the index is computed, because the index is used on the arrays
    // unchecked.
    if (cull > 2 || blend >= static_cast<uint32_t>(mesh_blend_count)) return nullptr;
    const int index = d3d12_mesh_pipeline_index(cull, samples, blend, wireframe);
    D3D12MeshVariant* variant = nullptr;
    if (features != 0) {
        auto found = mesh_variants.find(features);
        if (found != mesh_variants.end() && found->second.pipelines[instanced ? 1 : 0][index])
            return found->second.pipelines[instanced ? 1 : 0][index];
        // A variant can exist without this particular pipeline; keeping it here reuses its
        // compiled pixel stage for the new state.
        variant = found == mesh_variants.end() ? nullptr : &found->second;
    } else if (mesh_pipelines[instanced ? 1 : 0][index]) {
        return mesh_pipelines[instanced ? 1 : 0][index];
    }
    // Tested after the cache, so a pipeline that already exists is returned without it.
    if (!mesh_root_signature || !context.device) return nullptr;
    if (features != 0 && !variant) {
        // A failed compilation keeps no entry, so the next draw of these features tries again.
        std::string text, reason;
        if (!d3d12_load_shader("mesh3d.frag.hlsl", text, reason)) {
            error_message = "Unable to load the D3D12 3D mesh shaders. " + reason;
            return nullptr;
        }
        ID3DBlob* ps = nullptr;
        if (!compile_mesh_pixel_stage(text, features, &ps, error_message)) return nullptr;
        // The entry is added only now that compilation has succeeded. From here it owns the blob,
        // which release_3d_resources frees.
        variant = &mesh_variants[features];
        variant->pixel_shader = ps;
    }
    // A reference into the chosen cache, so that the creation below stores its result directly
    // there.
    ID3D12PipelineState*& slot =
        (variant ? variant->pipelines : mesh_pipelines)[instanced ? 1 : 0][index];
    // Slot 0 advances per vertex and slot 1 per instance, whose five rows of 16 bytes fill 80. The
    // offsets are written by hand: a change to the layout of Vertex3D or InstanceGpu has to be
    // repeated here.
    static const D3D12_INPUT_ELEMENT_DESC input[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0,
         D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
        {"NORMAL", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 12,
         D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
        {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 24,
         D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 40, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA,
         0},
        {"TANGENT", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 48,
         D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
        {"INSTANCE", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 0,
         D3D12_INPUT_CLASSIFICATION_PER_INSTANCE_DATA, 1},
        {"INSTANCE", 1, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 16,
         D3D12_INPUT_CLASSIFICATION_PER_INSTANCE_DATA, 1},
        {"INSTANCE", 2, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 32,
         D3D12_INPUT_CLASSIFICATION_PER_INSTANCE_DATA, 1},
        {"INSTANCE", 3, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 48,
         D3D12_INPUT_CLASSIFICATION_PER_INSTANCE_DATA, 1},
        {"INSTANCE", 4, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 64,
         D3D12_INPUT_CLASSIFICATION_PER_INSTANCE_DATA, 1},
    };
    // Only blend 0, the opaque kind, writes depth. Blended surfaces are tested against it but do
    // not hide what is drawn after them.
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = pipeline_3d_desc(
        mesh_root_signature, instanced ? mesh_instanced_vertex_shader : mesh_vertex_shader,
        variant ? variant->pixel_shader : mesh_pixel_shader, samples, D3D12_COMPARISON_FUNC_LESS,
        blend == 0);
    D3D12_RENDER_TARGET_BLEND_DESC& b = desc.BlendState.RenderTarget[0];
    const MeshBlend kind = static_cast<MeshBlend>(blend);
    // Opaque borrows the factors of Alpha to have valid values in the fields; they have no effect
    // while blending is disabled.
    const BlendFactors f = mesh_blend_factors(kind == MeshBlend::Opaque ? MeshBlend::Alpha : kind);
    b.BlendEnable = kind != MeshBlend::Opaque;
    b.SrcBlend = d3d12_blend_factor(f.src_colour);
    b.DestBlend = d3d12_blend_factor(f.dst_colour);
    b.BlendOp = D3D12_BLEND_OP_ADD;
    b.SrcBlendAlpha = d3d12_blend_factor(f.src_alpha);
    b.DestBlendAlpha = d3d12_blend_factor(f.dst_alpha);
    b.BlendOpAlpha = D3D12_BLEND_OP_ADD;
    b.LogicOp = D3D12_LOGIC_OP_NOOP;
    desc.RasterizerState.FillMode = wireframe ? D3D12_FILL_MODE_WIREFRAME : D3D12_FILL_MODE_SOLID;
    // Cull 0 drops back faces, 1 drops front faces and 2 keeps both.
    desc.RasterizerState.CullMode = cull == 0   ? D3D12_CULL_MODE_BACK
                                    : cull == 1 ? D3D12_CULL_MODE_FRONT
                                                : D3D12_CULL_MODE_NONE;
    // Decides which faces the cull modes above act on: triangles wound counter-clockwise on screen
    // are the front ones.
    desc.RasterizerState.FrontCounterClockwise = TRUE;
    // The first 5 elements are the vertex ones. A plain draw stops there, so it needs no instance
    // buffer; an instanced draw takes all 10.
    desc.InputLayout = {input, instanced ? 10u : 5u};
    return create_cached_pipeline(context.device, desc, slot,
                                  "Unable to create the D3D12 mesh pipeline state.", error_message,
                                  pipeline_count);
}

// Returns the sky pipeline for a sample count, built on first use after initialise_sky_pipeline.
// Depth equal to the stored value passes, which the LESS of the meshes would reject, and depth
// itself is left unchanged.
ID3D12PipelineState* D3D12Renderer::get_sky_pipeline(int samples) {
    // Bound by reference, so filling it below fills the cache.
    ID3D12PipelineState*& slot = sky_pipelines[sample_bucket(samples)];
    if (slot) return slot;
    if (!sky_root_signature || !context.device) return nullptr;
    // No input layout: the vertex stage makes a full-screen triangle from the vertex index.
    const D3D12_GRAPHICS_PIPELINE_STATE_DESC desc =
        pipeline_3d_desc(sky_root_signature, sky_vertex_shader, sky_pixel_shader, samples,
                         D3D12_COMPARISON_FUNC_LESS_EQUAL, false);
    return create_cached_pipeline(context.device, desc, slot,
                                  "Unable to create the D3D12 sky pipeline state.", error_message,
                                  pipeline_count);
}

// Builds the common pipelines ahead of time so that first draws do not wait for them. Failures are
// not reported by a result: the slot stays empty and the draw that needs it tries again. Wireframe
// is left to first use.
void D3D12Renderer::warm_up_pipelines(int samples) {
    int count = 1;
    // Rounds down to a count of 1, 2, 4 or 8: a request for 6 gives 4, and 16 gives 8.
    for (int s : {2, 4, 8})
        if (samples >= s) count = s;
    // A successful query is not enough: zero quality levels also means that the format cannot be
    // used with that count. Without a device the answer is false.
    auto supported = [&](DXGI_FORMAT format, int n) {
        D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS q{};
        q.Format = format;
        q.SampleCount = static_cast<UINT>(n);
        q.Flags = D3D12_MULTISAMPLE_QUALITY_LEVELS_FLAG_NONE;
        return context.device &&
               SUCCEEDED(context.device->CheckFeatureSupport(
                   D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS, &q, sizeof(q))) &&
               q.NumQualityLevels > 0;
    };
    // Colour and depth are used together, so both must support the count. If depth stops at 4, a
    // count of 8 becomes 4; the loop ends at 1 without a query.
    while (count >= 2 && !(supported(DXGI_FORMAT_R8G8B8A8_UNORM, count) &&
                           supported(DXGI_FORMAT_D32_FLOAT, count)))
        count /= 2;
    // 2 vertex stages x 3 blends x 3 cull modes make 18 pipelines for the one sample count.
    if (initialise_2d() && initialise_mesh_pipeline())
        for (bool instanced : {false, true})
            for (uint32_t blend = 0; blend < 3; ++blend)
                for (uint64_t cull = 0; cull < 3; ++cull)
                    get_mesh_pipeline(cull, count, instanced, blend, false);
    // Tested apart from the meshes, so a mesh failure does not keep the sky from being prepared.
    if (initialise_2d() && initialise_sky_pipeline()) get_sky_pipeline(count);
}

// Releases the 3D objects at once instead of retiring them, so the GPU must have finished with
// them before this is called. Ids handed out earlier for meshes, instance buffers and storage
// buffers no longer resolve afterwards.
void D3D12Renderer::release_3d_resources() {
    // Queued draws go first because they refer to objects released below.
    queued_draws.clear();
    for (auto& [id, mesh] : meshes) {
        release(mesh.vertex_buffer);
        release(mesh.index_buffer);
    }
    meshes.clear();
    for (auto& [id, record] : instance_buffers) release(record.buffer);
    instance_buffers.clear();
    for (auto& [id, record] : storage_buffers) release(record.buffer);
    storage_buffers.clear();
    // Slot value 0 means no buffer, so later bindings do not look up ids that are gone.
    storage_buffer_slots.fill(0);
    for (auto& table : mesh_pipelines)
        for (auto*& pipeline : table) release(pipeline);
    // Each variant owns one pixel stage besides its pipelines, and both must be released before
    // the map forgets them.
    for (auto& [features, variant] : mesh_variants) {
        for (auto& table : variant.pipelines)
            for (auto*& pipeline : table) release(pipeline);
        release(variant.pixel_shader);
    }
    mesh_variants.clear();
    for (auto*& pipeline : sky_pipelines) release(pipeline);
    release(mesh_root_signature);
    release(mesh_vertex_shader);
    release(mesh_instanced_vertex_shader);
    release(mesh_pixel_shader);
    release(sky_root_signature);
    release(sky_vertex_shader);
    release(sky_pixel_shader);
    // A command list records into its allocator's memory, so the list is released first.
    for (WorkerCommandList& entry : worker_lists) {
        release(entry.list);
        release(entry.allocator);
    }
    worker_lists.clear();
    // The counters describe worker_lists and return to zero with it; otherwise the next recording
    // would count entries that no longer exist.
    worker_lists_used = 0;
    worker_lists_serial = 0;
}

}  // namespace tv::detail
