// gl_renderer_targets.cpp: OpenGL render targets, their multisampled companions, the target
// stack and read-back.
#include "backends/gl/gl_renderer.h"
#include "backends/gl/gl_state.h"

#include <GL/glew.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tv::detail {

// Creates render targets, redirects drawing into them and reads their pixels back. A target is a
// texture with a framebuffer; the 3D kind adds either a multisampled companion framebuffer or a
// plain depth buffer, held in maps under the target's framebuffer name. begin_render_target pushes
// the present bindings and viewport on target_stack and binds the companion if there is one;
// end_render_target pops them, first resolving the companion into the target. Begin and end calls
// must therefore nest, and a multisampled target shows new drawing only after its end call.
bool GLRenderer::create_render_target(int width, int height, uint32_t& texture,
                                      uint32_t& framebuffer) {
    texture = framebuffer = 0;
    if (!context.is_valid() || width <= 0 || height <= 0) return false;
    SavedFramebuffers saved;
    TextureDesc desc;
    desc.width = width;
    desc.height = height;
    desc.filter = TextureFilter::Linear;
    uint32_t gl_error = 0;
    if (!create_texture_reporting(desc, texture, gl_error)) {
        std::fprintf(stderr, "create_texture failed: GL error 0x%x\n", gl_error);
        return false;
    }
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    if (fbo == 0) {
        destroy_texture(texture);
        texture = 0;
        return false;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        glDeleteFramebuffers(1, &fbo);
        destroy_texture(texture);
        texture = 0;
        return false;
    }
    framebuffer = fbo;
    target_textures.insert(texture);
    return true;
}

// samples is both request and result: it comes in as the wanted count and leaves as the count in
// use. The target is either complete with depth or not made at all.
bool GLRenderer::create_render_target_3d(int width, int height, int& samples, uint32_t& texture,
                                         uint32_t& framebuffer) {
    if (!create_render_target(width, height, texture, framebuffer)) return false;
    GLint max_samples = 1;
    glGetIntegerv(GL_MAX_SAMPLES, &max_samples);
    // With a driver limit of 4, a request for 8 becomes 4. A result below 2 skips the companion
    // and takes the single-sample path further down.
    samples = std::min(samples, static_cast<int>(max_samples));

    if (samples >= 2) {
        GLuint companion = 0;
        GLuint renderbuffers[2] = {0, 0};
        bool complete = false;
        {
            SavedFramebuffers saved;
            glGenFramebuffers(1, &companion);
            glGenRenderbuffers(2, renderbuffers);
            if (companion != 0 && renderbuffers[0] != 0 && renderbuffers[1] != 0) {
                glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers[0]);
                // Colour and depth are given the same sample count, which a framebuffer needs to
                // be complete.
                glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA8, width, height);
                glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers[1]);
                glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH_COMPONENT24,
                                                 width, height);
                glBindRenderbuffer(GL_RENDERBUFFER, 0);
                glBindFramebuffer(GL_FRAMEBUFFER, companion);
                glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                                          renderbuffers[0]);
                glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER,
                                          renderbuffers[1]);
                complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
            }
        }
        if (complete) {
            // Depth lives only in the companion here, so the target's own framebuffer gets no
            // depth attachment. The map entry now owns the three GL names, and
            // destroy_render_target frees them.
            multisample_targets[framebuffer] = {companion, renderbuffers[0], renderbuffers[1],
                                                samples};
            return true;
        }
        // No companion: the target falls back to single sampling.
        if (companion != 0) glDeleteFramebuffers(1, &companion);
        // GL ignores names of 0, so this also covers the case where only some of the renderbuffers
        // were generated.
        glDeleteRenderbuffers(2, renderbuffers);
        samples = 1;
    }

    // Reached when fewer than 2 samples were asked for or allowed, or when the companion failed.
    // Depth is attached straight to the target's own framebuffer.
    GLuint depth = 0;
    bool complete = false;
    {
        SavedFramebuffers saved;
        glGenRenderbuffers(1, &depth);
        if (depth != 0) {
            glBindRenderbuffer(GL_RENDERBUFFER, depth);
            glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
            glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
            complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        }
    }
    if (complete) {
        depth_renderbuffers[framebuffer] = depth;
        return true;
    }
    if (depth != 0) glDeleteRenderbuffers(1, &depth);
    // Without depth the target is of no use for 3D, so the texture and framebuffer made at the
    // start are undone and both outputs return to 0.
    destroy_render_target(texture, framebuffer);
    texture = framebuffer = 0;
    return false;
}

void GLRenderer::destroy_render_target(uint32_t texture, uint32_t framebuffer) {
    if (!context.is_valid()) return;
    // Queued 2D drawing may still use this texture or framebuffer, so it is issued before either
    // is deleted.
    flush_2d();
    if (framebuffer != 0) {
        const GLuint fbo = framebuffer;
        glDeleteFramebuffers(1, &fbo);
        // The framebuffer name is still valid as a map key after GL has deleted the object.
        // Erasing the entry matters because GL may hand the same name out again, and a new target
        // would then inherit a dead companion.
        if (auto it = multisample_targets.find(framebuffer); it != multisample_targets.end()) {
            glDeleteFramebuffers(1, &it->second.framebuffer);
            glDeleteRenderbuffers(1, &it->second.colour_renderbuffer);
            glDeleteRenderbuffers(1, &it->second.depth_renderbuffer);
            multisample_targets.erase(it);
        }
        if (auto it = depth_renderbuffers.find(framebuffer); it != depth_renderbuffers.end()) {
            glDeleteRenderbuffers(1, &it->second);
            depth_renderbuffers.erase(it);
        }
    }
    if (texture != 0) destroy_texture(texture);
}

bool GLRenderer::begin_render_target(uint32_t framebuffer, int width, int height, std::string&) {
    if (framebuffer == 0 || width <= 0 || height <= 0 || !context.is_valid()) return false;
    // Flushed before the binding changes; otherwise vertices queued for the previous target would
    // land in this one.
    flush_2d();
    RenderTargetFrame frame;
    frame.previous_draw_framebuffer = gl_get_int(GL_DRAW_FRAMEBUFFER_BINDING);
    frame.previous_read_framebuffer = gl_get_int(GL_READ_FRAMEBUFFER_BINDING);
    glGetIntegerv(GL_VIEWPORT, frame.previous_viewport);
    uint32_t bind = framebuffer;
    // Only a multisampled target fills in the resolve fields. A nonzero resolve_framebuffer is
    // what later tells end_render_target to blit.
    if (auto it = multisample_targets.find(framebuffer); it != multisample_targets.end()) {
        frame.resolve_framebuffer = framebuffer;
        frame.width = width;
        frame.height = height;
        bind = it->second.framebuffer;
    }
    target_stack.push_back(frame);
    // GL_FRAMEBUFFER sets the draw and read bindings together, which is why the frame saved both.
    glBindFramebuffer(GL_FRAMEBUFFER, bind);
    glViewport(0, 0, width, height);
    return true;
}

bool GLRenderer::end_render_target(std::string&) {
    if (!context.is_valid()) return false;
    flush_2d();
    // An end without a matching begin is not an error: it falls back to the default framebuffer
    // and leaves the viewport alone.
    if (target_stack.empty()) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return true;
    }
    const RenderTargetFrame frame = target_stack.back();
    target_stack.pop_back();
    if (frame.resolve_framebuffer != 0) {
        // The companion is taken from the current draw binding rather than from the frame, so that
        // binding must still be the one begin_render_target made.
        const GLint companion = gl_get_int(GL_DRAW_FRAMEBUFFER_BINDING);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(companion));
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, frame.resolve_framebuffer);
        // A scissor left on by a clipped 2D flush would cut the resolve short.
        const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
        glDisable(GL_SCISSOR_TEST);
        // Source and destination rectangles are identical because a multisample resolve cannot
        // scale. Only colour is resolved; depth stays in the companion.
        glBlitFramebuffer(0, 0, frame.width, frame.height, 0, 0, frame.width, frame.height,
                          GL_COLOR_BUFFER_BIT, GL_NEAREST);
        if (scissor) glEnable(GL_SCISSOR_TEST);
    }
    // Restored after the resolve, which changes both bindings. With nested targets this returns to
    // the outer one, including its companion if it has one.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(frame.previous_draw_framebuffer));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(frame.previous_read_framebuffer));
    glViewport(frame.previous_viewport[0], frame.previous_viewport[1], frame.previous_viewport[2],
               frame.previous_viewport[3]);
    return true;
}

// rgba must hold width * height * 4 bytes. For a multisampled target, pass its own framebuffer:
// the pixels read are those of the last resolve.
bool GLRenderer::download_render_target(uint32_t framebuffer, int width, int height,
                                        uint8_t* rgba) {
    if (width <= 0 || height <= 0 || !rgba || !context.is_valid()) return false;
    flush_2d();
    {
        const GLint read = gl_get_int(GL_READ_FRAMEBUFFER_BINDING);
        SavedPixelStore pack(SavedPixelStore::Pack);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read));
    }
    // OpenGL reads bottom-up; callers want the top row first.
    const size_t row = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> temp(row);
    // Rows are swapped in pairs from the outside in, through one spare row. With height 5, rows 0
    // and 4 swap, then 1 and 3, and row 2 stays; a height of 1 swaps nothing.
    for (int i = 0, j = height - 1; i < j; ++i, --j) {
        uint8_t* a = rgba + static_cast<size_t>(i) * row;
        uint8_t* b = rgba + static_cast<size_t>(j) * row;
        std::copy(a, a + row, temp.data());
        std::copy(b, b + row, a);
        std::copy(temp.data(), temp.data() + row, b);
    }
    // The window is opaque, whether or not its pixel format stores alpha.
    if (framebuffer == 0) {
        const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
        // Byte 3 of each four-byte pixel is alpha. Other framebuffers keep the alpha that was
        // drawn.
        for (size_t i = 0; i < pixels; ++i) rgba[i * 4 + 3] = 255;
    }
    return true;
}

}  // namespace tv::detail
