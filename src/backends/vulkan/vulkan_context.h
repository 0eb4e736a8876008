// vulkan_context.h: the Vulkan device, swap chain, frame and resource owner of the Vulkan backend.
#pragma once

#include "core/blending.h"
#include "core/renderer.h"
#include "core/upload_ring.h"
#include "platform_support/software_scene_prime.h"
#include "platform_support/vk_check.h"
#include "platform_support/x11_shared_images.h"

#include <SDL.h>
#include <vulkan/vulkan.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tv::detail {

struct VulkanBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t size = 0;
};

struct VulkanImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t levels = 1;
    uint32_t layers = 1;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t usage = 0;  // VkImageUsageFlags it was made with
};

// Host-visible, host-coherent bytes of the open frame (`upload_ring`): valid to write until the
// frame is submitted and to read on the device until its fence has signalled.
struct VulkanFrameMemory {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint8_t* data = nullptr;
    UploadRing::Slice slice;
};

struct VulkanSampler {
    VkSampler sampler = VK_NULL_HANDLE;
};

struct VulkanShaderModule {
    VkShaderModule module = VK_NULL_HANDLE;
};

struct VulkanDescriptorSetLayout {
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
};

struct VulkanStorageDescriptorLayout {
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
};

// A chain of pools: a new pool joins when the others are full, so a model with many textures
// never meets a fixed set limit. `pool` is the first of the chain.
struct VulkanDescriptorPool {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    std::vector<VkDescriptorPool> more;
    std::map<VkDescriptorSet, size_t> owners;  // set -> pool index (0 `pool`, i `more[i - 1]`)
    std::vector<uint32_t> counts;              // live sets per pool index
};

// Descriptor sets that live for one frame: one per draw or dispatch, so a set is never rewritten
// while the command buffer that bound it is still being recorded. The frame start gives them all
// back at once, after the previous frame has finished on the device.
struct VulkanFrameDescriptorPool {
    std::vector<VkDescriptorPool> pools;
    size_t current = 0;  // the pool allocations come from; later ones are empty
    uint32_t sets = 0, samplers = 0, storage_buffers = 0, storage_images = 0;  // used in it
};

// The descriptors one set of a layout takes.
struct DescriptorCounts {
    uint32_t samplers = 0;  // combined image samplers
    uint32_t storage_buffers = 0;
    uint32_t storage_images = 0;
};

struct VulkanGraphicsPipeline {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
};

// The vertex input, sets and depth state a pipeline is made for. TwoD: the 2D vertex, set 0,
// an optional set 1 and the projection push block, with fragment push bytes after it (2D,
// effects, user programs). Mesh: the 3D vertex (and instance) input, the material sets and the
// environment block. Simple3D: position and normal, set 0 and the matrix pushed, depth tested.
// Sky: no vertex input, the environment block.
enum class VulkanPipelineForm { TwoD, Mesh, Simple3D, Sky };

struct VulkanPipelineDesc {
    VulkanPipelineForm form = VulkanPipelineForm::TwoD;
    const VulkanShaderModule* vertex = nullptr;
    const VulkanShaderModule* fragment = nullptr;
    const VkSpecializationInfo* fragment_constants = nullptr;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;  // set 0; a mesh's material sets
    VkDescriptorSetLayout second_set = VK_NULL_HANDLE;  // TwoD: set 1, when there is one
    uint32_t fragment_push_bytes = 0;                   // TwoD: after the 64-byte projection
    PrimitiveType primitive = PrimitiveType::Triangles;
    int samples = 1;
    bool blending = true;
    BlendFactors blend = blend_2d_factors(Blend2D::Alpha);
    // Meshes only.
    bool instanced = false;
    uint32_t cull_mode = 0;
    bool depth_write = true;
    bool wireframe = false;
    bool storage_environment = false;  // the environment ring as a storage block
};

struct VulkanComputePipeline {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
};

// How frames reach the window. Automatic: through the window's own surface on a CPU device,
// whose swap chain would send every frame through the X socket, else through a swap chain.
enum class VulkanPresentPath { Automatic, Swapchain, HostCopy };

// Test seams: validation with a debug messenger, the present path, and failures forced at chosen
// calls. The hooks live in the testing library (vulkan_test_hooks.cpp), which only tests link;
// the library holds only the seam below, null in every program, read where a context starts,
// compiles or makes pools, and as one branch at a frame's submission.
struct VulkanTestHooks {
    VulkanPresentPath present_path = VulkanPresentPath::Automatic;  // read by initialise
    bool window_surface_only = false;  // the host present leaves X11's shared images aside
    bool validation = false;
    PFN_vkDebugUtilsMessengerCallbackEXT messenger_callback = nullptr;
    void* messenger_user_data = nullptr;
    int fail_frame_submits = 0;     // the next N frame submissions fail without reaching the queue
    int fail_worker_pools = 0;      // the next N recording-worker pool creations fail
    int fail_descriptor_pools = 0;  // the next N descriptor pool creations fail
    std::string glsl_compiler;      // replaces the external GLSL compiler when non-empty
    int compiler_timeout_ms = 0;    // replaces the compiler's time limit when positive
};
// Testing library: the hooks, installed in the seam by the first call.
VulkanTestHooks& vulkan_test_hooks();
// The installed hooks, or null. Hidden: no shared object built on the library exports it.
extern VulkanTestHooks* vulkan_test_seam __attribute__((visibility("hidden")));

// Every Vulkan result is read by the support library's check; the text a failed call gives the
// caller is the call site's message alone, with no result code.
using platform_support::vk_ok;

// Acquire and present: a suboptimal swap chain still took the image, and a resize rebuilds it.
inline bool vk_ok_or_suboptimal(VkResult result, std::string_view message, std::string& error) {
    return vk_ok(result == VK_SUBOPTIMAL_KHR ? VK_SUCCESS : result, message, error);
}

class VulkanContext {
public:
    struct MultisamplePasses {
        VkRenderPass clear_pass = VK_NULL_HANDLE;
        VkRenderPass resume_pass = VK_NULL_HANDLE;
    };

    struct RenderPassState {
        VkExtent2D extent{0, 0};
        VkRenderPass render_pass = VK_NULL_HANDLE;
        VkRenderPass resume_pass = VK_NULL_HANDLE;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        bool offscreen = false;
        VkImage target_image = VK_NULL_HANDLE;
        int32_t samples = 1;
        bool depth_unset = false;
    };

    struct MeshDrawRecord {
        VkPipeline pipeline = VK_NULL_HANDLE;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        VkBuffer vertex_buffer = VK_NULL_HANDLE;
        VkBuffer index_buffer = VK_NULL_HANDLE;
        VkBuffer instance_buffer = VK_NULL_HANDLE;
        VkDescriptorSet set0 = VK_NULL_HANDLE;
        VkDescriptorSet set1 = VK_NULL_HANDLE;
        VkDescriptorSet set3 = VK_NULL_HANDLE;
        VkDescriptorSet set4 = VK_NULL_HANDLE;
        VkDescriptorSet set5 = VK_NULL_HANDLE;
        VkDescriptorSet environment = VK_NULL_HANDLE;  // the ring as the program reads it
        uint32_t index_count = 0;
        uint32_t instance_count = 0;
        uint32_t environment_offset = 0;
        VkDeviceSize vertex_offset = 0;
        VkDeviceSize instance_offset = 0;
        float vertex_push[28] = {};
        float fragment_push[4] = {};
    };

    // What mesh draws last bound in one command buffer. lavapipe specialises a program whose
    // branches read uniforms to their values, compiling it again at every pipeline bind,
    // uniform-buffer bind and push it sees (the mesh program reads its environment as a storage
    // block for that reason), so a draw repeats none of them unchanged (the vertex program's
    // push, which has no such branches, goes every time). An empty layout knows nothing.
    struct MeshBinds {
        VkPipeline pipeline = VK_NULL_HANDLE;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        VkDescriptorSet sets[6] = {};
        uint32_t environment_offset = 0;
        bool fragment_pushed = false;
        float fragment_push[4] = {};
    };

    struct RecordWorker {
        VkCommandPool pool = VK_NULL_HANDLE;
        std::vector<VkCommandBuffer> buffers;
        uint64_t used = 0;
    };

    static constexpr uint64_t environment_ring_bytes = 25165824;  // 24 MiB
    static constexpr uint32_t environment_block_bytes = 3072;
    static constexpr uint32_t mesh_vertex_push_bytes = 112;
    static constexpr uint32_t mesh_fragment_push_bytes = 16;

    VulkanContext() = default;
    ~VulkanContext();
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;

    // Device and swap chain.
    bool initialise(SDL_Window* window, std::string& error);
    bool recreate_swapchain(int width, int height, std::string& error);
    void destroy_swapchain();
    void shutdown();
    bool is_valid() const;
    int clamp_msaa_samples(int requested) const;
    void wait_device_idle();

    // Frames, passes and the environment ring.
    bool begin_frame(std::string& error);
    bool end_frame(std::string& error);
    bool submit_pending_work(std::string& error);
    // Waits for the last submitted frame when no frame is being recorded: present does not
    // wait, so host writes into memory that frame reads go through here first.
    bool wait_submitted_frame(std::string& error);
    // Hands what the frame recorded so far to the queue without waiting and goes on recording
    // the same pass in another command buffer.
    bool submit_and_continue(std::string& error);
    // With `keep_depth` (one-sample targets) the pass loads the colour the image holds instead
    // of clearing it; the depth image named there is cleared.
    bool begin_offscreen_render_pass(VkFramebuffer framebuffer, VulkanImage& colour, int width,
                                     int height, std::string& error, int samples = 1,
                                     VulkanImage* keep_depth = nullptr);
    bool end_offscreen_render_pass(std::string& error);
    bool ensure_multisample_passes(int samples, std::string& error);
    bool prepare_image_for_sampling(VulkanImage& image, std::string& error);
    bool clear_active_frame(float r, float g, float b, float a, std::string& error);
    bool clear_active_frame_3d(float r, float g, float b, float a, std::string& error);
    bool clear_active_depth_3d(std::string& error);
    bool ensure_environment_block(std::string& error);
    bool write_environment(const void* data, uint64_t size, uint32_t& offset, std::string& error);
    void destroy_environment_block();

    // Per-frame upload memory (vulkan_context_upload.cpp): `size` bytes at a multiple of
    // `alignment` (a power of two) in one buffer usable as vertex, index, uniform, storage and
    // transfer source, mapped. Placed in the open frame, or the next one outside a frame; reused
    // once that frame's fence has signalled; the ring grows by a block when full.
    bool allocate_frame_memory(uint64_t size, uint64_t alignment, VulkanFrameMemory& out,
                               std::string& error);
    VulkanFrameMemory frame_memory(const UploadRing::Slice& slice) const;
    // Makes the blocks of the frames the fence has passed placeable again (begin_frame does it;
    // whoever keeps contents in the ring across frames moves them right after).
    void retire_frame_memory();
    // Learns, without waiting, whether the fence has passed every frame submitted.
    void poll_frame_fence();
    void destroy_frame_memory();
    // The loose-uniform blocks of user programs, one copy per draw or dispatch in the upload
    // ring, bound as set 1 at a dynamic offset. The set layout (vertex, fragment and compute
    // stages) is made on first need; null with a message when it cannot be made.
    VkDescriptorSetLayout user_uniform_layout(std::string& error);
    // The largest block one draw or dispatch may read.
    uint32_t max_user_uniform_bytes() const;
    // Copies `size` bytes (a whole number of 16-byte rows, at most the largest) for one draw
    // or dispatch; the set and dynamic offset to bind.
    bool stage_user_uniforms(const void* data, uint32_t size, VkDescriptorSet& set,
                             uint32_t& offset, std::string& error);

    // Buffers, images and transfers.
    uint32_t find_memory_type(uint32_t type_bits, uint32_t properties) const;
    bool create_buffer(uint64_t size, uint32_t usage, uint32_t memory_properties, VulkanBuffer& out,
                       std::string& error);
    void destroy_buffer(VulkanBuffer& buffer);
    bool upload_buffer(const VulkanBuffer& buffer, const void* data, uint64_t size,
                       std::string& error);
    bool download_buffer(const VulkanBuffer& buffer, void* dst, uint64_t size, uint64_t offset,
                         std::string& error);
    bool create_image(int width, int height, VkFormat format, uint32_t usage, VulkanImage& out,
                      std::string& error, VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT,
                      uint32_t levels = 1);
    void destroy_image(VulkanImage& image);
    // STORAGE usage when the format allows storage images, so compute can write the image.
    uint32_t storage_usage(VkFormat format) const;
    bool create_texture_array_image(const TextureArrayDesc& desc, VulkanImage& out,
                                    std::string& error);
    bool create_terrain_sampler(VulkanSampler& out, std::string& error);
    bool create_render_target_framebuffer(const VulkanImage& colour, const VulkanImage& depth,
                                          int width, int height, VkFramebuffer& out,
                                          std::string& error,
                                          const VulkanImage* msaa_colour = nullptr,
                                          int samples = 1);
    void destroy_framebuffer(VkFramebuffer& framebuffer);
    bool upload_image_rgba(VulkanImage& image, int width, int height, const uint8_t* pixels,
                           std::string& error);
    bool upload_image_compressed(VulkanImage& image, const CompressedTextureDesc& desc,
                                 const uint8_t* data, std::string& error);
    bool upload_image_array_rgba(VulkanImage& image, const TextureArrayDesc& desc,
                                 const uint8_t* data, std::string& error);
    // What a failed upload reports, step by step.
    struct UploadMessages {
        const char* allocate;
        const char* submit;
        const char* finish;
    };
    bool record_image_upload(VulkanImage& image, VulkanBuffer& staging,
                             const std::vector<VkBufferImageCopy>& regions, std::string& error,
                             const UploadMessages& messages);
    bool download_image_rgba(VulkanImage& image, int width, int height, uint8_t* dst,
                             std::string& error);
    bool download_swapchain_rgba(int width, int height, uint8_t* dst, std::string& error);

    // The host-copy present: the frame is drawn into an image of the context's own, copied into
    // host memory at the end of the frame and shown through SDL's window surface (shared memory
    // with the X server) once its fence has signalled.
    // False when the window has no surface of its own to show frames through.
    bool start_host_present(SDL_Window* window);
    // The surface's format when the window surface can take it as it is.
    static VkFormat host_frame_format(VkFormat surface_format);
    bool create_host_frame(VkExtent2D extent, VkFormat format, std::string& error);
    void destroy_host_frame();
    void record_host_frame_copy();
    // Records the copy of the frame's swap-chain image into `presented_copy`; false when there
    // is none (no readable swap chain, or no memory for the copy).
    bool record_presented_copy();
    // Shows the last submitted frame when it is still waiting; the caller has seen its fence.
    void show_host_frame();
    // Draws the next frame into the X11 image the server is not reading.
    void next_x11_frame();
    bool compressed_format_supported(VkFormat format) const;
    uint32_t max_texture_size() const;
    uint32_t max_texture_array_layers() const;

    // Descriptors, shader modules and pipelines.
    bool create_texture_descriptor_layout(VulkanDescriptorSetLayout& out, std::string& error);
    bool create_lighting_descriptor_layout(VulkanDescriptorSetLayout& out, std::string& error);
    bool create_composite_descriptor_layout(VulkanDescriptorSetLayout& out, std::string& error);
    bool create_dynamic_descriptor_layout(const std::vector<VkDescriptorSetLayoutBinding>& bindings,
                                          VulkanDescriptorSetLayout& out, std::string& error);
    bool create_storage_descriptor_layout(VulkanStorageDescriptorLayout& out, std::string& error);
    bool create_compute_descriptor_layout_flexible(uint32_t storage_buffers,
                                                   uint32_t storage_images, uint32_t samplers,
                                                   VulkanStorageDescriptorLayout& out,
                                                   std::string& error);
    // A set layout over `bindings`, and a pool of `sizes`: every layout and pool the context
    // makes, the environment block's included, comes through these two.
    bool make_set_layout(const std::vector<VkDescriptorSetLayoutBinding>& bindings,
                         VkDescriptorSetLayout& out) const;
    bool make_pool(const VkDescriptorPoolSize* sizes, uint32_t count, uint32_t max_sets,
                   VkDescriptorPoolCreateFlags flags, VkDescriptorPool& out) const;
    void destroy_descriptor_set_layout(VulkanDescriptorSetLayout& layout);
    void destroy_storage_descriptor_layout(VulkanStorageDescriptorLayout& layout);
    bool create_descriptor_pool(VulkanDescriptorPool& pool, std::string& error);
    void destroy_descriptor_pool(VulkanDescriptorPool& pool);
    bool create_imgui_descriptor_pool(VkDescriptorPool& pool, std::string& error);
    void destroy_imgui_descriptor_pool(VkDescriptorPool& pool);
    // `repeat` wraps the coordinates (mesh materials); every other sampler clamps to the edge.
    bool create_sampler(TextureFilter filter, VulkanSampler& out, std::string& error,
                        float anisotropy = 1.0f, bool mipmaps = false, bool repeat = false);
    void destroy_sampler(VulkanSampler& sampler);
    // The anisotropy a sampler gets for a request: 0 when it is off (nearest filtering, a
    // request of 1 or less, or a device without the feature), else the clamped level.
    float sampler_anisotropy_level(TextureFilter filter, float requested) const;
    bool allocate_texture_descriptor(VulkanDescriptorPool& pool,
                                     const VulkanDescriptorSetLayout& layout,
                                     const VulkanImage& image, const VulkanSampler& sampler,
                                     VkDescriptorSet& out, std::string& error);
    bool update_texture_descriptor(VkDescriptorSet set, const VulkanImage& image,
                                   const VulkanSampler& sampler, std::string& error);
    bool allocate_lighting_descriptor(VulkanDescriptorPool& pool,
                                      const VulkanDescriptorSetLayout& layout,
                                      const VulkanImage* images, const VulkanSampler* samplers,
                                      VkDescriptorSet& out, std::string& error);
    bool update_lighting_descriptor(VkDescriptorSet set, const VulkanImage* images,
                                    const VulkanSampler* samplers, std::string& error);
    bool allocate_composite_descriptor(VulkanDescriptorPool& pool,
                                       const VulkanDescriptorSetLayout& layout,
                                       const VulkanImage* images, const VulkanSampler* samplers,
                                       VkDescriptorSet& out, std::string& error);
    bool update_composite_descriptor(VkDescriptorSet set, const VulkanImage* images,
                                     const VulkanSampler* samplers, std::string& error);
    bool allocate_descriptor_set(VulkanDescriptorPool& pool,
                                 const VulkanDescriptorSetLayout& layout, VkDescriptorSet& out,
                                 std::string& error);
    bool update_dynamic_descriptor_set(VkDescriptorSet set, const std::vector<VulkanImage>& images,
                                       const std::vector<VulkanSampler>& samplers,
                                       std::string& error);
    bool allocate_compute_descriptor_set(VulkanDescriptorPool& pool,
                                         const VulkanStorageDescriptorLayout& layout,
                                         VkDescriptorSet& out, std::string& error);
    bool allocate_storage_descriptor(VulkanDescriptorPool& pool,
                                     const VulkanStorageDescriptorLayout& layout,
                                     const VulkanBuffer* buffers, uint64_t count,
                                     VkDescriptorSet& out, std::string& error);
    bool update_storage_descriptor(VkDescriptorSet set, const VulkanBuffer* buffers, uint64_t count,
                                   std::string& error);
    void free_descriptor_set(VulkanDescriptorPool& pool, VkDescriptorSet& set);
    // A set of `layout` that lives until the next frame starts (`frame_sets`).
    bool allocate_frame_set(VkDescriptorSetLayout layout, const DescriptorCounts& counts,
                            VkDescriptorSet& out, std::string& error);
    void reset_frame_sets();
    void destroy_frame_sets();
    bool create_shader_module(const std::vector<uint32_t>& words, VulkanShaderModule& out,
                              std::string& error);
    bool load_shader_module(const std::filesystem::path& path, VulkanShaderModule& out,
                            std::string& error);
    void destroy_shader_module(VulkanShaderModule& module);
    bool create_pipeline_layout(const VulkanDescriptorSetLayout* layout, VkPipelineLayout& out,
                                std::string& error);
    void destroy_pipeline_layout(VkPipelineLayout& layout);
    bool create_graphics_pipeline(const VulkanPipelineDesc& desc, VulkanGraphicsPipeline& out,
                                  std::string& error);
    void destroy_graphics_pipeline(VulkanGraphicsPipeline& pipeline);
    // `second_set`, when given, is the layout of set 1.
    bool create_compute_pipeline(const VulkanShaderModule& module,
                                 const VulkanStorageDescriptorLayout& layout, uint32_t push_bytes,
                                 VulkanComputePipeline& out, std::string& error,
                                 VkDescriptorSetLayout second_set = VK_NULL_HANDLE);
    void destroy_compute_pipeline(VulkanComputePipeline& pipeline);
    // The push-constant bytes a pipeline may use: the device limit, 128 at least by Vulkan's rule.
    uint32_t max_push_constant_bytes() const;

    // Command recording.
    bool record_vertex_draw(VkPipeline pipeline, VkPipelineLayout layout, VkBuffer vertex_buffer,
                            VkDescriptorSet set, uint32_t vertex_count, PrimitiveType primitive,
                            const float* projection, std::string& error, uint32_t first_vertex = 0);
    bool record_3d_draw(VkPipeline pipeline, VkPipelineLayout layout, VkBuffer vertex_buffer,
                        uint32_t vertex_count, const float* matrix, std::string& error);
    bool record_mesh_draw(VkPipeline pipeline, VkPipelineLayout layout, VkBuffer vertex_buffer,
                          VkBuffer index_buffer, uint32_t index_count, VkDescriptorSet set0,
                          VkDescriptorSet set1, const float* vertex_push,
                          const float* fragment_push, const float* environment,
                          uint64_t environment_bytes, std::string& error,
                          VkBuffer instance_buffer = VK_NULL_HANDLE, uint32_t instance_count = 0,
                          VkDescriptorSet set3 = VK_NULL_HANDLE,
                          VkDescriptorSet set4 = VK_NULL_HANDLE,
                          VkDescriptorSet set5 = VK_NULL_HANDLE, VkDeviceSize vertex_offset = 0,
                          VkDeviceSize instance_offset = 0, bool storage_environment = false);
    bool record_sky_draw(VkPipeline pipeline, VkPipelineLayout layout, const float* sky_params,
                         std::string& error);
    bool record_lighting_draw(VkPipeline pipeline, VkPipelineLayout layout, VkBuffer vertex_buffer,
                              VkDescriptorSet set0, VkDescriptorSet set1, uint32_t vertex_count,
                              const float* projection, const void* params, uint32_t params_bytes,
                              std::string& error);
    bool record_postprocess_draw(VkPipeline pipeline, VkPipelineLayout layout,
                                 VkBuffer vertex_buffer, VkDescriptorSet set, uint32_t vertex_count,
                                 const float* projection, const void* params, uint32_t params_bytes,
                                 std::string& error, VkDescriptorSet block_set = VK_NULL_HANDLE,
                                 uint32_t block_offset = 0);
    // `images` are the storage images of the dispatch: GENERAL while it runs, sampled after.
    // `block_set`, when given, is set 1 at the dynamic offset `block_offset` (user programs'
    // uniform blocks), here as in the post-process draw.
    bool record_compute_dispatch(VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                                 const void* push, uint32_t push_bytes, uint32_t x, uint32_t y,
                                 uint32_t z, std::string& error,
                                 const std::vector<VulkanImage*>& images = {},
                                 VkDescriptorSet block_set = VK_NULL_HANDLE,
                                 uint32_t block_offset = 0);
    // Buffer writes recorded in order with the frame's other work, outside the render pass:
    // `data` through an update command (up to 64 KiB in whole words) or from `staging`, which
    // the caller keeps alive until the frame has run.
    bool record_buffer_write(VkBuffer dst, uint64_t offset, const void* data, uint64_t size,
                             VkBuffer staging, std::string& error);
    bool record_buffer_copy(VkBuffer src, VkBuffer dst, uint64_t size, std::string& error);
    // Orders shader writes before later shader, transfer and host access, outside the pass.
    bool record_storage_barrier(std::string& error);
    void bind_storage_descriptor(VkCommandBuffer command_buffer, VkPipelineLayout layout,
                                 VkDescriptorSet set, VkPipelineBindPoint bind_point);
    void storage_barrier(VkCommandBuffer command_buffer);
    bool flush_pending_draws(std::string& error);
    void record_mesh_commands(VkCommandBuffer command_buffer, const MeshDrawRecord& record,
                              bool set_viewport, MeshBinds& bound);
    // Anything else bound, or a command buffer begun: the next mesh draw binds all again.
    void forget_mesh_binds() { mesh_binds = MeshBinds(); }
    bool ensure_record_workers(uint32_t count);
    bool record_mesh_secondary(uint32_t worker, const MeshDrawRecord* records, uint64_t count,
                               VkCommandBuffer& out);
    void reset_record_workers();
    // The frame's handed-over command buffers become spares; only once the queue is done.
    void recycle_command_buffers();
    void destroy_record_workers();

    // Members, in the order the backend documents them.
    VkInstance instance = VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    // A software rasteriser (lavapipe): its queue is the CPU's threads.
    bool cpu_device = false;
    VkDevice device = VK_NULL_HANDLE;
    // On a software device, recorded before the frame's first pass when that pass clears by its
    // load op and nothing has begun a pass in the command buffer yet (prime_due). Only there: a
    // prime in a command buffer that goes on drawing into an image the queue still draws (after
    // a mid-frame submission) holds the driver's binning back until that drawing is done.
    platform_support::ScenePrime scene_prime;
    bool prime_due = false;
    uint64_t graphics_pipeline_count = 0;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
    bool swapchain_vsync = true;
    VkFormat colour_format = VK_FORMAT_UNDEFINED;
    VkFormat depth_format = VK_FORMAT_UNDEFINED;
    uint32_t swapchain_width = 0, swapchain_height = 0;
    std::vector<VkImage> swapchain_images;
    std::vector<VkImageView> swapchain_views;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkRenderPass swapchain_pass = VK_NULL_HANDLE;
    VkRenderPass swapchain_resume_pass = VK_NULL_HANDLE;
    VkRenderPass offscreen_pass = VK_NULL_HANDLE;
    VkRenderPass offscreen_resume_pass = VK_NULL_HANDLE;
    // Clears the colour and leaves the depth undefined: a frame whose first command draws
    // without depth begins with it.
    VkRenderPass swapchain_colour_pass = VK_NULL_HANDLE;
    std::map<int, MultisamplePasses> multisample_passes;
    std::vector<VkFramebuffer> swapchain_framebuffers;
    VulkanImage depth_image;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    // Command buffers submit_and_continue handed over this frame, and those free again once
    // the frame fence has signalled.
    std::vector<VkCommandBuffer> submitted_command_buffers;
    std::vector<VkCommandBuffer> spare_command_buffers;
    VkSemaphore image_available = VK_NULL_HANDLE;
    VkSemaphore render_finished = VK_NULL_HANDLE;
    VkFence frame_fence = VK_NULL_HANDLE;
    uint32_t image_index = 0;
    VkExtent2D pass_extent{0, 0};
    bool scissor_enabled = false;
    VkRect2D scissor{{0, 0}, {0, 0}};
    VkRenderPass active_pass = VK_NULL_HANDLE;
    VkRenderPass resume_pass = VK_NULL_HANDLE;
    VkFramebuffer pass_framebuffer = VK_NULL_HANDLE;
    std::vector<VulkanBuffer> deferred_buffers;
    std::vector<RenderPassState> offscreen_stack;
    int32_t pass_samples = 1;
    bool frame_active = false;
    std::vector<MeshDrawRecord> pending_draws;
    uint64_t inline_draws = 0;
    MeshBinds mesh_binds;  // of command_buffer
    std::vector<RecordWorker> record_workers;
    // The environment ring seen as a uniform block (sky, terrain) and as a storage block (the
    // mesh program: lavapipe compiles a program that branches on a uniform block again at every
    // pipeline bind and block offset, and keeps every copy).
    VkDescriptorSetLayout environment_layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout storage_environment_layout = VK_NULL_HANDLE;
    VkDescriptorPool environment_pool = VK_NULL_HANDLE;
    VkDescriptorSet environment_set = VK_NULL_HANDLE;
    VkDescriptorSet storage_environment_set = VK_NULL_HANDLE;
    VulkanFrameDescriptorPool frame_sets;
    VulkanBuffer environment_buffer;
    uint8_t* environment_mapped = nullptr;
    uint32_t environment_offset = 0;
    uint32_t environment_last_offset = 0;
    uint64_t environment_last_size = 0;
    bool acquire_waited = false;
    bool recording = false;
    bool pass_open = false;
    // The clearing begin of the open pass waits for the first command into it, so that a full
    // clear before anything is drawn becomes the pass's own load op, with this colour.
    bool pass_deferred = false;
    VkClearColorValue deferred_clear{};
    bool deferred_depth = false;  // a depth clear came while the begin waited
    // The current target's depth holds nothing yet; the first draw that tests depth clears it
    // to 1.0 first, so frames that draw only in 2D never fill it.
    bool depth_unset = false;
    bool pass_offscreen = false;
    VkImage pass_target_image = VK_NULL_HANDLE;
    // The per-frame upload ring: its arithmetic and one mapped buffer per block, with the
    // user-uniform sets over that buffer, one per block size (the descriptor's range).
    struct FrameBlock {
        VulkanBuffer buffer;
        uint8_t* mapped = nullptr;
        std::map<uint32_t, VkDescriptorSet> uniform_sets;
    };
    UploadRing upload_ring;
    std::vector<FrameBlock> frame_blocks;
    VkDescriptorSetLayout uniform_set_layout = VK_NULL_HANDLE;
    std::vector<VkDescriptorPool> uniform_pools;  // the last one has room for more sets
    uint32_t uniform_pool_room = 0;
    // Frames submitted with `frame_fence`, and how many of them it is known to have passed.
    uint64_t frames_submitted = 0, frames_completed = 0;
    // Every device memory allocation the context made (tests count steady frames with it).
    uint64_t memory_allocations = 0;
    bool vsync = true;
    bool sampler_anisotropy = false;
    bool fill_mode_non_solid = false;
    float max_anisotropy = 1.0f;

    // The validation messenger of the test seam; null in production.
    VkDebugUtilsMessengerEXT debug_messenger = VK_NULL_HANDLE;
    // The swap chain was made with TRANSFER_SRC usage, so its images can be read back.
    bool swapchain_readable = false;

    // The host-copy present (chosen once by initialise) and its objects.
    bool host_present = false;
    SDL_Window* present_window = nullptr;
    VulkanImage host_frame_image;  // stands in for the swap-chain image
    VulkanBuffer host_frame_copy;  // the last frame's pixels, rows packed
    uint8_t* host_frame_mapped = nullptr;
    // The device imports host memory (enabled only for the host present).
    bool host_memory_import = false;
    // The window surface's pixels and pitch when the frame image is made in them; the frame is
    // then shown without a copy.
    uint8_t* host_frame_window_pixels = nullptr;
    int host_frame_window_pitch = 0;
    // On X11, two frame images in memory shared with the server: a frame is shown while the
    // next is drawn into the other. `host_frame_image` is image `host_frame_slot` of them.
    platform_support::X11SharedImages x11_frames;
    VulkanImage host_frame_spare;
    VkFramebuffer host_spare_framebuffer = VK_NULL_HANDLE;
    int host_frame_slot = 0;
    bool host_frame_shown = false;    // sent to the window since the images last changed places
    bool host_frame_pending = false;  // submitted, not yet shown
    // With vsync on a frame is shown no sooner than one refresh after the one before, as a
    // FIFO swap chain would.
    std::chrono::steady_clock::duration host_refresh_period{};
    std::chrono::steady_clock::time_point host_last_show{};
    // The layout of the frame's colour image between passes.
    VkImageLayout frame_layout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    // A copy of the last frame handed to the swap chain, whose images are the presentation
    // engine's once presented; in TRANSFER_SRC_OPTIMAL once written. The host present keeps its
    // frame image instead.
    VulkanImage presented_copy;
    // A frame has been presented since the swap chain was made: the screen can be read back
    // between frames.
    bool frame_presented = false;

private:
    // What each step of making an image reports when it fails.
    struct ImageMessages {
        const char* create;
        const char* memory_type;
        const char* memory;
        const char* view;
    };
    // The image of `info` with device-local memory and a view over all its levels and layers.
    bool make_image(const VkImageCreateInfo& info, VkImageViewType view_type,
                    VkImageAspectFlags aspect, const ImageMessages& messages, VulkanImage& out,
                    std::string& error);
    bool create_base_render_pass(VkImageLayout colour_final, bool resume, bool load_colour,
                                 VkRenderPass& out, bool clear_depth = true);
    // initialise by topic: the instance and its debug messenger, the device and queue family
    // that can draw and present to the surface, the logical device and its queue.
    bool create_instance(SDL_Window* window, std::string& error);
    bool choose_physical_device(std::string& error);
    bool create_logical_device(bool host_path, std::string& error);
    // recreate_swapchain by topic: the frame images (swap chain or host frame) and their views,
    // the depth buffer, the frame render passes and framebuffers, the command buffer and the
    // frame's semaphores and fence. Each leaves what it made for destroy_swapchain.
    VkPresentModeKHR choose_present_mode() const;
    bool create_frame_images(const VkSurfaceCapabilitiesKHR& caps, VkExtent2D extent,
                             std::string& error);
    bool create_depth_buffer(std::string& error);
    bool create_frame_passes(std::string& error);
    bool create_frame_commands(std::string& error);
    // A framebuffer of `swapchain_pass` over a frame view and the depth image.
    bool make_frame_framebuffer(VkImageView view, VkFramebuffer& out);
    // The host frame image made in the window surface's memory; false, with nothing made, when
    // the device, the format or the surface does not allow it.
    bool import_window_frame(VkExtent2D extent, VkFormat format);
    bool create_own_host_frame(VkExtent2D extent, VkFormat format, std::string& error);
    bool import_x11_frames(VkExtent2D extent, VkFormat format);
    // A linear frame image over host memory the device imports: `available` bytes from
    // `pixels`, rows `pitch` apart.
    bool import_host_pixels(uint8_t* pixels, int pitch, uint64_t available, VkExtent2D extent,
                            VkFormat format, VulkanImage& out);
    // Moves a frame made in a surface SDL is about to free into an image and copy of its own.
    bool leave_window_frame();
    bool create_multisample_pass(int samples, bool resume, VkRenderPass& out);
    void begin_pass(VkRenderPass pass, VkFramebuffer framebuffer, VkExtent2D extent, int samples,
                    VkClearColorValue colour, VkSubpassContents contents);
    // Records the waiting begin of the open pass, if any; a frame begun for a command that needs
    // no depth leaves the depth for later.
    void begin_deferred_pass(bool depth = true);
    // Before a draw that tests depth: the pass begun and its depth holding 1.0 or what was drawn.
    void prepare_depth();
    // Records a depth clear of the open pass to 1.0.
    void clear_pass_depth();
    // Ends the open pass; a waiting begin is recorded first, so its clear still happens.
    void end_open_pass();
    void resume_current_pass(VkSubpassContents contents = VK_SUBPASS_CONTENTS_INLINE);
    bool resume_recording(std::string& error);
    void release_deferred_buffers();
    // Gives back a frame that failed between the acquire and its submission, so the next frame
    // neither waits for a fence that never signals nor reuses a signalled semaphore.
    void abandon_frame();
    bool submit_frame_commands(bool signal, std::string& error);
    bool begin_one_shot(VkCommandBuffer& out);
    // Ends, submits and waits for a one-shot buffer, then frees it whatever the outcome.
    bool end_one_shot(VkCommandBuffer cb, bool& ended);
    void set_full_viewport(VkCommandBuffer cb, bool flip);
};

}  // namespace tv::detail
