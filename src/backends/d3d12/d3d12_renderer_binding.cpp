// d3d12_renderer_binding.cpp: what the Direct3D 12 renderer's user programs read, bound per
// draw or dispatch: uniform blocks, sampled texture units, storage buffers and storage images.
#include "backends/d3d12/d3d12_renderer.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tv::detail {

namespace {

// Storage images are written through RGBA8 unordered-access views; any other texture would be
// put to a use it was not made for.
bool usable_as_storage_image(ID3D12Resource* resource) {
    // The view made for a storage image is a plain TEXTURE2D one, so a multisampled texture is
    // refused along with wrong formats and resources created without the unordered-access flag.
    D3D12_RESOURCE_DESC desc = resource->GetDesc();
    return desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D &&
           desc.Format == DXGI_FORMAT_R8G8B8A8_UNORM && desc.SampleDesc.Count == 1 &&
           (desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
}

}  // namespace

// Writes the value into the CPU copy of each graphics stage's uniform block that declares the
// name, so a uniform shared by both stages stays equal in both. The result tells whether the name
// exists in either stage, not whether bytes were copied.
bool D3D12Renderer::set_program_uniform(ShaderProgram& program, const char* name, const void* data,
                                        uint32_t size) {
    if (!name || !data) return false;
    auto current = programs.find(current_program);
    // Quads already queued under this program must be drawn with the old value, so they are
    // flushed before the block changes. A program that is not current has no queued quads to
    // protect.
    if (current != programs.end() && &current->second == &program && !batch.empty()) flush_2d();
    bool found = false;
    auto write = [&](const TranslatedShader& stage, std::vector<uint8_t>& block) {
        auto uniform = stage.uniforms.find(name);
        if (uniform == stage.uniforms.end()) return;
        found = true;
        uint64_t offset = uniform->second.offset;
        // The copy is clipped to the declared size: 16 bytes given to a 12-byte uniform store 12,
        // and 4 bytes given to it leave the last 8 as they were.
        uint64_t n = std::min<uint64_t>(size, uniform->second.size);
        // The sum is 64-bit and cannot wrap. A uniform reaching past the block is skipped, though
        // the name still counts as found.
        if (offset + n <= block.size()) std::memcpy(block.data() + offset, data, n);
    };
    write(program.vertex, program.vertex_params);
    write(program.fragment, program.fragment_params);
    return found;
}

// Finds the program a setter addresses and, for a graphics program, makes it current as a side
// effect. A compute program leaves the current graphics program and its batch alone; an unknown id
// gives null and changes nothing.
ShaderProgram* D3D12Renderer::program_for_setter(uint32_t id) {
    auto found = programs.find(id);
    if (found == programs.end()) return nullptr;
    if (!found->second.compute && current_program != id) {
        // The flush comes before the switch, while current_program still names the program the
        // batch was queued under.
        flush_2d();
        current_program = id;
    }
    return &found->second;
}

// Turns a sampler's position into the id of a texture that can be read now. In a draw, unit 0
// means the batch's own texture; in a dispatch, it is the first entry of texture_units like any
// other unit.
uint32_t D3D12Renderer::sampler_texture(const ShaderProgram& program, size_t index,
                                        bool graphics) const {
    // A sampler with no recorded unit falls back to unit 0.
    int unit = index < program.sampler_units.size() ? program.sampler_units[index] : 0;
    uint32_t id;
    if (unit == 0 && graphics)
        id = batch.key.texture;
    else if (unit < 0 || unit >= static_cast<int>(texture_units.size()))
        id = white_texture;
    else
        id = texture_units[static_cast<size_t>(unit)];
    // Unreadable now (a target being drawn into, a storage image) or gone: the white texture.
    auto texture = id ? textures.find(id) : textures.end();
    if (texture == textures.end() ||
        texture->second.state != D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE)
        return white_texture;
    return id;
}

// Fills fresh descriptor ranges and points the program's root tables at them. Images come before
// samplers on purpose: a texture bound as both is by then in the unordered-access state, so
// sampler_texture replaces it with white. False means a range could not be had or a texture was
// missing; tables and state changes made before that point remain. The matching root signature
// must already be set on the list.
bool D3D12Renderer::bind_program_resources(ShaderProgram& program, bool graphics) {
    context.flush_pending();
    ID3D12Device* device = context.device;
    ID3D12GraphicsCommandList* list = context.command_list;
    // A slot is addressed by its distance from the heap start: slot 3 with an increment of 32 lies
    // 96 bytes in.
    auto cpu = [](ID3D12DescriptorHeap* heap, uint32_t slot, uint32_t increment) {
        D3D12_CPU_DESCRIPTOR_HANDLE h = heap->GetCPUDescriptorHandleForHeapStart();
        h.ptr += static_cast<SIZE_T>(slot) * increment;
        return h;
    };
    auto bind_table = [&](int root, ID3D12DescriptorHeap* heap, uint32_t slot, uint32_t increment) {
        D3D12_GPU_DESCRIPTOR_HANDLE h = heap->GetGPUDescriptorHandleForHeapStart();
        h.ptr += static_cast<UINT64>(slot) * increment;
        // A command list keeps graphics and compute root arguments apart, so the call must match
        // the kind of work that follows.
        if (graphics)
            list->SetGraphicsRootDescriptorTable(static_cast<UINT>(root), h);
        else
            list->SetComputeRootDescriptorTable(static_cast<UINT>(root), h);
    };
    // A root index of -1 marks a program that has no such table.
    if (program.storage_root != -1) {
        uint32_t first = 0;
        if (!allocate_transient_srv(program.storage_count, first)) return false;
        for (uint32_t i = 0; i < program.storage_count; ++i) {
            D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
            // A raw view counts in 4-byte elements, which is why the byte size is divided by 4
            // below.
            view.Format = DXGI_FORMAT_R32_TYPELESS;
            view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
            view.Buffer.FirstElement = 0;
            // One element keeps the description valid when no buffer is bound and a null
            // descriptor is written instead.
            view.Buffer.NumElements = 1;
            view.Buffer.StructureByteStride = 0;
            view.Buffer.CounterOffsetInBytes = 0;
            view.Buffer.Flags = D3D12_BUFFER_UAV_FLAG_RAW;
            ID3D12Resource* resource = nullptr;
            uint64_t bytes = 0;
            // A buffer of 10 used bytes gives 2 elements, leaving the last 2 bytes out of reach;
            // fewer than 4 bytes count as no buffer. The upper bound keeps the cast to UINT from
            // wrapping.
            if (i < storage_buffer_slots.size() &&
                storage_buffer_view(storage_buffer_slots[i], resource, bytes) && bytes >= 4)
                view.Buffer.NumElements = static_cast<UINT>(std::min<uint64_t>(bytes / 4, ~0u));
            else
                resource = nullptr;
            device->CreateUnorderedAccessView(resource, nullptr, &view,
                                              cpu(srv_heap, first + i, srv_increment));
        }
        bind_table(program.storage_root, srv_heap, first, srv_increment);
    }
    if (program.image_root != -1) {
        uint32_t first = 0;
        if (!allocate_transient_srv(program.image_count, first)) return false;
        for (uint32_t i = 0; i < program.image_count; ++i) {
            // Image i uses its assigned unit, or unit i when none was recorded.
            uint32_t unit = i < program.image_units.size() ? program.image_units[i] : i;
            uint32_t id = unit < storage_texture_slots.size() ? storage_texture_slots[unit] : 0;
            auto texture = id ? textures.find(id) : textures.end();
            ID3D12Resource* resource = nullptr;
            if (texture != textures.end() && texture->second.resource &&
                usable_as_storage_image(texture->second.resource)) {
                D3D12Texture& t = texture->second;
                resource = t.resource;
                // A texture is listed once even when bound to several images, so the saved state
                // remains the one it had before its storage use.
                bool listed =
                    std::any_of(image_restore_list.begin(), image_restore_list.end(),
                                [&](const ImageRestore& e) { return e.resource == resource; });
                if (!listed) {
                    // The old state has to be saved before t.state is overwritten, or there would
                    // be nothing to go back to.
                    image_restore_list.push_back({resource, t.state, id});
                    if (t.state != D3D12_RESOURCE_STATE_UNORDERED_ACCESS)
                        transition(resource, t.state, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
                    t.state = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
                }
            }
            D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
            view.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
            view.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
            view.Texture2D.MipSlice = 0;
            view.Texture2D.PlaneSlice = 0;
            // With a null resource this writes a null descriptor: reads give zero and writes are
            // dropped, instead of reaching a stale slot.
            device->CreateUnorderedAccessView(resource, nullptr, &view,
                                              cpu(srv_heap, first + i, srv_increment));
        }
        bind_table(program.image_root, srv_heap, first, srv_increment);
    }
    if (!program.samplers.empty()) {
        auto n = static_cast<uint32_t>(program.samplers.size());
        uint32_t first_srv = 0, first_sampler = 0;
        if (!allocate_transient_srv(n, first_srv) || !allocate_transient_samplers(n, first_sampler))
            return false;
        for (uint32_t i = 0; i < n; ++i) {
            // sampler_texture returns an id it has found or the white texture, so this lookup
            // fails only when the white texture itself is gone.
            auto texture = textures.find(sampler_texture(program, i, graphics));
            if (texture == textures.end()) return false;
            // A table needs its descriptors side by side, while each texture keeps its own at an
            // unrelated slot; copying gathers them in sampler order, with views and samplers at
            // the same offset.
            device->CopyDescriptorsSimple(
                1, cpu(srv_heap, first_srv + i, srv_increment),
                cpu(srv_cpu_heap, texture->second.srv_slot, srv_increment),
                D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
            device->CopyDescriptorsSimple(
                1, cpu(sampler_heap, first_sampler + i, sampler_increment),
                cpu(sampler_cpu_heap, texture->second.sampler_slot, sampler_increment),
                D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
        }
        bind_table(program.srv_root, srv_heap, first_srv, srv_increment);
        bind_table(program.sampler_root, sampler_heap, first_sampler, sampler_increment);
    }
    return true;
}

// Looks up a storage buffer and also moves it to the unordered-access state, so it is to be called
// only for a buffer about to be bound that way. Id 0 means no buffer. The size reported is the
// used part, which limits what the view exposes.
bool D3D12Renderer::storage_buffer_view(uint32_t id, ID3D12Resource*& resource, uint64_t& size) {
    resource = nullptr;
    size = 0;
    auto found = id ? storage_buffers.find(id) : storage_buffers.end();
    if (found == storage_buffers.end() || !found->second.buffer) return false;
    // Buffers decay to COMMON at each submission; a shader writes them as unordered access.
    transition_storage_buffer(found->second, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    resource = found->second.buffer;
    size = found->second.used;
    return true;
}

}  // namespace tv::detail
