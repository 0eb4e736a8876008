// d3d12_renderer_binding.cpp: uniforms, texture units, storage buffers and storage images of the
// Direct3D 12 renderer's user programs, bound per draw or dispatch, and compute dispatch.
#include "backends/d3d12/d3d12_renderer.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tv::detail {

int d3d12_traced_dispatches = 0;

namespace {

// Storage images are written through RGBA8 unordered-access views; any other texture would be
// put to a use it was not made for.
bool usable_as_storage_image(ID3D12Resource* resource) {
    D3D12_RESOURCE_DESC desc = resource->GetDesc();
    return desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D &&
           desc.Format == DXGI_FORMAT_R8G8B8A8_UNORM && desc.SampleDesc.Count == 1 &&
           (desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
}

} // namespace

bool D3D12Renderer::set_program_uniform(ShaderProgram& program, const char* name, const void* data,
                                        uint32_t size) {
    if (!name || !data)
        return false;
    auto current = programs.find(current_program);
    if (current != programs.end() && &current->second == &program && !batch.empty())
        flush_2d();
    bool found = false;
    auto write = [&](const TranslatedShader& stage, std::vector<uint8_t>& block) {
        auto uniform = stage.uniforms.find(name);
        if (uniform == stage.uniforms.end())
            return;
        found = true;
        uint64_t offset = uniform->second.offset;
        uint64_t n = std::min<uint64_t>(size, uniform->second.size);
        if (offset + n <= block.size())
            std::memcpy(block.data() + offset, data, n);
    };
    write(program.vertex, program.vertex_params);
    write(program.fragment, program.fragment_params);
    return found;
}

ShaderProgram* D3D12Renderer::program_for_setter(uint32_t id) {
    auto found = programs.find(id);
    if (found == programs.end())
        return nullptr;
    if (!found->second.compute && current_program != id) {
        flush_2d();
        current_program = id;
    }
    return &found->second;
}

bool D3D12Renderer::set_shader_int(uint32_t shader, const char* name, int v) {
    ShaderProgram* program = program_for_setter(shader);
    if (!program)
        return false;
    if (name) {
        auto& samplers = program->samplers;
        auto at = std::find(samplers.begin(), samplers.end(), name);
        if (at != samplers.end()) {
            if (current_program == shader && !batch.empty())
                flush_2d();
            program->sampler_units[static_cast<size_t>(at - samplers.begin())] = v;
            return true;
        }
        // A storage image's name picks the unit it is written through, as an image uniform
        // does elsewhere.
        for (const TranslatedShader* stage : {&program->vertex, &program->fragment}) {
            auto image = stage->images.find(name);
            if (image == stage->images.end() || image->second >= program->image_units.size())
                continue;
            if (v < 0 || static_cast<size_t>(v) >= storage_texture_slots.size())
                return false;
            if (current_program == shader && !batch.empty())
                flush_2d();
            program->image_units[image->second] = static_cast<uint32_t>(v);
            return true;
        }
    }
    return set_program_uniform(*program, name, &v, 4);
}

bool D3D12Renderer::set_shader_float(uint32_t shader, const char* name, float v) {
    ShaderProgram* program = program_for_setter(shader);
    return program && set_program_uniform(*program, name, &v, 4);
}

bool D3D12Renderer::set_shader_float2(uint32_t shader, const char* name, float x, float y) {
    ShaderProgram* program = program_for_setter(shader);
    const float v[2] = {x, y};
    return program && set_program_uniform(*program, name, v, 8);
}

bool D3D12Renderer::set_shader_int2(uint32_t shader, const char* name, int x, int y) {
    ShaderProgram* program = program_for_setter(shader);
    const int v[2] = {x, y};
    return program && set_program_uniform(*program, name, v, 8);
}

bool D3D12Renderer::set_shader_float3(uint32_t shader, const char* name, float x, float y,
                                      float z) {
    ShaderProgram* program = program_for_setter(shader);
    const float v[3] = {x, y, z};
    return program && set_program_uniform(*program, name, v, 12);
}

bool D3D12Renderer::set_shader_mat4(uint32_t shader, const char* name, const float* m) {
    if (!m)
        return false;
    ShaderProgram* program = program_for_setter(shader);
    return program && set_program_uniform(*program, name, m, 64);
}

void D3D12Renderer::bind_texture_unit(uint32_t unit, uint32_t texture) {
    flush_2d();
    if (unit < texture_units.size())
        texture_units[unit] = texture;
}

void D3D12Renderer::bind_storage_buffer(uint32_t slot, uint32_t buffer) {
    flush_2d();
    if (slot < storage_buffer_slots.size())
        storage_buffer_slots[slot] = buffer;
}

void D3D12Renderer::bind_storage_texture(uint32_t slot, uint32_t texture) {
    flush_2d();
    if (slot < storage_texture_slots.size())
        storage_texture_slots[slot] = texture;
}

uint32_t D3D12Renderer::sampler_texture(const ShaderProgram& program, size_t index,
                                        bool graphics) const {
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

bool D3D12Renderer::bind_program_resources(ShaderProgram& program, bool graphics) {
    context.flush_pending();
    ID3D12Device* device = context.device;
    ID3D12GraphicsCommandList* list = context.command_list;
    auto cpu = [](ID3D12DescriptorHeap* heap, uint32_t slot, uint32_t increment) {
        D3D12_CPU_DESCRIPTOR_HANDLE h = heap->GetCPUDescriptorHandleForHeapStart();
        h.ptr += static_cast<SIZE_T>(slot) * increment;
        return h;
    };
    auto bind_table = [&](int root, ID3D12DescriptorHeap* heap, uint32_t slot, uint32_t increment) {
        D3D12_GPU_DESCRIPTOR_HANDLE h = heap->GetGPUDescriptorHandleForHeapStart();
        h.ptr += static_cast<UINT64>(slot) * increment;
        if (graphics)
            list->SetGraphicsRootDescriptorTable(static_cast<UINT>(root), h);
        else
            list->SetComputeRootDescriptorTable(static_cast<UINT>(root), h);
    };
    if (program.storage_root != -1) {
        uint32_t first = 0;
        if (!allocate_transient_srv(program.storage_count, first))
            return false;
        for (uint32_t i = 0; i < program.storage_count; ++i) {
            D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
            view.Format = DXGI_FORMAT_R32_TYPELESS;
            view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
            view.Buffer.FirstElement = 0;
            view.Buffer.NumElements = 1;
            view.Buffer.StructureByteStride = 0;
            view.Buffer.CounterOffsetInBytes = 0;
            view.Buffer.Flags = D3D12_BUFFER_UAV_FLAG_RAW;
            ID3D12Resource* resource = nullptr;
            uint64_t bytes = 0;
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
        if (!allocate_transient_srv(program.image_count, first))
            return false;
        for (uint32_t i = 0; i < program.image_count; ++i) {
            uint32_t unit = i < program.image_units.size() ? program.image_units[i] : i;
            uint32_t id = unit < storage_texture_slots.size() ? storage_texture_slots[unit] : 0;
            auto texture = id ? textures.find(id) : textures.end();
            ID3D12Resource* resource = nullptr;
            if (texture != textures.end() && texture->second.resource &&
                usable_as_storage_image(texture->second.resource)) {
                D3D12Texture& t = texture->second;
                resource = t.resource;
                bool listed =
                    std::any_of(image_restore_list.begin(), image_restore_list.end(),
                                [&](const ImageRestore& e) { return e.resource == resource; });
                if (!listed) {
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
            auto texture = textures.find(sampler_texture(program, i, graphics));
            if (texture == textures.end())
                return false;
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

bool D3D12Renderer::dispatch_compute(uint32_t id, uint32_t x, uint32_t y, uint32_t z) {
    auto found = programs.find(id);
    if (found == programs.end() || !found->second.compute) {
        last_error = "The shader is not a D3D12 compute program.";
        return false;
    }
    // Direct3D 12 takes at most this many groups per dimension; more is a device error, so the
    // dispatch is refused as a device limit is on the other backends.
    constexpr uint32_t max_groups = 65535;
    for (uint32_t groups : {x, y, z}) {
        if (groups > max_groups) {
            last_error = "Invalid D3D12 compute dispatch: " + std::to_string(groups) +
                         " groups exceed the device's " + std::to_string(max_groups) + ".";
            return false;
        }
    }
    if (!initialise_2d())
        return false;
    if (!context.frame_open) {
        if (!context.begin_frame()) {
            last_error = "Unable to begin the D3D12 frame.";
            return false;
        }
    }
    if (active_target != 0 && !bind_active_render_target())
        return false;
    flush_2d();
    context.flush_pending();
    ShaderProgram& program = found->second;
    ID3D12GraphicsCommandList* list = context.command_list;
    list->SetComputeRootSignature(program.root_signature);
    ID3D12DescriptorHeap* heaps[] = {srv_heap, sampler_heap};
    list->SetDescriptorHeaps(2, heaps);
    list->SetPipelineState(program.compute_pipeline);
    if (program.fragment_cbv_root != -1) {
        uint64_t address =
            allocate_constants(program.fragment_params.data(), program.fragment_params.size());
        if (!address)
            return false;
        list->SetComputeRootConstantBufferView(static_cast<UINT>(program.fragment_cbv_root),
                                               address);
    }
    if (!bind_program_resources(program, false))
        return false;
    list->Dispatch(x, y, z);
    if (d3d12_traced_dispatches < 3) {
        d3d12_trace("dispatch recorded");
        ++d3d12_traced_dispatches;
    }
    if (!image_restore_list.empty())
        restore_image_textures();
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    barrier.UAV.pResource = nullptr;
    list->ResourceBarrier(1, &barrier);
    return true;
}

bool D3D12Renderer::storage_buffer_view(uint32_t id, ID3D12Resource*& resource, uint64_t& size) {
    resource = nullptr;
    size = 0;
    auto found = id ? storage_buffers.find(id) : storage_buffers.end();
    if (found == storage_buffers.end() || !found->second.buffer)
        return false;
    // Buffers decay to COMMON at each submission; a shader writes them as unordered access.
    transition_storage_buffer(found->second, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    resource = found->second.buffer;
    size = found->second.size;
    return true;
}

} // namespace tv::detail
