// d3d12_renderer.h: the Direct3D 12 renderer object, declared for the backend's own files and
// its tests only; the rest of the library sees create_d3d12_renderer().
#pragma once

#include "backends/d3d12/d3d12_context.h"
#include "backends/d3d12/d3d12_glsl.h"
#include "core/batch2d.h"
#include "core/gl2d.h"
#include "core/renderer.h"
#include "core/ringed_set.h"
#include "core/upload_ring.h"
#include "fx3d/surface3d.h"
#include "fx3d/surface3d_records.h"

#include <d3dcompiler.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tv::detail {

// Trace lines to standard error while TORVAK_D3D12_TRACE is set (read once, at the first call).
void d3d12_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The unhandled-exception filter of the trace: a crash report, then the filter it replaced.
LONG d3d12_trace_crash_filter(EXCEPTION_POINTERS* pointers);
// Installs the filter once per process, keeping the one it replaces.
void d3d12_install_crash_filter();

// The HLSL files of the shader root's d3d folder, and their one compile routine; `macros`, when
// given, ends with a null name. A read failure gives the file and the reason; a compile
// failure names `file`, the built-in file the text came from, when given.
bool d3d12_load_shader(const std::string& name, std::string& text, std::string& error);
bool d3d12_compile_shader(const std::string& text, const char* target, ID3DBlob** bytecode,
                          std::string& error, UINT extra_flags = 0,
                          const D3D_SHADER_MACRO* macros = nullptr, const char* file = nullptr);

// Sampler key of a texture's filtering: 2 x anisotropy + linear (0 nearest, 1 linear, 3 ... 33).
uint32_t d3d12_sampler_key(TextureFilter filter, float anisotropy);
// Added to a sampler key: the sampler wraps instead of clamping.
constexpr uint32_t d3d12_sampler_wrap = 64;
D3D12_SAMPLER_DESC d3d12_sampler_desc(uint32_t key);
// Blend index of the 2D pipelines (0 alpha, 1 premultiplied, 2 additive, 3 multiply, 4 screen).
int d3d12_blend_index(BlendMode mode, bool premultiplied);
// The Direct3D 12 name of a core blend factor.
D3D12_BLEND d3d12_blend_factor(BlendFactor f);
D3D12_RENDER_TARGET_BLEND_DESC d3d12_blend_desc(int blend_index);
// Slot of a 2D batch pipeline (built-in or user program) in its table: core's numbering, with
// the bucket of the sample count, for render targets; then the same for the screen, whose
// builds carry its depth format. -1 out of range.
constexpr int d3d12_batch_pipeline_slots = 2 * pipeline_slot_2d_count;
int d3d12_batch_pipeline_index(int samples, bool screen, Topology2D topology, int blend_index);
// The pipeline state of a 2D batch: no depth test or writes, no culling, one RGBA8 target; on
// the screen, over its depth buffer (a render target's builds have no depth format: their 2D
// leaves a 3D target's depth buffer alone).
D3D12_GRAPHICS_PIPELINE_STATE_DESC
d3d12_batch_pipeline_desc(ID3D12RootSignature* root, ID3DBlob* vertex, ID3DBlob* pixel,
                          const D3D12_INPUT_ELEMENT_DESC* input, UINT inputs, Topology2D topology,
                          int blend_index, int samples, bool screen);
// The scissor of an enabled clip rectangle of a width x height 2D projection drawn over a
// destination of dest_width x dest_height (core's rule).
D3D12_RECT d3d12_clip_scissor(const ClipRect2D& clip, float offset_x, float offset_y, int width,
                              int height, int dest_width, int dest_height);
// A committed buffer of `size` bytes on a heap of `type` (null on failure, whose HRESULT it
// returns); d3d12_renderer_upload.cpp.
HRESULT d3d12_create_buffer(ID3D12Device* device, D3D12_HEAP_TYPE type, uint64_t size,
                            D3D12_RESOURCE_STATES state, ID3D12Resource** out,
                            D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE);
// Maps an UPLOAD buffer for `fill` to write its first `written` bytes.
bool d3d12_write_upload(ID3D12Resource* buffer, uint64_t written,
                        const std::function<void(uint8_t*)>& fill);
// A new UPLOAD buffer of `capacity` bytes whose first `written` ones `fill` writes.
bool d3d12_create_filled_upload(ID3D12Device* device, uint64_t capacity, uint64_t written,
                                const std::function<void(uint8_t*)>& fill, ID3D12Resource** out);
// Records a copy of subresource 0 of `texture` into `buffer` laid out as `footprint`.
void d3d12_copy_to_footprint(ID3D12GraphicsCommandList* list, ID3D12Resource* texture,
                             ID3D12Resource* buffer,
                             const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& footprint);
// Maps the first `bytes` of a READBACK buffer for `read`.
bool d3d12_read_back(ID3D12Resource* buffer, uint64_t bytes,
                     const std::function<void(const uint8_t*)>& read);
// A new UPLOAD buffer of `capacity` bytes holding the first `size` bytes of `data`.
bool d3d12_upload_copy(ID3D12Device* device, uint64_t capacity, const void* data, uint64_t size,
                       ID3D12Resource** out);
// The next id of a table: never 0, never one still in use after the counter wrapped.
template <typename Map> uint32_t d3d12_take_id(uint32_t& counter, const Map& table) {
    for (;;) {
        uint32_t id = counter++;
        if (id != 0 && table.find(id) == table.end()) return id;
    }
}

struct D3D12Texture {
    ID3D12Resource* resource = nullptr;
    uint32_t srv_slot = 0;
    uint32_t sampler_slot = 0;
    D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COPY_DEST;
    // The sampler mesh materials use: the same filtering, wrapping (render targets: clamped).
    uint32_t material_sampler_slot = 0;
};

struct D3D12RenderTarget {
    uint32_t texture_id = 0;
    uint32_t rtv_slot = 0;
    uint32_t dsv_slot = 256;  // 256: no depth view
    ID3D12Resource* depth = nullptr;
    ID3D12Resource* msaa_colour = nullptr;
    int samples = 1;
    int width = 0, height = 0;
};

// Meshes and instance buffers live in UPLOAD memory the GPU reads in place; while a pending
// frame draws from them an update goes to the upload ring instead (`vertices`, `contents`).
struct D3D12Mesh {
    ID3D12Resource* vertex_buffer = nullptr;
    ID3D12Resource* index_buffer = nullptr;
    D3D12_VERTEX_BUFFER_VIEW vertex_view{};
    D3D12_INDEX_BUFFER_VIEW index_view{};
    uint32_t index_count = 0;
    RingedContents vertices;
};

struct D3D12InstanceBuffer {
    ID3D12Resource* buffer = nullptr;
    uint64_t capacity = 0;
    D3D12_VERTEX_BUFFER_VIEW view{};
    RingedContents contents;
};

// Bytes of the upload ring, mapped, and their GPU address.
struct D3D12FrameMemory {
    D3D12_GPU_VIRTUAL_ADDRESS address = 0;
    uint8_t* data = nullptr;
    UploadRing::Slice slice;
};

// A DEFAULT-heap buffer with unordered access. Buffers decay to COMMON whenever a submission
// that used them completes, so the state recorded last holds only until the main list is
// submitted (`submission`, the context's count at the time); after that it is COMMON.
struct StorageBuffer {
    ID3D12Resource* buffer = nullptr;
    uint64_t size = 0;  // bytes, a multiple of 16
    // Bytes asked for: a shader's view covers these, so length() counts what was created.
    uint64_t used = 0;
    D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COMMON;
    uint64_t submission = 0;
};

// Everything a recording thread needs for one mesh draw, prepared on the main thread.
struct QueuedMeshDraw {
    uint32_t root_constants[48] = {};
    D3D12_GPU_DESCRIPTOR_HANDLE tables[6]{};         // root parameters 1 ... 6
    D3D12_GPU_DESCRIPTOR_HANDLE shadow_tables[2]{};  // root parameters 8 and 9
    D3D12_GPU_VIRTUAL_ADDRESS fragment_constants = 0;
    ID3D12PipelineState* pipeline = nullptr;
    D3D12_VERTEX_BUFFER_VIEW vertex_views[2]{};
    uint32_t vertex_view_count = 1;
    D3D12_INDEX_BUFFER_VIEW index_view{};
    uint32_t index_count = 0;
    uint32_t instance_count = 1;
};

struct WorkerCommandList {
    ID3D12CommandAllocator* allocator = nullptr;
    ID3D12GraphicsCommandList* list = nullptr;
    uint64_t frame_serial = 0;
};

// Bytes of the fragment constant block of a draw: 176 + 16 x the local-light entries it needs.
uint64_t d3d12_fragment_block_size(const MeshDrawParams& params);
// Slot of a mesh pipeline within its table (plain or instanced): 72 per table.
int d3d12_mesh_pipeline_index(uint64_t cull, int samples, uint32_t blend, bool wireframe);
// The features of mesh3d.frag.hlsl a draw uses, one bit each, by the tests the shader makes of
// its constants. `textured`: the albedo texture bound is not the white one; `normal_mapped`: the
// normal map bound has more than one texel.
uint32_t d3d12_mesh_features(const MeshDrawParams& params, bool textured, bool normal_mapped);

// The pixel stage built for one combination of mesh features, with its plain and instanced
// tables of pipeline states.
struct D3D12MeshVariant {
    ID3DBlob* pixel_shader = nullptr;
    ID3D12PipelineState* pipelines[2][72] = {};
};

// One user program: GLSL stages translated to HLSL, compiled, with the root signature built from
// what the translation reported. Its COM objects are released by release_program only.
struct ShaderProgram {
    static constexpr int pipeline_slots = d3d12_batch_pipeline_slots;
    bool compute = false;
    ID3DBlob* vertex_blob = nullptr;
    ID3DBlob* pixel_blob = nullptr;
    ID3DBlob* compute_blob = nullptr;
    ID3D12RootSignature* root_signature = nullptr;
    TranslatedShader vertex;
    TranslatedShader fragment;  // the compute stage of a compute program
    std::vector<uint8_t> vertex_params;
    std::vector<uint8_t> fragment_params;
    std::vector<std::string> samplers;
    std::vector<int> sampler_units;
    uint32_t image_count = 0;
    // The storage-image slot each image binding reads; a name set to a unit picks another.
    std::array<uint32_t, 8> image_units{0, 1, 2, 3, 4, 5, 6, 7};
    int image_root = -1;
    uint32_t storage_count = 0;
    int vertex_cbv_root = -1;
    int fragment_cbv_root = -1;
    int workgroups_cbv_root = -1;  // a compute stage that reads gl_NumWorkGroups: the counts
    int storage_root = -1;
    int srv_root = -1;
    int sampler_root = -1;
    ID3D12PipelineState* pipelines[pipeline_slots] = {};
    ID3D12PipelineState* compute_pipeline = nullptr;
};

class D3D12Renderer final : public Renderer {
public:
    // Retired objects wait for the GPU. Retired during an open frame, an entry carries that
    // frame's serial and gets its fence value only once the frame's list has been submitted:
    // a value taken while recording would be passed by waits that do not submit the list.
    static constexpr uint64_t unassigned_fence = ~uint64_t{0};
    struct RetiredTexture {
        D3D12Texture texture;
        uint64_t fence_value = 0;
        uint64_t frame_serial = 0;
    };
    struct RetiredObject {
        IUnknown* object = nullptr;
        uint64_t fence_value = 0;
        uint64_t bytes = 0;
        uint64_t frame_serial = 0;
    };
    struct ImageRestore {
        ID3D12Resource* resource = nullptr;
        D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COMMON;
        uint32_t texture_id = 0;
    };

    static constexpr uint64_t constant_ring_size = 4194304;
    static constexpr uint64_t retired_bytes_limit = 268435456;
    static constexpr uint32_t persistent_srv_slots = 4096;
    static constexpr uint32_t transient_srv_base = 4096, transient_srv_capacity = 8192;
    static constexpr uint32_t persistent_sampler_slots = 128;
    static constexpr uint32_t transient_sampler_base = 128, transient_sampler_capacity = 1024;
    static constexpr uint32_t target_slots = 256;
    static constexpr uint32_t gui_descriptors = 64;
    static constexpr uint64_t vertex_ring_2d_bytes = 33554432;
    static constexpr uint64_t batch_limit_2d = default_batch_vertices;

    D3D12Renderer();
    ~D3D12Renderer() override;
    D3D12Renderer(const D3D12Renderer&) = delete;
    D3D12Renderer& operator=(const D3D12Renderer&) = delete;

    // Lifecycle (d3d12_renderer.cpp).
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

    // GUI overlay (d3d12_renderer_gui.cpp).
    bool gui_backend_init() override;
    void gui_backend_new_frame() override;
    void gui_backend_render() override;
    void gui_backend_shutdown() override;

    // Textures (d3d12_renderer_textures.cpp).
    bool create_texture(const TextureDesc& desc, uint32_t& id) override;
    bool upload_texture(uint32_t id, int width, int height, const uint8_t* rgba) override;
    bool supports_compressed_format(CompressedFormat format) const override;
    bool create_texture_compressed(const CompressedTextureDesc& desc, const uint8_t* data,
                                   uint32_t& id) override;
    bool download_texture(uint32_t id, int width, int height, uint8_t* rgba) override;
    void destroy_texture(uint32_t id) override;

    // Render targets (d3d12_renderer_targets.cpp).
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
    // (d3d12_renderer_meshes.cpp).
    bool create_mesh(const Vertex3D* vertices, uint64_t vertex_count, const uint32_t* indices,
                     uint64_t index_count, uint32_t& id) override;
    void destroy_mesh(uint32_t id) override;
    bool update_mesh_vertices(uint32_t id, const Vertex3D* vertices, uint64_t count) override;
    bool create_instance_buffer(uint64_t capacity, uint32_t& id) override;
    bool update_instance_buffer(uint32_t id, const InstanceGpu* instances, uint64_t count) override;
    void destroy_instance_buffer(uint32_t id) override;
    uint64_t pipelines_created() const override;
    bool supports_parallel_recording() const override;

    // Built-in 3D shaders and pipeline states (d3d12_renderer_pipelines.cpp).
    void warm_up_pipelines(int samples) override;
    bool initialise_mesh_pipeline();
    bool initialise_sky_pipeline();
    // `features` 0 is the plain build (mesh_pixel_shader, mesh_pipelines); any other set of
    // d3d12_mesh_features has its pixel stage compiled at its first request.
    ID3D12PipelineState* get_mesh_pipeline(uint64_t cull, int samples, bool instanced,
                                           uint32_t blend, bool wireframe, uint32_t features = 0);
    ID3D12PipelineState* get_sky_pipeline(int samples);
    // d3d12_mesh_features of a draw with these albedo and normal-map textures bound.
    uint32_t mesh_draw_features(const MeshDrawParams& params, const D3D12Texture* albedo,
                                const D3D12Texture* normals);

    // Mesh drawing and queued draws (d3d12_renderer_queue.cpp).
    bool draw_mesh(uint32_t mesh, const MeshDrawParams& params) override;
    bool draw_mesh_instanced(uint32_t mesh, const MeshDrawParams& params, uint32_t instances,
                             uint64_t count) override;
    bool draw_sky(const SkyDrawParams& params) override;
    bool clear_3d(float r, float g, float b, float a) override;
    bool clear_depth_3d() override;
    bool draw_mesh_common(uint32_t mesh, const MeshDrawParams& params,
                          D3D12InstanceBuffer* instances, uint64_t count);
    void flush_queued_draws();
    const D3D12RenderTarget* prepare_3d_clear();
    void record_mesh_draw(ID3D12GraphicsCommandList* list, const QueuedMeshDraw& draw) const;
    void release_3d_resources();

    // Programs, uniforms and compute (d3d12_renderer_programs.cpp).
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

    // 2D batch (d3d12_renderer_2d.cpp).
    bool initialise_2d() override;
    void shutdown_2d() override;
    bool begin_2d(int width, int height) override;
    // Records the 2D viewport and scissor of a width by height screen or target.
    void set_viewport_2d(int width, int height);
    void destination_size_2d(int& width, int& height) const;
    bool begin_shader_2d(uint32_t shader, int width, int height) override;
    void set_premultiplied_alpha(bool on) override;
    void set_blend_mode(BlendMode mode) override;
    bool clear_frame(float r, float g, float b, float a) override;
    void submit_2d(PrimitiveType type, const Vertex2D* vertices, int count,
                   uint32_t texture) override;
    void flush_2d() override;
    void set_clip_rect_2d(const ClipRect2D& clip) override;

    // Storage buffers and bindings (d3d12_renderer_storage.cpp).
    bool create_storage_buffer(uint64_t size, uint32_t& id) override;
    void destroy_storage_buffer(uint32_t id) override;
    bool upload_storage_buffer(uint32_t id, uint64_t offset, uint64_t size, const void* data,
                               bool keep) override;
    bool readback_storage_buffer(uint32_t id, uint64_t offset, uint64_t size, void* out) override;
    // Records the transition of a storage buffer to `to` on the main list of the open frame
    // (nothing when it is in that state already); every use of a storage buffer goes through it.
    void transition_storage_buffer(StorageBuffer& record, D3D12_RESOURCE_STATES to);
    D3D12_RESOURCE_STATES storage_buffer_state(const StorageBuffer& record) const;
    void bind_storage_buffer(uint32_t binding, uint32_t id) override;
    void bind_texture_unit(uint32_t unit, uint32_t texture) override;
    void bind_storage_texture(uint32_t unit, uint32_t texture) override;
    void storage_barrier() override;

    // The per-frame upload ring (d3d12_renderer_ring.cpp). Bytes placed in the open frame, or
    // the next one outside a frame, stay until the fence value that ends that frame has passed.
    bool allocate_frame_memory(uint64_t size, uint64_t alignment, D3D12FrameMemory& out);
    D3D12FrameMemory frame_memory(const UploadRing::Slice& slice) const;
    // Closes the ring's frame when the context has ended one since.
    void sync_upload_frames();
    // Retires what the fence has passed, then carries contents left in the ring home.
    void refresh_upload_ring();
    void release_upload_ring();
    // An update of a mesh's vertices or an instance buffer, through the ringed set.
    bool write_contents(RingedKind kind, uint32_t id, RingedContents& contents, const void* data,
                        uint64_t bytes);
    // The copies the ringed set asks of this backend.
    class RingCopies;
    // The view a draw reads `contents` through; the draw is noted.
    D3D12_VERTEX_BUFFER_VIEW contents_view(const D3D12_VERTEX_BUFFER_VIEW& own,
                                           RingedContents& contents);

    // Services of the backend's topic files.
    bool ensure_descriptor_heaps();
    // GPU address of `size` bytes copied into this frame's constant ring; 0 on failure. The
    // ring keeps `extent` bytes from that address inside itself (what a shader may declare).
    uint64_t allocate_constants(const void* data, uint64_t size, uint64_t extent = 0);
    // First slot of `count` transient descriptors of this frame; false when the region is full.
    bool allocate_transient_srv(uint32_t count, uint32_t& first);
    bool allocate_transient_samplers(uint32_t count, uint32_t& first);
    void retire_texture(const D3D12Texture& texture);
    // `used_by_open_frame` false: only lists submitted on their own used it.
    void retire_object(IUnknown* object, uint64_t bytes, bool used_by_open_frame = true);
    void release_retired_textures(bool all);
    // Submits what the open frame recorded so far and binds its target again.
    bool submit_recorded_work();
    // Ends the open frame the way present does, without the trace, keeping its picture.
    void end_open_frame_for_readback();
    // Records `record` on a list of its own and executes it. With `wait` it returns once the GPU
    // has run it; without, the list and its allocator are retired behind the next signal.
    bool execute_one_off(const std::function<void(ID3D12GraphicsCommandList*)>& record, bool wait);
    // Ends the open frame before the caller's drawing is done (work that needs the GPU idle):
    // the window shows the frame's work and the next frame starts from that picture.
    void end_frame_early();

    // Textures and targets shared with the other topic files.
    bool create_texture_impl(const TextureDesc& desc, DXGI_FORMAT format, int mip_levels,
                             bool allow_unordered_access, uint32_t& id);
    bool upload_subresources(D3D12Texture& texture, const std::vector<const uint8_t*>& levels,
                             const std::vector<uint64_t>& pitches);
    bool readback_resource(ID3D12Resource* resource, D3D12_RESOURCE_STATES state, int width,
                           int height, uint8_t* out);
    void restore_image_textures();
    void destroy_texture_record(uint32_t id);
    bool bind_active_render_target();
    void bind_render_target_state(const D3D12RenderTarget& target, int width, int height,
                                  ID3D12GraphicsCommandList* list);
    void make_target_readable(const D3D12RenderTarget& target, D3D12Texture& texture);
    void transition(ID3D12Resource* resource, D3D12_RESOURCE_STATES from, D3D12_RESOURCE_STATES to,
                    ID3D12GraphicsCommandList* list = nullptr);
    int active_sample_count() const;
    // `build`: the smooth default stages, their flat-colour build or the normal-pass twin.
    ID3D12PipelineState* get_default_pipeline(Topology2D topology, int blend_index,
                                              Program2D build = Program2D::Smooth);
    void release_2d_resources();
    // Every built-in stage compiled once, at start-up, so that a damaged file fails the
    // opening where a later draw could only leave the screen black. The blobs are kept for the
    // pipelines; root signatures and pipeline states are still made on their first need.
    bool compile_builtin_stages(std::string& error);
    enum class BuiltinStage {
        Vertex2D,
        Pixel2D,
        MeshVertex,
        MeshInstancedVertex,
        MeshPixel,
        SkyVertex,
        SkyPixel,
        Count
    };
    // The member that holds `stage`'s blob.
    ID3DBlob*& builtin_stage_slot(BuiltinStage stage);
    // Compiles `stage` into its slot unless the slot holds it; false with error_message.
    bool compile_builtin_stage(BuiltinStage stage);
    bool compile_2d_variant(const char* file, const char* profile, const char* define,
                            ID3DBlob*& out);
    D3D12_CPU_DESCRIPTOR_HANDLE target_rtv(const D3D12RenderTarget& target) const;
    D3D12_CPU_DESCRIPTOR_HANDLE target_dsv(const D3D12RenderTarget& target) const;
    // Opens the frame when none is; false with error_message (and the thread's error) saying why.
    bool open_frame();
    // Waits until the GPU has done everything submitted; false with error_message (and the
    // thread's error) saying why, the device's removal included.
    bool wait_for_device();

    // User programs and their binding.
    bool compile_program_shader(const TranslatedShader& stage, const char* stage_name,
                                ID3DBlob** blob, std::string& error);
    bool create_program_root_signature(ShaderProgram& program, std::string& error);
    bool store_program(ShaderProgram& program, uint32_t& id);
    ID3D12PipelineState* get_program_pipeline(ShaderProgram& program, Topology2D topology,
                                              int blend_index);
    void release_program(ShaderProgram& program);
    void release_programs();
    bool set_program_uniform(ShaderProgram& program, const char* name, const void* data,
                             uint32_t size);
    bool bind_program_resources(ShaderProgram& program, bool graphics);
    // The texture sampler `index` of a program reads in a draw (`graphics`) or a dispatch.
    uint32_t sampler_texture(const ShaderProgram& program, size_t index, bool graphics) const;
    // The program of `id` made current for a uniform setter; null for an unknown id.
    ShaderProgram* program_for_setter(uint32_t id);
    // The buffer and byte size of a storage buffer id, made ready for unordered access; false
    // when no storage buffer has the id.
    bool storage_buffer_view(uint32_t id, ID3D12Resource*& resource, uint64_t& size);

    // GUI descriptors; a request with no free descriptor yields null handles and an error.
    bool gui_allocate_descriptor(D3D12_CPU_DESCRIPTOR_HANDLE& cpu,
                                 D3D12_GPU_DESCRIPTOR_HANDLE& gpu);
    void gui_free_descriptor(D3D12_CPU_DESCRIPTOR_HANDLE cpu);

    SDL_Window* window = nullptr;
    D3D12Context context;
    ID3D12DescriptorHeap* gui_heap = nullptr;
    uint32_t gui_descriptor_increment = 0;
    std::vector<uint32_t> gui_free_slots;
    bool gui_initialised = false;
    D3D12_CPU_DESCRIPTOR_HANDLE gui_font_cpu{0};
    std::string error_message;
    bool vsync = true;
    bool initialised_2d = false, teardown_2d_pending = false;
    ID3D12DescriptorHeap* srv_heap = nullptr;
    ID3D12DescriptorHeap* srv_cpu_heap = nullptr;
    ID3D12DescriptorHeap* sampler_cpu_heap = nullptr;
    ID3D12DescriptorHeap* sampler_heap = nullptr;
    std::unordered_map<uint32_t, uint32_t> sampler_cache;
    ID3D12DescriptorHeap* rtv_heap = nullptr;
    ID3D12DescriptorHeap* dsv_heap = nullptr;
    ID3D12RootSignature* root_signature_2d = nullptr;
    ID3D12PipelineState* pipelines_2d[d3d12_batch_pipeline_slots] = {};
    ID3D12PipelineState* pipelines_2d_normal[d3d12_batch_pipeline_slots] = {};
    ID3D12PipelineState* pipelines_2d_flat[d3d12_batch_pipeline_slots] = {};
    ID3DBlob* vertex_shader_2d = nullptr;
    ID3DBlob* pixel_shader_2d = nullptr;
    // Built at the first normal-pass batch.
    ID3DBlob* pixel_shader_2d_normal = nullptr;
    // Built at the first batch with one colour per primitive.
    ID3DBlob* vertex_shader_2d_flat = nullptr;
    ID3DBlob* pixel_shader_2d_flat = nullptr;
    uint32_t current_program = 0;
    std::unordered_map<uint32_t, ShaderProgram> programs;
    uint32_t next_program_id = 1;
    // What the next draw or dispatch binds (with storage_buffer_slots); ids are resolved at
    // bind time.
    std::array<uint32_t, 32> texture_units{};
    std::array<uint32_t, 8> storage_texture_slots{};
    std::vector<uint32_t> target_stack;
    std::vector<ImageRestore> image_restore_list;
    std::vector<RetiredObject> retired_objects;
    uint64_t retired_bytes = 0;
    ID3D12Resource* constant_ring = nullptr;
    uint8_t* constant_ring_data = nullptr;
    uint64_t constant_ring_used = 0, constant_ring_serial = 0;
    uint32_t transient_srv_used = 0, transient_sampler_used = 0;
    uint64_t transient_srv_serial = 0, transient_sampler_serial = 0;
    BlendMode blend_mode = BlendMode::Alpha;
    bool premultiplied_alpha = false;
    uint64_t pipeline_count = 0;
    uint64_t direct_draw_count = 0;
    ID3D12Resource* vertex_ring_2d = nullptr;
    uint8_t* vertex_ring_2d_data = nullptr;
    uint64_t vertex_ring_2d_capacity = 0, vertex_ring_2d_used = 0, vertex_ring_2d_serial = 0;
    uint32_t srv_increment = 0, sampler_increment = 0;
    uint32_t rtv_increment = 0, dsv_increment = 0;
    uint32_t next_texture_id = 1, next_srv_slot = 0, next_render_target_id = 1;
    uint32_t next_rtv_slot = 0, next_dsv_slot = 0, next_mesh_id = 1;
    uint32_t white_texture = 0;
    uint32_t active_target = 0;
    Projection2D projection_2d;
    int viewport_width_2d = 0, viewport_height_2d = 0;
    // The pixels the 2D viewport covers: the back buffer or the bound target.
    int destination_width_2d = 0, destination_height_2d = 0;
    // The main list still holds the state the last begin_2d recorded (frame `state_2d_serial`):
    // nothing but 2D batches was recorded since, so an equal begin_2d need not end the batch.
    bool state_2d_current = false;
    uint64_t state_2d_serial = 0;
    ClipRect2D clip_2d;
    std::vector<uint32_t> free_srv_slots, free_rtv_slots, free_dsv_slots;
    std::unordered_map<uint32_t, D3D12Texture> textures;
    std::unordered_map<uint32_t, D3D12RenderTarget> render_targets;
    std::vector<RetiredTexture> retired_textures;
    Batch2D batch;
    // The last frame presented, for reading the window back between frames (flip-discard
    // leaves a presented buffer undefined): a texture each present copies into, in COPY_DEST.

    // Meshes, instance and storage buffers, each table with its own id counter.
    std::unordered_map<uint32_t, D3D12Mesh> meshes;
    std::unordered_map<uint32_t, D3D12InstanceBuffer> instance_buffers;
    std::unordered_map<uint32_t, StorageBuffer> storage_buffers;
    uint32_t next_instance_buffer_id = 1, next_storage_buffer_id = 1;
    std::array<uint32_t, 16> storage_buffer_slots{};

    // The upload ring: its arithmetic, one mapped UPLOAD buffer per block, the context's count of
    // ended frames it has seen, and the owners of contents living in it.
    struct UploadBlock {
        ID3D12Resource* buffer = nullptr;
        uint8_t* mapped = nullptr;
    };
    UploadRing upload_ring;
    std::vector<UploadBlock> upload_blocks;
    uint64_t upload_frames_seen = 0;
    RingedSet ringed;

    // Built-in 3D pipelines.
    ID3D12RootSignature* mesh_root_signature = nullptr;
    ID3DBlob* mesh_vertex_shader = nullptr;
    ID3DBlob* mesh_instanced_vertex_shader = nullptr;
    ID3DBlob* mesh_pixel_shader = nullptr;                         // built without any feature
    ID3D12PipelineState* mesh_pipelines[2][72] = {};               // plain, instanced
    std::unordered_map<uint32_t, D3D12MeshVariant> mesh_variants;  // by features, never 0
    ID3D12RootSignature* sky_root_signature = nullptr;
    ID3DBlob* sky_vertex_shader = nullptr;
    ID3DBlob* sky_pixel_shader = nullptr;
    ID3D12PipelineState* sky_pipelines[4] = {};

    // Queued mesh draws and the pooled worker lists that record them.
    std::vector<QueuedMeshDraw> queued_draws;
    std::vector<WorkerCommandList> worker_lists;
    uint64_t worker_lists_used = 0, worker_lists_serial = 0;

    // What the trace has written of this display (presents, 2D draws, dispatches): each
    // display's first ones are traced, whichever thread records them.
    std::atomic<int> traced_presents{0};
    std::atomic<int> traced_draws{0};
    std::atomic<int> traced_dispatches{0};
};

}  // namespace tv::detail
