// recording_renderer.h: a renderer that keeps textures and targets in memory and logs every
// 2D submission, for tests of what no real backend shows (counts, unsupported paths, failures).
#pragma once

#include "core/renderer.h"
#include "fx3d/surface3d.h"
#include "fx3d/surface3d_records.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tv::test {

struct Submission {
    detail::PrimitiveType type = detail::PrimitiveType::Points;
    std::vector<detail::Vertex2D> vertices;
    uint32_t texture = 0;
    BlendMode blend = BlendMode::Alpha;
    bool premultiplied = false;
    detail::ClipRect2D clip;
    uint32_t target = 0;  // bound framebuffer, 0 for the back buffer
    uint32_t shader = 0;  // user program in use, 0 for the built-in one
};

struct RecordedMesh {
    std::vector<Vertex3D> vertices;
    std::vector<uint32_t> indices;
};

struct RecordedInstanceBuffer {
    uint64_t capacity = 0;
    std::vector<detail::InstanceGpu> records;  // the last update's
};

// One draw_mesh or draw_mesh_instanced call (instance_buffer 0 for draw_mesh).
struct MeshDraw {
    uint32_t mesh = 0;
    detail::MeshDrawParams params;
    uint32_t instance_buffer = 0;
    uint64_t instance_count = 0;
    uint32_t target = 0;
};

struct MemoryTexture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    detail::TextureDesc desc;  // as created
};

class RecordingRenderer : public detail::Renderer {
public:
    // Every call by name, in order; submissions in detail.
    std::vector<std::string> calls;
    std::vector<Submission> submissions;
    // Operation names listed here fail (return false, or give no id).
    std::set<std::string> fail;
    // When non-zero, create_render_target refuses a larger side.
    int max_target_side = 0;

    std::map<uint32_t, MemoryTexture> textures;
    std::map<uint32_t, uint32_t> framebuffers;  // framebuffer -> texture
    std::vector<uint32_t> target_stack;
    MemoryTexture back_buffer;
    std::map<uint32_t, std::vector<uint8_t>> storage_buffers;
    std::set<uint32_t> shaders;
    std::map<uint32_t, uint32_t> texture_units;  // unit -> texture last bound there
    // The program id each uniform setter and dispatch was given, in call order.
    std::vector<std::pair<std::string, uint32_t>> program_calls;

    BlendMode blend = BlendMode::Alpha;
    bool premultiplied = false;
    detail::ClipRect2D clip;
    uint32_t current_shader = 0;
    bool vsync = false;
    bool initialised = false;
    bool initialised_2d = false;
    int begin_2d_width = 0, begin_2d_height = 0;
    SDL_Window* window = nullptr;

    uint32_t bound_target() const { return target_stack.empty() ? 0 : target_stack.back(); }
    int count_calls(const std::string& name) const;
    // Submissions since the last call to take_submissions().
    std::vector<Submission> take_submissions();

    void configure_window() override;
    uint32_t window_flags() const override;
    bool initialise(SDL_Window* window, std::string& error) override;
    void shutdown() override;
    bool resize(int width, int height, std::string& error) override;
    bool set_vsync(bool on) override;
    void present() override;
    bool begin_frame(std::string& error) override;
    bool end_frame(std::string& error) override;
    void* native_context() const override;

    bool create_texture(const detail::TextureDesc& desc, uint32_t& id) override;
    bool upload_texture(uint32_t id, int width, int height, const uint8_t* rgba) override;
    bool download_texture(uint32_t id, int width, int height, uint8_t* rgba) override;
    void destroy_texture(uint32_t id) override;
    bool create_render_target(int width, int height, uint32_t& texture,
                              uint32_t& framebuffer) override;
    void destroy_render_target(uint32_t texture, uint32_t framebuffer) override;
    bool begin_render_target(uint32_t framebuffer, int width, int height,
                             std::string& error) override;
    bool end_render_target(std::string& error) override;
    bool download_render_target(uint32_t framebuffer, int width, int height,
                                uint8_t* rgba) override;

    bool create_shader(const detail::ShaderSource& vertex, const detail::ShaderSource& fragment,
                       uint32_t& id, std::string& error) override;
    bool create_compute_shader(const detail::ShaderSource& source, uint32_t& id,
                               std::string& error) override;
    bool create_shader_module(detail::ShaderStage stage, const detail::ShaderSource& source,
                              uint32_t& id, std::string& error) override;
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

    bool initialise_2d() override;
    void shutdown_2d() override;
    bool begin_2d(int width, int height) override;
    bool begin_shader_2d(uint32_t shader, int width, int height) override;
    void set_premultiplied_alpha(bool on) override;
    void set_blend_mode(BlendMode mode) override;
    bool clear_frame(float r, float g, float b, float a) override;
    void submit_2d(detail::PrimitiveType type, const detail::Vertex2D* vertices, int count,
                   uint32_t texture) override;
    void flush_2d() override;
    void set_clip_rect_2d(const detail::ClipRect2D& rect) override;

    bool create_storage_buffer(uint64_t size, uint32_t& id) override;
    void destroy_storage_buffer(uint32_t id) override;
    bool upload_storage_buffer(uint32_t id, uint64_t offset, uint64_t size, const void* data,
                               bool keep) override;
    bool readback_storage_buffer(uint32_t id, uint64_t offset, uint64_t size, void* out) override;
    void bind_storage_buffer(uint32_t binding, uint32_t id) override;
    void bind_texture_unit(uint32_t unit, uint32_t texture) override;
    void bind_storage_texture(uint32_t unit, uint32_t texture) override;
    void storage_barrier() override;

protected:
    bool failing(const char* op);
    uint32_t next_id = 1;

private:
    size_t taken = 0;
};

// The recording renderer with 3D surfaces, meshes, instance buffers and the 3D clears.
class RecordingRenderer3D : public RecordingRenderer {
public:
    std::map<uint32_t, RecordedMesh> meshes;
    std::map<uint32_t, RecordedInstanceBuffer> instance_buffers;
    std::vector<MeshDraw> mesh_draws;
    std::vector<detail::SkyDrawParams> sky_draws;
    // The largest sample count create_render_target_3d grants.
    int max_samples = 4;
    std::vector<int> warm_ups;  // sample counts given to warm_up_pipelines

    void shutdown() override;
    bool create_render_target_3d(int width, int height, int& samples, uint32_t& texture,
                                 uint32_t& framebuffer) override;

    bool create_mesh(const Vertex3D* vertices, uint64_t vertex_count, const uint32_t* indices,
                     uint64_t index_count, uint32_t& id) override;
    void destroy_mesh(uint32_t id) override;
    bool update_mesh_vertices(uint32_t id, const Vertex3D* vertices, uint64_t count) override;
    bool draw_mesh(uint32_t mesh, const detail::MeshDrawParams& params) override;
    bool create_instance_buffer(uint64_t capacity, uint32_t& id) override;
    bool update_instance_buffer(uint32_t id, const detail::InstanceGpu* records,
                                uint64_t count) override;
    void destroy_instance_buffer(uint32_t id) override;
    bool draw_mesh_instanced(uint32_t mesh, const detail::MeshDrawParams& params,
                             uint32_t instance_buffer, uint64_t instance_count) override;
    bool draw_sky(const detail::SkyDrawParams& params) override;
    bool clear_3d(float r, float g, float b, float a) override;
    bool clear_depth_3d() override;
    void warm_up_pipelines(int samples) override;
};

// While alive, the renderer factory hands out RecordingRenderers and `last` points at the one
// most recently created (owned by the display module).
class RecordingRendererScope {
public:
    // `with_3d` hands out RecordingRenderer3D instead.
    explicit RecordingRendererScope(bool with_3d = false);
    ~RecordingRendererScope();
    RecordingRendererScope(const RecordingRendererScope&) = delete;
    RecordingRendererScope& operator=(const RecordingRendererScope&) = delete;

    static RecordingRenderer* last;
    // `last` when it is a RecordingRenderer3D, else null.
    static RecordingRenderer3D* last_3d();
};

}  // namespace tv::test
