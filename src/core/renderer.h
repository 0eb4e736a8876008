// renderer.h: the one interface through which the library reaches the GPU, and its records.
#pragma once

#include "core/types.h"

#include <SDL.h>

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <type_traits>
#include <vector>

namespace tv {

struct Vertex3D;

namespace detail {

struct MeshDrawParams;
struct SkyDrawParams;
struct InstanceGpu;
class VulkanContext;

// One vertex of the 2D batch, in pixels of the current 2D projection.
struct Vertex2D {
    float x = 0, y = 0;
    float u = 0, v = 0;
    float r = 1, g = 1, b = 1, a = 1;
};
static_assert(sizeof(Vertex2D) == 32, "Vertex2D is eight floats");

enum class PrimitiveType : int {
    Points = 0,
    Lines = 1,
    LineLoop = 2,
    Triangles = 3,
    TriangleFan = 4,
};

struct ClipRect2D {
    bool enabled = false;
    float x = 0, y = 0, width = 0, height = 0;
};

// 1 is linear; every other value (the library writes 0) is nearest.
enum class TextureFilter : int {
    Nearest = 0,
    Linear = 1,
};

struct TextureDesc {
    int width = 0, height = 0;
    TextureFilter filter = TextureFilter::Nearest;
    bool render_target = false;
    float anisotropy = 1.0f;
    bool mipmaps = false;
};

enum class CompressedFormat : int {
    BC1 = 0,
    BC3 = 1,
    BC7 = 2,
};

// Levels back to back, largest first. `data_size` is the byte count at the data pointer; a
// request whose levels need more is refused before anything is read.
struct CompressedTextureDesc {
    int width = 0, height = 0;
    CompressedFormat format = CompressedFormat::BC1;
    int levels = 1;
    TextureFilter filter = TextureFilter::Nearest;
    float anisotropy = 1.0f;
    uint64_t data_size = 0;
};

// RGBA8 texels level by level, all layers of a level together; `data_size` as above.
struct TextureArrayDesc {
    int width = 0, height = 0, layers = 0, levels = 0;
    uint64_t data_size = 0;
};

enum class ShaderStage : int {
    Vertex = 0,
    Fragment = 1,
    Compute = 2,
};

struct ShaderUniformLayout {
    std::string name;
    uint32_t offset = 0;
    uint32_t size = 0;
};

struct ShaderSource {
    int kind = 0;  // 0 GLSL text, 1 SPIR-V words
    std::string text;
    std::vector<uint32_t> words;
    std::string name;
    std::vector<std::string> samplers;
    std::vector<ShaderUniformLayout> uniforms;
    std::string file;  // the file the text was read from; empty for text given in memory
};

// The abstract renderer. The order of the operations is fixed: backends are laid out against it.
// Operations with a body here are optional; see renderer_overrides() below.
class Renderer {
public:
    virtual ~Renderer() = default;

    // Window, frame and context.
    virtual void configure_window() = 0;
    virtual uint32_t window_flags() const = 0;
    virtual bool initialise(SDL_Window* window, std::string& error) = 0;
    virtual void shutdown() = 0;
    virtual bool resize(int width, int height, std::string& error) = 0;
    virtual bool set_vsync(bool on) = 0;
    virtual bool vsync_active() const { return false; }
    virtual void present() = 0;
    virtual void wait_idle() {}
    virtual bool begin_frame(std::string& error) = 0;
    virtual bool end_frame(std::string& error) = 0;
    virtual void* native_context() const = 0;
    // Whether the device drawing is a software rasteriser (llvmpipe, lavapipe), asked once
    // after initialise for the process-wide workarounds such a device needs.
    virtual bool software_device() const { return false; }
    virtual VulkanContext* vulkan_context() { return nullptr; }
    virtual bool gui_backend_init() { return false; }
    virtual void gui_backend_new_frame() {}
    virtual void gui_backend_render() {}
    virtual void gui_backend_shutdown() {}

    // Textures and render targets.
    virtual bool create_texture(const TextureDesc& desc, uint32_t& id) = 0;
    virtual bool upload_texture(uint32_t id, int width, int height, const uint8_t* rgba) = 0;
    virtual bool supports_compressed_format(CompressedFormat) const { return false; }
    virtual bool create_texture_compressed(const CompressedTextureDesc&, const uint8_t*,
                                           uint32_t& id) {
        id = 0;
        return false;
    }
    virtual bool download_texture(uint32_t id, int width, int height, uint8_t* rgba) = 0;
    virtual void destroy_texture(uint32_t id) = 0;
    virtual int max_texture_array_layers() const { return 0; }
    virtual int max_texture_size() const { return 16384; }
    virtual bool create_texture_array(const TextureArrayDesc&, const uint8_t*, uint32_t&) {
        return false;
    }
    virtual void destroy_texture_array(uint32_t) {}
    virtual bool create_render_target(int width, int height, uint32_t& texture,
                                      uint32_t& framebuffer) = 0;
    virtual void destroy_render_target(uint32_t texture, uint32_t framebuffer) = 0;
    virtual bool begin_render_target(uint32_t framebuffer, int width, int height,
                                     std::string& error) = 0;
    virtual bool end_render_target(std::string& error) = 0;
    virtual bool download_render_target(uint32_t framebuffer, int width, int height,
                                        uint8_t* rgba) = 0;
    virtual bool create_render_target_3d(int, int, int&, uint32_t&, uint32_t&) { return false; }

    // Meshes and 3D drawing.
    virtual bool create_mesh(const Vertex3D*, uint64_t, const uint32_t*, uint64_t, uint32_t&) {
        return false;
    }
    virtual void destroy_mesh(uint32_t) {}
    virtual bool update_mesh_vertices(uint32_t, const Vertex3D*, uint64_t) { return false; }
    virtual bool draw_mesh(uint32_t, const MeshDrawParams&) { return false; }
    virtual bool create_instance_buffer(uint64_t, uint32_t&) { return false; }
    virtual bool update_instance_buffer(uint32_t, const InstanceGpu*, uint64_t) { return false; }
    virtual void destroy_instance_buffer(uint32_t) {}
    virtual bool draw_mesh_instanced(uint32_t, const MeshDrawParams&, uint32_t, uint64_t) {
        return false;
    }
    virtual bool draw_sky(const SkyDrawParams&) { return false; }
    virtual bool clear_3d(float, float, float, float) { return false; }
    virtual bool clear_depth_3d() { return false; }
    virtual void warm_up_pipelines(int) {}
    virtual uint64_t pipelines_created() const { return 0; }
    virtual bool supports_parallel_recording() const { return false; }

    // Shaders and compute.
    virtual bool create_shader(const ShaderSource& vertex, const ShaderSource& fragment,
                               uint32_t& id, std::string& error) = 0;
    virtual bool create_compute_shader(const ShaderSource& source, uint32_t& id,
                                       std::string& error) = 0;
    virtual bool create_shader_module(ShaderStage stage, const ShaderSource& source, uint32_t& id,
                                      std::string& error) = 0;
    virtual void destroy_shader(uint32_t id) = 0;
    virtual bool use_shader(uint32_t id) = 0;
    virtual void stop_shader() = 0;
    virtual bool dispatch_compute(uint32_t shader, uint32_t groups_x, uint32_t groups_y,
                                  uint32_t groups_z) = 0;
    virtual bool set_shader_int(uint32_t shader, const char* name, int v) = 0;
    virtual bool set_shader_float(uint32_t shader, const char* name, float v) = 0;
    virtual bool set_shader_float2(uint32_t shader, const char* name, float x, float y) = 0;
    virtual bool set_shader_int2(uint32_t shader, const char* name, int x, int y) = 0;
    virtual bool set_shader_float3(uint32_t shader, const char* name, float x, float y,
                                   float z) = 0;
    virtual bool set_shader_mat4(uint32_t shader, const char* name, const float* m) = 0;

    // 2D batch.
    virtual bool initialise_2d() = 0;
    virtual void shutdown_2d() = 0;
    virtual bool begin_2d(int width, int height) = 0;
    virtual bool begin_shader_2d(uint32_t shader, int width, int height) = 0;
    virtual void set_premultiplied_alpha(bool on) = 0;
    virtual void set_blend_mode(BlendMode mode) = 0;
    virtual bool clear_frame(float r, float g, float b, float a) = 0;
    virtual void submit_2d(PrimitiveType type, const Vertex2D* vertices, int count,
                           uint32_t texture) = 0;
    virtual void flush_2d() {}
    virtual void set_clip_rect_2d(const ClipRect2D&) {}

    // Storage buffers and compute binding.
    virtual bool create_storage_buffer(uint64_t size, uint32_t& id) = 0;
    virtual void destroy_storage_buffer(uint32_t id) = 0;
    // Writes `size` bytes at `offset`, growing the buffer (keeping its contents) when it ends
    // short of offset + size; a buffer never shrinks. With `keep` and no data, nothing changes.
    virtual bool upload_storage_buffer(uint32_t id, uint64_t offset, uint64_t size,
                                       const void* data, bool keep) = 0;
    virtual bool readback_storage_buffer(uint32_t id, uint64_t offset, uint64_t size,
                                         void* out) = 0;
    virtual void bind_storage_buffer(uint32_t binding, uint32_t id) = 0;
    virtual void bind_texture_unit(uint32_t unit, uint32_t texture) = 0;
    virtual void bind_storage_texture(uint32_t unit, uint32_t texture) = 0;
    virtual void storage_barrier() = 0;
};

// The optional operations: those with a body in Renderer. The one list the rest of the
// library consults to know whether a backend supports a feature.
#define TV_RENDERER_OPTIONAL_OPS(X)                                                                \
    X(vsync_active)                                                                                \
    X(software_device)                                                                             \
    X(wait_idle)                                                                                   \
    X(vulkan_context)                                                                              \
    X(gui_backend_init)                                                                            \
    X(gui_backend_new_frame)                                                                       \
    X(gui_backend_render)                                                                          \
    X(gui_backend_shutdown)                                                                        \
    X(supports_compressed_format)                                                                  \
    X(create_texture_compressed)                                                                   \
    X(max_texture_array_layers)                                                                    \
    X(max_texture_size)                                                                            \
    X(create_texture_array)                                                                        \
    X(destroy_texture_array)                                                                       \
    X(create_render_target_3d)                                                                     \
    X(create_mesh)                                                                                 \
    X(destroy_mesh)                                                                                \
    X(update_mesh_vertices)                                                                        \
    X(draw_mesh)                                                                                   \
    X(create_instance_buffer)                                                                      \
    X(update_instance_buffer)                                                                      \
    X(destroy_instance_buffer)                                                                     \
    X(draw_mesh_instanced)                                                                         \
    X(draw_sky)                                                                                    \
    X(clear_3d)                                                                                    \
    X(clear_depth_3d)                                                                              \
    X(warm_up_pipelines)                                                                           \
    X(pipelines_created)                                                                           \
    X(supports_parallel_recording)                                                                 \
    X(flush_2d)                                                                                    \
    X(set_clip_rect_2d)

enum class RendererOp : int {
#define TV_RENDERER_OP_ENUM(name) name,
    TV_RENDERER_OPTIONAL_OPS(TV_RENDERER_OP_ENUM)
#undef TV_RENDERER_OP_ENUM
        count
};

using RendererOpSet = std::bitset<static_cast<size_t>(RendererOp::count)>;

// Which optional operations the class T overrides, found from the types alone: &T::op names
// Renderer's member unless T (or a class between) declares its own.
template <class T> RendererOpSet overridden_renderer_ops() {
    static_assert(std::is_base_of_v<Renderer, T>, "T must derive from Renderer");
    RendererOpSet ops;
#define TV_RENDERER_OP_TEST(name)                                                                  \
    ops.set(static_cast<size_t>(RendererOp::name),                                                 \
            !std::is_same_v<decltype(&T::name), decltype(&Renderer::name)>);
    TV_RENDERER_OPTIONAL_OPS(TV_RENDERER_OP_TEST)
#undef TV_RENDERER_OP_TEST
    return ops;
}

void register_renderer_ops(std::type_index type, const RendererOpSet& ops);

// Constructs a renderer of class T and records which optional operations it overrides.
// Every backend factory builds its object through this.
template <class T, class... Args> std::unique_ptr<Renderer> make_renderer(Args&&... args) {
    register_renderer_ops(std::type_index(typeid(T)), overridden_renderer_ops<T>());
    return std::unique_ptr<Renderer>(new T(std::forward<Args>(args)...));
}

// True when the object's class overrides the optional operation; false for a null renderer or
// one not built through make_renderer.
bool renderer_overrides(const Renderer* renderer, RendererOp op);

const char* renderer_op_name(RendererOp op);

// The factory: OpenGL, Vulkan or Direct3D 12; null for any other value.
std::unique_ptr<Renderer> create_renderer(GraphicsBackend backend);

std::unique_ptr<Renderer> create_gl_renderer();
std::unique_ptr<Renderer> create_vulkan_renderer();
std::unique_ptr<Renderer> create_d3d12_renderer();

// Test seam: while set, create_renderer hands out what this returns instead.
using RendererFactory = std::function<std::unique_ptr<Renderer>(GraphicsBackend)>;
void set_renderer_factory_override(RendererFactory factory);

}  // namespace detail
}  // namespace tv
