// d3d12_renderer_queue.cpp: the Direct3D 12 renderer's mesh and sky draws and 3D clears. Mesh
// draws go straight onto the main list, or, past the threshold, into a queue that the pending
// hook records on several threads into pooled worker lists.
#include "backends/d3d12/d3d12_renderer.h"
#include "core/blending.h"

#include "fx3d/parallel_record_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tv::detail {

namespace {

// Byte offsets of the fragment constant block; the local-light area starts at 176.
constexpr uint64_t fragment_fixed_bytes = 176;
// What the pixel stage declares: the fixed part and 160 float4 of lights and face matrices.
constexpr uint64_t fragment_declared_bytes = fragment_fixed_bytes + 160 * 16;

// draw_mesh_common copies both arrays with a single memcpy that starts at locals, so padding or a
// reordered member between them would shift the face matrices the shader reads.
static_assert(offsetof(MeshDrawParams, local_faces) == offsetof(MeshDrawParams, locals) + 64 * 16,
              "the local lights and their face matrices are one run of 160 float4");

// A count carried in a float's w: truncated and kept within 0 ... limit (NaN gives 0).
uint64_t count_of(float value, uint64_t limit) {
    // Written as a negated comparison because each comparison with NaN is false. The limit is
    // tested before the cast, since converting a float too large for the integer type is
    // undefined. With a limit of 16, 2.9 gives 2 and 20 gives 16.
    if (!(value > 0.0f)) return 0;
    if (value >= static_cast<float>(limit)) return limit;
    return static_cast<uint64_t>(value);
}

// Always reads four floats, so values must point to at least that many.
void put4(uint8_t* block, uint64_t offset, const float* values) {
    std::memcpy(block + offset, values, 16);
}

}  // namespace

// Bytes of the block that a draw really uses. Each local light takes 4 float4: three lights
// without a shadow atlas give 176 + 16 * 12 = 368. The face matrices sit behind all 64 light
// entries, 24 float4 per shadowed light, so with an atlas and one such light it is 176 + 16 * 88 =
// 1584. Full counts give 2736, exactly the declared size.
uint64_t d3d12_fragment_block_size(const MeshDrawParams& params) {
    uint64_t entries = 4 * count_of(params.camera_position[3], 16);
    if (params.local_shadow_atlas != 0)
        entries = std::max<uint64_t>(entries, 64 + 24 * count_of(params.shadow[3], 4));
    return fragment_fixed_bytes + 16 * entries;
}

bool D3D12Renderer::draw_mesh(uint32_t mesh, const MeshDrawParams& params) {
    return draw_mesh_common(mesh, params, nullptr, 1);
}

// Refuses an unknown buffer, a count of zero and a count above the buffer's capacity; a count
// equal to the capacity is drawn.
bool D3D12Renderer::draw_mesh_instanced(uint32_t mesh, const MeshDrawParams& params,
                                        uint32_t instances, uint64_t count) {
    auto found = instance_buffers.find(instances);
    // Terrain is not drawn by this backend.
    if (found == instance_buffers.end() || count == 0 || count > found->second.capacity ||
        params.terrain_albedo != 0)
        return false;
    return draw_mesh_common(mesh, params, &found->second, count);
}

// Resolves everything the draw needs into a self-contained QueuedMeshDraw, then records it at once
// or queues it. The record must not refer back to params, which may be gone when the queue is
// flushed. Needs an active render target with a depth buffer; false means nothing was drawn or
// queued.
bool D3D12Renderer::draw_mesh_common(uint32_t mesh_id, const MeshDrawParams& params,
                                     D3D12InstanceBuffer* instances, uint64_t count) {
    if (active_target == 0) return false;
    if (queued_draws.empty()) {
        // With draws queued the frame is open and the target bound already.
        if (!open_frame()) return false;
        if (!bind_active_render_target()) return false;
    }
    auto mesh = meshes.find(mesh_id);
    if (mesh == meshes.end()) return false;
    if (!initialise_2d() || !initialise_mesh_pipeline()) return false;
    auto target = render_targets.find(active_target);
    if (target == render_targets.end() || !target->second.depth) return false;
    // 2D work batched before this mesh is recorded first, which keeps the order of the calls.
    flush_2d();

    // Unknown, unreadable or the target's own colour texture: the white texture instead.
    auto resolve = [&](uint32_t id) -> const D3D12Texture* {
        auto found =
            id == 0 || id == target->second.texture_id ? textures.end() : textures.find(id);
        if (found == textures.end() ||
            found->second.state != D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE)
            found = textures.find(white_texture);
        return found == textures.end() ? nullptr : &found->second;
    };
    // The order matters below: entries 0 to 2 become texture and sampler pairs, 3 and 4 the shadow
    // tables, and 0 and 1 also feed the choice of pipeline features.
    const uint32_t ids[5] = {params.texture, params.normal_map, params.metallic_roughness,
                             params.shadow_map, params.local_shadow_atlas};
    const D3D12Texture* bound[5];
    for (int i = 0; i < 5; ++i)
        if (!(bound[i] = resolve(ids[i]))) return false;

    // Zero-filled, then written at fixed offsets: seven float4 fill bytes 0 to 111 and the shadow
    // matrix 112 to 175, so the lights start at 176.
    uint8_t block[fragment_declared_bytes] = {};
    const uint64_t block_size = d3d12_fragment_block_size(params);
    put4(block, 0, params.pbr);
    put4(block, 16, params.emissive);
    put4(block, 32, params.camera_right);
    put4(block, 48, params.camera_up);
    const float forward[4] = {params.camera_forward[0], params.camera_forward[1],
                              params.camera_forward[2], static_cast<float>(params.style)};
    put4(block, 64, forward);
    put4(block, 80, params.camera_position);
    put4(block, 96, params.shadow);
    std::memcpy(block + 112, params.shadow_matrix, 64);
    // With shadowed lights this deliberately runs on from locals into local_faces. The size never
    // exceeds the declared block, because both counts are clamped.
    std::memcpy(block + fragment_fixed_bytes, params.locals, block_size - fragment_fixed_bytes);
    // The ring keeps the whole declared block inside itself, so no read can run past its end.
    const uint64_t constants = allocate_constants(block, block_size, fragment_declared_bytes);
    if (constants == 0) return false;

    // The root constants are 48 values of 32 bits: 16 for the matrix, 12 for the normal rows and
    // five groups of 4 starting at 28, 32, 36, 40 and 44. record_mesh_draw uploads exactly 48.
    QueuedMeshDraw draw;
    std::memcpy(draw.root_constants, params.mvp, 64);
    std::memcpy(draw.root_constants + 16, params.normal_rows, 48);
    std::memcpy(draw.root_constants + 28, params.light, 16);
    std::memcpy(draw.root_constants + 32, params.light_colour, 16);
    std::memcpy(draw.root_constants + 36, params.fog_colour, 16);
    std::memcpy(draw.root_constants + 40, params.fog_beta, 16);
    std::memcpy(draw.root_constants + 44, params.fog_view, 16);

    // Any value other than 0 and 1 is folded into 2, so the pipeline lookup sees three cull modes
    // only.
    const uint64_t cull = params.cull == 0 ? 0 : params.cull == 1 ? 1 : 2;
    const auto blend = static_cast<uint32_t>(mesh_blend(params.blend));
    ID3D12PipelineState* pipeline =
        get_mesh_pipeline(cull, target->second.samples, instances != nullptr, blend,
                          params.style == 2, mesh_draw_features(params, bound[0], bound[1]));
    if (!pipeline) return false;

    const D3D12_GPU_DESCRIPTOR_HANDLE srv_start = srv_heap->GetGPUDescriptorHandleForHeapStart();
    const D3D12_GPU_DESCRIPTOR_HANDLE sampler_start =
        sampler_heap->GetGPUDescriptorHandleForHeapStart();
    // A handle is the heap start plus the slot times the descriptor size: slot 5 with an increment
    // of 32 lies 160 bytes in.
    auto srv = [&](const D3D12Texture* t) {
        return D3D12_GPU_DESCRIPTOR_HANDLE{srv_start.ptr + uint64_t{t->srv_slot} * srv_increment};
    };
    // Material textures wrap.
    auto sampler = [&](const D3D12Texture* t) {
        return D3D12_GPU_DESCRIPTOR_HANDLE{sampler_start.ptr +
                                           uint64_t{t->material_sampler_slot} * sampler_increment};
    };
    // Texture tables land on even entries and sampler tables on odd ones, the order in which
    // record_mesh_draw binds them to root parameters 1 to 6.
    for (int i = 0; i < 3; ++i) {
        draw.tables[2 * i] = srv(bound[i]);
        draw.tables[2 * i + 1] = sampler(bound[i]);
    }
    draw.shadow_tables[0] = srv(bound[3]);
    draw.shadow_tables[1] = srv(bound[4]);
    draw.fragment_constants = constants;
    draw.pipeline = pipeline;
    // The draw keeps the contents it was given: what an update writes later goes elsewhere.
    draw.vertex_views[0] = contents_view(mesh->second.vertex_view, mesh->second.vertices);
    draw.vertex_view_count = 1;
    if (instances) {
        draw.vertex_views[1] = contents_view(instances->view, instances->contents);
        draw.vertex_view_count = 2;
    }
    draw.index_view = mesh->second.index_view;
    draw.index_count = mesh->second.index_count;
    draw.instance_count = instances ? static_cast<uint32_t>(count) : 1;

    // Chooses between direct recording and the queue. With a threshold of 100, the first 100 draws
    // are recorded directly and the next one starts the queue. Once it holds a draw, later ones
    // join it to keep their order, until a flush empties it and sets the count back to 0.
    const ParallelRecordSettings settings = parallel_record_settings();
    bool direct;
    if (!settings.enabled || settings.threads < 2) {
        direct = true;
    } else if (!queued_draws.empty()) {
        direct = false;
    } else if (direct_draw_count < settings.threshold) {
        direct = true;
    } else {
        // Installed when the queue starts, so that the next flush_pending records these draws
        // before anything that must follow them.
        context.pending = [this] { flush_queued_draws(); };
        direct = false;
    }
    if (!direct) {
        queued_draws.push_back(draw);
        return true;
    }
    // If threading was switched off while draws were queued, they are recorded here, ahead of this
    // one.
    context.flush_pending();
    ++direct_draw_count;
    record_mesh_draw(context.command_list, draw);
    return true;
}

// Runs on several threads at once, each with its own list, so it may only read members. It sets
// all the mesh state each time, since a worker list starts with none and the main list may have
// been used by other work in between.
void D3D12Renderer::record_mesh_draw(ID3D12GraphicsCommandList* list,
                                     const QueuedMeshDraw& draw) const {
    ID3D12DescriptorHeap* heaps[] = {srv_heap, sampler_heap};
    list->SetDescriptorHeaps(2, heaps);
    list->SetGraphicsRootSignature(mesh_root_signature);
    // The parameter numbers must match mesh_root_signature: 0 constants, 1 to 6 material tables, 7
    // the fragment block, 8 and 9 the shadow textures.
    list->SetGraphicsRoot32BitConstants(0, 48, draw.root_constants, 0);
    for (UINT i = 0; i < 6; ++i) list->SetGraphicsRootDescriptorTable(1 + i, draw.tables[i]);
    list->SetGraphicsRootConstantBufferView(7, draw.fragment_constants);
    list->SetGraphicsRootDescriptorTable(8, draw.shadow_tables[0]);
    list->SetGraphicsRootDescriptorTable(9, draw.shadow_tables[1]);
    list->SetPipelineState(draw.pipeline);
    list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    list->IASetVertexBuffers(0, draw.vertex_view_count, draw.vertex_views);
    list->IASetIndexBuffer(&draw.index_view);
    list->DrawIndexedInstanced(draw.index_count, draw.instance_count, 0, 0, 0);
}

// Records the queue in parallel when it is worth several chunks; otherwise, or when a worker list
// cannot be prepared, it replays the draws on the main list. If the target is gone or there is no
// command list, the queued draws are dropped.
void D3D12Renderer::flush_queued_draws() {
    std::vector<QueuedMeshDraw> taken;
    // Emptied before any recording, so a flush reached from inside this one finds nothing to draw
    // twice.
    taken.swap(queued_draws);
    direct_draw_count = 0;
    auto target_found = render_targets.find(active_target);
    if (target_found == render_targets.end() || !context.command_list || taken.empty()) return;
    const D3D12RenderTarget& target = target_found->second;
    const uint64_t n = taken.size();
    const uint32_t chunks = parallel_record_chunks(n);
    auto replay = [&] {
        for (const QueuedMeshDraw& draw : taken) record_mesh_draw(context.command_list, draw);
    };
    if (chunks <= 1) return replay();

    // Within a frame each flush takes lists after those already used, as the earlier ones have
    // been submitted. If 4 are used and 4 more are needed, the pool grows to 8 and this flush
    // takes 4 to 7. A new frame starts again at 0.
    if (worker_lists_serial != context.frame_serial) {
        worker_lists_serial = context.frame_serial;
        worker_lists_used = 0;
    }
    while (worker_lists.size() < worker_lists_used + chunks) {
        WorkerCommandList entry;
        if (FAILED(context.device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                          IID_PPV_ARGS(&entry.allocator))))
            return replay();
        if (FAILED(context.device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                     entry.allocator, nullptr,
                                                     IID_PPV_ARGS(&entry.list)))) {
            entry.allocator->Release();
            return replay();
        }
        // A new list starts open, while Reset needs a closed one; closing it lets the loop below
        // treat new and pooled lists alike.
        entry.list->Close();
        worker_lists.push_back(entry);
    }
    const uint64_t first = worker_lists_used;
    // All lists are reset before a worker starts, so a failure can still fall back to the main
    // list with no draw recorded twice.
    for (uint32_t c = 0; c < chunks; ++c) {
        WorkerCommandList& entry = worker_lists[first + c];
        bool ok = true;
        // An allocator is reset once per frame serial. An entry taken again in the same frame,
        // after an attempt that failed part way, keeps its allocator as it is.
        if (entry.frame_serial != context.frame_serial) {
            ok = SUCCEEDED(entry.allocator->Reset());
            if (ok) entry.frame_serial = context.frame_serial;
        }
        if (ok) ok = SUCCEEDED(entry.list->Reset(entry.allocator, nullptr));
        if (!ok) {
            // The lists reset so far are open: close them again before giving up on them.
            for (uint32_t k = 0; k < c; ++k) worker_lists[first + k].list->Close();
            return replay();
        }
    }
    // Advanced only once all resets have succeeded, so a failed attempt leaves its entries
    // available.
    worker_lists_used += chunks;
    // Rounded up, so the chunks cover every draw. With 10 draws and 4 chunks it is 3, giving 3, 3,
    // 3 and 1. With 5 draws it is 2, and the clamping below leaves the fourth chunk empty.
    const uint64_t per_chunk = (n + chunks - 1) / chunks;
    parallel_record_run(chunks, [&](unsigned c) {
        ID3D12GraphicsCommandList* list = worker_lists[first + c].list;
        // A command list inherits no state from another, so each worker binds the target itself
        // before it draws.
        bind_render_target_state(target, target.width, target.height, list);
        const uint64_t begin = std::min<uint64_t>(n, c * per_chunk);
        const uint64_t end = std::min<uint64_t>(n, (c + 1) * per_chunk);
        for (uint64_t i = begin; i < end; ++i) record_mesh_draw(list, taken[i]);
        list->Close();
    });
    // Listed in chunk order, which keeps the draws in the order they were issued whichever thread
    // finishes first.
    std::vector<ID3D12CommandList*> lists(chunks);
    for (uint32_t c = 0; c < chunks; ++c) lists[c] = worker_lists[first + c].list;
    if (!context.execute_with(lists.data(), chunks)) return;
    // The target is bound again for what is recorded after the workers' lists.
    bind_render_target_state(target, target.width, target.height, nullptr);
    parallel_draws_add(n);
}

// Draws one triangle without vertex buffers, so the vertex shader has to derive the corners from
// the vertex index. The pipeline is picked by the target's sample count, which Direct3D 12
// requires to match.
bool D3D12Renderer::draw_sky(const SkyDrawParams& params) {
    if (active_target == 0 || !initialise_2d() || !initialise_sky_pipeline()) return false;
    if (!open_frame() || !bind_active_render_target()) return false;
    auto target = render_targets.find(active_target);
    if (target == render_targets.end() || !target->second.depth) return false;
    ID3D12PipelineState* pipeline = get_sky_pipeline(target->second.samples);
    if (!pipeline) return false;
    // Both flushes come before the sky's own state is set, since they record draws that would
    // replace it.
    flush_2d();
    context.flush_pending();
    ID3D12GraphicsCommandList* list = context.command_list;
    list->SetGraphicsRootSignature(sky_root_signature);
    // The struct is uploaded byte for byte, so its layout has to match the constant block of the
    // sky shader.
    const uint64_t constants = allocate_constants(&params, sizeof(params));
    if (constants == 0) return false;
    list->SetGraphicsRootConstantBufferView(0, constants);
    list->SetPipelineState(pipeline);
    list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    list->DrawInstanced(3, 1, 0, 0);
    return true;
}

// The start both 3D clears share: the active target, with a depth buffer, bound in an open
// frame, with the 2D batch and the queued draws recorded before the clear.
const D3D12RenderTarget* D3D12Renderer::prepare_3d_clear() {
    if (active_target == 0) return nullptr;
    if (!open_frame() || !bind_active_render_target()) return nullptr;
    auto target = render_targets.find(active_target);
    if (target == render_targets.end() || !target->second.depth) return nullptr;
    flush_2d();
    context.flush_pending();
    // Points into render_targets, so it is good only until that entry is removed; both callers use
    // it at once.
    return &target->second;
}

// Clears the whole target, as no rectangles are passed, and sets depth to 1, the far end of the
// range.
bool D3D12Renderer::clear_3d(float r, float g, float b, float a) {
    const D3D12RenderTarget* target = prepare_3d_clear();
    if (!target) return false;
    const float colour[4] = {r, g, b, a};
    context.command_list->ClearRenderTargetView(target_rtv(*target), colour, 0, nullptr);
    context.command_list->ClearDepthStencilView(target_dsv(*target), D3D12_CLEAR_FLAG_DEPTH, 1.0f,
                                                0, 0, nullptr);
    return true;
}

// Leaves the colour alone, so meshes drawn next appear over the existing picture whatever its
// depth was.
bool D3D12Renderer::clear_depth_3d() {
    const D3D12RenderTarget* target = prepare_3d_clear();
    if (!target) return false;
    context.command_list->ClearDepthStencilView(target_dsv(*target), D3D12_CLEAR_FLAG_DEPTH, 1.0f,
                                                0, 0, nullptr);
    return true;
}

}  // namespace tv::detail
