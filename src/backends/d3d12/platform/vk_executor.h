// vk_executor.h: the layer's Vulkan executor, shared by its topic files: the headless device,
// buffers and images behind resources, views and samplers, and pipelines made from pipeline
// states and root signatures.
#pragma once

#include "backends/d3d12/platform/layer_internal.h"
#include "platform_support/software_scene_prime.h"

#include <SDL.h>
#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tv::d3d12_layer::detail::vk {

struct ImageObject;
struct WindowMemory;
}  // namespace tv::d3d12_layer::detail::vk
namespace tv::platform_support {
class X11SharedImages;
}
namespace tv::d3d12_layer::detail::vk {

// What a sampler of the device is made from, compared field by field (floats by their bits, so
// every value, NaN included, has one place in the order).
struct SamplerKey {
    D3D12_FILTER filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
    D3D12_TEXTURE_ADDRESS_MODE u = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
    D3D12_TEXTURE_ADDRESS_MODE v = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
    D3D12_TEXTURE_ADDRESS_MODE w = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
    std::uint32_t bias = 0;  // bits of the float
    UINT anisotropy = 0;
    D3D12_COMPARISON_FUNC compare = D3D12_COMPARISON_FUNC_NEVER;
    bool white_border = false;
    std::uint32_t min_lod = 0, max_lod = 0;  // bits of the floats
    bool operator<(const SamplerKey& other) const;
};

// A slowed device's points (testing library): those of its submissions read as reached only
// once the testing library lets them go, in order, some time after they were made.
struct SlowClock {
    std::mutex mutex;
    std::condition_variable released;
    std::deque<std::uint64_t> held;  // in submission order
    // The last point that reads as reached when the device has reached `actual`.
    std::uint64_t visible(std::uint64_t actual) {
        std::lock_guard<std::mutex> lock(mutex);
        return held.empty() || actual < held.front() ? actual : held.front() - 1;
    }
};

// The headless device. Every object made on it holds a reference, so it outlives them all.
// Its one queue takes every executor's submissions in order, each raising the timeline
// semaphore `progress` by one.
struct DeviceState final : DeviceTimeline {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t family = 0;
    bool validation = false;
    bool cpu = false;  // a software rasteriser (lavapipe)
    // On a CPU device, before a list's first rendering scope when that scope clears by its load
    // op (Recorder::begin_scope).
    platform_support::ScenePrime scene_prime;
    // VK_EXT_external_memory_host, enabled on a CPU device that has it.
    bool host_import = false;
    VkDeviceSize host_import_alignment = 0;
    PFN_vkGetMemoryHostPointerPropertiesEXT host_pointer_properties = nullptr;
    VkPhysicalDeviceMemoryProperties memory{};
    VkPhysicalDeviceLimits limits{};
    VkPhysicalDeviceFeatures features{};
    std::string name;

    std::mutex mutex;  // the caches and the list below
    std::map<SamplerKey, VkSampler> samplers;
    std::vector<ImageObject*> uninitialised;           // images still in UNDEFINED layout
    std::vector<std::weak_ptr<WindowMemory>> windows;  // window surfaces imported now

    VkSemaphore progress = VK_NULL_HANDLE;
    std::atomic<std::uint64_t> submitted{0};  // raised under the GPU lock
    std::atomic<bool> lost{false};            // the device finishes nothing more

    DeviceState() = default;
    DeviceState(const DeviceState&) = delete;
    DeviceState& operator=(const DeviceState&) = delete;
    ~DeviceState() override;
    std::uint64_t reached() override;
    bool wait(std::uint64_t point, std::chrono::nanoseconds timeout) override;
    void settle() override;
    // Blocks until `point` is reached, however long the device takes; true once it is (or the
    // device is lost, which `lost` tells).
    bool wait(std::uint64_t point) { return wait(point, std::chrono::nanoseconds::max()); }
    // Submits command buffers (none: only the point) under the GPU lock; the point at which
    // they are done, 0 when the submission failed.
    std::uint64_t submit(const VkCommandBuffer* cmds, std::uint32_t count);
    // Reports the loss of the device once; from then on every point reads as reached.
    void mark_lost(VkResult result);
    // Runs `destroy` once the device has finished everything submitted so far: at once when it
    // has, else at a later submission or wait.
    void retire(std::function<void()> destroy);
    // Work an executor leaves for `settle`, under the key it removes it by.
    void add_settler(const void* key, std::function<void()> settler);
    void remove_settler(const void* key);
    // A memory type among `bits` with all of `want`, else one with `fallback`; -1 when none.
    int memory_type(std::uint32_t bits, VkMemoryPropertyFlags want,
                    VkMemoryPropertyFlags fallback) const;

private:
    void collect(bool all);
    // Holds a point of a slowed device back until the testing library lets it go.
    void hold(std::uint64_t point);
    std::atomic<bool> slowed{false};  // a point was ever held
    std::shared_ptr<SlowClock> slow = std::make_shared<SlowClock>();
    std::mutex retire_mutex;  // the two lists below
    std::deque<std::pair<std::uint64_t, std::function<void()>>> graveyard;
    std::vector<std::pair<const void*, std::function<void()>>> settlers;
};
using DeviceRef = std::shared_ptr<DeviceState>;
// The device (one per validation setting) while anything holds it, made again when nothing
// did; null, with the reason, when none can be made.
DeviceRef shared_device(bool validation, std::string& reason);

struct BufferObject final : ExecutorObject {
    DeviceRef dev;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    VkDeviceSize size = 0;
    std::map<std::string, VkBufferView> views;  // texel-buffer views by their key
    ~BufferObject() override;
};

// A window surface's pixels imported as device memory, shared by the back buffers of one swap
// chain. SDL frees them at the next SDL_GetWindowSurface after a resize, so while this lives
// nothing here asks for that window's surface. Or one of a chain's images that the X server
// shares (`shm`), which only its own back buffer lies in.
struct WindowMemory final : ExecutorObject {
    DeviceRef dev;
    SDL_Window* window = nullptr;
    std::uint8_t* pixels = nullptr;
    int pitch = 0, width = 0, height = 0;
    VkDeviceSize size = 0;
    std::uint32_t type = 0;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkFormat order = VK_FORMAT_B8G8R8A8_UNORM;  // the surface's bytes as a Vulkan format
    bool blue_first = false;  // an R8G8B8A8 chain on a surface that keeps blue first
    std::shared_ptr<platform_support::X11SharedImages> shm;
    int slot = -1;  // its image among `shm`'s
    // The timeline's point at which the frame presented in it is done; 0 when none waits.
    std::uint64_t show_point = 0;
    ~WindowMemory() override;
};

// The images of a chain's buffers that the X server shares, one WindowMemory each.
struct WindowImages final : ExecutorObject {
    std::vector<std::shared_ptr<WindowMemory>> slots;
};
// Images for the back buffers of `desc` on `window`, or null where they cannot be had.
std::shared_ptr<WindowImages> open_window_images(const DeviceRef& dev, SDL_Window* window,
                                                 const DXGI_SWAP_CHAIN_DESC1& desc);
// The imported surface of `window` that back buffers still use, else null.
std::shared_ptr<WindowMemory> live_window_memory(DeviceState& dev, SDL_Window* window);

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
    // An R8G8B8A8 resource stored with blue first, in the window surface's order; its views
    // and pipelines use the B8G8R8A8 formats, which read and write the same colours.
    bool swapped = false;
    // A back buffer on a CPU device lies in mapped linear memory, so a present reads its rows
    // in place instead of copying the frame out first.
    const std::uint8_t* mapped = nullptr;
    VkDeviceSize row_pitch = 0;
    // Set when the image lies in its window's surface, with the other buffers of its chain.
    std::shared_ptr<WindowMemory> window;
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
// A back buffer may be made linear and mapped (see ImageObject::mapped), and put in its
// window's memory when `window` is given and fits.
std::unique_ptr<ImageObject> make_image(const DeviceRef& dev, const D3D12_RESOURCE_DESC& desc,
                                        bool back_buffer = false,
                                        const std::shared_ptr<WindowMemory>& window = nullptr);
// The imported surface of `window` for back buffers of `desc`, or null where they cannot lie
// in it.
std::shared_ptr<WindowMemory> import_window(const DeviceRef& dev, SDL_Window* window,
                                            const DXGI_SWAP_CHAIN_DESC1& desc);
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
    // Builds for render targets stored blue first, by the mask of those targets.
    std::map<std::uint32_t, std::unique_ptr<PipelineObject>> swapped_builds;
    ~PipelineObject() override;
};
// The pipeline of a pipeline state, made at its first use (null object fields when it failed,
// reported once); `swapped_targets` has bit i set when render target i is stored blue first.
PipelineObject& pipeline_of(const DeviceRef& dev, PipelineStateImpl& state,
                            std::uint32_t swapped_targets = 0);
// The format with red and blue exchanged for the 8-bit four-channel colour formats, else
// UNDEFINED.
VkFormat red_blue_exchanged(VkFormat format);
// The format a view of `image` uses for `format` (the blue-first one on a swapped image).
VkFormat stored_format(const ImageObject& image, VkFormat format);

// The result check, reporting a failed call by its name and the result's.
bool vk_ok_or_report(VkResult result, const char* what);

}  // namespace tv::d3d12_layer::detail::vk
