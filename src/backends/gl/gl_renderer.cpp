// gl_renderer.cpp: the OpenGL backend's factory, lifecycle and frame operations.
#include "backends/gl/gl_renderer.h"

#include "backends/gl/gl_compile.h"

#include <GL/glew.h>

namespace tv::detail {

std::unique_ptr<Renderer> create_gl_renderer() { return make_renderer<GLRenderer>(); }

void GLRenderer::configure_window() { GLContext::configure_window_attributes(); }

uint32_t GLRenderer::window_flags() const { return SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE; }

bool GLRenderer::initialise(SDL_Window* window, std::string& error) {
    if (!context.initialise(window, error)) return false;
    if (!initialise_2d()) {
        error = error_text;
        return false;
    }
    // The 3D programs are made per feature set at their first draw; each pair is built once
    // here as it stands (every feature chosen by uniforms), so a damaged file fails the opening
    // rather than a later draw, which has no one to tell. The sky's is kept.
    const char* const pairs[][2] = {{"mesh3d.vert", "mesh3d.frag"},
                                    {"mesh3d_instanced.vert", "mesh3d.frag"},
                                    {"terrain.vert", "terrain.frag"}};
    for (const auto& pair : pairs) {
        const uint32_t program = build_program_files(pair[0], pair[1], error);
        if (program == 0) return false;
        glDeleteProgram(program);
    }
    if (sky_program == 0) sky_program = build_program_files("sky.vert", "sky.frag", error);
    return sky_program != 0;
}

void GLRenderer::shutdown() {
    // Without a context there is nothing to release and no GL call may be made.
    if (!context.is_valid()) {
        batch.clear();
        return;
    }
    shutdown_2d();
    for (auto& [id, mesh] : meshes) {
        glDeleteVertexArrays(1, &mesh.vao);
        glDeleteBuffers(1, &mesh.vertex_buffer);
        glDeleteBuffers(1, &mesh.index_buffer);
    }
    meshes.clear();
    for (auto* programs : {&mesh_programs, &terrain_programs}) {
        for (auto& [variant, program] : *programs) {
            if (program != 0) glDeleteProgram(program);
        }
        programs->clear();
    }
    for (uint32_t* program : {&sky_program}) {
        if (*program != 0) glDeleteProgram(*program);
        *program = 0;
    }
    for (auto& [id, buffer] : instance_buffers) glDeleteBuffers(1, &buffer.buffer);
    instance_buffers.clear();
    if (sky_vao != 0) glDeleteVertexArrays(1, &sky_vao);
    sky_vao = 0;
    // Deleting the context releases what these name.
    depth_renderbuffers.clear();
    multisample_targets.clear();
    texture_sizes.clear();
    mipmapped_textures.clear();
    target_textures.clear();
    release_upright_copies();
    single_texels.clear();
    target_stack.clear();
    context.shutdown();
}

bool GLRenderer::resize(int width, int height, std::string& error) {
    return context.resize(width, height, error);
}

bool GLRenderer::set_vsync(bool on) { return context.set_vsync(on); }

bool GLRenderer::vsync_active() const { return context.vsync_active(); }

void GLRenderer::present() {
    flush_2d();
    context.present();
    ring_2d.frame_shown();
}

void GLRenderer::wait_idle() {
    if (!context.is_valid()) return;
    flush_2d();
    glFinish();
}

bool GLRenderer::begin_frame(std::string&) { return true; }

bool GLRenderer::end_frame(std::string&) {
    flush_2d();
    context.present();
    ring_2d.frame_shown();
    return true;
}

void* GLRenderer::native_context() const { return context.native(); }

bool GLRenderer::software_device() const { return context.software(); }

}  // namespace tv::detail
