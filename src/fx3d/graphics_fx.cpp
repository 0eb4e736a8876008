// graphics_fx.cpp: user programs: loading from text and files, uniforms, textures, the
// textured quad, and the full-screen quad the effects draw with.
#include "fx3d/graphics_fx.h"

#include "core/display_internal.h"
#include "core/file_io.h"
#include "core/draw_internal.h"
#include "core/error.h"
#include "core/error_internal.h"
#include "core/gl2d.h"
#include "core/renderer.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <utility>

namespace tv {
namespace {

constexpr const char* no_renderer = "No active renderer is available for shader creation.";
constexpr const char* no_renderer_compute =
    "No active renderer is available for compute shader creation.";

// Sets only the kind, text and name; create() and create_compute() add the file names, samplers
// and uniform layouts afterwards.
detail::ShaderSource glsl_source(const std::string& text, const std::string& name) {
    detail::ShaderSource s;
    s.kind = 0;
    s.text = text;
    s.name = name;
    return s;
}

// Keeps the caller's order, one layout per uniform; an empty list gives an empty result.
std::vector<detail::ShaderUniformLayout> to_layouts(const std::vector<ShaderUniform>& uniforms) {
    std::vector<detail::ShaderUniformLayout> out;
    out.reserve(uniforms.size());
    for (const ShaderUniform& u : uniforms) out.push_back({u.name, u.offset, u.size});
    return out;
}

// The whole file, bytes unchanged; false when it cannot be opened (or is not a regular file:
// a FIFO would block the caller).
bool read_whole_file(const std::string& path, std::string& text) {
    std::vector<uint8_t> bytes;
    std::string reason;
    // The path is taken as UTF-8 and the read is given max_stream_bytes as its bound. The detailed
    // reason is dropped, since the callers word their own message around the path.
    if (!detail::read_input_file(std::filesystem::u8path(path), detail::max_stream_bytes, bytes,
                                 reason))
        return false;
    // Assigned only after a successful read. Empty contents still count as success here, so the
    // callers test for empty text themselves.
    text.assign(bytes.begin(), bytes.end());
    return true;
}

}  // namespace

// The load's result cannot be returned from here; ask is_valid() and error() afterwards.
Shader::Shader(const std::string& vertex_source, const std::string& fragment_source) {
    load(vertex_source, fragment_source);
}

Shader::~Shader() { reset(); }

// The program changes owner: with its id zeroed, the moved-from shader's destructor has nothing to
// release. Its generation may stay, because handle() gives 0 for id 0 whatever the generation is.
Shader::Shader(Shader&& other) noexcept
    : id(other.id), generation(other.generation), error_text(std::move(other.error_text)),
      use_failure(other.use_failure) {
    other.id = 0;
    // A moved-from string has unspecified contents, so it is emptied explicitly; error() on the
    // old object then reads as no error.
    other.error_text.clear();
    other.use_failure = false;
}

Shader& Shader::operator=(Shader&& other) noexcept {
    // Without this test, moving a shader onto itself would destroy its own program in reset().
    if (this == &other) return *this;
    // The program held so far has to be released before its id is overwritten, or nothing would
    // name it any more.
    reset();
    id = other.id;
    generation = other.generation;
    error_text = std::move(other.error_text);
    use_failure = other.use_failure;
    other.id = 0;
    other.error_text.clear();
    other.use_failure = false;
    return *this;
}

// The gate the other methods go through instead of reading id directly. A program with id 5 made
// in display generation 1 gives 5 while that generation is current, and 0 once the current one is
// 2, even though id still holds 5.
uint32_t Shader::handle() const { return generation == detail::display_generation() ? id : 0; }

bool Shader::is_valid() const { return handle() != 0; }

void Shader::reset() {
    // A program of an earlier display went with it; its id may name another program now.
    if (const uint32_t live = handle()) {
        if (detail::Renderer* r = detail::active_renderer()) r->destroy_shader(live);
    }
    // Cleared even when nothing was released, so an id from an earlier display is forgotten too.
    // With use_failure false, the next text stored by a load counts as the load's own reason.
    id = 0;
    error_text.clear();
    use_failure = false;
}

// Expects reset() to have run: id and error_text are handed to the renderer to fill, and a program
// still held in id would be lost without being released.
bool Shader::create(const std::string& vertex_text, const std::string& fragment_text,
                    const std::string& name, const std::vector<std::string>& sampler_names,
                    const std::vector<ShaderUniform>& uniforms, const std::string& vertex_file,
                    const std::string& fragment_file) {
    detail::Renderer* r = detail::active_renderer();
    // use_failure is still false here, so this text counts as a load failure and later attempts to
    // use the shader do not replace it.
    if (!r) {
        error_text = no_renderer;
        return false;
    }
    detail::ShaderSource vertex = glsl_source(vertex_text, name);
    detail::ShaderSource fragment = glsl_source(fragment_text, name);
    // Only load_files() has file names to give; for programs loaded from text both stay empty.
    vertex.file = vertex_file;
    fragment.file = fragment_file;
    // Sampler names and uniform layouts travel with the fragment source alone; the vertex source
    // carries just its text, name and file.
    fragment.samplers = sampler_names;
    fragment.uniforms = to_layouts(uniforms);
    // Ties the new id to the open display. If this were left at an older value, handle() would
    // report 0 for a program that had just been created.
    generation = detail::display_generation();
    return r->create_shader(vertex, fragment, id, error_text);
}

bool Shader::load(const std::string& vertex_source, const std::string& fragment_source) {
    return load(vertex_source, fragment_source, std::string());
}

bool Shader::load(const std::string& vertex_source, const std::string& fragment_source,
                  const std::string& name) {
    // The old program goes first, so a failed load leaves the shader invalid rather than still
    // running its previous program.
    reset();
    return create(vertex_source, fragment_source, name, {}, {});
}

bool Shader::load(const std::string& vertex_source, const std::string& fragment_source,
                  const std::vector<std::string>& sampler_names,
                  const std::vector<ShaderUniform>& uniforms) {
    reset();
    return create(vertex_source, fragment_source, std::string(), sampler_names, uniforms);
}

// Both files are read before either is tested for being empty, so with an empty vertex file and an
// unreadable fragment file the error names the fragment file.
bool Shader::load_files(const std::string& vertex_path, const std::string& fragment_path,
                        const std::vector<std::string>& sampler_names,
                        const std::vector<ShaderUniform>& uniforms, const std::string& name) {
    reset();
    std::string vertex_text, fragment_text;
    if (!read_whole_file(vertex_path, vertex_text)) {
        error_text = "Unable to open vertex shader file: " + vertex_path;
        return false;
    }
    if (!read_whole_file(fragment_path, fragment_text)) {
        error_text = "Unable to open fragment shader file: " + fragment_path;
        return false;
    }
    if (vertex_text.empty()) {
        error_text = "Vertex shader file is empty: " + vertex_path;
        return false;
    }
    if (fragment_text.empty()) {
        error_text = "Fragment shader file is empty: " + fragment_path;
        return false;
    }
    return create(vertex_text, fragment_text, name, sampler_names, uniforms, vertex_path,
                  fragment_path);
}

bool Shader::load_compute(const std::string& source) { return load_compute(source, std::string()); }

bool Shader::load_compute(const std::string& source, const std::string& name) {
    return load_compute(source, {}, name);
}

bool Shader::load_compute(const std::string& source, const std::vector<ShaderUniform>& uniforms,
                          const std::string& name) {
    reset();
    return create_compute(source, uniforms, name, std::string());
}

// The compute counterpart of create(), with the same need for a reset() beforehand; it takes no
// sampler names.
bool Shader::create_compute(const std::string& source, const std::vector<ShaderUniform>& uniforms,
                            const std::string& name, const std::string& file) {
    detail::Renderer* r = detail::active_renderer();
    if (!r) {
        error_text = no_renderer_compute;
        return false;
    }
    detail::ShaderSource s = glsl_source(source, name);
    s.uniforms = to_layouts(uniforms);
    s.file = file;
    generation = detail::display_generation();
    return r->create_compute_shader(s, id, error_text);
}

bool Shader::load_compute_file(const std::string& path, const std::string& name) {
    reset();
    std::string text;
    if (!read_whole_file(path, text)) {
        error_text = "Unable to open compute shader file: " + path;
        return false;
    }
    if (text.empty()) {
        error_text = "Compute shader file is empty: " + path;
        return false;
    }
    return create_compute(text, {}, name, path);
}

namespace {

// Keeps the calling thread's last error as it was when a shader operation began: whatever the
// operation's callees leave there is handed to the shader's own text instead.
class KeptLastError {
public:
    // The old text is copied before it is cleared. Clearing matters for reason(): an error left
    // from before the operation would otherwise be taken for the callee's.
    KeptLastError() : saved(last_error()) { clear_error(); }
    // Runs on every way out of the scope, but after the return expression is evaluated, so a
    // return that calls reason() still sees the callee's text.
    ~KeptLastError() { detail::set_error(saved); }
    KeptLastError(const KeptLastError&) = delete;
    KeptLastError& operator=(const KeptLastError&) = delete;
    // What a callee gave as its reason, or the fallback.
    std::string reason(const std::string& fallback) const {
        return last_error().empty() ? fallback : last_error();
    }

private:
    std::string saved;
};

}  // namespace

bool Shader::failed(const std::string& reason) const {
    // An invalid shader keeps the reason its load failed over any later failure of its use.
    const bool load_failure = handle() == 0 && !error_text.empty() && !use_failure;
    // After a failed load, a later use() leaves the compiler's or file's message in place. A
    // default-constructed shader has no text yet, so it takes the use reason, and the next use
    // failure may replace that one.
    if (!load_failure) {
        error_text = reason;
        use_failure = true;
    }
    return false;
}

// The display is tested first, because without one handle() may be 0 merely for that reason. A
// true result also means active_renderer() was not null, which the callers rely on when they use
// it unchecked.
bool Shader::usable(const char* failure) const {
    if (!detail::active_renderer())
        return failed(std::string(failure) + ": " + detail::no_display_reason);
    if (handle() != 0) return true;
    return failed(std::string(failure) + ": the shader is not a valid program");
}

// Success does not clear error_text: the text of an earlier failure stays until the next load or
// reset, so go by the result and not by error().
bool Shader::use() const {
    KeptLastError kept;
    const char* failure = "Unable to draw with the shader";
    if (!usable(failure)) return false;
    if (detail::active_renderer()->use_shader(handle())) return true;
    return failed(kept.reason(std::string(failure) + ": the graphics backend refused the program"));
}

void Shader::stop() const {
    if (detail::Renderer* r = detail::active_renderer()) r->stop_shader();
}

bool Shader::dispatch_compute(uint32_t groups_x, uint32_t groups_y, uint32_t groups_z) const {
    KeptLastError kept;
    const char* failure = "Unable to dispatch the compute program";
    detail::Renderer* r = detail::active_renderer();
    if (!r) return failed(std::string(failure) + ": " + detail::no_display_reason);
    // The id is not checked here: an invalid shader reaches the renderer as program 0, which
    // names none.
    if (r->dispatch_compute(handle(), groups_x, groups_y, groups_z)) return true;
    // Asked only after the renderer has refused. With a valid program and no reason from the
    // callee, 8 by 8 by 1 groups give "Unable to dispatch the compute program of 8 x 8 x 1 groups
    // on the graphics backend".
    if (handle() == 0) return failed(std::string(failure) + ": the shader is not a valid program");
    return failed(kept.reason(std::string(failure) + " of " + std::to_string(groups_x) + " x " +
                              std::to_string(groups_y) + " x " + std::to_string(groups_z) +
                              " groups on the graphics backend"));
}

// The setters report by their result only: a uniform the compiler dropped is no failure worth
// the shader's error text, and an invalid shader keeps the reason it is invalid.
bool Shader::set_uniform(const char* name, int v) const {
    KeptLastError kept;
    detail::Renderer* r = detail::active_renderer();
    return r && r->set_shader_int(handle(), name, v);
}

bool Shader::set_uniform(const char* name, float v) const {
    KeptLastError kept;
    detail::Renderer* r = detail::active_renderer();
    return r && r->set_shader_float(handle(), name, v);
}

bool Shader::set_uniform(const char* name, float x, float y) const {
    KeptLastError kept;
    detail::Renderer* r = detail::active_renderer();
    return r && r->set_shader_float2(handle(), name, x, y);
}

bool Shader::set_uniform(const char* name, int x, int y) const {
    KeptLastError kept;
    detail::Renderer* r = detail::active_renderer();
    return r && r->set_shader_int2(handle(), name, x, y);
}

bool Shader::set_uniform(const char* name, float x, float y, float z) const {
    KeptLastError kept;
    detail::Renderer* r = detail::active_renderer();
    return r && r->set_shader_float3(handle(), name, x, y, z);
}

// The length is not passed on or checked, so m must point at sixteen readable floats.
bool Shader::set_uniform_mat4(const char* name, const float* m) const {
    KeptLastError kept;
    detail::Renderer* r = detail::active_renderer();
    return r && r->set_shader_mat4(handle(), name, m);
}

bool Shader::set_texture(uint32_t unit, Bitmap* bitmap) const {
    KeptLastError kept;
    const char* failure = "Unable to bind the shader's texture";
    if (!usable(failure)) return false;
    // The program is made current before the texture is bound, and it remains current on return;
    // nothing here calls stop_shader().
    if (!detail::active_renderer()->use_shader(handle()))
        return failed(
            kept.reason(std::string(failure) + ": the graphics backend refused the program"));
    if (bind_texture(unit, bitmap)) return true;
    return failed(kept.reason(std::string(failure) + " to unit " + std::to_string(unit)));
}

// With a null or empty name this is just the binding. If only the uniform fails, the result is
// false while the texture stays bound, and error_text gets no new reason.
bool Shader::set_texture(const char* name, uint32_t unit, Bitmap* bitmap) const {
    if (!set_texture(unit, bitmap)) return false;
    if (!name || !*name) return true;
    return set_uniform(name, static_cast<int>(unit));
}

bool Shader::set_storage_texture(uint32_t unit, Bitmap* bitmap) const {
    KeptLastError kept;
    const char* failure = "Unable to bind the shader's storage texture";
    if (!usable(failure)) return false;
    detail::Renderer* r = detail::active_renderer();
    if (!r->use_shader(handle()))
        return failed(
            kept.reason(std::string(failure) + ": the graphics backend refused the program"));
    // A bitmap that has no texture yet passes 0, the same as a null bitmap. The call's outcome is
    // not examined, so true means that the program was accepted and the binding was issued.
    r->bind_storage_texture(unit, bitmap ? bitmap->texture : 0);
    return true;
}

bool Shader::set_storage_texture(const char* name, uint32_t unit, Bitmap* bitmap) const {
    if (!set_storage_texture(unit, bitmap)) return false;
    if (!name || !*name) return true;
    return set_uniform(name, static_cast<int>(unit));
}

bool Shader::draw_textured_quad(Bitmap* bitmap, float x, float y, float w, float h) const {
    KeptLastError kept;
    const char* failure = "Unable to draw with the shader";
    if (!usable(failure)) return false;
    // Written as !(w > 0) rather than w <= 0 so that a NaN size is refused as well, since every
    // comparison with NaN is false.
    if (!bitmap || !(w > 0) || !(h > 0))
        return failed(std::string(failure) + ": " +
                      (bitmap ? "the rectangle is empty" : "no bitmap was given"));
    // Has to come before the bitmap's coordinates and texture id are read below, as the upload is
    // what provides the texture.
    if (!upload_bitmap(bitmap))
        return failed(kept.reason(std::string(failure) + ": the bitmap could not be uploaded"));
    detail::Renderer* r = detail::active_renderer();
    const uint32_t live = handle();
    // A user program's colour is straight, whatever the draw before it blended.
    r->set_premultiplied_alpha(false);
    if (!r->begin_shader_2d(live, screen_width(), screen_height()))
        return failed(
            kept.reason(std::string(failure) + ": the graphics backend refused the program"));
    // Texture rows as the bitmap stores them: only OpenGL render targets are bottom-up.
    const detail::UvRect uv = detail::bitmap_uv(bitmap);
    // The corners go round the rectangle, as a fan needs: triangles 0-1-2 and 0-2-3. For x 10, y
    // 20, w 100, h 50 they are (10, 20), (110, 20), (110, 70) and (10, 70). White vertices leave
    // the texture's colour unchanged in a program that multiplies by them.
    const detail::Vertex2D v[4] = {
        {x, y, uv.u0, uv.v0, 1, 1, 1, 1},
        {x + w, y, uv.u1, uv.v0, 1, 1, 1, 1},
        {x + w, y + h, uv.u1, uv.v1, 1, 1, 1, 1},
        {x, y + h, uv.u0, uv.v1, 1, 1, 1, 1},
    };
    r->submit_2d(detail::PrimitiveType::TriangleFan, v, 4, bitmap->texture);
    // Returns to the built-in 2D program, so later 2D draws do not run through this one.
    r->stop_shader();
    return true;
}

namespace detail {

void submit_fullscreen_quad(int x, int y, int w, int h, uint32_t texture, bool flip_v,
                            bool premultiplied) {
    const float x0 = static_cast<float>(x), y0 = static_cast<float>(y);
    // Added in 64 bits because the int sum could overflow: x 2147483647 with w 1 gives 2147483648
    // here.
    const float x1 = static_cast<float>(int64_t{x} + w), y1 = static_cast<float>(int64_t{y} + h);
    // Flipped, the edge at y samples v 1 and the edge at y + h samples v 0. The coordinates span 0
    // to 1, so the whole texture is drawn whatever part of it a bitmap uses.
    const float top = flip_v ? 1.0f : 0.0f, bottom = flip_v ? 0.0f : 1.0f;
    const Vertex2D v[4] = {
        {x0, y0, 0, top, 1, 1, 1, 1},
        {x1, y0, 1, top, 1, 1, 1, 1},
        {x1, y1, 1, bottom, 1, 1, 1, 1},
        {x0, y1, 0, bottom, 1, 1, 1, 1},
    };
    // Set on each call, before the vertices are submitted, so the blending does not depend on the
    // previous draw.
    if (Renderer* r = active_renderer()) r->set_premultiplied_alpha(premultiplied);
    // Legacy code 6 is a triangle fan.
    gl2d_submit(6u, v, 4, texture);
}

// The pointer is taken by value, so the caller must null its own copy afterwards. The generation
// must be the one recorded when the target was made.
void destroy_owned_target(Bitmap* b, int generation) {
    if (!b) return;
    if (generation != display_generation()) {
        // The ids may name objects of the renderer open now.
        b->texture = 0;
        b->framebuffer = 0;
    }
    // Reached in both cases: a current target goes with its GPU objects, an older one with ids
    // already zeroed.
    destroy_bitmap(b);
}

}  // namespace detail
}  // namespace tv
