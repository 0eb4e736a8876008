// d3d12_renderer_textures.cpp: RGBA8 and block-compressed textures of the Direct3D 12 renderer,
// their fixed descriptor slots and shared samplers, uploads and read-backs.
#include "backends/d3d12/d3d12_renderer.h"

#include "core/gl2d.h"
#include "core/texture_rules.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tv::detail {

namespace {

// DXGI_FORMAT_UNKNOWN for a format Direct3D 12 cannot take. No default: a new format needs its
// case.
DXGI_FORMAT compressed_dxgi(CompressedFormat format) {
    switch (format) {
    case CompressedFormat::BC1:
        return DXGI_FORMAT_BC1_UNORM;
    case CompressedFormat::BC3:
        return DXGI_FORMAT_BC3_UNORM;
    case CompressedFormat::BC7:
        return DXGI_FORMAT_BC7_UNORM;
    }
    return DXGI_FORMAT_UNKNOWN;
}

// Sides past the largest texture the device makes are refused, as the device would refuse them.
constexpr int largest_side = static_cast<int>(D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION);

}  // namespace

// Packs the filter and the anisotropy into one number, so equal settings share a sampler: twice
// the whole anisotropy level, plus 1 for a linear filter. If sampler_anisotropy gives 8 for a
// linear filter the key is 17, and if it gives 0 the key is 1. The wrap bit is not set here;
// create_texture_impl adds it for material samplers.
uint32_t d3d12_sampler_key(TextureFilter filter, float anisotropy) {
    const bool linear = filter == TextureFilter::Linear;
    // Whole levels, as D3D12's MaxAnisotropy takes them.
    const uint32_t a = static_cast<uint32_t>(sampler_anisotropy(filter, anisotropy));
    return 2 * a + (linear ? 1 : 0);
}

// Unpacks a key from d3d12_sampler_key, with or without the wrap bit. Key 17 gives a = 8 with the
// low bit set and so an anisotropic filter; key 1 gives a = 0 and linear; key 0 gives point.
D3D12_SAMPLER_DESC d3d12_sampler_desc(uint32_t key) {
    const bool wrap = (key & d3d12_sampler_wrap) != 0;
    // The wrap bit has to go before the division, or it would be read as part of the anisotropy
    // level.
    key &= ~d3d12_sampler_wrap;
    uint32_t a = key / 2;
    bool linear = (key & 1) != 0;
    D3D12_SAMPLER_DESC desc{};
    // Anisotropy takes precedence over the linear bit, which decides the filter when a is 0.
    desc.Filter = a > 0    ? D3D12_FILTER_ANISOTROPIC
                  : linear ? D3D12_FILTER_MIN_MAG_MIP_LINEAR
                           : D3D12_FILTER_MIN_MAG_MIP_POINT;
    desc.AddressU = desc.AddressV = desc.AddressW =
        wrap ? D3D12_TEXTURE_ADDRESS_MODE_WRAP : D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    desc.MipLODBias = 0;
    desc.MaxAnisotropy = a > 0 ? a : 1;
    desc.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
    desc.MinLOD = 0;
    // No upper clamp, so one sampler serves textures with any number of mip levels.
    desc.MaxLOD = D3D12_FLOAT32_MAX;
    return desc;
}

// Creates the resource, its shader view and its sampler slots, and files them under a new id. The
// texture has no contents yet and is left in COPY_DEST, ready for upload_subresources. On failure
// id stays 0 and no record is added.
bool D3D12Renderer::create_texture_impl(const TextureDesc& desc, DXGI_FORMAT format, int mip_levels,
                                        bool allow_unordered_access, uint32_t& id) {
    id = 0;
    // Refused here, as the device would refuse the resource: more levels than the chain down to
    // 1 x 1 has.
    if (!texture_desc_acceptable(desc, largest_side) || !context.device || mip_levels < 1 ||
        mip_levels > full_mip_chain_levels(desc.width, desc.height))
        return false;
    if (!ensure_descriptor_heaps()) return false;
    uint32_t slot;
    // Slots given back by destroyed textures are reused before a fresh one is taken. With neither
    // left, creation fails before a resource exists.
    if (!free_srv_slots.empty()) {
        slot = free_srv_slots.back();
        free_srv_slots.pop_back();
    } else if (next_srv_slot < persistent_srv_slots) {
        slot = next_srv_slot++;
    } else {
        return false;
    }
    D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE;
    if (desc.render_target) flags |= D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    if (allow_unordered_access) flags |= D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    ID3D12Resource* resource = nullptr;
    // COPY_DEST is the state the first upload needs, which lets that upload skip its opening
    // barrier.
    if (FAILED(d3d12_create_texture_2d(context.device, desc.width, desc.height, format, mip_levels,
                                       1, flags, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                       &resource))) {
        // A slot taken fresh from next_srv_slot also goes to the free list, so a failed creation
        // does not lose it.
        free_srv_slots.push_back(slot);
        return false;
    }
    D3D12_SHADER_RESOURCE_VIEW_DESC srv{};
    srv.Format = format;
    srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    srv.Texture2D.MostDetailedMip = 0;
    srv.Texture2D.MipLevels = static_cast<UINT>(mip_levels);
    srv.Texture2D.PlaneSlice = 0;
    srv.Texture2D.ResourceMinLODClamp = 0;
    // The view is written to the CPU heap and then copied to the same index of the heap shaders
    // read, because Direct3D 12 does not allow a shader-visible heap as the source of a descriptor
    // copy.
    D3D12_CPU_DESCRIPTOR_HANDLE cpu = srv_cpu_heap->GetCPUDescriptorHandleForHeapStart();
    cpu.ptr += static_cast<SIZE_T>(slot) * srv_increment;
    context.device->CreateShaderResourceView(resource, &srv, cpu);
    D3D12_CPU_DESCRIPTOR_HANDLE visible = srv_heap->GetCPUDescriptorHandleForHeapStart();
    visible.ptr += static_cast<SIZE_T>(slot) * srv_increment;
    context.device->CopyDescriptorsSimple(1, visible, cpu, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);

    // Slot 0 stands in once every persistent slot is taken.
    auto sampler_slot_for = [&](uint32_t key) -> uint32_t {
        auto cached = sampler_cache.find(key);
        if (cached != sampler_cache.end()) return cached->second;
        if (sampler_cache.size() >= persistent_sampler_slots) return 0;
        // The cache size doubles as the next free slot: with three keys cached, the fourth takes
        // slot 3. This holds only as long as entries are not erased one by one, since two keys
        // could then share a slot.
        const auto slot_index = static_cast<uint32_t>(sampler_cache.size());
        D3D12_SAMPLER_DESC sd = d3d12_sampler_desc(key);
        D3D12_CPU_DESCRIPTOR_HANDLE scpu = sampler_cpu_heap->GetCPUDescriptorHandleForHeapStart();
        scpu.ptr += static_cast<SIZE_T>(slot_index) * sampler_increment;
        context.device->CreateSampler(&sd, scpu);
        D3D12_CPU_DESCRIPTOR_HANDLE svis = sampler_heap->GetCPUDescriptorHandleForHeapStart();
        svis.ptr += static_cast<SIZE_T>(slot_index) * sampler_increment;
        context.device->CopyDescriptorsSimple(1, svis, scpu, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
        sampler_cache.emplace(key, slot_index);
        return slot_index;
    };
    const uint32_t key = d3d12_sampler_key(desc.filter, desc.anisotropy);
    const uint32_t sampler_slot = sampler_slot_for(key);
    // Models' texture coordinates wrap; a render target's texture clamps wherever it is drawn.
    const uint32_t material_slot =
        desc.render_target ? sampler_slot : sampler_slot_for(key | d3d12_sampler_wrap);
    id = next_texture_id++;
    // If the counter comes round to 0 it moves on to 1, which keeps 0 free to mean no texture.
    if (next_texture_id == 0) next_texture_id = 1;
    textures[id] =
        D3D12Texture{resource, slot, sampler_slot, D3D12_RESOURCE_STATE_COPY_DEST, material_slot};
    return true;
}

// Makes an RGBA8 texture that shaders may also write through unordered access. With mipmaps the
// chain is complete, so 256 x 64 gets 9 levels, down to 1 x 1; otherwise there is one level.
bool D3D12Renderer::create_texture(const TextureDesc& desc, uint32_t& id) {
    int levels = desc.mipmaps ? full_mip_chain_levels(desc.width, desc.height) : 1;
    return create_texture_impl(desc, DXGI_FORMAT_R8G8B8A8_UNORM, levels, true, id);
}

// Replaces the whole contents of a texture. Level 0 comes from rgba, as tightly packed rows, and
// further levels are built from it on the CPU. A texture in the RENDER_TARGET state is refused,
// because the upload's barriers would take it out of that state.
bool D3D12Renderer::upload_texture(uint32_t id, int width, int height, const uint8_t* rgba) {
    auto found = textures.find(id);
    if (found == textures.end() || !rgba || width <= 0 || height <= 0 || !context.device ||
        !context.queue || found->second.state == D3D12_RESOURCE_STATE_RENDER_TARGET)
        return false;
    // Refused before anything is submitted: the size must be the texture's own.
    D3D12_RESOURCE_DESC rd = found->second.resource->GetDesc();
    if (rd.Width != static_cast<UINT64>(width) || rd.Height != static_cast<UINT>(height))
        return false;
    // The upload runs on its own command list, ahead of commands still being recorded. Earlier
    // draws are therefore submitted first, or they would sample the new pixels and the tracked
    // state would not match the queue's order.
    if (context.frame_open) {
        flush_2d();
        if (!submit_recorded_work()) return false;
    }
    // Looked up again, so that nothing depends on the earlier iterator surviving the flush and the
    // submission.
    auto record = textures.find(id);
    if (record == textures.end()) return false;
    std::vector<const uint8_t*> levels{rgba};
    std::vector<uint64_t> pitches{static_cast<uint64_t>(width) * 4};
    // Declared outside the branch because levels holds pointers into it until upload_subresources
    // has copied the bytes.
    std::vector<uint8_t> chain;
    if (rd.MipLevels >= 2) {
        chain = build_mip_chain(rgba, width, height);
        // The chain starts at level 1, with its levels packed back to back. For 8 x 4, level 1 (4
        // x 2) is 32 bytes at 0, level 2 (2 x 1) is 8 bytes at 32 and level 3 is 4 bytes at 40. A
        // chain too short for a level fails the upload before it is read past its end.
        uint64_t offset = 0;
        for (int i = 1; i < rd.MipLevels; ++i) {
            uint64_t w = static_cast<uint64_t>(mip_level_side(width, i));
            uint64_t h = static_cast<uint64_t>(mip_level_side(height, i));
            if (offset + w * h * 4 > chain.size()) return false;
            levels.push_back(chain.data() + offset);
            pitches.push_back(w * 4);
            offset += w * h * 4;
        }
    }
    return upload_subresources(record->second, levels, pitches);
}

// Answers from the format mapping alone, without asking the device about the format.
bool D3D12Renderer::supports_compressed_format(CompressedFormat format) const {
    return context.device != nullptr && compressed_dxgi(format) != DXGI_FORMAT_UNKNOWN;
}

// Creates and fills a block-compressed texture in one call. data holds the levels back to back,
// largest first. The id is handed out once the upload has succeeded; after an earlier failure the
// caller gets 0 and the half-made texture is destroyed.
bool D3D12Renderer::create_texture_compressed(const CompressedTextureDesc& desc,
                                              const uint8_t* data, uint32_t& id) {
    id = 0;
    if (!compressed_desc_acceptable(desc, data, largest_side)) return false;
    const DXGI_FORMAT format = compressed_dxgi(desc.format);
    if (format == DXGI_FORMAT_UNKNOWN)
        return refuse_compressed_format(desc.format, "the Direct3D 12 renderer");
    const uint64_t bytes = compressed_block_bytes(desc.format);
    TextureDesc td;
    td.width = desc.width;
    td.height = desc.height;
    td.filter = desc.filter;
    td.render_target = false;
    td.anisotropy = desc.anisotropy;
    // The level count is passed as its own argument from desc.levels, as the levels come with the
    // data and are not generated.
    td.mipmaps = false;
    uint32_t new_id = 0;
    // Unordered access stays off because Direct3D 12 does not offer it for block-compressed
    // formats.
    if (!create_texture_impl(td, format, desc.levels, false, new_id)) return false;
    if (context.frame_open) {
        flush_2d();
        if (!submit_recorded_work()) {
            destroy_texture(new_id);
            return false;
        }
    }
    std::vector<const uint8_t*> levels;
    std::vector<uint64_t> pitches;
    uint64_t offset = 0;
    // Pitches count rows of 4 x 4 blocks, not rows of pixels. A 16 x 16 BC1 texture has 4 blocks
    // of 8 bytes across, so level 0 has a pitch of 32 and takes 128 bytes; level 1 starts at 128
    // and level 2, a single block, at 160.
    for (int i = 0; i < desc.levels; ++i) {
        levels.push_back(data + offset);
        pitches.push_back(compressed_blocks_across(desc.width, i) * bytes);
        offset += compressed_level_bytes(desc.width, desc.height, i, bytes);
    }
    auto record = textures.find(new_id);
    if (record == textures.end() || !upload_subresources(record->second, levels, pitches)) {
        destroy_texture(new_id);
        return false;
    }
    id = new_id;
    return true;
}

// Copies every mip level through one UPLOAD buffer and leaves the texture in
// PIXEL_SHADER_RESOURCE. levels and pitches need an entry for each mip level. texture.state must
// be the state the queue will find, as the barriers start from it. The source memory is free again
// on return, though the GPU copy may still be running.
bool D3D12Renderer::upload_subresources(D3D12Texture& texture,
                                        const std::vector<const uint8_t*>& levels,
                                        const std::vector<uint64_t>& pitches) {
    ID3D12Device* device = context.device;
    D3D12_RESOURCE_DESC rd = texture.resource->GetDesc();
    UINT count = rd.MipLevels;
    if (levels.size() < count || pitches.size() < count) return false;
    std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> footprints(count);
    std::vector<UINT> rows(count);
    std::vector<UINT64> row_sizes(count);
    UINT64 total = 0;
    // Gives the layout the copy requires, with row pitches aligned to 256 bytes: a 100-pixel RGBA8
    // row has 400 bytes but a RowPitch of 512. For block-compressed formats rows counts block
    // rows, so a level 16 pixels high has 4.
    device->GetCopyableFootprints(&rd, 0, count, 0, footprints.data(), rows.data(),
                                  row_sizes.data(), &total);
    ID3D12Resource* upload = nullptr;
    auto fill = [&](uint8_t* dst) {
        for (UINT i = 0; i < count; ++i) {
            // A source row is never read past its own pitch.
            uint64_t row_bytes = std::min<uint64_t>(row_sizes[i], pitches[i]);
            for (UINT r = 0; r < rows[i]; ++r)
                std::memcpy(dst + footprints[i].Offset +
                                uint64_t{r} * footprints[i].Footprint.RowPitch,
                            levels[i] + uint64_t{r} * pitches[i], row_bytes);
        }
    };
    if (!d3d12_create_filled_upload(device, total, total, fill, &upload)) return false;

    bool ok = execute_one_off(
        [&](ID3D12GraphicsCommandList* list) {
            // A transition needs two different states, so a texture fresh from create_texture_impl
            // gets no barrier here.
            if (texture.state != D3D12_RESOURCE_STATE_COPY_DEST)
                transition(texture.resource, texture.state, D3D12_RESOURCE_STATE_COPY_DEST, list);
            for (UINT i = 0; i < count; ++i) {
                D3D12_TEXTURE_COPY_LOCATION to{};
                to.pResource = texture.resource;
                to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
                to.SubresourceIndex = i;
                D3D12_TEXTURE_COPY_LOCATION from{};
                from.pResource = upload;
                from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
                from.PlacedFootprint = footprints[i];
                list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
            }
            transition(texture.resource, D3D12_RESOURCE_STATE_COPY_DEST,
                       D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, list);
        },
        false);
    // Retired and not released, because the list was submitted without waiting and the GPU may
    // still read the buffer. This comes before the test of ok so that a failure gives the buffer
    // up too.
    retire_object(upload, total, false);
    if (!ok) return false;
    // The tracked state follows only when the list holding the barriers was submitted.
    texture.state = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
    return true;
}

// Copies level 0 of an RGBA8 texture to out as tightly packed rows, blocking until the GPU is
// done. out must hold width * height * 4 bytes. The resource goes back to the given state, so
// callers have no tracked state to update.
bool D3D12Renderer::readback_resource(ID3D12Resource* resource, D3D12_RESOURCE_STATES state,
                                      int width, int height, uint8_t* out) {
    if (!resource || !out || width <= 0 || height <= 0 || !context.device || !context.queue)
        return false;
    D3D12_RESOURCE_DESC rd = resource->GetDesc();
    if (rd.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D ||
        rd.Width != static_cast<UINT64>(width) || rd.Height != static_cast<UINT>(height) ||
        rd.Format != DXGI_FORMAT_R8G8B8A8_UNORM)
        return false;
    // Work recorded in the open frame has to reach the queue first, or the copy would miss what it
    // draws.
    if (context.frame_open) end_open_frame_for_readback();
    if (!wait_for_device()) return false;
    ID3D12Device* device = context.device;
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
    UINT rows = 0;
    UINT64 row_size = 0, total = 0;
    device->GetCopyableFootprints(&rd, 0, 1, 0, &footprint, &rows, &row_size, &total);
    ID3D12Resource* buffer = nullptr;
    if (FAILED(d3d12_create_buffer(device, D3D12_HEAP_TYPE_READBACK, total,
                                   D3D12_RESOURCE_STATE_COPY_DEST, &buffer)))
        return false;
    auto record = [&](ID3D12GraphicsCommandList* list) {
        transition(resource, state, D3D12_RESOURCE_STATE_COPY_SOURCE, list);
        d3d12_copy_to_footprint(list, resource, buffer, footprint);
        transition(resource, D3D12_RESOURCE_STATE_COPY_SOURCE, state, list);
    };
    const uint64_t out_pitch = static_cast<uint64_t>(width) * 4;
    // The wait makes the copied bytes available before the buffer is mapped; if the submission
    // fails, mapping is skipped.
    bool ok =
        execute_one_off(record, true) && d3d12_read_back(buffer, total, [&](const uint8_t* src) {
            // Drops the row padding. At a width of 100, row 2 is read from byte 1024 of the
            // footprint and written to byte 800 of out.
            for (UINT r = 0; r < rows; ++r)
                std::memcpy(out + r * out_pitch,
                            src + footprint.Offset + uint64_t{r} * footprint.Footprint.RowPitch,
                            std::min<uint64_t>(row_size, out_pitch));
        });
    buffer->Release();
    return ok;
}

void D3D12Renderer::end_open_frame_for_readback() { end_frame_early(); }

bool D3D12Renderer::download_texture(uint32_t id, int width, int height, uint8_t* rgba) {
    auto found = textures.find(id);
    if (found == textures.end()) return false;
    flush_2d();
    // The frame ends first, so a bound target's texture is left readable before its state is
    // taken.
    if (context.frame_open) end_frame_early();
    // Looked up again, since ending the frame can change the record's state.
    found = textures.find(id);
    if (found == textures.end()) return false;
    return readback_resource(found->second.resource, found->second.state, width, height, rgba);
}

// Pending 2D work is flushed while the record still exists, as it may draw with this texture.
void D3D12Renderer::destroy_texture(uint32_t id) {
    if (textures.find(id) == textures.end()) return;
    flush_2d();
    destroy_texture_record(id);
}

void D3D12Renderer::destroy_texture_record(uint32_t id) {
    auto found = textures.find(id);
    if (found == textures.end()) return;
    // Commands of an open frame may still use the texture, so it is handed to retire_texture.
    // Outside a frame, waiting for the device allows the resource to be released and its slot
    // reused at once.
    if (context.frame_open) {
        retire_texture(found->second);
    } else {
        wait_for_device();
        release(found->second.resource);
        free_srv_slots.push_back(found->second.srv_slot);
    }
    textures.erase(id);
}

// Takes textures that shaders wrote as images back to the states saved in image_restore_list, on
// the frame's command list.
void D3D12Renderer::restore_image_textures() {
    context.flush_pending();
    for (const ImageRestore& entry : image_restore_list) {
        auto found = textures.find(entry.texture_id);
        // The texture may have been destroyed since it was listed, or its id may now hold another
        // resource; such an entry is skipped.
        if (found == textures.end() || found->second.resource != entry.resource) continue;
        // Makes later commands wait for the shader writes. It is needed even when the saved state
        // is UNORDERED_ACCESS, where no transition follows to do so.
        D3D12_RESOURCE_BARRIER b{};
        b.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
        b.UAV.pResource = entry.resource;
        context.command_list->ResourceBarrier(1, &b);
        if (entry.state != D3D12_RESOURCE_STATE_UNORDERED_ACCESS)
            transition(entry.resource, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, entry.state);
        found->second.state = entry.state;
    }
    image_restore_list.clear();
}

}  // namespace tv::detail
