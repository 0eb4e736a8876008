// vulkan_renderer_textures.cpp: textures, compressed textures and texture arrays of the
// Vulkan renderer, and the one rule that resolves a texture id.
#include "backends/vulkan/vulkan_renderer.h"

#include "core/texture_rules.h"

namespace tv::detail {

namespace {

// VK_FORMAT_UNDEFINED for a format Vulkan cannot take. No default: a new format needs its case.
VkFormat compressed_vk_format(CompressedFormat format) {
    // All three are UNORM formats, so sampling returns the stored values with no sRGB conversion.
    // The RGBA variant of BC1 keeps that format's one-bit alpha.
    switch (format) {
    case CompressedFormat::BC1:
        return VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    case CompressedFormat::BC3:
        return VK_FORMAT_BC3_UNORM_BLOCK;
    case CompressedFormat::BC7:
        return VK_FORMAT_BC7_UNORM_BLOCK;
    }
    return VK_FORMAT_UNDEFINED;
}

}  // namespace

// Looks first among the plain textures, then among the colour images of render targets, so uploads
// and downloads work on either kind. Texture arrays are not searched and their ids fail here. The
// result points into the stored records, so it must not be kept past the destruction of that
// texture or target.
bool VulkanRenderer::resolve_texture(uint32_t id, ResolvedTexture& out) {
    out = ResolvedTexture{};
    auto t = texture_entries.find(id);
    if (t != texture_entries.end()) {
        out = {&t->second.image, &t->second.sampler, t->second.descriptor_set};
        return true;
    }
    // Targets are keyed by framebuffer id, not texture id, which is why they are scanned one by
    // one.
    for (auto& [framebuffer, target] : render_target_entries) {
        if (target.texture_id == id) {
            out = {&target.colour, &target.sampler, target.descriptor_set};
            return true;
        }
    }
    return false;
}

// Gives a plain texture's second descriptor set, which pairs the same image with the wrap sampler.
// Both are made on first request and kept in the record, so textures never used this way do not
// pay for them. Render target textures are refused.
bool VulkanRenderer::material_texture_set(uint32_t id, VkDescriptorSet& out) {
    auto it = texture_entries.find(id);
    if (id == 0 || it == texture_entries.end()) return false;
    VulkanTexture& t = it->second;
    if (!t.wrap_set) {
        // The sampler is tested separately from the set: if an earlier call made the sampler but
        // could not allocate the set, this one reuses the sampler instead of overwriting its
        // handle.
        if (!t.wrap_sampler.sampler &&
            !context.create_sampler(t.filter, t.wrap_sampler, error_message, t.anisotropy,
                                    t.mipmaps, true))
            return false;
        if (!context.allocate_texture_descriptor(descriptor_pool, texture_layout, t.image,
                                                 t.wrap_sampler, t.wrap_set, error_message))
            return false;
    }
    out = t.wrap_set;
    return true;
}

// Descriptor sets are freed before the sampler and image they name. Only the wrap set is tested,
// because it is made on demand, while a stored texture always has its main set. The GPU must be
// done with the texture by now.
void VulkanRenderer::destroy_texture_record(VulkanTexture& t) {
    context.free_descriptor_set(descriptor_pool, t.descriptor_set);
    if (t.wrap_set) context.free_descriptor_set(descriptor_pool, t.wrap_set);
    context.destroy_sampler(t.sampler);
    context.destroy_sampler(t.wrap_sampler);
    context.destroy_image(t.image);
}

bool VulkanRenderer::create_texture(const TextureDesc& desc, uint32_t& id) {
    id = 0;
    // Vulkan accepts no empty or oversized image; refused here rather than passed to the device.
    if (!texture_desc_acceptable(desc, max_texture_size())) return false;
    // A full chain halves the larger side down to 1, so a 256 by 64 texture has 9 levels: 256,
    // 128, 64, 32, 16, 8, 4, 2 and 1.
    const uint32_t levels =
        desc.mipmaps ? static_cast<uint32_t>(full_mip_chain_levels(desc.width, desc.height)) : 1;
    VulkanTexture t;
    // The transfer source bit lets download_texture copy the image out again. The storage bit is
    // whatever the context reports for this format.
    if (!context.create_image(desc.width, desc.height, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                  VK_IMAGE_USAGE_SAMPLED_BIT |
                                  context.storage_usage(VK_FORMAT_R8G8B8A8_UNORM),
                              t.image, error_message, VK_SAMPLE_COUNT_1_BIT, levels))
        return false;
    if (!context.create_sampler(desc.filter, t.sampler, error_message, desc.anisotropy,
                                desc.mipmaps)) {
        context.destroy_image(t.image);
        return false;
    }
    // Kept so that material_texture_set can later build a wrap sampler with the same filtering.
    t.filter = desc.filter;
    t.anisotropy = desc.anisotropy;
    t.mipmaps = desc.mipmaps;
    id = next_texture_id++;
    if (!context.allocate_texture_descriptor(descriptor_pool, texture_layout, t.image, t.sampler,
                                             t.descriptor_set, error_message)) {
        context.destroy_sampler(t.sampler);
        context.destroy_image(t.image);
        return false;
    }
    texture_entries[id] = t;
    return true;
}

bool VulkanRenderer::upload_texture(uint32_t id, int width, int height, const uint8_t* rgba) {
    ResolvedTexture r;
    if (!resolve_texture(id, r)) return false;
    // Draws submitted before the upload show the texture as it was.
    flush_2d();
    // The target is the resolved image, so this also writes into the colour image of a render
    // target when given its texture id.
    return context.upload_image_rgba(*r.image, width, height, rgba, error_message);
}

bool VulkanRenderer::supports_compressed_format(CompressedFormat format) const {
    const VkFormat vk = compressed_vk_format(format);
    // Two conditions must hold: the format has a Vulkan counterpart, and the device in use
    // supports it.
    return vk != VK_FORMAT_UNDEFINED && context.compressed_format_supported(vk);
}

// Checks the description, the format mapping and the device support before creating anything.
// Unlike create_texture, the mip levels come from the caller's data, so their number is taken from
// the description rather than computed.
bool VulkanRenderer::create_texture_compressed(const CompressedTextureDesc& desc,
                                               const uint8_t* data, uint32_t& id) {
    id = 0;
    if (!compressed_desc_acceptable(desc, data, max_texture_size())) return false;
    const VkFormat format = compressed_vk_format(desc.format);
    if (format == VK_FORMAT_UNDEFINED)
        return refuse_compressed_format(desc.format, "the Vulkan renderer");
    if (!context.compressed_format_supported(format)) return false;
    VulkanTexture t;
    // There is no transfer source usage here, in keeping with download_texture, which turns
    // compressed images away.
    if (!context.create_image(desc.width, desc.height, format,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, t.image,
                              error_message, VK_SAMPLE_COUNT_1_BIT,
                              static_cast<uint32_t>(desc.levels)))
        return false;
    bool ok = context.create_sampler(desc.filter, t.sampler, error_message, desc.anisotropy,
                                     desc.levels > 1) &&
              context.upload_image_compressed(t.image, desc, data, error_message) &&
              context.allocate_texture_descriptor(descriptor_pool, texture_layout, t.image,
                                                  t.sampler, t.descriptor_set, error_message);
    // Allocating the descriptor set is the last step of the chain, so on failure there is no set
    // to free, only the sampler and image.
    if (!ok) {
        context.destroy_sampler(t.sampler);
        context.destroy_image(t.image);
        return false;
    }
    t.filter = desc.filter;
    t.anisotropy = desc.anisotropy;
    t.mipmaps = desc.levels > 1;
    id = next_texture_id++;
    texture_entries[id] = t;
    return true;
}

bool VulkanRenderer::download_texture(uint32_t id, int width, int height, uint8_t* rgba) {
    flush_2d();
    ResolvedTexture r;
    if (!resolve_texture(id, r)) return false;
    // Block-compressed images hold no texels to copy out as RGBA.
    if (r.image->format != VK_FORMAT_R8G8B8A8_UNORM && r.image->format != context.colour_format)
        return false;
    return context.download_image_rgba(*r.image, width, height, rgba, error_message);
}

void VulkanRenderer::destroy_texture(uint32_t id) {
    // A flush is needed only when the waiting batch draws with this very texture; it must be
    // recorded while the id still resolves. Batches using other textures can go on growing.
    if (id == batch.key.texture && !batch.empty()) flush_2d();
    auto it = texture_entries.find(id);
    if (it == texture_entries.end()) return;
    // A texture that commands of the open frame may sample is moved to the retired list with its
    // handles intact. With no frame open, waiting for the device to go idle makes immediate
    // destruction possible.
    if (frame_open) {
        retired_textures.push_back(it->second);
    } else {
        if (context.device) context.wait_device_idle();
        destroy_texture_record(it->second);
    }
    texture_entries.erase(it);
}

int VulkanRenderer::max_texture_array_layers() const {
    return static_cast<int>(context.max_texture_array_layers());
}

int VulkanRenderer::max_texture_size() const {
    const uint32_t size = context.max_texture_size();
    // A reported size of 0 is replaced by 16384, so the description checks that use this limit do
    // not reject every texture.
    return size == 0 ? 16384 : static_cast<int>(size);
}

bool VulkanRenderer::create_texture_array(const TextureArrayDesc& desc, const uint8_t* data,
                                          uint32_t& id) {
    id = 0;
    if (!texture_array_desc_acceptable(desc, data, max_texture_size(), max_texture_array_layers()))
        return false;
    VulkanTextureArray t;
    // Each step runs only if the one before it succeeded, and the pixel data is uploaded before
    // the descriptor set is allocated. The cleanup below covers a stop at any point.
    bool ok = context.create_texture_array_image(desc, t.image, error_message) &&
              context.create_terrain_sampler(t.sampler, error_message) &&
              context.upload_image_array_rgba(t.image, desc, data, error_message) &&
              context.allocate_texture_descriptor(descriptor_pool, texture_layout, t.image,
                                                  t.sampler, t.descriptor_set, error_message);
    if (!ok) {
        if (t.descriptor_set) context.free_descriptor_set(descriptor_pool, t.descriptor_set);
        context.destroy_sampler(t.sampler);
        context.destroy_image(t.image);
        return false;
    }
    // Arrays draw from the same counter as textures but live in their own map, so an id never
    // names both. This is why destroy_texture does nothing with an array's id.
    id = next_texture_id++;
    texture_array_entries[id] = t;
    return true;
}

void VulkanRenderer::destroy_texture_array(uint32_t id) {
    auto it = texture_array_entries.find(id);
    if (it == texture_array_entries.end()) return;
    // Same rule as for textures: retired while a frame is open, otherwise destroyed after the
    // device is idle. The set is freed before its sampler and image.
    if (frame_open) {
        retired_texture_arrays.push_back(it->second);
    } else {
        if (context.device) context.wait_device_idle();
        context.free_descriptor_set(descriptor_pool, it->second.descriptor_set);
        context.destroy_sampler(it->second.sampler);
        context.destroy_image(it->second.image);
    }
    texture_array_entries.erase(it);
}

}  // namespace tv::detail
