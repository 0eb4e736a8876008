// vk_executor.h: the layer's Vulkan executor, shared by its topic files: the headless device,
// buffers and images behind resources, views and samplers, and pipelines made from pipeline
// states and root signatures.
#pragma once

#include "backends/d3d12/platform/layer_internal.h"

#include <vulkan/vulkan.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tv::d3d12_layer::detail::vk {

struct ImageObject;

// The headless device. Every object made on it holds a reference, so it outlives them all.
struct DeviceState {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t family = 0;
    bool validation = false;
    bool cpu = false;  // a software rasteriser (lavapipe)
    VkPhysicalDeviceMemoryProperties memory{};
    VkPhysicalDeviceLimits limits{};
    VkPhysicalDeviceFeatures features{};
    std::string name;

    std::mutex mutex;  // the caches and the list below
    std::map<std::string, VkSampler> samplers;
    std::vector<ImageObject*> uninitialised;  // images still in UNDEFINED layout

    DeviceState() = default;
    DeviceState(const DeviceState&) = delete;
    DeviceState& operator=(const DeviceState&) = delete;
    ~DeviceState();
    // A memory type among `bits` with all of `want`, else one with `fallback`; -1 when none.
    int memory_type(std::uint32_t bits, VkMemoryPropertyFlags want,
                    VkMemoryPropertyFlags fallback) const;
};
using DeviceRef = std::shared_ptr<DeviceState>;
// The device (one per validation setting) while anything holds it, made again when nothing
// did; null when none can be made.
DeviceRef shared_device(bool validation);

struct BufferObject final : ExecutorObject {
    DeviceRef dev;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    VkDeviceSize size = 0;
    std::map<std::string, VkBufferView> views;  // texel-buffer views by their key
    ~BufferObject() override;
};

struct ImageObject final : ExecutorObject {
    DeviceRef dev;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    std::uint32_t levels = 1, layers = 1;
    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
    VkExtent3D extent{1, 1, 1};
    bool compressed = false;
    // A back buffer on a CPU device lies in mapped linear memory, so a present reads its rows
    // in place instead of copying the frame out first.
    const std::uint8_t* mapped = nullptr;
    VkDeviceSize row_pitch = 0;
    std::map<std::uint64_t, VkImageView> views;
    ~ImageObject() override;
};

// Vulkan formats of DXGI formats (typeless ones as their UNORM or FLOAT form); UNDEFINED when
// the executor has none.
VkFormat vk_format(DXGI_FORMAT format);
VkImageAspectFlags aspect_of(VkFormat format);
VkCompareOp compare_op(D3D12_COMPARISON_FUNC f);

std::unique_ptr<BufferObject> make_buffer(const DeviceRef& dev, VkDeviceSize size,
                                          D3D12_HEAP_TYPE heap);
// A back buffer may be made linear and mapped (see ImageObject::mapped).
std::unique_ptr<ImageObject> make_image(const DeviceRef& dev, const D3D12_RESOURCE_DESC& desc,
                                        bool back_buffer = false);
bool create_buffer_object(const DeviceRef& dev, ResourceImpl& r);
bool create_image_object(const DeviceRef& dev, ResourceImpl& r);
BufferObject* buffer_of(ResourceImpl* r);
ImageObject* image_of(ResourceImpl* r);

VkImageView image_view(ImageObject& image, VkFormat format, VkImageViewType type,
                       std::uint32_t base_level, std::uint32_t levels, std::uint32_t base_layer,
                       std::uint32_t layers, VkImageAspectFlags aspect);
VkBufferView buffer_view(BufferObject& buffer, VkFormat format, VkDeviceSize offset,
                         VkDeviceSize range);
VkSampler sampler(DeviceState& dev, const D3D12_SAMPLER_DESC& desc);
VkSampler static_sampler(DeviceState& dev, const D3D12_STATIC_SAMPLER_DESC& desc);

// Where one descriptor of a pipeline's set comes from.
struct Source : RegisterSource {
    UINT cbv_size = 0;  // bytes the shader reads (constant buffers)
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    BindingKind binding_kind = BindingKind::constant_buffer;
};

struct PipelineObject final : ExecutorObject {
    DeviceRef dev;
    bool failed = false;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    std::vector<Source> sources;  // binding i of set 0
    std::vector<VkSampler> immutable;
    std::array<bool, 16> slots{};  // vertex-buffer slots the input layout reads
    ~PipelineObject() override;
};
// The pipeline of a pipeline state, made at its first use (null object fields when it failed,
// reported once).
PipelineObject& pipeline_of(const DeviceRef& dev, PipelineStateImpl& state);

bool vk_ok(VkResult result, const char* what);

}  // namespace tv::d3d12_layer::detail::vk
