// recording_renderer.cpp: the in-memory test renderer.
#include "support/recording_renderer.h"

#include <algorithm>
#include <cstring>

namespace tv::test {

using detail::PrimitiveType;
using detail::Vertex2D;

// Stands in for a graphics backend by keeping resources in maps and storing draws as records,
// without rasterising them; texture pixels change only through uploads and clear_frame(). A test
// creates a RecordingRendererScope before the library makes its renderer, then reads the logs and
// maps through `last`. Operations that can be made to fail look their name up in `fail`, mostly
// through failing(), which also logs the call. Textures, framebuffers, shaders, buffers and meshes
// take ids from one counter, and the state set by the bind and set calls is copied into later
// submissions.
RecordingRenderer* RecordingRendererScope::last = nullptr;

RecordingRendererScope::RecordingRendererScope(bool with_3d) {
    last = nullptr;
    // The flag is captured by value because the factory runs after this constructor has returned.
    // The requested backend is ignored.
    detail::set_renderer_factory_override([with_3d](GraphicsBackend) {
        auto r = with_3d ? detail::make_renderer<RecordingRenderer3D>()
                         : detail::make_renderer<RecordingRenderer>();
        // Taken before ownership leaves with the return, so `last` only observes the renderer and
        // must not be used once its owner has destroyed it.
        last = static_cast<RecordingRenderer*>(r.get());
        return r;
    });
}

RecordingRenderer3D* RecordingRendererScope::last_3d() {
    return dynamic_cast<RecordingRenderer3D*>(last);
}

RecordingRendererScope::~RecordingRendererScope() {
    // Takes the factory away first, so no later renderer can set `last` again. A renderer already
    // handed out stays with its owner.
    detail::set_renderer_factory_override(nullptr);
    last = nullptr;
}

bool RecordingRenderer::failing(const char* op) {
    // Logged before the check, so a call that is made to fail still shows up in `calls` and in
    // count_calls().
    calls.emplace_back(op);
    return fail.count(op) != 0;
}

int RecordingRenderer::count_calls(const std::string& name) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

std::vector<Submission> RecordingRenderer::take_submissions() {
    // Copies only the tail: with 5 stored and `taken` at 3 it returns the last 2, and the next
    // call returns none until more arrive. `submissions` itself keeps everything, and `taken` must
    // not exceed its size.
    std::vector<Submission> out(submissions.begin() + static_cast<long>(taken), submissions.end());
    taken = submissions.size();
    return out;
}

void RecordingRenderer::configure_window() { calls.emplace_back("configure_window"); }
uint32_t RecordingRenderer::window_flags() const { return SDL_WINDOW_RESIZABLE; }

bool RecordingRenderer::initialise(SDL_Window* w, std::string& error) {
    if (failing("initialise")) {
        error = "Recording renderer initialise failed";
        return false;
    }
    window = w;
    initialised = true;
    return true;
}

// Drops the resources but keeps the logs, the back buffer and next_id. A test can thus inspect the
// calls after shutdown, and ids from before it are not handed out again.
void RecordingRenderer::shutdown() {
    calls.emplace_back("shutdown");
    textures.clear();
    framebuffers.clear();
    target_stack.clear();
    storage_buffers.clear();
    shaders.clear();
    texture_units.clear();
    initialised = false;
}

bool RecordingRenderer::resize(int width, int height, std::string& error) {
    if (failing("resize")) {
        error = "Recording renderer resize failed";
        return false;
    }
    // Negative sizes become 0, which leaves an empty buffer. The assign below also wipes the old
    // pixels to zero, even when the size is unchanged.
    back_buffer.width = std::max(0, width);
    back_buffer.height = std::max(0, height);
    back_buffer.rgba.assign(static_cast<size_t>(back_buffer.width) * back_buffer.height * 4, 0);
    return true;
}

bool RecordingRenderer::set_vsync(bool on) {
    if (failing("set_vsync")) return false;
    vsync = on;
    return true;
}

void RecordingRenderer::present() { calls.emplace_back("present"); }
bool RecordingRenderer::begin_frame(std::string&) { return !failing("begin_frame"); }
bool RecordingRenderer::end_frame(std::string&) { return !failing("end_frame"); }
void* RecordingRenderer::native_context() const { return nullptr; }

bool RecordingRenderer::create_texture(const detail::TextureDesc& desc, uint32_t& id) {
    if (failing("create_texture") || desc.width < 1 || desc.height < 1) return false;
    // Ids start at 1, which leaves 0 free to mean the back buffer or the built-in shader. A
    // refused call uses up no id and leaves the caller's variable alone.
    id = next_id++;
    MemoryTexture& t = textures[id];
    t.width = desc.width;
    t.height = desc.height;
    t.desc = desc;
    t.rgba.assign(static_cast<size_t>(desc.width) * desc.height * 4, 0);
    return true;
}

bool RecordingRenderer::upload_texture(uint32_t id, int width, int height, const uint8_t* rgba) {
    if (failing("upload_texture")) return false;
    auto it = textures.find(id);
    // A smaller image is accepted and fills the top-left corner, leaving the rest as it was. The
    // two row lengths then differ: for a 2 x 2 image in a texture 4 wide, row 1 goes from source
    // byte 8 to texture byte 16.
    if (it == textures.end() || !rgba || width < 1 || height < 1 || width > it->second.width ||
        height > it->second.height)
        return false;
    MemoryTexture& t = it->second;
    for (int y = 0; y < height; ++y)
        std::memcpy(&t.rgba[static_cast<size_t>(y) * t.width * 4],
                    rgba + static_cast<size_t>(y) * width * 4, static_cast<size_t>(width) * 4);
    return true;
}

bool RecordingRenderer::download_texture(uint32_t id, int width, int height, uint8_t* rgba) {
    if (failing("download_texture")) return false;
    auto it = textures.find(id);
    if (it == textures.end() || !rgba || width < 1 || height < 1 || width > it->second.width ||
        height > it->second.height)
        return false;
    // The reverse of the upload: rows are packed tightly in the output, so it needs width * height
    // * 4 bytes whatever the texture's own width.
    const MemoryTexture& t = it->second;
    for (int y = 0; y < height; ++y)
        std::memcpy(rgba + static_cast<size_t>(y) * width * 4,
                    &t.rgba[static_cast<size_t>(y) * t.width * 4], static_cast<size_t>(width) * 4);
    return true;
}

void RecordingRenderer::destroy_texture(uint32_t id) {
    calls.emplace_back("destroy_texture");
    textures.erase(id);
}

bool RecordingRenderer::create_render_target(int width, int height, uint32_t& texture,
                                             uint32_t& framebuffer) {
    // Looks in `fail` directly instead of calling failing(), because the name is logged at a
    // different point on success. A refusal here logs only this name; a success logs
    // create_texture first and then create_render_target.
    if (fail.count("create_render_target") ||
        (max_target_side > 0 && (width > max_target_side || height > max_target_side))) {
        calls.emplace_back("create_render_target");
        return false;
    }
    detail::TextureDesc desc;
    desc.width = width;
    desc.height = height;
    desc.render_target = true;
    uint32_t tex = 0;
    // A failure listed for create_texture also stops render targets, and then create_render_target
    // is not logged. The outputs are written only after this has succeeded.
    if (!create_texture(desc, tex)) return false;
    calls.emplace_back("create_render_target");
    texture = tex;
    framebuffer = next_id++;
    framebuffers[framebuffer] = tex;
    return true;
}

void RecordingRenderer::destroy_render_target(uint32_t texture, uint32_t framebuffer) {
    calls.emplace_back("destroy_render_target");
    textures.erase(texture);
    framebuffers.erase(framebuffer);
}

bool RecordingRenderer::begin_render_target(uint32_t framebuffer, int width, int height,
                                            std::string& error) {
    // failing() comes first in the condition so that the call is logged even when its arguments
    // are bad. Framebuffer 0 is refused, since the back buffer is what is in use when the stack is
    // empty.
    if (failing("begin_render_target") || framebuffer == 0 || width < 1 || height < 1 ||
        !framebuffers.count(framebuffer)) {
        error = "Recording renderer cannot bind the render target";
        return false;
    }
    // Targets nest: ending the inner one makes the outer one current again through bound_target().
    target_stack.push_back(framebuffer);
    return true;
}

bool RecordingRenderer::end_render_target(std::string& error) {
    // A forced failure leaves the stack as it was, so the target stays bound and later draws are
    // still recorded against it.
    if (failing("end_render_target") || target_stack.empty()) {
        error = "Recording renderer has no render target bound";
        return false;
    }
    target_stack.pop_back();
    return true;
}

bool RecordingRenderer::download_render_target(uint32_t framebuffer, int width, int height,
                                               uint8_t* rgba) {
    if (failing("download_render_target") || width < 1 || height < 1 || !rgba) return false;
    const MemoryTexture* t = &back_buffer;
    if (framebuffer != 0) {
        auto it = framebuffers.find(framebuffer);
        if (it == framebuffers.end()) return false;
        // If the texture was destroyed on its own, this lookup adds an empty 0 x 0 entry, and the
        // size check below then refuses the download.
        t = &textures[it->second];
    }
    if (width > t->width || height > t->height) return false;
    for (int y = 0; y < height; ++y)
        std::memcpy(rgba + static_cast<size_t>(y) * width * 4,
                    &t->rgba[static_cast<size_t>(y) * t->width * 4],
                    static_cast<size_t>(width) * 4);
    return true;
}

// The sources are ignored, so creation succeeds unless the test lists it in `fail`.
bool RecordingRenderer::create_shader(const detail::ShaderSource&, const detail::ShaderSource&,
                                      uint32_t& id, std::string& error) {
    if (failing("create_shader")) {
        error = "Recording renderer create_shader failed";
        return false;
    }
    id = next_id++;
    shaders.insert(id);
    return true;
}

bool RecordingRenderer::create_compute_shader(const detail::ShaderSource&, uint32_t& id,
                                              std::string& error) {
    if (failing("create_compute_shader")) {
        error = "Recording renderer create_compute_shader failed";
        return false;
    }
    id = next_id++;
    // Compute programs share the set with graphics ones, so lookups elsewhere do not tell the two
    // kinds apart.
    shaders.insert(id);
    return true;
}

bool RecordingRenderer::create_shader_module(detail::ShaderStage, const detail::ShaderSource&,
                                             uint32_t&, std::string& error) {
    // Fails whatever `fail` holds, which lets a test see how callers handle a backend without
    // shader modules.
    calls.emplace_back("create_shader_module");
    error = "Shader modules are not supported by the recording renderer";
    return false;
}

void RecordingRenderer::destroy_shader(uint32_t id) {
    calls.emplace_back("destroy_shader");
    shaders.erase(id);
}

bool RecordingRenderer::use_shader(uint32_t id) {
    // An unknown or destroyed id is refused and the program in use stays current.
    if (failing("use_shader") || !shaders.count(id)) return false;
    current_shader = id;
    return true;
}

void RecordingRenderer::stop_shader() {
    calls.emplace_back("stop_shader");
    current_shader = 0;
}

bool RecordingRenderer::dispatch_compute(uint32_t shader, uint32_t, uint32_t, uint32_t) {
    // Recorded ahead of the checks, so the log shows the id the caller passed even when the
    // dispatch is refused. The group counts are not kept.
    program_calls.emplace_back("dispatch_compute", shader);
    return !failing("dispatch_compute") && shaders.count(shader);
}

// Body shared by the uniform setters. It reads the enclosing function's `shader` and `name` and
// returns from that function, so nothing can follow it. The value is dropped, but a successful set
// makes the program current, and a later submit_2d() records that program.
#define TV_RECORD_SET_UNIFORM(op)                                                                  \
    program_calls.emplace_back(op, shader);                                                        \
    if (failing(op) || shader == 0 || !shaders.count(shader) || !name) return false;               \
    current_shader = shader;                                                                       \
    return true;

bool RecordingRenderer::set_shader_int(uint32_t shader, const char* name, int) {
    TV_RECORD_SET_UNIFORM("set_shader_int")
}
bool RecordingRenderer::set_shader_float(uint32_t shader, const char* name, float) {
    TV_RECORD_SET_UNIFORM("set_shader_float")
}
bool RecordingRenderer::set_shader_float2(uint32_t shader, const char* name, float, float) {
    TV_RECORD_SET_UNIFORM("set_shader_float2")
}
bool RecordingRenderer::set_shader_int2(uint32_t shader, const char* name, int, int) {
    TV_RECORD_SET_UNIFORM("set_shader_int2")
}
bool RecordingRenderer::set_shader_float3(uint32_t shader, const char* name, float, float, float) {
    TV_RECORD_SET_UNIFORM("set_shader_float3")
}
bool RecordingRenderer::set_shader_mat4(uint32_t shader, const char* name, const float*) {
    TV_RECORD_SET_UNIFORM("set_shader_mat4")
}
#undef TV_RECORD_SET_UNIFORM

bool RecordingRenderer::initialise_2d() {
    if (failing("initialise_2d")) return false;
    initialised_2d = true;
    return true;
}

void RecordingRenderer::shutdown_2d() {
    calls.emplace_back("shutdown_2d");
    initialised_2d = false;
}

bool RecordingRenderer::begin_2d(int width, int height) {
    if (failing("begin_2d")) return false;
    begin_2d_width = width;
    begin_2d_height = height;
    // Going back to 0 marks the built-in program, so a program left over from earlier does not
    // appear in the submissions that follow. A refused call changes neither size nor program.
    current_shader = 0;
    return true;
}

bool RecordingRenderer::begin_shader_2d(uint32_t shader, int width, int height) {
    if (failing("begin_shader_2d") || !shaders.count(shader)) return false;
    begin_2d_width = width;
    begin_2d_height = height;
    current_shader = shader;
    return true;
}

void RecordingRenderer::set_premultiplied_alpha(bool on) {
    calls.emplace_back("set_premultiplied_alpha");
    premultiplied = on;
}

void RecordingRenderer::set_blend_mode(BlendMode mode) {
    // Affects only later submissions, since those already stored hold their own copy of the mode.
    calls.emplace_back("set_blend_mode");
    blend = mode;
}

bool RecordingRenderer::clear_frame(float r, float g, float b, float a) {
    if (failing("clear_frame")) return false;
    MemoryTexture* t = &back_buffer;
    // Clears the innermost bound target, or the back buffer when none is bound. The clip rectangle
    // is not applied.
    if (uint32_t fb = bound_target()) t = &textures[framebuffers[fb]];
    // Adding 0.5 rounds to the nearest byte: 0.5 gives 127.5 + 0.5 = 128. Components must lie in 0
    // to 1, as nothing clamps them before the cast.
    const uint8_t px[4] = {
        static_cast<uint8_t>(r * 255.0f + 0.5f), static_cast<uint8_t>(g * 255.0f + 0.5f),
        static_cast<uint8_t>(b * 255.0f + 0.5f), static_cast<uint8_t>(a * 255.0f + 0.5f)};
    for (size_t i = 0; i + 4 <= t->rgba.size(); i += 4) std::memcpy(&t->rgba[i], px, 4);
    return true;
}

void RecordingRenderer::submit_2d(PrimitiveType type, const Vertex2D* vertices, int count,
                                  uint32_t texture) {
    calls.emplace_back("submit_2d");
    // An empty submission is logged as a call but not stored, so count_calls("submit_2d") can
    // exceed the number of submissions.
    if (!vertices || count <= 0) return;
    Submission s;
    s.type = type;
    // Vertices and state are copied, so the caller can reuse its array and later state changes
    // leave this record intact.
    s.vertices.assign(vertices, vertices + count);
    s.texture = texture;
    s.blend = blend;
    s.premultiplied = premultiplied;
    s.clip = clip;
    s.target = bound_target();
    s.shader = current_shader;
    submissions.push_back(std::move(s));
}

void RecordingRenderer::flush_2d() { calls.emplace_back("flush_2d"); }

void RecordingRenderer::set_clip_rect_2d(const detail::ClipRect2D& rect) {
    calls.emplace_back("set_clip_rect_2d");
    clip = rect;
}

bool RecordingRenderer::create_storage_buffer(uint64_t size, uint32_t& id) {
    // Refuses empty buffers and those above 1 GiB, so a test can ask for a huge size without the
    // memory being allocated.
    if (failing("create_storage_buffer") || size == 0 || size > (1ull << 30)) return false;
    id = next_id++;
    storage_buffers[id].assign(static_cast<size_t>(size), 0);
    return true;
}

void RecordingRenderer::destroy_storage_buffer(uint32_t id) {
    calls.emplace_back("destroy_storage_buffer");
    storage_buffers.erase(id);
}

bool RecordingRenderer::upload_storage_buffer(uint32_t id, uint64_t offset, uint64_t size,
                                              const void* data, bool keep) {
    if (failing("upload_storage_buffer")) return false;
    auto it = storage_buffers.find(id);
    if (it == storage_buffers.end()) return false;
    // With no data nothing is written, and the call succeeds only if `keep` is set. An unknown id
    // has already been refused by then.
    if (!data) return keep;
    // Subtracting instead of adding avoids wrap-around for huge values, and the end of the write
    // stays within 1 GiB.
    if (offset > (1ull << 30) || size > (1ull << 30) - offset) return false;
    // A write past the end grows the buffer. With 16 bytes held, 8 bytes at offset 24 make it 32
    // long, and bytes 16 to 23 are zero.
    if (it->second.size() < offset + size) it->second.resize(static_cast<size_t>(offset + size));
    std::memcpy(it->second.data() + offset, data, static_cast<size_t>(size));
    return true;
}

bool RecordingRenderer::readback_storage_buffer(uint32_t id, uint64_t offset, uint64_t size,
                                                void* out) {
    if (failing("readback_storage_buffer")) return false;
    auto it = storage_buffers.find(id);
    if (it == storage_buffers.end() || !out) return false;
    const uint64_t have = it->second.size();
    // Reading never grows the buffer. With 32 bytes held, asking for 16 at offset 24 fails because
    // only 8 remain.
    if (offset > have || size > have - offset) return false;
    std::memcpy(out, it->second.data() + offset, static_cast<size_t>(size));
    return true;
}

void RecordingRenderer::bind_storage_buffer(uint32_t, uint32_t) {
    calls.emplace_back("bind_storage_buffer");
}
void RecordingRenderer::bind_texture_unit(uint32_t unit, uint32_t texture) {
    calls.emplace_back("bind_texture_unit");
    // The texture id is stored without a lookup, so a test sees exactly what the caller bound,
    // even an id that no longer exists.
    texture_units[unit] = texture;
}
void RecordingRenderer::bind_storage_texture(uint32_t, uint32_t) {
    calls.emplace_back("bind_storage_texture");
}
void RecordingRenderer::storage_barrier() { calls.emplace_back("storage_barrier"); }

void RecordingRenderer3D::shutdown() {
    // The base call logs the shutdown and drops the shared resources. The mesh, sky and warm-up
    // records are kept for inspection.
    RecordingRenderer::shutdown();
    meshes.clear();
    instance_buffers.clear();
}

bool RecordingRenderer3D::create_render_target_3d(int width, int height, int& samples,
                                                  uint32_t& texture, uint32_t& framebuffer) {
    if (failing("create_render_target_3d")) return false;
    // The 2D path does the work, so its size limit and its entries in `fail` apply here too, and a
    // success logs three names.
    if (!create_render_target(width, height, texture, framebuffer)) return false;
    // `samples` carries the request in and the granted count out: with max_samples at 4, 8 becomes
    // 4 and 0 becomes 1. It is left alone on failure.
    samples = std::max(1, std::min(samples, max_samples));
    return true;
}

bool RecordingRenderer3D::create_mesh(const Vertex3D* vertices, uint64_t vertex_count,
                                      const uint32_t* indices, uint64_t index_count, uint32_t& id) {
    // Cleared first, so a refused mesh leaves 0 in the caller's variable, unlike create_texture().
    // Index values are not checked against the vertex count.
    id = 0;
    if (failing("create_mesh") || !vertices || !indices || vertex_count == 0 || index_count == 0)
        return false;
    id = next_id++;
    RecordedMesh& m = meshes[id];
    m.vertices.assign(vertices, vertices + vertex_count);
    m.indices.assign(indices, indices + index_count);
    return true;
}

void RecordingRenderer3D::destroy_mesh(uint32_t id) {
    calls.emplace_back("destroy_mesh");
    meshes.erase(id);
}

bool RecordingRenderer3D::update_mesh_vertices(uint32_t id, const Vertex3D* vertices,
                                               uint64_t count) {
    if (failing("update_mesh_vertices")) return false;
    auto it = meshes.find(id);
    // The count must equal the one the mesh was created with, so an update can move vertices but
    // not add or remove them, and the indices stay valid.
    if (it == meshes.end() || !vertices || count != it->second.vertices.size()) return false;
    it->second.vertices.assign(vertices, vertices + count);
    return true;
}

bool RecordingRenderer3D::draw_mesh(uint32_t mesh, const detail::MeshDrawParams& params) {
    if (failing("draw_mesh") || meshes.count(mesh) == 0) return false;
    // The parameters are stored by value together with the target bound now, so a draw can later
    // be matched to its surface.
    mesh_draws.push_back({mesh, params, 0, 0, bound_target()});
    return true;
}

bool RecordingRenderer3D::create_instance_buffer(uint64_t capacity, uint32_t& id) {
    id = 0;
    if (failing("create_instance_buffer")) return false;
    id = next_id++;
    // Only the capacity is noted; the records stay empty until the first update.
    instance_buffers[id].capacity = capacity;
    return true;
}

bool RecordingRenderer3D::update_instance_buffer(uint32_t id, const detail::InstanceGpu* records,
                                                 uint64_t count) {
    if (failing("update_instance_buffer")) return false;
    auto it = instance_buffers.find(id);
    // Null records are accepted only with a count of 0, which empties the buffer. A shorter update
    // replaces the whole list, leaving no older records behind.
    if (it == instance_buffers.end() || count > it->second.capacity || (!records && count > 0))
        return false;
    it->second.records.assign(records, records + count);
    return true;
}

void RecordingRenderer3D::destroy_instance_buffer(uint32_t id) {
    calls.emplace_back("destroy_instance_buffer");
    instance_buffers.erase(id);
}

bool RecordingRenderer3D::draw_mesh_instanced(uint32_t mesh, const detail::MeshDrawParams& params,
                                              uint32_t instance_buffer, uint64_t instance_count) {
    if (failing("draw_mesh_instanced") || meshes.count(mesh) == 0) return false;
    auto it = instance_buffers.find(instance_buffer);
    // The count is checked against the capacity, not the records uploaded: a buffer for 400 that
    // holds 10 still accepts a draw of 400.
    if (it == instance_buffers.end() || instance_count == 0 || instance_count > it->second.capacity)
        return false;
    mesh_draws.push_back({mesh, params, instance_buffer, instance_count, bound_target()});
    return true;
}

bool RecordingRenderer3D::draw_sky(const detail::SkyDrawParams& params) {
    if (failing("draw_sky")) return false;
    sky_draws.push_back(params);
    return true;
}

// The 3D clears are logged only. They leave the texture's pixels alone, so a download does not
// show the clear colour.
bool RecordingRenderer3D::clear_3d(float, float, float, float) { return !failing("clear_3d"); }
bool RecordingRenderer3D::clear_depth_3d() { return !failing("clear_depth_3d"); }

void RecordingRenderer3D::warm_up_pipelines(int samples) {
    calls.emplace_back("warm_up_pipelines");
    warm_ups.push_back(samples);
}

}  // namespace tv::test
