// gl_state_gpu_test.cpp: every OpenGL backend operation leaves the GL state as it found it,
// apart from the changes that the 2D path relies on.
#include "support/gl_state_snapshot.h"
#include "support/gpu_fixture.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using tv::test::capture_gl_state;
using tv::test::gl_state_differences;

// Puts the context into a state no operation would choose: other units, bindings, capabilities,
// clear values, masks, viewport and pixel-store parameters.
class GLState : public tv::test::GpuTest {
protected:
    // The fixture's own set-up has to come first, because the GL calls here need its context.
    // After a fatal failure there may be none, so the method returns before touching GL.
    void SetUp() override {
        GpuTest::SetUp();
        if (HasFatalFailure()) return;
        glGenTextures(4, textures);
        glGenTextures(1, &array_texture);
        glGenBuffers(3, buffers);
        // Each unit gets a different texture, so an operation that restores the wrong unit or the
        // wrong binding shows up as a difference.
        for (int unit = 0; unit < 4; ++unit) {
            glActiveTexture(GL_TEXTURE0 + unit);
            glBindTexture(GL_TEXTURE_2D, textures[unit]);
        }
        glActiveTexture(GL_TEXTURE1);
        // The array texture goes on units 0 and 1, next to their 2D textures: the two targets have
        // separate bindings on the same unit.
        glBindTexture(GL_TEXTURE_2D_ARRAY, array_texture);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D_ARRAY, array_texture);
        // Unit 2 stays active, so an operation that simply goes back to unit 0 is noticed.
        glActiveTexture(GL_TEXTURE2);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        // While an unpack buffer is bound, GL takes the pixel pointer of an upload as an offset
        // into that buffer. An upload from memory therefore has to unbind it for the call and bind
        // it again afterwards. The pack buffer below does the same to downloads.
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffers[1]);
        glBufferData(GL_PIXEL_UNPACK_BUFFER, 64, nullptr, GL_STREAM_DRAW);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers[1]);
        glBindBuffer(GL_COPY_READ_BUFFER, buffers[2]);
        glBindBuffer(GL_COPY_WRITE_BUFFER, buffers[2]);
        // Blending is off and its factors are unusual, so a begin that relies on remembered values
        // instead of setting them leaves a visible difference.
        glDisable(GL_BLEND);
        glBlendFunc(GL_ONE_MINUS_DST_ALPHA, GL_SRC_COLOR);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_GEQUAL);
        glDepthMask(GL_FALSE);
        glEnable(GL_CULL_FACE);
        glCullFace(GL_FRONT);
        glEnable(GL_SCISSOR_TEST);
        glScissor(3, 4, 50, 60);
        glClearColor(0.25f, 0.5f, 0.75f, 0.125f);
        glClearDepth(0.5);
        // With green and alpha masked out, a clear that has to write every channel must change the
        // mask for a moment and then put it back.
        glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
        glViewport(7, 9, 500, 400);
        // These values would distort a plain transfer: a row length of 3 or skipped rows makes GL
        // look for pixels in the wrong places. Operations that move pixels have to set their own
        // layout and restore this one.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 3);
        glPixelStorei(GL_UNPACK_SKIP_ROWS, 1);
        glPixelStorei(GL_UNPACK_SKIP_PIXELS, 2);
        glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 5);
        glPixelStorei(GL_UNPACK_SKIP_IMAGES, 1);
        glPixelStorei(GL_PACK_ALIGNMENT, 2);
        glPixelStorei(GL_PACK_ROW_LENGTH, 5);
        glPixelStorei(GL_PACK_SKIP_ROWS, 1);
        glPixelStorei(GL_PACK_SKIP_PIXELS, 1);
    }

    // Returns the context to ordinary values so that nothing set above reaches later tests.
    // Buffers are unbound before they are deleted, and the capabilities, masks and clear values go
    // back to GL's initial ones.
    void TearDown() override {
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        glBindBuffer(GL_COPY_READ_BUFFER, 0);
        glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glDeleteBuffers(3, buffers);
        // Deleting a texture that is bound in the current context turns its bindings back to 0, so
        // the units need no unbinding of their own.
        glDeleteTextures(4, textures);
        glDeleteTextures(1, &array_texture);
        glActiveTexture(GL_TEXTURE0);
        glDisable(GL_DEPTH_TEST);
        glDepthFunc(GL_LESS);
        glDepthMask(GL_TRUE);
        glDisable(GL_CULL_FACE);
        glCullFace(GL_BACK);
        glDisable(GL_SCISSOR_TEST);
        glClearColor(0, 0, 0, 0);
        glClearDepth(1.0);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glViewport(0, 0, tv::test::gpu_width, tv::test::gpu_height);
        for (GLenum p : {GL_UNPACK_ROW_LENGTH, GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_PIXELS,
                         GL_UNPACK_IMAGE_HEIGHT, GL_UNPACK_SKIP_IMAGES, GL_PACK_ROW_LENGTH,
                         GL_PACK_SKIP_ROWS, GL_PACK_SKIP_PIXELS}) {
            glPixelStorei(p, 0);
        }
        // The alignments stand apart from the loop because their initial value is 4, while the
        // other parameters start at 0.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        // The next test's begin_2d must set the program and blend state again.
        renderer().begin_2d(1, 1);
    }

    // One step of a list. The steps of a list run in order on the same context, so a step may use
    // ids that an earlier one stored.
    struct Operation {
        const char* name;
        std::function<void()> run;
        std::set<std::string> may_change;  // the state items the operation is allowed to set
    };

    // Runs each operation between two snapshots and reports every item it changed.
    void expect_state_kept(const std::vector<Operation>& operations) {
        for (const Operation& op : operations) {
            SCOPED_TRACE(op.name);
            // Taken anew for each operation: a change that one step was allowed to make becomes
            // the starting point of the next and is not reported twice.
            const auto before = capture_gl_state();
            op.run();
            const auto after = capture_gl_state();
            for (const std::string& d : gl_state_differences(before, after)) {
                // The name of the item is the part before the colon. Text without a colon is used
                // whole, since find then returns npos.
                const std::string item = d.substr(0, d.find(':'));
                // Does not stop at the first difference, so one run lists everything an operation
                // changed and the remaining operations still run.
                if (op.may_change.count(item) == 0) ADD_FAILURE() << "changed " << d;
            }
        }
    }

    GLuint textures[4] = {};
    GLuint array_texture = 0;
    GLuint buffers[3] = {};
};

// The order of the list matters: the create steps fill the ids by reference, the transfers use
// them, and the destroy steps come last. Each step also checks its own result, because an
// operation that failed early could keep the state without having done anything.
TEST_F(GLState, TextureOperationsKeepTheState) {
    auto& r = renderer();
    std::vector<uint8_t> pixels(64 * 64 * 4, 200);
    uint32_t plain = 0, mipmapped = 0, compressed = 0, array = 0;
    tv::detail::TextureDesc desc;
    desc.width = desc.height = 64;
    desc.anisotropy = 4.0f;
    tv::detail::TextureDesc mip_desc = desc;
    mip_desc.mipmaps = true;
    mip_desc.filter = tv::detail::TextureFilter::Linear;
    std::vector<uint8_t> blocks(8 * 4, 0x55);
    tv::detail::CompressedTextureDesc cdesc;
    cdesc.width = cdesc.height = 8;
    cdesc.levels = 2;
    // BC1 stores a block of 4 by 4 texels in 8 bytes. The 8 by 8 level has four blocks, 32 bytes,
    // and the 4 by 4 level has one, 8 bytes, so the two levels take 40.
    cdesc.data_size = 8 * 4 + 8;
    blocks.resize(cdesc.data_size);
    tv::detail::TextureArrayDesc adesc;
    adesc.width = adesc.height = 4;
    adesc.layers = 2;
    adesc.levels = 3;
    // The levels are 4 by 4, 2 by 2 and 1 by 1, which is 16 + 4 + 1 = 21 texels. At 4 bytes each
    // and with 2 layers that makes 168 bytes.
    adesc.data_size = (16 + 4 + 1) * 4 * 2;
    std::vector<uint8_t> layers(adesc.data_size, 90);

    expect_state_kept({
        {"create_texture", [&] { EXPECT_TRUE(r.create_texture(desc, plain)); }, {}},
        {"create_texture with mipmaps",
         [&] { EXPECT_TRUE(r.create_texture(mip_desc, mipmapped)); },
         {}},
        {"upload_texture",
         [&] { EXPECT_TRUE(r.upload_texture(plain, 64, 64, pixels.data())); },
         {}},
        {"upload_texture building the mip chain",
         [&] { EXPECT_TRUE(r.upload_texture(mipmapped, 64, 64, pixels.data())); },
         {}},
        {"upload_texture regenerating mipmaps",
         [&] { EXPECT_TRUE(r.upload_texture(mipmapped, 32, 32, pixels.data())); },
         {}},
        {"download_texture",
         [&] { EXPECT_TRUE(r.download_texture(plain, 64, 64, pixels.data())); },
         {}},
        {"create_texture_compressed",
         [&] {
             // Without BC1 support the id stays 0, and the later destroy step is then called with
             // 0.
             if (r.supports_compressed_format(tv::detail::CompressedFormat::BC1)) {
                 EXPECT_TRUE(r.create_texture_compressed(cdesc, blocks.data(), compressed));
             }
         },
         {}},
        {"create_texture_array",
         [&] { EXPECT_TRUE(r.create_texture_array(adesc, layers.data(), array)); },
         {}},
        {"a refused upload",
         [&] { EXPECT_FALSE(r.upload_texture(plain, 65, 1, pixels.data())); },
         {}},
        {"limits", [&] { EXPECT_GT(r.max_texture_size() + r.max_texture_array_layers(), 0); }, {}},
        {"destroy_texture", [&] { r.destroy_texture(plain); }, {}},
        {"destroy_texture mipmapped", [&] { r.destroy_texture(mipmapped); }, {}},
        {"destroy_texture compressed", [&] { r.destroy_texture(compressed); }, {}},
        {"destroy_texture_array", [&] { r.destroy_texture_array(array); }, {}},
    });
}

// Beginning a target naturally changes the framebuffer, so each begin is paired with its end
// inside one step and the snapshots see only the net effect.
TEST_F(GLState, RenderTargetOperationsKeepTheState) {
    auto& r = renderer();
    uint32_t texture = 0, framebuffer = 0, ms_texture = 0, ms_framebuffer = 0, d_texture = 0,
             d_framebuffer = 0;
    int samples = 4, single = 1;
    // Room for 32 by 32 pixels of 4 bytes, used by the download of the target and by the one of
    // the screen.
    std::vector<uint8_t> pixels(32 * 32 * 4);
    std::string error;
    expect_state_kept({
        {"create_render_target",
         [&] { EXPECT_TRUE(r.create_render_target(32, 32, texture, framebuffer)); },
         {}},
        {"create_render_target_3d multisampled",
         [&] {
             EXPECT_TRUE(r.create_render_target_3d(32, 32, samples, ms_texture, ms_framebuffer));
         },
         {}},
        {"create_render_target_3d single-sampled",
         [&] { EXPECT_TRUE(r.create_render_target_3d(32, 32, single, d_texture, d_framebuffer)); },
         {}},
        {"download_render_target of a target",
         [&] { EXPECT_TRUE(r.download_render_target(framebuffer, 32, 32, pixels.data())); },
         {}},
        {"download_render_target of the screen",
         [&] { EXPECT_TRUE(r.download_render_target(0, 32, 32, pixels.data())); },
         {}},
        {"begin and end of a target",
         [&] {
             EXPECT_TRUE(r.begin_render_target(framebuffer, 32, 32, error));
             EXPECT_TRUE(r.end_render_target(error));
         },
         {}},
        {"begin and end of a multisampled target, resolving",
         [&] {
             EXPECT_TRUE(r.begin_render_target(ms_framebuffer, 32, 32, error));
             // Draws something into the multisampled target, so the end that follows has new
             // contents to resolve.
             EXPECT_TRUE(r.clear_frame(1, 0, 0, 1));
             EXPECT_TRUE(r.end_render_target(error));
         },
         {}},
        {"nested targets",
         [&] {
             EXPECT_TRUE(r.begin_render_target(framebuffer, 32, 32, error));
             // The inner target begins with a smaller size than the outer one. The first end has
             // to return to the outer target and the second to the state before both, so one
             // remembered state would not be enough.
             EXPECT_TRUE(r.begin_render_target(d_framebuffer, 16, 16, error));
             EXPECT_TRUE(r.end_render_target(error));
             EXPECT_TRUE(r.end_render_target(error));
         },
         {}},
        {"clear_frame", [&] { EXPECT_TRUE(r.clear_frame(0, 1, 0, 1)); }, {}},
        {"destroy_render_target", [&] { r.destroy_render_target(texture, framebuffer); }, {}},
        {"destroy_render_target multisampled",
         [&] { r.destroy_render_target(ms_texture, ms_framebuffer); },
         {}},
        {"destroy_render_target with depth",
         [&] { r.destroy_render_target(d_texture, d_framebuffer); },
         {}},
    });
}

// Covers success, failure and refusal alike: a shader that does not compile and a module that is
// not supported must leave no trace either.
TEST_F(GLState, ProgramAndStorageOperationsKeepTheState) {
    auto& r = renderer();
    tv::detail::ShaderSource vs, fs, cs;
    vs.text = "#version 430 core\nvoid main() { gl_Position = vec4(0.0); }\n";
    fs.text = "#version 430 core\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";
    cs.text = "#version 430 core\nlayout(local_size_x = 1) in;\n"
              "layout(std430, binding = 0) buffer B { uint v[]; };\n"
              "void main() { v[gl_GlobalInvocationID.x] = 1u; }\n";
    // Copied from the vertex source so that only the text differs, which leaves the compile error
    // as the reason for the failure.
    tv::detail::ShaderSource bad = vs;
    bad.text = "#version 430 core\nvoid main() { oops }\n";
    uint32_t program = 0, compute = 0, failed = 0, buffer = 0;
    std::string error;
    // Large enough for the readback of 16 bytes; the uploads take just the first 4. The growing
    // upload ends at 30 + 4 = 34, beyond the 16 bytes created.
    uint8_t bytes[16] = {1, 2, 3, 4};
    // The storage buffer steps may leave this one binding changed. The copy buffer bindings made
    // in SetUp are not in the set, so using them without restoring them is reported.
    const std::set<std::string> storage = {"shader storage buffer"};
    expect_state_kept({
        {"create_shader",
         [&] { EXPECT_TRUE(r.create_shader(vs, fs, program, error)) << error; },
         {}},
        {"create_compute_shader",
         [&] { EXPECT_TRUE(r.create_compute_shader(cs, compute, error)); },
         {}},
        {"a failing create_shader",
         [&] { EXPECT_FALSE(r.create_shader(bad, fs, failed, error)); },
         {}},
        {"create_storage_buffer", [&] { EXPECT_TRUE(r.create_storage_buffer(16, buffer)); },
         storage},
        {"upload_storage_buffer",
         [&] { EXPECT_TRUE(r.upload_storage_buffer(buffer, 0, 4, bytes, false)); }, storage},
        {"upload_storage_buffer growing at an offset",
         [&] { EXPECT_TRUE(r.upload_storage_buffer(buffer, 30, 4, bytes, true)); }, storage},
        {"readback_storage_buffer",
         [&] { EXPECT_TRUE(r.readback_storage_buffer(buffer, 0, 16, bytes)); }, storage},
        {"storage_barrier", [&] { r.storage_barrier(); }, {}},
        {"bind_storage_texture", [&] { r.bind_storage_texture(5, 0); }, {}},
        {"destroy_storage_buffer", [&] { r.destroy_storage_buffer(buffer); }, storage},
        {"destroy_shader of a program not in use", [&] { r.destroy_shader(program); }, {}},
        {"destroy_shader of the compute program", [&] { r.destroy_shader(compute); }, {}},
        {"create_shader_module",
         [&] {
             EXPECT_FALSE(
                 r.create_shader_module(tv::detail::ShaderStage::Vertex, vs, failed, error));
         },
         {}},
    });
}

// The 2D path may change state, but only the items named for each step. Repeated calls get an
// empty set, which checks that they skip work already done.
TEST_F(GLState, TwoDOperationsChangeOnlyWhatTheyOwn) {
    auto& r = renderer();
    tv::detail::Vertex2D quad[6];
    // Six vertices, two triangles for one rectangle; the submit step passes the same number.
    quad_vertices(0, 0, 8, 8, tv::Colour(255, 0, 0), quad);
    // What drawing the batch may leave behind. The program and the blend items are missing,
    // because those belong to begin_2d and set_blend_mode.
    const std::set<std::string> flush = {"active texture unit", "texture 2D on unit 0",
                                         "array buffer", "vertex array"};
    // SetUp turned blending off and chose other factors, so the first begin_2d has to set them.
    // The same call with the same size directly after it may change nothing.
    std::set<std::string> begin = {"program",
                                   "blend",
                                   "blend source rgb",
                                   "blend destination rgb",
                                   "blend source alpha",
                                   "blend destination alpha",
                                   "active texture unit"};
    // Each step depends on the ones before: the submit fills the batch, the first flush empties
    // it, and only then does the second flush meet an empty batch. Likewise the first additive
    // call makes the second one a repetition.
    expect_state_kept({
        // Already initialised by the fixture: submitting only appends.
        {"submit_2d", [&] { r.submit_2d(tv::detail::PrimitiveType::Triangles, quad, 6, 0); }, {}},
        {"flush_2d", [&] { r.flush_2d(); }, flush},
        {"flush_2d of an empty batch", [&] { r.flush_2d(); }, {}},
        {"begin_2d", [&] { EXPECT_TRUE(r.begin_2d(100, 100)); }, begin},
        {"begin_2d unchanged", [&] { EXPECT_TRUE(r.begin_2d(100, 100)); }, {}},
        {"set_blend_mode",
         [&] { r.set_blend_mode(tv::BlendMode::Additive); },
         {"blend source rgb", "blend destination rgb", "blend source alpha",
          "blend destination alpha"}},
        {"set_blend_mode unchanged", [&] { r.set_blend_mode(tv::BlendMode::Additive); }, {}},
        {"clear_frame", [&] { EXPECT_TRUE(r.clear_frame(0, 0, 0, 1)); }, {}},
        {"clip on",
         [&] {
             // Switching the clip on must not touch GL at this moment. SetUp left the scissor test
             // enabled, so the step that switches the clip off is the one allowed to change it.
             r.set_clip_rect_2d(tv::detail::ClipRect2D{true, 1, 1, 4, 4});
         },
         {}},
        {"clip off", [&] { r.set_clip_rect_2d(tv::detail::ClipRect2D{}); }, {"scissor test"}},
        {"present", [&] { r.present(); }, {}},
        {"wait_idle", [&] { r.wait_idle(); }, {}},
        {"frame hooks",
         [&] {
             std::string error;
             EXPECT_TRUE(r.begin_frame(error));
             EXPECT_TRUE(r.end_frame(error));
         },
         {}},
        {"vsync",
         [&] {
             // The results are ignored because swap control may be unavailable; the step is about
             // the GL state alone.
             r.set_vsync(false);
             r.vsync_active();
         },
         {}},
    });
    // The list ends in additive mode, and TearDown resets GL values but not the renderer's mode,
    // so it is set back here.
    r.set_blend_mode(tv::BlendMode::Alpha);
}

}  // namespace
