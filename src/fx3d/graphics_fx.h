// graphics_fx.h: user GPU programs, storage buffers and compute dispatch, ping-pong targets and
// the screen fade.
#pragma once

#include "core/resource.h"
#include "core/types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tv {

// One uniform of a program's uniform block, for backends that keep the block on the CPU.
struct ShaderUniform {
    std::string name;
    uint32_t offset = 0;
    uint32_t size = 0;
};

// A vertex-and-fragment or compute program of the active renderer. Failures are kept in the
// object's error text, never in the thread's last error. A program belongs to the display it
// was made on: after the display is shut down the shader is invalid and releases nothing.
class Shader {
public:
    Shader() = default;
    Shader(const std::string& vertex_source, const std::string& fragment_source);
    ~Shader();
    Shader(Shader&& other) noexcept;
    Shader& operator=(Shader&& other) noexcept;
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;

    bool load(const std::string& vertex_source, const std::string& fragment_source);
    bool load(const std::string& vertex_source, const std::string& fragment_source,
              const std::string& name);
    bool load(const std::string& vertex_source, const std::string& fragment_source,
              const std::vector<std::string>& sampler_names,
              const std::vector<ShaderUniform>& uniforms);
    // Reads both files by the paths as given, in binary mode.
    bool load_files(const std::string& vertex_path, const std::string& fragment_path,
                    const std::vector<std::string>& sampler_names,
                    const std::vector<ShaderUniform>& uniforms, const std::string& name);
    bool load_compute(const std::string& source);
    bool load_compute(const std::string& source, const std::string& name);
    bool load_compute(const std::string& source, const std::vector<ShaderUniform>& uniforms,
                      const std::string& name);
    bool load_compute_file(const std::string& path, const std::string& name);

    // Releases the program (when its display is still open) and clears the error text.
    void reset();
    bool is_valid() const;
    const std::string& error() const { return error_text; }

    bool use() const;
    // Back to the built-in 2D program; whichever shader it is called on.
    void stop() const;
    bool dispatch_compute(uint32_t groups_x, uint32_t groups_y, uint32_t groups_z) const;

    // These reach the renderer even for an invalid shader (as program 0, which names none).
    bool set_uniform(const char* name, int v) const;
    bool set_uniform(const char* name, float v) const;
    bool set_uniform(const char* name, float x, float y) const;
    bool set_uniform(const char* name, int x, int y) const;
    bool set_uniform(const char* name, float x, float y, float z) const;
    // Sixteen floats, column-major.
    bool set_uniform_mat4(const char* name, const float* m) const;

    // Binds the bitmap's texture (uploaded on demand; null unbinds) to the unit; with a name,
    // points that sampler uniform at the unit.
    bool set_texture(uint32_t unit, Bitmap* bitmap) const;
    bool set_texture(const char* name, uint32_t unit, Bitmap* bitmap) const;
    // Binds the bitmap's texture as it stands, not uploaded, as an image for load and store.
    bool set_storage_texture(uint32_t unit, Bitmap* bitmap) const;
    bool set_storage_texture(const char* name, uint32_t unit, Bitmap* bitmap) const;

    // Draws the whole bitmap into the rectangle of the current 2D target with this program.
    bool draw_textured_quad(Bitmap* bitmap, float x, float y, float w, float h) const;

    // The renderer's program id; 0 when invalid.
    uint32_t handle() const;

private:
    // The file names go with the texts, so compiler messages can name them.
    bool create(const std::string& vertex_text, const std::string& fragment_text,
                const std::string& name, const std::vector<std::string>& sampler_names,
                const std::vector<ShaderUniform>& uniforms,
                const std::string& vertex_file = std::string(),
                const std::string& fragment_file = std::string());
    bool create_compute(const std::string& source, const std::vector<ShaderUniform>& uniforms,
                        const std::string& name, const std::string& file);

    // The reason into the error text (unless an invalid shader's own reason is there); false.
    bool failed(const std::string& reason) const;
    // A display and a valid program, or false with the reason.
    bool usable(const char* failure) const;

    uint32_t id = 0;
    int generation = 0;  // display generation the program was made in
    // The use operations are const and still keep their failures here.
    mutable std::string error_text;
    mutable bool use_failure = false;  // the text is a use operation's, not a load's
};

// A GPU buffer that compute programs read and write. Belongs to the display it was made on.
class StorageBuffer {
public:
    StorageBuffer() = default;
    explicit StorageBuffer(uint64_t size);
    ~StorageBuffer();
    StorageBuffer(StorageBuffer&& other) noexcept;
    StorageBuffer& operator=(StorageBuffer&& other) noexcept;
    StorageBuffer(const StorageBuffer&) = delete;
    StorageBuffer& operator=(const StorageBuffer&) = delete;

    bool create(uint64_t size);
    void destroy();
    bool is_valid() const;
    // 0 while there is no buffer of the open display.
    uint64_t size_bytes() const;
    uint32_t handle() const;

    // Only ranges inside the capacity: size <= capacity and offset <= capacity - size.
    bool upload(const void* data, uint64_t size, uint64_t offset = 0);
    bool readback(void* destination, uint64_t size, uint64_t offset = 0) const;
    bool bind(uint32_t binding) const;

private:
    uint32_t id = 0;
    uint64_t capacity = 0;
    int generation = 0;
};

// Orders storage writes of earlier dispatches before what follows.
void compute_barrier();
// Enough groups of the local size to cover the totals (a remainder gets its own group); false
// for a local size of 0 or group counts past the driver's limit.
bool dispatch_compute_for(const Shader& shader, uint32_t total_x, uint32_t total_y,
                          uint32_t total_z, uint32_t local_x, uint32_t local_y, uint32_t local_z);

// Two render targets that post-processing passes alternate between. Owns both.
class PingPongBuffer {
public:
    PingPongBuffer() = default;
    ~PingPongBuffer();
    PingPongBuffer(PingPongBuffer&& other) noexcept;
    PingPongBuffer& operator=(PingPongBuffer&& other) noexcept;
    PingPongBuffer(const PingPongBuffer&) = delete;
    PingPongBuffer& operator=(const PingPongBuffer&) = delete;

    void initialise(int w, int h);
    void shutdown();
    bool valid() const;
    // The target of the pass that starts, reading first_source; the two targets in turn.
    Bitmap* begin(Bitmap* first_source);
    Bitmap* source() const { return source_bitmap; }
    Bitmap* target() const { return target_bitmap; }
    // The pass's output becomes the source of the next.
    Bitmap* advance();

private:
    void release_targets();

    Bitmap* targets[2] = {nullptr, nullptr};
    Bitmap* source_bitmap = nullptr;
    Bitmap* target_bitmap = nullptr;
    int width = 0;
    int height = 0;
    int index = 0;
    int generation = 0;  // display generation the targets were made in
};

// A colour laid over the whole current destination; alpha 0 draws nothing.
class ScreenFade {
public:
    void set_colour(Colour colour) { overlay = colour; }
    Colour colour() const { return overlay; }
    void apply() const;

private:
    Colour overlay{0, 0, 0, 0};
};

namespace detail {
// One textured rectangle into the 2D batch, drawn with whichever program is current.
void submit_fullscreen_quad(int x, int y, int w, int h, uint32_t texture, bool flip_v,
                            bool premultiplied);

// Frees a render-target bitmap the library owns. One from an earlier display has lost its GPU
// objects with that display: only the memory goes, nothing reaches the renderer.
void destroy_owned_target(Bitmap* b, int generation);
}  // namespace detail

}  // namespace tv
