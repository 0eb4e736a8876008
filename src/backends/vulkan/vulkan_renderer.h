// vulkan_renderer.h: the Vulkan renderer object, declared for the backend's own files only; the
// rest of the library sees create_vulkan_renderer().
#pragma once

#include "backends/vulkan/vulkan_context.h"
#include "backends/vulkan/vulkan_mesh_blocks.h"
#include "core/batch2d.h"
#include "core/gl2d.h"
#include "core/renderer.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace tv::detail {

struct VulkanTexture {
    VulkanImage image;
    VulkanSampler sampler;
    VkDescriptorSet descriptor_set = VK_NULL_HANDLE;
    // How it is sampled, and its form for mesh materials (the image through a repeating
    // sampler), made at its first mesh draw.
    TextureFilter filter = TextureFilter::Nearest;
    float anisotropy = 1.0f;
    bool mipmaps = false;
    VulkanSampler wrap_sampler;
    VkDescriptorSet wrap_set = VK_NULL_HANDLE;
};

struct VulkanTextureArray {
    VulkanImage image;
    VulkanSampler sampler;
    VkDescriptorSet descriptor_set = VK_NULL_HANDLE;
};

struct VulkanRenderTarget {
    VulkanImage colour;
    VulkanImage depth;
    VulkanImage msaa_colour;
    int samples = 1;
    VulkanSampler sampler;
    VkDescriptorSet descriptor_set = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    uint32_t texture_id = 0;
};

// What a texture id resolves to: a texture's, or a render target's colour image.
struct ResolvedTexture {
    VulkanImage* image = nullptr;
    VulkanSampler* sampler = nullptr;
    VkDescriptorSet set = VK_NULL_HANDLE;
};

// A screen effect drawn over the 2D batch: its fragment stage, reserved id and pipelines, and the
// parameter block pushed to the fragment stage at offset 64.
struct BuiltinEffect {
    const char* name = "";
    const char* file = "";
    uint32_t id = 0;
    uint32_t push_bytes = 0;
    bool composite = false;      // two textures: the batch's and `composite_texture`
    bool premultiplied = false;  // bloom's blur and composite blend premultiplied colour
    VulkanShaderModule fragment;
    VulkanGraphicsPipeline pipeline;  // one sample, triangle list, own blending, at initialise
    // Pipelines for other sample counts, primitive classes and blend modes, made on first need.
    std::map<int, VulkanGraphicsPipeline> variants;
    std::array<uint32_t, 8> params{};  // up to 32 bytes, 32-bit fields
};

// A program's loose uniforms: a CPU copy of its std140 block, handed to each draw or dispatch
// through the uniform ring as set 1.
struct UserUniformBlock {
    std::vector<ShaderUniformLayout> uniforms;
    std::vector<uint8_t> bytes;  // the block, in whole 16-byte rows; empty without uniforms
};

// A user graphics program: GLSL compiled at run time, its set 0 laid out from the fragment
// source's sampler names, its loose uniforms in a block of their own and the uniforms of a
// push-constant block it declares itself in a CPU block pushed with every draw.
struct DynamicVulkanProgram {
    // By sample count and 2D blend equation (`pipeline_key`), then primitive class.
    std::map<int, std::array<VulkanGraphicsPipeline, 5>> pipelines;
    VulkanDescriptorSetLayout descriptor_layout;
    VulkanShaderModule vertex_module;
    VulkanShaderModule fragment_module;
    VkDescriptorSet descriptor_set = VK_NULL_HANDLE;  // the set of its latest draw (frame set)
    std::vector<std::string> samplers;
    std::vector<uint32_t> texture_units;
    // The unit each sampler reads: its own index unless an int setter named the sampler.
    std::vector<uint32_t> sampler_units;
    std::vector<ShaderUniformLayout> uniforms;
    std::vector<uint8_t> uniform_bytes;
    uint32_t push_size = 0;
    UserUniformBlock block;
    float projection[16] = {};
};

// Geometry of the 3D path, in host-visible memory written by mapping.
// The vertices and instances a draw reads: the own buffer, or the upload ring while a frame
// that drew from the own buffer is pending.
struct VulkanMesh {
    VulkanBuffer vertex_buffer;
    VulkanBuffer index_buffer;
    uint32_t index_count = 0;
    uint64_t vertex_count = 0;
    RingedContents vertices;
};

struct VulkanInstanceBuffer {
    VulkanBuffer buffer;
    uint64_t capacity = 0;
    RingedContents contents;
};

struct VulkanStorageBuffer {
    VulkanBuffer buffer;
};

// A user compute program. Its set-0 layout follows the bindings the module declares: storage
// buffers where it declares them, storage images (declared at unit u as binding u or 8 + u)
// moved up by 8 apart from them; its loose uniforms are set 1.
struct DynamicVulkanComputeProgram {
    VulkanShaderModule module;
    VulkanStorageDescriptorLayout descriptor_layout;
    VulkanComputePipeline pipeline;
    std::vector<ShaderUniformLayout> uniforms;
    std::vector<uint8_t> uniform_bytes;
    uint32_t push_size = 0;
    UserUniformBlock block;
    std::map<uint32_t, VkDescriptorType> declared;   // binding -> what the module reads there
    std::map<std::string, uint32_t> image_bindings;  // storage-image name -> binding
    std::map<uint32_t, uint32_t> image_units;        // binding -> unit, set by name
};

// Objects of programs destroyed while a frame was being recorded: that frame's commands may use
// them, so they go at the next frame start.
struct RetiredProgramObjects {
    std::vector<VulkanGraphicsPipeline> pipelines;
    std::vector<VulkanDescriptorSetLayout> layouts;
    std::vector<VulkanShaderModule> modules;
};

// The largest offset + size over a uniform list, computed so that it cannot wrap; false when an
// entry reaches past `limit` bytes.
bool uniform_block_size(const std::vector<ShaderUniformLayout>& uniforms, uint64_t limit,
                        uint32_t& size, std::string& error,
                        const char* block = "push-constant block");

using MeshPipelineSlots = std::array<VulkanGraphicsPipeline, 9>;
// The plain 2D pipelines of one sample count: every 2D blend equation for points, lines and
// triangles.
using Pipelines2D = std::array<VulkanGraphicsPipeline, pipeline_slots_per_bucket_2d>;

// Key of a mesh, instanced or terrain pipeline entry: the sample count, plus 1000 for
// wireframe, in the low 32 bits; the features its fragment program is specialised to above.
uint64_t mesh_cache_key(int samples, bool wireframe, uint32_t features);

constexpr uint32_t light_cull_program_id = 0x80000000u;
constexpr uint32_t lighting_program_id = 0x80000001u;
constexpr uint32_t composite_program_id = 0x80000005u;
constexpr uint32_t vignette_program_id = 0x80000002u;
constexpr uint32_t render_target_texture_bit = 0x40000000u;
constexpr uint64_t batch_vertex_limit = default_batch_vertices;
// The binding table's reach: storage buffers 0 to 7, storage images at units 0 to 7.
constexpr uint32_t storage_binding_limit = 8;
constexpr uint32_t storage_image_base = 8;

class VulkanRenderer final : public Renderer {
public:
    VulkanRenderer();
    ~VulkanRenderer() override;
    VulkanRenderer(const VulkanRenderer&) = delete;
    VulkanRenderer& operator=(const VulkanRenderer&) = delete;

    // Window, frame and context (vulkan_renderer.cpp).
    void configure_window() override;
    uint32_t window_flags() const override;
    bool initialise(SDL_Window* window, std::string& error) override;
    void shutdown() override;
    bool resize(int width, int height, std::string& error) override;
    bool set_vsync(bool on) override;
    bool vsync_active() const override;
    void present() override;
    void wait_idle() override;
    bool begin_frame(std::string& error) override;
    bool end_frame(std::string& error) override;
    void* native_context() const override;
    bool software_device() const override;
    VulkanContext* vulkan_context() override;

    // Textures and texture arrays (vulkan_renderer_textures.cpp).
    bool create_texture(const TextureDesc& desc, uint32_t& id) override;
    bool upload_texture(uint32_t id, int width, int height, const uint8_t* rgba) override;
    bool supports_compressed_format(CompressedFormat format) const override;
    bool create_texture_compressed(const CompressedTextureDesc& desc, const uint8_t* data,
                                   uint32_t& id) override;
    bool download_texture(uint32_t id, int width, int height, uint8_t* rgba) override;
    void destroy_texture(uint32_t id) override;
    int max_texture_array_layers() const override;
    int max_texture_size() const override;
    bool create_texture_array(const TextureArrayDesc& desc, const uint8_t* data,
                              uint32_t& id) override;
    void destroy_texture_array(uint32_t id) override;
    // Render targets (vulkan_renderer_targets.cpp).
    bool create_render_target(int width, int height, uint32_t& texture,
                              uint32_t& framebuffer) override;
    void destroy_render_target(uint32_t texture, uint32_t framebuffer) override;
    bool begin_render_target(uint32_t framebuffer, int width, int height,
                             std::string& error) override;
    bool end_render_target(std::string& error) override;
    bool download_render_target(uint32_t framebuffer, int width, int height,
                                uint8_t* rgba) override;
    bool create_render_target_3d(int width, int height, int& samples, uint32_t& texture,
                                 uint32_t& framebuffer) override;

    // Meshes and instance buffers, and what the pipeline caches report
    // (vulkan_renderer_meshes.cpp).
    bool create_mesh(const Vertex3D* vertices, uint64_t vertex_count, const uint32_t* indices,
                     uint64_t index_count, uint32_t& id) override;
    void destroy_mesh(uint32_t id) override;
    bool update_mesh_vertices(uint32_t id, const Vertex3D* vertices, uint64_t count) override;
    bool create_instance_buffer(uint64_t capacity, uint32_t& id) override;
    bool update_instance_buffer(uint32_t id, const InstanceGpu* instances, uint64_t count) override;
    void destroy_instance_buffer(uint32_t id) override;
    uint64_t pipelines_created() const override;
    bool supports_parallel_recording() const override;

    // 3D drawing and its pipeline caches (vulkan_renderer_3d.cpp).
    bool draw_mesh(uint32_t mesh, const MeshDrawParams& params) override;
    bool draw_mesh_instanced(uint32_t mesh, const MeshDrawParams& params, uint32_t instance_buffer,
                             uint64_t count) override;
    bool draw_sky(const SkyDrawParams& params) override;
    bool clear_3d(float r, float g, float b, float a) override;
    bool clear_depth_3d() override;
    void warm_up_pipelines(int samples) override;
    // Whole entries; draws make the slots they use one by one. The features default to none,
    // the programs of plain draws, which the warm-up builds.
    MeshPipelineSlots* ensure_mesh_pipelines(int samples, bool wireframe, uint32_t features = 0);
    MeshPipelineSlots* ensure_mesh_instanced_pipelines(int samples, bool wireframe,
                                                       uint32_t features = 0);
    MeshPipelineSlots* ensure_terrain_pipelines(int samples, bool wireframe, uint32_t features = 0);
    VulkanGraphicsPipeline* ensure_sky_pipeline(int samples);

    // Programs and compute (vulkan_renderer_programs.cpp).
    bool create_shader(const ShaderSource& vertex, const ShaderSource& fragment, uint32_t& id,
                       std::string& error) override;
    bool create_compute_shader(const ShaderSource& source, uint32_t& id,
                               std::string& error) override;
    bool create_shader_module(ShaderStage stage, const ShaderSource& source, uint32_t& id,
                              std::string& error) override;
    void destroy_shader(uint32_t id) override;
    bool use_shader(uint32_t id) override;
    void stop_shader() override;
    bool dispatch_compute(uint32_t shader, uint32_t x, uint32_t y, uint32_t z) override;
    bool set_shader_int(uint32_t shader, const char* name, int v) override;
    bool set_shader_float(uint32_t shader, const char* name, float v) override;
    bool set_shader_float2(uint32_t shader, const char* name, float x, float y) override;
    bool set_shader_int2(uint32_t shader, const char* name, int x, int y) override;
    bool set_shader_float3(uint32_t shader, const char* name, float x, float y, float z) override;
    bool set_shader_mat4(uint32_t shader, const char* name, const float* m) override;

    // 2D batch (vulkan_renderer_2d.cpp).
    bool initialise_2d() override;
    void shutdown_2d() override;
    bool begin_2d(int width, int height) override;
    bool begin_shader_2d(uint32_t shader, int width, int height) override;
    void set_premultiplied_alpha(bool on) override;
    void set_blend_mode(BlendMode mode) override;
    bool clear_frame(float r, float g, float b, float a) override;
    void submit_2d(PrimitiveType type, const Vertex2D* vertices, int count,
                   uint32_t texture) override;
    void flush_2d() override;
    void set_clip_rect_2d(const ClipRect2D& rect) override;

    // Storage buffers and bindings (vulkan_renderer_storage.cpp).
    bool create_storage_buffer(uint64_t size, uint32_t& id) override;
    void destroy_storage_buffer(uint32_t id) override;
    bool upload_storage_buffer(uint32_t id, uint64_t offset, uint64_t size, const void* data,
                               bool keep) override;
    bool readback_storage_buffer(uint32_t id, uint64_t offset, uint64_t size, void* out) override;
    void bind_storage_buffer(uint32_t binding, uint32_t id) override;
    void bind_texture_unit(uint32_t unit, uint32_t texture) override;
    void bind_storage_texture(uint32_t unit, uint32_t texture) override;
    void storage_barrier() override;

    // Built-in effects (vulkan_renderer_effects.cpp).
    bool create_effect_pipelines(std::string& error);
    void destroy_effect_pipelines();
    bool builtin_request(const ShaderSource& vertex, const ShaderSource& fragment, uint32_t& id);
    bool is_builtin_program(uint32_t id);
    bool set_effect_value(uint32_t id, const char* name, int components, bool integer,
                          const uint32_t* values);
    bool set_effect_projection(uint32_t id, const char* name, const float* m);
    void draw_effect_batch(BuiltinEffect& effect, VkBuffer vertices, uint32_t count,
                           VkDescriptorSet texture_set);
    void draw_composite_batch(BuiltinEffect& effect, VkBuffer vertices, uint32_t count);
    void draw_lighting_batch(VkBuffer vertices, uint32_t count);
    bool dispatch_light_cull(uint32_t x, uint32_t y, uint32_t z);
    // The dispatch itself; false with the reason in `error_message`.
    bool record_dispatch(uint32_t program, uint32_t x, uint32_t y, uint32_t z);

    // User programs (vulkan_renderer_programs.cpp).
    bool build_user_program(const ShaderSource& vertex, const ShaderSource& fragment, uint32_t& id,
                            std::string& error);
    bool set_dynamic_uniform(uint32_t id, const char* name, const void* data, uint64_t bytes);
    bool set_sampler_unit(uint32_t id, const char* name, int unit);
    bool set_compute_uniform(uint32_t id, const char* name, const void* data, uint64_t bytes);
    void draw_user_batch(DynamicVulkanProgram& program, VkBuffer vertices, uint32_t count);
    // A program's uniform block copied for one draw or dispatch; a null set for no block.
    bool stage_uniform_block(const UserUniformBlock& block, VkDescriptorSet& set, uint32_t& offset);
    void retire_program(DynamicVulkanProgram& program);
    void release_retired_programs();
    void destroy_all_programs();

    // Compute programs (vulkan_renderer_programs.cpp); destroy_compute_resources also
    // destroys the storage buffers.
    void destroy_compute_program(DynamicVulkanComputeProgram& program);
    bool release_compute_program(uint32_t id);
    void destroy_compute_resources();
    bool storage_image_ready(const VulkanImage& image) const;

    // The lighting effect's set over the buffers of bindings 2 to 5, written anew after any
    // of them was rebound, grown or destroyed; null while one of them names no buffer
    // (vulkan_renderer_storage.cpp).
    VkDescriptorSet lighting_storage_descriptor();

    // Shared by the topic files.
    bool resolve_texture(uint32_t id, ResolvedTexture& out);
    // The descriptor set a mesh material samples the texture id through: textures repeat,
    // render targets and the default texture (id 0) keep their clamped set.
    bool material_texture_set(uint32_t id, VkDescriptorSet& out);
    int active_target_samples() const;
    bool ensure_frame_open(std::string& error);
    bool ensure_2d_pipelines(int samples, std::string& error);
    void draw_plain_batch(VkBuffer vertices, uint32_t count, VkDescriptorSet set);
    bool create_render_target_samples(int width, int height, uint32_t& texture,
                                      uint32_t& framebuffer, int samples);
    BuiltinEffect* find_effect(uint32_t id);
    void release_retired();
    void destroy_texture_record(VulkanTexture& t);
    void destroy_target_record(VulkanRenderTarget& t);
    void rebuild_pending_swapchain();
    // Releases a buffer the recorded frame may still read: retired until the next frame
    // start, else destroyed once the device is idle.
    void retire_buffer(VulkanBuffer& buffer);
    // Host writes into buffers the GPU may read wait for a submitted frame first.
    bool wait_for_gpu_reads();
    // An update of a mesh's vertices or of an instance buffer: into the own buffer when no
    // pending frame draws from it, else into the upload ring (`ringed` lists the owner).
    bool write_contents(const VulkanBuffer& own, RingedContents& contents, const void* data,
                        uint64_t bytes, std::vector<uint32_t>& ringed, uint32_t id);
    // At a frame start: the contents left in the ring go back to their own buffers.
    void carry_ringed_contents();
    // The buffer and offset a draw reads `contents` from; the draw is noted.
    VkBuffer contents_source(const VulkanBuffer& own, RingedContents& contents,
                             VkDeviceSize& offset);
    void destroy_3d_resources();
    // Every 3D module, at start-up, so that a damaged one fails the display's opening.
    bool load_3d_modules(std::string& error);

    // Members, grouped as the backend documents them.
    SDL_Window* window = nullptr;
    uint32_t sdl_window_flags = 0;
    VulkanContext context;
    std::string error_message;
    VulkanDescriptorSetLayout texture_layout;
    VulkanDescriptorSetLayout lighting_layout;
    VulkanDescriptorPool descriptor_pool;
    VulkanShaderModule vertex_2d_module, fragment_2d_module;
    // The same program with flat colour, for batches whose primitives each have one colour.
    VulkanShaderModule vertex_2d_flat_module, fragment_2d_flat_module;
    // The fragment stage that turns normal maps, for the batches of a normal pass.
    VulkanShaderModule fragment_2d_normal_module;
    VulkanShaderModule light_cull_module;
    VulkanShaderModule fullscreen_vertex_module;
    VulkanShaderModule lighting_fragment_module;
    VulkanGraphicsPipeline lighting_pipeline;
    std::vector<BuiltinEffect> effects;
    VulkanDescriptorSetLayout composite_layout;
    VkDescriptorSet composite_set = VK_NULL_HANDLE;
    uint32_t composite_texture = 0;
    uint32_t current_program = 0;
    // Flat-colour slots; the smooth ones, for batches that mix colours, are made on first use.
    std::map<int, Pipelines2D> pipelines_2d;
    std::map<int, Pipelines2D> pipelines_2d_smooth;
    // The normal pass's slots, made on first use too.
    std::map<int, Pipelines2D> pipelines_2d_normal;
    BlendMode blend_mode = BlendMode::Alpha;
    bool premultiplied_alpha = false;
    VulkanComputePipeline light_cull_pipeline;
    VulkanStorageDescriptorLayout storage_layout;
    std::vector<VulkanBuffer> vertex_buffer_pool;
    uint64_t vertex_buffer_cursor = 0;
    Projection2D projection_2d;
    ClipRect2D clip_rect;
    int view_width = 0, view_height = 0;
    uint32_t default_texture = 0;
    bool frame_open = false;
    bool swapchain_dirty = false;
    bool vsync_enabled = true;
    int pending_width = 0, pending_height = 0;
    std::array<uint32_t, 9> lighting_textures{};
    float effect_projection[16] = {};
    float vignette_projection[16] = {};
    std::unordered_map<uint32_t, VulkanTexture> texture_entries;
    std::unordered_map<uint32_t, VulkanTextureArray> texture_array_entries;
    std::vector<VulkanBuffer> retired_buffers;
    // Meshes and instance buffers whose contents live in the upload ring, and the scratch the
    // carry uses when an own buffer is still being read.
    std::vector<uint32_t> ringed_meshes, ringed_instance_buffers;
    std::vector<uint8_t> carry_scratch;
    std::vector<VulkanTexture> retired_textures;
    std::vector<VulkanTextureArray> retired_texture_arrays;
    std::vector<VulkanRenderTarget> retired_render_targets;
    std::map<uint32_t, VulkanRenderTarget> render_target_entries;
    std::vector<uint32_t> render_target_stack;
    uint32_t next_texture_id = 1, next_framebuffer_id = 1;
    Batch2D batch;

    // Programs.
    std::unordered_map<uint32_t, DynamicVulkanProgram> program_entries;
    std::unordered_map<uint32_t, DynamicVulkanComputeProgram> compute_program_entries;
    uint32_t next_program_id = 1;
    std::unordered_map<uint32_t, VulkanShaderModule> module_entries;
    uint32_t next_module_id = 1;
    RetiredProgramObjects retired_programs;
    std::map<int, VulkanGraphicsPipeline> lighting_variants;
    std::array<uint32_t, 8> lighting_params{};
    float lighting_projection[16] = {};
    std::array<uint32_t, 5> light_cull_params{};
    std::array<uint32_t, 4> lighting_storage_buffers{};
    VkDescriptorSet lighting_storage_set = VK_NULL_HANDLE;

    // Meshes, instance buffers and the 3D pipelines.
    std::unordered_map<uint32_t, VulkanMesh> mesh_entries;
    std::unordered_map<uint32_t, VulkanInstanceBuffer> instance_buffer_entries;
    uint32_t next_mesh_id = 1, next_instance_buffer_id = 1;
    std::map<uint64_t, MeshPipelineSlots> mesh_pipelines;  // by mesh_cache_key
    std::map<uint64_t, MeshPipelineSlots> mesh_instanced_pipelines;
    std::map<uint64_t, MeshPipelineSlots> terrain_pipelines;
    std::map<int, VulkanGraphicsPipeline> sky_pipelines;
    VulkanShaderModule mesh_vertex_module, mesh_fragment_module, mesh_instanced_vertex_module;
    VulkanShaderModule terrain_vertex_module, terrain_fragment_module;
    VulkanShaderModule sky_vertex_module, sky_fragment_module;

    // Storage buffers and compute.
    std::unordered_map<uint32_t, VulkanStorageBuffer> storage_buffer_entries;
    uint32_t next_storage_buffer_id = 1;
    // Binding -> storage buffer and unit -> storage texture, for whichever program dispatches
    // next, as OpenGL's bindings are context state and not a program's.
    std::map<uint32_t, uint32_t> storage_buffer_bindings;
    std::map<uint32_t, uint32_t> storage_texture_bindings;
    bool lighting_storage_stale = true;
    std::vector<DynamicVulkanComputeProgram> retired_compute_programs;
};

}  // namespace tv::detail
