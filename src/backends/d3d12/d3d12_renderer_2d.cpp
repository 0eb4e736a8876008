// d3d12_renderer_2d.cpp: the 2D batch of the Direct3D 12 renderer: runs gathered per texture and
// topology, drawn from a per-frame vertex ring through the cached default 2D pipelines.
#include "backends/d3d12/d3d12_renderer.h"

#include "core/display_internal.h"
#include "core/gl2d.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tv::detail {

int d3d12_traced_draws = 0;

namespace {

template <typename T> void release(T*& object) {
    if (object) {
        object->Release();
        object = nullptr;
    }
}

int topology_class(PrimitiveType primitive) {
    switch (primitive) {
    case PrimitiveType::Triangles:
        return 0;
    case PrimitiveType::Lines:
        return 1;
    default:
        return 2;
    }
}

} // namespace

int d3d12_blend_index(BlendMode mode, bool premultiplied) {
    switch (mode) {
    case BlendMode::Additive:
        return 2;
    case BlendMode::Multiply:
        return 3;
    case BlendMode::Screen:
        return 4;
    case BlendMode::Premultiplied:
        return 1;
    default:
        return premultiplied ? 1 : 0;
    }
}

D3D12_RENDER_TARGET_BLEND_DESC d3d12_blend_desc(int blend_index) {
    D3D12_RENDER_TARGET_BLEND_DESC d{};
    d.BlendEnable = TRUE;
    d.LogicOpEnable = FALSE;
    d.BlendOp = D3D12_BLEND_OP_ADD;
    d.BlendOpAlpha = D3D12_BLEND_OP_ADD;
    d.SrcBlendAlpha = D3D12_BLEND_ONE;
    d.LogicOp = D3D12_LOGIC_OP_NOOP;
    d.RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
    switch (blend_index) {
    case 1:
        d.SrcBlend = D3D12_BLEND_ONE;
        d.DestBlend = D3D12_BLEND_INV_SRC_ALPHA;
        d.DestBlendAlpha = D3D12_BLEND_INV_SRC_ALPHA;
        break;
    case 2:
        d.SrcBlend = D3D12_BLEND_ONE;
        d.DestBlend = D3D12_BLEND_ONE;
        d.DestBlendAlpha = D3D12_BLEND_ONE;
        break;
    case 3:
        d.SrcBlend = D3D12_BLEND_DEST_COLOR;
        d.DestBlend = D3D12_BLEND_INV_SRC_ALPHA;
        d.DestBlendAlpha = D3D12_BLEND_INV_SRC_ALPHA;
        break;
    case 4:
        d.SrcBlend = D3D12_BLEND_ONE;
        d.DestBlend = D3D12_BLEND_INV_SRC_COLOR;
        d.DestBlendAlpha = D3D12_BLEND_INV_SRC_ALPHA;
        break;
    default:
        d.SrcBlend = D3D12_BLEND_SRC_ALPHA;
        d.DestBlend = D3D12_BLEND_INV_SRC_ALPHA;
        d.DestBlendAlpha = D3D12_BLEND_INV_SRC_ALPHA;
        break;
    }
    return d;
}

std::array<float, 16> d3d12_projection_2d(int width, int height, float ox, float oy) {
    std::array<float, 16> m{};
    m[0] = width > 0 ? 2.0f / static_cast<float>(width) : 0.0f;
    m[5] = height > 0 ? -2.0f / static_cast<float>(height) : 0.0f;
    m[10] = -1.0f;
    m[12] = width > 0 ? 2.0f * ox / static_cast<float>(width) - 1.0f : -1.0f;
    m[13] = height > 0 ? 1.0f - 2.0f * oy / static_cast<float>(height) : 1.0f;
    m[15] = 1.0f;
    return m;
}

D3D12_RECT d3d12_clip_scissor(const ClipRect2D& clip, float ox, float oy, int vw, int vh) {
    auto clamp = [](long v, long hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
    long left = clamp(static_cast<long>(std::trunc(clip.x + ox)), vw);
    long top = clamp(static_cast<long>(std::trunc(clip.y + oy)), vh);
    long right = clamp(static_cast<long>(std::trunc(clip.x + clip.width + ox + 0.999f)), vw);
    long bottom = clamp(static_cast<long>(std::trunc(clip.y + clip.height + oy + 0.999f)), vh);
    if (right < left)
        right = left;
    if (bottom < top)
        bottom = top;
    return D3D12_RECT{static_cast<LONG>(left), static_cast<LONG>(top), static_cast<LONG>(right),
                      static_cast<LONG>(bottom)};
}

int d3d12_batch_pipeline_index(int samples, int topology_class, int blend_index) {
    int bucket = samples <= 1 ? 0 : samples <= 3 ? 1 : samples <= 7 ? 2 : 3;
    return bucket * 15 + blend_index * 3 + topology_class;
}

D3D12_GRAPHICS_PIPELINE_STATE_DESC
d3d12_batch_pipeline_desc(ID3D12RootSignature* root, ID3DBlob* vertex, ID3DBlob* pixel,
                          const D3D12_INPUT_ELEMENT_DESC* input, UINT inputs, int topology_class,
                          int blend_index, int samples) {
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc{};
    desc.pRootSignature = root;
    desc.VS = {vertex->GetBufferPointer(), vertex->GetBufferSize()};
    desc.PS = {pixel->GetBufferPointer(), pixel->GetBufferSize()};
    desc.BlendState.AlphaToCoverageEnable = FALSE;
    desc.BlendState.IndependentBlendEnable = FALSE;
    desc.BlendState.RenderTarget[0] = d3d12_blend_desc(blend_index);
    for (int i = 1; i < 8; ++i)
        desc.BlendState.RenderTarget[i].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
    desc.SampleMask = 0xFFFFFFFFu;
    desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
    desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
    desc.RasterizerState.FrontCounterClockwise = FALSE;
    desc.RasterizerState.DepthClipEnable = TRUE;
    desc.DepthStencilState.DepthEnable = FALSE;
    desc.DepthStencilState.DepthWriteMask = D3D12_DEPTH_WRITE_MASK_ZERO;
    desc.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_ALWAYS;
    desc.DepthStencilState.StencilEnable = FALSE;
    desc.InputLayout = {input, inputs};
    desc.IBStripCutValue = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_DISABLED;
    desc.PrimitiveTopologyType = topology_class == 0   ? D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE
                                 : topology_class == 1 ? D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE
                                                       : D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT;
    desc.NumRenderTargets = 1;
    desc.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.DSVFormat = DXGI_FORMAT_UNKNOWN;
    desc.SampleDesc = {static_cast<UINT>(samples), 0};
    return desc;
}

ID3D12PipelineState* D3D12Renderer::get_default_pipeline(int topology, int blend_index,
                                                         bool normal) {
    int samples = active_sample_count();
    int index = d3d12_batch_pipeline_index(samples, topology, blend_index);
    ID3D12PipelineState*& cached = normal ? pipelines_2d_normal[index] : pipelines_2d[index];
    if (cached)
        return cached;
    if (!root_signature_2d || !vertex_shader_2d || !pixel_shader_2d || !context.device)
        return nullptr;
    if (normal && !pixel_shader_2d_normal) {
        std::string text = d3d12_load_shader("default_2d.frag.hlsl");
        if (text.empty()) {
            last_error = "Unable to load the D3D12 default 2D shader assets.";
            return nullptr;
        }
        text = "#define NORMAL_PASS 1\n#line 1\n" + text;
        if (!d3d12_compile_shader(text, "ps_5_0", &pixel_shader_2d_normal, last_error)) {
            pixel_shader_2d_normal = nullptr;
            return nullptr;
        }
    }
    ID3DBlob* pixel_shader = normal ? pixel_shader_2d_normal : pixel_shader_2d;
    static const D3D12_INPUT_ELEMENT_DESC input[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA,
         0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA,
         0},
        {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16,
         D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
    };
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc =
        d3d12_batch_pipeline_desc(root_signature_2d, vertex_shader_2d, pixel_shader, input, 3,
                                  topology, blend_index, samples);
    ID3D12PipelineState* pipeline = nullptr;
    if (FAILED(context.device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipeline))))
        return nullptr;
    ++pipeline_count;
    cached = pipeline;
    return pipeline;
}

bool D3D12Renderer::initialise_2d() {
    if (initialised_2d)
        return true;
    if (root_signature_2d)
        return false;
    teardown_2d_pending = false;
    if (!ensure_descriptor_heaps())
        return false;
    std::string vs_text = d3d12_load_shader("default_2d.vert.hlsl");
    std::string ps_text = d3d12_load_shader("default_2d.frag.hlsl");
    if (vs_text.empty() || ps_text.empty()) {
        last_error = "Unable to load the D3D12 default 2D shader assets.";
        return false;
    }
    ID3DBlob* vs = nullptr;
    ID3DBlob* ps = nullptr;
    if (!d3d12_compile_shader(vs_text, "vs_5_0", &vs, last_error))
        return false;
    if (!d3d12_compile_shader(ps_text, "ps_5_0", &ps, last_error)) {
        vs->Release();
        return false;
    }
    D3D12_DESCRIPTOR_RANGE srv_range{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0,
                                     D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
    D3D12_DESCRIPTOR_RANGE sampler_range{D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, 1, 0, 0,
                                         D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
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
    D3D12_ROOT_SIGNATURE_DESC root{3, params, 0, nullptr,
                                   D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT};
    ID3DBlob* serialised = nullptr;
    ID3DBlob* errors = nullptr;
    if (FAILED(D3D12SerializeRootSignature(&root, D3D_ROOT_SIGNATURE_VERSION_1, &serialised,
                                           &errors))) {
        last_error = errors ? std::string(static_cast<const char*>(errors->GetBufferPointer()),
                                          errors->GetBufferSize())
                            : "Unable to serialize the D3D12 2D root signature.";
        while (!last_error.empty() && last_error.back() == '\0')
            last_error.pop_back();
        release(errors);
        release(serialised);
        vs->Release();
        ps->Release();
        return false;
    }
    release(errors);
    HRESULT hr = context.device->CreateRootSignature(0, serialised->GetBufferPointer(),
                                                     serialised->GetBufferSize(),
                                                     IID_PPV_ARGS(&root_signature_2d));
    serialised->Release();
    if (FAILED(hr)) {
        root_signature_2d = nullptr;
        last_error = "Unable to create the D3D12 2D root signature.";
        vs->Release();
        ps->Release();
        return false;
    }
    vertex_shader_2d = vs;
    pixel_shader_2d = ps;
    auto fail = [&](const char* message) {
        if (message)
            last_error = message;
        shutdown_2d();
        return false;
    };
    for (int topology = 0; topology < 3; ++topology)
        if (!get_default_pipeline(topology, 0))
            return fail("Unable to create the D3D12 2D pipeline states.");
    if (FAILED(d3d12_create_buffer(context.device, D3D12_HEAP_TYPE_UPLOAD, vertex_ring_2d_bytes,
                                   D3D12_RESOURCE_STATE_GENERIC_READ, &vertex_ring_2d)))
        return fail("Unable to create the D3D12 2D vertex buffer.");
    D3D12_RANGE none{0, 0};
    void* mapped = nullptr;
    if (FAILED(vertex_ring_2d->Map(0, &none, &mapped))) {
        vertex_ring_2d_data = nullptr;
        return fail("Unable to map the D3D12 2D vertex buffer.");
    }
    vertex_ring_2d_data = static_cast<uint8_t*>(mapped);
    vertex_ring_2d_capacity = vertex_ring_2d_bytes / sizeof(Vertex2D);
    vertex_ring_2d_used = 0;
    TextureDesc white;
    white.width = white.height = 1;
    const uint8_t texel[4] = {255, 255, 255, 255};
    uint32_t id = 0;
    if (!create_texture_impl(white, DXGI_FORMAT_R8G8B8A8_UNORM, 1, true, id))
        return fail(nullptr);
    white_texture = id;
    auto record = textures.find(id);
    std::vector<const uint8_t*> levels{texel};
    std::vector<uint64_t> pitches{4};
    if (record == textures.end() || !upload_subresources(record->second, levels, pitches))
        return fail(nullptr);
    initialised_2d = true;
    return true;
}

void D3D12Renderer::release_2d_resources() {
    batch_vertices.clear();
    if (vertex_ring_2d && vertex_ring_2d_data)
        vertex_ring_2d->Unmap(0, nullptr);
    vertex_ring_2d_data = nullptr;
    release(vertex_ring_2d);
    vertex_ring_2d_capacity = 0;
    for (auto*& pipeline : pipelines_2d)
        release(pipeline);
    for (auto*& pipeline : pipelines_2d_normal)
        release(pipeline);
    release(vertex_shader_2d);
    release(pixel_shader_2d);
    release(pixel_shader_2d_normal);
    release(root_signature_2d);
    auto white = textures.find(white_texture);
    if (white != textures.end()) {
        release(white->second.resource);
        free_srv_slots.push_back(white->second.srv_slot);
        textures.erase(white);
    }
    white_texture = 0;
    initialised_2d = false;
    teardown_2d_pending = false;
}

void D3D12Renderer::shutdown_2d() {
    if (context.frame_open) {
        flush_2d();
        teardown_2d_pending = true;
        return;
    }
    context.wait_idle();
    release_2d_resources();
}

void D3D12Renderer::submit_2d(PrimitiveType type, const Vertex2D* vertices, int count,
                              uint32_t texture) {
    if (!vertices || count <= 0 || !initialise_2d())
        return;
    if (texture == 0)
        texture = white_texture;
    PrimitiveType primitive;
    uint64_t n;
    switch (type) {
    case PrimitiveType::Triangles:
        primitive = PrimitiveType::Triangles;
        n = static_cast<uint64_t>(count);
        break;
    case PrimitiveType::TriangleFan:
        if (count < 3 || count > 715827884)
            return;
        primitive = PrimitiveType::Triangles;
        n = 3 * static_cast<uint64_t>(count - 2);
        break;
    case PrimitiveType::Lines:
        primitive = PrimitiveType::Lines;
        n = static_cast<uint64_t>(count);
        break;
    case PrimitiveType::LineLoop:
        if (count < 2 || count > 1073741823)
            return;
        primitive = PrimitiveType::Lines;
        n = 2 * static_cast<uint64_t>(count);
        break;
    default:
        primitive = PrimitiveType::Points;
        type = PrimitiveType::Points;
        n = static_cast<uint64_t>(count);
        break;
    }
    // A normal pass colours every vertex of a call alike, with alpha -1.
    const bool normal = vertices[0].a < 0.0f;
    if (!batch_vertices.empty() && batch_texture == texture && batch_primitive == primitive &&
        batch_normal == normal && batch_vertices.size() + n <= batch_limit_2d) {
        PrimitiveType out = primitive;
        append_decomposed_vertices(type, vertices, count, out, batch_vertices);
        return;
    }
    // Drawing the pending batch leaves the 2D state as begin_2d recorded it.
    const bool state_current = state_2d_current;
    flush_2d();
    state_2d_current = state_current;
    if (!batch_vertices.empty()) {
        // The pending batch cannot be drawn now; runs of another texture or topology are
        // never drawn with its state, so it is given up.
        last_error = "Unable to draw the pending D3D12 2D batch; it was dropped.";
        batch_vertices.clear();
    }
    batch_primitive = primitive;
    batch_texture = texture;
    batch_normal = normal;
    PrimitiveType out = primitive;
    append_decomposed_vertices(type, vertices, count, out, batch_vertices);
}

void D3D12Renderer::flush_2d() {
    // Whoever flushes is about to record something else.
    state_2d_current = false;
    if (batch_vertices.empty() || !vertex_ring_2d_data)
        return;
    // A batch gathered outside a frame opens one here, so it is drawn with its own state.
    if (!context.frame_open) {
        if (!open_frame())
            return;
        if (active_target != 0 && !bind_active_render_target())
            return;
    }
    if (clip_2d.enabled) {
        D3D12_RECT scissor = d3d12_clip_scissor(clip_2d, screen_offset_x(), screen_offset_y(),
                                                viewport_width_2d, viewport_height_2d);
        context.flush_pending();
        context.command_list->RSSetScissorRects(1, &scissor);
    }
    if (vertex_ring_2d_serial != context.frame_serial) {
        vertex_ring_2d_serial = context.frame_serial;
        vertex_ring_2d_used = 0;
    }
    uint64_t n = batch_vertices.size();
    if (vertex_ring_2d_used + n > vertex_ring_2d_capacity) {
        last_error = "D3D12 2D vertex buffer is full for this frame; some 2D geometry was dropped.";
        batch_vertices.clear();
        return;
    }
    uint64_t start = vertex_ring_2d_used;
    std::memcpy(vertex_ring_2d_data + start * sizeof(Vertex2D), batch_vertices.data(),
                n * sizeof(Vertex2D));
    vertex_ring_2d_used += n;
    context.flush_pending();
    int topology = topology_class(batch_primitive);
    int blend = d3d12_blend_index(blend_mode, premultiplied_alpha);
    auto finish = [&] {
        if (!image_restore_list.empty())
            restore_image_textures();
        batch_vertices.clear();
    };
    ID3D12GraphicsCommandList* list = context.command_list;
    // Both kinds of batch draw from the frame's descriptor heaps.
    auto bind_batch = [&](ID3D12RootSignature* root, ID3D12PipelineState* pipeline) {
        context.flush_pending();
        list->SetGraphicsRootSignature(root);
        ID3D12DescriptorHeap* heaps[] = {srv_heap, sampler_heap};
        list->SetDescriptorHeaps(2, heaps);
        list->SetPipelineState(pipeline);
    };
    ShaderProgram* program = nullptr;
    if (current_program != 0) {
        auto found = programs.find(current_program);
        if (found != programs.end() && !found->second.compute)
            program = &found->second;
    }
    if (program) {
        ID3D12PipelineState* pipeline = get_program_pipeline(*program, topology, blend);
        if (!pipeline)
            return finish();
        bind_batch(program->root_signature, pipeline);
        auto constants = [&](int root, const std::vector<uint8_t>& block) {
            if (root == -1)
                return true;
            uint64_t address = allocate_constants(block.data(), block.size());
            if (!address)
                return false;
            list->SetGraphicsRootConstantBufferView(static_cast<UINT>(root), address);
            return true;
        };
        if (!constants(program->vertex_cbv_root, program->vertex_params) ||
            !constants(program->fragment_cbv_root, program->fragment_params) ||
            !bind_program_resources(*program, true))
            return finish();
    } else {
        uint32_t texture_id = batch_texture ? batch_texture : white_texture;
        auto texture = textures.find(texture_id);
        if (texture == textures.end() ||
            texture->second.state != D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE)
            texture = textures.find(white_texture);
        if (texture == textures.end())
            return finish();
        ID3D12PipelineState* pipeline = get_default_pipeline(topology, blend, batch_normal);
        if (!pipeline)
            return finish();
        bind_batch(root_signature_2d, pipeline);
        list->SetGraphicsRoot32BitConstants(0, 16, projection_2d.data(), 0);
        D3D12_GPU_DESCRIPTOR_HANDLE srv = srv_heap->GetGPUDescriptorHandleForHeapStart();
        srv.ptr += static_cast<UINT64>(texture->second.srv_slot) * srv_increment;
        list->SetGraphicsRootDescriptorTable(1, srv);
        D3D12_GPU_DESCRIPTOR_HANDLE sampler = sampler_heap->GetGPUDescriptorHandleForHeapStart();
        sampler.ptr += static_cast<UINT64>(texture->second.sampler_slot) * sampler_increment;
        list->SetGraphicsRootDescriptorTable(2, sampler);
    }
    D3D12_VERTEX_BUFFER_VIEW view{vertex_ring_2d->GetGPUVirtualAddress() + start * sizeof(Vertex2D),
                                  static_cast<UINT>(n * sizeof(Vertex2D)), sizeof(Vertex2D)};
    list->IASetVertexBuffers(0, 1, &view);
    list->IASetPrimitiveTopology(topology == 0   ? D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST
                                 : topology == 1 ? D3D_PRIMITIVE_TOPOLOGY_LINELIST
                                                 : D3D_PRIMITIVE_TOPOLOGY_POINTLIST);
    if (d3d12_traced_draws < 6 || (program && d3d12_traced_draws < 40)) {
        d3d12_trace("draw 2d: %zu vertices%s", static_cast<size_t>(n),
                    program ? " (user shader)" : "");
        ++d3d12_traced_draws;
    }
    list->DrawInstanced(static_cast<UINT>(n), 1, 0, 0);
    finish();
}

bool D3D12Renderer::begin_2d(int width, int height) {
    if (!initialise_2d())
        return false;
    // The front end begins 2D drawing before every quad; while nothing else was recorded and
    // the screen is the same, the batch grows on, so a run of sprites stays one draw.
    const std::array<float, 16> projection =
        d3d12_projection_2d(width, height, screen_offset_x(), screen_offset_y());
    if (state_2d_current && context.frame_open && state_2d_serial == context.frame_serial &&
        width == viewport_width_2d && height == viewport_height_2d && projection == projection_2d)
        return true;
    if (!open_frame())
        return false;
    if (active_target != 0 && !bind_active_render_target())
        return false;
    flush_2d();
    projection_2d = projection;
    viewport_width_2d = width;
    viewport_height_2d = height;
    ID3D12GraphicsCommandList* list = context.command_list;
    context.flush_pending();
    float w = static_cast<float>(std::max(width, 0)), h = static_cast<float>(std::max(height, 0));
    D3D12_VIEWPORT viewport{0, 0, w, h, 0, 1};
    list->RSSetViewports(1, &viewport);
    D3D12_RECT scissor{0, 0, std::max(width, 0), std::max(height, 0)};
    list->RSSetScissorRects(1, &scissor);
    list->SetGraphicsRootSignature(root_signature_2d);
    ID3D12DescriptorHeap* heaps[] = {srv_heap, sampler_heap};
    list->SetDescriptorHeaps(2, heaps);
    list->SetGraphicsRoot32BitConstants(0, 16, projection_2d.data(), 0);
    state_2d_current = true;
    state_2d_serial = context.frame_serial;
    return true;
}

bool D3D12Renderer::begin_shader_2d(uint32_t shader, int width, int height) {
    if (width <= 0 || height <= 0 || !initialise_2d() || !open_frame())
        return false;
    if (active_target != 0 && !bind_active_render_target())
        return false;
    flush_2d();
    auto found = programs.find(shader);
    if (found == programs.end() || found->second.compute)
        return false;
    ShaderProgram& program = found->second;
    current_program = shader;
    std::array<float, 16> projection =
        d3d12_projection_2d(width, height, screen_offset_x(), screen_offset_y());
    set_program_uniform(program, "uProjection", projection.data(), 64);
    auto texture = std::find(program.samplers.begin(), program.samplers.end(), "uTexture");
    if (texture != program.samplers.end()) {
        if (!batch_vertices.empty())
            flush_2d();
        program.sampler_units[static_cast<size_t>(texture - program.samplers.begin())] = 0;
    }
    return true;
}

void D3D12Renderer::set_premultiplied_alpha(bool on) {
    if (on == premultiplied_alpha)
        return;
    flush_2d();
    premultiplied_alpha = on;
}

void D3D12Renderer::set_blend_mode(BlendMode mode) {
    if (mode == blend_mode)
        return;
    flush_2d();
    blend_mode = mode;
}

bool D3D12Renderer::clear_frame(float r, float g, float b, float a) {
    if (!open_frame())
        return false;
    if (active_target != 0 && !bind_active_render_target())
        return false;
    flush_2d();
    if (active_target == 0) {
        context.clear(r, g, b, a);
        return true;
    }
    auto target = render_targets.find(active_target);
    if (target == render_targets.end())
        return false;
    context.flush_pending();
    const float colour[4] = {r, g, b, a};
    context.command_list->ClearRenderTargetView(target_rtv(target->second), colour, 0, nullptr);
    return true;
}

void D3D12Renderer::set_clip_rect_2d(const ClipRect2D& clip) {
    flush_2d();
    clip_2d = clip;
    if (!clip.enabled && context.frame_open && viewport_width_2d > 0) {
        context.flush_pending();
        D3D12_RECT scissor{0, 0, viewport_width_2d, viewport_height_2d};
        context.command_list->RSSetScissorRects(1, &scissor);
    }
}

} // namespace tv::detail
