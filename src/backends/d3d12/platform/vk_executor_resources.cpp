// vk_executor_resources.cpp: the Vulkan executor's buffers and images for resources, the memory
// behind the three heap types, their views, formats and samplers.
#include "backends/d3d12/platform/vk_executor.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace tv::d3d12_layer::detail::vk {

// Gives Direct3D 12 resources their Vulkan buffers and images, and turns D3D12 formats,
// comparisons and samplers into Vulkan ones. create_buffer_object and create_image_object build an
// object and store it in the resource's backing, where buffer_of and image_of find it again. Views
// are made on first request and cached in the object they look into, while samplers are cached in
// the device under its mutex, keyed by the fields this operator orders. New images join the
// device's uninitialised list and leave it at the latest in their destructor. Destructors pass
// their handles to the device's retire, so that submitted work can still use them.
bool SamplerKey::operator<(const SamplerKey& o) const {
    return std::tie(filter, u, v, w, bias, anisotropy, compare, white_border, min_lod, max_lod) <
           std::tie(o.filter, o.u, o.v, o.w, o.bias, o.anisotropy, o.compare, o.white_border,
                    o.min_lod, o.max_lod);
}

namespace {

VkFilter filter(bool linear) { return linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST; }

// Wrap has no case of its own: it takes the default, as does a value that is not listed.
VkSamplerAddressMode address(D3D12_TEXTURE_ADDRESS_MODE m) {
    switch (m) {
    case D3D12_TEXTURE_ADDRESS_MODE_MIRROR:
        return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case D3D12_TEXTURE_ADDRESS_MODE_CLAMP:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case D3D12_TEXTURE_ADDRESS_MODE_BORDER:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    default:
        return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    }
}

VkSampler make_sampler(DeviceState& dev, D3D12_FILTER f, D3D12_TEXTURE_ADDRESS_MODE u,
                       D3D12_TEXTURE_ADDRESS_MODE v, D3D12_TEXTURE_ADDRESS_MODE w, FLOAT bias,
                       UINT anisotropy, D3D12_COMPARISON_FUNC cmp, bool white_border, FLOAT min_lod,
                       FLOAT max_lod) {
    // The key holds each argument that shapes the sampler, so two requests share one only when all
    // of them agree. An argument added here must go into SamplerKey and its operator< too, or
    // different samplers would be taken for the same one.
    SamplerKey key;
    key.filter = f;
    key.u = u;
    key.v = v;
    key.w = w;
    // The floats go into the key as their raw bytes, without conversion, so no precision is lost
    // in telling two biases or level limits apart.
    std::memcpy(&key.bias, &bias, sizeof bias);
    key.anisotropy = anisotropy;
    key.compare = cmp;
    key.white_border = white_border;
    std::memcpy(&key.min_lod, &min_lod, sizeof min_lod);
    std::memcpy(&key.max_lod, &max_lod, sizeof max_lod);
    // Held from the lookup to the insertion, so two threads asking for the same new sampler cannot
    // both create it. The device's map keeps the handle, and callers must not destroy what they
    // get.
    std::lock_guard<std::mutex> lock(dev.mutex);
    auto it = dev.samplers.find(key);
    if (it != dev.samplers.end()) return it->second;
    VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // The filter bits: mip in bit 0, mag in bit 2, min in bit 4, anisotropy in bit 6,
    // comparison in bit 7.
    bool aniso = (static_cast<unsigned>(f) & 0x40) != 0;
    // Anisotropic filtering implies linear in all three places, whatever the other bits say. For
    // example, 0x15 sets bits 0, 2 and 4 and is plain trilinear, 0x55 adds bit 6 for anisotropy,
    // and 0x95 is trilinear with bit 7 for comparison.
    sci.mipmapMode =
        (aniso || (f & 0x1)) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sci.magFilter = filter(aniso || (f & 0x4));
    sci.minFilter = filter(aniso || (f & 0x10));
    sci.addressModeU = address(u);
    sci.addressModeV = address(v);
    sci.addressModeW = address(w);
    sci.mipLodBias = bias;
    // Without the device feature, enabling anisotropy would be invalid, so such a sampler falls
    // back to the linear filters chosen above.
    sci.anisotropyEnable = aniso && dev.features.samplerAnisotropy ? VK_TRUE : VK_FALSE;
    // Brought into Vulkan's range of 1 to the device limit: a count of 0 becomes 1, and 16 on a
    // device limited to 8 becomes 8.
    sci.maxAnisotropy =
        std::clamp(static_cast<float>(anisotropy), 1.0f, dev.limits.maxSamplerAnisotropy);
    sci.compareEnable = (f & 0x80) ? VK_TRUE : VK_FALSE;
    sci.compareOp = compare_op(cmp);
    sci.minLod = min_lod;
    sci.maxLod = max_lod;
    sci.borderColor =
        white_border ? VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE : VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    VkSampler s = VK_NULL_HANDLE;
    // A failure is reported but not cached, so the next request with the same key tries again.
    if (!vk_ok_or_report(vkCreateSampler(dev.device, &sci, nullptr, &s), "vkCreateSampler"))
        return VK_NULL_HANDLE;
    dev.samplers[key] = s;
    return s;
}

// Whether an image made as `ici` can be bound to imported host memory.
bool importable(const DeviceState& dev, const VkImageCreateInfo& ici) {
    // The handle type is chained into the format query, which then answers for imported host
    // memory and not just for the format. Tiling, usage and flags are copied from `ici` because
    // support depends on the combination, so `ici` must be complete before this is called.
    VkPhysicalDeviceExternalImageFormatInfo external{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO};
    external.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    VkPhysicalDeviceImageFormatInfo2 info{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
    info.pNext = &external;
    info.format = ici.format;
    info.type = ici.imageType;
    info.tiling = ici.tiling;
    info.usage = ici.usage;
    info.flags = ici.flags;
    VkExternalImageFormatProperties external_props{
        VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES};
    VkImageFormatProperties2 props{VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
    props.pNext = &external_props;
    // A successful query is not enough: the format may be supported with external memory yet not
    // importable, or only at a smaller size than the image needs.
    return vkGetPhysicalDeviceImageFormatProperties2(dev.physical, &info, &props) == VK_SUCCESS &&
           (external_props.externalMemoryProperties.externalMemoryFeatures &
            VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT) &&
           props.imageFormatProperties.maxExtent.width >= ici.extent.width &&
           props.imageFormatProperties.maxExtent.height >= ici.extent.height;
}

}  // namespace

// The default covers D3D12's own "always" as well as unlisted values such as 0, which a
// description that uses no comparison may carry.
VkCompareOp compare_op(D3D12_COMPARISON_FUNC f) {
    switch (f) {
    case D3D12_COMPARISON_FUNC_NEVER:
        return VK_COMPARE_OP_NEVER;
    case D3D12_COMPARISON_FUNC_LESS:
        return VK_COMPARE_OP_LESS;
    case D3D12_COMPARISON_FUNC_EQUAL:
        return VK_COMPARE_OP_EQUAL;
    case D3D12_COMPARISON_FUNC_LESS_EQUAL:
        return VK_COMPARE_OP_LESS_OR_EQUAL;
    case D3D12_COMPARISON_FUNC_GREATER:
        return VK_COMPARE_OP_GREATER;
    case D3D12_COMPARISON_FUNC_NOT_EQUAL:
        return VK_COMPARE_OP_NOT_EQUAL;
    case D3D12_COMPARISON_FUNC_GREATER_EQUAL:
        return VK_COMPARE_OP_GREATER_OR_EQUAL;
    default:
        return VK_COMPARE_OP_ALWAYS;
    }
}

// Typeless formats get one concrete format of the same bits, and views can then choose another
// where the image allows it. VK_FORMAT_UNDEFINED means there is no mapping, and callers must test
// for it before creating anything.
VkFormat vk_format(DXGI_FORMAT f) {
    switch (f) {
    case DXGI_FORMAT_R32G32B32A32_TYPELESS:
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    case DXGI_FORMAT_R32G32B32A32_UINT:
        return VK_FORMAT_R32G32B32A32_UINT;
    case DXGI_FORMAT_R32G32B32A32_SINT:
        return VK_FORMAT_R32G32B32A32_SINT;
    case DXGI_FORMAT_R32G32B32_FLOAT:
        return VK_FORMAT_R32G32B32_SFLOAT;
    case DXGI_FORMAT_R32G32B32_UINT:
        return VK_FORMAT_R32G32B32_UINT;
    case DXGI_FORMAT_R32G32B32_SINT:
        return VK_FORMAT_R32G32B32_SINT;
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
        return VK_FORMAT_R16G16B16A16_SFLOAT;
    case DXGI_FORMAT_R16G16B16A16_UNORM:
        return VK_FORMAT_R16G16B16A16_UNORM;
    case DXGI_FORMAT_R16G16B16A16_UINT:
        return VK_FORMAT_R16G16B16A16_UINT;
    case DXGI_FORMAT_R32G32_FLOAT:
        return VK_FORMAT_R32G32_SFLOAT;
    case DXGI_FORMAT_R32G32_UINT:
        return VK_FORMAT_R32G32_UINT;
    case DXGI_FORMAT_R32G32_SINT:
        return VK_FORMAT_R32G32_SINT;
    case DXGI_FORMAT_R10G10B10A2_UNORM:
        // The names run in opposite directions but the bits agree: DXGI lists components from the
        // lowest bit, Vulkan's packed formats from the highest. Red is in bits 0 to 9 in both.
        return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    case DXGI_FORMAT_R11G11B10_FLOAT:
        return VK_FORMAT_B10G11R11_UFLOAT_PACK32;
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
        return VK_FORMAT_R8G8B8A8_UNORM;
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
        return VK_FORMAT_R8G8B8A8_SRGB;
    case DXGI_FORMAT_R8G8B8A8_UINT:
        return VK_FORMAT_R8G8B8A8_UINT;
    case DXGI_FORMAT_R8G8B8A8_SNORM:
        return VK_FORMAT_R8G8B8A8_SNORM;
    case DXGI_FORMAT_R8G8B8A8_SINT:
        return VK_FORMAT_R8G8B8A8_SINT;
    case DXGI_FORMAT_R16G16_FLOAT:
        return VK_FORMAT_R16G16_SFLOAT;
    case DXGI_FORMAT_R16G16_UNORM:
        return VK_FORMAT_R16G16_UNORM;
    case DXGI_FORMAT_R32_TYPELESS:
    case DXGI_FORMAT_R32_FLOAT:
        return VK_FORMAT_R32_SFLOAT;
    case DXGI_FORMAT_R32_UINT:
        return VK_FORMAT_R32_UINT;
    case DXGI_FORMAT_R32_SINT:
        return VK_FORMAT_R32_SINT;
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    // The X8 format shares the layout of the one with alpha, so its unused byte is stored as an
    // alpha channel.
    case DXGI_FORMAT_B8G8R8X8_UNORM:
        return VK_FORMAT_B8G8R8A8_UNORM;
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
        return VK_FORMAT_B8G8R8A8_SRGB;
    case DXGI_FORMAT_D32_FLOAT:
        return VK_FORMAT_D32_SFLOAT;
    case DXGI_FORMAT_D24_UNORM_S8_UINT:
        return VK_FORMAT_D24_UNORM_S8_UINT;
    case DXGI_FORMAT_D16_UNORM:
        return VK_FORMAT_D16_UNORM;
    case DXGI_FORMAT_R8G8_UNORM:
        return VK_FORMAT_R8G8_UNORM;
    case DXGI_FORMAT_R16_FLOAT:
        return VK_FORMAT_R16_SFLOAT;
    case DXGI_FORMAT_R16_UNORM:
        return VK_FORMAT_R16_UNORM;
    case DXGI_FORMAT_R16_UINT:
        return VK_FORMAT_R16_UINT;
    case DXGI_FORMAT_R8_UNORM:
        return VK_FORMAT_R8_UNORM;
    case DXGI_FORMAT_R8_UINT:
        return VK_FORMAT_R8_UINT;
    case DXGI_FORMAT_BC1_TYPELESS:
    case DXGI_FORMAT_BC1_UNORM:
        return VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    case DXGI_FORMAT_BC1_UNORM_SRGB:
        return VK_FORMAT_BC1_RGBA_SRGB_BLOCK;
    case DXGI_FORMAT_BC2_UNORM:
        return VK_FORMAT_BC2_UNORM_BLOCK;
    case DXGI_FORMAT_BC3_TYPELESS:
    case DXGI_FORMAT_BC3_UNORM:
        return VK_FORMAT_BC3_UNORM_BLOCK;
    case DXGI_FORMAT_BC3_UNORM_SRGB:
        return VK_FORMAT_BC3_SRGB_BLOCK;
    case DXGI_FORMAT_BC4_UNORM:
        return VK_FORMAT_BC4_UNORM_BLOCK;
    case DXGI_FORMAT_BC5_UNORM:
        return VK_FORMAT_BC5_UNORM_BLOCK;
    case DXGI_FORMAT_BC7_TYPELESS:
    case DXGI_FORMAT_BC7_UNORM:
        return VK_FORMAT_BC7_UNORM_BLOCK;
    case DXGI_FORMAT_BC7_UNORM_SRGB:
        return VK_FORMAT_BC7_SRGB_BLOCK;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

// A combined format reports both aspects, which suits barriers and clears of the whole image.
// Vulkan lets a view that a shader samples name just one of them.
VkImageAspectFlags aspect_of(VkFormat f) {
    switch (f) {
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D16_UNORM:
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    default:
        return VK_IMAGE_ASPECT_COLOR_BIT;
    }
}

// What the device may still use goes once it has finished the work submitted before.
BufferObject::~BufferObject() {
    // The handles are captured by value and the views moved out, because the lambda may run after
    // this object is gone. Views are destroyed before the buffer they refer to, and the memory
    // goes last. The null tests let make_buffer drop an object it has only half built.
    dev->retire([d = dev->device, views = std::move(views), buffer = buffer, memory = memory] {
        for (auto& v : views) vkDestroyBufferView(d, v.second, nullptr);
        if (buffer) vkDestroyBuffer(d, buffer, nullptr);
        if (memory) vkFreeMemory(d, memory, nullptr);
    });
}

ImageObject::~ImageObject() {
    {
        std::lock_guard<std::mutex> lock(dev->mutex);
        auto& u = dev->uninitialised;
        // The list holds plain pointers, so an image destroyed before its first use must be taken
        // out here, or the list would keep a dangling one.
        u.erase(std::remove(u.begin(), u.end(), this), u.end());
    }
    // The window's memory, if the image lies in it, is retired after it (see ~WindowMemory).
    dev->retire([d = dev->device, views = std::move(views), image = image, memory = memory] {
        for (auto& v : views) vkDestroyImageView(d, v.second, nullptr);
        if (image) vkDestroyImage(d, image, nullptr);
        // Null for an image bound to a window's memory, which belongs to the WindowMemory and is
        // not freed here.
        if (memory) vkFreeMemory(d, memory, nullptr);
    });
}

// Null for a null resource, for one without backing and for one backed by an image, so callers can
// also use it to tell buffers from images.
BufferObject* buffer_of(ResourceImpl* r) {
    return r ? dynamic_cast<BufferObject*>(r->backing.get()) : nullptr;
}
ImageObject* image_of(ResourceImpl* r) {
    return r ? dynamic_cast<ImageObject*>(r->backing.get()) : nullptr;
}

// Returns null on any failure. What was created up to then is released by the BufferObject
// destructor, so the early returns need no cleanup of their own.
std::unique_ptr<BufferObject> make_buffer(const DeviceRef& dev, VkDeviceSize size,
                                          D3D12_HEAP_TYPE heap) {
    auto b = std::make_unique<BufferObject>();
    b->dev = dev;
    // Vulkan forbids buffers of size 0, so an empty request still gets 4 bytes. The object's size
    // is the rounded one, not the one asked for.
    b->size = std::max<VkDeviceSize>(size, 4);
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = b->size;
    // A D3D12 buffer is not told at creation how it will be bound, while Vulkan wants each use
    // declared up front, so all the uses a list might make of it are requested.
    bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT |
                VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(dev->device, &bci, nullptr, &b->buffer) != VK_SUCCESS) {
        // Set back to null because Vulkan does not promise the handle's value after a failure, and
        // the destructor destroys whatever is not null.
        b->buffer = VK_NULL_HANDLE;
        return nullptr;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(dev->device, b->buffer, &req);
    const VkMemoryPropertyFlags host =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    int type = -1;
    switch (heap) {
    case D3D12_HEAP_TYPE_UPLOAD:
        type = dev->memory_type(req.memoryTypeBits, host, host);
        break;
    case D3D12_HEAP_TYPE_READBACK:
        // Cached memory is asked for as well because the CPU reads from this heap, and reads from
        // uncached memory are slow. Upload memory is mostly written, so it does without.
        type =
            dev->memory_type(req.memoryTypeBits, host | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, host);
        break;
    default:
        type = dev->memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
        break;
    }
    if (type < 0) return nullptr;
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<std::uint32_t>(type);
    if (vkAllocateMemory(dev->device, &mai, nullptr, &b->memory) != VK_SUCCESS) {
        b->memory = VK_NULL_HANDLE;
        return nullptr;
    }
    if (vkBindBufferMemory(dev->device, b->buffer, b->memory, 0) != VK_SUCCESS) return nullptr;
    // The properties of the type actually chosen decide about mapping, not the heap. Where
    // device-local memory is also visible to the CPU, as on many integrated GPUs, a default-heap
    // buffer is mapped too.
    VkMemoryPropertyFlags flags = dev->memory.memoryTypes[type].propertyFlags;
    // Memory the CPU sees stays mapped: the heap's bytes for Map, and the layer's own reads.
    if ((flags & host) == host) {
        if (vkMapMemory(dev->device, b->memory, 0, VK_WHOLE_SIZE, 0, &b->mapped) != VK_SUCCESS)
            return nullptr;
        // Fresh Vulkan memory has undefined contents, so the bytes the CPU can see start at zero.
        std::memset(b->mapped, 0, static_cast<std::size_t>(b->size));
    } else if (heap != D3D12_HEAP_TYPE_DEFAULT) {
        // Upload and readback heaps are useless without a pointer for Map, so they fail here. A
        // default-heap buffer simply stays unmapped.
        return nullptr;
    }
    return b;
}

bool create_buffer_object(const DeviceRef& dev, ResourceImpl& r) {
    std::unique_ptr<BufferObject> b = make_buffer(dev, r.desc().Width, r.heap_type());
    if (!b) return false;
    // Read before the move below empties `b`. The pointer belongs to the buffer's mapping and is
    // valid only while that backing lives; it is null for a buffer that is not mapped.
    r.set_host_memory(static_cast<std::uint8_t*>(b->mapped));
    r.backing = std::move(b);
    return true;
}

// The exchange is its own inverse: applying it twice gives the first format back.
// VK_FORMAT_UNDEFINED says that the format has no counterpart here.
VkFormat red_blue_exchanged(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM:
        return VK_FORMAT_B8G8R8A8_UNORM;
    case VK_FORMAT_R8G8B8A8_SRGB:
        return VK_FORMAT_B8G8R8A8_SRGB;
    case VK_FORMAT_B8G8R8A8_UNORM:
        return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_B8G8R8A8_SRGB:
        return VK_FORMAT_R8G8B8A8_SRGB;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

// Translates a requested view format to the one the bytes are really in. On a swapped image
// R8G8B8A8_SRGB becomes B8G8R8A8_SRGB; a request that is already blue first, or in another format,
// passes unchanged, as does any request on an image that is not swapped.
VkFormat stored_format(const ImageObject& image, VkFormat format) {
    if (!image.swapped || (format != VK_FORMAT_R8G8B8A8_UNORM && format != VK_FORMAT_R8G8B8A8_SRGB))
        return format;
    return red_blue_exchanged(format);
}

// Places the image in the window's own memory when everything matches, and otherwise in memory of
// its own. When the window route fails part of the way, it calls itself without the window, so the
// second attempt cannot take that route again. Null means that no image could be made.
std::unique_ptr<ImageObject> make_image(const DeviceRef& dev, const D3D12_RESOURCE_DESC& d,
                                        bool back_buffer,
                                        const std::shared_ptr<WindowMemory>& window) {
    auto img = std::make_unique<ImageObject>();
    img->dev = dev;
    img->format = vk_format(d.Format);
    if (img->format == VK_FORMAT_UNDEFINED) {
        reportf("Vulkan executor: no Vulkan format for DXGI format %d.", d.Format);
        return nullptr;
    }
    // A window surface that keeps blue first holds an R8G8B8A8 chain as B8G8R8A8: the same
    // colours, through views and pipelines of that format.
    const bool in_window = window && back_buffer && dev->cpu && d.MipLevels <= 1 &&
                           d.DepthOrArraySize == 1 && d.SampleDesc.Count <= 1 &&
                           static_cast<int>(d.Width) == window->width &&
                           static_cast<int>(d.Height) == window->height;
    if (in_window && window->blue_first) {
        img->format = VK_FORMAT_B8G8R8A8_UNORM;
        img->swapped = true;
    }
    img->aspect = aspect_of(img->format);
    img->levels = mip_count(d);
    img->layers = std::max<UINT>(1, d.DepthOrArraySize);
    // Vulkan's sample flags have the value of the count they stand for, so 4 samples cast straight
    // to VK_SAMPLE_COUNT_4_BIT. A count of 0 is taken as 1.
    img->samples = static_cast<VkSampleCountFlagBits>(std::max<UINT>(1, d.SampleDesc.Count));
    img->extent = {static_cast<std::uint32_t>(d.Width), d.Height, 1};
    img->compressed = format_info(d.Format).block_size > 1;
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(dev->physical, img->format, &fp);
    // A software device keeps every image in plain memory, linear or not: a linear back buffer
    // costs nothing to draw and can be read where it is.
    const VkFormatFeatureFlags drawn =
        VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT |
        VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    // Linear tiling is chosen only if it can be drawn, blended and copied and also offers every
    // feature optimal tiling has, so the choice never costs the image a usage.
    const bool linear =
        (back_buffer && dev->cpu) && img->levels == 1 && img->layers == 1 &&
        img->samples == VK_SAMPLE_COUNT_1_BIT && !img->compressed &&
        (fp.linearTilingFeatures & drawn) == drawn &&
        (fp.linearTilingFeatures & fp.optimalTilingFeatures) == fp.optimalTilingFeatures;
    // Features differ between tilings, so the usage tests below must look at those of the tiling
    // chosen. A usage the format lacks is left out without an error, since asking for it would
    // make the creation invalid.
    VkFormatFeatureFlags ff = linear ? fp.linearTilingFeatures : fp.optimalTilingFeatures;
    VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = img->format;
    ici.extent = img->extent;
    ici.mipLevels = img->levels;
    ici.arrayLayers = img->layers;
    ici.samples = img->samples;
    ici.tiling = linear ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL;
    ici.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (ff & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) ici.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if ((d.Flags & D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET) &&
        (ff & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT))
        ici.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT)
        ici.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if ((d.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) &&
        (ff & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT))
        ici.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    // Views may read the other colour space of the same bytes (typeless and sRGB resources).
    if (!img->compressed && !(img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT))
        ici.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    // Vulkan allows cube views only of images created with this flag, and the flag only on square
    // images with at least 6 layers and one sample.
    if (img->layers >= 6 && d.Width == d.Height && img->samples == VK_SAMPLE_COUNT_1_BIT)
        ici.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkExternalMemoryImageCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO};
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    if (in_window) {
        // Starting over is simpler than undoing: the format and `swapped` may already have been
        // changed to suit the window. This test must follow the last change to `ici`, as it asks
        // about exactly that image.
        if (!linear || !importable(*dev, ici)) return make_image(dev, d, back_buffer);
        ici.pNext = &external;
    }
    if (vkCreateImage(dev->device, &ici, nullptr, &img->image) != VK_SUCCESS) {
        img->image = VK_NULL_HANDLE;
        return nullptr;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(dev->device, img->image, &req);
    if (in_window) {
        // Its rows must lie exactly where the window surface has them.
        VkImageSubresource level0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
        VkSubresourceLayout layout{};
        vkGetImageSubresourceLayout(dev->device, img->image, &level0, &layout);
        // The driver picks the row pitch, so it is checked after creation. A window 1000 pixels
        // wide has rows of 4000 bytes at 4 bytes each; a driver that aligns rows to 64 would use
        // 4032, and on a surface with a pitch of 4000 each row would land 32 bytes further off.
        // Such an image is dropped and made again in its own memory.
        if (layout.offset != 0 || layout.rowPitch != static_cast<VkDeviceSize>(window->pitch) ||
            req.size > window->size || !(req.memoryTypeBits & (1u << window->type)) ||
            vkBindImageMemory(dev->device, img->image, window->memory, 0) != VK_SUCCESS)
            return make_image(dev, d, back_buffer);
        // The pixels are already in the process's address space, so nothing is mapped. `memory`
        // stays null, and the shared pointer to the window keeps the pixels alive as long as the
        // image.
        img->mapped = window->pixels;
        img->row_pitch = layout.rowPitch;
        img->window = window;
        // Zeroed once, on the CPU, when the surface was imported.
        std::lock_guard<std::mutex> lock(dev->mutex);
        dev->uninitialised.push_back(img.get());
        return img;
    }
    const VkMemoryPropertyFlags host =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // Only a linear image looks for memory the CPU can read, since the layout of an optimal one is
    // opaque to it. If no such type exists, the image goes to device-local memory like the others
    // and is merely not readable in place.
    int type = linear ? dev->memory_type(req.memoryTypeBits,
                                         host | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, host)
                      : -1;
    const bool mappable = type >= 0;
    if (!mappable)
        type = dev->memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    if (type < 0) return nullptr;
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<std::uint32_t>(type);
    if (vkAllocateMemory(dev->device, &mai, nullptr, &img->memory) != VK_SUCCESS) {
        img->memory = VK_NULL_HANDLE;
        return nullptr;
    }
    if (vkBindImageMemory(dev->device, img->image, img->memory, 0) != VK_SUCCESS) return nullptr;
    if (mappable) {
        VkImageSubresource level0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
        VkSubresourceLayout layout{};
        vkGetImageSubresourceLayout(dev->device, img->image, &level0, &layout);
        void* at = nullptr;
        // A failed mapping does not fail the image: it can still be drawn and copied, just without
        // a pointer to its pixels.
        if (vkMapMemory(dev->device, img->memory, 0, VK_WHOLE_SIZE, 0, &at) == VK_SUCCESS) {
            // The first row may start some way into the memory, so the offset is added here and
            // readers need only row_pitch to step from row to row.
            img->mapped = static_cast<const std::uint8_t*>(at) + layout.offset;
            img->row_pitch = layout.rowPitch;
        }
    }
    {
        // Moved to GENERAL and zeroed (as committed resources are) before its first use.
        std::lock_guard<std::mutex> lock(dev->mutex);
        // The heap object keeps its address when the unique_ptr is moved to the caller, so this
        // pointer holds until the destructor removes it.
        dev->uninitialised.push_back(img.get());
    }
    return img;
}

bool create_image_object(const DeviceRef& dev, ResourceImpl& r) {
    // The resource carries either one surface or a set with a slot for each back buffer. In a set,
    // the buffer's slot picks the surface; a slot past the end, or an empty one, leaves `window`
    // null and the image gets memory of its own.
    std::shared_ptr<WindowMemory> window = std::dynamic_pointer_cast<WindowMemory>(r.window_memory);
    if (auto images = std::dynamic_pointer_cast<WindowImages>(r.window_memory);
        images && r.back_buffer_slot < images->slots.size())
        window = images->slots[r.back_buffer_slot];
    std::unique_ptr<ImageObject> img = make_image(dev, r.desc(), r.is_back_buffer, window);
    if (!img) return false;
    r.backing = std::move(img);
    return true;
}

VkImageView image_view(ImageObject& image, VkFormat format, VkImageViewType type,
                       std::uint32_t base_level, std::uint32_t levels, std::uint32_t base_layer,
                       std::uint32_t layers, VkImageAspectFlags aspect) {
    // Ranges are clamped to the image, so the D3D12 count of all ones, meaning the rest, works
    // without a special case. With 5 levels, a base of 3 and a count of 0xFFFFFFFF, 2 levels
    // remain. A base past the end becomes the last level or layer.
    base_level = std::min(base_level, image.levels - 1);
    levels = std::max<std::uint32_t>(1, std::min(levels, image.levels - base_level));
    base_layer = std::min(base_layer, image.layers - 1);
    layers = std::max<std::uint32_t>(1, std::min(layers, image.layers - base_layer));
    // A cube view needs 6 layers; with fewer left after clamping, the view becomes a 2D array
    // instead of an invalid cube.
    if (type == VK_IMAGE_VIEW_TYPE_CUBE && layers < 6) type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    // Done before the key is built, so a request for R8G8B8A8 and one for B8G8R8A8 on a swapped
    // image share one view.
    format = stored_format(image, format);
    // Packs the clamped values into bit fields, so requests that clamp to the same range find the
    // same view. The format starts at bit 0, the type at 20, the base level at 24, the level count
    // at 29, the base layer at 34, the layer count at 45 and the aspect at 56. A field that grows
    // must not run into the next.
    std::uint64_t key =
        static_cast<std::uint64_t>(format) | (static_cast<std::uint64_t>(type) << 20) |
        (static_cast<std::uint64_t>(base_level) << 24) |
        (static_cast<std::uint64_t>(levels) << 29) |
        (static_cast<std::uint64_t>(base_layer) << 34) |
        (static_cast<std::uint64_t>(layers) << 45) | (static_cast<std::uint64_t>(aspect) << 56);
    auto it = image.views.find(key);
    if (it != image.views.end()) return it->second;
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = image.image;
    vci.viewType = type;
    vci.format = format;
    vci.subresourceRange = {aspect, base_level, levels, base_layer, layers};
    VkImageView view = VK_NULL_HANDLE;
    if (!vk_ok_or_report(vkCreateImageView(image.dev->device, &vci, nullptr, &view),
                         "vkCreateImageView"))
        return VK_NULL_HANDLE;
    image.views[key] = view;
    return view;
}

VkBufferView buffer_view(BufferObject& buffer, VkFormat format, VkDeviceSize offset,
                         VkDeviceSize range) {
    // Offset and range are full 64-bit values that would not fit into one integer key with the
    // format, hence the text. R32_UINT, which is 98, at offset 256 for 1024 bytes gives
    // "98/256/1024".
    std::string key = strf("%d/%llu/%llu", format, static_cast<unsigned long long>(offset),
                           static_cast<unsigned long long>(range));
    auto it = buffer.views.find(key);
    if (it != buffer.views.end()) return it->second;
    VkBufferViewCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
    bci.buffer = buffer.buffer;
    bci.format = format;
    bci.offset = offset;
    bci.range = range;
    VkBufferView view = VK_NULL_HANDLE;
    if (!vk_ok_or_report(vkCreateBufferView(buffer.dev->device, &bci, nullptr, &view),
                         "vkCreateBufferView"))
        return VK_NULL_HANDLE;
    buffer.views[key] = view;
    return view;
}

VkSampler sampler(DeviceState& dev, const D3D12_SAMPLER_DESC& d) {
    // The free border colour is reduced to one of two: white when red and alpha are both above
    // 0.5, otherwise transparent black. Green and blue are not looked at.
    bool white = d.BorderColor[0] > 0.5f && d.BorderColor[3] > 0.5f;
    return make_sampler(dev, d.Filter, d.AddressU, d.AddressV, d.AddressW, d.MipLODBias,
                        d.MaxAnisotropy, d.ComparisonFunc, white, d.MinLOD, d.MaxLOD);
}

VkSampler static_sampler(DeviceState& dev, const D3D12_STATIC_SAMPLER_DESC& d) {
    // A static sampler names its border by an enumerator, so white is what remains after the two
    // blacks. It goes through the same cache as sampler(), and equal settings from either give the
    // same VkSampler.
    bool white = d.BorderColor != D3D12_STATIC_BORDER_COLOR_TRANSPARENT_BLACK &&
                 d.BorderColor != D3D12_STATIC_BORDER_COLOR_OPAQUE_BLACK;
    return make_sampler(dev, d.Filter, d.AddressU, d.AddressV, d.AddressW, d.MipLODBias,
                        d.MaxAnisotropy, d.ComparisonFunc, white, d.MinLOD, d.MaxLOD);
}

}  // namespace tv::d3d12_layer::detail::vk
