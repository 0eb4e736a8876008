// d3d12_renderer_2d.cpp: the 2D batch of the Direct3D 12 renderer: runs gathered per texture and
// topology, drawn from a per-frame vertex ring through the cached default 2D pipelines.
#include "backends/d3d12/d3d12_renderer.h"

#include "core/batch2d.h"
#include "core/display_internal.h"
#include "core/gl2d.h"
#include "core/scissor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tv::detail {

// Maps the shared blend factor names one to one onto the Direct3D 12 constants; d3d12_blend_desc
// calls it four times, for source and destination of both colour and alpha.
D3D12_BLEND d3d12_blend_factor(BlendFactor f) {
    switch (f) {
    case BlendFactor::Zero:
        return D3D12_BLEND_ZERO;
    case BlendFactor::One:
        return D3D12_BLEND_ONE;
    case BlendFactor::SrcAlpha:
        return D3D12_BLEND_SRC_ALPHA;
    case BlendFactor::OneMinusSrcAlpha:
        return D3D12_BLEND_INV_SRC_ALPHA;
    case BlendFactor::DstColour:
        return D3D12_BLEND_DEST_COLOR;
    case BlendFactor::OneMinusSrcColour:
        return D3D12_BLEND_INV_SRC_COLOR;
    }
    // Reached by a value that matches no case above, which then acts as a factor of one.
    return D3D12_BLEND_ONE;
}

// The number returned here serves two purposes: it picks the blend factors in d3d12_blend_desc and
// forms part of the pipeline cache slot in d3d12_batch_pipeline_index, so both must read it as a
// Blend2D value.
int d3d12_blend_index(BlendMode mode, bool premultiplied) {
    return static_cast<int>(blend_2d(mode, premultiplied));
}

D3D12_RENDER_TARGET_BLEND_DESC d3d12_blend_desc(int blend_index) {
    D3D12_RENDER_TARGET_BLEND_DESC d{};
    d.BlendEnable = TRUE;
    d.LogicOpEnable = FALSE;
    d.BlendOp = D3D12_BLEND_OP_ADD;
    d.BlendOpAlpha = D3D12_BLEND_OP_ADD;
    d.LogicOp = D3D12_LOGIC_OP_NOOP;
    d.RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
    // Index 0, negative values and values of blend_2d_count or more all end up as Alpha, so the
    // cast is made only for a number inside the enumeration.
    const Blend2D blend = blend_index > 0 && blend_index < blend_2d_count
                              ? static_cast<Blend2D>(blend_index)
                              : Blend2D::Alpha;
    const BlendFactors f = blend_2d_factors(blend);
    d.SrcBlend = d3d12_blend_factor(f.src_colour);
    d.DestBlend = d3d12_blend_factor(f.dst_colour);
    d.SrcBlendAlpha = d3d12_blend_factor(f.src_alpha);
    d.DestBlendAlpha = d3d12_blend_factor(f.dst_alpha);
    return d;
}

// D3D12_RECT holds edges where the shared box holds a corner and a size. A box at (10, 20)
// measuring 30 by 40 becomes left 10, top 20, right 40, bottom 60.
D3D12_RECT d3d12_clip_scissor(const ClipRect2D& clip, float ox, float oy, int width, int height,
                              int dest_width, int dest_height) {
    const Scissor2D box = clip_scissor_2d(clip, ox, oy, width, height, dest_width, dest_height);
    return D3D12_RECT{static_cast<LONG>(box.x), static_cast<LONG>(box.y),
                      static_cast<LONG>(box.x + box.width), static_cast<LONG>(box.y + box.height)};
}

// Each pipeline table has two halves: targets without depth first, then the same slots again for
// the screen, shifted by pipeline_slot_2d_count. Slot 5 stays 5 for a render target and becomes
// pipeline_slot_2d_count + 5 for the screen.
int d3d12_batch_pipeline_index(int samples, bool screen, Topology2D topology, int blend_index) {
    if (blend_index < 0 || blend_index >= blend_2d_count) return -1;
    const int slot =
        pipeline_slot_2d(static_cast<Blend2D>(blend_index), topology, sample_bucket(samples));
    // A negative slot is passed through unshifted; adding the screen offset to it would turn "no
    // pipeline" into a valid index of another one.
    return slot < 0 || !screen ? slot : pipeline_slot_2d_count + slot;
}

// Fills in the description without creating anything. It keeps bare pointers to the shader blobs,
// the root signature and the input elements, so these must outlive the call that creates the
// pipeline from it.
D3D12_GRAPHICS_PIPELINE_STATE_DESC
d3d12_batch_pipeline_desc(ID3D12RootSignature* root, ID3DBlob* vertex, ID3DBlob* pixel,
                          const D3D12_INPUT_ELEMENT_DESC* input, UINT inputs, Topology2D topology,
                          int blend_index, int samples, bool screen) {
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc{};
    desc.pRootSignature = root;
    desc.VS = {vertex->GetBufferPointer(), vertex->GetBufferSize()};
    desc.PS = {pixel->GetBufferPointer(), pixel->GetBufferSize()};
    desc.BlendState.AlphaToCoverageEnable = FALSE;
    desc.BlendState.IndependentBlendEnable = FALSE;
    desc.BlendState.RenderTarget[0] = d3d12_blend_desc(blend_index);
    // With IndependentBlendEnable off, the blend state of target 0 is the one that counts; the
    // other entries just get a full write mask.
    for (int i = 1; i < 8; ++i)
        desc.BlendState.RenderTarget[i].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
    // All sample bits are set, since a cleared bit would stop writes to that sample.
    desc.SampleMask = 0xFFFFFFFFu;
    desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
    // Quads may be wound either way, for example after a mirrored scale, so neither side is
    // culled.
    desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
    desc.RasterizerState.FrontCounterClockwise = FALSE;
    desc.RasterizerState.DepthClipEnable = TRUE;
    desc.DepthStencilState.DepthEnable = FALSE;
    desc.DepthStencilState.DepthWriteMask = D3D12_DEPTH_WRITE_MASK_ZERO;
    desc.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_ALWAYS;
    desc.DepthStencilState.StencilEnable = FALSE;
    desc.InputLayout = {input, inputs};
    desc.IBStripCutValue = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_DISABLED;
    // The pipeline fixes just the class of primitive. The exact list topology is set on the
    // command list in flush_2d, and the two must agree.
    desc.PrimitiveTopologyType =
        topology == Topology2D::Triangles ? D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE
        : topology == Topology2D::Lines   ? D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE
                                          : D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT;
    desc.NumRenderTargets = 1;
    desc.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
    // The pipeline's depth format has to match the depth buffer bound with the target, even with
    // depth testing off. That is why the screen and render targets need separate pipelines and
    // cache slots.
    desc.DSVFormat = screen ? D3D12Context::depth_format : DXGI_FORMAT_UNKNOWN;
    desc.SampleDesc = {static_cast<UINT>(samples), 0};
    return desc;
}

// A build of a default 2D stage with `define` set, compiled on its first need.
bool D3D12Renderer::compile_2d_variant(const char* file, const char* profile, const char* define,
                                       ID3DBlob*& out) {
    // A filled pointer means an earlier call succeeded, so the file is loaded and compiled once
    // until release_2d_resources drops the result.
    if (out) return true;
    std::string text, reason;
    if (!d3d12_load_shader(file, text, reason)) {
        error_message = "Unable to load the D3D12 default 2D shader assets. " + reason;
        return false;
    }
    // The #line directive restarts the numbering after the added define, so compiler messages give
    // the line numbers of the shader file itself.
    text = std::string("#define ") + define + " 1\n#line 1\n" + text;
    if (!d3d12_compile_shader(text, profile, &out, error_message, 0, nullptr, file)) {
        // A null pointer after a failure makes the next call compile again instead of reporting
        // success at the top.
        out = nullptr;
        return false;
    }
    return true;
}

// Finds or builds the pipeline for the target that is active now: sample count and screen flag are
// read from the renderer, not passed in. A null result means the draw cannot be made; a failed
// build is not remembered, so a later call tries again.
ID3D12PipelineState* D3D12Renderer::get_default_pipeline(Topology2D topology, int blend_index,
                                                         Program2D build) {
    const int samples = active_sample_count();
    const bool screen = active_target == 0;
    int index = d3d12_batch_pipeline_index(samples, screen, topology, blend_index);
    if (index < 0 || index >= d3d12_batch_pipeline_slots) return nullptr;
    // A reference to the table entry, not a copy, so the assignment at the end of the method fills
    // the cache. The three tables share one index layout.
    ID3D12PipelineState*& cached = build == Program2D::Normal ? pipelines_2d_normal[index]
                                   : build == Program2D::Flat ? pipelines_2d_flat[index]
                                                              : pipelines_2d[index];
    if (cached) return cached;
    if (!root_signature_2d || !vertex_shader_2d || !pixel_shader_2d || !context.device)
        return nullptr;
    ID3DBlob* vertex_shader = vertex_shader_2d;
    ID3DBlob* pixel_shader = pixel_shader_2d;
    // The normal pass replaces the pixel stage alone and keeps the usual vertex stage, while the
    // flat build needs its own version of both.
    if (build == Program2D::Normal) {
        if (!compile_2d_variant("default_2d.frag.hlsl", "ps_5_0", "NORMAL_PASS",
                                pixel_shader_2d_normal))
            return nullptr;
        pixel_shader = pixel_shader_2d_normal;
    } else if (build == Program2D::Flat) {
        if (!compile_2d_variant("default_2d.vert.hlsl", "vs_5_0", "FLAT_COLOUR",
                                vertex_shader_2d_flat) ||
            !compile_2d_variant("default_2d.frag.hlsl", "ps_5_0", "FLAT_COLOUR",
                                pixel_shader_2d_flat))
            return nullptr;
        vertex_shader = vertex_shader_2d_flat;
        pixel_shader = pixel_shader_2d_flat;
    }
    // The byte offsets follow from the formats: two floats of position at 0, two of texture
    // coordinate at 8, four of colour at 16, ending at 32. Vertex2D must keep this layout, as
    // flush_2d copies its vertices into the ring unconverted.
    static const D3D12_INPUT_ELEMENT_DESC input[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA,
         0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA,
         0},
        {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16,
         D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
    };
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc =
        d3d12_batch_pipeline_desc(root_signature_2d, vertex_shader, pixel_shader, input, 3,
                                  topology, blend_index, samples, screen);
    ID3D12PipelineState* pipeline = nullptr;
    if (FAILED(context.device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipeline))))
        return nullptr;
    ++pipeline_count;
    cached = pipeline;
    return pipeline;
}

// Builds everything the batch needs, in order of dependence: shader stages, root signature,
// pipelines, vertex ring, white texture. The flag is set last, so it stands for a complete set.
// Later calls return at once.
bool D3D12Renderer::initialise_2d() {
    if (initialised_2d) return true;
    // A root signature without the flag is what a failed start leaves when an open frame put off
    // its release. Nothing is built on top of it until release_2d_resources has run.
    if (root_signature_2d) return false;
    teardown_2d_pending = false;
    if (!ensure_descriptor_heaps()) return false;
    // Start-up compiled the stages; after a teardown they are compiled again here.
    if (!compile_builtin_stage(BuiltinStage::Vertex2D) ||
        !compile_builtin_stage(BuiltinStage::Pixel2D))
        return false;
    D3D12_DESCRIPTOR_RANGE srv_range{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0,
                                     D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
    D3D12_DESCRIPTOR_RANGE sampler_range{D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, 1, 0, 0,
                                         D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
    // The positions in this array are the root indices flush_2d uses: 0 for the projection as 16
    // constants (a 4x4 float matrix), 1 for the texture table, 2 for the sampler table. Changing
    // the order here means changing it there.
    D3D12_ROOT_PARAMETER params[3]{};
    params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    params[0].Constants = {0, 0, 16};
    params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_VERTEX;
    params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    params[1].DescriptorTable = {1, &srv_range};
    params[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
    params[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    params[2].DescriptorTable = {1, &sampler_range};
    params[2].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
    // Without this flag a pipeline with an input layout could not be created against the root
    // signature.
    D3D12_ROOT_SIGNATURE_DESC root{3, params, 0, nullptr,
                                   D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT};
    ID3DBlob* serialised = nullptr;
    ID3DBlob* errors = nullptr;
    if (FAILED(D3D12SerializeRootSignature(&root, D3D_ROOT_SIGNATURE_VERSION_1, &serialised,
                                           &errors))) {
        // The blob's size can include its terminating zero, which the loop below strips so that
        // the message can be joined with other text.
        error_message = errors ? std::string(static_cast<const char*>(errors->GetBufferPointer()),
                                             errors->GetBufferSize())
                               : "Unable to serialize the D3D12 2D root signature.";
        while (!error_message.empty() && error_message.back() == '\0') error_message.pop_back();
        release(errors);
        release(serialised);
        // The root signature is still null on this path, so dropping the stages leaves a clean
        // start: the next call passes the guard at the top and compiles them again.
        release(vertex_shader_2d);
        release(pixel_shader_2d);
        return false;
    }
    release(errors);
    HRESULT hr = context.device->CreateRootSignature(0, serialised->GetBufferPointer(),
                                                     serialised->GetBufferSize(),
                                                     IID_PPV_ARGS(&root_signature_2d));
    serialised->Release();
    if (FAILED(hr)) {
        root_signature_2d = nullptr;
        error_message = "Unable to create the D3D12 2D root signature.";
        release(vertex_shader_2d);
        release(pixel_shader_2d);
        return false;
    }
    // A null message keeps the text already in error_message from the step that failed. The
    // clean-up goes through shutdown_2d, so it also waits when a frame is open.
    auto fail = [&](const char* message) {
        if (message) error_message = message;
        shutdown_2d();
        return false;
    };
    // One pipeline for each topology is built up front, for blend index 0 and the active target,
    // so a basic failure shows at start-up. The other combinations are built when first drawn.
    for (int topology = 0; topology < topology_2d_count; ++topology)
        if (!get_default_pipeline(static_cast<Topology2D>(topology), 0))
            return fail("Unable to create the D3D12 2D pipeline states.");
    // Direct3D 12 requires the generic read state for a buffer in an upload heap, and the buffer
    // stays in it.
    if (FAILED(d3d12_create_buffer(context.device, D3D12_HEAP_TYPE_UPLOAD, vertex_ring_2d_bytes,
                                   D3D12_RESOURCE_STATE_GENERIC_READ, &vertex_ring_2d)))
        return fail("Unable to create the D3D12 2D vertex buffer.");
    // The empty range says the CPU will not read the buffer. It stays mapped from here until
    // release_2d_resources, so each flush is a plain memory copy.
    D3D12_RANGE none{0, 0};
    void* mapped = nullptr;
    if (FAILED(vertex_ring_2d->Map(0, &none, &mapped))) {
        vertex_ring_2d_data = nullptr;
        return fail("Unable to map the D3D12 2D vertex buffer.");
    }
    vertex_ring_2d_data = static_cast<uint8_t*>(mapped);
    // Capacity and use are counted in vertices, not bytes; flush_2d multiplies by sizeof(Vertex2D)
    // wherever it needs an address.
    vertex_ring_2d_capacity = vertex_ring_2d_bytes / sizeof(Vertex2D);
    vertex_ring_2d_used = 0;
    // One opaque white texel stands in for texture 0 and for textures that cannot be sampled, so
    // the default pipelines always have something bound.
    TextureDesc white;
    white.width = white.height = 1;
    const uint8_t texel[4] = {255, 255, 255, 255};
    uint32_t id = 0;
    if (!create_texture_impl(white, DXGI_FORMAT_R8G8B8A8_UNORM, 1, true, id)) return fail(nullptr);
    // Stored before the upload, so that if the upload fails the clean-up can find the texture and
    // give back its descriptor slot.
    white_texture = id;
    auto record = textures.find(id);
    std::vector<const uint8_t*> levels{texel};
    std::vector<uint64_t> pitches{4};
    if (record == textures.end() || !upload_subresources(record->second, levels, pitches))
        return fail(nullptr);
    initialised_2d = true;
    return true;
}

// Releases at once and does not wait, so the device must have finished with these objects first;
// shutdown_2d waits before calling it. Vertices still in the batch are dropped.
void D3D12Renderer::release_2d_resources() {
    batch.clear();
    if (vertex_ring_2d && vertex_ring_2d_data) vertex_ring_2d->Unmap(0, nullptr);
    vertex_ring_2d_data = nullptr;
    release(vertex_ring_2d);
    vertex_ring_2d_capacity = 0;
    for (auto*& pipeline : pipelines_2d) release(pipeline);
    for (auto*& pipeline : pipelines_2d_normal) release(pipeline);
    for (auto*& pipeline : pipelines_2d_flat) release(pipeline);
    release(vertex_shader_2d);
    release(pixel_shader_2d);
    release(pixel_shader_2d_normal);
    release(vertex_shader_2d_flat);
    release(pixel_shader_2d_flat);
    release(root_signature_2d);
    auto white = textures.find(white_texture);
    if (white != textures.end()) {
        release(white->second.resource);
        // The descriptor slot goes back to the free list before the record is erased, since the
        // record is what holds its number.
        free_srv_slots.push_back(white->second.srv_slot);
        textures.erase(white);
    }
    white_texture = 0;
    initialised_2d = false;
    teardown_2d_pending = false;
}

// An open frame's command list may still refer to the pipelines and the ring. In that case the
// pending batch is drawn and a flag is left in place of the release; otherwise the device is
// waited for and everything goes now.
void D3D12Renderer::shutdown_2d() {
    if (context.frame_open) {
        flush_2d();
        teardown_2d_pending = true;
        return;
    }
    wait_for_device();
    release_2d_resources();
}

// Works in three steps: plan how the run fits the pending batch, draw that batch if the run cannot
// simply be appended, then add the run. Vertices wait in the batch until a flush, so nothing is
// necessarily recorded here.
void D3D12Renderer::submit_2d(PrimitiveType type, const Vertex2D* vertices, int count,
                              uint32_t texture) {
    if (!vertices || count <= 0 || (!initialised_2d && !initialise_2d())) return;
    // Texture 0 is replaced by the white texture before the comparison, so untextured runs carry
    // the same texture key and can join one another.
    const Plan2D plan =
        plan_run_2d(batch, type, vertices, count, texture != 0 ? texture : white_texture,
                    current_program, batch_limit_2d);
    if (plan.step == Step2D::Ignore) return;
    if (plan.step != Step2D::Append) {
        // Drawing the pending batch leaves the 2D state as begin_2d recorded it.
        const bool state_current = state_2d_current;
        flush_2d();
        state_2d_current = state_current;
        // The device starts on a full batch while the next one is built. The new list gets the
        // destination's viewport and scissor again; each batch binds the rest itself.
        if (plan.step == Step2D::StartFull && context.frame_open && !submit_recorded_work()) {
            // The hand-over failed, so the list cannot be assumed to hold the 2D state; clearing
            // the flag makes the next begin_2d set it up in full.
            state_2d_current = false;
            error_message = "Unable to hand the full D3D12 2D batch to the device.";
        }
    }
    if (!apply_run_2d(batch, plan, type, vertices, count))
        error_message = "Unable to draw the pending D3D12 2D batch; it was dropped.";
}

// Copies the batch into the ring and records one draw for it. Blend mode, clip, program and
// projection are read here and not when the vertices were submitted, so whatever changes one of
// them must flush first.
void D3D12Renderer::flush_2d() {
    // Whoever flushes is about to record something else.
    state_2d_current = false;
    if (batch.empty() || !vertex_ring_2d_data) return;
    // A batch gathered outside a frame opens one here, so it is drawn with its own state.
    if (!context.frame_open) {
        // These early returns leave the batch as it is, so a later flush can still draw it.
        if (!open_frame()) return;
        if (active_target != 0 && !bind_active_render_target()) return;
    }
    // Only an enabled clip sets a scissor here. Without one the draw relies on the full rectangle
    // left by set_viewport_2d or set_clip_rect_2d.
    if (clip_2d.enabled) {
        D3D12_RECT scissor =
            d3d12_clip_scissor(clip_2d, screen_offset_x(), screen_offset_y(), viewport_width_2d,
                               viewport_height_2d, destination_width_2d, destination_height_2d);
        context.flush_pending();
        context.command_list->RSSetScissorRects(1, &scissor);
    }
    // The first batch of a new frame starts again at the front of the ring. Within a frame the
    // position only moves forward, because earlier draws still refer to their vertices.
    if (vertex_ring_2d_serial != context.frame_serial) {
        vertex_ring_2d_serial = context.frame_serial;
        vertex_ring_2d_used = 0;
    }
    uint64_t n = batch.vertices.size();
    // A batch that does not fit is dropped whole rather than wrapped over vertices of the same
    // frame. With room for 1000 and 900 used, 100 vertices fit and 101 do not.
    if (vertex_ring_2d_used + n > vertex_ring_2d_capacity) {
        error_message =
            "D3D12 2D vertex buffer is full for this frame; some 2D geometry was dropped.";
        batch.clear();
        return;
    }
    uint64_t start = vertex_ring_2d_used;
    std::memcpy(vertex_ring_2d_data + start * sizeof(Vertex2D), batch.vertices.data(),
                n * sizeof(Vertex2D));
    // The space is taken from this point on, even if a step below gives up on the draw.
    vertex_ring_2d_used += n;
    context.flush_pending();
    const Topology2D topology = topology_2d(batch.key.primitive);
    int blend = d3d12_blend_index(blend_mode, premultiplied_alpha);
    // Every exit from here on goes through this, so a batch that cannot be drawn is dropped
    // instead of being tried again at each flush.
    auto finish = [&] {
        if (!image_restore_list.empty()) restore_image_textures();
        batch.clear();
    };
    ID3D12GraphicsCommandList* list = context.command_list;
    // Both kinds of batch draw from the frame's descriptor heaps.
    auto bind_batch = [&](ID3D12RootSignature* root, ID3D12PipelineState* pipeline) {
        context.flush_pending();
        list->SetGraphicsRootSignature(root);
        // Descriptor tables are addresses inside these heaps, so the heaps have to be bound before
        // any table is set.
        ID3D12DescriptorHeap* heaps[] = {srv_heap, sampler_heap};
        list->SetDescriptorHeaps(2, heaps);
        list->SetPipelineState(pipeline);
    };
    ShaderProgram* program = nullptr;
    // An id that is no longer known, or that belongs to a compute program, leaves the pointer null
    // and the batch is drawn with the default pipelines.
    if (current_program != 0) {
        auto found = programs.find(current_program);
        if (found != programs.end() && !found->second.compute) program = &found->second;
    }
    if (program) {
        ID3D12PipelineState* pipeline = get_program_pipeline(*program, topology, blend);
        if (!pipeline) return finish();
        bind_batch(program->root_signature, pipeline);
        auto constants = [&](int root, const std::vector<uint8_t>& block) {
            // A root index of -1 means the program has no constant buffer for that stage, which
            // counts as success. A zero address means the allocation failed and the draw is
            // abandoned.
            if (root == -1) return true;
            uint64_t address = allocate_constants(block.data(), block.size());
            if (!address) return false;
            list->SetGraphicsRootConstantBufferView(static_cast<UINT>(root), address);
            return true;
        };
        if (!constants(program->vertex_cbv_root, program->vertex_params) ||
            !constants(program->fragment_cbv_root, program->fragment_params) ||
            !bind_program_resources(*program, true))
            return finish();
    } else {
        uint32_t texture_id = batch.key.texture ? batch.key.texture : white_texture;
        auto texture = textures.find(texture_id);
        // A texture that was deleted, or that is not in the pixel shader resource state, for
        // example while it is being rendered to, is replaced by white. Sampling it in another
        // state would be invalid.
        if (texture == textures.end() ||
            texture->second.state != D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE)
            texture = textures.find(white_texture);
        if (texture == textures.end()) return finish();
        ID3D12PipelineState* pipeline =
            get_default_pipeline(topology, blend, program_2d_for(batch));
        if (!pipeline) return finish();
        bind_batch(root_signature_2d, pipeline);
        list->SetGraphicsRoot32BitConstants(0, 16, projection_2d.m, 0);
        // A descriptor's address is the heap start plus slot times the device's increment: slot 3
        // with an increment of 32 lies 96 bytes in. The sampler below is found the same way in its
        // own heap.
        D3D12_GPU_DESCRIPTOR_HANDLE srv = srv_heap->GetGPUDescriptorHandleForHeapStart();
        srv.ptr += static_cast<UINT64>(texture->second.srv_slot) * srv_increment;
        list->SetGraphicsRootDescriptorTable(1, srv);
        D3D12_GPU_DESCRIPTOR_HANDLE sampler = sampler_heap->GetGPUDescriptorHandleForHeapStart();
        sampler.ptr += static_cast<UINT64>(texture->second.sampler_slot) * sampler_increment;
        list->SetGraphicsRootDescriptorTable(2, sampler);
    }
    // The view begins at this batch's first vertex, not at the start of the ring, which is why the
    // draw below starts at vertex 0.
    D3D12_VERTEX_BUFFER_VIEW view{vertex_ring_2d->GetGPUVirtualAddress() + start * sizeof(Vertex2D),
                                  static_cast<UINT>(n * sizeof(Vertex2D)), sizeof(Vertex2D)};
    list->IASetVertexBuffers(0, 1, &view);
    list->IASetPrimitiveTopology(
        topology == Topology2D::Triangles ? D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST
        : topology == Topology2D::Lines   ? D3D_PRIMITIVE_TOPOLOGY_LINELIST
                                          : D3D_PRIMITIVE_TOPOLOGY_POINTLIST);
    // The counter is shared and rises only when a line is written: default draws are traced until
    // it reaches 6, user shader draws until it reaches 40.
    if (const int traced = traced_draws.load(); traced < 6 || (program && traced < 40)) {
        d3d12_trace("draw 2d: %zu vertices%s", static_cast<size_t>(n),
                    program ? " (user shader)" : "");
        ++traced_draws;
    }
    list->DrawInstanced(static_cast<UINT>(n), 1, 0, 0);
    finish();
}

// The screen's size is the starting value and also the answer when the active target's id is not
// found.
void D3D12Renderer::destination_size_2d(int& width, int& height) const {
    width = context.width;
    height = context.height;
    if (active_target == 0) return;
    auto target = render_targets.find(active_target);
    if (target == render_targets.end()) return;
    width = target->second.width;
    height = target->second.height;
}

// Records into the command list, so a frame must be open; both begin methods see to that first.
// With a 2D size of 320 by 180 on a 1280 by 720 window, the viewport is 1280 by 720 and each unit
// covers 4 pixels.
void D3D12Renderer::set_viewport_2d(int width, int height) {
    viewport_width_2d = width;
    viewport_height_2d = height;
    // The projection stretches the 2D size over the whole destination, as on the other
    // backends: a logical screen covers the window.
    destination_size_2d(destination_width_2d, destination_height_2d);
    context.flush_pending();
    const int w = std::max(destination_width_2d, 0), h = std::max(destination_height_2d, 0);
    D3D12_VIEWPORT viewport{0, 0, static_cast<float>(w), static_cast<float>(h), 0, 1};
    context.command_list->RSSetViewports(1, &viewport);
    D3D12_RECT scissor{0, 0, w, h};
    context.command_list->RSSetScissorRects(1, &scissor);
}

// Prepares the list for default 2D drawing, or returns early when it is already prepared. The
// early return does not flush, which is what lets successive calls share a batch.
bool D3D12Renderer::begin_2d(int width, int height) {
    if (!initialised_2d && !initialise_2d()) return false;
    // The 2D calls draw with the built-in program, whatever program a user shader's setters
    // left current, as on the other backends.
    if (current_program != 0) {
        // The pending batch belongs to the user program and flush_2d reads current_program, so it
        // must be drawn before the id is cleared.
        flush_2d();
        current_program = 0;
    }
    // The front end begins 2D drawing before every quad; while nothing else was recorded and
    // the screen is the same, the batch grows on, so a run of sprites stays one draw.
    int dest_width = 0, dest_height = 0;
    destination_size_2d(dest_width, dest_height);
    // A new frame serial means a list without this state, and a changed destination size means a
    // resize or another target. The projection is tested on its own because begin_shader_2d
    // changes the 2D size without touching projection_2d.
    if (state_2d_current && context.frame_open && state_2d_serial == context.frame_serial &&
        width == viewport_width_2d && height == viewport_height_2d &&
        dest_width == destination_width_2d && dest_height == destination_height_2d &&
        projection_2d.matches(width, height))
        return true;
    if (!open_frame()) return false;
    if (active_target != 0 && !bind_active_render_target()) return false;
    // Pending vertices were meant for the old projection and viewport, so they are drawn before
    // either is replaced.
    flush_2d();
    projection_2d.set(width, height);
    set_viewport_2d(width, height);
    ID3D12GraphicsCommandList* list = context.command_list;
    list->SetGraphicsRootSignature(root_signature_2d);
    ID3D12DescriptorHeap* heaps[] = {srv_heap, sampler_heap};
    list->SetDescriptorHeaps(2, heaps);
    list->SetGraphicsRoot32BitConstants(0, 16, projection_2d.m, 0);
    // Set after the flush above, which clears it.
    state_2d_current = true;
    state_2d_serial = context.frame_serial;
    return true;
}

// Makes a user program current for the quads that follow. Its flush also clears state_2d_current,
// so the next begin_2d sets up the default state again in full. An unknown or compute program
// fails and leaves the current one in place.
bool D3D12Renderer::begin_shader_2d(uint32_t shader, int width, int height) {
    if (width <= 0 || height <= 0 || !initialise_2d() || !open_frame()) return false;
    if (active_target != 0 && !bind_active_render_target()) return false;
    flush_2d();
    auto found = programs.find(shader);
    if (found == programs.end() || found->second.compute) return false;
    ShaderProgram& program = found->second;
    current_program = shader;
    // The list may hold no 2D viewport yet (nothing else drawn since it was begun or
    // submitted), and without one the quad is drawn nowhere.
    set_viewport_2d(width, height);
    std::array<float, 16> projection;
    gl2d_ortho_matrix(width, height, projection.data());
    // 64 bytes are the 16 floats of the matrix. The default pipelines get theirs as root
    // constants, while a user program reads it from its own uniform.
    set_program_uniform(program, "uProjection", projection.data(), 64);
    auto texture = std::find(program.samplers.begin(), program.samplers.end(), "uTexture");
    if (texture != program.samplers.end()) {
        if (!batch.empty()) flush_2d();
        // The two lists run in parallel, so the sampler's position in the name list is also its
        // place in the unit list. A program without this sampler skips the step.
        program.sampler_units[static_cast<size_t>(texture - program.samplers.begin())] = 0;
    }
    return true;
}

// An unchanged value returns before the flush, so setting it again before every sprite does not
// split the batch. A real change draws the pending vertices with the old value first.
void D3D12Renderer::set_premultiplied_alpha(bool on) {
    if (on == premultiplied_alpha) return;
    flush_2d();
    premultiplied_alpha = on;
}

void D3D12Renderer::set_blend_mode(BlendMode mode) {
    if (mode == blend_mode) return;
    flush_2d();
    blend_mode = mode;
}

// Batched vertices are recorded before the clear to keep the order of the calls; left in the
// batch, they would be drawn over the cleared image.
bool D3D12Renderer::clear_frame(float r, float g, float b, float a) {
    if (!open_frame()) return false;
    if (active_target != 0 && !bind_active_render_target()) return false;
    flush_2d();
    if (active_target == 0) {
        context.clear(r, g, b, a);
        return true;
    }
    auto target = render_targets.find(active_target);
    if (target == render_targets.end()) return false;
    context.flush_pending();
    const float colour[4] = {r, g, b, a};
    // With no rectangles given, the whole target is cleared, whatever scissor is set.
    context.command_list->ClearRenderTargetView(target_rtv(target->second), colour, 0, nullptr);
    return true;
}

// Pending vertices are drawn under the old clip first. A new enabled clip is only stored, since
// flush_2d sets its scissor at each draw.
void D3D12Renderer::set_clip_rect_2d(const ClipRect2D& clip) {
    flush_2d();
    clip_2d = clip;
    // Switching the clip off must restore the full rectangle here, because flush_2d leaves the
    // scissor alone when no clip is enabled. A positive width shows that set_viewport_2d has
    // already filled in the destination size.
    if (!clip.enabled && context.frame_open && viewport_width_2d > 0) {
        context.flush_pending();
        D3D12_RECT scissor{0, 0, destination_width_2d, destination_height_2d};
        context.command_list->RSSetScissorRects(1, &scissor);
    }
}

}  // namespace tv::detail
