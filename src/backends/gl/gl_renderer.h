// gl_renderer.h: the OpenGL renderer object, declared for the backend's own files only; the
// rest of the library sees create_gl_renderer().
#pragma once

#include "backends/gl/gl_context.h"
#include "backends/gl/gl_vertex_ring.h"
#include "core/batch2d.h"
#include "core/renderer.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tv::detail {

struct GLMesh {
    uint32_t vao = 0;
    uint32_t vertex_buffer = 0;
    uint32_t index_buffer = 0;
    uint32_t index_count = 0;
    uint64_t vertex_count = 0;
};

struct GLInstanceBuffer {
    uint32_t buffer = 0;
    uint64_t capacity = 0;  // in 80-byte instances
};

// The multisampled framebuffer a 3D render target is drawn through, resolved at its end.
struct MultisampleTarget {
    uint32_t framebuffer = 0;
    uint32_t colour_renderbuffer = 0;
    uint32_t depth_renderbuffer = 0;
    int samples = 1;
};

// What begin_render_target found bound, to put back at the matching end.
struct RenderTargetFrame {
    int previous_draw_framebuffer = 0;
    int previous_read_framebuffer = 0;
    int previous_viewport[4] = {0, 0, 0, 0};
    uint32_t resolve_framebuffer = 0;  // the caller's framebuffer when drawn through a companion
    int width = 0;
    int height = 0;
};

class GLRenderer final : public Renderer {
public:
    GLRenderer() = default;
    ~GLRenderer() override = default;
    GLRenderer(const GLRenderer&) = delete;
    GLRenderer& operator=(const GLRenderer&) = delete;

    // Window, frame and context (gl_renderer.cpp).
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

    // Textures, texture arrays and render targets (gl_renderer_textures.cpp,
    // gl_renderer_targets.cpp).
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

    // Meshes, instance buffers and 3D drawing (gl_renderer_meshes.cpp).
    bool create_mesh(const Vertex3D* vertices, uint64_t vertex_count, const uint32_t* indices,
                     uint64_t index_count, uint32_t& id) override;
    void destroy_mesh(uint32_t id) override;
    bool update_mesh_vertices(uint32_t id, const Vertex3D* vertices, uint64_t count) override;
    bool draw_mesh(uint32_t mesh, const MeshDrawParams& params) override;
    bool create_instance_buffer(uint64_t capacity, uint32_t& id) override;
    bool update_instance_buffer(uint32_t id, const InstanceGpu* records, uint64_t count) override;
    void destroy_instance_buffer(uint32_t id) override;
    bool draw_mesh_instanced(uint32_t mesh, const MeshDrawParams& params, uint32_t instance_buffer,
                             uint64_t instance_count) override;
    bool clear_3d(float r, float g, float b, float a) override;
    bool clear_depth_3d() override;

    // Shaders, uniforms and compute (gl_renderer_programs.cpp).
    bool create_shader(const ShaderSource& vertex, const ShaderSource& fragment, uint32_t& id,
                       std::string& error) override;
    bool create_compute_shader(const ShaderSource& source, uint32_t& id,
                               std::string& error) override;
    bool create_shader_module(ShaderStage stage, const ShaderSource& source, uint32_t& id,
                              std::string& error) override;
    void destroy_shader(uint32_t id) override;
    bool use_shader(uint32_t id) override;
    void stop_shader() override;
    bool dispatch_compute(uint32_t program, uint32_t groups_x, uint32_t groups_y,
                          uint32_t groups_z) override;
    bool set_shader_int(uint32_t program, const char* name, int v) override;
    bool set_shader_float(uint32_t program, const char* name, float v) override;
    bool set_shader_float2(uint32_t program, const char* name, float x, float y) override;
    bool set_shader_int2(uint32_t program, const char* name, int x, int y) override;
    bool set_shader_float3(uint32_t program, const char* name, float x, float y, float z) override;
    bool set_shader_mat4(uint32_t program, const char* name, const float* m) override;

    // 2D batch (gl_renderer_2d.cpp).
    bool initialise_2d() override;
    void shutdown_2d() override;
    bool begin_2d(int width, int height) override;
    bool begin_shader_2d(uint32_t program, int width, int height) override;
    void set_premultiplied_alpha(bool on) override;
    void set_blend_mode(BlendMode mode) override;
    bool clear_frame(float r, float g, float b, float a) override;
    void submit_2d(PrimitiveType type, const Vertex2D* vertices, int count,
                   uint32_t texture) override;
    void flush_2d() override;
    void set_clip_rect_2d(const ClipRect2D& rect) override;
    // initialise_2d with the test of every 2D call inline: the resources exist almost always.
    bool ready_2d() { return vao_2d != 0 || initialise_2d(); }
    // begin_2d past its test for an unchanged program, size and offset; out of line, so that
    // the test needs no stack frame.
    [[gnu::noinline]] bool restart_2d(int width, int height);

    // The sky (gl_renderer_sky.cpp).
    bool draw_sky(const SkyDrawParams& params) override;

    // Storage buffers and bindings (gl_renderer_storage.cpp).
    bool create_storage_buffer(uint64_t size, uint32_t& id) override;
    void destroy_storage_buffer(uint32_t id) override;
    bool upload_storage_buffer(uint32_t id, uint64_t offset, uint64_t size, const void* data,
                               bool keep) override;
    bool readback_storage_buffer(uint32_t id, uint64_t offset, uint64_t size, void* out) override;
    void bind_storage_buffer(uint32_t binding, uint32_t id) override;
    void bind_texture_unit(uint32_t unit, uint32_t texture) override;
    void bind_storage_texture(uint32_t unit, uint32_t texture) override;
    void storage_barrier() override;

private:
    // The shared body of both mesh draws; `instances` null for a single draw.
    bool draw_mesh_common(uint32_t mesh, const MeshDrawParams& params,
                          const GLInstanceBuffer* instances, uint64_t count);
    // create_texture, also telling which GL error failed it (0 when none did).
    bool create_texture_reporting(const TextureDesc& desc, uint32_t& id, uint32_t& gl_error);
    // Flushes when `program` is not current, records it and binds it.
    void make_program_current(uint32_t program);
    // Makes `program` current and finds the uniform; -1 for program 0 or a missing uniform.
    int uniform_location(uint32_t program, const char* name);
    // glBlendFunc for blend_mode and premultiplied_alpha.
    void apply_blend_function() const;
    // The projection uniforms of a 2D program; false when `require_projection` and it has none.
    bool set_projection_uniforms(uint32_t program, int width, int height, bool require_projection);
    void apply_clip_scissor() const;
    // A terrain mesh from the two layer arrays (gl_renderer_terrain.cpp); draw_mesh sends
    // terrain draws here once the mesh exists and the 2D state is initialised.
    bool draw_terrain(uint32_t mesh, const MeshDrawParams& params);

    GLContext context;
    uint32_t vao_2d = 0;
    GLVertexRing ring_2d;
    // The built-in program takes each primitive's colour flat from one vertex: the picture is
    // the same while every submission carries one colour, and a software rasteriser then
    // interpolates no colour for every pixel.
    uint32_t program_2d = 0;
    // The same program built for normal-pass batches (vertex alpha -1), bound only for them.
    uint32_t program_2d_normal = 0;
    // The same program interpolating the colour, bound only for batches that hold a submission
    // of several colours.
    uint32_t program_2d_smooth = 0;
    uint32_t white_texture = 0;
    std::string error_text;
    std::unordered_map<uint32_t, std::pair<int, int>> texture_sizes;
    std::unordered_set<uint32_t> mipmapped_textures;
    // Colour textures of render targets: stored bottom row first, as the target renders them.
    std::unordered_set<uint32_t> target_textures;
    // A user program samples render targets through copies turned top row first, and its
    // texture coordinates run top down, as every other texture and backend has them
    // (gl_renderer_programs.cpp). By target texture; the copies are refreshed at every draw.
    std::unordered_map<uint32_t, uint32_t> upright_copies;
    uint32_t upright_framebuffers[2] = {0, 0};
    // The units a user program's draw rebound to copies, with the textures they held.
    std::vector<std::pair<uint32_t, uint32_t>> upright_bound;
    void bind_upright_textures();
    void restore_upright_textures();
    uint32_t upright_copy(uint32_t texture);
    void drop_upright_copy(uint32_t texture);
    void release_upright_copies();
    // What the 1x1 textures filled by upload_texture hold: sampled anywhere they give that
    // texel, so a mesh draw can pass it as a value instead of sampling it for every pixel.
    std::unordered_map<uint32_t, std::array<uint8_t, 4>> single_texels;
    std::vector<RenderTargetFrame> target_stack;
    std::unordered_map<uint32_t, uint32_t> depth_renderbuffers;
    std::unordered_map<uint32_t, MultisampleTarget> multisample_targets;
    std::unordered_map<uint32_t, GLMesh> meshes;
    uint32_t next_mesh_id = 1;
    // Mesh programs by variant: the features of the shader they were built with.
    std::unordered_map<uint32_t, uint32_t> mesh_programs;
    std::unordered_map<uint32_t, GLInstanceBuffer> instance_buffers;
    uint32_t next_instance_buffer_id = 1;
    // Terrain programs by variant, as the mesh programs.
    std::unordered_map<uint32_t, uint32_t> terrain_programs;
    uint32_t sky_program = 0;
    uint32_t sky_vao = 0;
    Batch2D batch;
    bool premultiplied_alpha = false;
    BlendMode blend_mode = BlendMode::Alpha;
    uint32_t current_program = 0;
    ClipRect2D clip;
    int last_width = -1, last_height = -1;
    float last_offset_x = -1.0f, last_offset_y = -1.0f;
};

}  // namespace tv::detail
