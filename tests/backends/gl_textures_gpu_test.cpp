// gl_textures_gpu_test.cpp: what the OpenGL backend allocates for textures and targets, read
// from the driver: mip levels, sampling parameters, arrays, samples, and its error handling.
#include "support/gpu_fixture.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using tv::detail::TextureDesc;
using tv::detail::TextureFilter;

// Each test asks the renderer for a texture or target, then questions the driver directly, so the
// expected values are checked against what OpenGL holds and not against the renderer's own
// records. The two helpers bind the texture, query it and put binding 0 back. They do not restore
// an earlier binding, so a test must not count on one surviving a call. What a test creates it
// also destroys through the renderer, once its queries are done.
class GLTextures : public tv::test::GpuTest {
protected:
    // The value starts at 0 because a query that OpenGL rejects writes nothing; the caller's
    // comparison then sees 0 and not an undefined number.
    static GLint level_parameter(GLenum target, GLuint texture, GLint level, GLenum name) {
        GLint value = 0;
        glBindTexture(target, texture);
        glGetTexLevelParameteriv(target, level, name, &value);
        glBindTexture(target, 0);
        return value;
    }
    // The target must be the one the texture was created with, since OpenGL refuses to bind a
    // texture to a second kind of target.
    static GLint parameter(GLenum target, GLuint texture, GLenum name) {
        GLint value = 0;
        glBindTexture(target, texture);
        glGetTexParameteriv(target, name, &value);
        glBindTexture(target, 0);
        return value;
    }
};

TEST_F(GLTextures, MipmappedTexturesHaveTheWholeChain) {
    TextureDesc desc;
    desc.width = 300;
    desc.height = 200;
    desc.mipmaps = true;
    desc.filter = TextureFilter::Linear;
    uint32_t id = 0;
    ASSERT_TRUE(renderer().create_texture(desc, id));
    // 300x200 down to 1x1 in levels 0 to 8.
    for (int level = 0; level <= 8; ++level) {
        SCOPED_TRACE(level);
        EXPECT_EQ(level_parameter(GL_TEXTURE_2D, id, level, GL_TEXTURE_WIDTH),
                  std::max(1, 300 >> level));
        // The height runs out before the width: at level 8, 300 >> 8 is 1 but 200 >> 8 is 0, and
        // the maximum with 1 brings it back to the one texel the level has.
        EXPECT_EQ(level_parameter(GL_TEXTURE_2D, id, level, GL_TEXTURE_HEIGHT),
                  std::max(1, 200 >> level));
    }
    EXPECT_EQ(parameter(GL_TEXTURE_2D, id, GL_TEXTURE_MIN_FILTER), GL_LINEAR_MIPMAP_LINEAR);
    EXPECT_EQ(parameter(GL_TEXTURE_2D, id, GL_TEXTURE_WRAP_S), GL_CLAMP_TO_EDGE);
    renderer().destroy_texture(id);
}

TEST_F(GLTextures, FiltersAndAnisotropyFollowTheDescriptor) {
    struct Case {
        const char* name;
        TextureFilter filter;
        bool mipmaps;
        float anisotropy;
        // Only the minifying filter has mipmap variants. Magnification reads the base level alone,
        // so its expected value is the same with or without mipmaps.
        GLint min, mag;
    };
    const Case cases[] = {
        {"nearest", TextureFilter::Nearest, false, 1.0f, GL_NEAREST, GL_NEAREST},
        {"nearest with mipmaps", TextureFilter::Nearest, true, 1.0f, GL_NEAREST_MIPMAP_NEAREST,
         GL_NEAREST},
        {"linear", TextureFilter::Linear, false, 1.0f, GL_LINEAR, GL_LINEAR},
        {"linear, anisotropy 4", TextureFilter::Linear, true, 4.0f, GL_LINEAR_MIPMAP_LINEAR,
         GL_LINEAR},
        {"anisotropy far past the limit", TextureFilter::Linear, true, 1000.0f,
         GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR},
    };
    GLfloat limit = 1.0f;
    if (SDL_GL_ExtensionSupported("GL_EXT_texture_filter_anisotropic")) {
        glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &limit);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextureDesc desc;
        desc.width = desc.height = 16;
        desc.filter = c.filter;
        desc.mipmaps = c.mipmaps;
        desc.anisotropy = c.anisotropy;
        uint32_t id = 0;
        ASSERT_TRUE(renderer().create_texture(desc, id));
        EXPECT_EQ(parameter(GL_TEXTURE_2D, id, GL_TEXTURE_MIN_FILTER), c.min);
        EXPECT_EQ(parameter(GL_TEXTURE_2D, id, GL_TEXTURE_MAG_FILTER), c.mag);
        GLfloat anisotropy = 0.0f;
        glBindTexture(GL_TEXTURE_2D, id);
        glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, &anisotropy);
        glBindTexture(GL_TEXTURE_2D, 0);
        // The request is capped at the driver's limit: with a limit of 16, a request of 4 stays 4
        // and one of 1000 becomes 16.
        EXPECT_FLOAT_EQ(anisotropy, std::min(c.anisotropy, limit > 1.0f ? limit : 1.0f));
        renderer().destroy_texture(id);
    }
}

// An OpenGL error stays pending until glGetError reads it, so a creation that checks for errors
// afterwards could take an older one for its own.
TEST_F(GLTextures, AnEarlierUnrelatedErrorDoesNotFailCreation) {
    glEnable(0xDEAD);  // leaves GL_INVALID_ENUM pending
    TextureDesc desc;
    desc.width = desc.height = 4;
    uint32_t id = 0;
    EXPECT_TRUE(renderer().create_texture(desc, id));
    renderer().destroy_texture(id);

    // Raised anew before each kind of creation, because the one before may already have read the
    // pending error.
    glEnable(0xDEAD);
    if (renderer().supports_compressed_format(tv::detail::CompressedFormat::BC1)) {
        const uint8_t block[8] = {};
        tv::detail::CompressedTextureDesc cdesc;
        cdesc.width = cdesc.height = 4;
        // BC1 packs a block of 4x4 texels into 8 bytes, so a single block is the whole image.
        cdesc.data_size = 8;
        EXPECT_TRUE(renderer().create_texture_compressed(cdesc, block, id));
        renderer().destroy_texture(id);
    }
    glEnable(0xDEAD);
    uint32_t texture = 0, framebuffer = 0;
    EXPECT_TRUE(renderer().create_render_target(4, 4, texture, framebuffer));
    renderer().destroy_render_target(texture, framebuffer);
}

TEST_F(GLTextures, AFailedTargetTexturePrintsTheErrorThatOccurred) {
    // Larger than any texture: glTexImage2D refuses it with GL_INVALID_VALUE.
    const int size = renderer().max_texture_size() + 1;
    glEnable(0xDEAD);  // an unrelated GL_INVALID_ENUM must not be the one reported
    // Starting from 7 shows that the zeros expected below were written by the failing call.
    uint32_t texture = 7, framebuffer = 7;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(renderer().create_render_target(size, 4, texture, framebuffer));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // 0x501 is GL_INVALID_VALUE; the unrelated error would have printed 0x500. Comparing the whole
    // text also rules out a second message.
    EXPECT_EQ(printed, "create_texture failed: GL error 0x501\n");
    EXPECT_EQ(texture, 0u);
    EXPECT_EQ(framebuffer, 0u);
    // Neither error may be left behind for a later check to find.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GLTextures, TextureArraysHoldEveryLayerOfEveryLevel) {
    tv::detail::TextureArrayDesc desc;
    desc.width = desc.height = 4;
    desc.layers = 2;
    desc.levels = 3;
    // Levels of 4x4, 2x2 and 1x1 texels, four bytes a texel, two layers: 21 * 4 * 2 = 168 bytes.
    desc.data_size = (16 + 4 + 1) * 4 * 2;
    std::vector<uint8_t> data(desc.data_size);
    // Multiples of 7 modulo 256 repeat only after 256 steps, so all 168 bytes differ and a swapped
    // layer or level shows up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    uint32_t id = 0;
    ASSERT_TRUE(renderer().create_texture_array(desc, data.data(), id));
    // The data goes level by level, with both layers of a level side by side: the levels start at
    // bytes 0, 128 and 160.
    size_t offset = 0;
    for (int level = 0; level < 3; ++level) {
        SCOPED_TRACE(level);
        const int w = std::max(1, 4 >> level);
        const size_t bytes = static_cast<size_t>(w) * w * 4 * 2;
        std::vector<uint8_t> out(bytes);
        glBindTexture(GL_TEXTURE_2D_ARRAY, id);
        // For an array texture this returns every layer of the level in one call, so the buffer is
        // sized for two.
        glGetTexImage(GL_TEXTURE_2D_ARRAY, level, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
        EXPECT_EQ(out, std::vector<uint8_t>(data.begin() + static_cast<long>(offset),
                                            data.begin() + static_cast<long>(offset + bytes)));
        offset += bytes;
    }
    // Levels count from 0, so the last of three is 2.
    EXPECT_EQ(parameter(GL_TEXTURE_2D_ARRAY, id, GL_TEXTURE_MAX_LEVEL), 2);
    EXPECT_EQ(parameter(GL_TEXTURE_2D_ARRAY, id, GL_TEXTURE_WRAP_S), GL_REPEAT);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    renderer().destroy_texture_array(id);
}

TEST_F(GLTextures, AnEightSampleRequestGetsTheDriversMaximum) {
    GLint max_samples = 0;
    glGetIntegerv(GL_MAX_SAMPLES, &max_samples);
    int samples = 8;
    uint32_t texture = 0, framebuffer = 0;
    ASSERT_TRUE(renderer().create_render_target_3d(64, 64, samples, texture, framebuffer));
    // The call writes the count it settled on back into its argument: a driver maximum of 4 gives
    // 4, and one of 16 leaves the 8 asked for.
    EXPECT_EQ(samples, std::min(8, static_cast<int>(max_samples)));
    renderer().destroy_render_target(texture, framebuffer);

    // One sample: a depth renderbuffer on the caller's own framebuffer.
    samples = 1;
    ASSERT_TRUE(renderer().create_render_target_3d(64, 64, samples, texture, framebuffer));
    EXPECT_EQ(samples, 1);
    GLint type = 0;
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    // The query reads the framebuffer bound at the moment, hence the binding around it. The
    // attachment's type tells a renderbuffer from a texture.
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    EXPECT_EQ(type, GL_RENDERBUFFER);
    renderer().destroy_render_target(texture, framebuffer);
}

}  // namespace
