// vulkan_context_descriptors.cpp: descriptor-set layouts, pool chains, samplers and the writing
// of descriptor sets.
#include "backends/vulkan/vulkan_context.h"
#include "core/texture_rules.h"

#include <algorithm>
#include <cmath>

namespace tv::detail {

namespace {

// Zero initialisation leaves pImmutableSamplers null, so samplers are supplied by the later
// descriptor writes and not baked into the layout.
VkDescriptorSetLayoutBinding binding(uint32_t index, VkDescriptorType type, uint32_t count,
                                     VkShaderStageFlags stages) {
    VkDescriptorSetLayoutBinding b{};
    b.binding = index;
    b.descriptorType = type;
    b.descriptorCount = count;
    b.stageFlags = stages;
    return b;
}

// Layouts, pool sizes and writes below share this one type. Vulkan requires the type in a write to
// match the type in the set's layout, so changing it in one place means changing it in all three.
constexpr VkDescriptorType cis = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;

// A descriptor must name the layout the image will have when the shader reads it, and UNDEFINED is
// not allowed there. An image with no layout yet is therefore described as
// SHADER_READ_ONLY_OPTIMAL and has to be moved to that layout before the set is used in a draw.
VkImageLayout sampled_layout(const VulkanImage& image) {
    return image.layout == VK_IMAGE_LAYOUT_UNDEFINED ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                                                     : image.layout;
}

}  // namespace

// The create functions below, and the environment block, get their layouts here. On failure out is
// null and no message is set, so each caller supplies its own text. An existing handle in out is
// overwritten without being destroyed, so the caller must release it first. An empty list is
// accepted and gives a layout with no bindings.
bool VulkanContext::make_set_layout(const std::vector<VkDescriptorSetLayoutBinding>& bindings,
                                    VkDescriptorSetLayout& out) const {
    out = VK_NULL_HANDLE;
    if (!device) return false;
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = static_cast<uint32_t>(bindings.size());
    info.pBindings = bindings.empty() ? nullptr : bindings.data();
    if (!vk_ok(vkCreateDescriptorSetLayout(device, &info, nullptr, &out))) {
        out = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Shared by the renderer, ImGui, frame and environment pools, which differ in sizes and flags. The
// sizes are totals over the whole pool, not per set, and max_sets is a separate limit: whichever
// runs out first ends the pool. The old value of out is overwritten, not destroyed.
bool VulkanContext::make_pool(const VkDescriptorPoolSize* sizes, uint32_t count, uint32_t max_sets,
                              VkDescriptorPoolCreateFlags flags, VkDescriptorPool& out) const {
    out = VK_NULL_HANDLE;
    if (!device) return false;
    VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    info.flags = flags;
    info.maxSets = max_sets;
    info.poolSizeCount = count;
    info.pPoolSizes = sizes;
    if (!vk_ok(vkCreateDescriptorPool(device, &info, nullptr, &out))) {
        out = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// One texture at binding 0, visible to the vertex stage as well as the fragment stage, unlike the
// lighting and composite layouts. allocate_texture_descriptor and update_texture_descriptor write
// exactly this binding.
bool VulkanContext::create_texture_descriptor_layout(VulkanDescriptorSetLayout& out,
                                                     std::string& error) {
    if (make_set_layout(
            {binding(0, cis, 1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT)},
            out.layout))
        return true;
    error = "Unable to create Vulkan texture descriptor-set layout.";
    return false;
}

// Binding 1 is an array of 8 samplers beside the single one at binding 0, nine in all.
// update_lighting_descriptor relies on this 1 + 8 split, so the two have to change together.
bool VulkanContext::create_lighting_descriptor_layout(VulkanDescriptorSetLayout& out,
                                                      std::string& error) {
    if (make_set_layout({binding(0, cis, 1, VK_SHADER_STAGE_FRAGMENT_BIT),
                         binding(1, cis, 8, VK_SHADER_STAGE_FRAGMENT_BIT)},
                        out.layout))
        return true;
    error = "Unable to create Vulkan lighting descriptor-set layout.";
    return false;
}

// Two separate bindings of one texture each, not an array of two; update_composite_descriptor
// issues one write per binding to match.
bool VulkanContext::create_composite_descriptor_layout(VulkanDescriptorSetLayout& out,
                                                       std::string& error) {
    if (make_set_layout({binding(0, cis, 1, VK_SHADER_STAGE_FRAGMENT_BIT),
                         binding(1, cis, 1, VK_SHADER_STAGE_FRAGMENT_BIT)},
                        out.layout))
        return true;
    error = "Unable to create Vulkan composite descriptor-set layout.";
    return false;
}

// The caller picks the bindings, but update_dynamic_descriptor_set writes texture i to binding i
// as a combined image sampler. A layout meant for that function needs consecutive bindings of that
// type starting at 0.
bool VulkanContext::create_dynamic_descriptor_layout(
    const std::vector<VkDescriptorSetLayoutBinding>& bindings, VulkanDescriptorSetLayout& out,
    std::string& error) {
    if (make_set_layout(bindings, out.layout)) return true;
    error = "Unable to create Vulkan dynamic descriptor-set layout.";
    return false;
}

// Four storage buffers at bindings 0 to 3, usable from fragment and compute shaders alike. The
// number 4 is repeated in write_storage, whose local arrays have that size, and in the count
// checks of the functions that call it.
bool VulkanContext::create_storage_descriptor_layout(VulkanStorageDescriptorLayout& out,
                                                     std::string& error) {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (uint32_t i = 0; i < 4; ++i)
        bindings.push_back(binding(i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                   VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT));
    if (make_set_layout(bindings, out.layout)) return true;
    error = "Unable to create Vulkan storage-buffer descriptor layout.";
    return false;
}

// Binding numbers run on across the three groups: buffers first, then images, then samplers. With
// 2 buffers, 1 image and 1 sampler the buffers get bindings 0 and 1, the image 2 and the sampler
// 3. Shaders must declare their resources in that order, and adding a buffer shifts the number of
// every image and sampler after it.
bool VulkanContext::create_compute_descriptor_layout_flexible(uint32_t storage_buffers,
                                                              uint32_t storage_images,
                                                              uint32_t samplers,
                                                              VulkanStorageDescriptorLayout& out,
                                                              std::string& error) {
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    uint32_t index = 0;
    for (uint32_t i = 0; i < storage_buffers; ++i)
        bindings.push_back(
            binding(index++, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT));
    for (uint32_t i = 0; i < storage_images; ++i)
        bindings.push_back(
            binding(index++, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT));
    for (uint32_t i = 0; i < samplers; ++i)
        bindings.push_back(binding(index++, cis, 1, VK_SHADER_STAGE_COMPUTE_BIT));
    if (make_set_layout(bindings, out.layout)) return true;
    error = "Unable to create Vulkan compute descriptor layout.";
    return false;
}

// The handle is nulled even without a device, so a second call does nothing. Sets already
// allocated from the layout are not touched.
void VulkanContext::destroy_descriptor_set_layout(VulkanDescriptorSetLayout& layout) {
    if (device && layout.layout) vkDestroyDescriptorSetLayout(device, layout.layout, nullptr);
    layout.layout = VK_NULL_HANDLE;
}

void VulkanContext::destroy_storage_descriptor_layout(VulkanStorageDescriptorLayout& layout) {
    if (device && layout.layout) vkDestroyDescriptorSetLayout(device, layout.layout, nullptr);
    layout.layout = VK_NULL_HANDLE;
}

// Builds one link of the renderer chain, used both for the first pool and for each later one, so
// every link has the same capacity: 256 sets and 256 descriptors of each of three types.
static bool make_renderer_pool(const VulkanContext& context, VkDescriptorPool& out) {
    out = VK_NULL_HANDLE;
    VulkanTestHooks* hooks = vulkan_test_seam;
    // A test can make the next few pool creations fail: the counter drops by one per refused call,
    // so a value of 2 fails two calls and lets the third through. It covers first and grown pools
    // alike.
    if (hooks && hooks->fail_descriptor_pools > 0) {
        --hooks->fail_descriptor_pools;
        return false;
    }
    const VkDescriptorPoolSize sizes[3] = {{cis, 256},
                                           {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 256},
                                           {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 256}};
    // The free flag is what permits free_descriptor_set to return single sets; without it Vulkan
    // allows only a reset or destruction of the whole pool.
    return context.make_pool(sizes, 3, 256, VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT, out);
}

// Creates the first pool of a chain; the others are added by allocate_from_chain when needed. The
// struct is replaced without destroying anything, so a chain that still holds pools must go
// through destroy_descriptor_pool first.
bool VulkanContext::create_descriptor_pool(VulkanDescriptorPool& pool, std::string& error) {
    pool = VulkanDescriptorPool{};
    if (make_renderer_pool(*this, pool.pool)) return true;
    error = "Unable to create Vulkan descriptor pool.";
    return false;
}

// Destroying a pool also frees its sets, so every set handed out by the chain becomes invalid here
// and none has to be freed singly. Resetting the struct drops the counts and the owner map along
// with the handles. The device must no longer be using the sets.
void VulkanContext::destroy_descriptor_pool(VulkanDescriptorPool& pool) {
    if (device) {
        if (pool.pool) vkDestroyDescriptorPool(device, pool.pool, nullptr);
        for (VkDescriptorPool extra : pool.more) vkDestroyDescriptorPool(device, extra, nullptr);
    }
    pool = VulkanDescriptorPool{};
}

// Kept apart from the renderer chain: a single pool that does not grow, covering all the classic
// descriptor types so that ImGui's choice of type does not matter. Sets can be freed one at a time
// because of the flag passed below.
bool VulkanContext::create_imgui_descriptor_pool(VkDescriptorPool& pool, std::string& error) {
    pool = VK_NULL_HANDLE;
    const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_SAMPLER, 256},
        {cis, 256},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 256},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 64},
        {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 64},
        {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 64},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 256},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 256},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 64},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 64},
        {VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 64},
    };
    if (!make_pool(sizes, static_cast<uint32_t>(sizeof sizes / sizeof sizes[0]), 1024,
                   VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT, pool)) {
        error = "Unable to create Vulkan ImGui descriptor pool.";
        return false;
    }
    return true;
}

void VulkanContext::destroy_imgui_descriptor_pool(VkDescriptorPool& pool) {
    if (device && pool) vkDestroyDescriptorPool(device, pool, nullptr);
    pool = VK_NULL_HANDLE;
}

constexpr uint32_t sets_per_pool = 256;

// One set from the chain: the first pool with room, a new pool when every one is full. Sets
// are counted here because some drivers never report a full pool.
static bool allocate_from_chain(const VulkanContext& context, VulkanDescriptorPool& pool,
                                VkDescriptorSetLayout layout, VkDescriptorSet& out) {
    out = VK_NULL_HANDLE;
    VkDevice device = context.device;
    // A chain without its first pool cannot grow: growth adds to pool.more, while index 0 always
    // means pool.pool. create_descriptor_pool therefore has to succeed before any allocation.
    if (!device || !pool.pool || !layout) return false;
    VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    info.descriptorSetCount = 1;
    info.pSetLayouts = &layout;
    // counts runs parallel to the chain: entry 0 is pool.pool and entry i is pool.more[i - 1]. A
    // fresh chain has no entries yet, so the first allocation creates entry 0 with the value 0.
    pool.counts.resize(1 + pool.more.size(), 0);
    auto try_index = [&](size_t i) {
        info.descriptorPool = i == 0 ? pool.pool : pool.more[i - 1];
        VkResult r = vkAllocateDescriptorSets(device, &info, &out);
        if (vk_ok(r)) {
            ++pool.counts[i];
            // Remembering the source pool is what lets free_descriptor_set pass the right one to
            // Vulkan, since a set must be freed to the pool it came from.
            pool.owners[out] = i;
        } else {
            out = VK_NULL_HANDLE;
            // Descriptors can run out before sets do. A lighting set takes 9 samplers, so 28 sets
            // use 252 of the 256 and a 29th does not fit although 228 set slots remain. Marking
            // the pool as full stops later calls from trying it again until a free lowers its
            // count to 255.
            if (r == VK_ERROR_OUT_OF_POOL_MEMORY || r == VK_ERROR_FRAGMENTED_POOL)
                pool.counts[i] = sets_per_pool;
        }
        return r;
    };
    for (size_t i = 0; i < pool.counts.size(); ++i) {
        if (pool.counts[i] >= sets_per_pool) continue;
        VkResult r = try_index(i);
        if (vk_ok(r)) return true;
        // Only the two results that mean this pool has no room move the search on. Anything else,
        // such as a lost device, would not be cured by another pool, so the call gives up.
        if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) return false;
    }
    VkDescriptorPool grown = VK_NULL_HANDLE;
    if (!make_renderer_pool(context, grown)) return false;
    // The pool and its count are appended together to keep the two lists parallel. With one extra
    // pool, counts grows from 2 to 3 and the new index 2 maps to pool.more[1]. The pool stays in
    // the chain even if the allocation that follows fails.
    pool.more.push_back(grown);
    pool.counts.push_back(0);
    return vk_ok(try_index(pool.counts.size() - 1));
}

bool VulkanContext::allocate_texture_descriptor(VulkanDescriptorPool& pool,
                                                const VulkanDescriptorSetLayout& layout,
                                                const VulkanImage& image,
                                                const VulkanSampler& sampler, VkDescriptorSet& out,
                                                std::string& error) {
    // Checked before allocating, so a bad image or sampler does not use up a set.
    if (!image.view || !sampler.sampler) {
        out = VK_NULL_HANDLE;
        error = "Invalid Vulkan texture descriptor update.";
        return false;
    }
    if (!allocate_from_chain(*this, pool, layout.layout, out)) {
        error = "Unable to allocate Vulkan texture descriptor set.";
        return false;
    }
    VkDescriptorImageInfo info{sampler.sampler, image.view, sampled_layout(image)};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = out;
    write.descriptorCount = 1;
    write.descriptorType = cis;
    write.pImageInfo = &info;
    // The write is consumed during this call, so the local info and write structures may go out of
    // scope afterwards.
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    return true;
}

// Points an existing set at another texture. Unlike allocate_texture_descriptor it does not look
// at image.layout: SHADER_READ_ONLY_OPTIMAL is written regardless, so the image must be in that
// layout when the set is read. The set must not be in use by submitted work while it is rewritten.
bool VulkanContext::update_texture_descriptor(VkDescriptorSet set, const VulkanImage& image,
                                              const VulkanSampler& sampler, std::string& error) {
    if (!device || !set || !image.view || !sampler.sampler) {
        error = "Invalid Vulkan texture descriptor update.";
        return false;
    }
    VkDescriptorImageInfo info{sampler.sampler, image.view,
                               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = cis;
    write.pImageInfo = &info;
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    return true;
}

// Both arrays must hold nine entries, which cannot be checked from the pointers. Entry 0 goes to
// binding 0, and entries 1 to 8 become elements 0 to 7 of the array at binding 1; images[3], for
// example, is element 2 in the shader. All nine are checked before Vulkan is called, so a refused
// update leaves the set as it was.
bool VulkanContext::update_lighting_descriptor(VkDescriptorSet set, const VulkanImage* images,
                                               const VulkanSampler* samplers, std::string& error) {
    if (!device || !set || !images || !samplers) {
        error = "Invalid Vulkan lighting descriptor update.";
        return false;
    }
    VkDescriptorImageInfo infos[9];
    for (int i = 0; i < 9; ++i) {
        if (!images[i].view || !samplers[i].sampler) {
            error = "Invalid Vulkan lighting texture descriptor.";
            return false;
        }
        infos[i] = {samplers[i].sampler, images[i].view, sampled_layout(images[i])};
    }
    VkWriteDescriptorSet writes[2]{};
    for (int i = 0; i < 2; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = static_cast<uint32_t>(i);
        writes[i].descriptorType = cis;
    }
    // Binding 1 is filled by one write with eight consecutive infos, starting at array element 0
    // because dstArrayElement is zero from the initialisation above.
    writes[0].descriptorCount = 1;
    writes[0].pImageInfo = &infos[0];
    writes[1].descriptorCount = 8;
    writes[1].pImageInfo = &infos[1];
    vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);
    return true;
}

// Allocation and writing are two steps. The entries behind the pointers are examined in the second
// one, by update_lighting_descriptor, which also sets the error text when it refuses them.
bool VulkanContext::allocate_lighting_descriptor(VulkanDescriptorPool& pool,
                                                 const VulkanDescriptorSetLayout& layout,
                                                 const VulkanImage* images,
                                                 const VulkanSampler* samplers,
                                                 VkDescriptorSet& out, std::string& error) {
    out = VK_NULL_HANDLE;
    if (!images || !samplers) {
        error = "Invalid Vulkan lighting descriptor request.";
        return false;
    }
    if (!allocate_from_chain(*this, pool, layout.layout, out)) {
        error = "Unable to allocate Vulkan lighting descriptor set.";
        return false;
    }
    return update_lighting_descriptor(out, images, samplers, error);
}

// Expects two images and two samplers; pair i goes to binding i. The layout is fixed to
// SHADER_READ_ONLY_OPTIMAL whatever the images record, so both must have been moved there before
// the draw. Both pairs are checked before anything is written.
bool VulkanContext::update_composite_descriptor(VkDescriptorSet set, const VulkanImage* images,
                                                const VulkanSampler* samplers, std::string& error) {
    if (!device || !set || !images || !samplers) {
        error = "Invalid Vulkan composite descriptor update.";
        return false;
    }
    VkDescriptorImageInfo infos[2];
    for (int i = 0; i < 2; ++i) {
        if (!images[i].view || !samplers[i].sampler) {
            error = "Invalid Vulkan composite texture descriptor.";
            return false;
        }
        infos[i] = {samplers[i].sampler, images[i].view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    }
    VkWriteDescriptorSet writes[2]{};
    for (int i = 0; i < 2; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = static_cast<uint32_t>(i);
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = cis;
        writes[i].pImageInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);
    return true;
}

bool VulkanContext::allocate_composite_descriptor(VulkanDescriptorPool& pool,
                                                  const VulkanDescriptorSetLayout& layout,
                                                  const VulkanImage* images,
                                                  const VulkanSampler* samplers,
                                                  VkDescriptorSet& out, std::string& error) {
    out = VK_NULL_HANDLE;
    if (!images || !samplers) {
        error = "Invalid Vulkan composite descriptor request.";
        return false;
    }
    if (!allocate_from_chain(*this, pool, layout.layout, out)) {
        error = "Unable to allocate Vulkan composite descriptor set.";
        return false;
    }
    return update_composite_descriptor(out, images, samplers, error);
}

// The set comes back unwritten. Its bindings must be filled, for textures through
// update_dynamic_descriptor_set, before a shader reads them.
bool VulkanContext::allocate_descriptor_set(VulkanDescriptorPool& pool,
                                            const VulkanDescriptorSetLayout& layout,
                                            VkDescriptorSet& out, std::string& error) {
    if (allocate_from_chain(*this, pool, layout.layout, out)) return true;
    error = "Unable to allocate Vulkan dynamic descriptor set.";
    return false;
}

// Pair i of the two lists goes to binding i, so their order is the binding order in the shader.
// The lists must be equally long; a bad entry anywhere stops the call before the one Vulkan
// update, leaving all bindings unchanged.
bool VulkanContext::update_dynamic_descriptor_set(VkDescriptorSet set,
                                                  const std::vector<VulkanImage>& images,
                                                  const std::vector<VulkanSampler>& samplers,
                                                  std::string& error) {
    if (!device || !set || images.size() != samplers.size()) {
        error = "Invalid Vulkan dynamic descriptor update.";
        return false;
    }
    // A shader without textures is a valid case. It succeeds without a Vulkan call, but only after
    // the device and set checks above.
    if (images.empty()) return true;
    // Sized in full up front: each write keeps a pointer into infos, and growing the vector inside
    // the loop would move the elements and leave earlier pointers dangling.
    std::vector<VkDescriptorImageInfo> infos(images.size());
    std::vector<VkWriteDescriptorSet> writes(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        if (!images[i].view || !samplers[i].sampler) {
            error = "Invalid Vulkan dynamic texture descriptor.";
            return false;
        }
        infos[i] = {samplers[i].sampler, images[i].view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        writes[i] = VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = set;
        writes[i].dstBinding = static_cast<uint32_t>(i);
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = cis;
        writes[i].pImageInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    return true;
}

// Differs from allocate_descriptor_set in the layout type and the message; the set comes from the
// same kind of chain, is also returned unwritten and is freed in the same way.
bool VulkanContext::allocate_compute_descriptor_set(VulkanDescriptorPool& pool,
                                                    const VulkanStorageDescriptorLayout& layout,
                                                    VkDescriptorSet& out, std::string& error) {
    if (allocate_from_chain(*this, pool, layout.layout, out)) return true;
    error = "Unable to allocate Vulkan compute descriptor set.";
    return false;
}

// Writes buffer i, over its whole recorded size, to binding i. The local arrays hold 4 entries and
// nothing is checked here, so callers must guarantee a count of at most 4 and buffers with a
// handle and a nonzero size.
static void write_storage(VkDevice device, VkDescriptorSet set, const VulkanBuffer* buffers,
                          uint64_t count) {
    VkDescriptorBufferInfo infos[4];
    VkWriteDescriptorSet writes[4]{};
    for (uint64_t i = 0; i < count; ++i) {
        infos[i] = {buffers[i].buffer, 0, buffers[i].size};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = static_cast<uint32_t>(i);
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, static_cast<uint32_t>(count), writes, 0, nullptr);
}

// Accepts 1 to 4 buffers, although the storage layout declares four bindings. With a count of 2,
// bindings 0 and 1 are written and 2 and 3 stay undefined, so a shader using such a set must not
// read those two.
bool VulkanContext::allocate_storage_descriptor(VulkanDescriptorPool& pool,
                                                const VulkanStorageDescriptorLayout& layout,
                                                const VulkanBuffer* buffers, uint64_t count,
                                                VkDescriptorSet& out, std::string& error) {
    out = VK_NULL_HANDLE;
    if (!buffers || count < 1 || count > 4) {
        error = "Invalid Vulkan storage descriptor request.";
        return false;
    }
    // Vulkan rejects a zero range, so empty buffers are refused, and this happens before a set is
    // taken from the chain.
    for (uint64_t i = 0; i < count; ++i) {
        if (!buffers[i].buffer || buffers[i].size == 0) {
            error = "Invalid Vulkan storage descriptor request.";
            return false;
        }
    }
    if (!allocate_from_chain(*this, pool, layout.layout, out)) {
        error = "Unable to allocate Vulkan storage descriptor set.";
        return false;
    }
    write_storage(device, out, buffers, count);
    return true;
}

// Rewriting demands exactly 4 buffers, where allocation accepts fewer; this way no binding keeps
// pointing at a buffer from an earlier use. The set must not be in use by the device.
bool VulkanContext::update_storage_descriptor(VkDescriptorSet set, const VulkanBuffer* buffers,
                                              uint64_t count, std::string& error) {
    if (!device || count != 4 || !buffers || !set) {
        error = "Invalid Vulkan storage descriptor update.";
        return false;
    }
    for (uint64_t i = 0; i < 4; ++i) {
        if (!buffers[i].buffer || buffers[i].size == 0) {
            error = "Invalid Vulkan storage buffer descriptor update.";
            return false;
        }
    }
    write_storage(device, set, buffers, 4);
    return true;
}

void VulkanContext::free_descriptor_set(VulkanDescriptorPool& pool, VkDescriptorSet& set) {
    if (device && pool.pool && set) {
        // A set goes back to the pool of the chain it came from; one the chain never gave out
        // (a frame set) is not the chain's to free.
        auto found = pool.owners.find(set);
        if (found != pool.owners.end()) {
            const size_t index = found->second;
            // The entry goes before the free, since a driver may give the same handle value to a
            // later set.
            pool.owners.erase(found);
            // Room opens up in this pool again, including one marked full early: 256 becomes 255,
            // and allocate_from_chain will try it on the next call.
            if (index < pool.counts.size() && pool.counts[index] > 0) --pool.counts[index];
            VkDescriptorPool owner = index == 0 ? pool.pool : pool.more[index - 1];
            vkFreeDescriptorSets(device, owner, 1, &set);
        }
    }
    // Nulled in every case, so the caller cannot keep using the handle, even when the set belonged
    // to a frame pool and lives on until the next reset.
    set = VK_NULL_HANDLE;
}

namespace {

// What one pool of the frame chain holds.
constexpr uint32_t frame_pool_sets = 256;
// With 256 sets and 1024 samplers, sets averaging more than four samplers exhaust the samplers
// first; below that the set count is the limit.
constexpr uint32_t frame_pool_samplers = 1024;
constexpr uint32_t frame_pool_storage_buffers = 1024;
constexpr uint32_t frame_pool_storage_images = 256;

}  // namespace

// Hands out a set that lasts until reset_frame_sets and is never freed singly. The counts must
// describe what the layout really uses, because the room left in a pool is computed from them and
// not from the layout. Allocation moves forward through the chain and does not return to an
// earlier pool within a frame.
bool VulkanContext::allocate_frame_set(VkDescriptorSetLayout layout, const DescriptorCounts& counts,
                                       VkDescriptorSet& out, std::string& error) {
    out = VK_NULL_HANDLE;
    VulkanFrameDescriptorPool& f = frame_sets;
    // A request larger than one whole pool is refused here, because moving to a fresh pool could
    // never satisfy it.
    if (!device || !layout || counts.samplers > frame_pool_samplers ||
        counts.storage_buffers > frame_pool_storage_buffers ||
        counts.storage_images > frame_pool_storage_images) {
        error = "Invalid Vulkan frame descriptor request.";
        return false;
    }
    // Counted here, as drivers need not report a pool that runs out.
    auto fits = [&] {
        return f.sets < frame_pool_sets && f.samplers + counts.samplers <= frame_pool_samplers &&
               f.storage_buffers + counts.storage_buffers <= frame_pool_storage_buffers &&
               f.storage_images + counts.storage_images <= frame_pool_storage_images;
    };
    auto next_pool = [&] {
        // The tallies describe the current pool alone, so they restart at zero with each step.
        // What was left in the previous pool stays unused until the reset.
        ++f.current;
        f.sets = f.samplers = f.storage_buffers = f.storage_images = 0;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        // For sets of 20 samplers, 51 fit in a pool and use 1020; the 52nd would need 1040 of
        // 1024, so it moves to the next pool. That one may exist from an earlier frame or be
        // created just below.
        if (f.current < f.pools.size() && !fits()) next_pool();
        if (f.current == f.pools.size()) {
            const VkDescriptorPoolSize sizes[3] = {
                {cis, frame_pool_samplers},
                {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, frame_pool_storage_buffers},
                {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, frame_pool_storage_images}};
            VkDescriptorPool pool = VK_NULL_HANDLE;
            // No free flag is passed: these pools are only reset or destroyed as a whole, which
            // spares the driver from tracking single frees.
            if (!make_pool(sizes, 3, frame_pool_sets, 0, pool)) break;
            f.pools.push_back(pool);
        }
        VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        info.descriptorPool = f.pools[f.current];
        info.descriptorSetCount = 1;
        info.pSetLayouts = &layout;
        const VkResult r = vkAllocateDescriptorSets(device, &info, &out);
        if (vk_ok(r)) {
            ++f.sets;
            f.samplers += counts.samplers;
            f.storage_buffers += counts.storage_buffers;
            f.storage_images += counts.storage_images;
            return true;
        }
        out = VK_NULL_HANDLE;
        // A pool that refuses despite the tallies is left behind and the next one is tried, up to
        // three attempts in all. Other errors end the search at once.
        if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) break;
        next_pool();
    }
    error = "Unable to allocate Vulkan frame descriptor set.";
    return false;
}

// Invalidates every set given out since the last reset, so the device must have finished with
// them; begin_frame calls this after its fence wait. The pools are kept and filled again from the
// first.
void VulkanContext::reset_frame_sets() {
    VulkanFrameDescriptorPool& f = frame_sets;
    if (device) {
        // current can equal the number of pools when creating the next one failed. With 2 pools
        // and current at 2, the minimum of 3 and 2 keeps the loop inside the list. Pools past
        // current were not used since the last reset.
        const size_t used = std::min(f.current + 1, f.pools.size());
        for (size_t i = 0; i < used; ++i) vkResetDescriptorPool(device, f.pools[i], 0);
    }
    f.current = 0;
    f.sets = f.samplers = f.storage_buffers = f.storage_images = 0;
}

void VulkanContext::destroy_frame_sets() {
    if (device) {
        for (VkDescriptorPool pool : frame_sets.pools)
            vkDestroyDescriptorPool(device, pool, nullptr);
    }
    frame_sets = VulkanFrameDescriptorPool{};
}

// One filter choice drives magnification, minification and mip blending together, and one flag
// sets the addressing on all three axes. NaN or infinite anisotropy is rejected before it can
// reach the rule or the driver.
bool VulkanContext::create_sampler(TextureFilter filter, VulkanSampler& out, std::string& error,
                                   float anisotropy, bool mipmaps, bool repeat) {
    out.sampler = VK_NULL_HANDLE;
    if (!std::isfinite(anisotropy)) {
        error = "Invalid Vulkan texture anisotropy.";
        return false;
    }
    const bool linear = filter == TextureFilter::Linear;
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = info.minFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.mipmapMode = linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = info.addressModeV = info.addressModeW =
        repeat ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // 1000 equals VK_LOD_CLAMP_NONE, so with mipmaps the number of levels in the image view is the
    // real limit.
    info.maxLod = mipmaps ? 1000.0f : 1.0f;
    const float level = sampler_anisotropy_level(filter, anisotropy);
    info.anisotropyEnable = level > 0.0f ? VK_TRUE : VK_FALSE;
    // Vulkan ignores this value while anisotropy is disabled; 1.0 is a neutral filler.
    info.maxAnisotropy = level > 0.0f ? level : 1.0f;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    const VkResult made = device ? vkCreateSampler(device, &info, nullptr, &out.sampler)
                                 : VK_ERROR_INITIALIZATION_FAILED;
    if (!vk_ok(made, "Unable to create Vulkan texture sampler.", error)) {
        out.sampler = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Zero means anisotropy is off, and create_sampler turns that into a disabled feature. Otherwise
// the result is the rule's level capped by the device: a level of 16 on a device limit of 8 gives
// 8.
float VulkanContext::sampler_anisotropy_level(TextureFilter filter, float requested) const {
    // The qualification is needed because the member sampler_anisotropy, tested on the next line,
    // would otherwise hide the free function.
    const float level = detail::sampler_anisotropy(filter, requested);
    if (!sampler_anisotropy || level <= 0.0f) return 0.0f;
    return std::min(max_anisotropy, level);
}

void VulkanContext::destroy_sampler(VulkanSampler& sampler) {
    if (device && sampler.sampler) vkDestroySampler(device, sampler.sampler, nullptr);
    sampler.sampler = VK_NULL_HANDLE;
}

}  // namespace tv::detail
